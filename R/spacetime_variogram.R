# The empirical space-time semivariogram of spacetime's STFDF and STSDF
# objects, binned as gstat's variogramST() bins them (the pairs counted
# natively, src/spacetime_variogram.cpp), and its plot.

# The binned classes of `data` for tavo_variogram(): one block of distance
# classes per time lag, the first class of each that of distance 0 (a station
# with itself at another time).
.st_variogram <- function(formula, data, tlags, cutoff, width, boundaries, fun) {
  if (!methods::is(data, "STF") && !methods::is(data, "STS")) {
    .fail(fun, "the space-time variogram takes STFDF and STSDF data, not ", .class_label(data))
  }
  if (!is.numeric(tlags) || !length(tlags) || any(!is.finite(tlags)) || any(tlags < 0) ||
      any(tlags != round(tlags))) {
    .fail(fun, "tlags must be time lags in steps of the data, non-negative whole numbers such as 0:6")
  }
  layout <- .st_layout(data)
  input <- .st_class_input(data, "data")
  # observations without a value are left out, as gstat leaves them
  md <- suppressMessages(.model_data(formula, input, stats::na.omit, fun))
  keep <- setdiff(seq_along(layout$station), md$dropped)
  values <- if (identical(colnames(md$X), "(Intercept)")) md$y else qr.resid(qr(md$X), md$y)
  if (missing(cutoff) || is.null(cutoff)) {
    cutoff <- sqrt(sum(apply(sp::bbox(data@sp), 1, diff)^2)) / 3
  }
  .check_positive(cutoff, "cutoff", fun)
  if (is.null(width)) width <- cutoff / 15
  .check_positive(width, "width", fun)
  if (is.null(boundaries)) boundaries <- seq(0, cutoff, width)
  times <- spacetime::index(data@time)
  step <- if (length(times) > 1L) diff(times)[1] else 1
  tlags <- tlags[tlags <= min(max(tlags), length(times) - 1L)]
  bins <- .Call(`_TAVO_spacetime_variogram_bins`, sp::coordinates(data@sp),
                layout$station[keep], layout$time[keep], values, as.double(boundaries),
                as.integer(tlags))
  k <- length(boundaries)
  np <- as.vector(bins$np)
  dist <- ifelse(np > 0, as.vector(bins$dist_sum) / np, NA_real_)
  out <- data.frame(np = np, dist = dist,
                    gamma = ifelse(np > 0, as.vector(bins$sq_sum) / (2 * np), NA_real_),
                    id = rep(paste0("lag", seq_along(tlags) - 1L), each = k),
                    timelag = rep(step * tlags, each = k),
                    spacelag = rep(c(0, boundaries[-k] + diff(boundaries) / 2), length(tlags)))
  # the mean distance of each distance class over all time lags
  weighted <- ifelse(np > 0, dist * np, 0)
  out$avgDist <- stats::ave(weighted, out$spacelag, FUN = sum) / stats::ave(np, out$spacelag, FUN = sum)
  structure(out, class = c("tavo_st_variogram", "StVariogram", "data.frame"), boundaries = boundaries,
            cutoff = cutoff, width = width)
}

# The station and the time step of each observation of an STF or STS object,
# in the order of its data.
.st_layout <- function(data) {
  ns <- length(data@sp)
  nt <- nrow(data@time)
  if (methods::is(data, "STF")) {
    list(station = rep(seq_len(ns), nt), time = rep(seq_len(nt), each = ns))
  } else {
    list(station = data@index[, 1], time = data@index[, 2])
  }
}

#' Plot a space-time semivariogram
#'
#' Two panels, as gstat shows a space-time variogram: the semivariance
#' against the distance, one line per time lag (with the model's lines
#' dashed when a space-time model or fit is given), and a map of the
#' semivariance over the space lag and the time lag.
#'
#' @param x a space-time variogram of [tavo_variogram()].
#' @param model `NULL`, a space-time model of [tavo_cov()], or a fit of
#'   [tavo_fit()] with one.
#' @param ... passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @export
plot.tavo_st_variogram <- function(x, model = NULL, ...) {
  lags <- unique(as.numeric(x$timelag))
  shown <- x[x$np > 0, ]
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  colours <- grDevices::hcl.colors(length(lags), "viridis")
  by_lag <- split(shown, factor(as.numeric(shown$timelag), levels = lags))
  top <- max(shown$gamma, na.rm = TRUE)
  graphics::plot(NA, xlim = c(0, max(attr(x, "boundaries"))), ylim = c(0, 1.05 * top),
                 xlab = "distance", ylab = "semivariance", ...)
  for (i in seq_along(by_lag)) {
    graphics::lines(by_lag[[i]]$dist, by_lag[[i]]$gamma, col = colours[i], type = "b", pch = 16)
  }
  if (!is.null(model)) {
    cov <- if (inherits(model, "tavo_fit")) model$cov else model
    nugget <- if (inherits(model, "tavo_fit")) model$nugget else 0
    h <- seq(0, max(attr(x, "boundaries")), length.out = 100)
    sill <- cov(c(0, 0), c(0, 0)) + nugget
    for (i in seq_along(lags)) {
      gamma <- sill - as.vector(Kov(matrix(c(0, 0), 1), cbind(h, lags[i]), cov))
      graphics::lines(h, gamma, col = colours[i], lty = 2)
    }
  }
  graphics::legend("bottomright", legend = paste("lag", lags), col = colours, lty = 1, bty = "n")
  grid <- matrix(x$gamma, ncol = length(lags))
  graphics::image(unique(x$spacelag), lags, grid, col = grDevices::hcl.colors(50, "viridis"),
                  xlab = "space lag", ylab = "time lag")
  invisible(x)
}
