# Maps of predictions and draws, side by side in base graphics.

#' Maps of a prediction
#'
#' Draws `pred` and `se` of a [predict.tavo_fit()] value (or any columns of
#' it, or the draws of [simulate.tavo_fit()]) as maps side by side, each
#' with its colour key, in base graphics, as fields' `surface()` draws one:
#' an image of the cells when the points lie on a regular grid (which may
#' have holes: a data frame or sf points on a lattice, sp pixels, a stars or
#' terra grid), else the points coloured by their values, or sf polygons
#' filled.
#'
#' A function of its own rather than a `plot()` method, since `predict()`
#' gives back the class that came in (a data frame stays a plain data frame,
#' identical to `newdata` but for its new columns), so that `plot()` keeps
#' meaning what it means for that class.
#'
#' @section Errors:
#' * `x` of another class than a data frame, sf, sp, stars or terra object;
#' * a column of `which` (by default `pred` and `se`, those that `x` has)
#'   that `x` lacks, named, with the columns it has;
#' * a data frame without columns `x` and `y` and without `coords`, or
#'   `coords` not naming two numeric columns of it.
#'
#' @param x a value of [predict.tavo_fit()] or [simulate.tavo_fit()]: a data
#'   frame, sf or sp object, or a stars or terra grid.
#' @param which the columns (attributes, layers) to map: by default `pred`
#'   and `se`, those of them that `x` has.
#' @param coords for a data frame, its two coordinate columns (as
#'   [tavo_fit()] takes them) when they are not `x` and `y`.
#' @param col the colours of the keys, from the lowest value to the highest.
#' @param asp the aspect ratio of the maps, 1 for coordinates in one unit.
#' @param ... passed to [graphics::image()] (grids), [graphics::plot()]
#'   (points) or sf's `plot()` (polygons).
#' @return `x`, invisibly.
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' data(meuse.grid, package = "sp")
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' tavo_map(predict(fit, meuse.grid))
#' @export
tavo_map <- function(x, which = NULL, coords = NULL, col = grDevices::hcl.colors(64, "viridis"),
                     asp = 1, ...) {
  cells <- .map_cells(x, coords)
  if (is.null(which)) which <- intersect(c("pred", "se"), names(cells$values))
  columns <- paste(names(cells$values), collapse = ", ")
  if (!length(which)) {
    .fail(NULL, sprintf(paste("`x` has no column \"pred\" or \"se\": name the columns to map with",
                              "`which`; its columns are: %s"), columns))
  }
  absent <- setdiff(which, names(cells$values))
  if (length(absent)) {
    .fail(NULL, sprintf("`x` has no %s %s to map; its columns are: %s",
                        if (length(absent) == 1L) "column" else "columns",
                        paste0("\"", absent, "\"", collapse = ", "), columns))
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # the keys 3 cm wide, the maps sharing the rest
  graphics::layout(matrix(seq_len(2L * length(which)), 1L),
                   widths = rep(c(1, graphics::lcm(3)), length(which)))
  for (name in which) {
    values <- as.double(cells$values[[name]])
    limits <- if (any(is.finite(values))) range(values, finite = TRUE) else c(0, 1)
    if (limits[1] == limits[2]) limits <- limits + c(-0.5, 0.5) * max(abs(limits[1]), 1)
    graphics::par(mar = c(4, 4, 3, 0.5))
    .draw_map(cells, values, name, limits, col, asp, ...)
    graphics::par(mar = c(4, 0.3, 3, 4))
    .draw_key(limits, col)
  }
  invisible(x)
}

# What the maps draw: the points (two coordinates) and their names, the
# values by column, the lattice the points lie on (NULL when they do not)
# and, for sf polygons, their geometries.
.map_cells <- function(x, coords) {
  polygons <- NULL
  points <- NULL
  if (!is.null(coords) && !(is.data.frame(x) && !inherits(x, "sf"))) {
    .fail(NULL, sprintf("`coords` is for a data frame `x`; %s carries its own coordinates",
                        .class_label(x)))
  }
  if (inherits(x, "stars")) {
    cells <- as.data.frame(x)
    xy <- names(dim(x))
    values <- cells[setdiff(names(cells), xy)]
  } else if (inherits(x, "SpatRaster")) {
    cells <- terra::as.data.frame(x, xy = TRUE, na.rm = FALSE)
    xy <- c("x", "y")
    values <- cells[setdiff(names(cells), xy)]
  } else if (inherits(x, "sf")) {
    geometry <- sf::st_geometry(x)
    if (all(sf::st_geometry_type(geometry) == "POINT")) {
      points <- sf::st_coordinates(geometry)[, 1:2, drop = FALSE]
    } else {
      polygons <- geometry
    }
    values <- sf::st_drop_geometry(x)
    xy <- c("X", "Y")
  } else if (inherits(x, "Spatial")) {
    points <- sp::coordinates(x)[, 1:2, drop = FALSE]
    xy <- colnames(points)
    values <- if (methods::.hasSlot(x, "data")) methods::slot(x, "data") else list()
  } else if (is.data.frame(x)) {
    cells <- x
    xy <- if (is.null(coords)) intersect(c("x", "y"), names(x)) else .coords_names(coords, "x")
    if (length(xy) != 2L || !all(xy %in% names(x)) ||
        !all(vapply(x[xy], is.numeric, logical(1)))) {
      .fail(NULL, sprintf(paste0("give `coords`, the two coordinate columns of `x` (such as ",
                                 "coords = ~ x + y); its columns are: %s"),
                          paste(names(x), collapse = ", ")))
    }
    values <- x[setdiff(names(x), xy)]
  } else {
    .fail(NULL, sprintf(paste("`x` must be a prediction: a data frame, an sf or sp object, or a",
                              "stars or terra grid, not %s"), .class_label(x)))
  }
  if (is.null(points) && is.null(polygons)) {
    points <- cbind(as.double(cells[[xy[1]]]), as.double(cells[[xy[2]]]))
  }
  lattice <- if (is.null(points)) NULL else .points_lattice(points)
  list(points = points, values = as.list(values), lattice = lattice, polygons = polygons,
       names = xy)
}

# The lattice that holds the points: the nodes along each coordinate and the
# points' indices among them; NULL when they are not on one (or it would be
# far larger than the points).
.points_lattice <- function(points) {
  keep <- stats::complete.cases(points)
  if (sum(keep) < 2L) return(NULL)
  ax <- .lattice_axis(points[keep, 1])
  ay <- .lattice_axis(points[keep, 2])
  if (is.null(ax) || is.null(ay)) return(NULL)
  nx <- max(ax$index) + 1
  ny <- max(ay$index) + 1
  if (nx * ny > 64 * sum(keep)) return(NULL)
  list(x = ax$origin + ax$step * seq(0, nx - 1), y = ay$origin + ay$step * seq(0, ny - 1),
       i = ax$index + 1, j = ay$index + 1, keep = keep)
}

.draw_map <- function(cells, values, name, limits, col, asp, ...) {
  if (!is.null(cells$polygons)) {
    graphics::plot(cells$polygons, col = .value_colours(values, limits, col), main = name,
                   axes = TRUE, ...)
    return(invisible())
  }
  lattice <- cells$lattice
  if (!is.null(lattice)) {
    z <- matrix(NA_real_, length(lattice$x), length(lattice$y))
    z[cbind(lattice$i, lattice$j)] <- values[lattice$keep]
    graphics::image(lattice$x, lattice$y, z, col = col, zlim = limits, asp = asp, main = name,
                    xlab = cells$names[1], ylab = cells$names[2], ...)
    return(invisible())
  }
  graphics::plot(cells$points[, 1], cells$points[, 2], col = .value_colours(values, limits, col),
                 pch = 19, asp = asp, main = name, xlab = cells$names[1], ylab = cells$names[2],
                 ...)
}

# A colour per value, NA where the value is not finite.
.value_colours <- function(values, limits, col) {
  band <- findInterval(values, seq(limits[1], limits[2], length.out = length(col) + 1),
                       all.inside = TRUE)
  out <- col[band]
  out[!is.finite(values)] <- NA
  out
}

# A vertical colour bar of `col` over `limits`, its scale on the right.
.draw_key <- function(limits, col) {
  breaks <- seq(limits[1], limits[2], length.out = length(col) + 1)
  graphics::image(1, (breaks[-1] + breaks[-length(breaks)]) / 2, matrix(seq_along(col), 1),
                  col = col, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::box()
}
