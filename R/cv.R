#' Cross-validation of a fitted kriging model
#'
#' Predicts each observation of a [tavo_fit()] model from the others
#' (leave-one-out), or each fold of observations from the other folds, with
#' the covariance parameters of the fit kept (not refitted) and the GLS trend
#' of the ordinary and universal forms estimated again without the
#' left-out observations, as gstat's `krige.cv()` does.
#'
#' Nothing is refitted or refactorised: with \eqn{C^{-1}}{C^-1} the inverse
#' of the data covariance and \eqn{P = C^{-1} - C^{-1}X(X^\top C^{-1}X)^{-1}
#' X^\top C^{-1}}{P = C^-1 - C^-1 X (X' C^-1 X)^-1 X' C^-1} (the data block
#' of the inverse of the bordered kriging system; \eqn{P = C^{-1}}{P = C^-1}
#' for simple kriging), the residuals of a fold \eqn{F} are
#' \eqn{P_{FF}^{-1}(Py)_F}{P[F, F]^-1 (P y)[F]} and their kriging variances
#' the diagonal of \eqn{P_{FF}^{-1}}{P[F, F]^-1}; for leave-one-out,
#' \eqn{(Py)_i / P_{ii}}{(P y)[i] / P[i, i]} and \eqn{1 / P_{ii}}{1 / P[i, i]}.
#' All from the one Cholesky factor that [predict.tavo_fit()] uses too.
#' With a [future::plan()] set, the folds are shared out among its workers
#' (one task per worker; a plan of one worker computes them there), each
#' sent the factor, the weights and its folds, with the same results as in
#' one session; each worker forms the columns of the factor's inverse again,
#' so on one machine this spreads the work rather than shortening it.
#' The nugget is treated as there by default: the variance is that of a new
#' observation. One difference from `krige.cv()`: a site measured twice is
#' predicted from its twin as from another measurement (their covariance the
#' sill, without the nugget), where `krige.cv()` takes the twin for the
#' left-out datum itself and returns its value with a variance of 0.
#'
#' @param fit a fitted model, from [tavo_fit()].
#' @param nfold `NULL` (the default) for leave-one-out; a number of folds,
#'   the observations assigned to them at random as `krige.cv()` assigns them
#'   (`sample(nfold, n, replace = TRUE)`, so `set.seed()` first to repeat
#'   it); or a vector of `n` fold labels, one per observation.
#' @param trend for local neighbourhoods: `"global"` (the default) krige
#'   each observation's residual from the fit's GLS trend, `"local"`
#'   estimates the trend again from its neighbours, as `krige.cv(nmax = )`
#'   (see the local neighbourhoods of [predict.tavo_fit()]). The global trend
#'   is the fit's, estimated from every observation: an observation whose
#'   fold alone carries a trend column (a factor level met only there) gets
#'   `NA`, with a warning. Global cross-validation (no neighbourhood)
#'   estimates the trend without each fold whatever `trend` says.
#' @param ... local neighbourhood arguments (`nmax`, `maxdist`, `nmin`), as
#'   [predict.tavo_fit()] takes them: each observation is then predicted from
#'   its `nmax` nearest outside its fold (as gstat's `krige.cv(nmax = )`), the
#'   global covariance matrix never formed. Its observations are spread over
#'   the workers of a [future::plan()] when one is set, with the same results,
#'   and progress is reported through progressr. A fit by Vecchia's
#'   likelihood is cross-validated this way by default, with `nmax = 100`
#'   (`nmax = Inf` for the global form).
#' @return One row per observation of the fit: `observed`, `pred` (its
#'   prediction from the other folds), `se` (the kriging standard error),
#'   `residual` (`observed - pred`), `zscore` (`residual / se`) and `fold`,
#'   in the class of the fit's data: a data frame of class `tavo_cv` for a
#'   data frame; for sf data an sf object of class `tavo_cv` with the sites'
#'   points and CRS (so that `plot(cv["zscore"])` maps the z-scores); for sp
#'   data a `SpatialPointsDataFrame` with these columns. The `summary()` of a
#'   `tavo_cv` is a one-row data frame of `n`, `mean_error`, `rmse`,
#'   `mean_zscore` and `var_zscore` (near 0, small, near 0 and near 1 for a
#'   model that describes the data well), then the scores of [tavo_scores()]
#'   over the observations predicted: `mae`, `crps`, `interval_score` and
#'   `coverage` (of the 95 % intervals).
#' @section Errors:
#' `nfold` that is neither one whole number from 2 to `n` nor `n` labels
#' without missing values; a fold whose left-in observations cannot estimate
#' the trend (named by its label); unknown arguments in `...`; a need of
#' memory beyond what is available, estimated before anything large is
#' allocated as [predict.tavo_fit()] estimates it (the factor, and the
#' inverse factor for folds of more than one observation).
#' @seealso [predict.tavo_fit()].
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' summary(tavo_cv(fit))                  # leave-one-out
#' set.seed(1)
#' summary(tavo_cv(fit, nfold = 10))      # ten folds
#' \dontrun{
#' # the folds as jobs of a Slurm cluster through future.batchtools (its
#' # Slurm template; TAVO installed where the jobs run): the same numbers
#' future::plan(future.batchtools::batchtools_slurm, template = "slurm",
#'              resources = list(`cpus-per-task` = 4, mem = "4G", time = "00:30:00"))
#' cv <- tavo_cv(fit, nfold = 10)
#' future::plan("sequential")
#' }
#' @export
tavo_cv <- function(fit, nfold = NULL, trend = c("global", "local"),
                    leave_out = c("observation", "location", "time"), ...) {
  if (inherits(fit, "tavo_mfit")) {
    if (!missing(leave_out)) {
      .fail("tavo_cv()", "a fit of several variables leaves out sites, one at a time or in `nfold` ",
            "folds: drop leave_out")
    }
    if (!missing(trend)) .fail("tavo_cv()", "a fit of several variables is cokriged globally: drop trend")
    return(.cv_multivariate(fit, nfold, ...))
  }
  if (!inherits(fit, "tavo_fit")) {
    .fail(NULL, sprintf("`fit` must be a model from tavo_fit(), not %s", .class_label(fit)))
  }
  trend <- .local_trend_choice(trend)
  n <- fit$n
  fold <- .cv_leave_out_folds(fit, leave_out, nfold)
  local <- list(...)
  spacetime <- .cov_is_spacetime(fit$params)
  known <- c("nmax", "maxdist", "nmin", if (spacetime) "stAni")
  unknown <- setdiff(names(local), known)
  if (length(local) && (is.null(names(local)) || length(unknown) || any(names(local) == ""))) {
    .fail(NULL, sprintf("tavo_cv() takes no argument %s; the neighbourhood arguments are: %s",
                        paste0("`", if (length(unknown)) unknown else "without a name", "`",
                               collapse = ", "), paste(known, collapse = ", ")))
  }
  if (.is_vecchia(fit) && is.null(local$nmax) && is.null(local$maxdist)) {
    local$nmax <- .vecchia_nmax(fit)
    if (spacetime && is.null(local$stAni)) local$stAni <- .st_model_stani(fit$params)
  }
  neighbourhood <- is.finite(if (is.null(local$nmax)) Inf else local$nmax) ||
    is.finite(if (is.null(local$maxdist)) Inf else local$maxdist)
  # refused before anything large is allocated
  if (neighbourhood) {
    .check_neighbourhood(local$nmax %||% Inf, local$maxdist %||% Inf, local$nmin %||% 0)
  }
  .check_memory(.cv_memory(fit, fold, neighbourhood, local$nmax %||% Inf, .thread_count()),
                "the cross-validation",
                if (neighbourhood) "try a smaller `nmax`" else
                  paste("try local neighbourhoods (`nmax = 32`, say), which never form the global",
                        "covariance matrix"))
  .check_stani_use(local$stAni, spacetime, neighbourhood)
  if (neighbourhood) {
    stani <- if (spacetime) .st_search_stani(fit, local$stAni)
    result <- .package_hook(".cv_local")(fit, fold, local, trend = trend, stani = stani)
  } else {
    result <- .cv_global(fit, fold)
  }
  se <- sqrt(result$variance)
  out <- data.frame(observed = fit$y, pred = fit$y - result$residual, se = se,
                    residual = result$residual, zscore = result$residual / se, fold = fold)
  class(out) <- c("tavo_cv", "data.frame")
  .cv_output(fit, out)
}

