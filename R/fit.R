# The fitted model: its constructor and the trend at new points.

# Every element of a tavo_fit is named here, so that predict(), tavo_cv() and
# the local neighbourhoods read one shape. With every parameter fixed
# (method "fixed") nothing was factorised: `beta` is a named vector of NA
# (the GLS trend is left to the first global factorisation) and `loglik` NA.
new_tavo_fit <- function(call, formula, terms, xlevels, contrasts, coords, points, y, X, mean,
                         cov, nugget, params, beta, method, loglik, df, optim, fixed, input,
                         reml = TRUE) {
  stopifnot(is.matrix(points), is.numeric(y), is.matrix(X), nrow(points) == length(y),
            nrow(X) == length(y), is.numeric(nugget), length(nugget) == 1L, nugget >= 0)
  structure(
    list(call = call, formula = formula, terms = terms, xlevels = xlevels, contrasts = contrasts,
         coords = coords, points = points, y = y, X = X, mean = mean, cov = cov, nugget = nugget,
         params = params, beta = beta, method = method, loglik = loglik, df = df, optim = optim,
         fixed = fixed, input = input, reml = reml, n = length(y),
         cache = new.env(parent = emptyenv())),
    class = "tavo_fit")
}

# The m x p trend matrix at new points: the columns of the fit's X. A known
# mean (p = 0) gives an m x 0 matrix.
.trend_at <- function(fit, newdf) {
  m <- nrow(newdf)
  if (ncol(fit$X) == 0L) return(matrix(0, m, 0))
  frame <- stats::model.frame(fit$terms, newdf, na.action = stats::na.pass, xlev = fit$xlevels)
  X <- stats::model.matrix(fit$terms, frame, contrasts.arg = fit$contrasts)
  missing <- setdiff(colnames(fit$X), colnames(X))
  if (length(missing)) {
    .fail(NULL, sprintf("the trend at the new points lacks the columns %s of the fitted trend",
                        paste(missing, collapse = ", ")))
  }
  X <- X[, colnames(fit$X), drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# A p x p matrix A of full rank with orthogonal columns X A (of norm
# sqrt(n)). The trend's solves and its tests of conditioning run on X A and
# the trend at new points on T A, with beta = A beta_A: a trend on raw or
# offset coordinates (x + 1e7) is then as well posed as one on centred and
# scaled columns. Columns that are dependent, or not finite, are left as they
# are, for the solver's own refusal.
.trend_basis <- function(X) {
  p <- ncol(X)
  if (p == 0L || !all(is.finite(X))) return(diag(1, p))
  q <- qr(X)
  if (q$rank < p) return(diag(1, p))
  A <- matrix(0, p, p)
  A[q$pivot, ] <- backsolve(qr.R(q), diag(sqrt(nrow(X)), p))
  A
}

# ---- data of a model ---------------------------------------------------------

# Rows of a long list, for messages: the first ten, then how many in all.
.rows_label <- function(rows) {
  shown <- paste(utils::head(rows, 10), collapse = ", ")
  if (length(rows) > 10) shown <- sprintf("%s, ... (%d rows in all)", shown, length(rows))
  shown
}

.na_action_drops <- function(na.action, fun) {
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude)) return(TRUE)
  if (identical(na.action, stats::na.fail)) return(FALSE)
  .fail(fun, "na.action must be na.fail or na.omit")
}

# The response, the trend matrix and the points of `formula` on the data of
# .spatial_input(), rows with NA refused (named) or dropped.
.model_data <- function(formula, input, na.action, fun) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    .fail(fun, "formula must have the values on its left, such as log(zinc) ~ 1")
  }
  df <- input$df
  env <- environment(formula)
  unknown <- Filter(function(v) !exists(v, envir = env), setdiff(all.vars(formula), names(df)))
  if (length(unknown)) {
    .fail(fun, sprintf("formula uses %s that the data do not have: %s; the columns are: %s",
                       if (length(unknown) == 1L) "a variable" else "variables",
                       paste(unknown, collapse = ", "), paste(names(df), collapse = ", ")))
  }
  drops <- .na_action_drops(na.action, fun)
  # levels that no row has are dropped, as lm() drops them: they would give
  # trend columns of zeros
  frame <- stats::model.frame(formula, df, na.action = stats::na.pass, drop.unused.levels = TRUE)
  # the response is the frame's first column (model.response() would name
  # its values by the row names, costly for a million rows)
  y <- frame[[1L]]
  # an indicator, I(zinc < 500) ~ 1, is taken as 0 and 1
  if (is.logical(y) && !is.matrix(y)) y <- as.vector(y, "double")
  if (!is.numeric(y) || is.matrix(y)) {
    .fail(fun, sprintf("the values (the left side of formula) must be numeric or logical, not %s",
                       .class_label(y)))
  }
  y <- as.vector(y, "double")
  terms <- stats::terms(frame)
  X <- stats::model.matrix(terms, frame)
  points <- input$points
  bad_values <- which(!is.finite(y) | rowSums(!is.finite(X)) > 0)
  bad_coords <- which(rowSums(!is.finite(points)) > 0)
  bad <- sort(union(bad_values, bad_coords))
  dropped <- integer(0)
  if (length(bad)) {
    if (!drops) {
      what <- if (length(bad_values)) {
        sprintf("the values or the trend have NA at rows %s", .rows_label(bad_values))
      } else {
        sprintf("the coordinates have NA at rows %s", .rows_label(bad_coords))
      }
      .fail(fun, sprintf("%s of the data; drop those rows with na.action = na.omit", what))
    }
    message(sprintf("%s: dropped %d %s with NA in the values, trend or coordinates", fun,
                    length(bad), if (length(bad) == 1L) "row" else "rows"))
    keep <- -bad
    y <- y[keep]
    X <- X[keep, , drop = FALSE]
    points <- points[keep, , drop = FALSE]
    dropped <- bad
  }
  if (length(y) == 0L) {
    .fail(fun, sprintf("the data have no observations%s",
                       if (length(dropped)) " left once the rows with NA are dropped" else ""))
  }
  contrasts <- attr(X, "contrasts")
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  list(y = y, X = X, points = points, terms = stats::delete.response(terms),
       xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts, dropped = dropped)
}

