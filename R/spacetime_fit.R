# Fitting a space-time model: weighted least squares on the classes of the
# empirical space-time variogram with the weightings of gstat's
# fit.StVariogram(), or the exact ML or REML likelihood with its analytic
# gradient from the catalogue's derivatives. The parameters are searched on
# the log scale (all are positive), from the values of `cov`.

# weights = of tavo_fit() and gstat's fit.method: np, np / gamma^2, 1 and
# np / (h^2 + (stani u)^2).
.st_weightings <- c(npairs = 1, cressie = 2, ols = 6, npairs_h2 = 7)

.st_estimate <- function(cov, parameters, md, values, input, method, weights, tlags, cutoff, width,
                         fun, vecchia = NULL) {
  if (method != "wls" && !is.null(vecchia)) {
    return(.st_estimate_vecchia(cov, parameters, md, values, method, fun, vecchia))
  }
  start <- parameters$start
  free <- parameters$free
  p <- ncol(md$X)
  if (method == "wls") {
    data <- .as_spacetime_class(input$template)
    if (!.is_spacetime_class(data)) {
      .fail(fun, "method = \"wls\" in space and time takes spacetime, sftime or stars data (the classes ",
            "of tavo_variogram()); use method = \"reml\" or \"ml\"")
    }
    residuals <- if (p == 0L) values else qr.resid(qr(md$X), values)
    v <- .st_variogram(values ~ 1, .st_with_values(data, residuals, md$dropped), tlags,
                       if (!missing(cutoff)) cutoff, if (!missing(width)) width, NULL, fun,
                       input$time_scale$tunit)
    fitted <- .st_fit_wls(cov, start, free, v, .st_weightings[[weights]], md$points, values)
    # the search from the variogram's start too, the smaller sum kept
    other <- .st_other_start(cov, start, free, md$points, values)
    if (!is.null(other)) {
      again <- .st_fit_wls(cov, other, free, v, .st_weightings[[weights]], md$points, values)
      if (again$optim$value < fitted$optim$value) fitted <- again
    }
  } else {
    .check_likelihood_memory(length(values), 2, fun)
    start <- .st_prepared_start(start, free, md$points, values)
    reml <- method == "reml"
    start <- .st_better_start(cov, start, free, md$points, values, function(s) {
      terms <- .likelihood_terms(cov, .st_prepared_start(s, free, md$points, values), md$points, values,
                                 md$X)
      if (.factorisation_ok(terms)) .st_loglik(terms, length(values), p, reml) else -Inf
    })
    fitted <- .st_fit_likelihood(cov, start, free, md, values, reml)
  }
  est <- fitted$est
  if (!is.null(vecchia)) {
    return(c(.st_vecchia_estimate_at(cov, est, md, values, method, fun, vecchia),
             list(used = method, optim = fitted$optim)))
  }
  # beyond the exact likelihood's size a WLS fit leaves the log-likelihood
  # out and the GLS trend to the first prediction, as a fixed model does
  if (method == "wls" && length(values) > .vecchia_auto_above) {
    return(utils::modifyList(.fixed_estimate(est, md$X), list(used = method, optim = fitted$optim)))
  }
  terms <- .likelihood_terms(cov, est, md$points, values, md$X)
  .check_factorisation(terms, est, fun, nugget_estimated = free[["nugget"]])
  list(est = est, used = method, optim = fitted$optim,
       loglik = .st_loglik(terms, length(values), p, method == "reml"),
       beta = if (p > 0) stats::setNames(terms$beta, colnames(md$X)))
}

# The data of a spacetime object replaced by the values of the fit, NA in
# the rows the fit dropped.
.st_with_values <- function(data, values, dropped) {
  frame <- data.frame(values = rep(NA_real_, nrow(data@data)))
  frame$values[setdiff(seq_len(nrow(frame)), dropped)] <- values
  data@data <- frame
  data
}

# ML or REML at the covariance of the values themselves (no scale profiled).
.st_loglik <- function(terms, n, p, reml) {
  m <- if (reml) n - p else n
  -m / 2 * log(2 * pi) - terms$log_det / 2 - (if (reml) terms$log_det_gls else 0) / 2 - terms$quad / 2
}

# The free values from the log scale, the others as they are.
.st_values_at <- function(start, free) {
  function(t) {
    values <- start
    values[free] <- exp(t)
    values
  }
}

