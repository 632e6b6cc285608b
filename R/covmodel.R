#' Covariance models
#'
#' A covariance model of a distance, parametrised as gstat's [gstat::vgm()]
#' parametrises the same model, and computed with the package's closed-form
#' kernels. The model is an R function of two points, so it can be passed as
#' the kernel of [Kov()] or of any function that takes an R kernel; [Kov()]
#' recognises it and builds the whole matrix in compiled code, in parallel,
#' without calling R.
#'
#' @section Models:
#' With \eqn{s} the sill, \eqn{a} the range, \eqn{\nu} the smoothness and
#' \eqn{h} the distance, the covariance is
#'
#' | `model` | covariance \eqn{C(h)} | computed as | gstat |
#' |---|---|---|---|
#' | `"exponential"` | \eqn{s e^{-h/a}}{s exp(-h/a)} | `exp_kernel(h, s, a)` | `vgm(s, "Exp", a)` |
#' | `"gaussian"` | \eqn{s e^{-(h/a)^2}}{s exp(-(h/a)^2)} | `gaussian_kernel(h, s, a^2)` | `vgm(s, "Gau", a)` |
#' | `"spherical"` | \eqn{s (1 - 1.5 h/a + 0.5 (h/a)^3)} for \eqn{h < a}, else 0 | `spherical_kernel(h, s, a)` | `vgm(s, "Sph", a)` |
#' | `"matern"` | \eqn{s \frac{(h/a)^\nu K_\nu(h/a)}{2^{\nu - 1}\Gamma(\nu)}}{s (h/a)^nu K_nu(h/a) / (2^(nu - 1) Gamma(nu))} | `matern_kernel(h, nu, sqrt(s), 2 * a * sqrt(nu))` | `vgm(s, "Mat", a, kappa = nu)` |
#'
#' The value at distance 0 is the sill for every model: the Matern model uses
#' the limit there, where the low-level [matern_kernel()] gives 1. For the
#' smoothness 0.5, 1.5 and 2.5 the Matern model is computed in closed form,
#' \eqn{s e^{-t}}{s exp(-t)}, \eqn{s (1 + t) e^{-t}}{s (1 + t) exp(-t)} and \eqn{s (1 + t + t^2/3) e^{-t}}{s (1 + t + t^2/3) exp(-t)}
#' with \eqn{t = h/a}, which agree with the Bessel form to about 1e-15; other
#' values use GSL's Bessel function \eqn{K_\nu}{K_nu}. The semivariogram of the
#' model is \eqn{s - C(h)}.
#'
#' @section Distances:
#' * `"euclidean"`: the Euclidean distance between points of any number of
#'   columns (both sets of points must have the same number).
#' * `anisotropy = c(angle, ratio)`: gstat's two-dimensional geometric
#'   anisotropy (`anis` of [gstat::vgm()]) for points of two columns (x, y).
#'   The principal direction is at `angle` degrees clockwise from north (the
#'   y axis) and keeps the range \eqn{a}; the direction perpendicular to it has
#'   the range `ratio * a`, with `ratio` in (0, 1]. The distance is
#'   \eqn{\sqrt{u^2 + (v / \mathrm{ratio})^2}}{sqrt(u^2 + (v / ratio)^2)}, where \eqn{u} and \eqn{v} are
#'   the components of the difference along and across the principal
#'   direction.
#' * `"great_circle"`: points of two columns, longitude and latitude in
#'   degrees; the distance in km along a sphere of radius 6371.0088 km (the
#'   mean Earth radius), by the haversine formula. The range is then in km.
#'   It cannot be combined with anisotropy.
#'
#' A `NaN` or `NA` coordinate gives `NaN` in the entries that use it.
#'
#' @section The model as a function:
#' `model(x, y)` is the covariance of the points `x` and `y`, each a one-row
#' matrix (as [Kov()] passes them) or a plain vector holding one point. For
#' matrices of several points it gives `Kov(x, y, model)`: one row per point of
#' `y`, one column per point of `x`. Calling it through the callback path of
#' [Kov()] gives exactly the values of the compiled path.
#'
#' @section Errors:
#' * An unknown `model`, "cubic" say, fails with
#'   `tavo_cov(): model must be one of "exponential", "gaussian", "spherical", "matern", not "cubic"`;
#'   likewise `distance`, listing "euclidean" and "great_circle".
#' * A `sill`, `range` or `smoothness` that is not one positive finite number:
#'   "tavo_cov(): range must be one positive finite number" (naming it).
#' * `anisotropy` other than `NULL` or two numbers, a finite angle and a ratio
#'   in (0, 1]: "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle
#'   in degrees and a ratio in (0, 1]"; together with the great circle distance:
#'   "tavo_cov(): anisotropy and the great_circle distance cannot be combined".
#' * Points whose number of columns the model cannot take, raised when the
#'   covariances are computed: "anisotropy needs points of 2 columns (x, y),
#'   not 3", "the great_circle distance needs points of 2 columns (longitude,
#'   latitude), not 3 and 2", and for the Euclidean distance "the model needs
#'   points of the same number of columns, not 2 and 3".
#'
#' @param model the name of the model: "exponential", "gaussian", "spherical"
#'   or "matern".
#' @param sill the variance \eqn{s}, the covariance at distance 0 (gstat's
#'   partial sill `psill`).
#' @param range the range \eqn{a} (in km for the great circle distance).
#' @param smoothness the Matern smoothness \eqn{\nu} (gstat's `kappa`); not
#'   used by the other models, but checked all the same.
#' @param anisotropy `NULL`, or `c(angle, ratio)` as gstat's `anis`.
#' @param distance "euclidean" or "great_circle".
#' @return A function of two points, of class `c("tavo_cov", "function")`.
#' @seealso [Kov()] to build covariance matrices; [exp_kernel()] and the other
#'   kernels of a distance.
#' @examples
#' m <- tavo_cov("exponential", sill = 0.7, range = 450)
#' m
#' m(c(0, 0), c(300, 400))          # 0.7 * exp(-500 / 450)
#'
#' X <- cbind(runif(50, 0, 1000), runif(50, 0, 1000))
#' K <- Kov(X, X, m, symmetric = TRUE)     # compiled, no R call per entry
#' all.equal(K, Kov(X, X, function(a, b) m(a, b), symmetric = TRUE))
#'
#' tavo_cov("matern", 1, 200, smoothness = 1.5, anisotropy = c(30, 0.5))
#'
#' # great circle distances between Paris and London, in km
#' tavo_cov("exponential", 1, 1000, distance = "great_circle")(c(2.3522, 48.8566),
#'                                                             c(-0.1276, 51.5072))
#' @export
tavo_cov <- function(model, sill = 1, range = 1, smoothness = 0.5, anisotropy = NULL,
                     distance = "euclidean") {
  family <- .cov_choice("model", model, .cov_models)
  distance_code <- .cov_choice("distance", distance, .cov_distances)
  .cov_check_number("sill", sill)
  .cov_check_number("range", range)
  .cov_check_number("smoothness", smoothness)
  angle <- 0
  ratio <- 1
  if (!is.null(anisotropy)) {
    if (!is.numeric(anisotropy) || length(anisotropy) != 2L || !is.finite(anisotropy[1]) ||
        is.na(anisotropy[2]) || !(anisotropy[2] > 0 && anisotropy[2] <= 1)) {
      .cov_stop("anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]")
    }
    if (distance_code == 2L) {
      .cov_stop("anisotropy and the great_circle distance cannot be combined")
    }
    angle <- anisotropy[[1]]
    ratio <- anisotropy[[2]]
  }
  params <- c(family = family, sill = sill, range = range, smoothness = smoothness,
              anisotropic = as.numeric(!is.null(anisotropy)), angle = angle, ratio = ratio,
              distance = distance_code, nugget = 0)
  .cov_model(vapply(params, as.double, 0))
}