# Pairs of rows at the same location, found by sorting: the first few.
.duplicated_pairs <- function(points) {
  if (nrow(points) < 2L) return(matrix(integer(0), 0, 2))
  o <- do.call(order, unname(as.data.frame(points)))
  sorted <- points[o, , drop = FALSE]
  same <- c(FALSE, rowSums(sorted[-1, , drop = FALSE] != sorted[-nrow(sorted), , drop = FALSE]) == 0)
  # each repeat paired with the first row at its place (order() keeps ties
  # in row order)
  group <- cumsum(!same)
  first <- o[match(group, group)]
  pairs <- cbind(first[same], o[same])
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

# ---- the fit -------------------------------------------------------------------

#' Fit a covariance model and a trend to spatial data
#'
#' Estimates the trend of `formula` and the parameters of the covariance
#' model `cov` (sills, ranges, nugget, and the smoothness when
#' `fit_smoothness = TRUE`) from observations at points. `cov` may be a
#' nested model (`tavo_cov(...) + tavo_cov(...)`); the anisotropy of a
#' structure is held as given.
#'
#' The model is \eqn{y = X\beta + e}{y = X beta + e} with
#' \eqn{e \sim N(0, \sigma^2 (R_\theta + r I))}{e ~ N(0, sigma2 (R + r I))},
#' \eqn{R_\theta}{R} the correlation of `cov` (range \eqn{\theta}, sill 1),
#' \eqn{\sigma^2}{sigma2} the sill and \eqn{r} the nugget as a ratio of the
#' sill (the nugget variance is \eqn{r \sigma^2}{r sigma2}).
#'
#' * `method = "reml"` (the default) and `"ml"` maximise the restricted or the
#'   full log-likelihood. The sill is profiled out in closed form
#'   (\eqn{\hat\sigma^2 = q / (n - p)}{sigma2 = q / (n - p)} or \eqn{q / n},
#'   \eqn{q} the generalised residual sum of squares), the trend too (its GLS
#'   estimate); the range, the nugget ratio, the smoothness and the
#'   anisotropy (with `fit_anisotropy = TRUE`) are searched on the log scale
#'   (the angle on its own) by Fisher scoring with the analytic gradient and
#'   the average information (L-BFGS-B, [stats::optim()], where scoring
#'   stalls), started from the "wls" fit, and from 1000 observations on from
#'   a Vecchia fit of the same model (30 neighbours) started there, which
#'   lands near the exact optimum for less than one exact factorisation.
#'   Each evaluation assembles the covariance and factorises it once
#'   natively (a Cholesky factorisation in tiles over the OpenMP threads,
#'   interruptible), and inverts the factor, also in tiles, for the gradient. Where a start with a much larger or smaller nugget comes
#'   near the optimum reached, the search is run again from it and the better
#'   optimum kept: the "wls" start, whose nugget is often 0, can lead into the
#'   basin of a small nugget.
#'   The log-likelihoods are
#'   \deqn{\ell_{ML} = -\frac{n}{2}\log(2\pi\hat\sigma^2) - \frac12\log|R_\theta + rI| - \frac n2,}{ML: -n/2 log(2 pi sigma2) - log|R + r I| / 2 - n/2,}
#'   \deqn{\ell_{REML} = -\frac{n-p}{2}\log(2\pi\hat\sigma^2) - \frac12\log|R_\theta + rI| - \frac12\log|X'(R_\theta + rI)^{-1}X| - \frac{n-p}{2}}{REML: -(n-p)/2 log(2 pi sigma2) - log|R + r I| / 2 - log|X' (R + r I)^-1 X| / 2 - (n-p)/2}
#'   (without the term \eqn{\frac12\log|X'X|}{log|X'X| / 2} that some
#'   programs add).
#' * `method = "wls"`: weighted least squares of the model's semivariogram
#'   \eqn{\gamma(h)}{gamma(h)} on the classes of [tavo_variogram()] (each
#'   class \eqn{h} with \eqn{N_h}{N_h} pairs and semivariance
#'   \eqn{\hat\gamma_h}{g_h}), minimising
#'   \eqn{\sum_h w_h (\hat\gamma_h - \gamma(h))^2}{sum(w_h (g_h - gamma(h))^2)}
#'   with the `weights` \eqn{w_h}{w_h} of gstat's `fit.variogram()`:
#'   `"npairs_h2"` \eqn{N_h / h^2}{N_h / h^2} (the default, its
#'   `fit.method = 7`), `"npairs"` \eqn{N_h}{N_h} (1), `"cressie"`
#'   \eqn{N_h / \gamma(h)^2}{N_h / gamma(h)^2} (2; the model's own
#'   semivariance, so the sum is Cressie's
#'   \eqn{\sum_h N_h (\hat\gamma_h / \gamma(h) - 1)^2}{sum(N_h (g_h / gamma(h) - 1)^2)},
#'   minimised as such rather than by gstat's reweighting) and `"ols"` 1 (6).
#'   For given ranges the nugget and the partial sills of every structure
#'   enter linearly and are solved for exactly, each at least 0 (Cressie's
#'   sum is minimised over them from there); one range is found by a search
#'   over a grid of 60 values followed by [stats::optimize()], several
#'   ranges or a smoothness by [stats::optim()] from the values of `cov`. It reaches gstat's
#'   `fit.variogram()` from gstat's start, or a smaller sum; it also starts
#'   the likelihood methods. With `alpha` the classes are those of each
#'   direction (see [tavo_variogram()]); an anisotropic model is evaluated
#'   along each class's direction, and along north for the classes of all
#'   directions, as gstat evaluates it. Classes at distance 0 (pairs at the
#'   same place) are left out.
#'
#' `fixed` holds parameters at given values: `fixed = c(range = 300)`
#' estimates the sill and the nugget only. With every parameter fixed
#' nothing is estimated and nothing is factorised: the fit only reads the
#' data (method `"fixed"`; `beta` and `loglik` are then `NA`). `logLik()`
#' then evaluates the likelihood at the fixed parameters when called, and
#' print() and summary() show the GLS trend (computed for up to a few
#' thousand observations, else by the first prediction).
#'
#' A geographic CRS (longitude and latitude, for sf and sp data) switches the
#' model to great-circle distances in kilometres; an anisotropic model cannot
#' use them and is refused.
#'
#' An estimate at a bound of its search interval draws a warning; so does an
#' optimisation that did not converge. The bounds are: range from
#' \eqn{10^{-4}}{1e-4} to 10 times the diagonal of the points' bounding box, nugget
#' ratio from \eqn{10^{-6}}{1e-6} to \eqn{10^4}{1e4}, smoothness from 0.05 to 10 (to 2 for the
#' power exponential model).
#'
#' @inheritParams tavo_variogram
#' @param cov the covariance model, `tavo_cov()`; its sill, range and
#'   smoothness are starting values only where estimated.
#' @param nugget `TRUE` to estimate a nugget, `FALSE` for none.
#' @param method `"reml"`, `"ml"` or `"wls"`.
#' @param mean a known mean (simple kriging; the formula must then be
#'   `y ~ 1`), or `NULL` to estimate the trend.
#' @param fixed a named numeric vector of parameters held at given values,
#'   named as `coef()` names them: `sill`, `range`, `smoothness`, `angle`,
#'   `ratio`, `nugget` (a variance) for one structure, `sill1`, `range1`,
#'   `sill2`, ... for several (see [tavo_cov()]).
#' @param fit_smoothness `TRUE` to estimate the smoothness of the structures
#'   whose model has one.
#' @param fit_anisotropy `TRUE` to estimate gstat's geometric anisotropy
#'   `c(angle, ratio)` of every structure (coef() names `angle` and `ratio`,
#'   `angle1`, `ratio1`, ... for several structures: the direction of the
#'   major range in degrees clockwise from north, reported in \[0, 180), and
#'   the ratio of the minor range to the major, in (0, 1\]); for "reml" and
#'   "ml" in two dimensions, projected coordinates only. The anisotropy of
#'   `cov`, if any, starts the search; `fixed` can hold any of them.
#' @param cutoff,width,alpha,tol.hor the distance classes of the "wls" fit,
#'   in all directions or per direction `alpha` (the defaults of
#'   [tavo_variogram()]).
#' @param weights the weights of the "wls" fit (which also starts "reml" and
#'   "ml"): `"npairs_h2"`, `"npairs"`, `"cressie"` or `"ols"`.
#' @return An object of class `"tavo_fit"` with [print()], [summary()],
#'   [coef()] and [logLik()] methods (so [AIC()] works). `coef()` is the
#'   named vector of the model's parameters, `sill`, `range`, `smoothness`
#'   (for the models that have one), `angle` and `ratio` (anisotropy), then
#'   `nugget` (a variance), numbered `sill1`, `range1`, ... for a nested
#'   model, in the units of gstat's `vgm()`:
#'   `vgm(coef(fit)[["sill"]], "Exp", coef(fit)[["range"]], coef(fit)[["nugget"]])`
#'   is the same model in gstat.
#' @section Errors:
#' * `NA` in the values, the trend or the coordinates: "tavo_fit(): the
#'   values or the trend have NA at rows 3, 8 of the data; drop those rows
#'   with na.action = na.omit" (or "the coordinates have NA at rows ...").
#'   With `na.action = na.omit` the rows are dropped with a message saying
#'   how many.
#' * Two sites at the same place and no nugget: "tavo_fit(): rows 1 and 12
#'   have the same coordinates and there is no nugget, so the covariance
#'   matrix is singular; use nugget = TRUE, or average the values at each
#'   location".
#' * A data covariance singular to working precision, or not positive
#'   definite, at the parameters reached: an error giving its reciprocal
#'   condition number and what to try.
#' * Unknown names (`method`, `fixed`, columns) list the choices.
#' @seealso [tavo_variogram()]; `predict()` for kriging with the fit.
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' fit
#' coef(fit)
#' AIC(fit)
#' tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, fixed = c(range = 300))
#' @export
tavo_fit <- function(formula, data, coords = NULL, cov = tavo_cov("exponential"), nugget = TRUE,
                     method = c("reml", "ml", "wls"), mean = NULL, fixed = NULL,
                     fit_smoothness = FALSE, fit_anisotropy = FALSE, na.action = stats::na.fail,
                     cutoff, width, weights = c("npairs_h2", "npairs", "cressie", "ols"),
                     alpha = NULL, tol.hor = 90 / length(alpha),
                     likelihood = c("auto", "exact", "vecchia"), neighbours = 30) {
  fun <- "tavo_fit()"
  call <- match.call()
  method <- .choose(method, c("reml", "ml", "wls"), "method", fun)
  weights <- .choose(weights, .wls_weightings, "weights", fun)
  if (!inherits(cov, "tavo_cov")) {
    .fail(fun, sprintf("cov must be a covariance model of tavo_cov(), not %s",
                       .class_label(cov)))
  }
  if (!isTRUE(nugget) && !isFALSE(nugget)) .fail(fun, "nugget must be TRUE or FALSE")
  if (!isTRUE(fit_smoothness) && !isFALSE(fit_smoothness)) {
    .fail(fun, "fit_smoothness must be TRUE or FALSE")
  }
  if (!isTRUE(fit_anisotropy) && !isFALSE(fit_anisotropy)) {
    .fail(fun, "fit_anisotropy must be TRUE or FALSE")
  }
  if (fit_anisotropy && method == "wls") {
    .fail(fun, "fit_anisotropy = TRUE needs method = \"reml\" or \"ml\"")
  }
  if (fit_anisotropy) cov <- .cov_anisotropic(cov)
  if (fit_smoothness && !.cov_has_smoothness(cov)) {
    catalogue <- .cov_catalogue()$models
    .fail(fun, sprintf("fit_smoothness needs a model with a smoothness (%s), not %s",
                       paste(catalogue$name[catalogue$smoothness], collapse = ", "), .cov_label(cov)))
  }
  fixed <- .check_fixed(fixed, .cov_parameter_names(cov), nugget, fun)

  input <- .spatial_input(data, coords)
  md <- .model_data(formula, input, na.action, fun)
  n <- length(md$y)
  if (!is.null(mean)) {
    if (!is.numeric(mean) || length(mean) != 1L || !is.finite(mean)) {
      .fail(fun, "mean must be one finite number (the known mean), or NULL")
    }
    if (!identical(colnames(md$X), "(Intercept)")) {
      .fail(fun, "a known mean takes a formula without a trend, such as y ~ 1")
    }
    md$X <- matrix(0, n, 0)
  }
  p <- ncol(md$X)
  if (p > 0 && qr(md$X)$rank < p) {
    .fail(fun, sprintf("the trend columns %s are linearly dependent at the data points; drop one",
                       paste(colnames(md$X), collapse = ", ")))
  }
  if (n <= p + 1L) {
    .fail(fun, sprintf("%d observations are too few for a trend of %d columns and a covariance",
                       n, p))
  }
  if (fit_anisotropy && input$geographic) {
    .fail(fun, paste0("fit_anisotropy = TRUE cannot be used with a geographic CRS (longitude ",
                      "and latitude); project the data (sf::st_transform)"))
  }
  cov <- .cov_for_input(cov, input, fun)
  vecchia <- .vecchia_choice(likelihood, neighbours, n, method, fun)
  # great-circle distances in km whether the CRS or the model asked for them:
  # the range bounds and the variogram classes are in the model's distance
  great_circle <- .cov_distance_code(.cov_params(cov)) == 2
  has_nugget <- nugget && !identical(unname(fixed["nugget"]), 0)
  if (!has_nugget) {
    pairs <- .duplicated_pairs(md$points)
    if (nrow(pairs)) {
      shown <- sprintf("%d and %d", pairs[, 1], pairs[, 2])
      more <- if (length(shown) > 3) sprintf(" (and %d more pairs)", length(shown) - 3) else ""
      .fail(fun, sprintf(paste0("rows %s%s have the same coordinates and there is no nugget, so the ",
                                "covariance matrix is singular; use nugget = TRUE, or average the ",
                                "values at each location"),
                         paste(utils::head(shown, 3), collapse = ", "), more))
    }
  }
  yc <- if (is.null(mean)) md$y else md$y - mean

  # the parameters by name, in the order of coef(): the sills and ranges
  # estimated, the smoothness when asked for, the anisotropy given
  start <- .cov_parameters(cov)
  kinds <- .cov_parameter_kinds(names(start))
  free <- stats::setNames(kinds %in% c("sill", "range") | (kinds == "smoothness" & fit_smoothness) |
                            (kinds %in% c("angle", "ratio") & fit_anisotropy) |
                            (kinds == "nugget" & nugget), names(start))
  free[names(fixed)] <- FALSE
  start[names(fixed)] <- fixed
  if (!nugget) start[["nugget"]] <- 0

  bounds <- NULL
  optim_info <- NULL
  beta <- NULL
  loglik <- NA_real_
  if (!any(free)) {
    est <- start
    used <- "fixed"
    if (p > 0) beta <- stats::setNames(rep(NA_real_, p), colnames(md$X))
  } else {
    residuals <- if (p == 0L) yc else qr.resid(qr(md$X), yc)
    .check_variation(residuals, yc, fun)
    diagonal <- .bbox_diagonal(md$points, great_circle)
    bounds <- .search_bounds(cov, diagonal)
    .check_fixed_ranges(cov, start, free, diagonal, fun)
    if (missing(cutoff)) cutoff <- .default_cutoff(md$points, great_circle, fun)
    .check_positive(cutoff, "cutoff", fun)
    if (missing(width)) width <- cutoff / 15
    .check_positive(width, "width", fun)
    directions <- .check_directions(alpha, if (is.null(alpha)) NULL else tol.hor, md$points,
                                    great_circle, fun)
    rows <- .vecchia_start_rows(vecchia, n)
    classes <- .variogram_classes(md$points[rows, , drop = FALSE], residuals[rows], cutoff, width,
                                  great_circle, directions)
    est <- .fit_wls(classes, cov, start, free, bounds, fun, weights)
    used <- method
    if (method != "wls") {
      ml <- if (is.null(vecchia)) {
        est <- .vecchia_refined_start(cov, est, free, fixed, bounds, md$points, yc, md$X, method,
                                      fun)
        .fit_likelihood(cov, est, free, fixed, bounds, md$points, yc, md$X, method, fun)
      } else {
        .fit_vecchia(cov, est, free, fixed, bounds, md$points, yc, md$X, method, fun, vecchia)
      }
      est <- ml$estimate
      optim_info <- ml$optim
    } else {
      optim_info <- attr(est, "optim")
    }
    .warn_bounds(est, free, bounds, fun)
    final <- if (is.null(vecchia)) .likelihood_at(cov, est, md$points, yc, md$X) else
      .vecchia_at(vecchia, cov, est, md$points, yc, md$X, fun)
    .check_factorisation(final, est, fun, nugget_estimated = free[["nugget"]])
    loglik <- .loglik_value(final, est, n, p,
                            if (method == "reml") "reml" else "ml", profile = FALSE)
    if (p > 0) beta <- stats::setNames(final$beta, colnames(md$X))
  }
  est <- est[names(start)]
  if (any(free)) optim_info$estimated <- names(free)[free]
  cov <- .cov_set(cov, est[names(est) != "nugget"])
  fit <- new_tavo_fit(
    call = call, formula = formula, terms = md$terms, xlevels = md$xlevels, contrasts = md$contrasts,
    coords = input$coords, points = md$points, y = md$y, X = md$X, mean = mean, cov = cov,
    nugget = est[["nugget"]], params = .cov_params(cov, est[["nugget"]]), beta = beta,
    method = used, loglik = loglik, df = sum(free) + p, optim = optim_info,
    reml = method == "reml",
    fixed = if (is.null(fixed)) numeric(0) else fixed,
    input = list(kind = input$kind, crs = input$crs, geographic = input$geographic,
                 coords = input$coords))
  .with_likelihood(fit, vecchia)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Ranges held so long that the correlation is 1 (to 1e-10) across the whole
# extent of the points leave a free sill undetermined.
.check_fixed_ranges <- function(cov, start, free, diagonal, fun) {
  kinds <- .cov_parameter_kinds(names(start))
  ranges <- names(start)[kinds == "range"]
  sills <- names(start)[kinds == "sill"]
  if (any(free[ranges]) || !any(free[sills])) return(invisible())
  A <- .structure_semivariances(.cov_set(cov, start[names(start) != "nugget"]), diagonal)
  if (max(abs(A[, free[sills]])) >= 1e-10) return(invisible())
  .fail(fun, sprintf(paste0("at the fixed %s %s the model's correlation is 1 at every distance ",
                            "between the points (up to %s), so the sill cannot be estimated; fix a ",
                            "range nearer the distances between the points, or fix the sill too"),
                     if (length(ranges) == 1L) "range" else "ranges",
                     paste(format(start[ranges]), collapse = ", "), format(signif(diagonal, 4))))
}

# Values that the trend (or the mean) reproduces exactly leave nothing for a
# covariance model to be estimated from.
.check_variation <- function(residuals, values, fun) {
  if (max(abs(residuals)) > 1e-10 * max(abs(values))) return(invisible())
  if (length(unique(values)) == 1L) {
    .fail(fun, sprintf(paste0("the values are the same (%s) at every point: there is no variation ",
                              "for a covariance model to describe"), format(values[1])))
  }
  .fail(fun, paste0("the trend reproduces the values exactly at every point: no variation ",
                    "is left for a covariance model to describe; drop terms of the trend"))
}

.choose <- function(value, choices, name, fun) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    .fail(fun, sprintf("%s must be one of %s, not %s", name,
                       paste0("\"", choices, "\"", collapse = ", "),
                       if (is.character(value) && length(value) == 1L) paste0("\"", value, "\"") else
                         deparse(value)[1]))
  }
  value
}

