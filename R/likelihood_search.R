# The likelihood and its search, shared by the exact and Vecchia's fits: the
# search intervals and the scale of the parameters, one native evaluation
# of the exact likelihood, Fisher scoring over a box, and the search space
# that maps the model's parameters to the vector searched.

# ---- bounds and scale --------------------------------------------------------

# The search intervals of the parameters searched by name: each range from
# 1e-4 to 10 times the diagonal of the points' bounding box, each smoothness
# over its model's interval in the catalogue, and the nugget as a ratio of
# the (first) sill.
.search_bounds <- function(cov, diagonal) {
  catalogue <- .cov_catalogue()$models
  names <- .cov_parameter_names(cov)
  kinds <- .cov_parameter_kinds(names)
  families <- .cov_slots(.cov_params(cov))[, "family"]
  structure <- cumsum(kinds == "sill")
  bounds <- list(ratio = c(1e-6, 1e4))
  for (i in which(kinds == "range")) bounds[[names[i]]] <- c(1e-4, 10) * diagonal
  for (i in which(kinds == "smoothness")) {
    family <- families[[structure[i]]]
    bounds[[names[i]]] <- c(catalogue$smoothness_search_lower[[family]],
                            catalogue$smoothness_search_upper[[family]])
  }
  bounds
}

# The name of the first sill: "sill", or "sill1" for several structures.
.first_sill <- function(values) names(values)[.cov_parameter_kinds(names(values)) == "sill"][1]

# The values with the sills and the nugget divided by the first sill.
.unit_values <- function(values) {
  scaled <- .cov_parameter_kinds(names(values)) %in% c("sill", "nugget")
  values[scaled] <- values[scaled] / values[[.first_sill(values)]]
  values
}

# ---- the exact likelihood ----------------------------------------------------

# One native evaluation at the named values `unit`, the sills and the nugget
# as multiples of the first sill (.unit_values()), on the trend's
# well-conditioned basis; log|X'C^-1X| and beta back in the formula's own
# columns.
.likelihood_terms <- function(cov, unit, points, y, X) {
  model <- .cov_set(cov, unit[names(unit) != "nugget"])
  basis <- .trend_basis(X)
  terms <- .Call(`_TAVO_likelihood_terms`, .cov_params(model, unit[["nugget"]]), points, y,
                 X %*% basis)
  if (ncol(X) > 0L) {
    terms$log_det_gls <- terms$log_det_gls -
      2 * as.numeric(determinant(basis, logarithm = TRUE)$modulus)
    if (length(terms$beta) == ncol(X)) terms$beta <- drop(basis %*% terms$beta)
  }
  terms
}

.likelihood_at <- function(cov, est, points, y, X) {
  terms <- .likelihood_terms(cov, .unit_values(est), points, y, X)
  terms$sill <- est[[.first_sill(est)]]
  terms
}

# The ML or REML log-likelihood from the terms: with the scale (the first
# sill) profiled out, or at the first sill of `est`.
.loglik_value <- function(terms, est, n, p, kind, profile) {
  m <- if (kind == "reml") n - p else n
  extra <- if (kind == "reml") terms$log_det_gls else 0
  if (profile) {
    s <- terms$quad / m
    return(-m / 2 * (log(2 * pi * s) + 1) - terms$log_det / 2 - extra / 2)
  }
  s <- est[[.first_sill(est)]]
  -m / 2 * log(2 * pi * s) - terms$log_det / 2 - extra / 2 - terms$quad / (2 * s)
}

.factorisation_ok <- function(terms) terms$positive_definite && terms$rcond >= .Machine$double.eps

