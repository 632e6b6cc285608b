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
#' @section Memory and threads:
#' The cells are predicted in blocks of `block` cells, so that no more than an
#' `n` x `block` cross covariance is held at a time (the default keeps it near
#' 128 MB), never the `n` x `m` matrix of weights. Within a block the cross
#' covariance is computed, and its triangular solves run, on all OpenMP
#' threads ([tavo_threads()] sets them).
#'
#' @section Local neighbourhoods:
#' With a finite `nmax` or `maxdist`, each cell is predicted from its own
#' neighbourhood, as gstat's `krige(..., nmax = , maxdist = , nmin = )`: the
#' `nmax` nearest observations within `maxdist` (all within `maxdist` when
#' `nmax` is `Inf`), found with a k-d tree, and a small kriging system of the
#' same form (simple, ordinary or universal, the trend estimated from the
#' neighbours) solved by Cholesky for that cell alone. Nearest means in the
#' model's distance: with geometric anisotropy the search runs in the rotated
#' and stretched coordinates (gstat searches by the Euclidean distance there,
#' so its neighbourhoods can differ), with the great circle distance on unit
#' vectors. Of observations at the same distance the lowest row comes first.
#' The cells run in parallel over OpenMP threads; the global covariance
#' matrix is never formed, so a fit with every parameter fixed is never
#' factorised and a million observations need no more memory than the data.
#' A cell with fewer than `max(nmin, 1)` neighbours gets `NA`, and one warning
#' gives the count; so does a cell whose neighbours cannot estimate the trend.
#' A fit by Vecchia's likelihood (see [tavo_fit()]) is predicted this way by
#' default, from `nmax` = its number of neighbours; `nmax = Inf` asks for
#' the global form.
#'
#' @section Workers:
#' Global blocks run on the workers of the current [future::plan()] when the
#' packages future and future.apply are installed: multisession on one
#' machine, a cluster of hosts, or a scheduler through future.batchtools,
#' without a change of code, and with the same results as in one session.
#' Each worker receives the fit stripped to its Cholesky factor and weights,
#' and its blocks of new points. A block that fails stops the prediction with
#' its error, naming the block and its cells; nothing is returned half-done.
#' Set one thread per worker process (`OMP_NUM_THREADS=1`) when the workers
#' share a machine. Progress of the blocks is reported through progressr
#' (silent unless [progressr::handlers()] are set).
#'
#' @section Memory:
#' Before it allocates anything large, `predict()` estimates its peak memory
#' (the results, the n x n factor when it is not cached yet, one n x `block`
#' cross covariance and its solved copy; or the per-thread local systems) and
#' refuses a request beyond the memory available (`MemAvailable` of
#' `/proc/meminfo` on Linux; no check where that is unknown), with an error
#' that gives the need and the `block` that would fit, or suggests `nmax`.
#'
#' @section Errors:
#' * `nmax` below 1, `maxdist` not positive, `nmin` negative or above `nmax`:
#'   the argument is named;
#' * `newdata` missing, of another kind than a data frame or an sf or sp
#'   points object, or without the coordinate columns of the fit (the
#'   message names them and lists the columns it has);
#' * missing coordinates or trend variables at new points (the rows are
#'   named);
#' * a data covariance that is not positive definite or is singular to
#'   working precision (its reciprocal condition number below
#'   `.Machine$double.eps`): the message gives the number and suggests a
#'   nugget or averaging duplicated sites;
#' * `block` that is not a positive whole number; `se` or `noise_free` not
#'   `TRUE` or `FALSE`.
#'
#' @param object a fitted model, from [tavo_fit()].
#' @param newdata the new points: a data frame with the fit's coordinate
#'   columns (and the variables of its trend), or an sf or sp points object.
#'   Points in another CRS than the fit's data are transformed to it (with a
#'   message; the result keeps the CRS of `newdata`); a CRS on one side only
#'   is refused, naming it.
#' @param se whether to compute the standard errors.
#' @param block the number of cells predicted together (default: as many as
#'   keep the `n` x `block` cross covariance near 128 MB).
#' @param noise_free whether to predict the noise-free process (see the
#'   nugget section).
#' @param nmax,maxdist,nmin a local neighbourhood, as gstat's `krige()` takes
#'   them: the `nmax` nearest observations within `maxdist`, at least `nmin`
#'   of them. The default (all observations) is global kriging.
#' @param ... not used.
#' @return `newdata` with the columns `pred` and, with `se = TRUE`, `se`
#'   added: a data frame stays a data frame, an sf object stays sf (the
#'   columns before its geometry), an sp object stays sp.
#' @seealso [tavo_cv()] for cross-validation of the same model.
#' @examples
#' if (requireNamespace("sp", quietly = TRUE)) {
#'   data(meuse, package = "sp")
#'   data(meuse.grid, package = "sp")
#'   fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#'   map <- predict(fit, meuse.grid)
#'   head(map[, c("x", "y", "pred", "se")])
#'   # each cell from its 20 nearest observations within 1 km
#'   near <- predict(fit, meuse.grid, nmax = 20, maxdist = 1000)
#'   summary(near$pred - map$pred)
#' }
#' \dontrun{
#' # the blocks of a large grid on two hosts (TAVO installed on both), one
#' # thread per worker, with a progress bar
#' library(future)
#' plan(cluster, workers = c("host1", "host2"),
#'      rscript_envs = c(OMP_NUM_THREADS = "1"))
#' progressr::with_progress(map <- predict(fit, big_grid, block = 20000))
#' plan(sequential)
#' }
#' @export
predict.tavo_fit <- function(object, newdata, se = TRUE, block = NULL, noise_free = FALSE,
                             nmax = Inf, maxdist = Inf, nmin = 0, ...) {
  if (missing(newdata)) {
    stop("`newdata` is missing: give the new points as a data frame with the coordinate columns ",
         "of the fit, or as an sf or sp points object", call. = FALSE)
  }
  .check_flag(se, "se")
  .check_flag(noise_free, "noise_free")
  input <- .new_points(object, newdata)
  points <- input$points
  trend <- .trend_at(object, input$df)
  .refuse_missing_rows(!stats::complete.cases(trend), "the trend variables of `newdata`")
  # a Vecchia fit predicts from its own neighbours unless told otherwise
  if (missing(nmax) && missing(maxdist) && .is_vecchia(object)) nmax <- .vecchia_nmax(object)
  .check_neighbourhood(nmax, maxdist, nmin)
  local <- is.finite(nmax) || is.finite(maxdist)
  if (!local) block <- .check_block(block, object$n)
  # refused before anything large is allocated
  .check_memory(object, nrow(points), ncol(points), ncol(trend), block, se, local, nmax,
                .thread_count())
  if (local) {
    result <- .predict_local(object, points, trend, nmax, maxdist, nmin, se, noise_free)
  } else {
    result <- .predict_blocks(object, points, trend, block, se, noise_free)
  }
  columns <- list(pred = result$pred)
  if (se) columns$se <- result$se
  .spatial_output(input, columns)
}