.check_fixed <- function(fixed, choices, nugget, fun) {
  if (is.null(fixed) || length(fixed) == 0L) return(NULL)
  if (is.list(fixed)) fixed <- unlist(fixed)
  if (inherits(fixed, "tavo_coef")) fixed <- unclass(fixed)  # coef() of another fit
  if (!is.numeric(fixed) || is.null(names(fixed)) || any(names(fixed) == "")) {
    .fail(fun, sprintf("fixed must be a named numeric vector, such as c(range = 300); the names are: %s",
                       paste(choices, collapse = ", ")))
  }
  unknown <- setdiff(names(fixed), choices)
  if (length(unknown)) {
    .fail(fun, sprintf("fixed has unknown %s %s; the choices are: %s",
                       if (length(unknown) == 1L) "name" else "names",
                       paste0("\"", unknown, "\"", collapse = ", "), paste(choices, collapse = ", ")))
  }
  if (anyDuplicated(names(fixed))) {
    .fail(fun, sprintf("fixed names %s more than once", names(fixed)[anyDuplicated(names(fixed))]))
  }
  for (name in names(fixed)) {
    value <- fixed[[name]]
    kind <- .cov_parameter_kinds(name)
    ok <- is.finite(value) && (value > 0 || (kind == "nugget" && value == 0) || kind == "angle")
    if (!ok) {
      .fail(fun, sprintf("fixed %s must be a %sfinite number, not %s", name,
                         if (kind == "nugget") "non-negative " else if (kind == "angle") "" else "positive ",
                         format(value)))
    }
  }
  if (!nugget && "nugget" %in% names(fixed) && fixed[["nugget"]] > 0) {
    .fail(fun, sprintf("nugget = FALSE and fixed = c(nugget = %s) contradict each other; drop one",
                       format(fixed[["nugget"]])))
  }
  fixed
}

# Great-circle distances for longitude and latitude.
.cov_for_input <- function(cov, input, fun) {
  params <- .cov_params(cov)
  if (!input$geographic) return(cov)
  slots <- .cov_slots(params)
  if (any(slots[, "anisotropic"] != 0)) {
    .fail(fun, paste0("the data have a geographic CRS (longitude and latitude), whose ",
                      "great-circle distances an anisotropic model cannot use; project the data ",
                      "(sf::st_transform) or drop the anisotropy"))
  }
  if (.cov_distance_code(params) == 2) return(cov)
  .cov_model(.cov_pack(slots, 2, 0))
}

# The search intervals of the parameters searched by name: each range from
# 1e-4 to 10 times the diagonal of the points' bounding box, each smoothness
# over its model's interval in the catalogue, and the nugget as a ratio of
# the (first) sill.
.search_bounds <- function(cov, diagonal) {
  catalogue <- .cov_catalogue()$models
  names <- .cov_parameter_names(cov)
  kinds <- .cov_parameter_kinds(names)
  families <- .cov_slots(.cov_params(cov))[, "family"]
  structure <- cumsum(kinds == "sill")
  bounds <- list(ratio = c(1e-6, 1e4))
  for (i in which(kinds == "range")) bounds[[names[i]]] <- c(1e-4, 10) * diagonal
  for (i in which(kinds == "smoothness")) {
    family <- families[[structure[i]]]
    bounds[[names[i]]] <- c(catalogue$smoothness_search_lower[[family]],
                            catalogue$smoothness_search_upper[[family]])
  }
  bounds
}

