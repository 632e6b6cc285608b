#' Binned empirical semivariogram
#'
#' The classical estimator over distance classes: for the pairs of points
#' \eqn{i < j} whose distance \eqn{h_{ij}}{h[i, j]} falls into class \eqn{k},
#' \deqn{\hat\gamma_k = \frac{1}{2 N_k} \sum (z_i - z_j)^2,}{gamma[k] = sum((z[i] - z[j])^2) / (2 N[k]),}
#' with `dist` the mean distance of those pairs. Class \eqn{k} holds the
#' distances in \eqn{(k w, (k + 1) w]}{(k w, (k + 1) w]} for the width
#' \eqn{w}{w} (the first class holds distance 0 too), pairs farther apart
#' than `cutoff` are left out, and classes without pairs are dropped. The defaults are gstat's: `cutoff` a third of
#' the diagonal of the points' bounding box (0.33333 of it, as gstat takes
#' it), `width` a fifteenth of the cutoff; the result equals gstat's
#' `variogram()` on the same data.
#'
#' When the formula has a trend (`log(zinc) ~ sqrt(dist)`) the semivariogram
#' is that of the residuals of its ordinary least-squares fit, as gstat
#' computes it. The pairs are counted natively over all cores (OpenMP;
#' `OMP_NUM_THREADS` sets the threads), with the same result on any number of
#' them.
#'
#' With longitude and latitude (an sf or sp object whose CRS is geographic)
#' the distances are great-circle distances in kilometres.
#'
#' @param formula the values and their trend, such as `log(zinc) ~ 1`.
#' @param data a data frame holding the coordinate columns named by `coords`,
#'   or an sf or sp points object.
#' @param coords the coordinate columns of a data frame: a character vector
#'   such as `c("x", "y")` or a formula such as `~ x + y`; ignored for sf and
#'   sp objects.
#' @param cutoff the largest distance of a pair taken in.
#' @param width the width of the distance classes.
#' @param na.action [stats::na.fail] (the default) refuses rows with `NA`
#'   in the values, the trend or the coordinates, naming them;
#'   [stats::na.omit] drops them and says how many.
#' @return A data frame of class `"tavo_variogram"` with one row per class
#'   that holds pairs: `np` (the number of pairs), `dist` (their mean
#'   distance) and `gamma` (the semivariance); attributes `cutoff` and
#'   `width`.
#' @section Errors:
#' `NA` rows, unknown columns and wrong `coords` are reported as by
#' [tavo_fit()]; `cutoff` and `width` must be positive numbers
#' ("tavo_variogram(): cutoff must be one positive number").
#' @seealso [tavo_fit()], whose "wls" method fits a model to these classes;
#'   [plot.tavo_variogram()].
#' @examples
#' if (requireNamespace("sp", quietly = TRUE)) {
#'   data(meuse, package = "sp")
#'   v <- tavo_variogram(log(zinc) ~ 1, meuse, coords = ~ x + y)
#'   v
#'   fit <- tavo_fit(log(zinc) ~ 1, meuse, coords = ~ x + y, method = "wls")
#'   plot(v, fit)
#' }
#' @export
tavo_variogram <- function(formula, data, coords = NULL, cutoff, width = cutoff / 15,
                           na.action = stats::na.fail) {
  fun <- "tavo_variogram()"
  input <- .spatial_input(data, coords)
  md <- .model_data(formula, input, na.action, fun)
  if (missing(cutoff)) cutoff <- .default_cutoff(md$points, input$geographic)
  .check_positive(cutoff, "cutoff", fun)
  .check_positive(width, "width", fun)
  residuals <- if (ncol(md$X) == 0L) md$y else qr.resid(qr(md$X), md$y)
  .variogram_classes(md$points, residuals, cutoff, width, input$geographic)
}