# The new points of `newdata`, checked against the fit.
.new_points <- function(fit, newdata) {
  if (is.data.frame(newdata) && !inherits(newdata, "sf") && !is.null(fit$coords)) {
    absent <- setdiff(fit$coords, names(newdata))
    if (length(absent)) {
      stop(sprintf("`newdata` lacks the coordinate %s %s of the fit; its columns are: %s",
                   if (length(absent) == 1L) "column" else "columns",
                   paste0("\"", absent, "\"", collapse = ", "),
                   paste(names(newdata), collapse = ", ")), call. = FALSE)
    }
  }
  input <- .spatial_input(newdata, coords = fit$coords, arg = "newdata")
  input <- .points_in_fit_crs(fit, input)
  if (ncol(input$points) != ncol(fit$points)) {
    stop(sprintf("`newdata` has %d coordinates per point, but the fit has %d",
                 ncol(input$points), ncol(fit$points)), call. = FALSE)
  }
  if (!identical(isTRUE(input$geographic), isTRUE(fit$input$geographic))) {
    stop(sprintf(paste("`newdata` has %s coordinates, but the fit has %s coordinates;",
                       "transform one of them"),
                 if (isTRUE(input$geographic)) "longitude/latitude" else "projected",
                 if (isTRUE(fit$input$geographic)) "longitude/latitude" else "projected"),
         call. = FALSE)
  }
  .refuse_missing_rows(!stats::complete.cases(input$points), "the coordinates of `newdata`")
  input
}

