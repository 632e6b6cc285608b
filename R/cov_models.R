#' Covariance models
#'
#' A covariance model of a distance, parametrised as gstat's [gstat::vgm()]
#' parametrises the same model, from the package's catalogue of models. The
#' model is an R function of two points, so it can be passed as the kernel of
#' [Kov()] or of any function that takes an R kernel; [Kov()] recognises it
#' and builds the whole matrix in compiled code, in parallel, without calling
#' R. Models add up: `tavo_cov("spherical", 0.5, 300) +
#' tavo_cov("exponential", 0.3, 1000)` is the nested model whose covariance
#' is the sum of the two (gstat's `vgm(..., add.to = )`), each structure with
#' its own anisotropy, and it serves wherever one model does ([Kov()],
#' [tavo_fit()], `predict()`, [tavo_cv()], local neighbourhoods).
#'
#' @section Models:
#' The catalogue holds these models. With \eqn{s} the sill, \eqn{a} the
#' range, \eqn{\nu} the smoothness (gstat's `kappa`), \eqn{h} the distance and
#' \eqn{t = h/a}, the covariance is
#' @eval .cov_help_models()
#' @section Models:
#' One exception to gstat's values: gstat rounds the
#' "bessel" model to its sill below a thousandth of the range, where this one
#' keeps the formula (the two differ by up to 3e-6 of the sill there).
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
#' @section Nested models and their parameters:
#' `a + b` of two models is the sum of their covariances. Each structure keeps
#' its own model, sill, range, smoothness and anisotropy; the distance
#' (Euclidean or great circle) is the whole model's. A nested model prints its
#' structures and the same model in gstat's terms, the first structure
#' outermost: `vgm(0.5, "Sph", 300, add.to = vgm(0.3, "Exp", 1000))`.
#'
#' The parameters are named, in this order, in `coef()` and `fixed` of
#' [tavo_fit()]: for one structure `sill`, `range`, `smoothness` (for the models
#' that have one), `angle` and `ratio` (when anisotropic); for several
#' structures the same names numbered by structure, `sill1`, `range1`,
#' `sill2`, `range2`, ...; then `nugget`.
#'
#' Local neighbourhoods (`predict(..., nmax = )`) are searched in the
#' distance of the first structure (with its anisotropy).
#'
#' @section Space and time:
#' With `on`, a structure acts on one lag of space-time points (matrices
#' whose last column is time, in the time unit of the data; the others the
#' Euclidean coordinates in space): `on = "space"` the spatial lag \eqn{h},
#' `"time"` the temporal lag \eqn{u}, `"joint"` the metric lag
#' \eqn{\sqrt{h^2 + (\mathrm{stani}\, u)^2}}{sqrt(h^2 + (stani u)^2)}, with `stani` (gstat's `stAni`, space
#' units per time unit; 1 when not given) a parameter of the structure.
#' Space-time structures add with `+`, multiply with `*` (products distribute
#' over sums), and `k * model` scales a model: the sill of a structure that
#' stands alone in its term, else the term, whose scale is then a parameter
#' (`scale`). A sum of structures on one lag is one component, and a
#' component met again in a sum is the same component, so that gstat's
#' models are these expressions:
#' * separable: `sill * (Cs * Ct)` (the sills of `Cs` and `Ct` summing to 1);
#' * product-sum: `k * (Cs * Ct) + Cs + Ct`;
#' * metric: `Cj`, structures on `"joint"`;
#' * sum-metric: `Cs + Ct + Cj`; simple sum-metric: the same plus
#'   `tavo_cov("nugget", n, on = "joint")`.
#'
#' `tavo_cov(v)` of a gstat [gstat::vgmST()] model builds that expression
#' (of a [gstat::vgm()] model, the sum of its rows, `"Nug"` rows the nugget
#' model), and equals gstat's `variogramSurface()` (the covariance being the
#' total sill minus it) to 1e-10; `print()` shows the same model as a
#' `vgmST()` call where it is one. The parameters are named by structure and
#' lag: `sill1`, `range1_space`, `range2_time`, `range3_joint`, `stani3`,
#' `scale`, `nugget`.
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
#'   `tavo_cov(): model must be one of "exponential", "gaussian", ..., not "cubic"`
#'   (listing the catalogue's models); likewise `distance`, listing
#'   "euclidean" and "great_circle".
#' * A smoothness beyond its model's bound: "tavo_cov(): smoothness must be
#'   at most 2 for the power_exponential model".
#' * A sum of models of different distances: "tavo_cov(): the structures of a
#'   sum must share their distance, not euclidean and great_circle"; a model
#'   added to something else: "tavo_cov(): a model can be added only to
#'   another model made by tavo_cov(), not to numeric".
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
#' @param model the name of the model, one of the catalogue's (see Models),
#'   or a gstat `vgm()` or `vgmST()` model.
#' @param sill the variance \eqn{s}, the covariance at distance 0 (gstat's
#'   partial sill `psill`).
#' @param range the range \eqn{a} (in km for the great circle distance).
#' @param smoothness the smoothness \eqn{\nu} (gstat's `kappa`) of the models
#'   that have one; not used by the others, but checked all the same.
#' @param anisotropy `NULL`, or `c(angle, ratio)` as gstat's `anis`.
#' @param distance "euclidean" or "great_circle".
#' @param on `NULL` for a spatial model, or the lag of a space-time
#'   structure: "space", "time" or "joint" (see Space and time).
#' @param stani the space-time anisotropy of a structure on the joint lag.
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
#' # gstat's sum-metric space-time model; points are (x, y, time)
#' sm <- tavo_cov("spherical", 20, 150, on = "space") + tavo_cov("exponential", 10, 2, on = "time") +
#'   tavo_cov("exponential", 80, 1500, on = "joint", stani = 120)
#' sm
#' sm(c(0, 0, 0), c(30, 40, 1))
#'
#' # a short and a long range, the short one anisotropic
#' tavo_cov("spherical", 0.5, 300, anisotropy = c(30, 0.5)) + tavo_cov("exponential", 0.3, 1000)
#'
#' # great circle distances between Paris and London, in km
#' tavo_cov("exponential", 1, 1000, distance = "great_circle")(c(2.3522, 48.8566),
#'                                                             c(-0.1276, 51.5072))
#' @export
tavo_cov <- function(model, sill = 1, range = 1, smoothness = 0.5, anisotropy = NULL,
                     distance = "euclidean", on = NULL, stani = NULL) {
  if (inherits(model, c("variogramModel", "StVariogramModel"))) return(.cov_from_gstat(model))
  # several variables: a p x p sill matrix (R/multivariate.R)
  if (is.matrix(sill)) return(.cov_with_sill_matrix(model, sill, range, smoothness, anisotropy, distance))
  code <- .cov_choice("model", model, .cov_catalogue()$models$name)
  distance_code <- .cov_choice("distance", distance, .cov_distances)
  # the numbers are the compiled catalogue's to check; the form of the
  # anisotropy argument is R's, refused after them
  form <- is.null(anisotropy) ||
    (is.numeric(anisotropy) && length(anisotropy) == 2L && is.finite(anisotropy[1]) &&
       !is.na(anisotropy[2]) && anisotropy[2] > 0 && anisotropy[2] <= 1)
  anisotropic <- form && !is.null(anisotropy)
  structure <- c(code, .cov_number(sill), .cov_number(range), .cov_number(smoothness),
                 anisotropic, if (anisotropic) anisotropy else c(0, 1))
  params <- if (is.null(on)) {
    .cov_pack(matrix(as.double(structure), 1L), distance_code, 0)
  } else {
    .st_structure(structure, on, stani, distance_code)
  }
  params <- .cov_checked(params)
  if (!form) {
    .fail("tavo_cov()", "anisotropy must be c(angle, ratio), a finite angle in degrees and a ",
          "ratio in (0, 1]")
  }
  .cov_model(params)
}