.check_factorisation <- function(terms, est, fun, nugget_estimated = FALSE) {
  if (.factorisation_ok(terms)) return(invisible())
  at <- paste(sprintf("%s %s", names(est), vapply(est, function(v) format(signif(v, 4)), "")),
              collapse = ", ")
  if (nugget_estimated && est[["nugget"]] == 0) {
    # the nugget was asked for, and weighted least squares put it at 0
    .fail(fun, sprintf(paste0("the covariance matrix of the data is %s at %s (the nugget estimated ",
                              "as 0); hold a nugget with fixed = c(nugget = ...), or use method = ",
                              "\"reml\" or \"ml\""),
                       if (terms$positive_definite) sprintf("singular to working precision (reciprocal condition number %s)",
                                                            format(signif(terms$rcond, 3))) else
                         "not positive definite", at))
  }
  if (!terms$positive_definite) {
    .fail(fun, sprintf(paste0("the covariance matrix of the data is not positive definite at %s; ",
                              "add a nugget (nugget = TRUE) or choose another model"), at))
  }
  .fail(fun, sprintf(paste0("the covariance matrix of the data is singular to working precision ",
                            "(reciprocal condition number %s) at %s; add a nugget (nugget = TRUE), ",
                            "shorten the range, or merge sites that lie very close"),
                     format(signif(terms$rcond, 3)), at))
}

# ---- the optimiser -----------------------------------------------------------

# The progress of a search whose number of evaluations is not known ahead:
# out of 100 steps, evaluation k reaches 100 (1 - exp(-k / 8)) (63 % at
# the 8th, 95 % at the 24th), so that the bar moves through the whole
# search rather than jumping to its end; finish() fills it. `what` names
# one evaluation; `setup` more steps go before the search, taken through
# step().
.search_progress <- function(what, setup = 0L, envir = parent.frame()) {
  budget <- 100L
  step <- .progress_steps(budget + setup, paste0(what, "s"), envir = envir)
  evaluations <- 0L
  reached <- 0L
  list(step = step, evaluation = function() {
    evaluations <<- evaluations + 1L
    target <- min(as.integer(floor(budget * (1 - exp(-evaluations / 8)))), budget - 1L)
    step(amount = target - reached, message = sprintf("%s %d", what, evaluations))
    reached <<- target
  }, finish = function() {
    if (reached < budget) step(amount = budget - reached)
    reached <<- budget
  })
}

