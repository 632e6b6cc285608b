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
#' `variogram()` on the same data. In three dimensions gstat's box reaches
#' in z from the lowest point up to the first point only, not to the highest
#' point, and so does the default here (give `cutoff` to choose your own).
#'
#' When the formula has a trend (`log(zinc) ~ sqrt(dist)`) the semivariogram
#' is that of the residuals of its ordinary least-squares fit, as gstat
#' computes it. The pairs are counted natively over all cores (OpenMP;
#' [tavo_threads()] sets the threads), with the same result on any number of
#' them.
#'
#' Several variables, `cbind(Cd, Ni) ~ 1` or a list of formulas
#' (`list(Cd ~ 1, Ni ~ Xloc)`), give every direct and cross variogram, as
#' gstat's `variogram()` of the `gstat()` object of the same variables: the
#' cross variogram of a and b is
#' \eqn{\sum (r_a(x_i) - r_a(x_j))(r_b(x_i) - r_b(x_j)) / (2 N_h)}{sum((ra_i - ra_j)(rb_i - rb_j)) / (2 N_h)}
#' over the sites where both were measured (`NA` marks a variable not
#' measured at a site), each variable's residuals those of its own trend; a
#' column `id` names the variable ("Cd") or the pair ("Cd.Ni"), in gstat's
#' order, and `np` of a cross variogram counts each pair twice, as gstat
#' does. [plot()] draws them as a matrix of panels, with the model of a fit of
#' several variables. With `pseudo = TRUE` the cross variograms are pseudo
#' cross variograms, for variables measured at different sites (heterotopic
#' data, where few sites or none hold both):
#' \eqn{\sum (r_a(x_i) - r_b(y_j))^2 / (2 N_h)}{sum((ra_i - rb_j)^2) / (2 N_h)}
#' over every pair of a site of a and a site of b, each pair counted once;
#' the pairs at one place (sites holding both) make a class of their own at
#' distance 0, listed first, for a pseudo cross variogram does not vanish
#' there. gstat's `variogram()` gives these for variables of different data
#' sets, and equals them given the same `cutoff` and `width` (it lists the
#' class at distance 0 last, and its default cutoff of a cross variogram is
#' that of the second variable's sites). [plot()] draws with them the
#' model's pseudo cross semivariogram,
#' \eqn{(C_{aa}(0) + C_{bb}(0)) / 2 - C_{ab}(h)}{(C_aa(0) + C_bb(0)) / 2 - C_ab(h)}.
#'
#' With longitude and latitude (an sf or sp object whose CRS is geographic)
#' the distances are great-circle distances in kilometres. A data frame has
#' no CRS: coordinates named like longitude and latitude (`lon`, `long`,
#' `longitude`, `lat`, `latitude`, in any case) with values within
#' \[-180, 360\] and \[-90, 90\] draw a message that their distances are
#' taken as planar.
#'
#' With `alpha` the classes are formed per horizontal direction, as gstat's
#' `variogram(alpha =, tol.hor =)` forms them: the directions are in degrees
#' clockwise from north (the y axis; 90 is east), and a pair belongs to each
#' direction whose line lies within `tol.hor` degrees of its horizontal
#' vector (x and y; a third coordinate only adds to its distance). A pair
#' with no horizontal separation belongs to every direction, and with
#' `tol.hor` of 90 or more every pair belongs to every direction.
#'
#' @param formula the values and their trend, such as `log(zinc) ~ 1`.
#' @param data a data frame holding the coordinate columns named by `coords`,
#'   or an sf or sp points object.
#' @param coords the coordinate columns of a data frame: a character vector
#'   such as `c("x", "y")` or a formula such as `~ x + y`; ignored for sf and
#'   sp objects.
#' @param cutoff the largest distance of a pair taken in.
#' @param width the width of the distance classes.
#' @param alpha `NULL` (the default) for the classes of all directions in
#'   one, or the directions in degrees clockwise from north, such as
#'   `c(0, 45, 90, 135)`.
#' @param tol.hor the tolerance of each direction in degrees (either side);
#'   by default the directions of `alpha` share the half circle.
#' @param na.action [stats::na.fail] (the default) refuses rows with `NA`
#'   in the values, the trend or the coordinates, naming them;
#'   [stats::na.omit] drops them and says how many.
#' @param tlags for spacetime's STFDF and STSDF data, the time lags in steps
#'   of the data's times; for STIDF data the limits of the classes of time
#'   lags in `tunit` (see Space and time).
#' @param boundaries for space-time data, the boundaries of the distance
#'   classes (by default `seq(0, cutoff, width)`).
#' @param pseudo for several variables, `TRUE` for pseudo cross variograms (of
#'   variables measured at different sites) instead of cross variograms of
#'   the sites where both were measured.
#' @param tunit for STIDF data, the unit of `tlags` and of the time lags:
#'   `"secs"`, `"mins"`, `"hours"`, `"days"` (the default) or `"weeks"`.
#' @param twindow for STIDF data, how many observations following each in
#'   time are paired with it (by default twice the largest of `tlags` over
#'   the mean time between successive observations, as gstat takes it).
#' @section Space and time:
#' For an STFDF or STSDF object (spacetime's full and sparse layouts, with
#' regular time steps), the semivariogram is gstat's `variogramST()`: for
#' each time lag \eqn{L} of `tlags`, the pairs of observations at times
#' \eqn{t} and \eqn{t + L} steps (at \eqn{L = 0} the pairs of distinct
#' observations at one time) in the classes \eqn{(b_{k-1}, b_k]}{(b[k - 1], b[k]]} of the
#' `boundaries` (the first with distance 0 too at lag 0), and at \eqn{L > 0} a
#' class of its own for each station paired with itself (distance 0). The
#' result is a data frame of class `c("tavo_st_variogram", "StVariogram",
#' "data.frame")`, one block of classes per time lag, with gstat's columns
#' `np`, `dist`, `gamma`, `id`, `timelag` (a difftime in the unit of the
#' time steps), `spacelag` (the middle of the class) and `avgDist` (the mean
#' distance of the class over all time lags); empty classes stay, with `NA`.
#' A trend is removed by ordinary least squares, as gstat removes it; the
#' pairs are counted natively over all cores. [plot.tavo_st_variogram()]
#' plots it.
#'
#' For an STIDF object (observations at irregular times and places), it is
#' gstat's `variogramST()` of an STIDF: the limits of `tlags` make classes
#' of time lags \eqn{[l_{i}, l_{i+1})}{[l[i], l[i + 1])} in `tunit` (ids
#' `"lag1"`, `"lag2"`, ...; `timelag` their middles), each observation is
#' paired with the next `twindow` ones in time, the distance classes are
#' \eqn{[b_{k-1}, b_k)}{[b[k - 1], b[k])}, and a pair with a missing value
#' is counted in `np` but left out of `gamma`; the coordinates must be
#' projected. An sftime object is taken as the STIDF it converts to, and
#' stars with a time dimension as an STFDF.
#' @return A data frame of class `"tavo_variogram"` with one row per class
#'   that holds pairs: `np` (the number of pairs), `dist` (their mean
#'   distance) and `gamma` (the semivariance); attributes `cutoff` and
#'   `width`. With `alpha`, one block of classes per direction in the order
#'   of `alpha`, a column `dir.hor` giving the direction, and attributes
#'   `alpha` and `tol.hor` too.
#' @section Errors:
#' `NA` rows, unknown columns and wrong `coords` are reported as by
#' [tavo_fit()]; `cutoff` and `width` must be positive numbers
#' ("tavo_variogram(): cutoff must be one positive number"), and so must
#' `tol.hor`; `alpha` must be finite numbers, and directions need projected
#' coordinates of 2 or 3 columns.
#' @seealso [tavo_fit()], whose "wls" method fits a model to these classes;
#'   [plot.tavo_variogram()].
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' v <- tavo_variogram(log(zinc) ~ 1, meuse, coords = ~ x + y)
#' v
#' fit <- tavo_fit(log(zinc) ~ 1, meuse, coords = ~ x + y, method = "wls")
#' plot(v, fit)
#' # four directions, and an anisotropic model fitted to them
#' vd <- tavo_variogram(log(zinc) ~ 1, meuse, coords = ~ x + y, alpha = c(0, 45, 90, 135))
#' aniso <- tavo_fit(log(zinc) ~ 1, meuse, coords = ~ x + y, method = "wls",
#'                   cov = tavo_cov("spherical", 0.6, 1000, anisotropy = c(40, 0.5)),
#'                   alpha = c(0, 45, 90, 135))
#' plot(vd, aniso)
#' @export
tavo_variogram <- function(formula, data, coords = NULL, cutoff, width = cutoff / 15,
                           alpha = NULL, tol.hor = 90 / length(alpha),
                           na.action = stats::na.fail, tlags = 0:15, boundaries = NULL,
                           pseudo = FALSE, tunit = NULL, twindow = NULL) {
  fun <- "tavo_variogram()"
  data <- .as_spacetime_class(data)
  if (.is_spacetime_class(data)) {
    if (!isFALSE(pseudo)) .fail(fun, "pseudo cross variograms are of several variables in space; drop `pseudo`")
    return(.st_variogram(formula, data, tlags, if (!missing(cutoff)) cutoff,
                         if (!missing(width)) width, boundaries, fun, tunit, twindow))
  }
  if (!is.null(tunit) || !is.null(twindow)) {
    .fail(fun, "`tunit` and `twindow` serve data in space and time (an STIDF, say); drop them")
  }
  .check_flag(pseudo, "pseudo")
  if (.is_multivariate(formula)) {
    return(.variogram_multivariate(formula, data, coords, cutoff, if (!missing(width)) width, alpha,
                                   na.action, fun, pseudo))
  }
  if (pseudo) .fail(fun, "pseudo cross variograms are of several variables; drop `pseudo`")
  input <- .spatial_input(data, coords)
  .note_longitude_latitude(input, FALSE, fun, remedy = function(lon, lat) {
    sprintf("data with a geographic CRS, sf::st_as_sf(data, coords = c(\"%s\", \"%s\"), crs = 4326)",
            lon, lat)
  })
  md <- .model_data(formula, input, na.action, fun)
  if (missing(cutoff)) cutoff <- .default_cutoff(md$points, input$geographic, fun)
  .check_positive(cutoff, "cutoff", fun)
  .check_positive(width, "width", fun)
  directions <- .check_directions(alpha, if (is.null(alpha)) NULL else tol.hor, md$points,
                                  input$geographic, fun)
  residuals <- if (ncol(md$X) == 0L) md$y else qr.resid(qr(md$X), md$y)
  .variogram_classes(md$points, residuals, cutoff, width, input$geographic, directions)
}

