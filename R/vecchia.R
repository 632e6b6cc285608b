# Vecchia's approximation of the likelihood, for tavo_fit(likelihood = ):
# the observations in a maximin order, each conditioned on its `neighbours`
# nearest predecessors, the log-likelihood the sum of the conditional terms.
# Everything grows with n times the neighbours, never with n^2: a fit of a
# million points holds the table of neighbours and small systems only.
# Predictions and cross-validation of such a fit go to local neighbourhoods.

#' @rdname tavo_fit
#' @param likelihood `"exact"`, `"vecchia"` (Vecchia's approximation) or
#'   `"auto"` (the default): exact up to 3000 observations, Vecchia's beyond.
#' @param neighbours the number of neighbours of Vecchia's approximation
#'   (a whole number from 1 to 1000).
#' @section Vecchia's likelihood:
#' For 10^4 to 10^7 observations, where the exact likelihood needs n x n
#' matrices, `likelihood = "vecchia"` (the choice of `"auto"` beyond 3000
#' observations) approximates the joint density by a product of
#' conditionals: the observations are put in a maximin order (first the one
#' nearest the centre, then each time the one farthest from those already
#' taken; beyond 65536 observations an approximation of it over all
#' threads, by the levels of a grid: the coarsest cells first, each giving
#' the observation nearest its centre) and each is conditioned on its
#' `neighbours` nearest predecessors in that order, found with k-d trees in
#' the model's distance (anisotropic or great circle):
#' \deqn{\ell = \sum_i \log \phi(y_i \mid y_{N(i)}).}{l = sum_i log p(y_i | y[N(i)]).}
#' With every predecessor as neighbour this is the exact likelihood. The
#' trend is estimated by GLS on the same approximation, the sill profiled
#' out as in the exact path; ML and REML are as above with the approximate
#' determinant and quadratic forms. The remaining parameters are found by
#' Fisher scoring on the log scale (the gradient and the Fisher information
#' of the approximation, computed exactly), started from weighted least
#' squares on the variogram of 4000 of the observations and first run with
#' 10 neighbours; as for the exact likelihood, quasi-Newton takes over where
#' scoring stalls and the search is run again from a larger and a smaller
#' nugget where their likelihood comes near, so that with every predecessor
#' as neighbour the fit reaches the exact one's optimum. The terms of the observations are summed over OpenMP
#' threads in fixed chunks, so the result does not depend on the number of
#' threads; interrupts are seen between blocks, and progress is reported
#' through progressr. Time and memory grow as n times `neighbours` (cubed
#' and once): the memory need is estimated and a fit beyond the memory
#' available is refused before anything is allocated.
#'
#' [print()] and [summary()] name the approximation ("Vecchia approximation,
#' 30 neighbours"), and [logLik()] gives Vecchia's log-likelihood, labelled
#' as such; for a fit with every parameter fixed it is evaluated when asked,
#' so that any parameter set can be scored at any n. `fit$optim$fisher` holds
#' the Fisher information of the estimated parameters at the estimates.
#' [predict()][predict.tavo_fit()] and [tavo_cv()] of such a fit use local
#' neighbourhoods of `nmax = 100` observations (whatever `neighbours` is; the
#' number that scored best for its cost on held-out gaps of a large field)
#' and the fit's GLS trend unless `nmax` or `maxdist` is given (`nmax = Inf`
#' asks for the global form, which the memory check may refuse).
#' @name tavo_fit
NULL

# Fits larger than this take Vecchia's likelihood under likelihood = "auto".
.vecchia_auto_above <- 3000L

# Points of the variogram that starts a large fit (weighted least squares).
.vecchia_start_points <- 4000L

# From this many observations an exact likelihood fit starts from a Vecchia
# fit of the same model, which costs less than one exact factorisation there
# and lands near the exact optimum: the exact search then takes two or three
# steps instead of five or more from the variogram's start.
.vecchia_start_from <- 1000L
.vecchia_start_neighbours <- 30L