# The model with every structure anisotropic: a structure without anisotropy
# starts from angle 0 and ratio 0.7.
.cov_anisotropic <- function(cov) {
  params <- .cov_params(cov)
  slots <- .cov_slots(params)
  plain <- slots[, "anisotropic"] == 0
  slots[plain, "anisotropic"] <- 1
  slots[plain, "angle"] <- 0
  slots[plain, "ratio"] <- 0.7
  .cov_model(.cov_pack(slots, .cov_distance_code(params), 0))
}

# The name of the first sill: "sill", or "sill1" for several structures.
.first_sill <- function(values) names(values)[.cov_parameter_kinds(names(values)) == "sill"][1]

# The values with the sills and the nugget divided by the first sill.
.unit_values <- function(values) {
  scaled <- .cov_parameter_kinds(names(values)) %in% c("sill", "nugget")
  values[scaled] <- values[scaled] / values[[.first_sill(values)]]
  values
}

# ---- weighted least squares on the variogram classes --------------------------

# The weightings of the classes: their names in tavo_fit(), gstat's
# fit.method, and how print() describes them.
.wls_weightings <- c("npairs_h2", "npairs", "cressie", "ols")
.wls_weight_label <- c(npairs_h2 = "N_h / h^2", npairs = "N_h", cressie = "N_h / gamma(h)^2",
                       ols = "unweighted")

# The semivariogram of each structure with sill 1, 1 - rho_k(h), at the
# classes' distances h, each along its direction `angle` (degrees clockwise
# from north): one column per structure.
.structure_semivariances <- function(cov, h, angle = 0) {
  slots <- .cov_slots(.cov_params(cov))
  matrix(vapply(seq_len(nrow(slots)), function(k) {
    unit <- slots[k, , drop = FALSE]
    unit[, "sill"] <- 1
    .model_semivariance(.cov_model(.cov_pack(unit, 1, 0)), 0, h, angle)
  }, numeric(length(h))), length(h))
}

# The weighted sum of squares of the model's semivariogram m against the
# classes' g: the weights N_h / h^2, N_h or 1, or Cressie's N_h / m^2.
.wls_sse <- function(weights, g, m, np, h) {
  switch(weights,
         npairs_h2 = sum(np / h^2 * (g - m)^2),
         npairs = sum(np * (g - m)^2),
         ols = sum((g - m)^2),
         cressie = sum(np * (g / m - 1)^2))
}

# The sills and the nugget for given correlations at the classes: the
# semivariogram nugget + sum_k sill_k * (1 - rho_k) enters them linearly.
# `design` has a column 1 - rho_k per structure and a last column of ones
# (the nugget); `value` holds the coefficients' given values, `free` says
# which are estimated. Weights that do not depend on the model give them by
# weighted linear least squares with every coefficient >= 0 (exactly: the
# best of the least-squares fits on each subset of the free coefficients,
# the others at 0); Cressie's are minimised from there. A sill at 0 is set
# to a tiny positive value.
.wls_coefficients <- function(design, g, np, h, weights, value, free) {
  n_coef <- ncol(design)
  free_idx <- which(free)
  fixed_part <- as.vector(design[, !free, drop = FALSE] %*% value[!free])
  r <- g - fixed_part
  subsets <- lapply(seq_len(2^length(free_idx)) - 1L, function(bits) {
    free_idx[bitwAnd(bits, 2^(seq_along(free_idx) - 1L)) > 0]
  })
  linear <- function(w) {
    best <- NULL
    best_sse <- Inf
    for (set in subsets) {
      coef <- value
      coef[free_idx] <- 0
      if (length(set)) {
        q <- qr(sqrt(w) * design[, set, drop = FALSE])
        if (q$rank < length(set)) next
        b <- qr.coef(q, sqrt(w) * r)
        if (any(b < 0)) next
        coef[set] <- b
      }
      sse <- sum(w * (r - design[, set, drop = FALSE] %*% coef[set])^2)
      if (sse < best_sse) {
        best <- coef
        best_sse <- sse
      }
    }
    sill <- seq_len(n_coef - 1L)
    best[sill][best[sill] <= 0] <- 1e-8 * max(g)
    best
  }
  w <- switch(weights, npairs_h2 = np / h^2, npairs = np, ols = rep(1, length(h)),
              cressie = np / pmax(g, .Machine$double.xmin)^2)
  out <- linear(w)
  if (weights != "cressie" || length(free_idx) == 0L) return(out)
  # Cressie's weights: sum N_h (g / m - 1)^2 over the free coefficients
  # (sills > 0, nugget >= 0), from the linear fit with the classes' own
  # semivariances as weights and from the fixed point of reweighting
  for (i in seq_len(20)) {
    m <- as.vector(design %*% out)
    if (any(!(m > 0))) break
    previous <- out
    out <- linear(np / m^2)
    if (max(abs(out - previous)) <= 1e-10 * max(abs(out))) break
  }
  # then Levenberg-Marquardt on the residuals sqrt(N_h) (g / m - 1), steps
  # kept within the bounds (no optim(): this runs inside the range search,
  # and R's L-BFGS-B cannot be called from within itself)
  floor <- ifelse(free_idx == n_coef, 0, 1e-8 * max(g))
  objective <- function(coef) {
    m <- as.vector(design %*% coef)
    if (any(!(m > 0))) return(Inf)
    sum(np * (g / m - 1)^2)
  }
  polish <- function(coef) {
    value <- objective(coef)
    if (!is.finite(value)) return(list(coef = coef, value = value))
    lambda <- 1e-3
    for (i in seq_len(200)) {
      m <- as.vector(design %*% coef)
      r <- sqrt(np) * (g / m - 1)
      J <- -(sqrt(np) * g / m^2) * design[, free_idx, drop = FALSE]
      H <- crossprod(J)
      grad <- as.vector(crossprod(J, r))
      step <- tryCatch(solve(H + lambda * diag(pmax(diag(H), 1e-300), nrow(H)), -grad),
                       error = function(e) NULL)
      if (is.null(step)) {
        lambda <- lambda * 10
        if (lambda > 1e12) break
        next
      }
      trial <- coef
      trial[free_idx] <- pmax(coef[free_idx] + step, floor)
      trial_value <- objective(trial)
      if (trial_value < value) {
        done <- value - trial_value <= 1e-15 * value
        coef <- trial
        value <- trial_value
        lambda <- max(lambda / 10, 1e-12)
        if (done) break
      } else {
        lambda <- lambda * 10
        if (lambda > 1e12) break
      }
    }
    list(coef = coef, value = value)
  }
  other <- linear(np / h^2)
  polish(if (objective(other) < objective(out)) other else out)$coef
}

.fit_wls <- function(classes, cov, start, free, bounds, fun, weights = "npairs_h2") {
  keep <- classes$dist > 0
  h <- classes$dist[keep]
  g <- classes$gamma[keep]
  np <- classes$np[keep]
  # the direction of each class: gstat takes north for classes of all
  # directions, which matters for an anisotropic model
  angle <- if (is.null(classes$dir.hor)) 0 else classes$dir.hor[keep]
  if (length(h) == 0L) {
    .fail(fun, sprintf("no pair of distinct points lies within the cutoff %s; widen cutoff",
                       format(attr(classes, "cutoff"))))
  }
  kinds <- .cov_parameter_kinds(names(start))
  sills <- names(start)[kinds == "sill"]
  linear_names <- c(sills, "nugget")
  sse_at <- function(values) {
    A <- .structure_semivariances(.cov_set(cov, values), h, angle)
    lin <- stats::setNames(
      .wls_coefficients(cbind(A, 1), g, np, h, weights, start[linear_names], free[linear_names]),
      linear_names)
    list(sse = .wls_sse(weights, g, lin[["nugget"]] + drop(A %*% lin[sills]), np, h), lin = lin)
  }
  est <- start
  searched <- names(start)[free & kinds %in% c("range", "smoothness")]
  lower <- vapply(searched, function(name) log(bounds[[name]][1]), 0)
  upper <- vapply(searched, function(name) log(bounds[[name]][2]), 0)
  at <- function(t) stats::setNames(exp(t), searched)
  if (length(searched) == 1L && kinds[[match(searched, names(start))]] == "range") {
    f <- function(t) sse_at(at(t))$sse
    grid <- seq(lower, upper, length.out = 60)
    values <- vapply(grid, f, 0)
    i <- which.min(values)
    opt <- stats::optimize(f, c(grid[max(1, i - 1)], grid[min(60, i + 1)]), tol = 1e-10)
    est[[searched]] <- exp(if (values[i] < opt$objective) grid[i] else opt$minimum)
  } else if (length(searched)) {
    f <- function(t) sse_at(at(t))$sse
    par <- log(start[searched])
    # one structure: the range started at the median class distance
    if (length(sills) == 1L && "range" %in% searched) par[["range"]] <- log(stats::median(h))
    par <- pmin(pmax(par, lower), upper)
    # the sums of squares are small numbers (weights N_h / h^2): scaled by
    # their start, so that the optimiser's tolerances mean something
    scale <- f(par)
    opt <- stats::optim(par, f, method = "L-BFGS-B", lower = lower, upper = upper,
                        control = list(fnscale = if (scale > 0) scale else 1))
    est[searched] <- exp(opt$par)
  }
  last <- sse_at(est[searched])
  est[linear_names] <- last$lin[linear_names]
  attr(est, "optim") <- list(convergence = 0L, message = "weighted least squares", value = last$sse,
                             weights = weights)
  est
}

# ---- likelihood ---------------------------------------------------------------

# One native evaluation at the named values `unit`, the sills and the nugget
# as multiples of the first sill (.unit_values()), on the trend's
# well-conditioned basis; log|X'C^-1X| and beta back in the formula's own
# columns.
.likelihood_terms <- function(cov, unit, points, y, X) {
  model <- .cov_set(cov, unit[names(unit) != "nugget"])
  basis <- .trend_basis(X)
  terms <- .Call(`_TAVO_likelihood_terms`, .cov_params(model, unit[["nugget"]]), points, y,
                 X %*% basis)
  if (ncol(X) > 0L) {
    terms$log_det_gls <- terms$log_det_gls -
      2 * as.numeric(determinant(basis, logarithm = TRUE)$modulus)
    if (length(terms$beta) == ncol(X)) terms$beta <- drop(basis %*% terms$beta)
  }
  terms
}