# alpha and tol.hor checked against the points: NULL for all directions in
# one, else list(alpha, tol.hor).
.check_directions <- function(alpha, tol.hor, points, geographic, fun) {
  if (is.null(alpha)) return(NULL)
  if (!is.numeric(alpha) || length(alpha) == 0L || !all(is.finite(alpha))) {
    .fail(fun, "alpha must be directions in degrees clockwise from north, such as c(0, 45, 90, 135)")
  }
  .check_positive(tol.hor, "tol.hor", fun)
  if (geographic) {
    .fail(fun, paste0("directions (alpha) need projected coordinates, not longitude and ",
                      "latitude; project the data (sf::st_transform)"))
  }
  if (!ncol(points) %in% c(2L, 3L)) {
    .fail(fun, sprintf("directions (alpha) need coordinates of 2 or 3 columns (x, y and a height), not %d",
                       ncol(points)))
  }
  list(alpha = as.double(alpha), tol.hor = as.double(tol.hor))
}

.variogram_classes <- function(points, values, cutoff, width, geographic, directions = NULL) {
  distance <- if (geographic) 2 else 1
  if (is.null(directions)) {
    bins <- .Call(`_TAVO_variogram_bins`, points, values, cutoff, width, distance)
    keep <- bins$np > 0
    np <- bins$np[keep]
    return(structure(
      data.frame(np = np, dist = bins$dist_sum[keep] / np, gamma = bins$sq_sum[keep] / (2 * np)),
      cutoff = cutoff, width = width, class = c("tavo_variogram", "data.frame")))
  }
  bins <- .Call(`_TAVO_variogram_directions`, points, values, cutoff, width, distance,
                directions$alpha, directions$tol.hor)
  # one block of classes per direction, in the order of alpha
  keep <- as.vector(bins$np > 0)
  np <- as.vector(bins$np)[keep]
  structure(
    data.frame(np = np, dist = as.vector(bins$dist_sum)[keep] / np,
               gamma = as.vector(bins$sq_sum)[keep] / (2 * np),
               dir.hor = rep(directions$alpha, each = nrow(bins$np))[keep]),
    cutoff = cutoff, width = width, alpha = directions$alpha, tol.hor = directions$tol.hor,
    class = c("tavo_variogram", "data.frame"))
}

