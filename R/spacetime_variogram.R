# The empirical space-time semivariogram of spacetime's STFDF and STSDF
# objects, binned as gstat's variogramST() bins them (the pairs counted
# natively, src/spacetime_variogram.cpp), and its plot.

# The binned classes of `data` for tavo_variogram(): one block of distance
# classes per time lag, the first class of each that of distance 0 (a station
# with itself at another time).
.st_variogram <- function(formula, data, tlags, cutoff, width, boundaries, fun, tunit = NULL,
                          twindow = NULL) {
  if (methods::is(data, "STI")) {
    return(.st_variogram_irregular(formula, data, tlags, cutoff, width, boundaries, tunit, twindow, fun))
  }
  if (!methods::is(data, "STF") && !methods::is(data, "STS")) {
    .fail(fun, "the space-time variogram takes STFDF, STSDF and STIDF data, not ", .class_label(data))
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
  boundaries <- .st_boundaries(data, cutoff, width, boundaries, fun)
  cutoff <- attr(boundaries, "cutoff")
  width <- attr(boundaries, "width")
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

# The distance classes: the cutoff a third of the diagonal of the stations'
# box by default, the width a fifteenth of it.
.st_boundaries <- function(data, cutoff, width, boundaries, fun) {
  if (is.null(cutoff)) cutoff <- sqrt(sum(apply(sp::bbox(data@sp), 1, diff)^2)) / 3
  .check_positive(cutoff, "cutoff", fun)
  if (is.null(width)) width <- cutoff / 15
  .check_positive(width, "width", fun)
  if (is.null(boundaries)) boundaries <- seq(0, cutoff, width)
  structure(as.double(boundaries), cutoff = cutoff, width = width)
}

# The classes of an STIDF, as gstat's variogramST() makes them: `tlags` are
# the limits of the classes of time lags in `tunit` ([a, b) each, reported
# at their middles, "lag1" first), each observation is paired with the
# `twindow` next in time (by default twice the largest lag over the mean
# time between successive observations), the distance classes are [a, b)
# too, and a pair with a missing value counts in np but not in gamma.
.st_variogram_irregular <- function(formula, data, tlags, cutoff, width, boundaries, tunit,
                                    twindow, fun) {
  if (!is.numeric(tlags) || length(tlags) < 2L || any(!is.finite(tlags)) || any(diff(tlags) <= 0)) {
    .fail(fun, "for STIDF data tlags must be two or more increasing limits of time lags (in tunit), ",
          "such as 0:6")
  }
  input <- .st_class_input(data, "data")
  if (input$geographic) {
    .fail(fun, "the space-time variogram of an STIDF takes projected coordinates, not longitude ",
          "and latitude: transform the data first, for example with sp::spTransform()")
  }
  md <- suppressMessages(.model_data(formula, input, stats::na.omit, fun))
  values <- rep(NA_real_, nrow(input$points))
  keep <- setdiff(seq_along(values), md$dropped)
  values[keep] <- if (identical(colnames(md$X), "(Intercept)")) md$y else qr.resid(qr(md$X), md$y)
  boundaries <- .st_boundaries(data, cutoff, width, boundaries, fun)
  gaps <- diff(input$time)
  if (!inherits(gaps, "difftime")) .fail(fun, "the times of an STIDF must be Date or POSIXct")
  tunit <- .choose(if (is.null(tunit)) "days" else tunit, names(.time_units), "tunit", fun)
  units(gaps) <- tunit
  gaps <- as.numeric(gaps)
  if (is.null(twindow)) {
    twindow <- if (length(gaps)) round(2 * max(tlags) / mean(gaps)) else 0
  }
  if (!is.numeric(twindow) || length(twindow) != 1L || !is.finite(twindow) || twindow < 0) {
    .fail(fun, "twindow must be the number of following observations paired with each, such as 100")
  }
  bins <- .Call(`_TAVO_spacetime_variogram_irregular`, input$points, values, gaps,
                as.integer(min(twindow, .Machine$integer.max)), as.double(boundaries), as.double(tlags))
  empty <- function(x) ifelse(as.vector(bins$np) > 0, x, NA)
  k <- length(boundaries) - 1L
  out <- data.frame(np = empty(as.integer(bins$np)), dist = empty(as.vector(bins$dist_sum / bins$np)),
                    gamma = empty(as.vector(bins$sq_sum / (2 * bins$sq_count))),
                    id = paste0("lag", rep(seq_len(length(tlags) - 1L), each = k)),
                    timelag = rep(tlags[-length(tlags)] + diff(tlags) / 2, each = k),
                    spacelag = rep(boundaries[-k - 1L] + diff(boundaries) / 2, length(tlags) - 1L))
  out$avgDist <- stats::ave(ifelse(is.na(out$np), 0, out$dist * out$np), out$spacelag, FUN = sum) /
    stats::ave(ifelse(is.na(out$np), 0, out$np), out$spacelag, FUN = sum)
  attr(out$timelag, "units") <- tunit
  attr(out$spacelag, "units") <- "m"
  structure(out, class = c("tavo_st_variogram", "StVariogram", "data.frame"),
            boundaries = as.vector(boundaries), cutoff = attr(boundaries, "cutoff"),
            width = attr(boundaries, "width"))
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
