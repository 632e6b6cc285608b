# Gaussian simulation from a fitted model: simulate(), the method of stats'
# generic. The draws are computed natively (src/simulation.cpp) in blocks of
# draws (on the workers of a future plan, R/parallel.R), with a progress
# step and an interrupt check between blocks; every random number comes from
# streams keyed by four words drawn from R's generator and the draw's index,
# so that the draws depend on the seed and never on the threads, the blocks
# or the workers.

#' Simulate from a fitted model
#'
#' Draws of the Gaussian field at new points, given the data
#' (`conditional = TRUE`) or from the model alone, as gstat's
#' `krige(..., nsim = )` draws them: `simulate(fit, nsim = 100, newdata = grid)`
#' gives `grid` with the columns `sim1`, ..., `sim100`.
#'
#' Conditional draws have, at every cell, the kriging prediction of
#' [predict.tavo_fit()] as their mean and its variance as their variance, and
#' between cells the kriging covariance (with the share of the GLS trend's
#' uncertainty for a fitted trend). Unconditional draws have the fitted trend
#' (or the known mean) as their mean and the model's covariance.
#'
#' @section Methods:
#' * `"exact"`: the Cholesky factor of the cells' joint covariance (given the
#'   data: the kriging covariance, from the factor of the data covariance
#'   that [predict.tavo_fit()] also uses), one triangular product per draw.
#'   Its memory grows with the square of the cells, its time with their cube.
#' * `"local"`: sequential simulation, as gstat's: the cells are visited
#'   along a random path and each is drawn from the kriging of its `nmax`
#'   nearest among the data (when conditional) and the cells drawn before,
#'   found with a k-d tree in the model's distance (of a nested model, its
#'   first structure's). A path, and with it every cell's neighbourhood and
#'   kriging weights, serves a pair of draws (draws 1-2, 3-4, ...), so that
#'   the errors of a neighbourhood are not shared by many draws; the weights
#'   are computed in parallel, the draws in parallel. Given the data, the
#'   draws are about the fit's GLS trend by default (see `trend`). The
#'   moments approach those of the exact method as `nmax` grows, and equal
#'   them when `nmax` covers every datum and cell.
#' * `"circulant"`: for cells on a regular grid (a data frame, sf or sp object
#'   whose two projected coordinates lie on a lattice, which may have holes,
#'   and which the data sites may stretch beyond the cells):
#'   unconditional draws on the lattice by circulant embedding with FFTs,
#'   two draws per transform, made conditional by kriging the residuals at
#'   the data. The draws at the data sites come from the simple kriging of
#'   the 4 x 4 lattice nodes around each (exact for sites on nodes, a close
#'   approximation on a grid fine beside the range). Conditioning krigs
#'   globally, or locally with `nmax`, as [predict.tavo_fit()] does. When the
#'   embedding's spectrum has negative parts, the torus is doubled once; if
#'   they remain they are set to 0 with a warning giving their share.
#' * `"auto"` (the default): `"local"` for a Vecchia fit or a given `nmax`;
#'   else `"exact"` for at most 2000 cells; else `"circulant"` on a grid
#'   whose lattice the data sites do not stretch to over 64 nodes per cell and
#'   datum; else `"local"` with `nmax = 32`.
#'
#' @section The trend of local draws:
#' With `trend = "global"` (the default), local draws given the data are
#' the fit's GLS trend plus the simple kriging of the residuals from it, as
#' nearest-neighbour Gaussian-process methods draw them; each draw also
#' draws the trend's coefficients from their GLS distribution (the residuals
#' and the trend moved with them), so that the trend's uncertainty is in the
#' draws as it is in the kriging variance. The coefficients and their
#' covariance come from the fit's global system, or for a Vecchia fit from
#' its likelihood's approximation (no n x n matrix). The means of such draws
#' stay close to the global kriging prediction at a modest `nmax`.
#' `trend = "local"` re-estimates the trend from each neighbourhood (the
#' data and the cells drawn before), as gstat's local universal kriging
#' does; with few neighbours its draws stray further from the global
#' kriging. A fit with a known mean has no trend to estimate: both are the
#' same. `trend` serves the local method only: exact draws krige globally,
#' and the local kriging that conditions circulant draws (with `nmax`)
#' re-estimates the trend in each neighbourhood.
#'
#' @section The nugget:
#' As in [predict.tavo_fit()]: by default the draws are of measurements at
#' the new points (the nugget's variance included, a draw at a data site
#' equal to the datum, at a site holding several data equal to their mean);
#' with `noise_free = TRUE` they are of the noise-free process. Cells at one
#' place are one measurement there and draw one value, by every method.
#'
#' @section Random numbers:
#' `seed` works as in [stats::simulate()]: `NULL` continues R's random number
#' stream (which moves on), a number sets it for the call and restores the
#' previous state afterwards. The value carries the attribute `"seed"` as
#' stats does. Four words drawn from R's generator key the native streams of
#' each draw (and of each lattice column), so the same seed gives the same
#' draws on any number of threads, and on any number of workers.
#'
#' @section Workers:
#' With a [future::plan()] set (and future.apply installed), the draws are
#' computed in blocks of draws (of pairs, for `"local"` and `"circulant"`),
#' a few per worker, on its workers: multisession on this machine, a
#' cluster of hosts, or the jobs of a scheduler through future.batchtools
#' (see the example). What is shared by all draws is computed once in this
#' session and sent with each block: the factor of the cells' covariance for
#' `"exact"`, the GLS trend for `"local"`, the factor of the data covariance
#' for `"circulant"` draws conditioned globally. The draws are those of one
#' session, number for number, whatever the plan and its workers; an error
#' in a block stops the call with the block's own message. Set the threads
#' of the workers that share a machine (see [tavo_threads()]).
#'
#' @section Memory and progress:
#' Before it allocates, `simulate()` estimates its peak memory (the `nsim` x
#' cells draws and their copies, and the method's own: the cells' covariance
#' for `"exact"`, the torus for `"circulant"`, the local systems of `nmax`
#' neighbours on every thread for `"local"`) and refuses a request beyond
#' the memory available, as [predict.tavo_fit()] does. Progress is reported
#' over blocks of draws through progressr, and an interrupt stops the draws
#' between blocks (and, for `"local"`, between steps of about a second's
#' work per thread within a block).
#'
#' @section Errors:
#' * `newdata` missing or of another kind than [predict.tavo_fit()] takes;
#' * `nsim` not a positive whole number; `conditional` or `noise_free` not
#'   `TRUE` or `FALSE`; `nmax` not `NULL` or a number of at least 1;
#'   `trend` not `"global"` or `"local"`;
#' * with `trend = "local"`, a neighbourhood that cannot estimate the trend
#'   (named by its cell; try a larger `nmax`);
#' * `method = "circulant"` for cells that are not on a regular grid of two
#'   projected coordinates; `"exact"` with `nmax`; a Vecchia fit with another
#'   method than `"local"`;
#' * an argument that `simulate()` does not take, named, with the list of
#'   those it takes.
#'
#' @param object a fitted model, from [tavo_fit()].
#' @param nsim the number of draws.
#' @param seed `NULL`, or a number to seed R's generator with ([set.seed()]).
#' @param newdata the cells, as [predict.tavo_fit()] takes them.
#' @param conditional `TRUE` to draw given the data, `FALSE` from the model
#'   alone.
#' @param nmax the neighbours of the local method (default 32), or of the
#'   kriging that conditions circulant draws (default: all).
#' @param method `"auto"`, `"exact"`, `"local"` or `"circulant"`.
#' @param noise_free whether to draw the noise-free process.
#' @param trend for local draws given the data: `"global"` to krige the
#'   residuals from the fit's GLS trend, `"local"` to re-estimate the trend
#'   in each neighbourhood (gstat's way). See "The trend of local draws".
#' @param ... not used; an argument given here is refused.
#' @return `newdata` with the columns `sim1`, ..., `simN` added (a data frame
#'   stays a data frame, sf stays sf, sp stays sp; a stars or terra grid
#'   gives a grid of the draws alone), `NA` at the cells that
#'   [predict.tavo_fit()] leaves `NA`, and the attribute `"seed"`.
#' @seealso [predict.tavo_fit()], whose moments conditional draws share.
#' @examples
#' if (requireNamespace("sp", quietly = TRUE)) {
#'   data(meuse, package = "sp")
#'   data(meuse.grid, package = "sp")
#'   fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#'   sims <- simulate(fit, nsim = 4, seed = 1, newdata = meuse.grid, nmax = 30)
#'   head(sims[, c("x", "y", "sim1", "sim2")])
#' }
#' \dontrun{
#' # 1000 draws as jobs of a Slurm cluster, TAVO installed where they run:
#' # future.batchtools' own Slurm template (or the path of one's own), its
#' # `resources` passed to sbatch; each block of draws is a job, at most 20
#' # queued at a time
#' library(future)
#' plan(future.batchtools::batchtools_slurm, template = "slurm", workers = 20,
#'      resources = list(`cpus-per-task` = 8, mem = "8G", time = "01:00:00"))
#' sims <- simulate(fit, nsim = 1000, seed = 1, newdata = meuse.grid, nmax = 30)
#' plan(sequential)
#' }
#' @importFrom stats simulate
#' @export
simulate.tavo_fit <- function(object, nsim = 1, seed = NULL, newdata, conditional = TRUE,
                              nmax = NULL, method = c("auto", "exact", "local", "circulant"),
                              noise_free = FALSE, trend = c("global", "local"), ...) {
  .refuse_arguments(list(...), "simulate()", .simulate_arguments)
  if (missing(newdata)) {
    .fail(NULL, "`newdata` is missing: give the cells as a data frame with the coordinate columns of ",
                "the fit, or as an sf or sp object")
  }
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 || nsim != floor(nsim) ||
      nsim > .Machine$integer.max) {
    .fail(NULL, "`nsim` must be a positive whole number of draws")
  }
  nsim <- as.integer(nsim)
  .check_flag(conditional, "conditional")
  .check_flag(noise_free, "noise_free")
  method <- .simulation_method_arg(method)
  trend_form <- .trend_form_arg(trend)
  if (!is.null(nmax) && (!is.numeric(nmax) || length(nmax) != 1L || is.na(nmax) || nmax < 1)) {
    .fail(NULL, sprintf("`nmax` must be NULL or a number of at least 1, not %s",
                        paste(deparse(nmax), collapse = " ")))
  }
  # cells outside a grid's area, or with missing coordinates or trend
  # variables, are left NA (as predict() leaves them)
  cells <- .new_cells(object, newdata, fun = "simulate()", what = "the draws are")
  points <- cells$points[cells$keep, , drop = FALSE]
  storage.mode(points) <- "double"
  cell_trend <- cells$trend[cells$keep, , drop = FALSE]
  storage.mode(cell_trend) <- "double"
  m <- nrow(points)
  spacetime <- .cov_is_spacetime(object$params)
  lattice <- if (method %in% c("auto", "circulant")) {
    (if (spacetime) .st_lattice_of else .lattice_of)(object, points, conditional)
  }
  method <- (if (spacetime) .st_choose_simulation else .choose_simulation)(object, method, m, nmax,
                                                                             lattice)

  rng <- .simulation_seed(seed)
  if (!is.null(rng$saved)) on.exit(assign(".Random.seed", rng$saved, envir = globalenv()))
  rng_state <- rng$state
  key <- floor(stats::runif(4) * 2^32)

  .check_memory(.simulation_memory(object, method, m, nsim, lattice, conditional, .thread_count(),
                                   nmax_local = if (is.null(nmax)) 32 else nmax,
                                   global_trend = trend_form == "global"),
                "the simulation",
                if (method == "exact") {
                  "try method = \"local\" (with `nmax`), or fewer cells or draws at a time"
                } else if (method == "local") {
                  "try a smaller `nmax`, or fewer cells or draws at a time"
                } else if (method == "circulant" &&
                           .torus_nodes(lattice) > as.numeric(m) * nsim) {
                  # the torus, not the draws, is what does not fit
                  sprintf(paste("the lattice spans the cells and the data sites (%s nodes):",
                                "try method = \"local\""), .lattice_extent(lattice))
                } else {
                  "try fewer cells or draws at a time"
                })
  # cells at a site holding several data are their mean, as predict() takes
  # them; the others are drawn
  fixed <- if (conditional && !noise_free) .cells_at_repeated_sites(object, points) else NULL
  drawn <- setdiff(seq_len(m), fixed$row)
  if (length(fixed$row)) {
    points <- points[drawn, , drop = FALSE]
    cell_trend <- cell_trend[drawn, , drop = FALSE]
    for (axis in intersect(c("i", "j", "k"), names(lattice))) lattice[[axis]] <- lattice[[axis]][drawn]
  }
  values <- if (!length(drawn)) matrix(0, 0, nsim) else if (spacetime) {
    .simulate_spacetime(method, object, points, cell_trend, nsim, key, conditional, noise_free, nmax,
                        trend_form, lattice)
  } else switch(method,
    exact = .simulate_exact(object, points, cell_trend, nsim, key, conditional, noise_free),
    local = .simulate_local(object, points, cell_trend, nsim, key, conditional, noise_free,
                            if (is.null(nmax)) 32 else nmax, trend_form),
    circulant = .simulate_circulant(object, points, cell_trend, nsim, key, conditional, noise_free,
                                    nmax, lattice))
  if (length(fixed$row)) {
    all <- matrix(fixed$value, m, nsim)
    all[drawn, ] <- values
    values <- all
  }
  columns <- stats::setNames(lapply(seq_len(nsim), function(k) values[, k]),
                             paste0("sim", seq_len(nsim)))
  out <- .cells_output(cells, columns)
  attr(out, "seed") <- rng_state
  out
}