# gstat's default: 0.33333 of the bounding box's diagonal (a shade under a
# third, which decides the class of a few pairs). In three dimensions gstat's
# box reaches from the lowest point only up to the height of the first point
# (its upper end in z is never updated past the first point), and so does
# this box, so that the classes stay gstat's.
.default_cutoff <- function(points, geographic, fun = "tavo_variogram()") {
  if (nrow(points) < 2L) {
    .fail(fun, sprintf("a variogram needs at least two points, not %d", nrow(points)))
  }
  diagonal <- .bbox_diagonal(points, geographic)
  if (!(diagonal > 0)) {
    .fail(fun, sprintf(paste0("all %d points lie at the same place: there is no distance between ",
                              "them to estimate a covariance from"), nrow(points)))
  }
  if (ncol(points) == 3L && !geographic) {
    as_gstat <- sqrt(diff(range(points[, 1]))^2 + diff(range(points[, 2]))^2 +
                       (points[[1, 3]] - min(points[, 3]))^2)
    if (as_gstat > 0) diagonal <- as_gstat
  }
  0.33333 * diagonal
}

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
    .fail(fun, sprintf("%s must be one positive number", name))
  }
}

#' Plot a binned semivariogram, with a fitted model
#'
#' Draws the semivariance of each distance class against its mean distance
#' and, when `model` is given, the model's semivariogram
#' \eqn{\gamma(h) = c_0 + \sigma^2 - C(h)}{gamma(h) = nugget + sill - C(h)} over it.
#' A directional variogram (`alpha` of [tavo_variogram()]) is drawn one
#' panel per direction, on common axes, each with the model along its
#' direction; the classes of all directions in one panel carry an
#' anisotropic model along north (as the "wls" fit of [tavo_fit()] takes
#' them).
#'
#' @param x a [tavo_variogram()] result.
#' @param model `NULL`, a [tavo_fit()] result (its covariance and nugget), or
#'   a covariance model of `tavo_cov()` (no nugget).
#' @param xlab,ylab,pch,... passed to [graphics::plot()].
#' @param col the colour of the model's line.
#' @param main the title; of a directional plot, the beginning of each
#'   panel's title ("direction 45" by default).
#' @return `x`, invisibly.
#' @export
plot.tavo_variogram <- function(x, model = NULL, xlab = "distance", ylab = "semivariance",
                                pch = 19, col = "steelblue", main = NULL, ...) {
  if (!is.null(x$id)) return(.plot_variograms(x, model, xlab, ylab, pch, col, main, ...))
  panels <- .variogram_panels(x, model)
  right <- max(attr(x, "cutoff"), x$dist)
  top <- max(c(x$gamma, unlist(lapply(panels, `[[`, "gamma")), 0), na.rm = TRUE)
  if (length(panels) > 1L) {
    columns <- ceiling(sqrt(length(panels)))
    old <- graphics::par(mfrow = c(ceiling(length(panels) / columns), columns))
    on.exit(graphics::par(old))
  }
  for (panel in panels) {
    title <- if (is.null(panel$main)) main else if (is.null(main)) panel$main else
      paste0(main, ", ", panel$main)
    graphics::plot(x$dist[panel$rows], x$gamma[panel$rows], xlab = xlab, ylab = ylab, pch = pch,
                   xlim = c(0, right), ylim = c(0, 1.05 * top), main = title, ...)
    if (!is.null(panel$gamma)) graphics::lines(panel$h, panel$gamma, col = col, lwd = 2)
  }
  invisible(x)
}

