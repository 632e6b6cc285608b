# Cosimulation of several variables with a linear model of coregionalisation
# (R/multivariate.R), conditioned by the cokriging of R/cokriging.R.

# ---- cosimulation ------------------------------------------------------------------------

#' Cosimulation with a fit of several variables
#'
#' `simulate()` of a fit of several variables draws every variable at the
#' new points jointly: unconditional draws around the fitted trends (or the
#' known means) with the model's direct and cross covariances, or
#' conditional ones, whose mean is the cokriging prediction of [predict()]
#' and whose covariances are those of the cokriging errors (the GLS trend's
#' uncertainty included). Heterotopic data (a variable measured at some
#' sites only) condition the draws as they cokrige.
#'
#' @section Methods:
#' * `"exact"`: one Cholesky factor of the covariance of all the draws'
#'   values (and of the data, given them), conditioned by cokriging. Its
#'   memory grows with the square of cells times variables.
#' * `"local"`: sequential cosimulation. Each draw visits the cells along a
#'   random path of its own and draws all the variables of a cell at once
#'   from their simple cokriging from the `nmax` nearest observations of each
#'   variable (Euclidean distance) among the data and the cells drawn
#'   before, the cokriging covariance's positive semidefinite square root
#'   spreading the draw. Given the data the draws are about the fit's GLS
#'   trend, each draw with its own draw of the trend's coefficients from
#'   their GLS distribution, so that conditional draws have the universal
#'   cokriging's moments when `nmax` covers every datum and cell. The draws
#'   run in parallel.
#' * `"circulant"`: cells on a regular grid of two projected coordinates.
#'   The model is a sum of structures, each a sill matrix \eqn{S_k}{S_k}
#'   times one correlation: each structure draws independent fields of that
#'   correlation on the lattice by circulant embedding (one per positive
#'   eigenvalue of \eqn{S_k}{S_k}), mixed by the square root
#'   \eqn{V \Lambda^{1/2}}{V Lambda^(1/2)} of its eigendecomposition (sill
#'   matrices may be singular), the nugget's noise mixed alike and shared by
#'   cells and data at one place; the draws at the data sites come from the
#'   4 x 4 lattice nodes around each, as for one variable, and conditioning
#'   cokriges the data's differences from them globally. Models whose
#'   embedding is not positive definite (their correlation oscillates) are
#'   refused.
#' * `"auto"` (the default): `"local"` with a given `nmax`; else `"exact"`
#'   for at most 2000 values (cells times variables); else `"circulant"` on
#'   a grid for a model without oscillating structures; else `"local"` with
#'   `nmax = 16`.
#'
#' Cells at one place draw one value of each variable, by every method.
#' `seed` works as in [stats::simulate()]; the draws depend on it and never
#' on the number of threads.
#'
#' @param object a fit of several variables.
#' @param nsim the number of draws.
#' @param seed as for [stats::simulate()].
#' @param newdata the cells, as `predict()` takes them.
#' @param conditional whether the draws honour the data.
#' @param nmax for `"local"`, the neighbours of each variable (default 16).
#' @param method `"auto"`, `"exact"`, `"local"` or `"circulant"`.
#' @param ... nothing: an argument not listed here is refused by name.
#' @return `newdata` with the columns `<variable>.sim1`, ... for every
#'   variable, and the attribute `"seed"`.
#' @export
simulate.tavo_mfit <- function(object, nsim = 1, seed = NULL, newdata, conditional = TRUE,
                               nmax = NULL, method = c("auto", "exact", "local", "circulant"),
                               ...) {
  .refuse_arguments(list(...), "simulate()", c("nsim", "seed", "newdata", "conditional", "nmax",
                                               "method"))
  if (missing(newdata)) {
    .fail(NULL, "`newdata` is missing: give the cells as a data frame with the coordinate columns of ",
                "the fit, or as an sf or sp object")
  }
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 || nsim != floor(nsim)) {
    .fail(NULL, "`nsim` must be a positive whole number of draws")
  }
  nsim <- as.integer(nsim)
  .check_flag(conditional, "conditional")
  method <- .simulation_method_arg(method)
  if (!is.null(nmax) && (!is.numeric(nmax) || length(nmax) != 1L || is.na(nmax) || nmax < 1)) {
    .fail(NULL, sprintf("`nmax` must be NULL or a number of at least 1, not %s",
                        paste(deparse(nmax), collapse = " ")))
  }
  input <- .new_points(object, newdata)
  trends <- .variable_trends(object, input$df)
  keep <- !input$empty & stats::complete.cases(input$points) &
    Reduce(`&`, lapply(trends, stats::complete.cases))
  p <- length(object$variables)
  points <- input$points[keep, , drop = FALSE]
  storage.mode(points) <- "double"
  trend_rows <- lapply(trends, function(X) X[keep, , drop = FALSE])
  # cells at one place draw one value
  place <- .place_key(points)
  first <- !duplicated(place)
  cells <- points[first, , drop = FALSE]
  cell_trends <- lapply(trend_rows, function(X) X[first, , drop = FALSE])
  method <- .choose_cosimulation(object, method, cells, nmax, conditional)
  rng <- .simulation_seed(seed)
  if (!is.null(rng$saved)) on.exit(assign(".Random.seed", rng$saved, envir = globalenv()))
  rng_state <- rng$state
  sims <- switch(method,
    exact = .cosimulate_exact(object, cells, cell_trends, nsim, conditional),
    local = .cosimulate_local(object, cells, cell_trends, nsim, conditional,
                              if (is.null(nmax)) .cosimulation_nmax else nmax),
    circulant = .cosimulate_circulant(object, cells, cell_trends, nsim, conditional))
  m <- nrow(cells)
  rows <- match(place, place[first])
  columns <- list()
  for (a in seq_len(p)) for (k in seq_len(nsim)) {
    columns[[sprintf("%s.sim%d", object$variables[a], k)]] <- unname(sims[(a - 1L) * m + rows, k])
  }
  out <- .cells_output(list(input = input, keep = keep), columns)
  attr(out, "seed") <- rng_state
  out
}

