# Kriging in local neighbourhoods: predict() and tavo_cv() come here when
# `nmax` or `maxdist` is finite. The neighbours are found with a k-d tree in
# the model's own distance (anisotropic or great circle), and each cell solves
# its own small kriging system in C++, so the global covariance matrix is
# never formed and a fit with every parameter fixed is never factorised.

# The neighbourhood arguments, checked in the user's terms.
.check_neighbourhood <- function(nmax, maxdist, nmin) {
  number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  shown <- function(x) if (number(x)) format(x) else paste(deparse(x), collapse = " ")
  if (!number(nmax) || nmax < 1 || (is.finite(nmax) && nmax != floor(nmax))) {
    .fail(NULL, sprintf(paste("`nmax` must be a whole number of at least 1 (Inf for every observation),",
                              "not %s"), shown(nmax)))
  }
  if (!number(maxdist) || maxdist <= 0) {
    .fail(NULL, sprintf("`maxdist` must be a positive distance (Inf for no limit), not %s",
                        shown(maxdist)))
  }
  if (!number(nmin) || nmin < 0 || !is.finite(nmin) || nmin != floor(nmin)) {
    .fail(NULL, sprintf("`nmin` must be a whole number of at least 0, not %s", shown(nmin)))
  }
  if (nmin > nmax) {
    .fail(NULL, sprintf("`nmin` (%s) must not exceed `nmax` (%s)", format(nmin), format(nmax)))
  }
  invisible(TRUE)
}

# One warning for each kind of cell left NA.
.warn_local <- function(result, nmin, maxdist, what) {
  m <- length(result$pred)
  if (result$short > 0) {
    within <- if (is.finite(maxdist)) sprintf(" within maxdist = %s", format(maxdist)) else ""
    .warn(NULL, sprintf(paste0("%d of %d %s have fewer than %d neighbour%s%s: their predictions ",
                               "are NA; try a larger `maxdist` or a smaller `nmin`"),
                        as.integer(result$short), m, what, max(1L, as.integer(nmin)),
                        if (max(1, nmin) == 1) "" else "s", within))
  }
  if (result$no_trend > 0) {
    .warn(NULL, sprintf(paste0("the trend cannot be estimated from the neighbours of %d of %d %s: ",
                               "their predictions are NA; try a larger `nmax` or `maxdist`"),
                        as.integer(result$no_trend), m, what))
  }
}

# What the C++ side takes as `mean`: the known mean of simple kriging; for a
# fit with a trend, NA (each neighbourhood estimates it) or, for `trend =
# "global"`, the fit's GLS coefficients on `basis` and their covariance.
.local_mean <- function(object, trend = "local", basis = NULL) {
  if (ncol(object$X) == 0L) return(object$mean)
  if (trend == "local") return(NA_real_)
  gls <- .local_gls(object, basis)
  c(gls$beta, gls$cov)
}

.local_trend_choice <- function(trend) .choose(trend, c("global", "local"), "`trend`", NULL)

# Exact fits up to this many observations take the GLS trend of local kriging
# from the factor of the data covariance; beyond, from Vecchia's
# approximation with this many neighbours, so that local kriging of a large
# fit never forms an n x n matrix.
.local_gls_exact_up_to <- 5000L
.local_gls_neighbours <- 30L

# Bytes of the factor that the exact GLS trend of local kriging forms when
# it is not cached (Vecchia's approximation checks its own).
.local_gls_memory <- function(fit) {
  exact <- ncol(fit$X) > 0L && !.is_vecchia(fit) && fit$n <= .local_gls_exact_up_to
  if (!exact || .system_cached(fit)) return(0)
  2 * as.numeric(fit$n)^2 * 8
}

# The GLS trend of the data on the columns X %*% basis and the covariance of
# that estimate, (X' C^-1 X)^-1, as .gls_estimate() gives them. Kept in the
# fit's cache with what it was computed from, as the global system is.
.local_gls <- function(fit, basis) {
  inputs <- list(.system_inputs(fit), basis)
  cache <- fit$cache
  if (is.environment(cache) && identical(cache$gls_inputs, inputs)) return(cache$gls)
  gls <- .gls_estimate(fit, fit$X %*% basis)
  if (is.environment(cache)) {
    cache$gls_inputs <- inputs
    cache$gls <- gls
  }
  gls
}

# The GLS coefficients of the data on the columns X and their covariance:
# exact from the fit's factor for an exact fit of at most `exact_up_to`
# observations, else from Vecchia's approximation (the fit's own for a
# Vecchia fit), so that no n x n matrix is formed. `fun` names the caller in
# a refusal.
.gls_estimate <- function(fit, X, fun = NULL, exact_up_to = .local_gls_exact_up_to) {
  if (!.is_vecchia(fit) && fit$n <= exact_up_to) {
    system <- .global_system(fit)
    return(list(beta = system$beta_basis,
                cov = chol2inv(chol(crossprod(forwardsolve(system$factor, X))))))
  }
  vecchia <- new.env(parent = emptyenv())
  vecchia$neighbours <- if (.is_vecchia(fit)) fit$vecchia$neighbours else
    as.integer(min(.local_gls_neighbours, max(1, fit$n - 1)))
  .vecchia_setup(vecchia, fit$params, fit$points, fit$y, X, fun)
  sums <- .vecchia_sums(vecchia, fit$cov, fit$params)
  .vecchia_check(sums, vecchia, stats::coef(fit), fun)
  gls <- .vecchia_gls(sums)
  list(beta = gls$beta, cov = gls$inverse)
}

