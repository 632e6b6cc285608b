#' Kriging predictions and standard errors from a fitted model
#'
#' Predicts the field at new points from a [tavo_fit()] model, with the
#' kriging standard errors, in the simple (known `mean`), ordinary (`~ 1`) or
#' universal (a trend formula) form of the fit. With \eqn{C = K + \tau^2 I}{C
#' = K + nugget I} the covariance of the data, \eqn{L} its lower Cholesky
#' factor, \eqn{w = C^{-1}(y - X\hat\beta)}{w = C^-1 (y - X beta)} the
#' weights vector (\eqn{\hat\beta}{beta} the GLS estimate of the trend),
#' \eqn{k} the covariances between the data and a new point \eqn{x_0} and
#' \eqn{t} the trend functions there:
#' \deqn{\hat z(x_0) = t^\top \hat\beta + k^\top w,}{pred = t' beta + k' w,}
#' \deqn{\sigma^2(x_0) = c_0 - \|L^{-1}k\|^2 + u^\top (X^\top C^{-1} X)^{-1} u,
#'   \quad u = t - X^\top C^{-1} k,}{se^2 = c0 - ||L^-1 k||^2 + u' (X' C^-1 X)^-1 u, u = t - X' C^-1 k,}
#' the last term absent for simple kriging (whose prediction adds the known
#' mean instead). The factor and the weights are computed once, on the first
#' prediction, and kept with the fit; a copy of the fit whose values, points,
#' trend or parameters were edited computes its own, so that the answers of
#' one never depend on what was done to another.
#'
#' @section The nugget:
#' By default the nugget is treated as gstat's `krige()` treats a nugget in
#' `vgm()`: the covariance between a datum and a new point at the same place
#' includes it, and \eqn{c_0}{c0} is the sill plus the nugget. Predictions at
#' the data points then reproduce the data, with standard error 0, and the
#' standard error elsewhere is that of a new observation. With `noise_free =
#' TRUE` the nugget is measurement error: the prediction is of the
#' noise-free process (smoothing the data where they are), \eqn{c_0}{c0} is
#' the sill, and the cross covariance never includes the nugget.
#'
#' A site may hold several data (a fit with a nugget takes them). With the
#' nugget at distance 0, the kriging of one measurement among several
#' disagreeing ones there would have a negative variance; a new point at
#' such a site is taken as the mean of its data (which share the nugget) and
#' predicted as that mean, with standard error 0. With `noise_free = TRUE`
#' it is predicted as any other point.
#'
#' @section Grids:
#' A stars object (its two raster dimensions, its attributes as the trend's
#' variables) or a terra SpatRaster (its layers as the variables) gives the
#' same class back, with the attributes or layers `pred` and `se` alone, on
#' the same grid. Cells where every attribute is `NA` (outside the grid's
#' area) stay `NA` silently, as in gstat's `krige()`; cells with a missing
#' trend variable get `NA` too (see Missing values). The grid's coordinates
#' are the fit's, in order, and its x and y are columns the trend may use.
#' `terra::interpolate(raster, fit)` works with its defaults: terra hands
#' over the cells as a data frame with columns `x` and `y` (its cells where
#' every layer is `NA` stay `NA` silently, as above), and its result holds
#' the layers of that data frame with `pred` and `se` after them
#' (`terra::interpolate(raster, fit)[[c("pred", "se")]]` for those alone).
#' [tavo_map()] draws `pred` and `se` as maps side by side.
#'
#' @section Block kriging:
#' With `block = c(dx, dy)` the predictions are of the means of the field
#' over rectangles of that size centred at the new points, with the kriging
#' standard errors of those means, as gstat's `krige(..., block = )` (as
#' there, sizes not given are 0: `block = 40` averages along x alone): each
#' rectangle discretised by 4 Gauss-Legendre points along each coordinate (16
#' in the plane), as gstat discretises it by default, the covariance between
#' a datum and a block the weighted mean over those points, and the
#' variance of a block the weighted mean over their pairs, the nugget in
#' neither. sf POLYGON or MULTIPOLYGON `newdata` gives the mean over each
#' polygon, discretised by the centres of a regular grid of about 100 cells
#' over its bounding box that fall inside it; the trend variables are the
#' polygon's attributes. A polygon too small for its coordinates to resolve
#' is taken at a point on it; an invalid one (a "bow-tie" crossing itself,
#' or one without area) is refused, naming its row: `sf::st_make_valid()`
#' repairs it. Block means use every observation (no `nmax` or `maxdist`:
#' for a Vecchia fit, give `nmax = Inf`) and need projected coordinates.
#'
#' @section Missing values:
#' With `na.action = na.pass` (the default), rows of `newdata` with missing
#' coordinates or trend variables, or a trend that is infinite there
#' (`log(0)`, say), get `NA` for `pred` and `se`, and one message gives their
#' count; with `na.fail` they are refused, the rows named. Infinite
#' coordinates are always refused, naming the rows.
#'
#' @section Memory and threads:
#' The cells are predicted in chunks of `chunk` cells, so that no more than an
#' `n` x `chunk` cross covariance is held at a time (the default keeps it near
#' 128 MB), never the `n` x `m` matrix of weights. Within a chunk the cross
#' covariance is computed, and its triangular solves run, on all OpenMP
#' threads ([tavo_threads()] sets them).
#'
#' @section Local neighbourhoods:
#' With a finite `nmax` or `maxdist`, each cell is predicted from its own
#' neighbourhood, as gstat's `krige(..., nmax = , maxdist = , nmin = )`: the
#' `nmax` nearest observations within `maxdist` (all within `maxdist` when
#' `nmax` is `Inf`), found with a k-d tree, and a small kriging system of the
#' same form solved by Cholesky for that cell alone. The trend of the
#' ordinary and universal forms is by default (`trend = "global"`) the
#' fit's GLS estimate \eqn{\hat\beta}{beta} from every observation, the
#' neighbours kriging the residuals \eqn{y - X\hat\beta}{y - X beta} (simple
#' kriging of the residuals), and the variance adds the trend's uncertainty:
#' \deqn{\sigma^2(x_0) = c_0 - k_N^\top C_N^{-1} k_N + u^\top V_\beta u, \quad
#'   u = t - X_N^\top C_N^{-1} k_N,}{se^2 = c0 - kN' CN^-1 kN + u' Vbeta u, u = t - XN' CN^-1 kN,}
#' \eqn{N} the neighbours and \eqn{V_\beta = (X^\top C^{-1} X)^{-1}}{Vbeta
#' = (X' C^-1 X)^-1} the covariance of the estimate. With every observation
#' as neighbour this is global universal kriging. Far from the data the
#' prediction returns to the global trend, where a trend re-estimated from
#' a few neighbours (`trend = "local"`, gstat's local universal kriging) is
#' extrapolated and can run away; a trend that no neighbourhood can estimate
#' (a factor level absent nearby) is no matter. \eqn{\hat\beta}{beta} and
#' \eqn{V_\beta}{Vbeta} come from the factor of the data covariance for an
#' exact fit of up to 5000 observations (computed once and kept with the
#' fit); for a Vecchia fit from its own approximation, and for a larger
#' exact fit from Vecchia's approximation with 30 neighbours, so that no
#' n x n matrix is formed. `trend = "local"` estimates the trend by GLS from
#' each neighbourhood, as gstat's `krige(..., nmax = )`. Simple kriging (a
#' known `mean`) has no trend to estimate. Nearest means in the
#' model's distance: with geometric anisotropy the search runs in the rotated
#' and stretched coordinates (gstat searches by the Euclidean distance there,
#' so its neighbourhoods can differ), with the great circle distance on unit
#' vectors. Of observations at the same distance the lowest row comes first.
#' The cells run in parallel over OpenMP threads; the global covariance
#' matrix is never formed, so a fit with every parameter fixed is never
#' factorised and a million observations need no more memory than the data.
#' A cell with fewer than `max(nmin, 1)` neighbours gets `NA`, and one warning
#' gives the count; so does a cell whose neighbours cannot estimate the trend
#' (with `trend = "local"`).
#' A fit by Vecchia's likelihood (see [tavo_fit()]) is predicted this way by
#' default, from `nmax = 100` neighbours and the global trend; `nmax = Inf`
#' asks for the global form.
#'
#' @section Workers:
#' Global chunks (of space-time kriging too) run on the workers of the
#' current [future::plan()] when the
#' packages future and future.apply are installed: multisession on one
#' machine, a cluster of hosts, or a scheduler through future.batchtools,
#' without a change of code, and with the same results as in one session.
#' Each worker receives the fit stripped to its Cholesky factor and weights,
#' and its chunks of new points. A chunk that fails stops the prediction with
#' its error, naming it and its cells; nothing is returned half-done. A
#' worker that has stopped fails every later call under the plan, and the
#' error says so: setting the plan again starts new workers.
#' Set one thread per worker process (`OMP_NUM_THREADS=1`) when the workers
#' share a machine. Progress of the chunks is reported through progressr
#' (silent unless [progressr::handlers()] are set).
#'
#' @section Memory:
#' Before it allocates anything large, `predict()` estimates its peak memory
#' (the results, the n x n factor when it is not cached yet, one n x `chunk`
#' cross covariance and its solved copy; or the per-thread local systems) and
#' refuses a request beyond the memory available (`MemAvailable` of
#' `/proc/meminfo` on Linux; no check where that is unknown), with an error
#' that gives the need and the `chunk` that would fit, or suggests `nmax`.
#'
#' @section Errors:
#' * an argument that `predict()` does not take (`nsim`: use
#'   [simulate()]), named;
#' * `nmax` not a whole number of at least 1, `maxdist` not positive, `nmin`
#'   not a whole number, negative or above `nmax`, `trend` not `"global"` or
#'   `"local"`: the argument is named;
#' * `newdata` missing, of another kind than a data frame, an sf or sp
#'   object or a stars or terra grid, or without the coordinate columns of
#'   the fit or a variable of its trend (the message names them and lists
#'   the columns it has); a data frame after a fit on sf or sp data, without
#'   `coords` and without columns `x` and `y`;
#' * infinite coordinates at new points, and with `na.fail` missing
#'   coordinates or trend variables (the rows are named);
#' * a data covariance that is not positive definite or is singular to
#'   working precision (its reciprocal condition number below
#'   `.Machine$double.eps`): the message gives the number and suggests a
#'   nugget or averaging duplicated sites;
#' * `chunk` that is not a positive whole number; `block` that is not one
#'   positive size per coordinate; `se` or `noise_free` not `TRUE` or
#'   `FALSE`;
#' * block means with `nmax` or `maxdist`, or of a Vecchia fit without
#'   `nmax = Inf`; invalid polygons (their rows named).
#'
#' @param object a fitted model, from [tavo_fit()].
#' @param newdata the new points: a data frame with the fit's coordinate
#'   columns (and the variables of its trend), an sf or sp points object,
#'   sf polygons (for their means), or a stars or terra SpatRaster grid.
#'   Points in another CRS than the fit's data are transformed to it (with a
#'   message; the result keeps the CRS of `newdata`), and so are its columns
#'   that hold their coordinates (the x and y of sp, stars and terra, or sf
#'   attributes equal to them), so that a trend on the coordinates is
#'   evaluated in the fit's CRS; a CRS on one side only is refused, naming
#'   it.
#' @param se whether to compute the standard errors.
#' @param block `NULL` (the default) for predictions at points, or the size
#'   of the blocks along each coordinate, `c(dx, dy)`, for block means (see
#'   Block kriging).
#' @param chunk the number of cells predicted together (default: as many as
#'   keep the `n` x `chunk` cross covariance near 128 MB).
#' @param noise_free whether to predict the noise-free process (see the
#'   nugget section).
#' @param nmax,maxdist,nmin a local neighbourhood, as gstat's `krige()` takes
#'   them: the `nmax` nearest observations within `maxdist`, at least `nmin`
#'   of them. The default (all observations) is global kriging.
#' @param trend for local neighbourhoods: `"global"` (the default), the
#'   fit's GLS trend with local kriging of its residuals, or `"local"`, the
#'   trend estimated from each neighbourhood (see Local neighbourhoods).
#' @param coords for a data frame `newdata`, its coordinate columns (as
#'   [tavo_fit()] takes them), when they are not named as in the fit; needed
#'   after a fit on sf or sp data unless the columns are `x` and `y`. A data
#'   frame has no CRS: its coordinates are read in the CRS of the fit's data.
#' @param na.action [stats::na.pass] (`NA` predictions where `newdata` has
#'   missing values) or [stats::na.fail].
#' @param ... nothing: an argument not listed here is refused by name.
#' @return `newdata` with the columns `pred` and, with `se = TRUE`, `se`
#'   added: a data frame stays a data frame, an sf object stays sf (the
#'   columns before its geometry), an sp object stays sp; a stars or terra
#'   grid gives a grid of the same class with `pred` and `se` alone.
#' @seealso [tavo_cv()] for cross-validation of the same model; [tavo_map()]
#'   for maps of `pred` and `se`.
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' data(meuse.grid, package = "sp")
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' map <- predict(fit, meuse.grid)
#' head(map[, c("x", "y", "pred", "se")])
#' # each cell from its 20 nearest observations within 1 km
#' near <- predict(fit, meuse.grid, nmax = 20, maxdist = 1000)
#' summary(near$pred - map$pred)
#' # means over 40 m x 40 m blocks: smaller standard errors than at points
#' blocks <- predict(fit, meuse.grid, block = c(40, 40))
#' summary(blocks$se / map$se)
#' @examplesIf requireNamespace("sp", quietly = TRUE) && requireNamespace("terra", quietly = TRUE)
#' # a terra grid in, a terra grid out
#' grid <- terra::rast(meuse.grid[c("x", "y", "dist")], type = "xyz")
#' predict(fit, grid)
#' @examples
#' \dontrun{
#' # the chunks of a large grid on two hosts (TAVO installed on both), one
#' # thread per worker, with a progress bar
#' library(future)
#' plan(cluster, workers = c("host1", "host2"),
#'      rscript_envs = c(OMP_NUM_THREADS = "1"))
#' progressr::with_progress(map <- predict(fit, big_grid, chunk = 20000))
#' # the same chunks as jobs of a Slurm cluster (future.batchtools' template)
#' plan(future.batchtools::batchtools_slurm, template = "slurm",
#'      resources = list(`cpus-per-task` = 8, mem = "8G", time = "00:30:00"))
#' map <- predict(fit, big_grid, chunk = 20000)
#' plan(sequential)
#' }
#' @export
predict.tavo_fit <- function(object, newdata, se = TRUE, block = NULL, chunk = NULL,
                             noise_free = FALSE, nmax = Inf, maxdist = Inf, nmin = 0, coords = NULL,
                             na.action = stats::na.pass, trend = c("global", "local"), ...,
                             stAni = NULL) {
  .refuse_arguments(list(...), "predict()", .predict_arguments,
                    c(nsim = "draw simulations with simulate()"))
  if (missing(newdata)) {
    .fail(NULL, "`newdata` is missing: give the new points as a data frame with the coordinate columns ",
                "of the fit, an sf or sp points object, or a stars or terra grid")
  }
  .check_flag(se, "se")
  .check_flag(noise_free, "noise_free")
  # a Vecchia fit predicts from its own neighbours unless told otherwise
  vecchia_default <- missing(nmax) && missing(maxdist) && .is_vecchia(object)
  if (vecchia_default) nmax <- .vecchia_nmax(object)
  # in space and time, from neighbours in the metric its fit searched
  if (vecchia_default && is.null(stAni) && .cov_is_spacetime(object$params)) {
    stAni <- .st_model_stani(object$params)
  }
  .check_neighbourhood(nmax, maxdist, nmin)
  trend_from <- .local_trend_choice(trend)
  local <- is.finite(nmax) || is.finite(maxdist)
  spacetime <- .cov_is_spacetime(object$params)
  .check_stani_use(stAni, spacetime, local)
  stani <- if (local && spacetime) .st_search_stani(object, stAni)
  cells <- .new_cells(object, newdata, coords, na.action, polygons = TRUE)
  input <- cells$input
  block <- .check_block_size(block, ncol(cells$points))
  support <- NULL
  if (!is.null(block) || !is.null(input$areas)) {
    if (local && vecchia_default) {
      .fail(NULL, sprintf(paste0("block means are predicted from all observations, but a Vecchia ",
                                 "fit predicts from its %s nearest unless told otherwise: give ",
                                 "`nmax = Inf` for block means from all %d observations (their ",
                                 "covariance matrix is formed), or predict at points"),
                          format(nmax), object$n))
    }
    if (local) {
      .fail(NULL, "block means are predicted from all observations: drop `nmax` and `maxdist`, ",
                  "or predict at points")
    }
    if (isTRUE(input$geographic)) {
      .fail(NULL, "block means need projected coordinates: transform the data and `newdata` ",
                  "(sf::st_transform(), say)")
    }
    if (!is.null(block) && !is.null(input$areas)) {
      .fail(NULL, "`block` is for point or grid `newdata`: polygons give the means over themselves")
    }
    if (!is.null(input$areas)) .check_polygons(input$areas)
    support <- if (is.null(block)) .polygon_support(input$areas[cells$keep]) else
      .rectangle_support(block)
  }
  all_kept <- all(cells$keep)
  points <- if (all_kept) cells$points else cells$points[cells$keep, , drop = FALSE]
  trend_rows <- if (all_kept) cells$trend else cells$trend[cells$keep, , drop = FALSE]
  if (!local) chunk <- .check_chunk(chunk, object$n)
  # refused before anything large is allocated
  m <- nrow(points)
  d <- ncol(points)
  p <- ncol(trend_rows)
  .check_memory(.predict_memory(object, m, d, p, chunk, se, local, nmax, .thread_count()),
                "the prediction", .predict_memory_hint(object, m, d, p, se, local))
  if (local) {
    result <- .predict_local(object, points, trend_rows, nmax, maxdist, nmin, se, noise_free,
                             trend_from, stani)
  } else {
    result <- .predict_blocks(object, points, trend_rows, chunk, se, noise_free, support)
  }
  if (is.null(support) && !noise_free) {
    fixed <- .cells_at_repeated_sites(object, points)
    result$pred[fixed$row] <- fixed$value
    if (se) result$se[fixed$row] <- 0
  }
  columns <- list(pred = result$pred)
  if (se) columns$se <- result$se
  .cells_output(cells, columns)
}