.cov_models <- c("exponential", "gaussian", "spherical", "matern")
.cov_distances <- c("euclidean", "great_circle")
.cov_gstat_names <- c("Exp", "Gau", "Sph", "Mat")

.cov_stop <- function(...) stop("tavo_cov(): ", ..., call. = FALSE)

.cov_choice <- function(argument, value, choices) {
  if (is.character(value) && length(value) == 1L && !is.na(value) && value %in% choices) {
    return(match(value, choices))
  }
  given <- if (is.character(value) && length(value) == 1L) {
    paste0(", not \"", value, "\"")
  } else {
    ""
  }
  .cov_stop(argument, " must be one of ", paste0("\"", choices, "\"", collapse = ", "), given)
}

.cov_check_number <- function(argument, value) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || !(value > 0)) {
    .cov_stop(argument, " must be one positive finite number")
  }
}

# The model function around its parameter vector (the layout of CovParam in
# src/covmodel.h). The checks are the compiled code's, on every call.
.cov_model <- function(params) {
  force(params)
  model <- function(x, y) {
    if (!is.matrix(x)) x <- matrix(x, 1L)
    if (!is.matrix(y)) y <- matrix(y, 1L)
    k <- .Call(`_TAVO_cov_matrix`, x, y, params, FALSE)
    if (length(k) == 1L) k[[1L]] else k
  }
  class(model) <- c("tavo_cov", "function")
  model
}