# The start of an exact likelihood fit: `start` (the variogram's fit) refined
# by Vecchia's likelihood when there are many observations; `start` itself
# where that fails (the exact search then reports in its own terms).
.vecchia_refined_start <- function(cov, start, free, fixed, bounds, points, y, X, kind, fun) {
  if (length(y) < .vecchia_start_from) return(start)
  vecchia <- .vecchia_choice("vecchia", .vecchia_start_neighbours, length(y), kind, fun)
  refined <- tryCatch(
    suppressWarnings(.fit_vecchia(cov, start, free, fixed, bounds, points, y, X, kind, fun,
                                  vecchia)),
    error = function(e) NULL)
  if (is.null(refined) || refined$optim$convergence != 0L || !all(is.finite(refined$estimate))) {
    return(start)
  }
  refined$estimate
}

# ---- the choice and its label --------------------------------------------------

# The likelihood of a fit: NULL for the exact one, else an environment holding
# the number of neighbours (and, once computed, the order and the table).
.vecchia_choice <- function(likelihood, neighbours, n, method, fun) {
  likelihood <- .choose(likelihood, c("auto", "exact", "vecchia"), "likelihood", fun)
  if (!is.numeric(neighbours) || length(neighbours) != 1L || is.na(neighbours) ||
      neighbours < 1 || neighbours > 1000 || neighbours != floor(neighbours)) {
    .fail(fun, sprintf("neighbours must be a whole number from 1 to 1000, not %s",
                       paste(deparse(neighbours), collapse = " ")))
  }
  if (likelihood == "exact" || (likelihood == "auto" && n <= .vecchia_auto_above)) return(NULL)
  vecchia <- new.env(parent = emptyenv())
  vecchia$neighbours <- as.integer(min(neighbours, max(1, n - 1)))
  vecchia$kind <- if (method == "reml") "reml" else "ml"
  vecchia
}

.is_vecchia <- function(fit) !is.null(fit$vecchia)

.vecchia_label <- function(fit) {
  sprintf("Vecchia approximation, %d neighbours", fit$vecchia$neighbours)
}

# The fit with its likelihood recorded: what predict(), tavo_cv() and logLik()
# read (the order and the table are computed again when needed).
.with_likelihood <- function(fit, vecchia) {
  if (!is.null(vecchia)) fit$vecchia <- list(neighbours = vecchia$neighbours, kind = vecchia$kind)
  fit
}

# Rows of the variogram that starts the fit: all of them for the exact
# likelihood; for Vecchia's a spread of .vecchia_start_points rows along the
# data's order (a low-discrepancy sequence, so that the session's random
# numbers are left alone), which keeps the start at O(n).
.vecchia_start_rows <- function(vecchia, n) {
  k <- .vecchia_start_points
  if (is.null(vecchia) || n <= k) return(seq_len(n))
  sort(unique(as.integer(floor((seq_len(k) * 0.6180339887498949) %% 1 * n)) + 1L))
}

# ---- memory --------------------------------------------------------------------

# Bytes held by a Vecchia fit of n points of d coordinates, p trend columns
# and m neighbours: the table of neighbours (native and in R, and the first
# fit's columns), the data in their order, the trees of the search and the
# order's heap, and each thread's small systems (one at a time, and several side
# by side with their derivatives).
.vecchia_memory <- function(n, d, p, m, threads) {
  n <- as.numeric(n)
  table <- n * m * 4 * 2 + n * min(m, 10) * 4
  data <- n * (d + 1 + p) * 8 * 2
  search <- n * (3 * 8 + 8 * 4) + 4 * n * 4
  systems <- threads * ((m + 1)^2 * 8 * 8 * 4 + 1e5)
  table + data + search + systems
}

.check_vecchia_memory <- function(n, d, p, m, fun) {
  .check_memory(.vecchia_memory(n, d, p, m, .thread_count()),
                sprintf("Vecchia's likelihood of %d observations with %d neighbours", n, m),
                "try fewer `neighbours`, or fit a subset of the data", fun)
}

# ---- order, neighbours, terms ------------------------------------------------

