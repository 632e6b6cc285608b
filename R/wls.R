# Weighted least squares of a covariance model on the classes of the
# empirical variogram: method "wls" of tavo_fit(), and the start of its
# likelihood fits.

# The weightings of the classes: their names in tavo_fit(), gstat's
# fit.method, and how print() describes them.
.wls_weightings <- c("npairs_h2", "npairs", "cressie", "ols")

.wls_weight_label <- c(npairs_h2 = "N_h / h^2", npairs = "N_h", cressie = "N_h / gamma(h)^2",
                       ols = "unweighted")

# The semivariogram of each structure with sill 1, 1 - rho_k(h), at the
# classes' distances h, each along its direction `angle` (degrees clockwise
# from north): one column per structure.
.structure_semivariances <- function(cov, h, angle = 0) {
  slots <- .cov_slots(.cov_params(cov))
  matrix(vapply(seq_len(nrow(slots)), function(k) {
    unit <- slots[k, , drop = FALSE]
    unit[, "sill"] <- 1
    .model_semivariance(.cov_model(.cov_pack(unit, 1, 0)), 0, h, angle)
  }, numeric(length(h))), length(h))
}

# The weighted least squares fit of the model to the classes, in compiled
# code (src/wls.cpp): the sills and the nugget solved exactly (nonnegative
# weighted linear least squares) at each set of ranges, the ranges and
# smoothnesses by damped Gauss-Newton steps on the catalogue's derivatives;
# Cressie's weights, which depend on the model, by Levenberg-Marquardt on
# the ranges and the sills jointly. The angle and ratio stay at the start.
.fit_wls <- function(classes, cov, start, free, bounds, fun, weights = "npairs_h2") {
  # (the search takes some 50 microseconds: this wrapper is kept lean, the
  # classes' columns read without the data frame's `$` method)
  dist <- .subset2(classes, "dist")
  keep <- dist > 0
  if (!any(keep)) {
    .fail(fun, sprintf("no pair of distinct points lies within the cutoff %s; widen cutoff",
                       format(attr(classes, "cutoff"))))
  }
  # the direction of each class: gstat takes north for classes of all
  # directions, which matters for an anisotropic model
  angle <- .subset2(classes, "dir.hor")
  if (is.null(angle)) angle <- 0
  n <- length(dist)
  bins <- c(.subset2(classes, "np"), dist, .subset2(classes, "gamma"), rep_len(angle, n))
  dim(bins) <- c(n, 4L)
  if (!all(keep)) bins <- bins[keep, , drop = FALSE]
  # each bound a pair (lower, upper)
  at <- match(names(start), names(bounds))
  known <- !is.na(at)
  limits <- unlist(bounds, use.names = FALSE)
  lower <- upper <- rep(NA_real_, length(start))
  lower[known] <- limits[2L * at[known] - 1L]
  upper[known] <- limits[2L * at[known]]
  out <- .Call(`_TAVO_wls_fit`, .cov_params(cov), as.double(start), as.logical(free), lower,
               upper, bins, match(weights, .wls_weightings))
  est <- out$estimate
  names(est) <- names(start)
  attr(est, "optim") <- list(convergence = 0L, message = "weighted least squares",
                             value = out$value, weights = weights)
  est
}
