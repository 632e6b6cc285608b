# Spatial input and output shared by the modelling functions: points and
# attributes out of a data frame, an sf or an sp object, a stars or a terra
# grid, and results put back into the class that came in. Each class has its
# own small reader and writer below; the model sees points and a data frame.

# The coordinate column names from `coords`: a character vector or a one-sided
# formula `~ x + y`, as gstat and sp take them.
.coords_names <- function(coords, arg = "data") {
  if (inherits(coords, "formula")) {
    if (length(coords) != 2L) {
      .fail(NULL, "`coords` must be a one-sided formula such as ~ x + y")
    }
    coords <- all.vars(coords)
  }
  if (!is.character(coords) || length(coords) == 0L || anyNA(coords)) {
    .fail(NULL, sprintf(paste0("`coords` must name the coordinate columns of `%s`: a character vector ",
                               "such as c(\"x\", \"y\") or a formula such as ~ x + y"), arg))
  }
  coords
}

# One-line description of an object's class, for messages.
.class_label <- function(x) paste(class(x), collapse = "/")

.need_package <- function(package, arg, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    .fail(NULL, sprintf("`%s` is %s, but package %s is not installed", arg, what, package))
  }
}

# A list of the points (a matrix), their attributes (`df`), the class
# (`kind`), the CRS and whether it is longitude/latitude, the coordinate
# column names (a data frame's or sp's), the object itself (`template`, for
# the output), `empty` (cells of a grid without any value: they stay NA, as
# gstat leaves them) and, for sf polygons when `polygons` is TRUE, their
# geometries (the points are then a point on each polygon's surface).
.spatial_input <- function(data, coords = NULL, arg = "data", polygons = FALSE) {
  areas <- NULL
  empty <- NULL
  if (.is_spacetime_class(data)) return(.st_class_input(data, arg))
  if (inherits(data, "stars")) return(.stars_input(data, arg))
  if (inherits(data, "sftime")) return(.sftime_input(data, arg))
  if (inherits(data, "SpatRaster")) return(.raster_input(data, arg))
  if (inherits(data, "sf")) {
    .need_package("sf", arg, "an sf object")
    types <- unique(as.character(sf::st_geometry_type(data)))
    allowed <- if (polygons) c("POINT", "POLYGON", "MULTIPOLYGON") else "POINT"
    if (!all(types %in% allowed) || (polygons && "POINT" %in% types && length(types) > 1L)) {
      .fail(NULL, sprintf("`%s` must hold POINT geometries%s, not %s", arg,
                          if (polygons) " or (for block means) POLYGON or MULTIPOLYGON ones" else "",
                          paste(types, collapse = ", ")))
    }
    if (!identical(types, "POINT")) {
      areas <- sf::st_geometry(data)
      points <- sf::st_coordinates(suppressWarnings(sf::st_point_on_surface(areas)))
    } else {
      points <- sf::st_coordinates(data)
    }
    points <- points[, c("X", "Y"), drop = FALSE]
    colnames(points) <- c("X", "Y")
    crs <- sf::st_crs(data)
    geographic <- isTRUE(sf::st_is_longlat(data))
    df <- as.data.frame(sf::st_drop_geometry(data))
    kind <- "sf"
    coords <- NULL
  } else if (inherits(data, "Spatial")) {
    if (!requireNamespace("sp", quietly = TRUE)) {
      .fail(NULL, sprintf("`%s` is an sp object, but package sp is not installed", arg))
    }
    if (!methods::is(data, "SpatialPoints") && !methods::is(data, "SpatialPixels") &&
        !methods::is(data, "SpatialGrid")) {
      .fail(NULL, sprintf("`%s` must be sp points, pixels or a grid, not %s", arg, .class_label(data)))
    }
    points <- sp::coordinates(data)
    storage.mode(points) <- "double"
    crs <- methods::slot(data, "proj4string")
    geographic <- isTRUE(!sp::is.projected(data))
    df <- if (methods::.hasSlot(data, "data")) as.data.frame(methods::slot(data, "data")) else
      data.frame(row.names = seq_len(nrow(points)))
    # gstat lets the formula of an sp object use its coordinates
    for (name in setdiff(colnames(points), names(df))) df[[name]] <- points[, name]
    kind <- "sp"
    coords <- colnames(points)
  } else if (is.data.frame(data)) {
    if (is.null(coords)) {
      .fail(NULL, sprintf(paste0("`coords` must name the coordinate columns of `%s`, a data frame ",
                                 "(a character vector such as c(\"x\", \"y\") or a formula such as ~ x + y)"),
                          arg))
    }
    coords <- .coords_names(coords, arg)
    unknown <- setdiff(coords, names(data))
    if (length(unknown)) {
      .fail(NULL, sprintf("`coords` names %s that `%s` does not have: %s; its columns are: %s",
                          if (length(unknown) == 1L) "a column" else "columns", arg,
                          paste0("\"", unknown, "\"", collapse = ", "), paste(names(data), collapse = ", ")))
    }
    for (name in coords) {
      if (!is.numeric(data[[name]])) {
        .fail(NULL, sprintf("coordinate column \"%s\" of `%s` must be numeric, not %s", name, arg,
                            .class_label(data[[name]])))
      }
    }
    points <- matrix(as.double(unlist(data[coords], use.names = FALSE)), nrow(data), length(coords),
                     dimnames = list(NULL, coords))
    df <- as.data.frame(data)
    class(df) <- "data.frame"
    crs <- NULL
    geographic <- FALSE
    kind <- "data.frame"
  } else {
    .fail(NULL, sprintf(paste("`%s` must be a data frame, an sf or an sp points object, or a stars or",
                              "terra grid, not %s"), arg, .class_label(data)))
  }
  rownames(points) <- NULL
  list(points = points, df = df, kind = kind, crs = crs, geographic = geographic,
       coords = coords, template = data, empty = logical(nrow(points)), areas = areas)
}