# The seed as stats::simulate() takes it: the state the value reports, and
# the state to restore when leaving (NULL when `seed` is NULL).
.simulation_seed <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(state = get(".Random.seed", envir = globalenv()), saved = NULL))
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())), saved = saved)
}

.simulation_methods <- c("auto", "exact", "local", "circulant")

.simulate_arguments <- c("nsim", "seed", "newdata", "conditional", "nmax", "method", "noise_free",
                         "trend")

# The trend of local draws: the fit's GLS trend ("global") or gstat's
# re-estimation from each neighbourhood ("local").
.trend_forms <- c("global", "local")

.trend_form_arg <- function(trend) {
  if (identical(trend, .trend_forms)) return("global")
  if (is.character(trend) && length(trend) == 1L && !is.na(trend) && trend %in% .trend_forms) {
    return(trend)
  }
  .fail(NULL, sprintf(paste0("`trend` must be \"global\" (the fit's GLS trend) or \"local\" ",
                             "(re-estimated in each neighbourhood), not %s"),
                      paste(deparse(trend), collapse = " ")))
}

.simulation_method_arg <- function(method) {
  if (identical(method, .simulation_methods)) return("auto")
  if (is.character(method) && length(method) == 1L && !is.na(method) &&
      method %in% .simulation_methods) {
    return(method)
  }
  .fail(NULL, sprintf("`method` must be one of %s, not %s",
                      paste0("\"", .simulation_methods, "\"", collapse = ", "),
                      paste(deparse(method), collapse = " ")))
}

