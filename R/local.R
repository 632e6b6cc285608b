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

# The known mean of simple kriging, or NA for a fit with a trend.
.local_mean <- function(object) {
  if (ncol(object$X) == 0L) object$mean else NA_real_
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
# `trend` (m x p), each cell from its own neighbourhood.
.predict_local <- function(object, points, trend, nmax, maxdist, nmin, se, noise_free) {
  .check_neighbourhood(nmax, maxdist, nmin)
  .check_fit_parts(object)
  storage.mode(points) <- "double"
  # the trend on a well-conditioned basis of its columns, as the global path
  basis <- .trend_basis(object$X)
  trend <- trend %*% basis
  storage.mode(trend) <- "double"
  result <- .Call(`_TAVO_local_predict`, object$params, object$points, object$y,
                  object$X %*% basis, .local_mean(object), points, trend, as.double(nmax),
                  as.double(maxdist), as.double(nmin), isTRUE(se), isTRUE(noise_free))
  .warn_local(result, nmin, maxdist, "cells")
  .local_values(result, se)
}

# Cross-validation from local neighbourhoods, for tavo_cv(): each observation
# predicted from its nmax nearest outside its fold (`fold`: a label per
# observation), the parameters kept. `local` holds tavo_cv()'s nmax, maxdist
# and nmin. Returns the residuals (observed - predicted) and the variances.
.cv_local <- function(fit, fold, local, noise_free = FALSE) {
  nmax <- if (is.null(local$nmax)) Inf else local$nmax
  maxdist <- if (is.null(local$maxdist)) Inf else local$maxdist
  nmin <- if (is.null(local$nmin)) 0 else local$nmin
  .check_neighbourhood(nmax, maxdist, nmin)
  .check_fit_parts(fit)
  n <- fit$n
  # rows spread over the future workers, each with the data (not the fit)
  chunks <- split(seq_len(n), ceiling(seq_len(n) * .task_count(n) / n))
  data <- list(params = fit$params, points = fit$points, y = fit$y,
               X = fit$X %*% .trend_basis(fit$X),
               mean = .local_mean(fit), fold = as.integer(fold), nmax = as.double(nmax),
               maxdist = as.double(maxdist), nmin = as.double(nmin),
               noise_free = isTRUE(noise_free))
  parts <- .map_tasks(unname(chunks), .cv_local_task, data = data, what = "cross-validation",
                      label = function(i) sprintf("the cross-validation of observations %d to %d",
                                                  min(chunks[[i]]), max(chunks[[i]])))
  result <- list(pred = unlist(lapply(parts, `[[`, "pred")), se = unlist(lapply(parts, `[[`, "se")),
                 short = sum(vapply(parts, `[[`, 0, "short")),
                 no_trend = sum(vapply(parts, `[[`, 0, "no_trend")))
  .warn_local(result, nmin, maxdist, "observations")
  values <- .local_values(result, TRUE)
  list(residual = fit$y - values$pred, variance = values$se^2)
}

.cv_local_task <- function(rows, data) {
  .Call(`_TAVO_local_cv`, data$params, data$points, data$y, data$X, data$mean, data$fold, rows,
        data$nmax, data$maxdist, data$nmin, data$noise_free)
}