# What the plot draws: a panel per direction (one for the classes of all
# directions), each with its rows of x and the model's semivariogram gamma at
# the distances h along its direction (NULL without a model).
.variogram_panels <- function(x, model) {
  cov <- NULL
  if (!is.null(model)) {
    if (inherits(model, "tavo_fit")) {
      cov <- model$cov
      nugget <- model$nugget
    } else if (inherits(model, "tavo_cov")) {
      cov <- model
      nugget <- 0
    } else {
      .fail("plot()", sprintf("model must be a tavo_fit or a tavo_cov, not %s", .class_label(model)))
    }
  }
  h <- seq(0, max(attr(x, "cutoff"), x$dist), length.out = 201)
  directional <- !is.null(x$dir.hor)
  directions <- if (directional) unique(attr(x, "alpha") %||% x$dir.hor) else 0
  lapply(directions, function(a) {
    list(direction = a, main = if (directional) sprintf("direction %s", format(a)),
         rows = if (directional) which(x$dir.hor == a) else seq_len(nrow(x)), h = h,
         gamma = if (!is.null(cov)) .model_semivariance(cov, nugget, h, a))
  })
}

# gamma(h) = nugget + sill - C(h) for h > 0, and 0 at h = 0 (the sill the sum
# of the structures'), at the distances h along the directions `angle`
# (degrees clockwise from north, one or one per distance), which only
# anisotropic structures tell apart; the distances are taken as they are,
# whatever the model's own distance.
.model_semivariance <- function(cov, nugget, h, angle = 0) {
  slots <- .cov_slots(.cov_params(cov, 0))
  params <- .cov_pack(slots, 1, 0)  # Euclidean on the given distances
  if (any(slots[, "anisotropic"] != 0)) {
    rad <- angle * pi / 180
    C <- as.vector(.cov_matrix(params, matrix(0, 1, 2), cbind(h * sin(rad), h * cos(rad)), FALSE))
  } else {
    C <- as.vector(.cov_matrix(params, matrix(0, 1, 1), matrix(h, ncol = 1), FALSE))
  }
  ifelse(h > 0, nugget + sum(slots[, "sill"]) - C, 0)
}