# Maximises a log-likelihood over a box. `evaluate(par)` returns
# list(value, gradient) (value -Inf where the likelihood cannot be
# computed). With `information = TRUE`, `evaluate(par, TRUE)` also returns
# the Fisher information of `par` as `information`, or `information` is a
# function(par) returning it: the search is then Fisher scoring (a Newton
# step with the information at each point in place of the negative Hessian,
# corrected by the curvature met after a step that overshot), the step
# halved until the value rises, converged when a step's predicted gain is
# below `tolerance`. An entry at a bound whose gradient points out of the
# box is held there. Without information it is L-BFGS-B. `lower` and
# `upper` bound `par`; a step moves entry i by at most `max_step[i]`.
# Returns list(par, value, gradient, convergence (0 when converged),
# message, evaluations, iterations, result (what `evaluate` returned at
# par)): the search of the exact likelihood and of Vecchia's.
.maximise_loglik <- function(par, evaluate, lower, upper, information = NULL, maxit = 100L,
                             tolerance = 1e-6, max_step = 1) {
  evaluations <- 0L
  last <- NULL
  at <- function(t, with_information = FALSE) {
    if (!is.null(last) && identical(last$par, t) &&
        (!with_information || !is.null(last$result$information))) {
      return(last$result)
    }
    evaluations <<- evaluations + 1L
    result <- if (with_information && isTRUE(information)) evaluate(t, TRUE) else evaluate(t)
    if (with_information && is.function(information)) result$information <- information(t)
    last <<- list(par = t, result = result)
    result
  }
  iterations <- 0L
  done <- function(t, r, convergence, message) {
    list(par = t, value = r$value, gradient = r$gradient, convergence = convergence,
         message = message, evaluations = evaluations, iterations = iterations, result = r)
  }
  if (is.null(information)) {
    worst <- NULL
    fn <- function(t) {
      v <- at(t)$value
      if (!is.finite(v)) return(if (is.null(worst)) 1e100 else worst + 1e3)
      if (is.null(worst) || -v > worst) worst <<- -v
      -v
    }
    gr <- function(t) {
      r <- at(t)
      if (!is.finite(r$value)) return(rep(0, length(t)))
      -r$gradient
    }
    opt <- stats::optim(par, fn, gr, method = "L-BFGS-B", lower = lower, upper = upper,
                        control = list(maxit = maxit))
    return(done(opt$par, at(opt$par), opt$convergence, opt$message))
  }
  t <- pmin(pmax(par, lower), upper)
  current <- at(t, TRUE)
  if (!is.finite(current$value)) {
    return(done(t, current, 1L, "the likelihood cannot be computed at the start"))
  }
  for (iteration in seq_len(maxit)) {
    g <- current$gradient
    # an entry at a bound whose gradient points outward stays there
    moving <- which(!((t <= lower + 1e-8 & g < 0) | (t >= upper - 1e-8 & g > 0)))
    if (length(moving) == 0L) return(done(t, current, 0L, "every parameter at a bound of its search"))
    B <- current$information[moving, moving, drop = FALSE]
    Bs <- B + diag(1e-10 * max(abs(diag(B)), 1), length(moving))
    ascent <- g[moving] / max(abs(diag(B)), 1)
    direction <- tryCatch(solve(Bs, g[moving]), error = function(e) ascent)
    if (!all(is.finite(direction)) || sum(direction * g[moving]) <= 0) direction <- ascent
    step <- numeric(length(t))
    step[moving] <- direction
    # a trust region: the information can be near singular far from the
    # optimum, where its step would leap across the box
    longest <- max(abs(step) / max_step)
    if (longest > 1) step <- step / longest
    # a step out of the box is taken along the box's face
    moved <- pmin(pmax(t + step, lower), upper) - t
    predicted <- sum(moved * g) / 2
    if (!is.finite(predicted)) return(done(t, current, 1L, "the information gives no step"))
    if (predicted < tolerance) return(done(t, current, 0L, "converged"))
    accepted <- FALSE
    for (halving in 0:20) {
      proposal <- t + moved / 2^halving
      # the information with the gradient: a few passes over the pairs
      # beside the factorisation and the inverse, and the next step's matrix
      candidate <- at(proposal, TRUE)
      if (is.finite(candidate$value) && candidate$value >= current$value - 1e-12) {
        accepted <- TRUE
        break
      }
    }
    if (!accepted) return(done(t, current, 0L, "no step raises the likelihood"))
    iterations <- iterations + 1L
    s_step <- proposal - t
    y_step <- current$gradient - candidate$gradient
    t <- proposal
    current <- candidate
    # a step past the maximum along its direction (where the scoring steps
    # would zigzag, the information's curvature there too small): the
    # information is corrected to the curvature met along the step (BFGS)
    sy <- sum(s_step * y_step)
    if (sum(current$gradient * s_step) < 0 && is.finite(sy) &&
        sy > 1e-12 * sqrt(sum(s_step^2) * sum(y_step^2))) {
      B <- current$information
      Bs <- drop(B %*% s_step)
      current$information <- B - tcrossprod(Bs) / sum(s_step * Bs) + tcrossprod(y_step) / sy
    }
  }
  done(t, current, 1L, "iteration limit reached")
}

# ---- likelihood fits ---------------------------------------------------------

# The native vector of a model at named values `unit` (the sills and the
# nugget as multiples of the first sill, .unit_values()).
.unit_params <- function(cov, unit) {
  .cov_params(.cov_set(cov, unit[names(unit) != "nugget"]), unit[["nugget"]])
}