# At most this many cells go to the exact method by default.
.exact_cells <- 2000

.choose_simulation <- function(object, method, m, nmax, lattice) {
  if (.is_vecchia(object)) {
    if (method %in% c("exact", "circulant")) {
      .fail(NULL, sprintf(paste0("a Vecchia fit simulates with method = \"local\" (its data are too ",
                                 "many for one factor), not \"%s\""), method))
    }
    return("local")
  }
  if (method == "exact" && !is.null(nmax)) {
    .fail(NULL, "`nmax` serves method = \"local\" and \"circulant\" (to condition by local kriging), ",
                "not \"exact\"")
  }
  if (method == "circulant" && is.null(lattice)) {
    .fail(NULL, "method = \"circulant\" needs cells on a regular grid of two projected coordinates; ",
                "these are not: use method = \"exact\" or \"local\"")
  }
  if (method != "auto") return(method)
  if (!is.null(nmax)) return("local")
  if (m <= .exact_cells) return("exact")
  # a lattice that the data sites stretch far beyond the cells costs more
  # than the local draws
  if (!is.null(lattice) && !isTRUE(lattice$nx * lattice$ny > 64 * (m + object$n))) {
    return("circulant")
  }
  "local"
}

# The regular lattice that holds the cells (and the data sites, for
# conditional draws): its origin, spacings and node counts, and the cells'
# node indices (1-based); NULL when the cells are not on one.
.lattice_of <- function(object, points, conditional) {
  if (ncol(points) != 2L || nrow(points) < 2L || isTRUE(object$params[["distance"]] == 2)) {
    return(NULL)
  }
  ax <- .lattice_axis(points[, 1])
  ay <- .lattice_axis(points[, 2])
  if (is.null(ax) || is.null(ay)) return(NULL)
  # a lattice far larger than the cells (scattered points that happen to
  # share a spacing) is no grid; data sites beyond the cells may stretch it
  if ((max(ax$index) + 1) * (max(ay$index) + 1) > 64 * nrow(points)) return(NULL)
  # equal spacings read as equal (a grid's rounding aside)
  lattice <- list(x0 = ax$origin, y0 = ay$origin, dx = ax$step, dy = ay$step,
                  i = ax$index, j = ay$index)
  if (conditional && object$n > 0) {
    # the lattice reaches the data sites, which are drawn from the nodes around them
    lo <- floor(c((min(object$points[, 1]) - lattice$x0) / lattice$dx,
                  (min(object$points[, 2]) - lattice$y0) / lattice$dy))
    lo <- pmin(lo, 0)
    lattice$x0 <- lattice$x0 + lo[1] * lattice$dx
    lattice$y0 <- lattice$y0 + lo[2] * lattice$dy
    lattice$i <- lattice$i - lo[1]
    lattice$j <- lattice$j - lo[2]
    hi <- ceiling(c((max(object$points[, 1]) - lattice$x0) / lattice$dx,
                    (max(object$points[, 2]) - lattice$y0) / lattice$dy))
  } else {
    hi <- c(0, 0)
  }
  lattice$nx <- max(max(lattice$i), hi[1]) + 1
  lattice$ny <- max(max(lattice$j), hi[2]) + 1
  lattice
}