.likelihood_at <- function(cov, est, points, y, X) {
  terms <- .likelihood_terms(cov, .unit_values(est), points, y, X)
  terms$sill <- est[[.first_sill(est)]]
  terms
}

# The ML or REML log-likelihood from the terms: with the scale (the first
# sill) profiled out, or at the first sill of `est`.
.loglik_value <- function(terms, est, n, p, kind, profile) {
  m <- if (kind == "reml") n - p else n
  extra <- if (kind == "reml") terms$log_det_gls else 0
  if (profile) {
    s <- terms$quad / m
    return(-m / 2 * (log(2 * pi * s) + 1) - terms$log_det / 2 - extra / 2)
  }
  s <- est[[.first_sill(est)]]
  -m / 2 * log(2 * pi * s) - terms$log_det / 2 - extra / 2 - terms$quad / (2 * s)
}

.factorisation_ok <- function(terms) terms$positive_definite && terms$rcond >= .Machine$double.eps

.check_factorisation <- function(terms, est, fun, nugget_estimated = FALSE) {
  if (.factorisation_ok(terms)) return(invisible())
  at <- paste(sprintf("%s %s", names(est), vapply(est, function(v) format(signif(v, 4)), "")),
              collapse = ", ")
  if (nugget_estimated && est[["nugget"]] == 0) {
    # the nugget was asked for, and weighted least squares put it at 0
    .fail(fun, sprintf(paste0("the covariance matrix of the data is %s at %s (the nugget estimated ",
                              "as 0); hold a nugget with fixed = c(nugget = ...), or use method = ",
                              "\"reml\" or \"ml\""),
                       if (terms$positive_definite) sprintf("singular to working precision (reciprocal condition number %s)",
                                                            format(signif(terms$rcond, 3))) else
                         "not positive definite", at))
  }
  if (!terms$positive_definite) {
    .fail(fun, sprintf(paste0("the covariance matrix of the data is not positive definite at %s; ",
                              "add a nugget (nugget = TRUE) or choose another model"), at))
  }
  .fail(fun, sprintf(paste0("the covariance matrix of the data is singular to working precision ",
                            "(reciprocal condition number %s) at %s; add a nugget (nugget = TRUE), ",
                            "shorten the range, or merge sites that lie very close"),
                     format(signif(terms$rcond, 3)), at))
}

# ---- the optimiser ---------------------------------------------------------------

# Maximises a log-likelihood over a box. `evaluate(par)` returns
# list(value, gradient) (value -Inf where the likelihood cannot be
# computed). With `information = TRUE`, `evaluate(par, TRUE)` also returns
# the Fisher information of `par` as `information`, or `information` is a
# function(par) returning it: the search is then Fisher scoring (a Newton
# step with the information at each point in place of the negative Hessian,
# corrected by the curvature met after a step that overshot), the step
# halved until the value rises, converged when a step's predicted gain is
# below `tolerance`. An entry at a bound whose gradient points out of the
# box is held there. Without information it is L-BFGS-B. `lower` and
# `upper` bound `par`; a step moves entry i by at most `max_step[i]`.
# Returns list(par, value, gradient, convergence (0 when converged),
# message, evaluations, iterations, result (what `evaluate` returned at
# par)): the search of the exact likelihood and of Vecchia's.
.maximise_loglik <- function(par, evaluate, lower, upper, information = NULL, maxit = 100L,
                             tolerance = 1e-6, max_step = 1) {
  evaluations <- 0L
  last <- NULL
  at <- function(t, with_information = FALSE) {
    if (!is.null(last) && identical(last$par, t) &&
        (!with_information || !is.null(last$result$information))) {
      return(last$result)
    }
    evaluations <<- evaluations + 1L
    result <- if (with_information && isTRUE(information)) evaluate(t, TRUE) else evaluate(t)
    if (with_information && is.function(information)) result$information <- information(t)
    last <<- list(par = t, result = result)
    result
  }
  iterations <- 0L
  done <- function(t, r, convergence, message) {
    list(par = t, value = r$value, gradient = r$gradient, convergence = convergence,
         message = message, evaluations = evaluations, iterations = iterations, result = r)
  }
  if (is.null(information)) {
    worst <- NULL
    fn <- function(t) {
      v <- at(t)$value
      if (!is.finite(v)) return(if (is.null(worst)) 1e100 else worst + 1e3)
      if (is.null(worst) || -v > worst) worst <<- -v
      -v
    }
    gr <- function(t) {
      r <- at(t)
      if (!is.finite(r$value)) return(rep(0, length(t)))
      -r$gradient
    }
    opt <- stats::optim(par, fn, gr, method = "L-BFGS-B", lower = lower, upper = upper,
                        control = list(maxit = maxit))
    return(done(opt$par, at(opt$par), opt$convergence, opt$message))
  }
  t <- pmin(pmax(par, lower), upper)
  current <- at(t, TRUE)
  if (!is.finite(current$value)) {
    return(done(t, current, 1L, "the likelihood cannot be computed at the start"))
  }
  for (iteration in seq_len(maxit)) {
    g <- current$gradient
    # an entry at a bound whose gradient points outward stays there
    moving <- which(!((t <= lower + 1e-8 & g < 0) | (t >= upper - 1e-8 & g > 0)))
    if (length(moving) == 0L) return(done(t, current, 0L, "every parameter at a bound of its search"))
    B <- current$information[moving, moving, drop = FALSE]
    Bs <- B + diag(1e-10 * max(abs(diag(B)), 1), length(moving))
    ascent <- g[moving] / max(abs(diag(B)), 1)
    direction <- tryCatch(solve(Bs, g[moving]), error = function(e) ascent)
    if (!all(is.finite(direction)) || sum(direction * g[moving]) <= 0) direction <- ascent
    step <- numeric(length(t))
    step[moving] <- direction
    # a trust region: the information can be near singular far from the
    # optimum, where its step would leap across the box
    longest <- max(abs(step) / max_step)
    if (longest > 1) step <- step / longest
    # a step out of the box is taken along the box's face
    moved <- pmin(pmax(t + step, lower), upper) - t
    predicted <- sum(moved * g) / 2
    if (!is.finite(predicted)) return(done(t, current, 1L, "the information gives no step"))
    if (predicted < tolerance) return(done(t, current, 0L, "converged"))
    accepted <- FALSE
    for (halving in 0:20) {
      proposal <- t + moved / 2^halving
      # the information with the gradient: a few passes over the pairs
      # beside the factorisation and the inverse, and the next step's matrix
      candidate <- at(proposal, TRUE)
      if (is.finite(candidate$value) && candidate$value >= current$value - 1e-12) {
        accepted <- TRUE
        break
      }
    }
    if (!accepted) return(done(t, current, 0L, "no step raises the likelihood"))
    iterations <- iterations + 1L
    s_step <- proposal - t
    y_step <- current$gradient - candidate$gradient
    t <- proposal
    current <- candidate
    # a step past the maximum along its direction (where the scoring steps
    # would zigzag, the information's curvature there too small): the
    # information is corrected to the curvature met along the step (BFGS)
    sy <- sum(s_step * y_step)
    if (sum(current$gradient * s_step) < 0 && is.finite(sy) &&
        sy > 1e-12 * sqrt(sum(s_step^2) * sum(y_step^2))) {
      B <- current$information
      Bs <- drop(B %*% s_step)
      current$information <- B - tcrossprod(Bs) / sum(s_step * Bs) + tcrossprod(y_step) / sy
    }
  }
  done(t, current, 1L, "iteration limit reached")
}

# ---- likelihood fits --------------------------------------------------------------

# The native vector of a model at named values `unit` (the sills and the
# nugget as multiples of the first sill, .unit_values()).
.unit_params <- function(cov, unit) {
  .cov_params(.cov_set(cov, unit[names(unit) != "nugget"]), unit[["nugget"]])
}

