# Vecchia's likelihood of a space-time model: the observations ordered and
# their neighbours found among the predecessors in the scaled metric
# sqrt(h^2 + (stani u)^2), which makes a space-time model nearly isotropic,
# and the per-observation terms of R/vecchia.R and src/vecchia.cpp on the
# model itself. The stani of the search follows the model's parameters: the
# order and the neighbours are found again when it moves by more than
# .st_vecchia_restani between the stages of the search.

#' @rdname tavo_fit
#' @section Vecchia's likelihood in space and time:
#' With `time =` (or data that carry their times) and `likelihood =
#' "vecchia"` (the choice of `"auto"` beyond 3000 observations) the
#' observations are ordered and conditioned on their `neighbours` nearest
#' predecessors in the scaled metric \eqn{\sqrt{h^2 + (a u)^2}}{sqrt(h^2 +
#' (a u)^2)} of the spatial lag \eqn{h} and the time lag \eqn{u}, where
#' \eqn{a} is the model's current space-time anisotropy: the `stani` of its
#' joint structure of largest sill, or for a model without one the ratio of
#' the range in space to the range in time (of the structures of largest
#' sill). The search starts from the values of `cov`; the order and the
#' neighbours are found again for the estimates of the first search (10
#' neighbours) and after each full search, until \eqn{a} moves by less than
#' 10 %, and once more at the estimates, so that [logLik()] of the fit is
#' that of a fit with every parameter fixed at them. The sill is profiled
#' out as in space when the model is a sum of structures (metric,
#' sum-metric); models with products (separable, product-sum) are searched
#' in all their parameters. [predict()][predict.tavo_fit()] and [tavo_cv()]
#' of such a fit krige from the 100 nearest observations in the metric of
#' its search unless `nmax`, `maxdist` or `stAni` is given, as in space.
#' @name tavo_fit
NULL

# The relative change of the search's stani that makes the order and the
# neighbours be found again.
.st_vecchia_restani <- 0.1

# At most this many searches with all neighbours, each after the stani
# moved.
.st_vecchia_rounds <- 3L

# The stani of the scaled metric of the neighbour search for the model
# `params`: that of its joint structure of largest sill; else the ratio of
# the ranges of its space and time structures of largest sill; else 1.
.st_model_stani <- function(params) {
  s <- .st_unpack(params)$structures
  ranged <- .cov_catalogue()$models$range[s[, "family"]]
  s <- s[ranged, , drop = FALSE]
  largest <- function(lag) {
    rows <- s[s[, "lag"] == lag, , drop = FALSE]
    if (nrow(rows) == 0L) NULL else rows[which.max(rows[, "sill"]), ]
  }
  joint <- largest(3)
  if (!is.null(joint)) return(joint[["stani"]])
  space <- largest(1)
  time <- largest(2)
  if (!is.null(space) && !is.null(time)) return(space[["range"]] / time[["range"]])
  1
}

# What the order and the neighbour search measure for the model `params`: a
# space-time model's points with their time scaled by the search stani,
# under a Euclidean model; a spatial model's as they are.
.vecchia_search <- function(params, points) {
  if (!.cov_is_spacetime(params)) return(list(params = params, points = points))
  d <- ncol(points)
  points[, d] <- points[, d] * .st_model_stani(params)
  list(params = .cov_params(tavo_cov("exponential")), points = points)
}

# The order and the neighbours forgotten, to be found again in another
# metric.
.vecchia_reset <- function(vecchia) {
  for (name in c("order", "points", "y", "X", "table", "first")) vecchia[[name]] <- NULL
  vecchia$stani <- NULL
  invisible(vecchia)
}

# The setup of .vecchia_setup() at the search stani of `params`, found again
# when it is more than `tolerance` (relatively) away from the one in use.
.st_vecchia_setup <- function(vecchia, params, points, y, X, fun, tolerance = 0,
                              step = function(...) invisible()) {
  stani <- .st_model_stani(params)
  if (!is.null(vecchia$stani) && abs(stani / vecchia$stani - 1) <= tolerance) {
    return(invisible(FALSE))
  }
  .vecchia_reset(vecchia)
  .vecchia_setup(vecchia, params, points, y, X, fun, step)
  vecchia$stani <- stani
  invisible(TRUE)
}