# An error naming the first rows flagged in `bad`.
.refuse_missing_rows <- function(bad, what) {
  if (!any(bad)) return(invisible())
  rows <- which(bad)
  shown <- paste(rows[seq_len(min(10, length(rows)))], collapse = ", ")
  if (length(rows) > 10) shown <- paste0(shown, ", ...")
  stop(sprintf("%s %s missing values in %d %s: %s", what,
               if (grepl("^the", what)) "have" else "has", length(rows),
               if (length(rows) == 1L) "row" else "rows", shown), call. = FALSE)
}

.check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE", arg), call. = FALSE)
  }
}

# Cells per block: the n x block cross covariance near 2^24 numbers (128 MB).
.default_block <- function(n) max(1, floor(2^24 / max(n, 1)))

.check_block <- function(block, n) {
  if (is.null(block)) return(.default_block(n))
  if (!is.numeric(block) || length(block) != 1L || !is.finite(block) || block < 1 ||
      block != floor(block)) {
    stop("`block` must be a positive whole number of cells", call. = FALSE)
  }
  block
}

# A function of the package that another part may provide (the local
# neighbourhoods), or an error saying that it is not there.
.package_hook <- function(name) {
  hook <- get0(name, envir = topenv(environment(.package_hook)), inherits = FALSE)
  if (is.null(hook)) stop("local neighbourhoods are not available", call. = FALSE)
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
      error = function(e) stop(conditionMessage(e), call. = FALSE))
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
    stop(sprintf(paste0("the fit's parts disagree (y has %d values, points %s rows, X %s rows): ",
                        "it was edited; fit the model again with tavo_fit()"), n,
                 if (is.matrix(fit$points)) nrow(fit$points) else "no",
                 if (is.matrix(fit$X)) nrow(fit$X) else "no"), call. = FALSE)
  }
  bad <- which(!is.finite(fit$y) | rowSums(!is.finite(fit$points)) > 0 |
                 rowSums(!is.finite(fit$X)) > 0)
  if (length(bad)) {
    stop(sprintf(paste0("the fit's values, points or trend are not finite at rows %s: it was ",
                        "edited; fit the model again with tavo_fit()"), .rows_label(bad)),
         call. = FALSE)
  }
}

# The global prediction over blocks of rows of `points`, on the workers of
# the future plan when one is set. Each worker receives the fit stripped to
# what a block needs (its factor and weights) and its blocks only.
.predict_blocks <- function(object, points, trend, block, se, noise_free) {
  .global_system(object)
  m <- nrow(points)
  starts <- if (m == 0) numeric(0) else seq(1, m, by = block)
  ends <- pmin(m, starts + block - 1)
  blocks <- lapply(seq_along(starts), function(b) {
    rows <- seq(starts[b], ends[b])
    list(points = points[rows, , drop = FALSE], trend = trend[rows, , drop = FALSE])
  })
  parts <- .map_tasks(blocks, .predict_task, fit = .block_fit(object), se = se,
                      noise_free = noise_free, what = "prediction blocks",
                      label = function(b) sprintf("block %d of %d (cells %d to %d)", b,
                                                  length(starts), starts[b], ends[b]))
  list(pred = as.numeric(unlist(lapply(parts, `[[`, "pred"))),
       se = if (se) as.numeric(unlist(lapply(parts, `[[`, "se"))))
}

.predict_task <- function(block, fit, se, noise_free) {
  .predict_block(fit, block$points, block$trend, se, noise_free)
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
