# Cokriging with a linear model of coregionalisation (R/multivariate.R):
# global and local predictions with the covariances of their errors,
# and leave-one-site-out cross-validation; cosimulation is in R/cosimulate.R.

# ---- cokriging ----------------------------------------------------------------------

#' Cokriging with a fit of several variables
#'
#' `predict()` of a [tavo_fit()] of several variables cokriges every
#' variable at the new points from all observations of all variables:
#' ordinary or universal cokriging with the trend of each variable (its GLS
#' estimate under the linear model of coregionalisation), simple cokriging
#' with the known means of `mean`. The values equal gstat's `predict()` of
#' the `gstat()` object of the same variables and model, heterotopic data
#' included (a variable measured at some sites only).
#'
#' With a [future::plan()] set, the chunks of points (global cokriging) or
#' the points shared out a few tasks per worker (local cokriging) are
#' computed on its workers, as [predict.tavo_fit()] computes its chunks, with
#' the same numbers as in one session; the factor of the observations'
#' covariance is computed once, in this session, and sent with each chunk.
#'
#' @param object a fit of several variables.
#' @param newdata the new points: a data frame with the fit's coordinate
#'   columns (and the variables of the trends), an sf or sp object, or a
#'   stars or terra grid.
#' @param se whether to give the standard errors `<variable>.se`.
#' @param covariances whether to give the covariances of the errors of every
#'   pair of variables at each point, `cov.<a>.<b>` (gstat's names).
#' @param chunk the number of points predicted together (by global
#'   cokriging: each chunk is a task for the workers of a future plan).
#' @param coords for a data frame `newdata`, its coordinate columns when
#'   they are not named as in the fit.
#' @param nmax `Inf` for global cokriging, or the number of nearest
#'   observations of each variable that cokrige a point (gstat's `nmax` of
#'   each variable), the trends estimated from them.
#' @param ... nothing: an argument not listed here is refused by name.
#' @return `newdata` with `<variable>.pred`, `<variable>.se` for every
#'   variable, and the covariances, in the class that came in.
#' @export
predict.tavo_mfit <- function(object, newdata, se = TRUE, covariances = FALSE, chunk = NULL,
                              coords = NULL, nmax = Inf, ...) {
  .refuse_arguments(list(...), "predict()", c("newdata", "se", "covariances", "chunk", "coords",
                                              "nmax"))
  if (missing(newdata)) {
    .fail(NULL, "`newdata` is missing: give the new points as a data frame with the coordinate columns ",
                "of the fit, an sf or sp points object, or a stars or terra grid")
  }
  .check_flag(se, "se")
  .check_flag(covariances, "covariances")
  input <- .new_points(object, newdata, coords)
  trends <- .variable_trends(object, input$df)
  keep <- !input$empty & stats::complete.cases(input$points) &
    Reduce(`&`, lapply(trends, stats::complete.cases))
  m <- sum(keep)
  p <- length(object$variables)
  chunk <- if (is.null(chunk)) max(1L, floor(2^24 / (object$n * p))) else .check_chunk(chunk, object$n)
  # each thread holds the covariances of a block of 32 cells with the data
  .check_memory(8 * (object$n * p * 32 * tavo_threads() + m * p * (p + 3)), "the cokriging")
  rows <- which(keep)
  if (!is.numeric(nmax) || length(nmax) != 1L || is.na(nmax) || nmax < 1) {
    .fail(NULL, "`nmax` must be a number of at least 1, or Inf for all observations")
  }
  pieces <- .cokrige_tasks(object, input$points[rows, , drop = FALSE],
                           lapply(trends, function(X) X[rows, , drop = FALSE]), chunk, nmax,
                           se || covariances)
  pred <- do.call(rbind, lapply(pieces, `[[`, "pred"))
  variance <- do.call(rbind, lapply(pieces, `[[`, "variance"))
  columns <- list()
  v <- object$variables
  for (a in seq_len(p)) {
    columns[[paste0(v[a], ".pred")]] <- pred[, a]
    if (se) columns[[paste0(v[a], ".se")]] <- sqrt(pmax(variance[, .pair_index(a, a, p)], 0))
  }
  if (covariances) {
    for (a in seq_len(p - 1L)) for (b in (a + 1L):p) {
      columns[[sprintf("cov.%s.%s", v[a], v[b])]] <- variance[, .pair_index(a, b, p)]
    }
  }
  .cells_output(list(input = input, keep = keep), columns)
}