#' @rdname tavo_cov
#' @param e1,e2 models made by `tavo_cov()`, added into one nested model.
#' @export
`+.tavo_cov` <- function(e1, e2) {
  if (missing(e2)) return(e1)
  if (!inherits(e1, "tavo_cov") || !inherits(e2, "tavo_cov")) {
    .fail("tavo_cov()", "a model can be added only to another model made by tavo_cov(), not to ",
          .class_label(if (inherits(e1, "tavo_cov")) e2 else e1))
  }
  p1 <- .cov_params(e1)
  p2 <- .cov_params(e2)
  if (.cov_is_spacetime(p1) || .cov_is_spacetime(p2)) return(.st_combine(p1, p2, "+"))
  d1 <- .cov_distance_code(p1)
  d2 <- .cov_distance_code(p2)
  if (d1 != d2) {
    .fail("tavo_cov()", "the structures of a sum must share their distance, not ",
          .cov_distances[[d1]], " and ", .cov_distances[[d2]])
  }
  sum <- .cov_model(.cov_pack(rbind(.cov_slots(p1), .cov_slots(p2)), d1, 0))
  attr(sum, "sills") <- .cov_sum_sills(e1, e2, nrow(.cov_slots(p1)), nrow(.cov_slots(p2)))
  sum
}