# A model that multiplies structures is not linear in its sills: its sill
# cannot be profiled out.
.st_sums_only <- function(params) all(.st_unpack(params)$terms[, "components"] %in% 2^(0:29))

# The named search bounds of .search_space() from those of the exact
# space-time fit, the nugget ratio as in space.
.st_vecchia_bounds <- function(start, points, values) {
  b <- .st_search_bounds(start, points, values)
  bounds <- lapply(stats::setNames(names(start), names(start)), function(n) c(b$lower[[n]], b$upper[[n]]))
  bounds$ratio <- c(1e-6, 1e4)
  bounds
}

# The model's native vector at named values.
.st_params_at <- function(cov, values) {
  .cov_params(.cov_set(cov, values[names(values) != "nugget"]), values[["nugget"]])
}

# The log-likelihood of the model at `est` as it is (no sill profiled), with
# its GLS trend, on the order and neighbours in `vecchia`.
.st_vecchia_value <- function(vecchia, cov, est, n, kind, fun) {
  sums <- .vecchia_sums(vecchia, cov, .st_params_at(cov, est))
  .vecchia_check(sums, vecchia, est, fun)
  .vecchia_objective(sums, n, kind, profile = FALSE)
}

# The ML or REML fit of Vecchia's likelihood of a space-time model from the
# values of `cov`: the search of .fit_vecchia() (scoring with the Fisher
# information, a first search with 10 neighbours, restarts from other
# nuggets), the neighbours found again as the stani moves.
.st_fit_vecchia <- function(cov, start, free, md, values, kind, fun, vecchia) {
  points <- md$points
  X <- md$X
  n <- length(values)
  p <- ncol(X)
  bounds <- .st_vecchia_bounds(start, points, values)
  if (free[["nugget"]] && start[["nugget"]] == 0) start[["nugget"]] <- 0.05 * stats::var(values)
  inside <- names(start)[free & !.cov_parameter_kinds(names(start)) %in% c("sill", "nugget")]
  for (name in inside) start[[name]] <- min(max(start[[name]], bounds[[name]][1]), bounds[[name]][2])
  profile <- .st_sums_only(.cov_params(cov))
  space <- .search_space(start, free, start[!free], bounds, values, profile = profile)
  profile <- space$profile
  M <- if (kind == "reml") n - p else n
  progress <- .search_progress("Vecchia likelihood evaluation", setup = 2L)
  .st_vecchia_setup(vecchia, .st_params_at(cov, start), points, values, X, fun, step = progress$step)
  evaluations <- 0L
  columns <- NULL
  evaluate <- function(t, information = TRUE) {
    evaluations <<- evaluations + 1L
    progress$evaluation()
    sums <- .vecchia_sums(vecchia, cov, .st_params_at(cov, space$unpack(t)), space$target, columns)
    if (!sums$positive_definite) return(list(value = -Inf, gradient = rep(NA_real_, length(t))))
    o <- .vecchia_objective(sums, n, kind, profile)
    jacobian <- space$jacobian(t)
    list(value = o$value, gradient = o$gradient * jacobian,
         information = o$fisher * tcrossprod(jacobian), q = o$q)
  }
  estimate_at <- function(t) {
    space$estimate(t, if (profile) {
      sums <- .vecchia_sums(vecchia, cov, .st_params_at(cov, space$unpack(t)))
      .vecchia_objective(sums, n, kind, TRUE)$q / M
    })
  }
  refuse <- function(t) {
    est <- space$unpack(t)
    .vecchia_check(.vecchia_sums(vecchia, cov, .st_params_at(cov, est), character(0), columns),
                   vecchia, est, fun)
  }
  # the order and the neighbours at the stani of t (which a profiled sill
  # does not change); TRUE when found again
  follow <- function(t) {
    .st_vecchia_setup(vecchia, .st_params_at(cov, space$unpack(t)), points, values, X, fun,
                      tolerance = .st_vecchia_restani)
  }
  m <- vecchia$neighbours
  few <- min(10L, m)
  t <- space$t0
  first_iterations <- 0L
  if (length(space$names) > 0L && few < m) {
    columns <- few
    first <- .maximise_loglik(t, evaluate, space$lower, space$upper, information = TRUE,
                              tolerance = 5e-3, max_step = space$max_step)
    if (!is.finite(first$value)) refuse(t)
    t <- first$par
    first_iterations <- first$iterations
    columns <- NULL
    follow(t)
  }
  rounds <- 0L
  fit <- NULL
  iterations <- first_iterations
  if (length(space$names) > 0L) {
    repeat {
      rounds <- rounds + 1L
      fit <- .search_with_restarts(t, evaluate, space, free, space$lower, space$upper,
                                   screen = function(t) evaluate(t)$value, refuse = refuse,
                                   tolerance = 1e-6 * max(1, n / 1e4))
      iterations <- iterations + fit$iterations
      t <- fit$par
      if (rounds >= .st_vecchia_rounds || !follow(t)) break
    }
  }
  progress$finish()
  if (!is.null(fit) && fit$convergence != 0L) {
    .warn(fun, sprintf("the optimiser did not converge (%s); the estimates may be poor: try other starting values in cov, or fix a parameter",
                       fit$message))
  }
  est <- estimate_at(t)
  # the neighbours of the estimates themselves, so that logLik() of the fit
  # is that of the fixed model
  .st_vecchia_setup(vecchia, .st_params_at(cov, est), points, values, X, fun)
  final <- .st_vecchia_value(vecchia, cov, est, n, kind, fun)
  natural <- space$natural
  list(est = est, final = final,
       optim = list(convergence = if (is.null(fit)) 0L else fit$convergence,
                    message = if (is.null(fit)) "closed form" else fit$message,
                    counts = c(`function` = evaluations, gradient = iterations),
                    value = final$value, par = natural(t), at_bound = space$at_bound(t),
                    lower = natural(space$lower), upper = natural(space$upper),
                    profiled = if (profile) space$first, rounds = rounds, stani = vecchia$stani,
                    fisher = .vecchia_information(vecchia, cov, est, free)))
}