.predict_arguments <- c("newdata", "se", "block", "chunk", "noise_free", "nmax", "maxdist", "nmin",
                        "coords", "na.action", "trend", "stAni")

# An error for arguments in `...` that `fun` does not take, naming them; a
# named hint in `hints` says what to use instead.
.refuse_arguments <- function(dots, fun, known, hints = character(0)) {
  if (!length(dots)) return(invisible())
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  if (any(given %in% names(hints))) {
    name <- given[given %in% names(hints)][1]
    .fail(NULL, sprintf("%s takes no argument `%s`: %s", fun, name, hints[[name]]))
  }
  named <- unique(given[given != ""])
  shown <- c(if (length(named)) paste0("`", named, "`"), if (any(given == "")) "without a name")
  .fail(NULL, sprintf("%s takes no argument %s; its arguments are: %s", fun,
                      paste(shown, collapse = ", "), paste(known, collapse = ", ")))
}

# The cells of `newdata` for a fit: its input (.spatial_input()), the points
# and the trend matrix of every row, and `keep`, the rows that can be
# predicted. Rows with missing coordinates or trend variables, or an infinite
# trend, are left out under na.pass (one message with their count; the cells
# outside a grid's area silently, as gstat leaves them) and refused under
# na.fail; infinite coordinates are always refused. Shared by predict() and
# simulate() (`fun` and `what` word the message); .cells_output() puts the
# results back, NA where not kept.
.new_cells <- function(fit, newdata, coords = NULL, na.action = stats::na.pass,
                       polygons = FALSE, fun = "predict()", what = "pred and se are") {
  pass <- .na_action_passes(na.action)
  input <- .new_points(fit, newdata, coords, polygons)
  points <- input$points
  # the rows are looked at one by one only when something is not finite: a
  # serial pass saved before a prediction over all threads
  finite_points <- all(is.finite(points))
  if (!finite_points) {
    .refuse_rows(rowSums(is.infinite(points)) > 0, "the coordinates of `newdata` are infinite in")
  }
  .check_trend_variables(fit, input$df)
  trend <- .trend_at(fit, input$df)
  finite_trend <- all(is.finite(trend))
  outside <- input$empty
  no_coords <- !outside & (if (finite_points) FALSE else !stats::complete.cases(points))
  no_trend <- !outside & !no_coords & (if (finite_trend) FALSE else !stats::complete.cases(trend))
  infinite <- !outside & !no_coords & !no_trend &
    (if (finite_trend) FALSE else rowSums(!is.finite(trend)) > 0)
  if (!pass) {
    .refuse_missing_rows(no_coords, "the coordinates of `newdata`")
    .refuse_missing_rows(no_trend, "the trend variables of `newdata`")
    .refuse_rows(infinite, "the trend of `newdata` is infinite in")
  }
  counts <- c(`missing coordinates` = sum(no_coords), `missing trend variables` = sum(no_trend),
              `an infinite trend` = sum(infinite))
  if (sum(counts)) {
    counts <- counts[counts > 0]
    message(sprintf("%s: %s NA at %d of %d rows of `newdata` (%s)", fun, what,
                    as.integer(sum(counts)), nrow(points),
                    paste(sprintf("%d with %s", counts, names(counts)), collapse = ", ")))
  }
  list(input = input, points = points, trend = trend,
       keep = !(outside | no_coords | no_trend | infinite))
}