# The order and the table of neighbours of the data, computed once per fit
# (the search space follows the model's distance and anisotropy); `step`, a
# progressor, is told of each of the two.
.vecchia_setup <- function(vecchia, params, points, y, X, fun, step = function(...) invisible()) {
  if (!is.null(vecchia$order)) return(invisible(vecchia))
  m <- vecchia$neighbours
  .check_vecchia_memory(nrow(points), ncol(points), ncol(X), m, fun)
  storage.mode(points) <- "double"
  step(amount = 0, message = sprintf("ordering %d observations", nrow(points)))
  search <- .vecchia_search(params, points)
  order <- .Call(`_TAVO_vecchia_order`, search$params, search$points)
  step(message = sprintf("the %d nearest predecessors of each observation", m))
  vecchia$order <- order
  vecchia$points <- points[order, , drop = FALSE]
  vecchia$y <- as.double(y[order])
  X <- X[order, , drop = FALSE]
  storage.mode(X) <- "double"
  vecchia$X <- X
  vecchia$table <- .Call(`_TAVO_vecchia_neighbours`, search$params,
                         search$points[order, , drop = FALSE], as.double(m))
  step(message = "Vecchia likelihood evaluations")
  invisible(vecchia)
}

# The native sums at the model `params`, with derivatives for the parameters
# named in `wrt`; `columns` neighbours of the table.
.vecchia_sums <- function(vecchia, cov, params, wrt = character(0), columns = NULL) {
  table <- vecchia$table
  if (!is.null(columns) && columns < ncol(table)) {
    if (is.null(vecchia$first) || ncol(vecchia$first) != columns) {
      vecchia$first <- table[, seq_len(columns), drop = FALSE]
    }
    table <- vecchia$first
  }
  free <- match(wrt, .cov_parameter_names(cov))
  .Call(`_TAVO_vecchia_terms`, params, vecchia$points, vecchia$y, vecchia$X, table,
        as.integer(free))
}

# The generalised residual sum of squares and the GLS trend of the sums.
.vecchia_gls <- function(sums) {
  p <- length(sums$Xy)
  if (p == 0L) return(list(q = sums$yy, beta = numeric(0), log_det_gls = 0, inverse = NULL))
  R <- chol(sums$XX)
  inverse <- chol2inv(R)
  beta <- drop(inverse %*% sums$Xy)
  list(q = sums$yy - sum(sums$Xy * beta), beta = beta, log_det_gls = 2 * sum(log(diag(R))),
       inverse = inverse)
}

# The log-likelihood of the sums, its gradient and its Fisher information with
# respect to the differentiated parameters: with the sill profiled out of a
# model of sill 1, or of the model as it is.
.vecchia_objective <- function(sums, n, kind, profile) {
  p <- length(sums$Xy)
  M <- if (kind == "reml") n - p else n
  gls <- .vecchia_gls(sums)
  reml <- kind == "reml"
  extra <- if (reml) gls$log_det_gls else 0
  value <- if (profile) {
    -M / 2 * (log(2 * pi * gls$q / M) + 1) - sums$log_det / 2 - extra / 2
  } else {
    -M / 2 * log(2 * pi) - sums$log_det / 2 - extra / 2 - gls$q / 2
  }
  k <- length(sums$d_log_det)
  gradient <- numeric(k)
  for (j in seq_len(k)) {
    dq <- sums$d_yy[j]
    dextra <- 0
    if (p > 0) {
      dXX <- matrix(sums$d_XX[, , j], p, p)
      dq <- dq - 2 * sum(gls$beta * sums$d_Xy[, j]) + drop(gls$beta %*% dXX %*% gls$beta)
      if (reml) dextra <- sum(gls$inverse * dXX)
    }
    gradient[j] <- if (profile) {
      -M / 2 * dq / gls$q - sums$d_log_det[j] / 2 - dextra / 2
    } else {
      -sums$d_log_det[j] / 2 - dextra / 2 - dq / 2
    }
  }
  fisher <- sums$fisher
  # the sill's share of the information taken out (its Schur complement)
  if (profile && k > 0) fisher <- fisher - tcrossprod(sums$d_log_det) / (2 * M)
  list(value = value, gradient = gradient, fisher = fisher, q = gls$q, beta = gls$beta,
       log_det_gls = gls$log_det_gls, M = M)
}

# ---- the fit --------------------------------------------------------------------