# The semivariance of the model (with the nugget) at the classes' mean
# distances and time lags, and its derivatives in every parameter (one
# column each, in the order of coef()): those of C(0) - C(h, u).
.st_semivariance <- function(cov, values, h, u, columns, derivatives = FALSE) {
  params <- .cov_params(.cov_set(cov, values[names(values) != "nugget"]))
  origin <- matrix(0, length(h), columns)
  lags <- cbind(h, matrix(0, length(h), columns - 2L), u)
  apart <- h > 0 | u > 0
  at_lags <- .Call(`_TAVO_cov_gradient`, params, origin, lags)
  at_origin <- .Call(`_TAVO_cov_gradient`, params, origin[1, , drop = FALSE], origin[1, , drop = FALSE])
  gamma <- at_origin$value - at_lags$value + values[["nugget"]] * apart
  if (!derivatives) return(gamma)
  structure(gamma, gradient = cbind(sweep(-at_lags$gradient, 2, at_origin$gradient, "+"), nugget = apart))
}

.st_fit_wls <- function(cov, start, free, v, fit_method, points, values) {
  columns <- ncol(points)
  bounds <- .st_search_bounds(start, points, values)
  if (free[["nugget"]] && start[["nugget"]] == 0) start[["nugget"]] <- 0.05 * stats::var(values)
  start[free] <- pmin(pmax(start[free], bounds$lower[free]), bounds$upper[free])
  lower <- log(bounds$lower[free])
  upper <- log(bounds$upper[free])
  v <- v[!is.na(v$gamma), ]
  h <- v$dist
  u <- as.numeric(v$timelag)
  stani_name <- grep("^stani[0-9]*$", names(start), value = TRUE)[1]
  unpack <- .st_values_at(start, free)
  # the weights and their derivatives in each parameter (a matrix like the
  # semivariance's)
  weight <- function(values, gamma, dgamma) {
    zero <- 0 * dgamma
    switch(as.character(fit_method),
           "1" = list(w = v$np, dw = zero),
           "2" = list(w = v$np / gamma^2, dw = -2 * v$np / gamma^3 * dgamma),
           "6" = list(w = rep(1, length(h)), dw = zero),
           "7" = {
             a <- if (is.na(stani_name)) 1 else values[[stani_name]]
             r2 <- h^2 + (a * u)^2
             dw <- zero
             if (!is.na(stani_name) && stani_name %in% colnames(dw)) {
               dw[, stani_name] <- -v$np * 2 * a * u^2 / r2^2
             }
             list(w = v$np / r2, dw = dw)
           })
  }
  evaluate <- function(t) {
    if (any(t < lower | t > upper)) return(NULL)
    values <- unpack(t)
    gamma <- tryCatch(.st_semivariance(cov, values, h, u, columns, TRUE), error = function(e) NULL)
    if (is.null(gamma) || any(!is.finite(gamma))) return(NULL)
    dgamma <- attr(gamma, "gradient")[, names(values)[free], drop = FALSE]
    w <- weight(values, gamma, dgamma)
    r <- v$gamma - gamma
    list(value = mean(w$w * r^2),
         gradient = colMeans(w$dw * r^2 - 2 * w$w * r * dgamma) * values[free])
  }
  objective <- function(t) {
    e <- evaluate(t)
    if (is.null(e)) Inf else e$value
  }
  gradient <- function(t) {
    e <- evaluate(t)
    if (is.null(e)) rep(0, length(t)) else e$gradient
  }
  t <- log(start[free])
  best <- list(par = t, value = objective(t))
  # a quasi-Newton search within the bounds, then the simplex from its end,
  # then again
  for (method in c("L-BFGS-B", "Nelder-Mead", "L-BFGS-B")) {
    bounded <- method == "L-BFGS-B"
    run <- tryCatch(stats::optim(best$par, objective, if (bounded) gradient, method = method,
                                 lower = if (bounded) lower else -Inf, upper = if (bounded) upper else Inf,
                                 control = if (bounded) list(maxit = 1000, factr = 10) else
                                   list(maxit = 1500, reltol = 1e-12)),
                    error = function(e) NULL)
    if (!is.null(run) && run$value <= best$value) best <- run
  }
  list(est = unpack(best$par), optim = list(value = best$value, weighted_mse = best$value,
                                            fit.method = fit_method))
}