# The results at the kept cells (`columns`, named vectors), NA at the others,
# in the class of `newdata`.
.cells_output <- function(cells, columns) {
  m <- length(cells$keep)
  if (!all(cells$keep)) {
    columns <- lapply(columns, function(v) {
      out <- rep(NA_real_, m)
      out[cells$keep] <- v
      out
    })
  }
  .spatial_output(cells$input, columns)
}

.na_action_passes <- function(na.action) {
  if (is.character(na.action) && length(na.action) == 1L) {
    na.action <- get0(na.action, envir = asNamespace("stats"), mode = "function")
  }
  if (identical(na.action, stats::na.pass)) return(TRUE)
  if (identical(na.action, stats::na.fail)) return(FALSE)
  .fail(NULL, "`na.action` must be na.pass (NA predictions where `newdata` has NA) or na.fail")
}

# The new points of `newdata`, checked against the fit. A data frame takes
# its coordinate columns from `coords`, else the fit's; for a fit on sf or
# sp data without coordinate names of its own, the columns x and y (as
# terra::interpolate() names them), read in the CRS of the fit's data.
.new_points <- function(fit, newdata, coords = NULL, polygons = FALSE) {
  plain <- is.data.frame(newdata) && !inherits(newdata, "sf")
  if (!is.null(coords) && !plain) {
    .fail(NULL, sprintf(paste("`coords` is for a data frame `newdata`; %s carries its own",
                              "coordinates"), .class_label(newdata)))
  }
  if (plain && is.null(coords)) {
    coords <- fit$coords
    spatial <- !identical(fit$input$kind, "data.frame")
    if (spatial && (is.null(coords) || !all(coords %in% names(newdata)))) {
      coords <- if (all(c("x", "y") %in% names(newdata))) c("x", "y") else NULL
      if (is.null(coords)) {
        .fail(NULL, sprintf(paste0("the model was fitted on %s data: give `coords`, the coordinate ",
                                   "columns of `newdata` (such as coords = c(\"x\", \"y\")), or ",
                                   "convert it with sf::st_as_sf(newdata, coords = ...); its ",
                                   "columns are: %s"), fit$input$kind,
                            paste(names(newdata), collapse = ", ")))
      }
    }
    absent <- setdiff(coords, names(newdata))
    if (length(absent)) {
      .fail(NULL, sprintf("`newdata` lacks the coordinate %s %s of the fit; its columns are: %s",
                          if (length(absent) == 1L) "column" else "columns",
                          paste0("\"", absent, "\"", collapse = ", "),
                          paste(names(newdata), collapse = ", ")))
    }
  }
  input <- .spatial_input(newdata, coords = coords, arg = "newdata", polygons = polygons)
  if (plain && .called_by_terra()) {
    # the cells of a raster: those where every layer is NA lie outside its
    # area and stay NA silently, as predict() leaves them on the raster itself
    layers <- input$df[setdiff(names(input$df), coords)]
    if (ncol(layers)) input$empty <- rowSums(!is.na(layers)) == 0
  }
  if (plain && !identical(fit$input$kind, "data.frame")) {
    # a data frame carries no CRS: its coordinates are the fit's
    input$crs <- fit$input$crs
    input$geographic <- fit$input$geographic
  }
  crs <- input$crs
  input <- .new_points_time(fit, .points_in_fit_crs(fit, input))
  # polygons are averaged over in the fit's CRS too
  if (!is.null(input$areas) && !identical(input$crs, crs)) {
    input$areas <- sf::st_transform(input$areas, .crs_or_null(fit$input$crs))
  }
  if (ncol(input$points) != ncol(fit$points)) {
    .fail(NULL, sprintf("`newdata` has %d coordinates per point, but the fit has %d",
                        ncol(input$points), ncol(fit$points)))
  }
  if (!identical(isTRUE(input$geographic), isTRUE(fit$input$geographic))) {
    .fail(NULL, sprintf(paste("`newdata` has %s coordinates, but the fit has %s coordinates;",
                              "transform one of them"),
                        if (isTRUE(input$geographic)) "longitude/latitude" else "projected",
                        if (isTRUE(fit$input$geographic)) "longitude/latitude" else "projected"))
  }
  input
}