# The ML or REML fit of Vecchia's likelihood over the vector of
# .search_space(), as .fit_likelihood() searches it: a first fit with at
# most 10 neighbours, then one with all.
.fit_vecchia <- function(cov, start, free, fixed, bounds, points, y, X, kind, fun, vecchia) {
  n <- length(y)
  p <- ncol(X)
  # two steps for the order and the neighbours, then the search's
  progress <- .search_progress("Vecchia likelihood evaluation", setup = 2L)
  .vecchia_setup(vecchia, .cov_params(cov, start[["nugget"]]), points, y, X, fun, progress$step)
  space <- .search_space(start, free, fixed, bounds, y)
  first <- space$first
  profile <- space$profile
  natural <- space$natural
  M <- if (kind == "reml") n - p else n
  params_of <- function(values) {
    .cov_params(.cov_set(cov, values[names(values) != "nugget"]), values[["nugget"]])
  }
  evaluations <- 0L
  columns <- NULL
  # the log-likelihood at t (-Inf where the system is not positive
  # definite), its gradient and information in t, and its q
  evaluate <- function(t, information = TRUE) {
    evaluations <<- evaluations + 1L
    progress$evaluation()
    sums <- .vecchia_sums(vecchia, cov, params_of(space$unpack(t)), space$target, columns)
    if (!sums$positive_definite) return(list(value = -Inf, gradient = rep(NA_real_, length(t))))
    o <- .vecchia_objective(sums, n, kind, profile)
    jacobian <- space$jacobian(t)
    list(value = o$value, gradient = o$gradient * jacobian,
         information = o$fisher * tcrossprod(jacobian), q = o$q)
  }
  if (length(space$names) == 0L) {
    # only the first sill is free, and profiled
    sums <- .vecchia_sums(vecchia, cov, params_of(space$unpack(numeric(0))))
    .vecchia_check(sums, vecchia, start, fun)
    est <- start
    est[[first]] <- .vecchia_objective(sums, n, kind, TRUE)$q / M
    return(list(estimate = est, optim = list(convergence = 0L, message = "closed form",
                                             counts = c(`function` = 1L, gradient = NA),
                                             profiled = first)))
  }
  lower <- space$lower
  upper <- space$upper
  refuse <- function(t) {
    est <- space$unpack(t)
    .vecchia_check(.vecchia_sums(vecchia, cov, params_of(est), character(0), columns), vecchia,
                   est, fun)
  }
  m <- vecchia$neighbours
  few <- min(10L, m)
  first_iterations <- 0L
  # the angles screened with the few neighbours
  columns <- few
  t0 <- .best_direction(space$t0, space$linear, function(t) evaluate(t)$value)
  columns <- NULL
  # Fisher scoring as for the exact likelihood; a start where the system is
  # not positive definite refused in the user's terms
  if (few < m) {
    columns <- few
    first_fit <- .maximise_loglik(t0, evaluate, lower, upper, information = TRUE,
                                  tolerance = 5e-3, max_step = space$max_step)
    if (!is.finite(first_fit$value)) refuse(t0)
    t0 <- first_fit$par
    first_iterations <- first_fit$iterations
    columns <- NULL
  }
  # with every neighbour: scoring, quasi-Newton where it stalls, and the
  # restarts from other nuggets, as for the exact likelihood; converged at a
  # predicted gain of 1e-6 (the exact search's), larger in proportion beyond
  # 10^4 observations, where the sum's rounding grows with n
  fit <- .search_with_restarts(t0, evaluate, space, free, lower, upper,
                               screen = function(t) evaluate(t)$value, refuse = refuse,
                               tolerance = 1e-6 * max(1, n / 1e4))
  progress$finish()
  convergence <- fit$convergence
  if (convergence != 0L) {
    .warn(fun, sprintf("the optimiser did not converge (%s); the estimates may be poor: try other starting values in cov, or fix a parameter",
                       fit$message))
  }
  est <- space$estimate(fit$par, if (profile) fit$result$q / M)
  list(estimate = est,
       optim = list(convergence = convergence, message = fit$message,
                    counts = c(`function` = evaluations, gradient = fit$iterations + first_iterations),
                    value = fit$value, par = natural(fit$par),
                    at_bound = space$at_bound(fit$par), lower = natural(lower),
                    upper = natural(upper),
                    profiled = if (profile) first,
                    iterations = c(first = first_iterations, final = fit$iterations),
                    fisher = .vecchia_information(vecchia, cov, est, free)))
}

# The Fisher information of the estimated parameters (as coef() names them) at
# the estimates, for vcov().
.vecchia_information <- function(vecchia, cov, est, free) {
  estimated <- names(free)[free]
  if (length(estimated) == 0L) return(NULL)
  params <- .cov_params(.cov_set(cov, est[names(est) != "nugget"]), est[["nugget"]])
  sums <- .vecchia_sums(vecchia, cov, params, estimated)
  if (!sums$positive_definite) return(NULL)
  info <- sums$fisher
  dimnames(info) <- list(estimated, estimated)
  info
}