# The vector that the likelihood searches, exact or Vecchia's: the free
# parameters on the log scale, the angles as they are. When every sill is
# free and the nugget free or 0, the first sill is profiled out (its value 1
# in the model searched), the other sills are searched as shares of it and
# the nugget as its ratio to it. Names say what each entry is; `target` is
# the parameter each moves; `unpack(t)` gives the model's values at t,
# `natural(t)` the entries themselves and `jacobian(t)` their derivatives in
# t, `initial(ratio)` the start from `start` with that nugget ratio (`t0`
# with its own, at least 0.01), `max_step` the longest step of each entry,
# `estimate(t, sigma2)` the estimates at t with the profiled sill sigma2.
.search_space <- function(start, free, fixed, bounds, y) {
  kinds <- .cov_parameter_kinds(names(start))
  sills <- names(start)[kinds == "sill"]
  first <- sills[1]
  profile <- all(free[sills]) && (free[["nugget"]] || start[["nugget"]] == 0)
  shares <- if (profile && length(sills) > 1L) paste0(sills[-1], "_share") else character(0)
  plain <- names(start)[free & !(kinds %in% c("sill", "nugget"))]
  searched <- c(if (!profile) sills[free[sills]], shares, plain,
                if (free[["nugget"]]) if (profile) "nugget_ratio" else "nugget")
  target <- sub("_share$", "", sub("^nugget_ratio$", "nugget", searched))
  linear <- .cov_parameter_kinds(target) == "angle"
  var_y <- stats::var(y)
  lim <- bounds
  for (name in sills) lim[[name]] <- c(1e-4, 1e4) * var_y
  for (name in shares) lim[[name]] <- c(1e-4, 1e4)
  for (name in plain[.cov_parameter_kinds(plain) == "angle"]) lim[[name]] <- c(-180, 360)
  for (name in plain[.cov_parameter_kinds(plain) == "ratio"]) lim[[name]] <- c(0.02, 1)
  lim$nugget <- c(1e-6, 1e4) * var_y
  lim$nugget_ratio <- bounds$ratio
  natural <- function(t) stats::setNames(ifelse(linear, t, exp(t)), searched)
  unpack <- function(t) {
    est <- start
    v <- natural(t)
    for (name in intersect(names(v), names(start))) est[[name]] <- v[[name]]
    if (profile) {
      est[[first]] <- 1
      for (k in seq_along(shares)) est[[sills[k + 1L]]] <- v[[shares[k]]]
      est[["nugget"]] <- if (free[["nugget"]]) v[["nugget_ratio"]] else 0
    }
    est
  }
  jacobian <- function(t) ifelse(linear, 1, exp(t))
  initial <- function(ratio) {
    t <- vapply(seq_along(searched), function(i) {
      name <- searched[i]
      value <- if (name == "nugget_ratio") {
        ratio
      } else if (name == "nugget") {
        max(ratio * start[[first]], 0.01 * var_y)
      } else if (name %in% shares) {
        start[[target[i]]] / start[[first]]
      } else {
        start[[name]]
      }
      if (linear[i]) return(value)
      log(min(max(value, lim[[name]][1] * 1.01), lim[[name]][2] / 1.01))
    }, 0)
    stats::setNames(t, searched)
  }
  # the sills and nugget of the profiled model are multiples of its first
  # sill; a nugget neither estimated nor fixed is 0; angles in [0, 180)
  estimate <- function(t, sigma2 = NULL) {
    est <- unpack(t)
    if (profile) {
      scaled <- kinds %in% c("sill", "nugget")
      est[scaled] <- est[scaled] * sigma2
    } else if (!free[["nugget"]] && !"nugget" %in% names(fixed)) {
      est[["nugget"]] <- 0
    }
    angles <- names(est)[kinds == "angle" & free]
    est[angles] <- est[angles] %% 180
    est
  }
  bound <- function(side) {
    b <- vapply(searched, function(name) lim[[name]][side], 0)
    b[!linear] <- log(b[!linear])
    b
  }
  lower <- stats::setNames(bound(1), searched)
  upper <- stats::setNames(bound(2), searched)
  ratio <- if (start[[first]] > 0) start[["nugget"]] / start[[first]] else 0
  list(kinds = kinds, first = first, profile = profile, names = searched, target = target,
       linear = linear, natural = natural, jacobian = jacobian, unpack = unpack,
       initial = initial, t0 = initial(max(ratio, 0.01)), lower = lower, upper = upper,
       # a step moves the log of a value by at most 1, an angle by 45 degrees
       max_step = ifelse(linear, 45, 1), estimate = estimate,
       at_bound = function(t) searched[abs(t - lower) < 1e-6 | abs(t - upper) < 1e-6])
}

# The angles of t started at the best of four directions, by `value(t)`.
.best_direction <- function(t, linear, value) {
  if (!any(linear)) return(t)
  angles <- c(0, 45, 90, 135)
  values <- vapply(angles, function(a) value(replace(t, linear, a)), 0)
  if (any(is.finite(values))) t[linear] <- angles[which.max(values)]
  t
}

# Maximises the ML or REML log-likelihood over the vector of
# .search_space(), a profiled sill in closed form. The gradient is
# analytic: one factorisation and the inverse per
# evaluation, the catalogue's derivatives per pair of points. Restarts from
# a start with a larger nugget, and one with a smaller, run when their
# likelihood comes near the first optimum's: the start from weighted least
# squares, whose nugget is often 0, can lead into the basin of a small nugget.
.fit_likelihood <- function(cov, start, free, fixed, bounds, points, y, X, kind, fun) {
  n <- length(y)
  p <- ncol(X)
  space <- .search_space(start, free, fixed, bounds, y)
  first <- space$first
  profile <- space$profile
  m <- if (kind == "reml") n - p else n
  factorisations <- 0L
  terms_at <- function(unit) {
    factorisations <<- factorisations + 1L
    .likelihood_terms(cov, unit, points, y, X)
  }
  if (length(space$names) == 0L) {
    # only the sill is free and profiled
    terms <- terms_at(.unit_values(start))
    .check_factorisation(terms, start, fun)
    est <- start
    est[[first]] <- terms$quad / m
    return(list(estimate = est, optim = list(convergence = 0L, message = "closed form",
                                             counts = c(`function` = 1L, gradient = NA),
                                             factorisations = factorisations, profiled = first)))
  }
  # what each searched entry moves in the model: its position in coef()
  # order (the nugget's last), and its kind
  directions <- match(space$target, names(start))
  searched_kinds <- .cov_parameter_kinds(space$target)
  # the values at t, and the same with the sills and nugget as multiples of
  # the first sill (which is 1 there when profiled)
  unpack <- function(t) {
    est <- space$unpack(t)
    list(est = est, unit = if (profile) est else .unit_values(est))
  }
  budget <- 100L
  step <- .progress_steps(budget, "likelihood evaluations")
  steps <- 0L
  # the terms of the best evaluation yet, for the profiled sill at the end
  terms_seen <- list()
  # the log-likelihood at t and, with `gradient`, its gradient in t
  evaluate <- function(t, information = FALSE, gradient = TRUE) {
    steps <<- steps + 1L
    step(amount = if (steps < budget) 1 else 0, message = sprintf("likelihood evaluation %d", steps))
    u <- unpack(t)
    factorisations <<- factorisations + 1L
    params <- .unit_params(cov, u$unit)
    d <- if (gradient) {
      .Call(`_TAVO_likelihood_derivatives`, params, points, y, X, directions, kind == "reml",
            if (information) 2L else 0L)
    } else {
      .Call(`_TAVO_likelihood_terms`, params, points, y, X)
    }
    if (!.factorisation_ok(d)) return(list(value = -Inf, gradient = rep(NA_real_, length(t))))
    value <- .loglik_value(d, u$est, n, p, kind, profile)
    if (is.null(terms_seen$value) || value >= terms_seen$value) {
      terms_seen <<- list(t = t, terms = d, value = value)
    }
    if (!gradient) return(list(value = value))
    # the average information (AI-REML's): with the sill profiled, its Schur
    # complement in the information of the sill and the rest
    if (profile) {
      g <- m / 2 * d$quad_derivative / d$quad - d$trace / 2
      if (information) {
        info <- m / (2 * d$quad) * (d$fisher - tcrossprod(d$quad_derivative) / d$quad)
      }
    } else {
      # the data covariance is s V: the derivatives of V in the sills and the
      # nugget are those of s V in the sills and nugget themselves
      s <- u$est[[first]]
      scale <- ifelse(searched_kinds %in% c("sill", "nugget"), 1, s)
      g <- scale * (-d$trace / (2 * s) + d$quad_derivative / (2 * s^2))
      if (information) info <- outer(scale, scale) * d$fisher / (2 * s^3)
    }
    jacobian <- space$jacobian(t)
    list(value = value, gradient = g * jacobian,
         information = if (information) outer(jacobian, jacobian) * info)
  }
  lower <- space$lower
  upper <- space$upper
  t0 <- .best_direction(space$t0, space$linear,
                        function(t) evaluate(t, gradient = FALSE)$value)
  search <- function(t) {
    found <- .maximise_loglik(t, evaluate, lower, upper, information = TRUE,
                              max_step = space$max_step)
    inside <- found$par > lower + 1e-6 & found$par < upper - 1e-6
    if (found$convergence == 0L && all(abs(found$gradient[inside]) < 1e-2)) return(found)
    # quasi-Newton where scoring stalls
    again <- .maximise_loglik(found$par, evaluate, lower, upper)
    again$evaluations <- again$evaluations + found$evaluations
    again
  }
  best <- search(t0)
  if (!is.finite(best$value)) {
    # no factor at the start: the error says why
    u <- unpack(t0)
    .check_factorisation(terms_at(u$unit), u$est, fun)
  }
  total <- best$evaluations
  if (free[["nugget"]]) {
    for (ratio in c(1, 0.01)) {
      t1 <- space$initial(ratio)
      t1[!(searched_kinds %in% c("nugget"))] <- best$par[!(searched_kinds %in% c("nugget"))]
      if (max(abs(t1 - best$par)) < 0.5) next
      screened <- evaluate(t1, gradient = FALSE)$value
      if (!is.finite(screened) || screened < best$value - 2) next
      again <- search(t1)
      total <- total + again$evaluations
      if (is.finite(again$value) && again$value > best$value + 1e-8) best <- again
    }
  }
  if (steps < budget) step(amount = budget - steps)
  if (best$convergence != 0) {
    .warn(fun, sprintf("the optimiser did not converge (%s); the estimates may be poor: try other starting values in cov, or fix a parameter",
                       best$message %||% paste("code", best$convergence)))
  }
  sigma2 <- if (profile) {
    terms <- if (identical(terms_seen$t, best$par)) terms_seen$terms else
      terms_at(unpack(best$par)$unit)
    terms$quad / m
  }
  natural <- space$natural
  list(estimate = space$estimate(best$par, sigma2),
       optim = list(convergence = best$convergence, message = best$message,
                    counts = c(`function` = total, gradient = total), value = best$value,
                    par = natural(best$par), at_bound = space$at_bound(best$par),
                    factorisations = factorisations,
                    lower = natural(lower), upper = natural(upper),
                    profiled = if (profile) first))
}

