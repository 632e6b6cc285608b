# Time as the last coordinate: spacetime's STF, STS and STI objects carry
# their own times, a data frame or sf names its time column (`time = ~ t`);
# numeric time is taken as it is, Date and POSIXct times become numbers in
# `tunit` counted from the first time of the fit's data, so that lags,
# ranges in time and the space-time anisotropy are in that unit.

.time_units <- c(secs = 1, mins = 60, hours = 3600, days = 86400, weeks = 604800)

.is_spacetime_class <- function(data) methods::is(data, "ST")

# The times of an object of spacetime's classes, one per point of
# .st_class_input(), and the rows of its space and time indices.
.st_class_input <- function(data, arg) {
  .need_package("spacetime", arg, "a spacetime object")
  ns <- length(data@sp)
  nt <- nrow(data@time)
  if (methods::is(data, "STF")) {
    s <- rep(seq_len(ns), nt)
    t <- rep(seq_len(nt), each = ns)
  } else if (methods::is(data, "STS")) {
    s <- data@index[, 1]
    t <- data@index[, 2]
  } else {
    s <- t <- seq_len(ns)
  }
  points <- sp::coordinates(data@sp)[s, , drop = FALSE]
  storage.mode(points) <- "double"
  rownames(points) <- NULL
  df <- if (methods::.hasSlot(data, "data")) as.data.frame(data@data) else
    data.frame(row.names = seq_along(s))
  crs <- methods::slot(data@sp, "proj4string")
  list(points = points, df = df, kind = class(data)[1], crs = crs,
       geographic = isTRUE(!sp::is.projected(data@sp)), coords = NULL, template = data,
       empty = logical(length(s)), areas = NULL, time = spacetime::index(data@time)[t])
}

# An sftime object: its points as sf's, its time column as the times.
.sftime_input <- function(data, arg) {
  .need_package("sftime", arg, "an sftime object")
  name <- attr(data, "time_column")
  times <- data[[name]]
  input <- .spatial_input(structure(data, class = setdiff(class(data), "sftime")), arg = arg)
  input$template <- data
  input$time <- times
  input$time_name <- name
  input
}

# The dimension of a stars object whose values are times, Date or POSIXct
# (or numbers, in a dimension named "time"); NULL: none (a band is not one).
.stars_time_name <- function(data) {
  for (name in setdiff(names(dim(data)), attr(stars::st_dimensions(data), "raster")$dimensions)) {
    values <- stars::st_get_dimension_values(data, name)
    if (inherits(values, c("Date", "POSIXt")) || (is.numeric(values) && name == "time")) return(name)
  }
  NULL
}

# stars with x, y and time: one point per cell and time, x fastest, then y,
# then time (the order of its array); a cell where every attribute is NA at
# a time is an empty point, as in space.
.stars_time_input <- function(data, arg) {
  name <- .stars_time_name(data)
  xy <- attr(stars::st_dimensions(data), "raster")$dimensions
  if (!identical(names(dim(data)), c(xy, name))) data <- aperm(data, c(xy, name))
  cells <- as.data.frame(data)
  input <- .grid_input(as.matrix(cells[xy]), cells[setdiff(names(cells), names(dim(data)))], "stars",
                       sf::st_crs(data), isTRUE(sf::st_is_longlat(data)), data)
  input$time <- cells[[name]]
  input
}

# sftime data, and stars with a time dimension, as the spacetime objects
# that gstat's variogramST() takes them as (STIDF, STFDF); other data as
# they are.
.as_spacetime_class <- function(data) {
  if (inherits(data, "sftime")) {
    .need_package("spacetime", "data", "an sftime object")
    return(methods::as(data, "STIDF"))
  }
  if (inherits(data, "stars") && length(dim(data)) == 3L && !is.null(.stars_time_name(data))) {
    .need_package("spacetime", "data", "a stars object in time")
    return(methods::as(data, "STFDF"))
  }
  data
}

# The name of the time column of `time` (~ t or "t").
.time_name <- function(time, fun) {
  name <- if (inherits(time, "formula")) all.vars(time) else time
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    .fail(fun, "time must name one column of the data, such as time = ~ t")
  }
  name
}