# The vector that the likelihood searches, exact or Vecchia's: the free
# parameters on the log scale, the angles as they are. When every sill is
# free and the nugget free or 0, the first sill is profiled out (its value 1
# in the model searched), the other sills are searched as shares of it and
# the nugget as its ratio to it. Names say what each entry is; `target` is
# the parameter each moves; `unpack(t)` gives the model's values at t,
# `natural(t)` the entries themselves and `jacobian(t)` their derivatives in
# t, `initial(ratio)` the start from `start` with that nugget ratio (`t0`
# with its own, at least 0.01), `max_step` the longest step of each entry,
# `estimate(t, sigma2)` the estimates at t with the profiled sill sigma2.
# `profile = FALSE` searches the first sill too (a model not linear in its
# sills).
.search_space <- function(start, free, fixed, bounds, y, profile = TRUE) {
  kinds <- .cov_parameter_kinds(names(start))
  sills <- names(start)[kinds == "sill"]
  first <- sills[1]
  profile <- profile && all(free[sills]) && (free[["nugget"]] || start[["nugget"]] == 0)
  shares <- if (profile && length(sills) > 1L) paste0(sills[-1], "_share") else character(0)
  plain <- names(start)[free & !(kinds %in% c("sill", "nugget"))]
  searched <- c(if (!profile) sills[free[sills]], shares, plain,
                if (free[["nugget"]]) if (profile) "nugget_ratio" else "nugget")
  target <- sub("_share$", "", sub("^nugget_ratio$", "nugget", searched))
  linear <- .cov_parameter_kinds(target) == "angle"
  var_y <- stats::var(y)
  lim <- bounds
  for (name in sills) lim[[name]] <- c(1e-4, 1e4) * var_y
  for (name in shares) lim[[name]] <- c(1e-4, 1e4)
  for (name in plain[.cov_parameter_kinds(plain) == "angle"]) lim[[name]] <- c(-180, 360)
  for (name in plain[.cov_parameter_kinds(plain) == "ratio"]) lim[[name]] <- c(0.02, 1)
  lim$nugget <- c(1e-6, 1e4) * var_y
  lim$nugget_ratio <- bounds$ratio
  natural <- function(t) stats::setNames(ifelse(linear, t, exp(t)), searched)
  unpack <- function(t) {
    est <- start
    v <- natural(t)
    for (name in intersect(names(v), names(start))) est[[name]] <- v[[name]]
    if (profile) {
      est[[first]] <- 1
      for (k in seq_along(shares)) est[[sills[k + 1L]]] <- v[[shares[k]]]
      est[["nugget"]] <- if (free[["nugget"]]) v[["nugget_ratio"]] else 0
    }
    est
  }
  jacobian <- function(t) ifelse(linear, 1, exp(t))
  initial <- function(ratio) {
    t <- vapply(seq_along(searched), function(i) {
      name <- searched[i]
      value <- if (name == "nugget_ratio") {
        ratio
      } else if (name == "nugget") {
        max(ratio * start[[first]], 0.01 * var_y)
      } else if (name %in% shares) {
        start[[target[i]]] / start[[first]]
      } else {
        start[[name]]
      }
      if (linear[i]) return(value)
      log(min(max(value, lim[[name]][1] * 1.01), lim[[name]][2] / 1.01))
    }, 0)
    stats::setNames(t, searched)
  }
  # the sills and nugget of the profiled model are multiples of its first
  # sill; a nugget neither estimated nor fixed is 0; angles in [0, 180)
  estimate <- function(t, sigma2 = NULL) {
    est <- unpack(t)
    if (profile) {
      scaled <- kinds %in% c("sill", "nugget")
      est[scaled] <- est[scaled] * sigma2
    } else if (!free[["nugget"]] && !"nugget" %in% names(fixed)) {
      est[["nugget"]] <- 0
    }
    angles <- names(est)[kinds == "angle" & free]
    est[angles] <- est[angles] %% 180
    est
  }
  bound <- function(side) {
    b <- vapply(searched, function(name) lim[[name]][side], 0)
    b[!linear] <- log(b[!linear])
    b
  }
  lower <- stats::setNames(bound(1), searched)
  upper <- stats::setNames(bound(2), searched)
  ratio <- if (start[[first]] > 0) start[["nugget"]] / start[[first]] else 0
  list(kinds = kinds, first = first, profile = profile, names = searched, target = target,
       linear = linear, natural = natural, jacobian = jacobian, unpack = unpack,
       initial = initial, t0 = initial(max(ratio, 0.01)), lower = lower, upper = upper,
       # a step moves the log of a value by at most 1, an angle by 45 degrees
       max_step = ifelse(linear, 45, 1), estimate = estimate,
       at_bound = function(t) searched[abs(t - lower) < 1e-6 | abs(t - upper) < 1e-6])
}