# The nodes of a lattice along one coordinate that hold the values `v`: the
# first, the spacing and the values' node indices (0-based); NULL when they
# are not on one.
.lattice_axis <- function(v) {
  u <- sort(unique(v))
  if (length(u) < 2L) return(NULL)
  step <- min(diff(u))
  index <- (v - u[1]) / step
  if (any(abs(index - round(index)) > 1e-6)) return(NULL)
  list(origin = u[1], step = step, index = round(index))
}

# ---- memory ---------------------------------------------------------------------

# The peak memory of `nsim` draws at m cells, in bytes: the draws on their way
# to R, the factor of the data covariance when a global kriging conditions
# them, and what the method holds itself.
.simulation_memory <- function(object, method, m, nsim, lattice, conditional, threads,
                               nmax_local = 32, global_trend = TRUE) {
  double <- 8
  n <- as.numeric(object$n)
  m <- as.numeric(m)
  nsim <- as.numeric(nsim)
  out <- m * nsim * double * 3  # the native result, the columns, the output object
  # the factor of the data covariance, when a global kriging (or the GLS
  # trend of an exact fit's local draws) needs it first
  p <- if (is.null(object$X)) 0L else ncol(object$X)
  trend_needs <- method == "local" && global_trend && p > 0L && !.is_vecchia(object)
  global <- conditional && (method != "local" || trend_needs) && !.system_cached(object)
  factor <- if (global) 2 * n * n * double else 0
  own <- switch(method,
    exact = 3 * m * m * double + (if (conditional) n * m * double else 0) + m * nsim * double,
    local = .sequential_memory(n, m, nsim, nmax_local, p, threads),
    circulant = {
      torus <- .torus_nodes(lattice)
      torus * 24 + (if (conditional) (n * nsim + min(m, 2^20 / max(n, 1)) * n) * double else 0)
    })
  out + own + factor
}

