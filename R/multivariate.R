# Several variables: the linear model of coregionalisation (LMC) on the
# catalogue's rows, the responses and data of tavo_fit(), the fit's methods,
# and direct and cross variograms. Its fitting is in R/coregionalisation_fit.R,
# cokriging and cross-validation in R/cokriging.R, cosimulation in R/cosimulate.R.
#
# An LMC is a list: `params`, the numeric vector of a catalogue model whose
# structures carry sill 1 (their correlations), `sills`, a p x p x k array of
# the structures' sill matrices, `nugget`, the p x p nugget matrix, and
# `variables`, the names of the p variables. The covariance of variable a at
# x and variable b at y is sum_k sills[a, b, k] rho_k(x, y) plus nugget[a, b]
# where x and y coincide (src/coregionalisation.h).

# ---- sill matrices in tavo_cov() -----------------------------------------------

# tavo_cov() of a matrix sill: the model with sill 1 carrying the matrix.
.cov_with_sill_matrix <- function(model, sill, range, smoothness, anisotropy, distance) {
  cov <- tavo_cov(model, 1, range, smoothness, anisotropy, distance)
  attr(cov, "sills") <- list(.check_sill_matrix(sill, "sill", "tavo_cov()"))
  cov
}

# A sill or nugget matrix: square, numeric, finite, symmetric and positive
# semidefinite, its rows and columns named alike (or not named).
.check_sill_matrix <- function(S, what, fun) {
  if (!is.matrix(S) || !is.numeric(S) || nrow(S) != ncol(S) || nrow(S) == 0L || !all(is.finite(S))) {
    .fail(fun, sprintf("a matrix %s must be a square matrix of finite numbers, p x p for p variables",
                       what))
  }
  names <- rownames(S) %||% colnames(S)
  if (!is.null(rownames(S)) && !is.null(colnames(S)) && !identical(rownames(S), colnames(S))) {
    .fail(fun, sprintf("the %s matrix must have the same names on its rows and columns", what))
  }
  storage.mode(S) <- "double"
  dimnames(S) <- if (is.null(names)) NULL else list(names, names)
  if (max(abs(S - t(S))) > 1e-10 * max(abs(S), 1e-300)) {
    .fail(fun, sprintf("the %s matrix must be symmetric", what))
  }
  S <- (S + t(S)) / 2
  lowest <- min(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
  if (lowest < -1e-10 * max(abs(diag(S)), 1e-300)) {
    .fail(fun, sprintf(paste0("the %s matrix must be positive semidefinite, but its smallest ",
                              "eigenvalue is %s"), what, format(signif(lowest, 4))))
  }
  S
}

# The sill matrices of a sum of models, one per structure (NULL where the
# structure has a number for its sill); NULL when none has a matrix.
.cov_sum_sills <- function(e1, e2, k1, k2) {
  s1 <- attr(e1, "sills")
  s2 <- attr(e2, "sills")
  if (is.null(s1) && is.null(s2)) return(NULL)
  c(s1 %||% vector("list", k1), s2 %||% vector("list", k2))
}

# Printed after the model: the sill matrices it carries.
.print_sill_matrices <- function(cov) {
  sills <- attr(cov, "sills")
  for (s in seq_along(sills)) {
    if (is.null(sills[[s]])) next
    cat(sprintf("Sill matrix of structure %d (the printed sill 1 is its scale):\n", s))
    print(sills[[s]])
  }
}

# ---- responses -----------------------------------------------------------------

# Whether tavo_fit()'s formula is one of several variables: cbind(a, b) ~ ...
# or a list of formulas.
.is_multivariate <- function(formula) {
  if (is.list(formula) && !inherits(formula, "formula")) return(TRUE)
  inherits(formula, "formula") && length(formula) == 3L && is.call(formula[[2L]]) &&
    identical(formula[[2L]][[1L]], as.name("cbind"))
}

# One formula per variable, named by it: cbind(Cd, Ni) ~ x gives Cd ~ x and
# Ni ~ x; a list of formulas is named by their left sides.
.variable_formulas <- function(formula, fun) {
  if (inherits(formula, "formula")) {
    lhs <- as.list(formula[[2L]])[-1L]
    formulas <- lapply(lhs, function(v) {
      f <- formula
      f[[2L]] <- v
      f
    })
  } else {
    formulas <- formula
    ok <- vapply(formulas, function(f) inherits(f, "formula") && length(f) == 3L, TRUE)
    if (!all(ok)) {
      .fail(fun, "a list of formulas must hold one two-sided formula per variable, such as Cd ~ 1")
    }
  }
  # a list may name its variables, list(zinc = log(zinc) ~ 1, ...)
  names <- vapply(formulas, function(f) paste(deparse(f[[2L]]), collapse = ""), "")
  given <- names(formulas)
  if (!is.null(given)) names[nzchar(given)] <- given[nzchar(given)]
  if (length(formulas) < 2L) {
    .fail(fun, "several variables need at least two, such as cbind(Cd, Ni) ~ 1")
  }
  if (anyDuplicated(names)) {
    .fail(fun, sprintf("the variable %s is named twice", names[anyDuplicated(names)]))
  }
  stats::setNames(formulas, names)
}

# The stacked data of several variables: one observation per variable and
# site where it was measured (a value of NA is a variable not measured
# there), its site (the row of the data), its variable (from 1), the points,
# and a block-diagonal trend with one block of columns per variable.
.multivariate_data <- function(formulas, input, na.action, mean, fun) {
  parts <- lapply(names(formulas), function(v) {
    md <- .variable_data(formulas[[v]], input, na.action, v, fun)
    md$name <- v
    md
  })
  p <- length(parts)
  sites <- lapply(parts, `[[`, "site")
  X <- .block_trend(lapply(parts, `[[`, "X"), names(formulas))
  var <- rep(seq_len(p), lengths(sites))
  site <- unlist(sites, use.names = FALSE)
  y <- unlist(lapply(parts, `[[`, "y"), use.names = FALSE)
  if (!is.null(mean)) {
    mean <- .check_means(mean, names(formulas), fun)
    for (part in parts) {
      if (!identical(colnames(part$X), "(Intercept)")) {
        .fail(fun, "known means take formulas without a trend, such as cbind(Cd, Ni) ~ 1")
      }
    }
    X <- matrix(0, length(y), 0)
  }
  if (ncol(X) > 0 && qr(X)$rank < ncol(X)) {
    .fail(fun, sprintf("the trend columns %s are linearly dependent at the data points; drop one",
                       paste(colnames(X), collapse = ", ")))
  }
  list(y = y, var = var, site = site, points = input$points[site, , drop = FALSE], X = X,
       mean = mean, variables = names(formulas),
       terms = lapply(parts, `[[`, "terms"), xlevels = lapply(parts, `[[`, "xlevels"),
       contrasts = lapply(parts, `[[`, "contrasts"), trend_columns = lapply(parts, function(x)
         colnames(x$X)))
}

# One variable's observations: the rows where it was measured, its trend
# there. NA in the coordinates or the trend of a measured row is refused (or
# the row dropped with na.omit).
.variable_data <- function(formula, input, na.action, name, fun) {
  measured <- !is.na(eval(formula[[2L]], input$df, environment(formula)))
  if (!any(measured)) .fail(fun, sprintf("%s is NA at every row: it was measured nowhere", name))
  sub <- input
  sub$df <- input$df[measured, , drop = FALSE]
  sub$points <- input$points[measured, , drop = FALSE]
  md <- .model_data(formula, sub, na.action, fun)
  site <- which(measured)
  if (length(md$dropped)) site <- site[-md$dropped]
  md$site <- site
  md
}

# The trend of every variable in one block-diagonal matrix, its columns
# named "<variable>.<column>".
.block_trend <- function(blocks, names) {
  n <- vapply(blocks, nrow, 1L)
  q <- vapply(blocks, ncol, 1L)
  X <- matrix(0, sum(n), sum(q))
  rows <- split(seq_len(sum(n)), rep(seq_along(n), n))
  cols <- split(seq_len(sum(q)), rep(seq_along(q), q))
  for (a in seq_along(blocks)) if (q[a] > 0) X[rows[[a]], cols[[a]]] <- blocks[[a]]
  colnames(X) <- unlist(lapply(seq_along(blocks), function(a)
    if (q[a] > 0) paste0(names[a], ".", colnames(blocks[[a]]))))
  X
}

.check_means <- function(mean, variables, fun) {
  if (!is.numeric(mean) || !all(is.finite(mean)) ||
      !(length(mean) == length(variables) || (!is.null(names(mean)) &&
                                                setequal(names(mean), variables)))) {
    .fail(fun, sprintf("mean must be one finite number per variable (%s), or NULL",
                       paste(variables, collapse = ", ")))
  }
  if (!is.null(names(mean))) mean <- mean[variables]
  stats::setNames(as.double(mean), variables)
}

# ---- the model -------------------------------------------------------------------

# The LMC of `cov` and `nugget` for `variables`: a structure's matrix sill
# as given (its names those of the variables, in any order), a number sill
# s as s times the variables' covariance matrix, scaled by the structures'
# share; the nugget a matrix, TRUE (a tenth of the covariance matrix) or
# FALSE (none).
.lmc_of <- function(cov, nugget, variables, scale, fun) {
  params <- .cov_params(cov)
  slots <- .cov_slots(params)
  k <- nrow(slots)
  given <- attr(cov, "sills") %||% vector("list", k)
  p <- length(variables)
  sills <- array(0, c(p, p, k), list(variables, variables, NULL))
  for (s in seq_len(k)) {
    sills[, , s] <- if (is.null(given[[s]])) slots[s, "sill"] * scale / k else
      .matrix_for(given[[s]], variables, sprintf("sill of structure %d", s), fun)
  }
  slots[, "sill"] <- 1
  N <- if (is.matrix(nugget)) {
    .matrix_for(.check_sill_matrix(nugget, "nugget", fun), variables, "nugget", fun)
  } else if (isTRUE(nugget)) {
    scale / 10
  } else {
    matrix(0, p, p)
  }
  dimnames(N) <- list(variables, variables)
  list(params = .cov_pack(slots, .cov_distance_code(params), 0), sills = sills, nugget = N,
       variables = variables, has_nugget = !isFALSE(nugget))
}

# A p x p matrix ordered as `variables`, by its names when it has them.
.matrix_for <- function(S, variables, what, fun) {
  p <- length(variables)
  if (nrow(S) != p) {
    .fail(fun, sprintf("the %s is %d x %d, but there are %d variables (%s)", what, nrow(S), nrow(S),
                       p, paste(variables, collapse = ", ")))
  }
  if (is.null(rownames(S))) return(S)
  if (!setequal(rownames(S), variables)) {
    .fail(fun, sprintf("the %s names %s, not the variables %s", what,
                       paste(rownames(S), collapse = ", "), paste(variables, collapse = ", ")))
  }
  S[variables, variables]
}

# The entries a <= b of a symmetric matrix, named "<prefix>[a,b]".
.upper_entries <- function(S, prefix) {
  v <- rownames(S)
  idx <- which(upper.tri(S, diag = TRUE), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
  stats::setNames(S[idx], sprintf("%s[%s,%s]", prefix, v[idx[, 1]], v[idx[, 2]]))
}

# The LMC's parameters named end to end, in the order of coef(): for each
# structure its sill entries (sill1[Cd,Cd], sill1[Cd,Ni], ...; sill[Cd,Ni]
# for one structure) and the catalogue's other parameters (range1, ...),
# then the nugget's entries.
.lmc_parameters <- function(lmc) {
  catalogue <- .cov_parameters(.cov_model(lmc$params))
  k <- dim(lmc$sills)[3]
  out <- list()
  for (name in names(catalogue)) {
    kind <- .cov_parameter_kinds(name)
    if (kind == "sill") {
      s <- if (k == 1L) 1L else as.integer(sub("^sill", "", name))
      out[[name]] <- .upper_entries(lmc$sills[, , s], name)
    } else if (kind == "nugget") {
      if (lmc$has_nugget) out[[name]] <- .upper_entries(lmc$nugget, "nugget")
    } else {
      out[[name]] <- catalogue[name]
    }
  }
  unlist(unname(out))
}

# The LMC with some parameters changed (named as .lmc_parameters() names
# them).
.lmc_set <- function(lmc, values) {
  if (!length(values)) return(lmc)
  entry <- grepl("\\[", names(values))
  for (name in names(values)[entry]) {
    prefix <- sub("\\[.*$", "", name)
    pair <- strsplit(sub("^.*\\[(.*)\\]$", "\\1", name), ",", fixed = TRUE)[[1]]
    if (prefix == "nugget") {
      lmc$nugget[pair[1], pair[2]] <- lmc$nugget[pair[2], pair[1]] <- values[[name]]
    } else {
      s <- if (prefix == "sill") 1L else as.integer(sub("^sill", "", prefix))
      lmc$sills[pair[1], pair[2], s] <- lmc$sills[pair[2], pair[1], s] <- values[[name]]
    }
  }
  other <- values[!entry]
  if (length(other)) lmc$params <- .cov_params(.cov_set(.cov_model(lmc$params), other))
  lmc
}

# The covariance matrix between observations (points and variables from 1)
# x and y: one row per observation of y, one column per observation of x.
.lmc_matrix <- function(lmc, x, x_var, y = x, y_var = x_var, symmetric = FALSE) {
  .Call(`_TAVO_lmc_matrix`, x, as.integer(x_var), y, as.integer(y_var), lmc$params, lmc$sills,
        lmc$nugget, symmetric)
}

# ---- the fit ---------------------------------------------------------------------

#' @rdname tavo_fit
#' @section Several variables:
#' `cbind(Cd, Ni, Zn) ~ 1` (one trend for all), or a list of formulas with a
#' trend of its own for each variable (`list(Cd ~ 1, Ni ~ Xloc)`, named to
#' name the variables: `list(zinc = log(zinc) ~ 1, ...)`), fits a linear
#' model of coregionalisation: the covariance of variables a and b is
#' \eqn{\sum_k S_k[a, b] \rho_k(h) + N[a, b] [h = 0]}{sum_k S_k[a, b] rho_k(h) + N[a, b] [h = 0]},
#' \eqn{\rho_k}{rho_k} the correlations of the structures of `cov` (shared by
#' all variables), \eqn{S_k}{S_k} their p x p sill matrices and \eqn{N} the
#' nugget matrix, all positive semidefinite; by default two exponential
#' structures, of a seventieth and a seventh of the diagonal of the sites'
#' box. A structure's sill may be given
#' as a matrix (`tavo_cov("spherical", sill = S, range = 1.2)`, its rows and
#' columns named by the variables); a number s starts it at s / k times the
#' variables' covariance. `nugget` is `TRUE` (estimated), `FALSE` (none) or a
#' p x p matrix (its start, or its value). `NA` of a variable at a site means
#' it was not measured there: heterotopic data are the plain case.
#'
#' The parameters are named end to end: `sill1[Cd,Ni]`, `range1`, ...,
#' `nugget[Cd,Ni]` (`sill[Cd,Ni]` and `range` for one structure), and `fixed`
#' takes those names, each matrix whole; `fixed = TRUE` holds every parameter
#' at the values given (every sill a matrix, and the nugget a matrix or
#' `FALSE`). `mean` gives a known mean per variable (simple cokriging).
#'
#' `"wls"` fits the direct and cross variograms of [tavo_variogram()] as
#' gstat's `fit.lmc()` does (each pair's sills by weighted least squares for
#' the ranges of `cov`, each matrix then projected to be positive
#' semidefinite), and goes on from there over the factors \eqn{L}{L} of the
#' matrices (\eqn{S = L L'}{S = L L'}) and the ranges, to a weighted sum of
#' squares at most that of `fit.lmc()`. `"ml"` and `"reml"` maximise the exact
#' likelihood of the stacked observations from there, by damped Fisher
#' scoring (the average information) with the analytic gradient on the
#' factors (so that every matrix stays positive semidefinite) and the ranges,
#' the trends profiled out. [predict()] then
#' cokriges; `coef()`, `logLik()`, `vcov()` and `confint()` (Wald intervals
#' from the Fisher information) work as for one variable.
#' @name tavo_fit
NULL

# tavo_fit() of several variables.
.fit_multivariate <- function(call, formula, data, coords, cov, nugget, method, mean, fixed,
                              na.action, cutoff, width, weights, fun) {
  method <- .choose(method, c("reml", "ml", "wls"), "method", fun)
  weights <- .choose(weights, .wls_weightings, "weights", fun)
  formulas <- .variable_formulas(formula, fun)
  if (is.null(cov)) cov <- .default_lmc_cov(data, coords)
  if (!inherits(cov, "tavo_cov")) {
    .fail(fun, sprintf("cov must be a covariance model of tavo_cov(), not %s", .class_label(cov)))
  }
  if (!is.matrix(nugget) && !isTRUE(nugget) && !isFALSE(nugget)) {
    .fail(fun, "nugget must be TRUE, FALSE or a p x p matrix for p variables")
  }
  input <- .spatial_input(data, coords)
  cov <- .cov_for_input(cov, input, fun)
  md <- .multivariate_data(formulas, input, na.action, mean, fun)
  lmc <- .lmc_of(cov, nugget, md$variables, .variable_covariance(md), fun)
  start <- .lmc_parameters(lmc)
  fixed <- .check_lmc_fixed(fixed, start, cov, nugget, fun)
  free <- stats::setNames(!names(start) %in% names(fixed), names(start))
  kinds <- .lmc_kinds(names(start))
  free[kinds %in% c("smoothness", "angle", "ratio")] <- FALSE
  lmc <- .lmc_set(lmc, fixed)
  if (!lmc$has_nugget || identical(unname(fixed[grepl("^nugget", names(fixed))]), 0)) {
    .check_coincident_sites(input$points[unique(md$site), , drop = FALSE], FALSE, NULL, fun)
  }
  estimate <- if (any(free)) {
    .estimate_lmc(lmc, free, md, input$geographic, method, weights, cutoff, width, fun)
  } else {
    list(lmc = lmc, method = "fixed", loglik = NA_real_, optim = NULL)
  }
  structure(
    list(call = call, formulas = formulas, variables = md$variables, data = md, lmc = estimate$lmc,
         mean = md$mean, fixed = fixed, free = free, method = estimate$method,
         loglik = estimate$loglik, optim = estimate$optim, reml = method == "reml",
         input = list(kind = input$kind, crs = input$crs, geographic = input$geographic,
                      coords = input$coords),
         coords = input$coords, points = md$points, n = length(md$y), cache = new.env(parent = emptyenv())),
    class = c("tavo_mfit", "tavo_fit"))
}

# The default model of several variables: a short and a long exponential
# structure (a seventieth and a seventh of the diagonal of the sites' box),
# so that each variable can take its share of each range. On jura.val it
# scores better than one structure (bench/multivariate.R).
.default_lmc_cov <- function(data, coords) {
  input <- .spatial_input(data, coords)
  ok <- stats::complete.cases(input$points)
  diagonal <- .bbox_diagonal(input$points[ok, , drop = FALSE], input$geographic)
  tavo_cov("exponential", range = diagonal / 70) + tavo_cov("exponential", range = diagonal / 7)
}

# What each LMC parameter is: sill, range, smoothness, angle, ratio or nugget.
.lmc_kinds <- function(names) .cov_parameter_kinds(sub("\\[.*$", "", names))

# The covariance matrix of the variables at the sites where each pair was
# measured together (a pair never measured together takes 0): the scale of
# the default starting sills.
.variable_covariance <- function(md) {
  p <- length(md$variables)
  r <- if (ncol(md$X)) md$y - md$X %*% qr.coef(qr(md$X), md$y) else md$y - md$mean[md$var]
  S <- matrix(0, p, p, dimnames = list(md$variables, md$variables))
  for (a in seq_len(p)) for (b in seq_len(a)) {
    both <- intersect(md$site[md$var == a], md$site[md$var == b])
    if (length(both) < 2L) next
    ra <- r[md$var == a][match(both, md$site[md$var == a])]
    rb <- r[md$var == b][match(both, md$site[md$var == b])]
    S[a, b] <- S[b, a] <- mean(ra * rb)
  }
  S
}

# `fixed` of several variables: TRUE holds every parameter at the values of
# `cov` and `nugget`, which must then give every sill and the nugget as
# matrices; else a named vector of the parameters of .lmc_parameters().
.check_lmc_fixed <- function(fixed, start, cov, nugget, fun) {
  if (isTRUE(fixed)) {
    fixed <- start
    sills <- attr(cov, "sills")
    if (is.null(sills) || any(vapply(sills, is.null, TRUE))) {
      .fail(fun, paste0("fixed = TRUE for several variables needs every structure's sill as a ",
                        "matrix, such as tavo_cov(\"spherical\", sill = S, range = 1)"))
    }
    if (isTRUE(nugget)) {
      .fail(fun, "fixed = TRUE for several variables needs nugget = FALSE or a nugget matrix")
    }
    return(fixed)
  }
  if (is.null(fixed) || isFALSE(fixed) || length(fixed) == 0L) return(NULL)
  if (is.list(fixed)) fixed <- unlist(fixed)
  if (inherits(fixed, "tavo_coef")) fixed <- unclass(fixed)
  choices <- names(start)
  if (!is.numeric(fixed) || is.null(names(fixed)) || any(names(fixed) == "")) {
    .fail(fun, sprintf("fixed must be TRUE or a named numeric vector; the names are: %s",
                       paste(choices, collapse = ", ")))
  }
  # an entry [b,a] is the entry [a,b]
  names(fixed) <- vapply(names(fixed), function(name) {
    if (name %in% choices || !grepl("\\[", name)) return(name)
    swapped <- sub("^(.*)\\[(.*),(.*)\\]$", "\\1[\\3,\\2]", name)
    if (swapped %in% choices) swapped else name
  }, "")
  .check_fixed_names(fixed, choices, fun)
  bad <- !is.finite(fixed) | (.lmc_kinds(names(fixed)) %in% c("range", "smoothness", "ratio") &
                                fixed <= 0)
  if (any(bad)) {
    .fail(fun, sprintf("fixed %s must be a finite number%s, not %s", names(fixed)[bad][1],
                       if (.lmc_kinds(names(fixed)[bad][1]) %in% c("sill", "nugget", "angle")) "" else
                         " above 0", format(fixed[bad][1])))
  }
  # a matrix is held whole or not at all, so that the free ones stay
  # positive semidefinite through their factors
  prefixes <- sub("\\[.*$", "", names(start))
  for (prefix in unique(prefixes[grepl("\\[", names(start))])) {
    entries <- names(start)[prefixes == prefix]
    held <- entries %in% names(fixed)
    if (any(held) && !all(held)) {
      .fail(fun, sprintf("fixed holds a matrix whole: give all of %s, or none", paste(entries, collapse = ", ")))
    }
  }
  fixed
}


# ---- methods of a fit of several variables ----------------------------------------

#' @export
coef.tavo_mfit <- function(object, ...) {
  structure(.lmc_parameters(object$lmc), class = "tavo_coef")
}

#' @export
print.tavo_mfit <- function(x, ...) {
  lmc <- x$lmc
  cat(sprintf("Linear model of coregionalisation of %d variables (%s), %d observations at %d sites\n",
              length(x$variables), paste(x$variables, collapse = ", "), x$n,
              length(unique(x$data$site))))
  slots <- .cov_slots(lmc$params)
  for (s in seq_len(nrow(slots))) {
    cat(sprintf("Structure %d: %s\n", s, sub(", sill 1,", ",", .cov_structure_label(slots[s, ]))))
    print(lmc$sills[, , s])
  }
  if (lmc$has_nugget) {
    cat("Nugget:\n")
    print(lmc$nugget)
  }
  cat("Method: ", x$method, if (!is.na(x$loglik)) sprintf(", log-likelihood %s",
                                                            format(signif(x$loglik, 6))), "\n",
      sep = "")
  invisible(x)
}

#' @export
summary.tavo_mfit <- function(object, ...) object

#' @export
print.summary.tavo_mfit <- function(x, ...) print.tavo_mfit(x, ...)

# ---- direct and cross variograms --------------------------------------------------

# tavo_variogram() of several variables: the direct variogram of each on the
# OLS residuals of its own trend, and the cross variogram of each pair,
#   gamma_ab(h) = sum (r_a(x_i) - r_a(x_j)) (r_b(x_i) - r_b(x_j)) / (2 N_h),
# over the pairs of sites where both were measured, computed natively as a
# quarter of the difference of the variograms of r_a + r_b and r_a - r_b
# (same pairs, same classes). The blocks come in gstat's order, with its ids
# ("Cd.Ni" for a cross variogram).
.variogram_multivariate <- function(formula, data, coords, cutoff, width, alpha, na.action, fun,
                                    pseudo = FALSE) {
  if (!is.null(alpha)) .fail(fun, "the variograms of several variables are of all directions in one; drop alpha")
  formulas <- .variable_formulas(formula, fun)
  input <- .spatial_input(data, coords)
  md <- .multivariate_data(formulas, input, na.action, NULL, fun)
  sites <- sort(unique(md$site))
  if (missing(cutoff)) cutoff <- .default_cutoff(input$points[sites, , drop = FALSE], input$geographic, fun)
  .check_positive(cutoff, "cutoff", fun)
  if (is.null(width)) width <- cutoff / 15
  .check_positive(width, "width", fun)
  .lmc_variograms(md, input$points, cutoff, width, input$geographic, pseudo)
}

# The direct and cross variograms of stacked data (.multivariate_data()),
# `points` those of every site.
.lmc_variograms <- function(md, points_all, cutoff, width, geographic, pseudo = FALSE) {
  r <- if (ncol(md$X)) qr.resid(qr(md$X), md$y) else md$y
  v <- md$variables
  classes <- function(points, values) {
    .variogram_classes(points, values, cutoff, width, geographic)
  }
  block <- function(a, b) {
    if (a == b) {
      out <- classes(md$points[md$var == a, , drop = FALSE], r[md$var == a])
      return(data.frame(np = out$np, dist = out$dist, gamma = out$gamma, id = v[a]))
    }
    if (pseudo) {
      out <- .pseudo_cross(md$points[md$var == a, , drop = FALSE], r[md$var == a],
                           md$points[md$var == b, , drop = FALSE], r[md$var == b], cutoff, width,
                           geographic)
      return(data.frame(out, id = paste0(v[a], ".", v[b])))
    }
    both <- intersect(md$site[md$var == a], md$site[md$var == b])
    if (length(both) < 2L) return(NULL)
    ra <- r[md$var == a][match(both, md$site[md$var == a])]
    rb <- r[md$var == b][match(both, md$site[md$var == b])]
    points <- points_all[both, , drop = FALSE]
    plus <- classes(points, ra + rb)
    minus <- classes(points, ra - rb)
    # gstat counts the pairs of a cross variogram both ways, (i, j) and (j, i)
    data.frame(np = 2 * plus$np, dist = plus$dist, gamma = (plus$gamma - minus$gamma) / 4,
               id = paste0(v[a], ".", v[b]))
  }
  order <- unlist(lapply(rev(seq_along(v)), function(b) c(lapply(seq_len(b - 1L), function(a) c(a, b)),
                                                         list(c(b, b)))), recursive = FALSE)
  out <- do.call(rbind, lapply(order, function(ab) block(ab[1], ab[2])))
  ids <- vapply(order, function(ab) if (ab[1] == ab[2]) v[ab[1]] else paste0(v[ab[1]], ".", v[ab[2]]), "")
  out$id <- factor(out$id, levels = ids)
  structure(out, cutoff = cutoff, width = width, variables = v, pseudo = if (pseudo) TRUE,
            class = c("tavo_variogram", "data.frame"))
}

# The semivariogram gamma_ab(h) of an LMC at distances h (0 at h = 0).
.lmc_semivariance <- function(lmc, a, b, h) {
  slots <- .cov_slots(lmc$params)
  gamma <- numeric(length(h))
  for (s in seq_len(nrow(slots))) {
    one <- .cov_pack(slots[s, , drop = FALSE], 1, 0)
    rho <- as.vector(.cov_matrix(one, matrix(0, 1, 1), matrix(h, ncol = 1), FALSE))
    gamma <- gamma + lmc$sills[a, b, s] * (1 - rho)
  }
  ifelse(h > 0, gamma + lmc$nugget[a, b], 0)
}

# The variograms of several variables as gstat draws them: a matrix of
# panels, the direct variograms on the diagonal, the cross ones below it,
# each with the model of a fit of several variables.
.plot_variograms <- function(x, model, xlab, ylab, pch, col, main, ...) {
  v <- attr(x, "variables")
  p <- length(v)
  if (!is.null(model) && !inherits(model, "tavo_mfit")) {
    .fail("plot()", sprintf("model must be a fit of several variables, not %s", .class_label(model)))
  }
  old <- graphics::par(mfrow = c(p, p), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  right <- max(attr(x, "cutoff"), x$dist)
  h <- seq(0, right, length.out = 201)
  for (a in seq_len(p)) for (b in seq_len(p)) {
    id <- if (a == b) v[a] else paste0(v[min(a, b)], ".", v[max(a, b)])
    rows <- x$id == id
    if (b > a || !any(rows)) {
      graphics::plot.new()
      next
    }
    semivariance <- if (a != b && isTRUE(attr(x, "pseudo"))) .lmc_pseudo_semivariance else
      .lmc_semivariance
    line <- if (!is.null(model)) semivariance(model$lmc, match(v[a], model$variables),
                                              match(v[b], model$variables), h)
    graphics::plot(x$dist[rows], x$gamma[rows], xlab = xlab, ylab = ylab, pch = pch,
                   xlim = c(0, right), ylim = range(c(0, x$gamma[rows], line)),
                   main = if (is.null(main)) id else paste0(main, ", ", id), ...)
    if (!is.null(line)) graphics::lines(h, line, col = col, lwd = 2)
  }
  invisible(x)
}