# Whether a function of terra called this one: terra::interpolate() and
# terra's predict() hand the cells of a raster over as a data frame.
.called_by_terra <- function() {
  if (!isNamespaceLoaded("terra")) return(FALSE)
  terra <- asNamespace("terra")
  callers <- lapply(seq_len(sys.nframe() - 1L), sys.function)
  any(vapply(callers, function(f) identical(environment(f), terra), logical(1)))
}

# The variables of the trend that `newdata` lacks, named before the model
# frame is evaluated, where a missing `dist` would be found as stats::dist.
# A variable the formula's environment holds (not as a function) is taken
# from there, as the fit took it.
.check_trend_variables <- function(fit, df) {
  if (ncol(fit$X) == 0L) return(invisible())
  env <- environment(fit$terms)
  absent <- Filter(function(v) {
    value <- if (is.null(env)) NULL else get0(v, envir = env)
    is.null(value) || is.function(value)
  }, setdiff(all.vars(fit$terms), names(df)))
  if (length(absent)) {
    .fail(NULL, sprintf("`newdata` lacks the trend %s %s; its columns are: %s",
                        if (length(absent) == 1L) "variable" else "variables",
                        paste0("\"", absent, "\"", collapse = ", "),
                        paste(names(df), collapse = ", ")))
  }
}