# The neighbours of each variable of local cosimulation by default.
.cosimulation_nmax <- 16

# The method of simulate() of several variables, its values counted as
# cells times variables; the lattice of "circulant" checked here.
.choose_cosimulation <- function(object, method, cells, nmax, conditional) {
  if (method == "exact" && !is.null(nmax)) {
    .fail(NULL, "`nmax` serves method = \"local\" of several variables, not \"exact\"")
  }
  sites <- list(params = object$lmc$params, points = object$data$points,
                n = if (conditional) object$n else 0L)
  models <- .cov_catalogue()$models
  family <- .cov_slots(object$lmc$params)[, "family"]
  unsafe <- which(!models$circulant_safe[family])
  lattice <- if (method == "circulant" || (method == "auto" && !length(unsafe))) {
    .lattice_of(sites, cells, conditional)
  }
  method <- .choose_simulation(sites, method, nrow(cells) * length(object$variables), nmax, lattice)
  if (method == "circulant") {
    if (!is.null(nmax)) {
      .fail(NULL, "method = \"circulant\" conditions its draws by global cokriging; drop `nmax`, ",
                  "or use method = \"local\"")
    }
    if (length(unsafe)) {
      .fail(NULL, sprintf(paste0("method = \"circulant\" needs structures whose circulant embedding ",
                                 "is positive definite; structure %d (\"%s\") oscillates: use ",
                                 "method = \"exact\" or \"local\""),
                          unsafe[1], models$name[family[unsafe[1]]]))
    }
  }
  method
}

# The mean of unconditional draws of the m cells, variable by variable: the
# fitted trends, or the known means.
.cosimulation_mean <- function(object, trends, m) {
  if (!is.null(object$mean)) return(rep(object$mean, each = m))
  as.vector(.block_trend(trends, object$variables) %*% .cokriging_system(object)$beta)
}

# The data centred by the known means (none for a fitted trend).
.centred_data <- function(object) {
  md <- object$data
  if (is.null(object$mean)) md$y else md$y - object$mean[md$var]
}