.cov_distances <- c("euclidean", "great_circle")

# The catalogue of models as the compiled code holds it, read once: for each
# model its name, gstat's name, its smoothness (whether, bounds, search
# interval), its properties and its line of the help; the parameters of a
# structure (name, slot, which structures have it, bounds, scale); the names
# of the slots of a model's numeric vector; the names of the vectorised and
# of the ANOVA kernels.
.cov_catalogue <- local({
  catalogue <- NULL
  function() {
    if (is.null(catalogue)) catalogue <<- .Call(`_TAVO_cov_catalogue`)
    catalogue
  }
})

# The names of the slots of one structure, in the order of the compiled
# layout (CovSlot in src/cov_models.h).
.cov_structure_slots <- function() .cov_catalogue()$slots$structure

.cov_choice <- function(argument, value, choices) {
  if (is.character(value) && length(value) == 1L && !is.na(value) && value %in% choices) {
    return(match(value, choices))
  }
  given <- if (is.character(value) && length(value) == 1L) {
    paste0(", not \"", value, "\"")
  } else {
    ""
  }
  .fail("tavo_cov()", argument, " must be one of ", paste0("\"", choices, "\"", collapse = ", "),
        given)
}

# An argument that is not one number goes to the checks as NaN, which they
# refuse as they refuse a number out of bounds.
.cov_number <- function(value) {
  if (is.numeric(value) && length(value) == 1L) as.double(value) else NaN
}

# The numeric vector of a model, checked as every compiled routine checks
# the models it is given (CovModel::from_params): the one place that checks
# a model's values. Its message is raised as the modelling layer's.
.cov_checked <- function(params) {
  tryCatch(.Call(`_TAVO_cov_parameters`, params),
           error = function(e) .fail(NULL, conditionMessage(e)))
  params
}

# The numeric vector of a model from its structures (one row each, the slots
# of .cov_structure_slots()), the distance code and the nugget. One structure
# keeps the plain slot names; several are numbered (sill1, sill2, ...).
.cov_pack <- function(slots, distance, nugget) {
  k <- nrow(slots)
  slot_names <- .cov_structure_slots()
  names <- if (k == 1L) slot_names else
    paste0(rep(slot_names, k), rep(seq_len(k), each = length(slot_names)))
  stats::setNames(c(as.vector(t(slots)), as.double(distance), as.double(nugget)),
                  c(names, .cov_catalogue()$slots$trailing))
}

# The structures of a numeric vector: a matrix, one row per structure.
.cov_slots <- function(params) {
  if (.cov_is_spacetime(params)) return(.st_unpack(params)$structures)
  slot_names <- .cov_structure_slots()
  k <- (length(params) - 2L) %/% length(slot_names)
  matrix(unname(params[seq_len(k * length(slot_names))]), k, length(slot_names), byrow = TRUE,
         dimnames = list(NULL, slot_names))
}

.cov_distance_code <- function(params) params[[length(params) - 1L]]

# The model function around its numeric vector. The checks are the compiled
# code's, on every call.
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

# The numeric vector of a model with its nugget: what .cov_matrix() and every
# routine of the compiled code that takes a model read.
.cov_params <- function(model, nugget = 0) {
  params <- if (inherits(model, "tavo_cov")) environment(model)$params
  slots <- length(.cov_structure_slots())
  if (!is.double(params) || (!.cov_is_spacetime(params) &&
                             (length(params) < slots + 2L || (length(params) - 2L) %% slots != 0))) {
    .fail(NULL, "not a covariance model made by tavo_cov()")
  }
  params[[length(params)]] <- nugget
  params
}