# An error naming the first rows flagged in `bad`, after `what`.
.refuse_rows <- function(bad, what) {
  if (!any(bad)) return(invisible())
  rows <- which(bad)
  .fail(NULL, sprintf("%s %d %s: %s", what, length(rows), if (length(rows) == 1L) "row" else "rows",
                      .rows_label(rows)))
}

# An error naming the first rows flagged in `bad`.
.refuse_missing_rows <- function(bad, what) {
  if (!any(bad)) return(invisible())
  rows <- which(bad)
  shown <- paste(rows[seq_len(min(10, length(rows)))], collapse = ", ")
  if (length(rows) > 10) shown <- paste0(shown, ", ...")
  .fail(NULL, sprintf("%s %s missing values in %d %s: %s", what,
                      if (grepl("^the", what)) "have" else "has", length(rows),
                      if (length(rows) == 1L) "row" else "rows", shown))
}

.check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    .fail(NULL, sprintf("`%s` must be TRUE or FALSE", arg))
  }
}

# Cells per chunk: the n x chunk cross covariance near 2^24 numbers (128 MB).
.default_chunk <- function(n) max(1, floor(2^24 / max(n, 1)))

.check_chunk <- function(chunk, n) {
  if (is.null(chunk)) return(.default_chunk(n))
  if (!is.numeric(chunk) || length(chunk) != 1L || !is.finite(chunk) || chunk < 1 ||
      chunk != floor(chunk)) {
    .fail(NULL, "`chunk` must be a positive whole number of cells")
  }
  chunk
}