.cosimulate_exact <- function(object, cells, trends, nsim, conditional) {
  md <- object$data
  p <- length(object$variables)
  m <- nrow(cells)
  targets <- cells[rep(seq_len(m), p), , drop = FALSE]
  target_var <- rep(seq_len(p), each = m)
  size <- as.numeric(m) * p + if (conditional) object$n else 0
  .check_memory(8 * 3 * size^2, "the cosimulation", "try fewer cells at a time", fun = "simulate()")
  all_points <- if (conditional) rbind(md$points, targets) else targets
  all_var <- if (conditional) c(md$var, target_var) else target_var
  K <- .lmc_matrix(object$lmc, all_points, all_var, symmetric = TRUE)
  R <- tryCatch(chol(K + diag(1e-10 * max(diag(K)), nrow(K))), error = function(e) {
    .fail("simulate()", "the covariance of the draws is not positive definite; drop duplicated cells")
  })
  draws <- crossprod(R, matrix(stats::rnorm(nrow(K) * nsim), nrow(K)))
  if (!conditional) return(draws + .cosimulation_mean(object, trends, m))
  data_rows <- seq_len(object$n)
  condition <- .cokriging_conditioner(object, targets, target_var, trends)
  condition(draws[-data_rows, , drop = FALSE], draws[data_rows, , drop = FALSE])
}

# Unconditional draws made conditional: the cokriging of the data plus each
# draw's own cokriging error (its value at the cells less the cokriging of
# its values at the data). The cokriging weights are computed once, for
# every block of draws: conditioner(at_cells, at_data).
.cokriging_conditioner <- function(object, targets, target_var, trends) {
  md <- object$data
  system <- .cokriging_system(object)
  W <- .Call(`_TAVO_lmc_solve`, system$L, .lmc_matrix(object$lmc, targets, target_var, md$points,
                                                      md$var))
  X0 <- if (!is.null(system$beta)) .block_trend(trends, object$variables)
  # the cokriging predictions at the targets of the columns of `values`
  # taken as the data (centred by the known means, if any)
  cokrige <- function(values) {
    z <- .Call(`_TAVO_lmc_solve`, system$L, values)
    if (is.null(system$beta)) return(crossprod(W, z))
    beta <- solve(system$information, crossprod(system$Xw, z))
    crossprod(W, z - system$Xw %*% beta) + X0 %*% beta
  }
  kriged <- as.vector(cokrige(matrix(.centred_data(object))))
  if (!is.null(object$mean)) kriged <- kriged + object$mean[target_var]
  function(at_cells, at_data) kriged + at_cells - cokrige(at_data)
}

.cosimulate_local <- function(object, cells, trends, nsim, conditional, nmax) {
  md <- object$data
  lmc <- object$lmc
  p <- length(object$variables)
  m <- nrow(cells)
  key <- floor(stats::runif(4) * 2^32)
  data_points <- if (conditional) md$points else matrix(0, 0, ncol(cells))
  data_var <- if (conditional) md$var else integer(0)
  .check_memory(8 * (3 * as.numeric(m) * p * nsim + .thread_count() * (p * min(nmax, 1e6))^2 +
                       as.numeric(m) * p * min(nmax, object$n) * 2),
                "the cosimulation", "try a smaller `nmax`, or fewer cells or draws at a time",
                fun = "simulate()")
  centred <- .centred_data(object)
  system <- if (conditional && is.null(object$mean)) .cokriging_system(object) else NULL
  X0 <- if (is.null(object$mean)) .block_trend(trends, object$variables) else NULL
  if (!conditional) mean <- .cosimulation_mean(object, trends, m)
  # each draw's trend coefficients from their GLS distribution about the estimate
  U <- if (!is.null(system) && ncol(md$X)) chol(solve(system$information)) else NULL
  # every thread has a draw of each block
  .draw_blocks(m * p, nsim, multiple = .thread_count(), function(first, count) {
    beta <- NULL
    if (!conditional) {
      values <- matrix(0, 0, count)
    } else if (!is.null(U)) {
      beta <- as.vector(system$beta) + crossprod(U, matrix(stats::rnorm(nrow(U) * count), nrow(U)))
      values <- centred - md$X %*% beta
    } else {
      values <- matrix(centred, object$n, count)
    }
    draws <- .simulation_call(.Call(`_TAVO_lmc_simulate_local`, data_points, as.integer(data_var),
                                    lmc$params, lmc$sills, lmc$nugget, values, cells,
                                    as.double(nmax), key, as.double(first), as.double(count)))
    if (!conditional) return(draws + mean)
    if (!is.null(beta)) return(draws + X0 %*% beta)
    if (!is.null(object$mean)) return(draws + rep(object$mean, each = m))
    draws
  })
}