# The estimates of .st_estimate() by Vecchia's likelihood: the fit, its
# log-likelihood and GLS trend.
.st_estimate_vecchia <- function(cov, parameters, md, values, method, fun, vecchia) {
  fitted <- .st_fit_vecchia(cov, parameters$start, parameters$free, md, values,
                            if (method == "reml") "reml" else "ml", fun, vecchia)
  p <- ncol(md$X)
  list(est = fitted$est, used = method, optim = fitted$optim, loglik = fitted$final$value,
       beta = if (p > 0) stats::setNames(fitted$final$beta, colnames(md$X)))
}

# The Vecchia log-likelihood and GLS trend at the estimates `est` of another
# method (weighted least squares).
.st_vecchia_estimate_at <- function(cov, est, md, values, method, fun, vecchia) {
  kind <- if (method == "reml") "reml" else "ml"
  .st_vecchia_setup(vecchia, .st_params_at(cov, est), md$points, values, md$X, fun)
  final <- .st_vecchia_value(vecchia, cov, est, length(values), kind, fun)
  p <- ncol(md$X)
  list(est = est, loglik = final$value,
       beta = if (p > 0) stats::setNames(final$beta, colnames(md$X)))
}

# logLik() of a space-time Vecchia fit with every parameter fixed: the
# likelihood of the model at its values, on the order and neighbours of its
# own stani.
.st_vecchia_logLik <- function(object, kind) {
  vecchia <- new.env(parent = emptyenv())
  vecchia$neighbours <- object$vecchia$neighbours
  est <- stats::coef(object)
  offset <- if (is.null(object$mean)) 0 else object$mean
  y <- object$y - offset
  .st_vecchia_setup(vecchia, .st_params_at(object$cov, est), object$points, y, object$X, "logLik()")
  .st_vecchia_value(vecchia, object$cov, est, object$n, kind, "logLik()")$value
}