# The 9-element parameter vector of a model, with the nugget set: what
# .cov_matrix() and the compiled code take.
.cov_params <- function(model, nugget = 0) {
  params <- if (inherits(model, "tavo_cov")) environment(model)$params
  if (!is.double(params) || length(params) != 9L) {
    stop("not a covariance model made by tavo_cov()", call. = FALSE)
  }
  params[["nugget"]] <- nugget
  params
}

# The covariance matrix of a parameter vector: one row per point of y, one
# column per point of x, as Kov() orients it.
.cov_matrix <- function(params, x, y, symmetric = FALSE) {
  .Call(`_TAVO_cov_matrix`, x, y, params, symmetric)
}

# A new model with some of sill, range and smoothness changed, checked as
# tavo_cov() checks them.
.cov_update <- function(model, sill = NULL, range = NULL, smoothness = NULL) {
  params <- .cov_params(model)
  for (argument in c("sill", "range", "smoothness")) {
    value <- get(argument)
    if (!is.null(value)) {
      .cov_check_number(argument, value)
      params[[argument]] <- as.double(value)
    }
  }
  .cov_model(params)
}

# The model's name, as tavo_cov() takes it.
.cov_family <- function(model) {
  .cov_models[[.cov_params(model)[["family"]]]]
}

# The same model written for gstat.
.cov_gstat_call <- function(params) {
  family <- params[["family"]]
  extra <- character(0)
  if (family == 4) extra <- c(extra, paste0("kappa = ", format(params[["smoothness"]])))
  if (params[["anisotropic"]] != 0) {
    extra <- c(extra, sprintf("anis = c(%s, %s)", format(params[["angle"]]),
                              format(params[["ratio"]])))
  }
  sprintf("vgm(%s)", paste(c(format(params[["sill"]]), paste0("\"", .cov_gstat_names[family], "\""),
                             format(params[["range"]]), extra), collapse = ", "))
}

#' @rdname tavo_cov
#' @param x a model made by `tavo_cov()`.
#' @param ... ignored.
#' @export
print.tavo_cov <- function(x, ...) {
  p <- .cov_params(x)
  family <- .cov_models[[p[["family"]]]]
  cat(sprintf("Covariance model: %s, sill %s, range %s%s\n", family, format(p[["sill"]]),
              format(p[["range"]]), if (family == "matern") {
                paste0(", smoothness ", format(p[["smoothness"]]))
              } else ""))
  distance <- if (p[["distance"]] == 2) {
    "great circle (longitude, latitude in degrees; km)"
  } else if (p[["anisotropic"]] != 0) {
    sprintf("euclidean, anisotropic: angle %s degrees, ratio %s", format(p[["angle"]]),
            format(p[["ratio"]]))
  } else {
    "euclidean"
  }
  cat("Distance: ", distance, "\n", "As gstat: ", .cov_gstat_call(p), "\n", sep = "")
  invisible(x)
}
