# The fitted model: its constructor, tavo_fit() and the checks of its
# arguments.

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

# ---- the fit -----------------------------------------------------------------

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
#'   over a grid of 60 values followed by Brent's minimisation in the best
#'   grid cell, several ranges or a smoothness from the values of `cov`
#'   (several ranges also from ranges spread over the classes' distances,
#'   short to long in every order of the structures, the best starts by their
#'   sum searched: a nested model given without numbers does not collapse
#'   into the nugget), each then by damped Gauss-Newton steps on the
#'   catalogue's derivatives. The whole search runs in compiled code. A structure of a nested model whose range ends below
#'   the smallest lag acts as a nugget, and is warned of. It reaches gstat's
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
#' use them and is refused. A data frame has no CRS: coordinates named like
#' longitude and latitude (`lon`, `long`, `longitude`, `lat`, `latitude`, in
#' any case) with values within \[-180, 360\] and \[-90, 90\] draw a message
#' (class `"tavo_lonlat_message"`) that their distances are taken as
#' planar, unless the model asks for `distance = "great_circle"`.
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
#'   `sill2`, ... for several (see [tavo_cov()]); or `TRUE`, every parameter
#'   held at the values in `cov` (and the nugget at 0), so that a given model
#'   is used as it is.
#' @param time the time column of a data frame or sf object, `~ t` or
#'   `"t"` (numeric, Date or POSIXct), for a space-time model of `cov`;
#'   spacetime's STF, STS and STI objects, sftime objects and stars with a
#'   time dimension carry their own times (a cell at each time is a point,
#'   as in [predict()], which gives the same class back). The points
#'   are then the spatial coordinates and the time (see [tavo_cov()]).
#' @param tunit the unit of Date and POSIXct times: "secs", "mins", "hours",
#'   "days" (the default) or "weeks"; time lags, ranges in time and `stani`
#'   are in it. Numeric times are taken as they are.
#' @param tlags the time lags (in steps) of the space-time variogram that
#'   `method = "wls"` fits in space and time; for STIDF and sftime data the
#'   limits of its classes of time lags in `tunit` (see [tavo_variogram()]).
#' @section Starts in space and time:
#' A space-time model need not come with numbers: besides the values of
#' `cov`, the search starts from values read off the empirical space-time
#' variogram of the values (the pairs of the points in the order of their
#' times, in classes of distance and of time lag): the nugget where the
#' variogram meets lag 0, each range in space or in time where the
#' variogram along that lag levels off (the lag at which the structure keeps
#' 5 % of its correlation), `stani` as the ratio of the two, and the sills
#' and the nugget by least squares on the classes with those ranges held.
#' WLS searches from both starts and keeps the smaller sum; ML and REML
#' search from the start of the larger likelihood. Parameters in `fixed`
#' keep their values. The two sills of a product are one scale between
#' them: fix one (`fixed = c(sill2 = 1)`) for standard errors.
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
                     likelihood = c("auto", "exact", "vecchia"), neighbours = 30,
                     time = NULL, tunit = NULL, tlags = 0:6) {
  fun <- "tavo_fit()"
  call <- match.call()
  if (.is_multivariate(formula)) {
    return(.fit_multivariate(call, formula, data, coords, if (!missing(cov)) cov, nugget, method,
                             mean, fixed,
                             na.action, cutoff, width, weights, fun))
  }
  method <- .choose(method, c("reml", "ml", "wls"), "method", fun)
  weights <- .choose(weights, .wls_weightings, "weights", fun)
  cov <- .check_fit_options(cov, nugget, fit_smoothness, fit_anisotropy, method, fun)
  if (isTRUE(fixed)) fixed <- .cov_parameters(cov, 0)
  fixed <- .check_fixed(fixed, .cov_parameter_names(cov), nugget, fun)
  input <- .with_time(.spatial_input(data, coords), time, tunit, NULL, fun)
  .check_cov_time(cov, input, fun)
  md <- .fit_data(formula, input, na.action, mean, fun)
  cov <- .cov_for_fit_input(cov, input, fit_anisotropy, fun)
  .note_longitude_latitude(input, .cov_distance_code(.cov_params(cov)) == 2, fun)
  vecchia <- .vecchia_choice(likelihood, neighbours, length(md$y), method, fun)
  .check_coincident_sites(md$points, nugget, fixed, fun)
  parameters <- .fit_parameters(cov, fixed, nugget, fit_smoothness, fit_anisotropy)
  values <- if (is.null(mean)) md$y else md$y - mean
  estimate <- if (any(parameters$free) && !is.null(input$time_scale)) {
    .st_estimate(cov, parameters, md, values, input, method, weights, tlags, cutoff, width, fun,
                 vecchia)
  } else if (any(parameters$free)) {
    .estimate_parameters(cov, parameters, fixed, md, values, method, weights, vecchia, cutoff,
                         width, alpha, tol.hor, fun)
  } else {
    .fixed_estimate(parameters$start, md$X)
  }
  .assemble_fit(call, formula, input, md, mean, cov, fixed, parameters, estimate, method, vecchia)
}