.cosimulate_circulant <- function(object, cells, trends, nsim, conditional) {
  md <- object$data
  lmc <- object$lmc
  p <- length(object$variables)
  m <- nrow(cells)
  lattice <- .lattice_of(list(params = lmc$params, points = md$points, n = object$n), cells,
                         conditional)
  grid <- c(lattice$x0, lattice$y0, lattice$dx, lattice$dy, lattice$nx, lattice$ny)
  sites <- if (conditional) md$points else matrix(0, 0, 2)
  slots <- .cov_slots(lmc$params)
  # each structure's fields, one per positive eigenvalue of its sill matrix
  mixes <- lapply(seq_len(nrow(slots)), function(s) .psd_root(lmc$sills[, , s]))
  keys <- lapply(mixes, function(A) lapply(seq_len(ncol(A)), function(j) floor(stats::runif(4) * 2^32)))
  nugget_root <- .psd_root(lmc$nugget)
  # the nugget's noise, one per place of the cells and the data
  places <- c(.place_key(cells), if (conditional) .place_key(md$points))
  place <- match(places, unique(places))
  .check_memory(8 * (24 * lattice$nx * lattice$ny + 4 * as.numeric(m) * p * nsim +
                       as.numeric(object$n) * m * p),
                "the cosimulation", "try method = \"local\", or fewer cells or draws at a time",
                fun = "simulate()")
  clipped <- 0
  targets <- cells[rep(seq_len(m), p), , drop = FALSE]
  target_var <- rep(seq_len(p), each = m)
  if (conditional) condition <- .cokriging_conditioner(object, targets, target_var, trends)
  values <- .draw_blocks(m * p, nsim, multiple = 2L, function(first, count) {
    at_cells <- matrix(0, m * p, count)
    at_data <- matrix(0, nrow(sites), count)
    for (s in seq_along(mixes)) {
      one <- .cov_pack(slots[s, , drop = FALSE], .cov_distance_code(lmc$params), 0)
      for (j in seq_len(ncol(mixes[[s]]))) {
        part <- .simulation_call(.Call(`_TAVO_simulate_circulant`, one, grid,
                                       as.integer(lattice$i + 1), as.integer(lattice$j + 1), sites,
                                       TRUE, keys[[s]][[j]], as.double(first), as.double(count)))
        clipped <<- max(clipped, part$clipped)
        for (a in seq_len(p)) {
          at_cells[(a - 1L) * m + seq_len(m), ] <- at_cells[(a - 1L) * m + seq_len(m), ] +
            mixes[[s]][a, j] * part$cells
        }
        if (conditional) at_data <- at_data + mixes[[s]][md$var, j] * part$data
      }
    }
    if (ncol(nugget_root)) {
      noise <- array(stats::rnorm(max(place) * ncol(nugget_root) * count),
                     c(max(place), ncol(nugget_root), count))
      for (k in seq_len(count)) {
        by_place <- matrix(noise[, , k], max(place)) %*% t(nugget_root)
        at_cells[, k] <- at_cells[, k] + by_place[cbind(place[rep(seq_len(m), p)], target_var)]
        if (conditional) at_data[, k] <- at_data[, k] + by_place[cbind(place[m + seq_len(object$n)],
                                                                       md$var)]
      }
    }
    if (!conditional) return(at_cells + .cosimulation_mean(object, trends, m))
    condition(at_cells, at_data)
  })
  .warn_clipped(clipped)
  values
}

# B with B B' = S for a positive semidefinite S, one column per positive
# eigenvalue: a Cholesky factor would fail on a singular S.
.psd_root <- function(S) {
  e <- eigen(S, symmetric = TRUE)
  positive <- e$values > 1e-12 * max(abs(e$values), 1e-300)
  e$vectors[, positive, drop = FALSE] %*% diag(sqrt(e$values[positive]), sum(positive))
}