# A system that is not positive definite, in the user's terms: the
# observation (its row in the data) and the parameters.
.vecchia_check <- function(sums, vecchia, est, fun) {
  if (sums$positive_definite) return(invisible())
  at <- paste(sprintf("%s %s", names(est), vapply(est, function(v) format(signif(v, 4)), "")),
              collapse = ", ")
  .fail(fun, sprintf(paste0("the covariance matrix of observation %d and its neighbours is not ",
                            "positive definite at %s; add a nugget (nugget = TRUE), average the values ",
                            "at sites that coincide, or choose another model"),
                     vecchia$order[[sums$failed]], at))
}

# The terms of Vecchia's likelihood at the estimates `est` in the shape of the
# exact path's (.likelihood_at()): of the model whose first sill is 1, for
# .loglik_value().
.vecchia_at <- function(vecchia, cov, est, points, y, X, fun) {
  .vecchia_setup(vecchia, .cov_params(cov, est[["nugget"]]), points, y, X, fun)
  unit <- .unit_values(est)
  sums <- .vecchia_sums(vecchia, cov,
                        .cov_params(.cov_set(cov, unit[names(unit) != "nugget"]), unit[["nugget"]]))
  if (!sums$positive_definite) {
    return(list(positive_definite = FALSE, rcond = 0, failed = sums$failed))
  }
  gls <- .vecchia_gls(sums)
  list(positive_definite = TRUE, rcond = 1, log_det = sums$log_det, quad = gls$q,
       log_det_gls = gls$log_det_gls, beta = gls$beta, sill = est[[.first_sill(est)]])
}

# ---- methods ---------------------------------------------------------------------

# logLik() of a Vecchia fit: the fitted value, or for a fit with every
# parameter fixed the likelihood evaluated now (the order and the neighbours
# computed again).
.vecchia_logLik <- function(object) {
  kind <- object$vecchia$kind
  p <- ncol(object$X)
  value <- object$loglik
  if (is.na(value) && .cov_is_spacetime(object$params)) {
    value <- .st_vecchia_logLik(object, kind)
  } else if (is.na(value)) {
    vecchia <- new.env(parent = emptyenv())
    vecchia$neighbours <- object$vecchia$neighbours
    est <- stats::coef(object)
    offset <- if (is.null(object$mean)) 0 else object$mean
    terms <- .vecchia_at(vecchia, object$cov, est, object$points, object$y - offset, object$X,
                         "logLik()")
    if (!terms$positive_definite) {
      .vecchia_check(list(positive_definite = FALSE, failed = terms$failed), vecchia, est,
                     "logLik()")
    }
    value <- .loglik_value(terms, est, object$n, p, kind, profile = FALSE)
  }
  structure(value, df = object$df, nobs = if (kind == "reml") object$n - p else object$n,
            likelihood = .vecchia_label(object), class = c("vecchia_logLik", "logLik"))
}

#' @export
print.vecchia_logLik <- function(x, digits = getOption("digits"), ...) {
  cat("'log Lik.' ", paste(format(c(x), digits = digits), collapse = ", "), " (df=",
      format(attr(x, "df")), "; ", attr(x, "likelihood"), ")\n", sep = "")
  invisible(x)
}

# The neighbourhood of predict() and tavo_cv() for a Vecchia fit when the
# user gives none, whatever the fit's own neighbours: measured by
# bench/local_trend.R (held-out gaps of a simulated field and of fields' CO2),
# with the global trend 100 neighbours score better than 30 and 60 (by 1 and
# 3 % in RMSE) in a sixth of the time of 200, which gains as much again.
.vecchia_nmax <- function(object) .vecchia_predict_nmax

.vecchia_predict_nmax <- 100L

# The Fisher information of a Vecchia fit's estimates, as coef() orders them
# (computed at the fit, so that vcov() needs no n x n matrix), or NULL for a
# fit that estimated nothing by likelihood.
.vecchia_fisher <- function(object) {
  info <- object$optim$fisher
  if (is.null(info)) return(NULL)
  names <- intersect(names(stats::coef(object)), rownames(info))
  info[names, names, drop = FALSE]
}