# ---- the steps of the fit -----------------------------------------------------

# The model's options checked; the model made anisotropic when its
# anisotropy is to be estimated.
.check_fit_options <- function(cov, nugget, fit_smoothness, fit_anisotropy, method, fun) {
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
  cov
}

# The model data of the fit: a known mean leaves no trend columns, and the
# trend must be of full rank with observations to spare for a covariance.
.fit_data <- function(formula, input, na.action, mean, fun) {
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
  md
}

# The model in the distance of the data; an anisotropy to estimate needs
# projected coordinates.
.cov_for_fit_input <- function(cov, input, fit_anisotropy, fun) {
  if (fit_anisotropy && input$geographic) {
    .fail(fun, paste0("fit_anisotropy = TRUE cannot be used with a geographic CRS (longitude ",
                      "and latitude); project the data (sf::st_transform)"))
  }
  .cov_for_input(cov, input, fun)
}

# Columns of a data frame named and valued like longitude and latitude are
# most likely degrees, whose planar distances mislead: said in a message of
# class "tavo_lonlat_message", which suppressMessages() silences, with how
# to ask for great circles (`remedy(lon, lat)`, the columns' names). Not
# when the distance is already the great circle's.
.note_longitude_latitude <- function(input, great_circle, fun, remedy = function(lon, lat) {
  "cov = tavo_cov(..., distance = \"great_circle\")"
}) {
  if (input$kind != "data.frame" || great_circle) return(invisible())
  names <- input$coords
  lon <- grep("^(lon|long|longitude)$", names, ignore.case = TRUE, value = TRUE)
  lat <- grep("^(lat|latitude)$", names, ignore.case = TRUE, value = TRUE)
  if (length(lon) != 1L || length(lat) != 1L) return(invisible())
  within <- function(name, lower, upper) {
    values <- input$points[, name]
    values <- values[is.finite(values)]
    length(values) > 0L && min(values) >= lower && max(values) <= upper
  }
  if (!within(lon, -180, 360) || !within(lat, -90, 90)) return(invisible())
  text <- sprintf(paste0("%s: the coordinates %s and %s look like longitude and latitude in ",
                         "degrees, but are taken as planar (Euclidean distances in degrees); for ",
                         "great-circle distances in km use %s, or to keep planar ones quietly ",
                         "wrap the call in suppressMessages()"), fun, lon, lat, remedy(lon, lat))
  message(structure(class = c("tavo_lonlat_message", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
}

# Sites at the same place make the covariance singular unless there is a
# nugget: refused, naming the first pairs.
.check_coincident_sites <- function(points, nugget, fixed, fun) {
  if (nugget && !identical(unname(fixed["nugget"]), 0)) return(invisible())
  pairs <- .duplicated_pairs(points)
  if (nrow(pairs) == 0L) return(invisible())
  shown <- sprintf("%d and %d", pairs[, 1], pairs[, 2])
  more <- if (length(shown) > 3) sprintf(" (and %d more pairs)", length(shown) - 3) else ""
  .fail(fun, sprintf(paste0("rows %s%s have the same coordinates and there is no nugget, so the ",
                            "covariance matrix is singular; use nugget = TRUE, or average the ",
                            "values at each location"),
                     paste(utils::head(shown, 3), collapse = ", "), more))
}

# The parameters by name, in the order of coef(), at their start (`start`,
# the fixed ones at their values) and whether each is estimated (`free`):
# the sills and ranges, the smoothness when asked for, the anisotropy given.
.fit_parameters <- function(cov, fixed, nugget, fit_smoothness, fit_anisotropy) {
  start <- .cov_parameters(cov)
  kinds <- .cov_parameter_kinds(names(start))
  free <- stats::setNames(kinds %in% c("sill", "range", "stani", "scale") | (kinds == "smoothness" & fit_smoothness) |
                            (kinds %in% c("angle", "ratio") & fit_anisotropy) |
                            (kinds == "nugget" & nugget), names(start))
  free[names(fixed)] <- FALSE
  start[names(fixed)] <- fixed
  if (!nugget) start[["nugget"]] <- 0
  list(start = start, free = free)
}

# With every parameter fixed nothing is estimated or factorised: the GLS
# trend is left to the first global factorisation.
.fixed_estimate <- function(start, X) {
  p <- ncol(X)
  list(est = start, used = "fixed", optim = NULL, loglik = NA_real_,
       beta = if (p > 0) stats::setNames(rep(NA_real_, p), colnames(X)))
}

# The estimates of the free parameters: weighted least squares on the
# variogram of the residuals, then (for "reml" and "ml") the likelihood from
# there; the likelihood and the GLS trend at the estimates.
.estimate_parameters <- function(cov, parameters, fixed, md, values, method, weights, vecchia,
                                 cutoff, width, alpha, tol.hor, fun) {
  start <- parameters$start
  free <- parameters$free
  p <- ncol(md$X)
  # great-circle distances in km whether the CRS or the model asked for them:
  # the range bounds and the variogram classes are in the model's distance
  great_circle <- .cov_distance_code(.cov_params(cov)) == 2
  residuals <- if (p == 0L) values else qr.resid(qr(md$X), values)
  .check_variation(residuals, values, fun)
  diagonal <- .bbox_diagonal(md$points, great_circle)
  bounds <- .search_bounds(cov, diagonal)
  .check_fixed_ranges(cov, start, free, diagonal, fun)
  classes <- .start_classes(md$points, residuals, vecchia, great_circle, cutoff, width, alpha,
                            tol.hor, fun)
  est <- .fit_wls(classes, cov, start, free, bounds, fun, weights)
  optim_info <- attr(est, "optim")
  if (method != "wls") {
    ml <- .fit_by_likelihood(cov, est, free, fixed, bounds, md, values, method, vecchia, fun)
    est <- ml$estimate
    optim_info <- ml$optim
  }
  .warn_bounds(est, free, bounds, fun)
  .warn_collapsed(cov, est, free, bounds, min(classes$dist[classes$dist > 0]), fun)
  final <- if (is.null(vecchia)) .likelihood_at(cov, est, md$points, values, md$X) else
    .vecchia_at(vecchia, cov, est, md$points, values, md$X, fun)
  .check_factorisation(final, est, fun, nugget_estimated = free[["nugget"]])
  list(est = est, used = method, optim = optim_info,
       loglik = .loglik_value(final, est, length(values), p,
                              if (method == "reml") "reml" else "ml", profile = FALSE),
       beta = if (p > 0) stats::setNames(final$beta, colnames(md$X)))
}

# The variogram classes of the residuals that start the fit (on a spread of
# rows for Vecchia's likelihood), with gstat's default cutoff and width.
.start_classes <- function(points, residuals, vecchia, great_circle, cutoff, width, alpha,
                           tol.hor, fun) {
  if (missing(cutoff)) cutoff <- .default_cutoff(points, great_circle, fun)
  .check_positive(cutoff, "cutoff", fun)
  if (missing(width)) width <- cutoff / 15
  .check_positive(width, "width", fun)
  directions <- .check_directions(alpha, if (is.null(alpha)) NULL else tol.hor, points,
                                  great_circle, fun)
  rows <- .vecchia_start_rows(vecchia, nrow(points))
  .variogram_classes(points[rows, , drop = FALSE], residuals[rows], cutoff, width, great_circle,
                     directions)
}

# The exact likelihood from a Vecchia fit's refinement of the start, or
# Vecchia's likelihood.
.fit_by_likelihood <- function(cov, est, free, fixed, bounds, md, values, method, vecchia, fun) {
  if (!is.null(vecchia)) {
    return(.fit_vecchia(cov, est, free, fixed, bounds, md$points, values, md$X, method, fun,
                        vecchia))
  }
  est <- .vecchia_refined_start(cov, est, free, fixed, bounds, md$points, values, md$X, method,
                                fun)
  .fit_likelihood(cov, est, free, fixed, bounds, md$points, values, md$X, method, fun)
}

# The fit from its estimates, the model set to them.
.assemble_fit <- function(call, formula, input, md, mean, cov, fixed, parameters, estimate, method,
                          vecchia) {
  free <- parameters$free
  est <- estimate$est[names(parameters$start)]
  optim_info <- estimate$optim
  if (any(free)) optim_info$estimated <- names(free)[free]
  cov <- .cov_set(cov, est[names(est) != "nugget"])
  fit <- new_tavo_fit(
    call = call, formula = formula, terms = md$terms, xlevels = md$xlevels, contrasts = md$contrasts,
    coords = input$coords, points = md$points, y = md$y, X = md$X, mean = mean, cov = cov,
    nugget = est[["nugget"]], params = .cov_params(cov, est[["nugget"]]), beta = estimate$beta,
    method = estimate$used, loglik = estimate$loglik, df = sum(free) + ncol(md$X),
    optim = optim_info, reml = method == "reml",
    fixed = if (is.null(fixed)) numeric(0) else fixed,
    input = list(kind = input$kind, crs = input$crs, geographic = input$geographic,
                 coords = input$coords, time_scale = input$time_scale, time_name = input$time_name))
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

# The names of `fixed` among the choices, each once.
.check_fixed_names <- function(fixed, choices, fun) {
  unknown <- setdiff(names(fixed), choices)
  if (length(unknown)) {
    .fail(fun, sprintf("fixed has unknown %s %s; the choices are: %s",
                       if (length(unknown) == 1L) "name" else "names",
                       paste0("\"", unknown, "\"", collapse = ", "), paste(choices, collapse = ", ")))
  }
  if (anyDuplicated(names(fixed))) {
    .fail(fun, sprintf("fixed names %s more than once", names(fixed)[anyDuplicated(names(fixed))]))
  }
}

.check_fixed <- function(fixed, choices, nugget, fun) {
  if (is.null(fixed) || length(fixed) == 0L) return(NULL)
  if (is.list(fixed)) fixed <- unlist(fixed)
  if (inherits(fixed, "tavo_coef")) fixed <- unclass(fixed)  # coef() of another fit
  if (!is.numeric(fixed) || is.null(names(fixed)) || any(names(fixed) == "")) {
    .fail(fun, sprintf("fixed must be a named numeric vector, such as c(range = 300); the names are: %s",
                       paste(choices, collapse = ", ")))
  }
  .check_fixed_names(fixed, choices, fun)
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