# Where the likelihood searches each parameter: ranges in space (and on the
# joint lag) within 1e-4 to 10 times the spatial extent of the points, in
# time within the same multiples of the time span, stani between those of
# their ratio, variances (sills, nugget) within 1e-6 to 1e3 times the
# variance of the values and scales of products within 1e-6 to 1e6.
.st_search_bounds <- function(start, points, values) {
  space <- points[, -ncol(points), drop = FALSE]
  extent <- sqrt(sum(apply(space, 2, function(x) diff(range(x)))^2))
  span <- max(diff(range(points[, ncol(points)])), .Machine$double.eps)
  variance <- stats::var(values)
  kinds <- .cov_parameter_kinds(names(start))
  scale <- ifelse(grepl("_time$", names(start)), span,
           ifelse(kinds == "range", extent,
           ifelse(kinds == "stani", extent / span,
           ifelse(kinds %in% c("sill", "nugget"), variance, 1))))
  lower <- ifelse(kinds == "range" | kinds == "stani", 1e-4, 1e-6) * scale
  upper <- ifelse(kinds == "range", 10, ifelse(kinds == "stani", 1e4, ifelse(kinds == "scale", 1e6, 1e3))) * scale
  list(lower = stats::setNames(lower, names(start)), upper = stats::setNames(upper, names(start)))
}

# A start within the search's bounds, a nugget to be estimated at a
# twentieth of the variance when it is given as 0.
.st_prepared_start <- function(start, free, points, values) {
  bounds <- .st_search_bounds(start, points, values)
  if (free[["nugget"]] && start[["nugget"]] == 0) start[["nugget"]] <- 0.05 * stats::var(values)
  start[free] <- pmin(pmax(start[free], bounds$lower[free]), bounds$upper[free])
  start
}

# The exact likelihood searched by L-BFGS with its analytic gradient: the
# derivatives of log L in each free parameter are -tr(P D_k) / 2 +
# a' D_k a / 2 (P the inverse covariance, or its REML projection).
.st_fit_likelihood <- function(cov, start, free, md, values, reml) {
  bounds <- .st_search_bounds(start, md$points, values)
  start <- .st_prepared_start(start, free, md$points, values)
  unpack <- .st_values_at(start, free)
  directions <- which(free)
  p <- ncol(md$X)
  evaluate <- function(t) {
    v <- unpack(t)
    d <- .Call(`_TAVO_likelihood_derivatives`, .cov_params(.cov_set(cov, v[names(v) != "nugget"]), v[["nugget"]]),
               md$points, values, md$X, directions, reml, 0L)
    if (!d$positive_definite) return(NULL)
    d$loglik <- .st_loglik(d, length(values), p, reml)
    d$gradient <- (-d$trace / 2 + d$quad_derivative / 2) * v[free]
    d
  }
  cache <- new.env()
  at <- function(t) {
    if (!identical(cache$t, t)) {
      cache$t <- t
      cache$d <- evaluate(t)
    }
    cache$d
  }
  objective <- function(t) {
    d <- at(t)
    if (is.null(d)) 1e100 else -d$loglik
  }
  gradient <- function(t) {
    d <- at(t)
    if (is.null(d)) rep(0, length(t)) else -d$gradient
  }
  t0 <- log(start[free])
  run <- stats::optim(t0, objective, gradient, method = "L-BFGS-B", lower = log(bounds$lower[free]),
                      upper = log(bounds$upper[free]), control = list(maxit = 1000, factr = 10))
  list(est = unpack(run$par), optim = list(value = -run$value, counts = run$counts,
                                           convergence = run$convergence))
}

# The expected information of a space-time fit by ML or REML, of every
# estimated parameter on the scale of coef(): I_kl = tr(P D_k P D_l) / 2,
# D_k the catalogue's derivative of the covariance in parameter k (product
# rule across the structures of a product) and P the inverse covariance, or
# its REML projection.
.st_fisher_information <- function(object, fun) {
  if (.is_vecchia(object)) {
    # Vecchia's own information of every estimated parameter, summed over the
    # observations at the fit's neighbours, never the n x n one
    info <- .vecchia_fisher(object)
    if (is.null(info)) {
      .fail(fun, "the Fisher information of Vecchia's approximation cannot be computed at the estimates")
    }
    return(info)
  }
  .check_likelihood_memory(object$n, 4 + length(object$optim$estimated), fun)
  est <- unclass(coef(object))
  names <- intersect(names(est), object$optim$estimated)
  params <- .cov_params(.cov_set(object$cov, est[names(est) != "nugget"]), est[["nugget"]])
  d <- .Call(`_TAVO_likelihood_derivatives`, params, object$points, .fit_values(object), object$X,
             match(names, names(est)), .fit_is_reml(object), 1L)
  if (!.factorisation_ok(d)) {
    .fail(fun, "the covariance matrix of the data cannot be factorised at the estimates")
  }
  info <- d$fisher / 2
  dimnames(info) <- list(names, names)
  info
}