# The cells at a site that holds several data, and the mean of those data:
# with the nugget in the covariance of a datum and a new point at its place,
# the kriging of one measurement among several there has a negative
# variance, so the new point is taken as their mean (the nugget shared among
# them), which the data give without error. No rows when no site repeats.
.cells_at_repeated_sites <- function(object, points) {
  none <- list(row = integer(0), value = numeric(0))
  pairs <- .duplicated_pairs(object$points)
  if (!nrow(pairs) || !nrow(points)) return(none)
  rows <- sort(unique(c(pairs)))
  means <- tapply(object$y[rows], .place_key(object$points[rows, , drop = FALSE]), mean)
  # only the cells that share a first coordinate with such a site are keyed
  row <- which(points[, 1] %in% object$points[rows, 1])
  site <- match(.place_key(points[row, , drop = FALSE]), names(means))
  list(row = row[!is.na(site)], value = as.vector(means)[site[!is.na(site)]])
}

# One string per point (row), equal for points at the same place to the last
# bit: for matching points of one set with those of another.
.place_key <- function(points) {
  do.call(paste, lapply(seq_len(ncol(points)), function(j) sprintf("%.17g", points[, j])))
}

# A function of the package that another part may provide (the local
# neighbourhoods), or an error saying that it is not there.
.package_hook <- function(name) {
  hook <- get0(name, envir = topenv(environment(.package_hook)), inherits = FALSE)
  if (is.null(hook)) .fail(NULL, "local neighbourhoods are not available")
  hook
}