# The angles of t started at the best of four directions, by `value(t)`.
.best_direction <- function(t, linear, value) {
  if (!any(linear)) return(t)
  angles <- c(0, 45, 90, 135)
  values <- vapply(angles, function(a) value(replace(t, linear, a)), 0)
  if (any(is.finite(values))) t[linear] <- angles[which.max(values)]
  t
}

# Maximises the ML or REML log-likelihood over the vector of
# .search_space(), a profiled sill in closed form. The gradient is
# analytic: one factorisation and the inverse per
# evaluation, the catalogue's derivatives per pair of points. Restarts from
# a start with a larger nugget, and one with a smaller, run when their
# likelihood comes near the first optimum's: the start from weighted least
# squares, whose nugget is often 0, can lead into the basin of a small nugget.
.fit_likelihood <- function(cov, start, free, fixed, bounds, points, y, X, kind, fun) {
  n <- length(y)
  p <- ncol(X)
  # an evaluation holds the n x n covariance, factorised and inverted in place
  .check_likelihood_memory(n, 1, fun)
  space <- .search_space(start, free, fixed, bounds, y)
  first <- space$first
  profile <- space$profile
  m <- if (kind == "reml") n - p else n
  factorisations <- 0L
  terms_at <- function(unit) {
    factorisations <<- factorisations + 1L
    .likelihood_terms(cov, unit, points, y, X)
  }
  if (length(space$names) == 0L) {
    # only the sill is free and profiled
    terms <- terms_at(.unit_values(start))
    .check_factorisation(terms, start, fun)
    est <- start
    est[[first]] <- terms$quad / m
    return(list(estimate = est, optim = list(convergence = 0L, message = "closed form",
                                             counts = c(`function` = 1L, gradient = NA),
                                             factorisations = factorisations, profiled = first)))
  }
  # what each searched entry moves in the model: its position in coef()
  # order (the nugget's last), and its kind
  directions <- match(space$target, names(start))
  searched_kinds <- .cov_parameter_kinds(space$target)
  # the values at t, and the same with the sills and nugget as multiples of
  # the first sill (which is 1 there when profiled)
  unpack <- function(t) {
    est <- space$unpack(t)
    list(est = est, unit = if (profile) est else .unit_values(est))
  }
  progress <- .search_progress("likelihood evaluation")
  # the terms of the best evaluation yet, for the profiled sill at the end
  terms_seen <- list()
  # the log-likelihood at t and, with `gradient`, its gradient in t
  evaluate <- function(t, information = FALSE, gradient = TRUE) {
    progress$evaluation()
    u <- unpack(t)
    factorisations <<- factorisations + 1L
    params <- .unit_params(cov, u$unit)
    d <- if (gradient) {
      .Call(`_TAVO_likelihood_derivatives`, params, points, y, X, directions, kind == "reml",
            if (information) 2L else 0L)
    } else {
      .Call(`_TAVO_likelihood_terms`, params, points, y, X)
    }
    if (!.factorisation_ok(d)) return(list(value = -Inf, gradient = rep(NA_real_, length(t))))
    value <- .loglik_value(d, u$est, n, p, kind, profile)
    if (is.null(terms_seen$value) || value >= terms_seen$value) {
      terms_seen <<- list(t = t, terms = d, value = value)
    }
    if (!gradient) return(list(value = value))
    # the average information (AI-REML's): with the sill profiled, its Schur
    # complement in the information of the sill and the rest
    if (profile) {
      g <- m / 2 * d$quad_derivative / d$quad - d$trace / 2
      if (information) {
        info <- m / (2 * d$quad) * (d$fisher - tcrossprod(d$quad_derivative) / d$quad)
      }
    } else {
      # the data covariance is s V: the derivatives of V in the sills and the
      # nugget are those of s V in the sills and nugget themselves
      s <- u$est[[first]]
      scale <- ifelse(searched_kinds %in% c("sill", "nugget"), 1, s)
      g <- scale * (-d$trace / (2 * s) + d$quad_derivative / (2 * s^2))
      if (information) info <- outer(scale, scale) * d$fisher / (2 * s^3)
    }
    jacobian <- space$jacobian(t)
    list(value = value, gradient = g * jacobian,
         information = if (information) outer(jacobian, jacobian) * info)
  }
  lower <- space$lower
  upper <- space$upper
  t0 <- .best_direction(space$t0, space$linear,
                        function(t) evaluate(t, gradient = FALSE)$value)
  best <- .search_with_restarts(t0, evaluate, space, free, lower, upper,
                                screen = function(t) evaluate(t, gradient = FALSE)$value,
                                refuse = function(t) {
                                  # no factor at the start: the error says why
                                  u <- unpack(t)
                                  .check_factorisation(terms_at(u$unit), u$est, fun)
                                })
  total <- best$evaluations
  progress$finish()
  if (best$convergence != 0) {
    .warn(fun, sprintf("the optimiser did not converge (%s); the estimates may be poor: try other starting values in cov, or fix a parameter",
                       best$message %||% paste("code", best$convergence)))
  }
  sigma2 <- if (profile) {
    terms <- if (identical(terms_seen$t, best$par)) terms_seen$terms else
      terms_at(unpack(best$par)$unit)
    terms$quad / m
  }
  natural <- space$natural
  list(estimate = space$estimate(best$par, sigma2),
       optim = list(convergence = best$convergence, message = best$message,
                    counts = c(`function` = total, gradient = total), value = best$value,
                    par = natural(best$par), at_bound = space$at_bound(best$par),
                    factorisations = factorisations,
                    lower = natural(lower), upper = natural(upper),
                    profiled = if (profile) first))
}