# What sequential draws hold, as src/simulation.cpp allocates it: the k-d
# tree of data and cells; each thread's local system of k = nmax neighbours
# (k x k and its trend columns); the weights of a step's systems (at most
# 4096, and about a second's work per thread); and the paths of a batch
# (a rank and a flag per cell, at most 2^22 of them).
.sequential_memory <- function(n, m, nsim, nmax, p, threads) {
  double <- 8
  k <- min(nmax, n + m)
  systems <- threads * (k * k + k * (p + 4) + p * p) * double
  work <- k * k * (k / 3 + 20) + 1
  step <- max(1, min(4096, threads * floor(1e9 / work))) * (k * 12 + 2 * double)
  paths <- min(2^22, nsim * m) * 9
  (n + m) * 2 * 2 * double + systems + step + paths
}

# ---- the methods ------------------------------------------------------------------

# The draws in blocks in this session, one progress step each: `draw(first,
# count)` gives an m x count matrix of draws first + 1, ..., first + count.
# The blocks start at multiples of `multiple`: the lattice draws come in
# pairs, and sequential draws share a path in pairs. .draw_tasks() (in
# R/parallel.R) computes them on the workers of a future plan.
.draw_blocks <- function(m, nsim, draw, multiple = 1L) {
  blocks <- .draw_block_list(nsim, multiple, workers = FALSE)
  step <- .progress_steps(length(blocks), "simulated draws")
  values <- matrix(0, m, nsim)
  for (block in blocks) {
    values[, block$first + seq_len(block$count)] <- draw(block$first, block$count)
    step()
  }
  values
}