# The cells of a grid: its coordinates, as columns of the data frame too (as
# sp gives them), beside the attributes or layers; a cell where every
# attribute is NA is outside the grid's area.
.grid_input <- function(points, values, kind, crs, geographic, data) {
  storage.mode(points) <- "double"
  rownames(points) <- NULL
  empty <- if (ncol(values)) rowSums(!is.na(values)) == 0 else logical(nrow(points))
  df <- values
  for (name in setdiff(colnames(points), names(df))) df[[name]] <- points[, name]
  list(points = points, df = df, kind = kind, crs = crs, geographic = geographic, coords = NULL,
       template = data, empty = unname(empty), areas = NULL)
}

.stars_input <- function(data, arg) {
  .need_package("stars", arg, "a stars object")
  xy <- attr(stars::st_dimensions(data), "raster")$dimensions
  if (length(dim(data)) == 3L && all(xy %in% names(dim(data))) && !is.null(.stars_time_name(data))) {
    return(.stars_time_input(data, arg))
  }
  if (length(dim(data)) != 2L || !all(xy %in% names(dim(data)))) {
    .fail(NULL, sprintf(paste("`%s` must be a stars grid of the two raster dimensions %s alone, not",
                              "of %s; make other dimensions attributes with split()"), arg,
                        paste(xy, collapse = " and "), paste(names(dim(data)), collapse = ", ")))
  }
  cells <- as.data.frame(data)
  points <- as.matrix(cells[xy])
  values <- cells[setdiff(names(cells), names(dim(data)))]
  .grid_input(points, values, "stars", sf::st_crs(data), isTRUE(sf::st_is_longlat(data)), data)
}