# The covariance matrix of a numeric vector: one row per point of y, one
# column per point of x, as Kov() orients it.
.cov_matrix <- function(params, x, y, symmetric = FALSE) {
  .Call(`_TAVO_cov_matrix`, x, y, params, symmetric)
}

# Where a model's parameters stand in its numeric vector, named as coef()
# names them, in its order, the nugget last: from the catalogue's table of
# the parameters of a structure (sill, range, the smoothness of models that
# have one, angle and ratio of anisotropic structures), numbered for several
# structures.
.cov_parameter_positions <- function(params) {
  catalogue <- .cov_catalogue()
  table <- catalogue$parameters
  slots <- .cov_slots(params)
  k <- nrow(slots)
  spacetime <- .cov_is_spacetime(params)
  positions <- lapply(seq_len(k), function(i) {
    family <- slots[i, "family"]
    lag <- if (spacetime) slots[i, "lag"] else 0
    has <- table$present == "always" |
      (table$present == "smoothness" & catalogue$models$smoothness[[family]]) |
      (table$present == "anisotropic" & slots[i, "anisotropic"] != 0) |
      (table$present == "range" & catalogue$models$range[[family]]) |
      (table$present == "joint" & lag == 3 & catalogue$models$range[[family]])
    names <- paste0(table$name[has], if (k > 1L) i)
    if (spacetime) names <- ifelse(table$name[has] == "range", paste0(names, .st_lags_suffix[lag]), names)
    stats::setNames((i - 1L) * ncol(slots) + table$slot[has], names)
  })
  c(unlist(positions), if (spacetime) .st_scale_positions(params), nugget = length(params))
}

# The model's parameters named as coef() names them, in its order, the
# nugget last.
.cov_parameters <- function(model, nugget = 0) {
  params <- .cov_params(model, nugget)
  positions <- .cov_parameter_positions(params)
  stats::setNames(params[positions], names(positions))
}

.cov_parameter_names <- function(model) names(.cov_parameter_positions(.cov_params(model)))

# What each parameter is: sill, range, smoothness, angle, ratio or nugget.
.cov_parameter_kinds <- function(names) sub("[0-9]*(_space|_time|_joint)?$", "", names)

# A new model with some parameters changed (named as .cov_parameters() names
# them; the nugget, if given, is not part of the model), checked.
.cov_set <- function(model, values) {
  if (length(values) == 0L) return(model)
  params <- .cov_params(model)
  positions <- .cov_parameter_positions(params)
  unknown <- setdiff(names(values), names(positions))
  if (length(unknown)) .fail(NULL, "unknown model parameters: ", paste(unknown, collapse = ", "))
  values <- values[names(values) != "nugget"]
  params[positions[names(values)]] <- values
  .cov_model(.cov_checked(params))
}

# The help's table of models and what it says of them by their properties,
# from the catalogue: roxygen's @eval on tavo_cov() (`make docs`, which
# loads the package built into .lib).
.cov_help_models <- function() {
  models <- .cov_catalogue()$models
  quoted <- function(names) {
    names <- paste0("\"", names, "\"")
    if (length(names) < 2L) return(names)
    paste(paste(utils::head(names, -1L), collapse = ", "), "and", utils::tail(names, 1L))
  }
  gstat <- ifelse(nzchar(models$gstat),
                  sprintf("`vgm(s, \"%s\", a%s)`", models$gstat,
                          ifelse(models$smoothness, ", kappa = nu", "")),
                  "none")
  paragraph <- function(...) c("", strwrap(paste0(...), width = 80))
  c("@section Models:",
    "| `model` | covariance \\eqn{C(h)} | computed as | gstat |",
    "|---|---|---|---|",
    sprintf("| `\"%s\"` | %s | %s | %s |", models$name, models$formula, models$computed, gstat),
    paragraph("The models with a smoothness are ", quoted(models$name[models$smoothness]),
              "; their parameters are named `sill`, `range`, `smoothness`, the others' `sill` ",
              "and `range`. The values equal gstat's `variogramLine(vgm(...), covariance = ",
              "TRUE)` to 1e-10 of the sill over distances from 0 to 20 ranges (for ",
              quoted(models$name[!nzchar(models$gstat)]), ", which gstat lacks, the formula)."),
    paragraph("The circulant embedding of `simulate(..., method = \"circulant\")` is positive ",
              "definite on a torus a few ranges wide for every model but ",
              quoted(models$name[!models$circulant_safe]), ", whose correlation oscillates ",
              "and decays as slowly as 1/t: there the negative parts of its spectrum are set ",
              "to 0, with a warning."))
}