# The results at the sites in the class of the fit's data: sf with the
# sites' points, sp points with their data, else the data frame.
.cv_output <- function(fit, out) {
  kind <- fit$input$kind
  if (identical(kind, "sf") && requireNamespace("sf", quietly = TRUE)) {
    sites <- sf::st_as_sf(as.data.frame(fit$points), coords = seq_len(ncol(fit$points)),
                          crs = fit$input$crs)
    out <- sf::st_sf(out, geometry = sf::st_geometry(sites))
    class(out) <- c("tavo_cv", setdiff(class(out), "tavo_cv"))
  } else if (identical(kind, "sp") && requireNamespace("sp", quietly = TRUE)) {
    crs <- fit$input$crs
    class(out) <- "data.frame"  # a slot of sp holds a plain data frame
    out <- sp::SpatialPointsDataFrame(fit$points, out, proj4string = if (methods::is(crs, "CRS"))
      crs else sp::CRS(NA_character_), match.ID = FALSE)
  }
  out
}

# The global folds in closed form from the fit's factor. Under a future plan
# the folds are shared out, one task per worker, each with the factor, the
# weights and its own fold labels (the others NA): every fold is computed by
# the same code as in one session, so the numbers are the same.
.cv_global <- function(fit, fold) {
  system <- .global_system(fit)
  labels <- sort(unique(fold))
  workers <- .use_future()
  tasks <- min(length(labels), if (workers) max(1L, future::nbrOfWorkers()) else 1L)
  # the trend on the system's well-conditioned basis (the folds' results do
  # not depend on it)
  X <- fit$X %*% system$basis
  if (!workers) return(.cv_global_task(fold, system$factor, system$weights, X))
  # Folds of one observation alone take a cheaper path when a task has
  # nothing else: every task gets one of the larger folds, if there are any.
  sizes <- tabulate(match(fold, labels))
  if (any(sizes > 1L) && !all(sizes > 1L)) tasks <- min(tasks, sum(sizes > 1L))
  order <- c(labels[sizes > 1L], labels[sizes == 1L])
  share <- split(order, rep_len(seq_len(tasks), length(order)))
  masks <- lapply(unname(share), function(own) ifelse(fold %in% own, fold, NA_integer_))
  parts <- .map_tasks(masks, .cv_global_task, factor = system$factor, weights = system$weights,
                      X = X, what = "cross-validation",
                      label = function(i) sprintf("the cross-validation folds %s",
                                                  paste(share[[i]], collapse = ", ")))
  residual <- variance <- rep(NA_real_, length(fold))
  for (i in seq_along(parts)) {
    own <- !is.na(masks[[i]])
    residual[own] <- parts[[i]]$residual[own]
    variance[own] <- parts[[i]]$variance[own]
  }
  list(residual = residual, variance = variance)
}