.variogram_classes <- function(points, values, cutoff, width, geographic) {
  bins <- .Call(`_TAVO_variogram_bins`, points, values, cutoff, width, if (geographic) 2 else 1)
  keep <- bins$np > 0
  np <- bins$np[keep]
  structure(data.frame(np = np, dist = bins$dist_sum[keep] / np, gamma = bins$sq_sum[keep] / (2 * np)),
            cutoff = cutoff, width = width, class = c("tavo_variogram", "data.frame"))
}

# gstat's default: 0.33333 of the bounding box's diagonal (a shade under a
# third, which decides the class of a few pairs).
.default_cutoff <- function(points, geographic) 0.33333 * .bbox_diagonal(points, geographic)

# The diagonal of the points' bounding box, in the distance of the model.
.bbox_diagonal <- function(points, geographic) {
  lo <- vapply(seq_len(ncol(points)), function(j) min(points[, j]), 0)
  hi <- vapply(seq_len(ncol(points)), function(j) max(points[, j]), 0)
  if (!geographic) return(sqrt(sum((hi - lo)^2)))
  rad <- pi / 180
  q <- sin((hi[2] - lo[2]) * rad / 2)^2 + cos(lo[2] * rad) * cos(hi[2] * rad) *
    sin((hi[1] - lo[1]) * rad / 2)^2
  2 * 6371.0088 * asin(min(1, sqrt(q)))
}

.check_positive <- function(x, name, fun) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("%s: %s must be one positive number", fun, name), call. = FALSE)
  }
}

#' Plot a binned semivariogram, with a fitted model
#'
#' Draws the semivariance of each distance class against its mean distance
#' and, when `model` is given, the model's semivariogram
#' \eqn{\gamma(h) = c_0 + \sigma^2 - C(h)}{gamma(h) = nugget + sill - C(h)} over it.
#'
#' @param x a [tavo_variogram()] result.
#' @param model `NULL`, a [tavo_fit()] result (its covariance and nugget), or
#'   a covariance model of `tavo_cov()` (no nugget).
#' @param xlab,ylab,pch,... passed to [graphics::plot()].
#' @param col the colour of the model's line.
#' @return `x`, invisibly.
#' @export
plot.tavo_variogram <- function(x, model = NULL, xlab = "distance", ylab = "semivariance",
                                pch = 19, col = "steelblue", ...) {
  curve <- NULL
  if (!is.null(model)) {
    if (inherits(model, "tavo_fit")) {
      cov <- model$cov
      nugget <- model$nugget
    } else if (inherits(model, "tavo_cov")) {
      cov <- model
      nugget <- 0
    } else {
      stop(sprintf("plot(): model must be a tavo_fit or a tavo_cov, not %s", .class_label(model)),
           call. = FALSE)
    }
    h <- seq(0, max(attr(x, "cutoff"), x$dist), length.out = 201)
    curve <- list(h = h, gamma = .model_semivariance(cov, nugget, h))
  }
  top <- max(c(x$gamma, curve$gamma, 0), na.rm = TRUE)
  graphics::plot(x$dist, x$gamma, xlab = xlab, ylab = ylab, pch = pch,
                 xlim = c(0, max(attr(x, "cutoff"), x$dist)), ylim = c(0, 1.05 * top), ...)
  if (!is.null(curve)) graphics::lines(curve$h, curve$gamma, col = col, lwd = 2)
  invisible(x)
}

# gamma(h) = nugget + sill - C(h) for h > 0, and 0 at h = 0; the distances h
# are taken as they are (one coordinate against 0), whatever the model's own
# distance.
.model_semivariance <- function(cov, nugget, h) {
  slots <- .cov_slots(.cov_params(cov, 0))
  slots[, "anisotropic"] <- 0
  params <- .cov_pack(slots, 1, 0)  # Euclidean on the given distances
  C <- as.vector(.cov_matrix(params, matrix(0, 1, 1), matrix(h, ncol = 1), FALSE))
  ifelse(h > 0, nugget + sum(slots[, "sill"]) - C, 0)
}