# The cells left without a prediction are NA, not C++'s NaN.
.local_values <- function(result, se) {
  pred <- result$pred
  pred[is.nan(pred)] <- NA_real_
  if (!isTRUE(se)) return(list(pred = pred, se = NULL))
  se <- result$se
  se[is.nan(se)] <- NA_real_
  list(pred = pred, se = se)
}

# Predictions and standard errors at `points` (m x d) with the trend rows
# `trend` (m x p), each cell from its own neighbourhood; for a fit in space
# and time the neighbours nearest in sqrt(h^2 + (stani u)^2).
.predict_local <- function(object, points, trend, nmax, maxdist, nmin, se, noise_free,
                           trend_from = "global", stani = NULL) {
  .check_neighbourhood(nmax, maxdist, nmin)
  .check_fit_parts(object)
  storage.mode(points) <- "double"
  # the trend on a well-conditioned basis of its columns, as the global path
  basis <- .trend_basis(object$X)
  trend <- trend %*% basis
  storage.mode(trend) <- "double"
  mean <- .local_mean(object, trend_from, basis)
  result <- if (is.null(stani)) {
    .Call(`_TAVO_local_predict`, object$params, object$points, object$y, object$X %*% basis, mean,
          points, trend, as.double(nmax), as.double(maxdist), as.double(nmin), isTRUE(se),
          isTRUE(noise_free))
  } else {
    .Call(`_TAVO_local_spacetime`, object$params, object$points, object$y, object$X %*% basis,
          mean, points, trend, NULL, NULL, as.double(nmax), as.double(maxdist), as.double(nmin),
          isTRUE(se), isTRUE(noise_free), as.double(stani))
  }
  .warn_local(result, nmin, maxdist, "cells")
  # how the cells' systems were shared, for bench/local_scaling.R
  structure(.local_values(result, se), sharing = result$sharing)
}

# Cross-validation from local neighbourhoods, for tavo_cv(): each observation
# predicted from its nmax nearest outside its fold (`fold`: a label per
# observation), the parameters kept. `local` holds tavo_cv()'s nmax, maxdist
# and nmin. Returns the residuals (observed - predicted) and the variances.
.cv_local <- function(fit, fold, local, noise_free = FALSE, trend = "global", stani = NULL) {
  nmax <- if (is.null(local$nmax)) Inf else local$nmax
  maxdist <- if (is.null(local$maxdist)) Inf else local$maxdist
  nmin <- if (is.null(local$nmin)) 0 else local$nmin
  .check_neighbourhood(nmax, maxdist, nmin)
  .check_fit_parts(fit)
  n <- fit$n
  # rows spread over the future workers, each with the data (not the fit)
  chunks <- split(seq_len(n), ceiling(seq_len(n) * .task_count(n) / n))
  basis <- .trend_basis(fit$X)
  data <- list(params = fit$params, points = fit$points, y = fit$y, X = fit$X %*% basis,
               mean = .local_mean(fit, trend, basis), fold = as.integer(fold),
               nmax = as.double(nmax), maxdist = as.double(maxdist), nmin = as.double(nmin),
               noise_free = isTRUE(noise_free), stani = stani)
  parts <- .map_tasks(unname(chunks), .cv_local_task, data = data, what = "cross-validation",
                      label = function(i) sprintf("the cross-validation of observations %d to %d",
                                                  min(chunks[[i]]), max(chunks[[i]])))
  result <- list(pred = unlist(lapply(parts, `[[`, "pred")), se = unlist(lapply(parts, `[[`, "se")),
                 short = sum(vapply(parts, `[[`, 0, "short")),
                 no_trend = sum(vapply(parts, `[[`, 0, "no_trend")))
  .warn_local(result, nmin, maxdist, "observations")
  if (trend == "global" && ncol(fit$X) > 0L) result <- .without_fold_trend(result, fit$X, fold)
  values <- .local_values(result, TRUE)
  list(residual = fit$y - values$pred, variance = values$se^2)
}

.cv_local_task <- function(rows, data) {
  if (!is.null(data$stani)) {
    return(.Call(`_TAVO_local_spacetime`, data$params, data$points, data$y, data$X, data$mean, NULL,
                 NULL, data$fold, rows, data$nmax, data$maxdist, data$nmin, TRUE, data$noise_free,
                 as.double(data$stani)))
  }
  .Call(`_TAVO_local_cv`, data$params, data$points, data$y, data$X, data$mean, data$fold, rows,
        data$nmax, data$maxdist, data$nmin, data$noise_free)
}

# The global trend of local cross-validation is the fit's, from every
# observation; an observation whose fold alone carries a trend column (a
# factor level met only there) would be predicted from its own value through
# it, so it gets NA, with a warning.
.without_fold_trend <- function(result, X, fold) {
  Q <- qr.Q(qr(X))
  carried <- if (!anyDuplicated(fold)) rowSums(Q^2) > 1 - 1e-8 else {
    labels <- unique(fold)
    alone <- vapply(labels, function(label) {
      svd(Q[fold == label, , drop = FALSE], nu = 0, nv = 0)$d[1] > 1 - 1e-8
    }, TRUE)
    fold %in% labels[alone]
  }
  if (any(carried)) {
    .warn(NULL, sprintf(paste0("the trend cannot be estimated without the folds of %d of %d ",
                               "observations (a trend column rests on those alone): their ",
                               "predictions are NA"),
                        sum(carried), length(fold)))
    result$pred[carried] <- NA_real_
    result$se[carried] <- NA_real_
  }
  result
}