.raster_input <- function(data, arg) {
  .need_package("terra", arg, "a terra SpatRaster")
  points <- terra::xyFromCell(data, seq_len(terra::ncell(data)))
  colnames(points) <- c("x", "y")
  values <- if (terra::hasValues(data)) terra::as.data.frame(data, na.rm = FALSE) else
    data.frame(row.names = seq_len(nrow(points)))
  wkt <- terra::crs(data)
  crs <- if (!nzchar(wkt)) NA else if (requireNamespace("sf", quietly = TRUE)) sf::st_crs(wkt) else wkt
  .grid_input(points, values, "SpatRaster", crs, isTRUE(terra::is.lonlat(data)), data)
}

# `columns`: a data frame or a named list of vectors, one value per point of
# `input` (a value of .spatial_input()). Existing columns of the same name are
# replaced.
.spatial_output <- function(input, columns) {
  columns <- as.list(columns)
  out <- input$template
  if (.is_spacetime_class(out)) return(.st_output(out, columns))
  switch(input$kind,
    data.frame = .bind_columns(out, columns),
    sf = {
      geometry <- attr(out, "sf_column")
      agr <- attr(out, "agr")
      out <- .bind_columns(out, columns)
      agr[setdiff(names(columns), c(names(agr), geometry))] <- NA
      attr(out, "agr") <- agr
      out[, c(setdiff(names(out), geometry), geometry)]
    },
    sp = {
      if (methods::.hasSlot(out, "data")) {
        out@data <- .bind_columns(out@data, columns)
        return(out)
      }
      data <- .bind_columns(structure(list(), names = character(0), class = "data.frame",
                                      row.names = .set_row_names(length(columns[[1]]))), columns)
      if (methods::is(out, "SpatialPixels")) {
        sp::SpatialPixelsDataFrame(out, data = data)
      } else if (methods::is(out, "SpatialGrid")) {
        sp::SpatialGridDataFrame(out, data = data)
      } else {
        sp::SpatialPointsDataFrame(out, data = data)
      }
    },
    stars = .stars_output(out, columns),
    SpatRaster = .raster_output(out, columns))
}

# A data frame (or sf) with `columns` replacing its columns of their names
# and appended after the others, as `[[<-` one by one would give: built as
# a list at once, since each `[[<-` copies the frame (thousands of draws).
.bind_columns <- function(frame, columns) {
  kept <- attributes(frame)
  # automatic row names stay automatic (attributes() spells them out)
  kept$row.names <- .row_names_info(frame, 0L)
  values <- unclass(frame)
  attributes(values) <- NULL
  names(values) <- names(frame)
  values[names(columns)] <- columns
  kept$names <- names(values)
  attributes(values) <- kept
  values
}

# A grid of the results alone (one attribute or layer per column, in cell
# order), on the grid that came in.
.stars_output <- function(grid, columns) {
  stars::st_as_stars(lapply(columns, function(v) array(v, dim(grid))),
                     dimensions = stars::st_dimensions(grid))
}

.raster_output <- function(grid, columns) {
  out <- terra::rast(grid, nlyrs = length(columns))
  names(out) <- names(columns)
  terra::values(out) <- do.call(cbind, columns)
  out
}

# ---- coordinate reference systems ---------------------------------------------

# The CRS of an input (sf's crs, or sp's CRS) as sf's crs when sf is there,
# or NULL when the input has none.
.crs_or_null <- function(crs) {
  if (is.null(crs)) return(NULL)
  if (inherits(crs, "crs")) return(if (is.na(crs)) NULL else crs)
  if (methods::is(crs, "CRS")) {
    wkt <- comment(crs)
    if (is.na(methods::slot(crs, "projargs")) && (is.null(wkt) || is.na(wkt))) return(NULL)
    if (requireNamespace("sf", quietly = TRUE)) return(sf::st_crs(crs))
    return(crs)
  }
  # a WKT or "EPSG:n" string (terra's crs(), say)
  if (is.character(crs) && length(crs) == 1L && !is.na(crs) && nzchar(crs) &&
      requireNamespace("sf", quietly = TRUE)) {
    return(.crs_or_null(sf::st_crs(crs)))
  }
  NULL
}

