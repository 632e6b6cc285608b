# Kriging in local neighbourhoods: predict() and tavo_cv() come here when
# `nmax` or `maxdist` is finite. The neighbours are found with a k-d tree in
# the model's own distance (anisotropic or great circle), and each cell solves
# its own small kriging system in C++, so the global covariance matrix is
# never formed and a fit with every parameter fixed is never factorised.

# The neighbourhood arguments, checked in the user's terms.
.check_neighbourhood <- function(nmax, maxdist, nmin, fun = "predict()") {
  number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  shown <- function(x) if (number(x)) format(x) else paste(deparse(x), collapse = " ")
  if (!number(nmax) || nmax < 1) {
    stop(sprintf("%s: nmax must be a number of at least 1 (Inf for every observation), not %s",
                 fun, shown(nmax)), call. = FALSE)
  }
  if (!number(maxdist) || maxdist <= 0) {
    stop(sprintf("%s: maxdist must be a positive distance (Inf for no limit), not %s", fun,
                 shown(maxdist)), call. = FALSE)
  }
  if (!number(nmin) || nmin < 0 || !is.finite(nmin)) {
    stop(sprintf("%s: nmin must be a count of at least 0, not %s", fun, shown(nmin)),
         call. = FALSE)
  }
  if (nmin > nmax) {
    stop(sprintf("%s: nmin (%s) must not exceed nmax (%s)", fun, format(nmin), format(nmax)),
         call. = FALSE)
  }
  invisible(TRUE)
}

# One warning for each kind of cell left NA.
.warn_local <- function(result, nmin, maxdist, what, fun) {
  m <- length(result$pred)
  if (result$short > 0) {
    within <- if (is.finite(maxdist)) sprintf(" within maxdist = %s", format(maxdist)) else ""
    warning(sprintf(paste0("%s: %d of %d %s have fewer than %d neighbour%s%s: their predictions ",
                           "are NA; try a larger maxdist or a smaller nmin"),
                    fun, as.integer(result$short), m, what, max(1L, as.integer(nmin)),
                    if (max(1, nmin) == 1) "" else "s", within), call. = FALSE)
  }
  if (result$no_trend > 0) {
    warning(sprintf(paste0("%s: the trend cannot be estimated from the neighbours of %d of %d %s: ",
                           "their predictions are NA; try a larger nmax or maxdist"),
                    fun, as.integer(result$no_trend), m, what), call. = FALSE)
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
  fun <- "predict()"
  .check_neighbourhood(nmax, maxdist, nmin, fun)
  storage.mode(points) <- "double"
  storage.mode(trend) <- "double"
  result <- .Call(`_TAVO_local_predict`, object$params, object$points, object$y, object$X,
                  .local_mean(object), points, trend, as.double(nmax), as.double(maxdist),
                  as.double(nmin), isTRUE(se), isTRUE(noise_free))
  .warn_local(result, nmin, maxdist, "cells", fun)
  .local_values(result, se)
}

# Leave-one-out from local neighbourhoods: each observation predicted from its
# nmax nearest others, the parameters kept.
.cv_local <- function(object, nmax, maxdist, nmin, noise_free = FALSE) {
  fun <- "tavo_cv()"
  .check_neighbourhood(nmax, maxdist, nmin, fun)
  result <- .Call(`_TAVO_local_cv`, object$params, object$points, object$y, object$X,
                  .local_mean(object), as.double(nmax), as.double(maxdist), as.double(nmin),
                  isTRUE(noise_free))
  .warn_local(result, nmin, maxdist, "observations", fun)
  .local_values(result, TRUE)
}