# The factor of the data covariance, the GLS trend coefficients and the
# weights, computed on first need and kept in the fit's cache. The cache is an
# environment, which the copies of a fit share: it keeps what it was computed
# from and serves only a fit that still holds the same (identical() finds the
# same vectors at once), so that a copy or an edit of a fit (`fit$y <-`,
# `fit$params[["range"]] <-`) is predicted from its own data and parameters.
# A fit with a system of its own (a worker's block fit) uses that.
.global_system <- function(fit) {
  if (!is.null(fit$system)) return(fit$system)
  cache <- fit$cache
  inputs <- .system_inputs(fit)
  if (!is.environment(cache) || is.null(cache$factor) || !identical(cache$inputs, inputs)) {
    .check_fit_parts(fit)
    offset <- if (is.null(fit$mean)) 0 else fit$mean
    basis <- .trend_basis(fit$X)
    system <- tryCatch(
      .Call(`_TAVO_kriging_system`, fit$params, fit$points, fit$y - offset, fit$X %*% basis),
      error = function(e) .fail(NULL, conditionMessage(e)))
    if (!is.environment(cache)) cache <- new.env(parent = emptyenv())
    # one system per cache: the last fit computed replaces it
    cache$inputs <- inputs
    cache$factor <- system$factor
    cache$weights <- system$weights
    cache$basis <- basis
    cache$beta_basis <- system$beta
    cache$beta <- stats::setNames(drop(basis %*% system$beta), colnames(fit$X))
    cache$rcond <- system$rcond
  }
  list(factor = cache$factor, weights = cache$weights, beta = cache$beta, basis = cache$basis,
       beta_basis = cache$beta_basis)
}