.warn_bounds <- function(est, free, bounds, fun) {
  near <- function(x, b) abs(log(x) - log(b)) < 1e-5
  kinds <- .cov_parameter_kinds(names(est))
  ratio <- est[["nugget"]] / est[[.first_sill(est)]]
  for (name in names(est)[kinds == "range" & free]) {
    b <- bounds[[name]]
    if (near(est[[name]], b[1]) || near(est[[name]], b[2])) {
      side <- if (near(est[[name]], b[1])) "lower" else "upper"
      .warn(fun, sprintf(paste0("the %s estimate %s lies at the %s bound of its search; the data ",
                                "may not determine it: try another model, or fix it with ",
                                "fixed = c(%s = ...)"), name, format(signif(est[[name]], 4)),
                         side, name))
    }
  }
  if (free[["nugget"]] && ratio > 0 && (near(ratio, bounds$ratio[1]) || near(ratio, bounds$ratio[2]))) {
    if (near(ratio, bounds$ratio[1])) {
      .warn(fun, sprintf(paste0("the nugget estimate lies at the lower bound of its search (%s of ",
                                "the sill): the data show no nugget; try nugget = FALSE"),
                         format(bounds$ratio[1])))
    } else {
      .warn(fun, sprintf(paste0("the nugget estimate lies at the upper bound of its search (%s ",
                                "times the sill): the data show no spatial correlation at these ",
                                "distances"), format(bounds$ratio[2])))
    }
  }
  for (name in names(est)[kinds == "smoothness" & free]) {
    b <- bounds[[name]]
    if (near(est[[name]], b[1]) || near(est[[name]], b[2])) {
      .warn(fun, sprintf(paste0("the %s estimate %s lies at a bound of its search (%s to %s); ",
                                "fix it with fixed = c(%s = ...)"), name,
                         format(signif(est[[name]], 4)), format(b[1]), format(b[2]), name))
    }
  }
}

# ---- methods --------------------------------------------------------------------

#' Methods for fitted models
#'
#' `coef()` gives the covariance parameters in the units of `tavo_cov()`
#' and gstat's `vgm()`: `sill` (the partial sill), `range`, `smoothness`
#' (models that have one), `angle` and `ratio` (anisotropy), `nugget` (a
#' variance), numbered by structure for a nested model (`sill1`, `range1`,
#' ...). The trend coefficients are
#' `object$beta`. `logLik()` gives the maximised log-likelihood (the
#' restricted one for `method = "reml"`, the full one otherwise, at the
#' estimates for "wls") with `df` the number of estimated covariance
#' parameters plus the trend coefficients, so that [AIC()] and [BIC()] work;
#' `nobs` is \eqn{n - p} for REML and \eqn{n} otherwise. With every
#' parameter fixed, `logLik()` evaluates the likelihood at them when called
#' (one factorisation), so that any set of parameters can be scored: it
#' equals the log-likelihood of a fitted model at the same parameters.
#'
#' `vcov()` is the inverse of the Fisher information of the estimated
#' covariance parameters (ML or REML, as fitted), on the scale of `coef()`
#' and named as it is (the angles per degree); `confint()` gives Wald
#' intervals from it, or profile-likelihood intervals with
#' `method = "profile"`. `summary()` adds the standard errors (for up to 5000
#' observations). The trend's coefficients are not among them.
#'
#' @param object,x a [tavo_fit()] result.
#' @param ... ignored by `coef()`, `print()` and `summary()`; refused by
#'   `vcov()` and `confint()`.
#' @return `coef()`: a named numeric vector of class `tavo_coef`, which
#'   prints in fixed notation with four significant digits (`0.0000004702`,
#'   not `4.701718e-07` beside `3.000000e+02`); subsetting or [unclass()]
#'   gives a plain vector. `logLik()`: an object of class
#'   `"logLik"`; `vcov()`: a named square matrix; `confint()`: a matrix of
#'   lower and upper limits, one row per parameter; `summary()`: an object
#'   of class `"summary.tavo_fit"`, printed as a table of the parameters
#'   with their standard errors and how each was obtained.
#' @section Errors:
#' `vcov()` and `confint()` of a fit by weighted least squares, or with
#' every parameter fixed, are refused, as is a Fisher information that is
#' singular (the data do not determine every parameter: fix one).
#' @name tavo_fit-methods
NULL

#' @rdname tavo_fit-methods
#' @export
coef.tavo_fit <- function(object, ...) {
  structure(.cov_parameters(object$cov, object$nugget), class = "tavo_coef")
}

#' @rdname tavo_fit-methods
#' @param digits the significant digits printed.
#' @export
print.tavo_coef <- function(x, digits = 4, ...) {
  .print_fixed(x, digits)
}

#' @rdname tavo_fit-methods
#' @export
logLik.tavo_fit <- function(object, ...) {
  if (.is_vecchia(object)) return(.vecchia_logLik(object))
  p <- ncol(object$X)
  reml <- .fit_is_reml(object)
  value <- object$loglik
  # with every parameter fixed, the likelihood at them, computed now
  if (is.na(value) && object$method == "fixed") value <- .loglik_at_fit(object, "logLik()")$value
  structure(value, df = object$df, nobs = if (reml) object$n - p else object$n, class = "logLik")
}

# The restricted likelihood for method "reml", the full one otherwise (fits
# made before the element `reml` existed are REML unless fitted by "ml").
.fit_is_reml <- function(object) {
  if (!is.null(object$reml)) return(isTRUE(object$reml))
  object$method == "reml"
}

# The centred values of a fit (a known mean taken off).
.fit_values <- function(object) if (is.null(object$mean)) object$y else object$y - object$mean

# Refuses a computation on the n x n covariance that needs more memory than
# there is: `copies` matrices of n x n.
.check_likelihood_memory <- function(n, copies, fun) {
  .check_memory(copies * 8 * as.numeric(n)^2,
                sprintf("the exact likelihood of %d observations", n), fun = fun)
}

# The log-likelihood and GLS trend at the fit's parameters: one factorisation.
.loglik_at_fit <- function(object, fun) {
  .check_likelihood_memory(object$n, 2, fun)
  est <- coef(object)
  terms <- .likelihood_at(object$cov, est, object$points, .fit_values(object), object$X)
  .check_factorisation(terms, est, fun)
  p <- ncol(object$X)
  list(value = .loglik_value(terms, est, object$n, p, if (.fit_is_reml(object)) "reml" else "ml",
                             profile = FALSE),
       beta = if (p > 0) stats::setNames(terms$beta, colnames(object$X)))
}

# The GLS trend coefficients: of the fit, else of the fit's first prediction,
# else computed now (for up to `limit` observations); NULL when there are none
# or they would be too costly.
.fit_beta <- function(object, limit = 5000) {
  beta <- object$beta
  if (is.null(beta) || !anyNA(beta)) return(beta)
  cached <- object$cache$beta
  if (!is.null(cached) && length(cached) == length(beta) && !anyNA(cached)) return(cached)
  if (object$n > limit) return(beta)
  # a model without a factor at these data keeps its note
  tryCatch(.loglik_at_fit(object, "tavo_fit")$beta, error = function(e) beta)
}

# ---- the uncertainty of the estimates ------------------------------------------------

# The Fisher information of the estimated covariance parameters, on the
# scale of coef(): for the covariance C of the data, I_kl = tr(P D_k P D_l) / 2
# with D_k its derivative in parameter k and P the inverse of C (less the
# trend's part for REML). Computed on the model scaled by its first sill s,
# V = C / s: D_k is the derivative of V in the parameter for the sills and
# the nugget, s times it for the others, and P is P_V / s.
.fisher_information <- function(object, fun) {
  if (!object$method %in% c("reml", "ml")) {
    .fail(fun, sprintf(paste0("the covariance of the estimates needs a fit by likelihood (method ",
                              "\"reml\" or \"ml\"); this one %s"),
                       if (object$method == "fixed") "has every parameter fixed" else
                         "is by weighted least squares"))
  }
  if (.is_vecchia(object)) {
    # Vecchia's own Fisher information, summed over observations as its
    # likelihood is, never the n x n one
    info <- .vecchia_fisher(object)
    if (is.null(info)) {
      .fail(fun, paste0("the Fisher information of Vecchia's approximation cannot be ",
                        "computed at the estimates"))
    }
    return(info)
  }
  .check_likelihood_memory(object$n, 4 + length(object$optim$estimated), fun)
  est <- coef(object)
  names <- intersect(names(est), object$optim$estimated)
  s <- est[[.first_sill(est)]]
  params <- .unit_params(object$cov, .unit_values(est))
  d <- .Call(`_TAVO_likelihood_derivatives`, params, object$points, .fit_values(object), object$X,
             match(names, names(est)), .fit_is_reml(object), TRUE)
  if (!.factorisation_ok(d)) {
    .fail(fun, "the covariance matrix of the data cannot be factorised at the estimates")
  }
  scale <- ifelse(.cov_parameter_kinds(names) %in% c("sill", "nugget"), 1, s)
  info <- outer(scale, scale) * d$fisher / (2 * s^2)
  dimnames(info) <- list(names, names)
  info
}

#' @rdname tavo_fit-methods
#' @importFrom stats coef logLik vcov
#' @export
vcov.tavo_fit <- function(object, ...) {
  .check_dots(list(...), "vcov()")
  info <- .fisher_information(object, "vcov()")
  out <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(out) || any(!is.finite(out)) || any(diag(out) <= 0)) {
    .fail("vcov()", paste0("the Fisher information of the estimates is singular: the data do not ",
                           "determine them all; fix one of them with fixed = c(...)"))
  }
  (out + t(out)) / 2
}