.cv_global_task <- function(fold, factor, weights, X) {
  tryCatch(.Call(`_TAVO_kriging_cv`, factor, weights, X, as.integer(fold)),
           error = function(e) .fail(NULL, conditionMessage(e)))
}

# Fold labels, one per observation.
.cv_folds <- function(nfold, n) {
  if (is.null(nfold)) return(seq_len(n))
  if (!is.numeric(nfold) || anyNA(nfold) || any(nfold != floor(nfold))) {
    .fail(NULL, "`nfold` must be a whole number of folds or a vector of whole-number fold labels")
  }
  if (length(nfold) == n && n > 1) return(as.integer(nfold))
  if (length(nfold) != 1L) {
    .fail(NULL, sprintf(paste("`nfold` must be one number of folds or %d fold labels, one per",
                              "observation, not %d numbers"), n, length(nfold)))
  }
  if (nfold < 2 || nfold > n) {
    .fail(NULL, sprintf("`nfold` must be from 2 to the number of observations (%d), not %s", n,
                        format(nfold)))
  }
  if (nfold == n) return(seq_len(n))
  sample(nfold, n, replace = TRUE)
}

#' @rdname tavo_cv
#' @param object a result of `tavo_cv()`.
#' @export
summary.tavo_cv <- function(object, ...) {
  scores <- tavo_scores(object$observed, object$pred, object$se)
  data.frame(n = nrow(object), mean_error = mean(object$residual),
             rmse = sqrt(mean(object$residual^2)), mean_zscore = mean(object$zscore),
             var_zscore = stats::var(object$zscore), mae = scores$mae, crps = scores$crps,
             interval_score = scores$interval_score, coverage = scores$coverage)
}