# The mean of unconditional draws: the fitted trend, or the known mean.
.unconditional_mean <- function(object, trend) {
  if (!is.null(object$mean)) return(rep(as.double(object$mean), nrow(trend)))
  if (ncol(trend) == 0L) return(rep(0, nrow(trend)))
  beta <- object$beta
  if (is.null(beta) || anyNA(beta)) beta <- .global_system(object)$beta
  as.vector(trend %*% beta)
}

.simulation_call <- function(expr) {
  tryCatch(expr, error = function(e) .fail(NULL, conditionMessage(e)))
}

.simulate_exact <- function(object, points, trend, nsim, key, conditional, noise_free) {
  m <- nrow(points)
  if (conditional) {
    system <- .global_system(object)
    offset <- if (is.null(object$mean)) 0 else object$mean
    # the trend on the system's well-conditioned basis, as predict() takes it
    basis <- system$basis
    exact <- .simulation_call(.Call(`_TAVO_simulate_exact`, object$params, object$points,
                                    system$factor, system$weights, object$X %*% basis,
                                    as.double(system$beta_basis), as.double(offset), points,
                                    trend %*% basis, numeric(0), TRUE, noise_free))
  } else {
    exact <- .simulation_call(.Call(`_TAVO_simulate_exact`, object$params, matrix(0, 0, ncol(points)),
                                    matrix(0, 0, 0), numeric(0), matrix(0, 0, 0), numeric(0), 0,
                                    points, trend, .unconditional_mean(object, trend), FALSE,
                                    noise_free))
  }
  # the factor of the cells' covariance (m x m) travels to a worker once; a
  # draw from it costs about as many flops as it has entries
  .draw_tasks(m, nsim, .exact_draw_task, list(mean = exact$mean, upper = exact$upper, key = key),
              per_worker = 1L)$values
}

.simulate_local <- function(object, points, trend, nsim, key, conditional, noise_free, nmax,
                            trend_form = "global") {
  m <- nrow(points)
  cell_mean <- if (conditional) numeric(m) else .unconditional_mean(object, trend)
  mean <- if (conditional) .local_mean(object) else 0
  # the trend on a well-conditioned basis of its columns, as predict()
  basis <- .trend_basis(object$X)
  X <- object$X %*% basis
  trend <- trend %*% basis
  values <- object$y
  factor <- NULL
  if (conditional && trend_form == "global" && ncol(X) > 0L) {
    # simple kriging of the residuals from the GLS trend, each draw with its
    # own draw of the trend's coefficients
    gls <- .gls_trend(object, X)
    values <- object$y - drop(X %*% gls$beta)
    cell_mean <- drop(trend %*% gls$beta)
    factor <- gls$factor
  }
  input <- list(params = object$params, data_points = object$points, values = values, X = X,
                mean = as.double(mean), points = points, trend = trend, cell_mean = cell_mean,
                nmax = as.double(nmax), conditional = conditional, noise_free = noise_free,
                key = key, factor = factor)
  .draw_tasks(m, nsim, .local_draw_task, input, multiple = 2L)$values
}