# The search of a likelihood, exact or Vecchia's, from t0: Fisher scoring,
# then quasi-Newton where scoring stalls with a gradient left; then restarts
# from a start with a larger nugget, and one with a smaller, where their
# likelihood (`screen(t)`) comes near the optimum found: the start from
# weighted least squares, whose nugget is often 0, can lead into the basin
# of a small nugget. `refuse(t)` raises the error of a start where the
# likelihood cannot be computed. The evaluations of every search are summed.
.search_with_restarts <- function(t0, evaluate, space, free, lower, upper, screen, refuse,
                                  tolerance = 1e-6) {
  search <- function(t) {
    found <- .maximise_loglik(t, evaluate, lower, upper, information = TRUE,
                              tolerance = tolerance, max_step = space$max_step)
    inside <- found$par > lower + 1e-6 & found$par < upper - 1e-6
    if (!is.finite(found$value) ||
        (found$convergence == 0L && all(abs(found$gradient[inside]) < 1e-2))) {
      return(found)
    }
    again <- .maximise_loglik(found$par, evaluate, lower, upper)
    again$evaluations <- again$evaluations + found$evaluations
    if (!is.finite(again$value) || again$value < found$value) {
      found$evaluations <- again$evaluations
      return(found)
    }
    again
  }
  best <- search(t0)
  if (!is.finite(best$value)) refuse(t0)
  total <- best$evaluations
  if (free[["nugget"]]) {
    nugget <- .cov_parameter_kinds(space$target) == "nugget"
    for (ratio in c(1, 0.01)) {
      t1 <- space$initial(ratio)
      t1[!nugget] <- best$par[!nugget]
      if (max(abs(t1 - best$par)) < 0.5) next
      screened <- screen(t1)
      if (!is.finite(screened) || screened < best$value - 2) next
      again <- search(t1)
      total <- total + again$evaluations
      if (is.finite(again$value) && again$value > best$value + 1e-8) best <- again
    }
  }
  best$evaluations <- total
  best
}