#' Scores of predictions with standard errors
#'
#' Scores Gaussian predictive distributions (mean `pred`, standard deviation
#' `se`) against observed values, as comparisons of spatial prediction
#' methods score them: the mean absolute error, the root mean squared error,
#' the continuous ranked probability score of the normal distribution
#' (Gneiting and Raftery, 2007),
#' \deqn{\mathrm{CRPS} = \sigma\{z(2\Phi(z) - 1) + 2\phi(z) - 1/\sqrt\pi\},
#'   \quad z = (y - \mu)/\sigma,}{CRPS = se (z (2 pnorm(z) - 1) + 2 dnorm(z) - 1/sqrt(pi)), z = (y - pred)/se,}
#' (\eqn{|y - \mu|}{|y - pred|} where \eqn{\sigma = 0}{se = 0}), the interval
#' score of the central interval of probability `level`,
#' \eqn{(u - l) + \frac{2}{\alpha}(l - y)_+ + \frac{2}{\alpha}(y - u)_+}{(u -
#' l) + 2/alpha (l - y)+ + 2/alpha (y - u)+} with \eqn{\alpha = 1 - }{alpha =
#' 1 - }`level`, and the share of observations inside that interval. Each is
#' a mean over the observations; lower is better but for the coverage, which
#' should be near `level`. Observations where any of the three is missing
#' are left out (`n` counts those scored).
#'
#' @param observed the observed values.
#' @param pred the predictions, as many.
#' @param se their standard errors (non-negative), as many.
#' @param level the probability of the prediction intervals.
#' @return A one-row data frame: `n`, `mae`, `rmse`, `crps`, `interval_score`
#'   and `coverage`. [summary()] of a [tavo_cv()] result reports the last
#'   five too.
#' @section Errors:
#' Arguments that are not numeric or not of one length, negative standard
#' errors, or `level` not one number strictly between 0 and 1.
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' cv <- tavo_cv(fit)
#' tavo_scores(cv$observed, cv$pred, cv$se)
#' @export
tavo_scores <- function(observed, pred, se, level = 0.95) {
  if (!is.numeric(observed) || !is.numeric(pred) || !is.numeric(se)) {
    .fail("tavo_scores()", "`observed`, `pred` and `se` must be numeric")
  }
  if (length(pred) != length(observed) || length(se) != length(observed)) {
    .fail("tavo_scores()", sprintf("`observed`, `pred` and `se` must be as long, not %d, %d and %d",
                                   length(observed), length(pred), length(se)))
  }
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    .fail("tavo_scores()", "`level` must be one number between 0 and 1, not ",
          paste(deparse(level), collapse = " "))
  }
  if (any(se < 0, na.rm = TRUE)) .fail("tavo_scores()", "`se` must not be negative")
  kept <- is.finite(observed) & is.finite(pred) & is.finite(se)
  y <- observed[kept]
  mu <- pred[kept]
  sigma <- se[kept]
  error <- y - mu
  z <- ifelse(sigma > 0, error / sigma, 0)
  crps <- ifelse(sigma > 0,
                 sigma * (z * (2 * stats::pnorm(z) - 1) + 2 * stats::dnorm(z) - 1 / sqrt(pi)),
                 abs(error))
  alpha <- 1 - level
  half <- stats::qnorm(1 - alpha / 2) * sigma
  lower <- mu - half
  upper <- mu + half
  interval <- (upper - lower) + 2 / alpha * pmax(lower - y, 0) + 2 / alpha * pmax(y - upper, 0)
  data.frame(n = length(y), mae = mean(abs(error)), rmse = sqrt(mean(error^2)), crps = mean(crps),
             interval_score = mean(interval), coverage = mean(y >= lower & y <= upper))
}