# The GLS trend of a fit on the basis of X (its columns, X = object$X A):
# the coefficients and the upper factor U of their covariance (U'U =
# (X' C^-1 X)^-1), exact from the fit's global system, or for a Vecchia fit
# from its approximate likelihood's sums (no n x n matrix).
.gls_trend <- function(object, X) {
  gls <- .gls_estimate(object, X, "simulate()", exact_up_to = Inf)
  list(beta = as.double(gls$beta), factor = chol(gls$cov))
}

.simulate_circulant <- function(object, points, trend, nsim, key, conditional, noise_free, nmax,
                                lattice) {
  m <- nrow(points)
  sites <- if (conditional) object$points else matrix(0, 0, ncol(points))
  cell_mean <- if (conditional) NULL else .unconditional_mean(object, trend)
  # a draw at a data site equals the datum, as the kriging there does
  at_site <- if (conditional && !noise_free) .rows_at(points, object$points) else integer(0)
  # cells at one place draw one value (one node and one nugget's noise), as
  # the exact and the local draws do
  repeats <- .duplicated_pairs(points)
  input <- list(params = object$params, lattice = lattice, sites = sites, noise_free = noise_free,
                key = key, conditional = conditional, cell_mean = cell_mean, repeats = repeats)
  drawn <- .draw_tasks(m, nsim, .circulant_draw_task, input, multiple = 2L)
  values <- drawn$values
  clipped <- max(0, vapply(drawn$parts, function(part) part$clipped, numeric(1)))
  if (conditional) {
    # the residuals at the data of all draws kriged at once here: one product
    # over every column is several times faster than one per block
    at_data <- matrix(0, nrow(sites), nsim)
    for (part in drawn$parts) at_data[, part$columns] <- part$at_data
    values <- values + .krige_columns(object, points, trend, object$y - at_data, nmax, noise_free)
    if (length(at_site)) values[at_site[, 1], ] <- object$y[at_site[, 2]]
  }
  .warn_clipped(clipped)
  values
}

# The warning of a circulant embedding whose spectrum had negative parts,
# `clipped` their share.
.warn_clipped <- function(clipped) {
  if (clipped > 0) {
    .warn(NULL, sprintf(paste0("the circulant embedding of the covariance is not positive definite ",
                               "on this grid: %.2g%% of its spectrum was set to 0, so the draws' ",
                               "covariance is approximate; try method = \"local\""), 100 * clipped))
  }
}

# Pairs (cell row, data row) of cells at the place of a datum.
.rows_at <- function(points, sites) {
  hit <- match(.place_key(points), .place_key(sites))
  cells <- which(!is.na(hit))
  cbind(cells, hit[cells])
}

# The kriging predictions at `points` of each column of V (n x b) as the data,
# in the fit's form: globally from the fit's factor, or from the nmax
# nearest.
.krige_columns <- function(object, points, trend, V, nmax, noise_free) {
  m <- nrow(points)
  if (!is.null(nmax)) {
    mean <- .local_mean(object)
    basis <- .trend_basis(object$X)
    return(.simulation_call(.Call(`_TAVO_simulate_condition`, object$params, object$points,
                                  object$X %*% basis, as.double(mean), points, trend %*% basis,
                                  as.double(nmax), noise_free, V)))
  }
  system <- .global_system(object)
  L <- system$factor
  offset <- if (is.null(object$mean)) 0 else object$mean
  Z <- forwardsolve(L, V - offset)
  beta <- NULL
  trend <- trend %*% system$basis
  if (ncol(object$X) > 0L) {
    Q <- forwardsolve(L, object$X %*% system$basis)
    beta <- solve(crossprod(Q), crossprod(Q, Z))
    Z <- Z - Q %*% beta
  }
  W <- backsolve(L, Z, upper.tri = FALSE, transpose = TRUE)
  params <- object$params
  if (noise_free) params[["nugget"]] <- 0
  block <- max(1L, floor(2^22 / max(object$n, 1)))
  out <- matrix(offset, m, ncol(V))
  for (first in seq(1L, m, by = block)) {
    rows <- first:min(m, first + block - 1L)
    K <- .cov_matrix(params, object$points, points[rows, , drop = FALSE])
    part <- K %*% W
    if (!is.null(beta)) part <- part + trend[rows, , drop = FALSE] %*% beta
    out[rows, ] <- out[rows, ] + part
  }
  out
}