# The structures of a model, their model names.
.cov_structure_models <- function(params) {
  .cov_catalogue()$models$name[.cov_slots(params)[, "family"]]
}

# The model in words: its model names joined by " + ".
.cov_label <- function(model) {
  paste(.cov_structure_models(.cov_params(model)), collapse = " + ")
}

# Whether any structure of the model has a smoothness.
.cov_has_smoothness <- function(model) {
  any(.cov_catalogue()$models$smoothness[.cov_slots(.cov_params(model))[, "family"]])
}

# The same model written for gstat: the first structure outermost, the
# others added to it (vgm()'s add.to); for a model that gstat lacks, what
# it lacks.
.cov_gstat_call <- function(params) {
  catalogue <- .cov_catalogue()$models
  slots <- .cov_slots(params)
  lacking <- unique(catalogue$name[slots[, "family"]][!nzchar(catalogue$gstat[slots[, "family"]])])
  if (length(lacking)) {
    return(sprintf("none (gstat has no %s model)", paste0("\"", lacking, "\"", collapse = " or ")))
  }
  call <- NULL
  for (k in rev(seq_len(nrow(slots)))) {
    s <- slots[k, ]
    family <- s[["family"]]
    extra <- character(0)
    if (catalogue$smoothness[[family]]) extra <- paste0("kappa = ", format(s[["smoothness"]]))
    if (s[["anisotropic"]] != 0) {
      extra <- c(extra, sprintf("anis = c(%s, %s)", format(s[["angle"]]), format(s[["ratio"]])))
    }
    if (!is.null(call)) extra <- c(extra, paste0("add.to = ", call))
    call <- sprintf("vgm(%s)", paste(c(format(s[["sill"]]),
                                       paste0("\"", catalogue$gstat[[family]], "\""),
                                       format(if (catalogue$range[[family]]) s[["range"]] else 0),
                                       extra), collapse = ", "))
  }
  call
}

# One structure in words: "matern, sill 1, range 200, smoothness 1.5".
.cov_structure_label <- function(s) {
  catalogue <- .cov_catalogue()$models
  family <- s[["family"]]
  sprintf("%s, sill %s%s%s", catalogue$name[[family]], format(s[["sill"]]),
          if (catalogue$range[[family]]) paste0(", range ", format(s[["range"]])) else "",
          if (catalogue$smoothness[[family]]) paste0(", smoothness ", format(s[["smoothness"]])) else "")
}

.cov_anisotropy_label <- function(s) {
  sprintf("anisotropic: angle %s degrees, ratio %s", format(s[["angle"]]), format(s[["ratio"]]))
}

#' @rdname tavo_cov
#' @param x a model made by `tavo_cov()`.
#' @param ... ignored.
#' @export
print.tavo_cov <- function(x, ...) {
  p <- .cov_params(x)
  if (.cov_is_spacetime(p)) {
    .st_print(p)
    return(invisible(x))
  }
  slots <- .cov_slots(p)
  geographic <- .cov_distance_code(p) == 2
  if (nrow(slots) == 1L) {
    s <- slots[1, ]
    cat("Covariance model: ", .cov_structure_label(s), "\n", sep = "")
    distance <- if (geographic) {
      "great circle (longitude, latitude in degrees; km)"
    } else if (s[["anisotropic"]] != 0) {
      paste0("euclidean, ", .cov_anisotropy_label(s))
    } else {
      "euclidean"
    }
  } else {
    cat(sprintf("Covariance model: the sum of %d structures\n", nrow(slots)))
    for (k in seq_len(nrow(slots))) {
      s <- slots[k, ]
      cat(sprintf("  %d: %s%s\n", k, .cov_structure_label(s),
                  if (s[["anisotropic"]] != 0) paste0("; ", .cov_anisotropy_label(s)) else ""))
    }
    distance <- if (geographic) "great circle (longitude, latitude in degrees; km)" else "euclidean"
  }
  cat("Distance: ", distance, "\n", "As gstat: ", .cov_gstat_call(p), "\n", sep = "")
  .print_sill_matrices(x)
  invisible(x)
}