# How time becomes a number: its class, the unit and the origin.
.time_scale <- function(values, tunit, fun) {
  kind <- if (inherits(values, "POSIXt")) "POSIXct" else if (inherits(values, "Date")) "Date" else
    if (is.numeric(values)) "numeric" else
      .fail(fun, "the time must be numeric, Date or POSIXct, not ", .class_label(values))
  if (is.null(tunit)) tunit <- "days"
  tunit <- .choose(tunit, names(.time_units), "tunit", fun)
  origin <- if (kind == "numeric") 0 else min(as.numeric(.time_seconds(values)), na.rm = TRUE)
  list(kind = kind, tunit = tunit, origin = origin)
}

.time_seconds <- function(values) {
  if (inherits(values, "Date")) as.numeric(values) * 86400 else as.numeric(values)
}

# The times as numbers on the fit's scale.
.time_numbers <- function(values, scale, fun) {
  given <- if (inherits(values, "POSIXt")) "POSIXct" else if (inherits(values, "Date")) "Date" else
    if (is.numeric(values)) "numeric" else .class_label(values)
  if ((given == "numeric") != (scale$kind == "numeric")) {
    .fail(fun, "the times are ", given, " but the fit's are ", scale$kind)
  }
  if (scale$kind == "numeric") return(as.double(values))
  (.time_seconds(values) - scale$origin) / .time_units[[scale$tunit]]
}

# The input of .spatial_input() with its times as the last column of the
# points: those it carries (spacetime's classes) or the column `time` names.
# `scale` is the fit's (NULL: from these times).
.with_time <- function(input, time, tunit, scale, fun) {
  values <- input$time
  if (is.null(values)) {
    if (is.null(time)) return(input)
    name <- .time_name(time, fun)
    if (!name %in% names(input$df)) {
      .fail(fun, sprintf("time names a column that the data do not have: \"%s\"; the columns are: %s",
                         name, paste(names(input$df), collapse = ", ")))
    }
    values <- input$df[[name]]
    input$time_name <- name
  } else if (!is.null(time)) {
    .fail(fun, sprintf("%s carries its own time: drop `time`", class(input$template)[1]))
  }
  if (is.null(scale)) scale <- .time_scale(values, tunit, fun)
  input$points <- cbind(input$points, time = .time_numbers(values, scale, fun))
  input$time_scale <- scale
  input
}

# A model in time needs points in time, and points in time a model in time.
.check_cov_time <- function(cov, input, fun) {
  spacetime <- .cov_is_spacetime(.cov_params(cov))
  if (spacetime && is.null(input$time_scale)) {
    .fail(fun, "cov is a space-time model: give the data's times (time = ~ t, or a spacetime object)")
  }
  if (!spacetime && !is.null(input$time_scale)) {
    .fail(fun, "the data are in space and time: give cov as a space-time model ",
          "(structures with on = \"space\", \"time\" or \"joint\")")
  }
  invisible()
}

# The new points of a fit in time, their times on the fit's scale: from a
# spacetime object, else the fit's time column.
.new_points_time <- function(fit, input) {
  scale <- fit$input$time_scale
  if (is.null(scale)) {
    if (identical(input$kind, "stars") && !is.null(input$time)) {
      .fail(NULL, "`newdata` is a stars grid with a time dimension, but the fit is in space only: ",
            "give one time of it, such as adrop(newdata[, , , 1])")
    }
    return(input)
  }
  if (is.null(input$time)) {
    name <- fit$input$time_name
    if (is.null(name) || !name %in% names(input$df)) {
      .fail(NULL, sprintf("`newdata` must give the times of its points: a column \"%s\" or a spacetime object",
                          if (is.null(name)) "of time" else name))
    }
  }
  .with_time(input, if (is.null(input$time)) fit$input$time_name, NULL, scale, "predict()")
}

# Results into a spacetime object: its data with the columns added (an STF,
# STS or STI without data gets them as its data).
.st_output <- function(out, columns) {
  columns <- as.data.frame(columns)
  if (methods::.hasSlot(out, "data")) {
    for (name in names(columns)) out@data[[name]] <- columns[[name]]
    return(out)
  }
  if (methods::is(out, "STF")) return(spacetime::STFDF(out@sp, out@time, columns, out@endTime))
  if (methods::is(out, "STS")) return(spacetime::STSDF(out@sp, out@time, columns, out@index, out@endTime))
  spacetime::STIDF(out@sp, out@time, columns, out@endTime)
}