# The column of pair a <= b among the p (p + 1) / 2 pairs, row by row.
.pair_index <- function(a, b, p) {
  lo <- min(a, b)
  hi <- max(a, b)
  (lo - 1L) * p - (lo - 1L) * (lo - 2L) / 2 + (hi - lo + 1L)
}

# Each variable's trend matrix at the new points.
.variable_trends <- function(object, df) {
  md <- object$data
  lapply(seq_along(object$variables), function(a) {
    if (!is.null(object$mean)) return(matrix(0, nrow(df), 0))
    part <- list(X = matrix(0, 0, length(md$trend_columns[[a]]),
                            dimnames = list(NULL, md$trend_columns[[a]])),
                 terms = md$terms[[a]], xlevels = md$xlevels[[a]], contrasts = md$contrasts[[a]])
    .trend_at(part, df)
  })
}

# The factor of the observations' covariance and what every prediction
# reuses: the whitened values and trend, the GLS trend; cached on the fit.
.cokriging_system <- function(object) {
  if (!is.null(object$cache$system)) return(object$cache$system)
  md <- object$data
  K <- .lmc_matrix(object$lmc, md$points, md$var, symmetric = TRUE)
  R <- tryCatch(chol(K), error = function(e) .not_positive_definite())
  values <- if (is.null(object$mean)) md$y else md$y - object$mean[md$var]
  z <- backsolve(R, values, transpose = TRUE)
  Xw <- backsolve(R, md$X, transpose = TRUE)
  if (ncol(md$X)) {
    information <- crossprod(Xw)
    beta <- solve(information, crossprod(Xw, z))
    z <- z - Xw %*% beta
    T <- t(chol(information))
  } else {
    information <- beta <- T <- NULL
  }
  system <- list(L = t(R), z = z, Xw = Xw, beta = beta, information = information, T = T)
  object$cache$system <- system
  system
}

# Cokriging of points from the `nmax` nearest observations of each
# variable (Euclidean distance), their trends estimated from them; natively,
# cells over the threads.
.cokrige_local <- function(object, points, trends, nmax) {
  md <- object$data
  lmc <- object$lmc
  p <- length(object$variables)
  values <- if (is.null(object$mean)) md$y else md$y - object$mean[md$var]
  X <- if (is.null(object$mean)) md$X else matrix(0, length(values), 0)
  X0 <- if (is.null(object$mean)) .block_trend(trends, object$variables) else
    matrix(0, nrow(points) * p, 0)
  offset <- if (!is.null(object$mean)) unname(object$mean) else numeric(p)
  out <- .Call(`_TAVO_lmc_cokrige_local`, md$points, as.integer(md$var), lmc$params, lmc$sills,
               lmc$nugget, values, X, points, X0, offset, as.integer(min(nmax, object$n)))
  if (out$failed > 0) .not_positive_definite()
  out
}

.not_positive_definite <- function() {
  .fail(NULL, paste0("the covariance matrix of the observations is not positive definite; ",
                     "check that the sill and nugget matrices are positive definite, or add a nugget"))
}

# Predictions at m points (one column per variable) and the covariances of
# their errors (one column per pair a <= b), natively in blocks of cells.
.cokrige_cells <- function(object, system, points, trends, variances) {
  md <- object$data
  lmc <- object$lmc
  p <- length(object$variables)
  q <- ncol(md$X)
  X0 <- if (!is.null(system$beta)) .block_trend(trends, object$variables) else
    matrix(0, nrow(points) * p, 0)
  native <- list(L = system$L, z = as.vector(system$z), Xw = if (q && !is.null(system$beta))
    system$Xw else matrix(0, nrow(system$L), 0), T = system$T %||% matrix(0, 0, 0),
    beta = as.vector(system$beta %||% numeric(0)))
  offset <- if (!is.null(object$mean)) unname(object$mean) else numeric(p)
  .Call(`_TAVO_lmc_cokrige`, md$points, as.integer(md$var), lmc$params, lmc$sills, lmc$nugget,
        native, points, X0, offset, variances)
}

# ---- cross-validation -----------------------------------------------------------------