# What the global system is computed from.
.system_inputs <- function(fit) {
  list(params = fit$params, points = fit$points, y = fit$y, X = fit$X, mean = fit$mean)
}

# Whether the fit's cache holds its global system.
.system_cached <- function(fit) {
  is.environment(fit$cache) && !is.null(fit$cache$factor) &&
    identical(fit$cache$inputs, .system_inputs(fit))
}

# An edited fit whose parts no longer agree, or hold values that are not
# finite, is refused in the user's terms.
.check_fit_parts <- function(fit) {
  n <- length(fit$y)
  if (!is.numeric(fit$y) || !is.matrix(fit$points) || !is.matrix(fit$X) ||
      nrow(fit$points) != n || nrow(fit$X) != n) {
    .fail(NULL, sprintf(paste0("the fit's parts disagree (y has %d values, points %s rows, X %s rows): ",
                               "it was edited; fit the model again with tavo_fit()"), n,
                        if (is.matrix(fit$points)) nrow(fit$points) else "no",
                        if (is.matrix(fit$X)) nrow(fit$X) else "no"))
  }
  bad <- which(!is.finite(fit$y) | rowSums(!is.finite(fit$points)) > 0 |
                 rowSums(!is.finite(fit$X)) > 0)
  if (length(bad)) {
    .fail(NULL, sprintf(paste0("the fit's values, points or trend are not finite at rows %s: it was ",
                               "edited; fit the model again with tavo_fit()"), .rows_label(bad)))
  }
}

# The global prediction over blocks of rows of `points`, on the workers of
# the future plan when one is set. Each worker receives the fit stripped to
# what a block needs (its factor and weights) and its blocks only.
.predict_blocks <- function(object, points, trend, block, se, noise_free, support = NULL) {
  .global_system(object)
  m <- nrow(points)
  starts <- if (m == 0) numeric(0) else seq(1, m, by = block)
  ends <- pmin(m, starts + block - 1)
  blocks <- lapply(seq_along(starts), function(b) {
    rows <- seq(starts[b], ends[b])
    part <- support
    if (!is.null(part$shapes)) part$shapes <- part$shapes[rows]
    list(points = points[rows, , drop = FALSE], trend = trend[rows, , drop = FALSE],
         support = part)
  })
  parts <- .map_tasks(blocks, .predict_task, fit = .block_fit(object), se = se,
                      noise_free = noise_free, what = "prediction blocks",
                      label = function(b) sprintf("block %d of %d (cells %d to %d)", b,
                                                  length(starts), starts[b], ends[b]))
  list(pred = as.numeric(unlist(lapply(parts, `[[`, "pred"))),
       se = if (se) as.numeric(unlist(lapply(parts, `[[`, "se"))))
}

.predict_task <- function(block, fit, se, noise_free) {
  if (is.null(block$support)) return(.predict_block(fit, block$points, block$trend, se, noise_free))
  .predict_block_means(fit, .support_of(block$support, block$points), block$trend, se)
}

# The fit with only what .predict_block() reads: no data frame, call or
# template of the input, and a cache holding the global system alone.
.block_fit <- function(object) {
  system <- .global_system(object)
  structure(list(params = object$params, points = object$points, X = object$X,
                 mean = object$mean, n = object$n, system = system), class = "tavo_fit")
}

# One block: predictions (and standard errors) at the rows of `points`.
.predict_block <- function(object, points, trend, se, noise_free) {
  system <- .global_system(object)
  offset <- if (is.null(object$mean)) 0 else object$mean
  # the trend on the system's basis: X A, T A and beta_A
  basis <- system$basis
  .Call(`_TAVO_kriging_predict`, object$params, object$points, system$factor, system$weights,
        object$X %*% basis, system$beta_basis, offset, points, trend %*% basis, se, noise_free)
}

# One chunk of block means: `support` the discretisation of each block.
.predict_block_means <- function(object, support, trend, se) {
  system <- .global_system(object)
  offset <- if (is.null(object$mean)) 0 else object$mean
  X <- object$X
  beta <- system$beta
  if (!is.null(system$basis)) {
    # the trend on the system's basis, as for points
    X <- X %*% system$basis
    trend <- trend %*% system$basis
    beta <- system$beta_basis
  }
  .Call(`_TAVO_kriging_block_predict`, object$params, object$points, system$factor, system$weights,
        X, beta, offset, support$points, support$weights, as.double(support$start), trend, se)
}