.crs_label <- function(crs) {
  if (inherits(crs, "crs")) {
    name <- crs$Name
    if (!is.na(crs$epsg)) return(sprintf("EPSG:%d (%s)", crs$epsg, name))
    if (!is.null(name) && !is.na(name) && nzchar(name) && name != "unknown") return(name)
    return(crs$input)
  }
  methods::slot(crs, "projargs")
}

.crs_same <- function(a, b) {
  if (inherits(a, "crs") && inherits(b, "crs")) return(isTRUE(a == b))
  identical(.crs_label(a), .crs_label(b))
}

# The points of `input` (a value of .spatial_input()) in the CRS of the data
# of `fit`: transformed, with a message, when both have a CRS and they
# differ; refused when only one of them has a CRS, since the coordinates of
# the other cannot be placed.
.points_in_fit_crs <- function(fit, input) {
  fit_crs <- .crs_or_null(fit$input$crs)
  new_crs <- .crs_or_null(input$crs)
  if (is.null(fit_crs) && is.null(new_crs)) return(input)
  if (is.null(new_crs)) {
    .fail(NULL, sprintf(paste0("`newdata` has no CRS, but the data of the fit are in %s; give newdata ",
                               "that CRS (sf::st_set_crs(), or sp's proj4string())"), .crs_label(fit_crs)))
  }
  if (is.null(fit_crs)) {
    .fail(NULL, sprintf(paste0("`newdata` is in %s, but the data of the fit have no CRS; fit data in ",
                               "that CRS, or drop the CRS of newdata (sf::st_set_crs(newdata, NA))"),
                        .crs_label(new_crs)))
  }
  if (.crs_same(fit_crs, new_crs)) return(input)
  if (!inherits(fit_crs, "crs") || !inherits(new_crs, "crs")) {
    .fail(NULL, sprintf(paste0("`newdata` is in %s, but the data of the fit are in %s; transform ",
                               "newdata to the fit's CRS (or install sf to have it done)"),
                        .crs_label(new_crs), .crs_label(fit_crs)))
  }
  points <- input$points
  # the columns that hold the coordinates (the x and y of sp, stars and
  # terra, or sf attributes equal to them) follow the points, so that a trend
  # on the coordinates is evaluated in the fit's CRS too
  columns <- .coordinate_columns(input$df, points)
  in_trend <- intersect(unlist(columns), all.vars(fit$terms))
  message(sprintf("`newdata` is in %s, the data of the fit in %s: its points are transformed to the fit's CRS%s",
                  .crs_label(new_crs), .crs_label(fit_crs),
                  if (length(in_trend)) {
                    sprintf(", and the trend's %s with them", paste(in_trend, collapse = ", "))
                  } else ""))
  keep <- stats::complete.cases(points)
  moved <- points
  if (any(keep)) {
    moved[keep, ] <- sf::sf_project(new_crs, fit_crs, points[keep, , drop = FALSE], keep = TRUE,
                                    warn = FALSE)
  }
  # a point outside the domain of either CRS comes back as Inf: missing
  moved[!is.finite(moved)] <- NA_real_
  dimnames(moved) <- dimnames(points)
  input$points <- moved
  for (j in seq_along(columns)) {
    for (name in columns[[j]]) input$df[[name]] <- moved[, j]
  }
  input$crs <- fit$input$crs
  input$geographic <- fit$input$geographic
  input
}

# For each coordinate of `points`, the numeric columns of `df` that hold it
# in every row.
.coordinate_columns <- function(df, points) {
  lapply(seq_len(ncol(points)), function(j) {
    Filter(function(name) is.numeric(df[[name]]) && !is.object(df[[name]]) &&
             identical(as.double(df[[name]]), unname(points[, j])), names(df))
  })
}