#' @rdname tavo_cv
#' @section Several variables:
#' A fit of several variables is cross-validated as gstat's `gstat.cv()`
#' does it (and equal to it): `tavo_cv(fit, variable = "Cd", remove.all =
#' FALSE)` predicts each observation of `variable` (the first variable by
#' default) with the observations of `variable` in its fold left out, the
#' other variables' observations kept, those at the same place included;
#' `remove.all = TRUE` leaves every variable out at the places of the fold.
#' `nfold` is as for one variable, its labels one per observation of
#' `variable` (leave-one-out by default). `all.residuals = TRUE` adds the
#' residuals `<variable>.residual` of every variable at the places of the
#' observations of `variable`, as gstat's `all.residuals` gives them: of a
#' variable left out there, its cross-validation residual; of one kept
#' there, 0 (the cokriging honours the datum); `NA` where it was not
#' measured.
#' @name tavo_cv
NULL

# tavo_cv() of several variables: the observations of `variable` (the first
# by default, as gstat.cv() takes it) in a fold left out, and with
# remove.all = TRUE every observation at their places, and predicted from
# the others. In closed form from the inverse of the bordered system [C X;
# X' 0]: the residuals of the rows S left out are (M^-1_SS)^-1 (M^-1 (y,
# 0))_S, their covariance (M^-1_SS)^-1.
.cv_multivariate <- function(fit, nfold = NULL, variable = fit$variables[1], remove.all = FALSE,
                             all.residuals = FALSE, ...) {
  .refuse_arguments(list(...), "tavo_cv()", c("fit", "nfold", "variable", "remove.all",
                                              "all.residuals"))
  if (!is.character(variable) || length(variable) != 1L || !variable %in% fit$variables) {
    .fail("tavo_cv()", sprintf("variable must be one of %s", paste(fit$variables, collapse = ", ")))
  }
  .check_flag(remove.all, "remove.all")
  .check_flag(all.residuals, "all.residuals")
  md <- fit$data
  n <- fit$n
  q <- ncol(md$X)
  targets <- which(md$var == match(variable, fit$variables))
  fold <- .cv_folds(nfold, length(targets))
  .check_memory(8 * 3 * (as.numeric(n) + q)^2, "the cross-validation", fun = "tavo_cv()")
  K <- .lmc_matrix(fit$lmc, md$points, md$var, symmetric = TRUE)
  values <- if (is.null(fit$mean)) md$y else md$y - fit$mean[md$var]
  M <- rbind(cbind(K, md$X), cbind(t(md$X), matrix(0, q, q)))
  Minv <- solve(M)
  a <- Minv %*% c(values, numeric(q))
  place <- .place_key(md$points)
  p <- length(fit$variables)
  # every variable's row at the place of each target (NA: not measured there)
  at_place <- vapply(seq_len(p), function(b) {
    own <- which(md$var == b)
    own[match(place[targets], place[own])]
  }, integer(length(targets)))
  at_place <- matrix(at_place, length(targets))
  residual <- variance <- numeric(length(targets))
  others <- matrix(NA_real_, length(targets), p)
  for (label in unique(fold)) {
    in_fold <- which(fold == label)
    rows <- targets[in_fold]
    if (remove.all) rows <- which(place %in% place[rows])
    A <- solve(Minv[rows, rows, drop = FALSE])
    e <- as.vector(A %*% a[rows])
    i <- match(targets[in_fold], rows)
    residual[in_fold] <- e[i]
    variance[in_fold] <- diag(A)[i]
    if (all.residuals) {
      held <- at_place[in_fold, , drop = FALSE]
      others[in_fold, ] <- ifelse(is.na(held), NA_real_, 0)
      out_rows <- match(held, rows)
      others[in_fold, ][!is.na(out_rows)] <- e[out_rows[!is.na(out_rows)]]
    }
  }
  se <- sqrt(variance)
  observed <- md$y[targets]
  out <- data.frame(observed = observed, pred = observed - residual, se = se,
                    residual = residual, zscore = residual / se, fold = fold)
  if (all.residuals) {
    for (b in seq_len(p)) out[[paste0(fit$variables[b], ".residual")]] <- others[, b]
  }
  class(out) <- c("tavo_cv", "data.frame")
  .cv_output(list(input = fit$input, points = md$points[targets, , drop = FALSE]), out)
}