.warn_bounds <- function(est, free, bounds, fun) {
  near <- function(x, b) abs(log(x) - log(b)) < 1e-5
  kinds <- .cov_parameter_kinds(names(est))
  ratio <- est[["nugget"]] / est[[.first_sill(est)]]
  for (name in names(est)[kinds == "range" & free]) {
    b <- bounds[[name]]
    if (near(est[[name]], b[1]) || near(est[[name]], b[2])) {
      side <- if (near(est[[name]], b[1])) "lower" else "upper"
      .warn(fun, sprintf(paste0("the %s estimate %s lies at the %s bound of its search; the data ",
                                "may not determine it: try another model, or fix it with ",
                                "fixed = c(%s = ...)"), name, format(signif(est[[name]], 4)),
                         side, name))
    }
  }
  if (free[["nugget"]] && ratio > 0 && (near(ratio, bounds$ratio[1]) || near(ratio, bounds$ratio[2]))) {
    if (near(ratio, bounds$ratio[1])) {
      .warn(fun, sprintf(paste0("the nugget estimate lies at the lower bound of its search (%s of ",
                                "the sill): the data show no nugget; try nugget = FALSE"),
                         format(bounds$ratio[1])))
    } else {
      .warn(fun, sprintf(paste0("the nugget estimate lies at the upper bound of its search (%s ",
                                "times the sill): the data show no spatial correlation at these ",
                                "distances"), format(bounds$ratio[2])))
    }
  }
  for (name in names(est)[kinds == "smoothness" & free]) {
    b <- bounds[[name]]
    if (near(est[[name]], b[1]) || near(est[[name]], b[2])) {
      .warn(fun, sprintf(paste0("the %s estimate %s lies at a bound of its search (%s to %s); ",
                                "fix it with fixed = c(%s = ...)"), name,
                         format(signif(est[[name]], 4)), format(b[1]), format(b[2]), name))
    }
  }
}

# A structure of a nested model whose range fell below the smallest lag of
# the variogram acts as a nugget: the fit has lost it, most often from a
# start where the structures overlap (a range at its bound is warned of by
# .warn_bounds()).
.warn_collapsed <- function(cov, est, free, bounds, smallest_lag, fun) {
  names <- names(est)[.cov_parameter_kinds(names(est)) == "range"]
  if (length(names) < 2L) return(invisible())
  models <- .cov_structure_models(.cov_params(cov))
  for (k in seq_along(names)) {
    name <- names[k]
    value <- est[[name]]
    if (!free[[name]] || value >= smallest_lag || abs(log(value / bounds[[name]][1])) < 1e-5) next
    .warn(fun, sprintf(paste0("the %s estimate %s of structure %d (%s) lies below the smallest lag ",
                              "of the variogram (%s), so the structure acts as a nugget; drop the ",
                              "structure, or hold its range within the lags with fixed = c(%s = %s)"),
                       name, format(signif(value, 4)), k, models[[k]],
                       format(signif(smallest_lag, 4)), name, format(signif(2 * smallest_lag, 2))))
  }
}