#' @rdname tavo_fit-methods
#' @param parm the parameters, by name or position in `coef()`; all
#'   estimated ones by default.
#' @param level the confidence level.
#' @param method `"wald"` (the estimate plus or minus the normal quantile
#'   times the standard error of `vcov()`; for sills, ranges, the nugget and
#'   smoothness on the log scale, so that the limits stay positive:
#'   estimate times `exp(-+ z se / estimate)`; an anisotropy ratio within
#'   `[0, 1]`), or `"profile"` (where twice the drop of
#'   the profile log-likelihood, the other parameters maximised again, reaches
#'   the chi-squared quantile of one degree of freedom; for sills, ranges, the
#'   nugget and smoothness).
#' @export
confint.tavo_fit <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  fun <- "confint()"
  .check_dots(list(...), fun)
  method <- .choose(method, c("wald", "profile"), "method", fun)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) {
    .fail(fun, "level must be one number between 0 and 1, such as 0.95")
  }
  V <- vcov(object)
  estimated <- rownames(V)
  if (missing(parm)) parm <- estimated
  if (is.numeric(parm)) parm <- names(coef(object))[parm]
  unknown <- setdiff(parm, estimated)
  if (length(unknown) || anyNA(parm)) {
    .fail(fun, sprintf("parm must name estimated parameters (%s), not %s",
                       paste(estimated, collapse = ", "), paste(unknown, collapse = ", ")))
  }
  est <- coef(object)[parm]
  se <- sqrt(diag(V))[parm]
  z <- stats::qnorm((1 + level) / 2)
  # sills, ranges, the nugget and smoothness are positive: their intervals
  # are symmetric on the log scale (the search's), as plain ones would reach
  # below 0; an anisotropy ratio is kept within (0, 1]
  kinds <- .cov_parameter_kinds(parm)
  positive <- kinds %in% c("sill", "range", "nugget", "smoothness") & est > 0
  out <- cbind(est - z * se, est + z * se)
  out[positive, ] <- est[positive] * exp(outer(z * se[positive] / est[positive], c(-1, 1)))
  out[!positive & kinds != "angle", 1] <- pmax(out[!positive & kinds != "angle", 1], 0)
  out[kinds == "ratio", 2] <- pmin(out[kinds == "ratio", 2], 1)
  if (method == "profile") {
    bad <- parm[.cov_parameter_kinds(parm) %in% c("angle", "ratio")]
    if (length(bad)) {
      .fail(fun, sprintf("profile intervals are for sills, ranges, the nugget and smoothness, not %s",
                         paste(bad, collapse = ", ")))
    }
    for (i in seq_along(parm)) out[i, ] <- .profile_interval(object, parm[i], se[[i]], level)
  }
  a <- (1 - level) / 2
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                      scientific = FALSE, digits = 3)))
  out
}

# The maximised log-likelihood with one parameter held at `value`.
.profile_loglik <- function(object, name, value) {
  est <- coef(object)
  free <- stats::setNames(names(est) %in% object$optim$estimated, names(est))
  free[[name]] <- FALSE
  fixed <- c(object$fixed, stats::setNames(value, name))
  start <- est
  start[[name]] <- value
  diagonal <- .bbox_diagonal(object$points, object$input$geographic)
  bounds <- .search_bounds(object$cov, diagonal)
  kind <- if (.fit_is_reml(object)) "reml" else "ml"
  y <- .fit_values(object)
  fitted <- suppressWarnings(.fit_likelihood(object$cov, start, free, fixed, bounds, object$points,
                                             y, object$X, kind, "confint()"))
  e <- fitted$estimate
  terms <- .likelihood_at(object$cov, e, object$points, y, object$X)
  if (!.factorisation_ok(terms)) return(-Inf)
  .loglik_value(terms, e, object$n, ncol(object$X), kind, profile = FALSE)
}

# Where the profile log-likelihood falls by qchisq(level, 1) / 2 either side
# of the estimate, searched on the log scale.
.profile_interval <- function(object, name, se, level) {
  est <- coef(object)[[name]]
  top <- as.numeric(logLik(object))
  drop <- stats::qchisq(level, 1) / 2
  f <- function(t) .profile_loglik(object, name, exp(t)) - (top - drop)
  t0 <- log(est)
  width <- max(se / est, 0.05)
  sapply(c(-1, 1), function(side) {
    far <- t0 + side * width
    for (k in 1:12) {
      if (f(far) < 0) break
      far <- t0 + side * width * 2^k
    }
    if (f(far) >= 0) return(if (side < 0) 0 else Inf)
    exp(stats::uniroot(f, sort(c(t0, far)), tol = 1e-4)$root)
  })
}

.method_label <- c(reml = "REML", ml = "maximum likelihood",
                   wls = "weighted least squares on the binned variogram",
                   fixed = "none (every parameter fixed)")

# The method's label, with the weights of a "wls" fit.
.method_text <- function(method, optim) {
  if (method != "wls") return(.method_label[[method]])
  sprintf("%s (%s)", .method_label[["wls"]], .wls_weight_label[[optim$weights %||% "npairs_h2"]])
}

.trend_label <- function(x) {
  if (!is.null(x$mean)) return(sprintf("known mean %s (simple kriging)", format(x$mean)))
  paste(deparse(x$formula), collapse = " ")
}

.print_beta <- function(beta) {
  if (is.null(beta)) return(invisible())
  if (anyNA(beta)) {
    cat("  (GLS coefficients of", paste(names(beta), collapse = ", "),
        "not computed for so many observations: the first predict() computes them)\n")
  } else {
    .print_fixed(beta)
  }
}

# Named numbers in fixed notation with `digits` significant digits each, so
# that a nugget of 1e-7 beside a range of 300 reads as 0.0000001000, not as
# 1.000000e-07 with the range in the same form.
.format_fixed <- function(x, digits = 4) {
  out <- sub("\\.$", "", formatC(unclass(x), digits = digits, format = "fg", flag = "#"))
  out[is.na(x)] <- "NA"
  stats::setNames(trimws(out), names(x))
}

.print_fixed <- function(x, digits = 4) {
  print(noquote(.format_fixed(x, digits)), right = TRUE)
  invisible(x)
}

#' @rdname tavo_fit-methods
#' @export
print.tavo_fit <- function(x, ...) {
  if (x$method == "fixed") {
    cat(sprintf("Spatial model with every parameter fixed, %d observations\n", x$n))
  } else {
    cat(sprintf("Spatial model fitted by %s, %d observations\n", .method_text(x$method, x$optim), x$n))
  }
  cat("Trend:", .trend_label(x), "\n")
  .print_beta(.fit_beta(x, 2000))
  cat(sprintf("Covariance: %s", .cov_label(x$cov)))
  if (.cov_distance_code(x$params) == 2) cat(", great-circle distances (km)")
  cat("\n")
  if (.is_vecchia(x)) cat("Likelihood:", .vecchia_label(x), "\n")
  .print_fixed(stats::coef(x))
  if (!is.na(x$loglik)) {
    cat(sprintf("Log-likelihood%s: %s\n", if (x$method == "reml") " (REML)" else "",
                format(x$loglik, digits = 7)))
  }
  if (!is.null(x$optim) && !identical(x$optim$convergence, 0L)) {
    cat("The optimiser did not converge:", x$optim$message, "\n")
  }
  invisible(x)
}

# The largest fit whose summary computes what the fit did not keep (standard
# errors, or the likelihood at fixed parameters).
.summary_limit <- 5000

#' @rdname tavo_fit-methods
#' @export
summary.tavo_fit <- function(object, ...) {
  est <- unclass(stats::coef(object))
  fixed <- names(object$fixed)
  estimated <- object$optim$estimated
  how <- vapply(names(est), function(name) {
    if (name %in% fixed) return("fixed")
    if (!name %in% estimated) return(if (name == "nugget" && est[[name]] == 0) "none" else "given")
    if (identical(name, object$optim$profiled)) return("profiled")
    "estimated"
  }, "")
  parameters <- data.frame(estimate = unname(est), how = unname(how), row.names = names(est))
  # standard errors from the Fisher information, for likelihood fits of a
  # size whose n x n products take seconds
  small <- object$n <= .summary_limit
  if (object$method %in% c("reml", "ml") && small) {
    se <- tryCatch(sqrt(diag(stats::vcov(object))), error = function(e) NULL)
    parameters$std.error <- NA_real_
    if (!is.null(se)) parameters[names(se), "std.error"] <- se
    parameters <- parameters[c("estimate", "std.error", "how")]
  }
  loglik <- if (object$method != "fixed" || small) stats::logLik(object) else
    structure(NA_real_, df = object$df, nobs = object$n, class = "logLik")
  structure(list(call = object$call, method = object$method, n = object$n,
                 trend = .trend_label(object), beta = .fit_beta(object, .summary_limit),
                 parameters = parameters,
                 family = .cov_label(object$cov), loglik = loglik,
                 aic = if (is.na(loglik)) NA_real_ else stats::AIC(loglik),
                 optim = object$optim,
                 likelihood = if (.is_vecchia(object)) .vecchia_label(object)),
            class = "summary.tavo_fit")
}

#' @rdname tavo_fit-methods
#' @export
print.summary.tavo_fit <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Method: %s; %d observations\n", .method_text(x$method, x$optim), x$n))
  if (!is.null(x$likelihood)) cat("Likelihood:", x$likelihood, "\n")
  cat("Trend:", x$trend, "\n")
  if (!is.null(x$beta)) cat("Trend coefficients (GLS):\n")
  .print_beta(x$beta)
  cat(sprintf("\nCovariance parameters (%s):\n", x$family))
  print(x$parameters)
  if (!is.na(x$loglik)) {
    cat(sprintf("\nLog-likelihood: %s (df %d), AIC %s\n", format(as.numeric(x$loglik), digits = 7),
                attr(x$loglik, "df"), format(x$aic, digits = 7)))
  }
  if (!is.null(x$optim$counts)) {
    cat(sprintf("Optimiser: %s, %s evaluations\n",
                if (identical(x$optim$convergence, 0L)) "converged" else "did NOT converge",
                format(x$optim$counts[[1]])))
  }
  invisible(x)
}

# Arguments in `...` that a method does not take, refused by name.
.check_dots <- function(dots, fun) {
  if (length(dots) == 0L) return(invisible())
  extra <- names(dots)
  if (is.null(extra)) extra <- rep("", length(dots))
  .fail(fun, sprintf("unknown argument%s: %s", if (length(extra) > 1) "s" else "",
                     paste(ifelse(extra == "", "(unnamed)", extra), collapse = ", ")))
}
