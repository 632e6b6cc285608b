# Cosimulation of several variables with a linear model of coregionalisation
# (R/multivariate.R), conditioned by the cokriging of R/cokriging.R.

# ---- cosimulation ------------------------------------------------------------------------

#' Cosimulation with a fit of several variables
#'
#' `simulate()` of a fit of several variables draws every variable at the
#' new points jointly, exactly (one Cholesky factor of the covariance of all
#' the draws' values): unconditional draws around the fitted trends (or the
#' known means), or conditional ones, by conditioning by cokriging, whose
#' covariances are those of the cokriging errors. The cross-covariances of
#' the draws are the model's.
#'
#' @param object a fit of several variables.
#' @param nsim the number of draws.
#' @param seed as for [stats::simulate()].
#' @param newdata the cells, as `predict()` takes them.
#' @param conditional whether the draws honour the data.
#' @param ... nothing: an argument not listed here is refused by name.
#' @return `newdata` with the columns `<variable>.sim1`, ... for every
#'   variable, and the attribute `"seed"`.
#' @export
simulate.tavo_mfit <- function(object, nsim = 1, seed = NULL, newdata, conditional = TRUE, ...) {
  .refuse_arguments(list(...), "simulate()", c("nsim", "seed", "newdata", "conditional"))
  if (missing(newdata)) {
    .fail(NULL, "`newdata` is missing: give the cells as a data frame with the coordinate columns of ",
                "the fit, or as an sf or sp object")
  }
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 || nsim != floor(nsim)) {
    .fail(NULL, "`nsim` must be a positive whole number of draws")
  }
  .check_flag(conditional, "conditional")
  input <- .new_points(object, newdata)
  trends <- .variable_trends(object, input$df)
  keep <- !input$empty & stats::complete.cases(input$points) &
    Reduce(`&`, lapply(trends, stats::complete.cases))
  md <- object$data
  p <- length(object$variables)
  m <- sum(keep)
  points <- input$points[keep, , drop = FALSE]
  targets <- points[rep(seq_len(m), p), , drop = FALSE]
  target_var <- rep(seq_len(p), each = m)
  size <- as.numeric(m) * p + if (conditional) object$n else 0
  .check_memory(8 * 3 * size^2, "the cosimulation", "try fewer cells at a time", fun = "simulate()")
  rng <- .simulation_seed(seed)
  if (!is.null(rng$saved)) on.exit(assign(".Random.seed", rng$saved, envir = globalenv()))
  rng_state <- rng$state
  all_points <- if (conditional) rbind(md$points, targets) else targets
  all_var <- if (conditional) c(md$var, target_var) else target_var
  K <- .lmc_matrix(object$lmc, all_points, all_var, symmetric = TRUE)
  R <- tryCatch(chol(K + diag(1e-10 * max(diag(K)), nrow(K))), error = function(e) {
    .fail("simulate()", "the covariance of the draws is not positive definite; drop duplicated cells")
  })
  draws <- crossprod(R, matrix(stats::rnorm(nrow(K) * nsim), nrow(K)))
  system <- .cokriging_system(object)
  trend_rows <- lapply(trends, function(X) X[keep, , drop = FALSE])
  if (conditional) {
    data_rows <- seq_len(object$n)
    at_data <- draws[data_rows, , drop = FALSE]
    values <- if (is.null(object$mean)) md$y else md$y - object$mean[md$var]
    # conditioning by cokriging: the data's cokriging plus the draw's own error
    kriged <- .cokrige_values(object, system, targets, target_var, trend_rows,
                              cbind(values, at_data))
    sims <- kriged[, 1] + draws[-data_rows, , drop = FALSE] - kriged[, -1, drop = FALSE]
    if (!is.null(object$mean)) sims <- sims + object$mean[target_var]
  } else {
    mean <- if (!is.null(object$mean)) object$mean[target_var] else
      as.vector(.block_trend(trend_rows, object$variables) %*% system$beta)
    sims <- draws + mean
  }
  columns <- list()
  for (a in seq_len(p)) for (k in seq_len(nsim)) {
    columns[[sprintf("%s.sim%d", object$variables[a], k)]] <- unname(sims[target_var == a, k])
  }
  out <- .cells_output(list(input = input, keep = keep), columns)
  attr(out, "seed") <- rng_state
  out
}

# The cokriging predictions at the targets of the columns of `values` taken
# as the data (centred by the known means, if any): the predictor of
# .cokrige_cells(), linear in the data.
.cokrige_values <- function(object, system, targets, target_var, trends, values) {
  md <- object$data
  W <- .Call(`_TAVO_lmc_solve`, system$L, .lmc_matrix(object$lmc, targets, target_var, md$points,
                                                      md$var))
  z <- .Call(`_TAVO_lmc_solve`, system$L, values)
  if (is.null(system$beta)) return(crossprod(W, z))
  beta <- solve(system$information, crossprod(system$Xw, z))
  crossprod(W, z - system$Xw %*% beta) + .block_trend(trends, object$variables) %*% beta
}
