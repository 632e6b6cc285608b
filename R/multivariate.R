# Several variables: the linear model of coregionalisation (LMC) on the
# catalogue's rows, its fit, direct and cross variograms, and cokriging.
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
#' likelihood of the stacked observations from there, by BFGS with the
#' analytic gradient on the factors (so that every matrix stays positive
#' semidefinite) and the ranges, the trends profiled out. [predict()] then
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
.variogram_multivariate <- function(formula, data, coords, cutoff, width, alpha, na.action, fun) {
  if (!is.null(alpha)) .fail(fun, "the variograms of several variables are of all directions in one; drop alpha")
  formulas <- .variable_formulas(formula, fun)
  input <- .spatial_input(data, coords)
  md <- .multivariate_data(formulas, input, na.action, NULL, fun)
  sites <- sort(unique(md$site))
  if (missing(cutoff)) cutoff <- .default_cutoff(input$points[sites, , drop = FALSE], input$geographic, fun)
  .check_positive(cutoff, "cutoff", fun)
  if (is.null(width)) width <- cutoff / 15
  .check_positive(width, "width", fun)
  .lmc_variograms(md, input$points, cutoff, width, input$geographic)
}

# The direct and cross variograms of stacked data (.multivariate_data()),
# `points` those of every site.
.lmc_variograms <- function(md, points_all, cutoff, width, geographic) {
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
  structure(out, cutoff = cutoff, width = width, variables = v,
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
    line <- if (!is.null(model)) .lmc_semivariance(model$lmc, match(v[a], model$variables),
                                                   match(v[b], model$variables), h)
    graphics::plot(x$dist[rows], x$gamma[rows], xlab = xlab, ylab = ylab, pch = pch,
                   xlim = c(0, right), ylim = range(c(0, x$gamma[rows], line)),
                   main = if (is.null(main)) id else paste0(main, ", ", id), ...)
    if (!is.null(line)) graphics::lines(h, line, col = col, lwd = 2)
  }
  invisible(x)
}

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
#' @param object a fit of several variables.
#' @param newdata the new points: a data frame with the fit's coordinate
#'   columns (and the variables of the trends), an sf or sp object, or a
#'   stars or terra grid.
#' @param se whether to give the standard errors `<variable>.se`.
#' @param covariances whether to give the covariances of the errors of every
#'   pair of variables at each point, `cov.<a>.<b>` (gstat's names).
#' @param chunk the number of points predicted together.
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
  system <- .cokriging_system(object)
  m <- sum(keep)
  p <- length(object$variables)
  chunk <- if (is.null(chunk)) max(1L, floor(2^24 / (object$n * p))) else .check_chunk(chunk, object$n)
  .check_memory(8 * (object$n * min(chunk, m) * p * 3 + m * p * (p + 3)), "the cokriging")
  rows <- which(keep)
  if (!is.numeric(nmax) || length(nmax) != 1L || is.na(nmax) || nmax < 1) {
    .fail(NULL, "`nmax` must be a number of at least 1, or Inf for all observations")
  }
  if (is.finite(nmax)) {
    chunk <- 1L
    system <- NULL
  }
  pieces <- lapply(split(seq_len(m), (seq_len(m) - 1L) %/% chunk), function(i) {
    if (is.null(system)) {
      return(.cokrige_local(object, input$points[rows[i], , drop = FALSE],
                            lapply(trends, function(X) X[rows[i], , drop = FALSE]), nmax))
    }
    .cokrige_cells(object, system, input$points[rows[i], , drop = FALSE],
                   lapply(trends, function(X) X[rows[i], , drop = FALSE]), se || covariances)
  })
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
  R <- tryCatch(chol(K), error = function(e) {
    .fail(NULL, paste0("the covariance matrix of the observations is not positive definite; ",
                       "check that the sill and nugget matrices are positive definite, or add a nugget"))
  })
  values <- if (is.null(object$mean)) md$y else md$y - object$mean[md$var]
  z <- backsolve(R, values, transpose = TRUE)
  Xw <- backsolve(R, md$X, transpose = TRUE)
  if (ncol(md$X)) {
    information <- crossprod(Xw)
    beta <- solve(information, crossprod(Xw, z))
    z <- z - Xw %*% beta
  } else {
    information <- beta <- NULL
  }
  system <- list(L = t(R), z = z, Xw = Xw, beta = beta, information = information)
  object$cache$system <- system
  system
}

# Cokriging of one point from the `nmax` nearest observations of each
# variable (Euclidean distance), its trends estimated from them.
.cokrige_local <- function(object, point, trends, nmax) {
  md <- object$data
  h <- sqrt(colSums((t(md$points) - as.vector(point))^2))
  rows <- unlist(lapply(seq_along(object$variables), function(a) {
    own <- which(md$var == a)
    own[order(h[own])][seq_len(min(nmax, length(own)))]
  }))
  local <- object
  local$data <- md
  for (part in c("y", "var", "site")) local$data[[part]] <- md[[part]][rows]
  local$data$points <- md$points[rows, , drop = FALSE]
  local$data$X <- md$X[rows, , drop = FALSE]
  local$n <- length(rows)
  local$cache <- new.env(parent = emptyenv())
  .cokrige_cells(local, .cokriging_system(local), point, trends, TRUE)
}

# Predictions at m points (one column per variable) and the covariances of
# their errors (one column per pair a <= b).
.cokrige_cells <- function(object, system, points, trends, variances) {
  md <- object$data
  lmc <- object$lmc
  p <- length(object$variables)
  m <- nrow(points)
  targets <- points[rep(seq_len(m), p), , drop = FALSE]
  target_var <- rep(seq_len(p), each = m)
  # the covariances of the observations (rows) with the targets (columns)
  W <- .Call(`_TAVO_lmc_solve`, system$L, .lmc_matrix(lmc, targets, target_var, md$points, md$var))
  pred <- crossprod(W, system$z)
  if (!is.null(system$beta)) {
    X0 <- .block_trend(trends, object$variables)
    U <- t(X0) - crossprod(system$Xw, W)
    pred <- pred + X0 %*% system$beta
  } else if (!is.null(object$mean)) {
    pred <- pred + object$mean[target_var]
  }
  pred <- matrix(pred, m, p)
  if (!variances) return(list(pred = pred))
  total <- apply(lmc$sills, c(1, 2), sum) + lmc$nugget
  pairs <- which(upper.tri(total, diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  if (!is.null(system$beta)) Uw <- solve(system$information, U)
  variance <- vapply(seq_len(nrow(pairs)), function(k) {
    a <- pairs[k, 1]
    b <- pairs[k, 2]
    ia <- (a - 1L) * m + seq_len(m)
    ib <- (b - 1L) * m + seq_len(m)
    out <- total[a, b] - colSums(W[, ia, drop = FALSE] * W[, ib, drop = FALSE])
    if (!is.null(system$beta)) out <- out + colSums(U[, ia, drop = FALSE] * Uw[, ib, drop = FALSE])
    out
  }, numeric(m))
  list(pred = pred, variance = matrix(variance, m))
}

# ---- fitting ----------------------------------------------------------------------

# The free parameters of an LMC as one vector t searched without bounds: for
# each free range u with log(range) = lo + (hi - lo) plogis(u) between 1e-4
# and 10 times the diagonal of the points' box, and for each free sill or nugget matrix the
# entries of a lower-triangular factor L (S = L L', positive semidefinite
# whatever t is). `pack` gives t of an LMC, `unpack` the LMC of t.
.lmc_search_space <- function(lmc, free, diagonal) {
  kinds <- .lmc_kinds(names(free))
  ranges <- names(free)[free & kinds == "range"]
  prefixes <- sub("\\[.*$", "", names(free))
  matrices <- unique(prefixes[free & kinds %in% c("sill", "nugget")])
  p <- length(lmc$variables)
  lower <- lower.tri(diag(p), diag = TRUE)
  get <- function(lmc, prefix) {
    if (prefix == "nugget") lmc$nugget else lmc$sills[, , .structure_of(prefix)]
  }
  lo <- log(1e-4 * diagonal)
  hi <- log(10 * diagonal)
  pack <- function(lmc) {
    factors <- lapply(matrices, function(prefix) .psd_factor(get(lmc, prefix))[lower])
    values <- .lmc_parameters(lmc)
    share <- pmin(pmax((log(values[ranges]) - lo) / (hi - lo), 1e-6), 1 - 1e-6)
    c(stats::qlogis(share), unlist(factors))
  }
  # d range / d u
  range_scale <- function(t) {
    u <- t[seq_along(ranges)]
    exp(lo + (hi - lo) * stats::plogis(u)) * (hi - lo) * stats::dlogis(u)
  }
  unpack <- function(t) {
    if (length(ranges)) {
      lmc <- .lmc_set(lmc, stats::setNames(exp(lo + (hi - lo) * stats::plogis(t[seq_along(ranges)])),
                                           ranges))
    }
    at <- length(ranges)
    for (prefix in matrices) {
      L <- matrix(0, p, p)
      L[lower] <- t[at + seq_len(sum(lower))]
      at <- at + sum(lower)
      S <- tcrossprod(L)
      dimnames(S) <- list(lmc$variables, lmc$variables)
      if (prefix == "nugget") lmc$nugget <- S else lmc$sills[, , .structure_of(prefix)] <- S
    }
    lmc
  }
  list(pack = pack, unpack = unpack, ranges = ranges, matrices = matrices, lower = lower,
       range_scale = range_scale)
}

.structure_of <- function(prefix) if (prefix == "sill") 1L else as.integer(sub("^sill", "", prefix))

# A lower-triangular factor of a positive semidefinite matrix (a singular
# one nudged on its diagonal).
.psd_factor <- function(S) {
  scale <- max(diag(S), 1e-300)
  t(chol(S + diag(1e-10 * scale, nrow(S))))
}

# The nearest positive semidefinite matrix: negative eigenvalues set to 0.
.psd_projection <- function(S) {
  e <- eigen((S + t(S)) / 2, symmetric = TRUE)
  out <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  dimnames(out) <- dimnames(S)
  out
}

.estimate_lmc <- function(lmc, free, md, geographic, method, weights, cutoff, width, fun) {
  classes <- .lmc_classes(md, geographic, cutoff, width, fun)
  diagonal <- .bbox_diagonal(md$points, geographic)
  wls <- .fit_lmc_wls(lmc, free, classes, weights, diagonal)
  if (method == "wls") {
    return(list(lmc = wls$lmc, method = "wls", loglik = NA_real_,
                optim = list(sse = wls$sse, start_sse = wls$start_sse)))
  }
  .fit_lmc_likelihood(wls$lmc, free, md, method == "reml", diagonal, fun)
}

# The direct and cross variograms of the fit's data, as tavo_variogram()
# gives them, with the pair of variables of each class; classes at distance
# 0 left out.
.lmc_classes <- function(md, geographic, cutoff, width, fun) {
  v <- md$variables
  sites <- unique(md$site)
  if (missing(cutoff)) cutoff <- .default_cutoff(md$points[match(sites, md$site), , drop = FALSE],
                                                 geographic, fun)
  if (missing(width)) width <- cutoff / 15
  .check_positive(cutoff, "cutoff", fun)
  .check_positive(width, "width", fun)
  points <- matrix(NA_real_, max(md$site), ncol(md$points))
  points[md$site, ] <- md$points
  v_out <- .lmc_variograms(md, points, cutoff, width, geographic)
  ids <- as.character(v_out$id)
  pair <- t(vapply(ids, function(id) {
    parts <- match(strsplit(id, ".", fixed = TRUE)[[1]], v)
    if (length(parts) == 1L) c(parts, parts) else parts
  }, integer(2)))
  classes <- data.frame(np = v_out$np, h = v_out$dist, gamma = v_out$gamma, a = pair[, 1],
                        b = pair[, 2])
  classes[classes$h > 0, , drop = FALSE]
}

# The weighted sum of squares of an LMC's semivariograms against the
# classes, gstat's fit.method 7 weights N_h / h^2 (or the others).
.lmc_sse <- function(lmc, classes, weights) {
  A <- .structure_semivariances(.cov_model(lmc$params), classes$h)
  pairs <- cbind(classes$a, classes$b)
  model <- rowSums(A * vapply(seq_len(ncol(A)), function(k) lmc$sills[, , k][pairs],
                              numeric(nrow(pairs)))) + lmc$nugget[pairs]
  w <- switch(weights, npairs_h2 = classes$np / classes$h^2, npairs = classes$np,
              ols = rep(1, nrow(classes)), cressie = classes$np / pmax(model, 1e-300)^2)
  sum(w * (classes$gamma - model)^2)
}

# fit.lmc's way, then beyond it: for the given ranges each pair's sills by
# weighted least squares, each matrix projected to be positive
# semidefinite; from there the whole weighted sum over the factors of the
# matrices, with the free ranges too.
.fit_lmc_wls <- function(lmc, free, classes, weights, diagonal) {
  space <- .lmc_search_space(lmc, free, diagonal)
  A <- .structure_semivariances(.cov_model(lmc$params), classes$h)
  if (lmc$has_nugget) A <- cbind(A, 1)
  k <- dim(lmc$sills)[3]
  p <- length(lmc$variables)
  w <- switch(weights, npairs_h2 = classes$np / classes$h^2, npairs = classes$np,
              classes$np)
  start <- lmc
  for (a in seq_len(p)) for (b in a:p) {
    rows <- classes$a == a & classes$b == b
    if (sum(rows) < ncol(A)) next
    coef <- qr.coef(qr(sqrt(w[rows]) * A[rows, , drop = FALSE]), sqrt(w[rows]) * classes$gamma[rows])
    coef[is.na(coef)] <- 0
    for (s in seq_len(k)) start$sills[a, b, s] <- start$sills[b, a, s] <- coef[s]
    if (lmc$has_nugget) start$nugget[a, b] <- start$nugget[b, a] <- coef[k + 1L]
  }
  for (s in seq_len(k)) start$sills[, , s] <- .psd_projection(start$sills[, , s])
  if (lmc$has_nugget) start$nugget <- .psd_projection(start$nugget)
  # held matrices keep their given values
  for (prefix in setdiff(unique(sub("\\[.*$", "", names(free)[.lmc_kinds(names(free)) %in%
                                                                  c("sill", "nugget")])),
                         space$matrices)) {
    if (prefix == "nugget") start$nugget <- lmc$nugget else
      start$sills[, , .structure_of(prefix)] <- lmc$sills[, , .structure_of(prefix)]
  }
  start_sse <- .lmc_sse(start, classes, weights)
  sse <- function(t) .lmc_sse(space$unpack(t), classes, weights)
  t0 <- space$pack(start)
  best <- stats::optim(t0, sse, method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
  out <- if (best$value <= start_sse) space$unpack(best$par) else start
  list(lmc = out, sse = min(best$value, start_sse), start_sse = start_sse, start = start)
}

# The log-likelihood of the stacked observations under an LMC, full (ML) or
# restricted (REML), the trend profiled out at its GLS estimate; with
# `gradient`, its derivatives by every LMC parameter from the catalogue's
# derivatives (src/coregionalisation.cpp): 1/2 tr((P y y' P - P) dC), P the
# inverse covariance (projected off the trend for REML).
.lmc_loglik <- function(lmc, md, reml, gradient = FALSE) {
  K <- .lmc_matrix(lmc, md$points, md$var, symmetric = TRUE)
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (is.null(R)) return(list(value = -Inf))
  values <- if (is.null(md$mean)) md$y else md$y - md$mean[md$var]
  n <- length(values)
  q <- ncol(md$X)
  z <- backsolve(R, values, transpose = TRUE)
  Xw <- backsolve(R, md$X, transpose = TRUE)
  logdet <- 2 * sum(log(diag(R)))
  if (q) {
    information <- crossprod(Xw)
    beta <- solve(information, crossprod(Xw, z))
    z <- z - Xw %*% beta
  }
  quadratic <- sum(z^2)
  value <- if (reml && q) {
    -0.5 * ((n - q) * log(2 * pi) + logdet + as.numeric(determinant(information)$modulus) + quadratic)
  } else {
    -0.5 * (n * log(2 * pi) + logdet + quadratic)
  }
  out <- list(value = value, beta = if (q) stats::setNames(as.vector(beta), colnames(md$X)))
  if (!gradient) return(out)
  alpha <- backsolve(R, z)
  P <- .Call(`_TAVO_lmc_inverse`, t(R))
  if (reml && q) {
    B <- backsolve(R, Xw)  # C^-1 X
    P <- P - B %*% solve(information, t(B))
  }
  W <- 0.5 * (tcrossprod(alpha) - P)
  out$gradient <- .Call(`_TAVO_lmc_gradient`, md$points, as.integer(md$var), lmc$params, lmc$sills,
                        lmc$nugget, W)
  out
}

# The gradient of .lmc_loglik() on the search space of .lmc_search_space():
# through the factors, dl/dL = (G + G') L, and the log ranges.
.lmc_search_gradient <- function(space, lmc, terms, t) {
  g <- terms$gradient
  ranges <- vapply(space$ranges, function(name) {
    g$range[if (name == "range") 1L else as.integer(sub("^range", "", name))]
  }, 0) * space$range_scale(t)
  factors <- lapply(space$matrices, function(prefix) {
    G <- if (prefix == "nugget") g$nugget else g$sill[, , .structure_of(prefix)]
    S <- if (prefix == "nugget") lmc$nugget else lmc$sills[, , .structure_of(prefix)]
    L <- matrix(0, nrow(S), nrow(S))
    L[space$lower] <- t[length(space$ranges) + (match(prefix, space$matrices) - 1L) *
                          sum(space$lower) + seq_len(sum(space$lower))]
    ((G + t(G)) %*% L)[space$lower]
  })
  c(ranges, unlist(factors))
}

# Exact ML or REML of the LMC from the WLS fit, by BFGS with the analytic
# gradient on the factors of the matrices (positive semidefinite at every
# step) and the log ranges.
.fit_lmc_likelihood <- function(lmc, free, md, reml, diagonal, fun) {
  space <- .lmc_search_space(lmc, free, diagonal)
  .check_memory(3 * 8 * as.numeric(length(md$y))^2, "the likelihood of the stacked observations",
                fun = fun)
  cache <- new.env(parent = emptyenv())
  cache$factorisations <- 0L
  evaluate <- function(t) {
    key <- paste(format(t, digits = 17), collapse = ",")
    if (!identical(cache$key, key)) {
      at <- space$unpack(t)
      cache$factorisations <- cache$factorisations + 1L
      cache$terms <- .lmc_loglik(at, md, reml, gradient = TRUE)
      cache$lmc <- at
      cache$key <- key
    }
    cache$terms
  }
  fn <- function(t) {
    v <- evaluate(t)$value
    if (is.finite(v)) -v else 1e300
  }
  gr <- function(t) {
    terms <- evaluate(t)
    if (!is.finite(terms$value)) return(rep(0, length(t)))
    -.lmc_search_gradient(space, cache$lmc, terms, t)
  }
  t0 <- space$pack(lmc)
  result <- stats::optim(t0, fn, gr, method = "BFGS", control = list(maxit = 500, reltol = 1e-8))
  if (result$convergence != 0) {
    .warn(fun, sprintf("the likelihood search stopped before converging (%s)",
                       result$message %||% "iteration limit"))
  }
  best <- space$unpack(result$par)
  terms <- .lmc_loglik(best, md, reml)
  list(lmc = best, method = if (reml) "reml" else "ml", loglik = terms$value, beta = terms$beta,
       optim = list(counts = result$counts, convergence = result$convergence,
                    factorisations = cache$factorisations))
}

#' @export
logLik.tavo_mfit <- function(object, ...) {
  reml <- isTRUE(object$reml) && ncol(object$data$X) > 0
  value <- object$loglik
  if (is.na(value)) value <- .lmc_loglik(object$lmc, object$data, reml)$value
  structure(value, df = sum(object$free) + ncol(object$data$X),
            nobs = object$n - if (reml) ncol(object$data$X) else 0L, class = "logLik")
}

# The derivative of the stacked covariance by each free parameter (natural
# scale): exact for the sill and nugget entries, central differences for
# the ranges.
.lmc_derivative <- function(lmc, md, name) {
  zero <- lmc
  zero$sills[] <- 0
  zero$nugget[] <- 0
  if (.lmc_kinds(name) == "range") {
    value <- .lmc_parameters(lmc)[[name]]
    step <- 1e-5 * value
    up <- .lmc_matrix(.lmc_set(lmc, stats::setNames(value + step, name)), md$points, md$var,
                      symmetric = TRUE)
    down <- .lmc_matrix(.lmc_set(lmc, stats::setNames(value - step, name)), md$points, md$var,
                        symmetric = TRUE)
    return((up - down) / (2 * step))
  }
  .lmc_matrix(.lmc_set(zero, stats::setNames(1, name)), md$points, md$var, symmetric = TRUE)
}

# The Fisher information of the free parameters: 1/2 tr(P dC_i P dC_j).
.lmc_information <- function(object, fun) {
  md <- object$data
  n <- as.numeric(object$n)
  names <- names(object$free)[object$free]
  .check_memory(8 * n^2 * (length(names) + 3), "the Fisher information", fun = fun)
  K <- .lmc_matrix(object$lmc, md$points, md$var, symmetric = TRUE)
  P <- chol2inv(chol(K))
  if (isTRUE(object$reml) && ncol(md$X)) {
    B <- P %*% md$X
    P <- P - B %*% solve(crossprod(md$X, B), t(B))
  }
  products <- lapply(names, function(name) P %*% .lmc_derivative(object$lmc, md, name))
  information <- matrix(0, length(names), length(names), dimnames = list(names, names))
  for (i in seq_along(names)) for (j in seq_len(i)) {
    information[i, j] <- information[j, i] <- 0.5 * sum(products[[i]] * t(products[[j]]))
  }
  information
}

#' @export
vcov.tavo_mfit <- function(object, ...) {
  .check_dots(list(...), "vcov()")
  if (!object$method %in% c("ml", "reml")) {
    .fail("vcov()", "the covariance of the estimates needs a fit by \"ml\" or \"reml\", not \"",
          object$method, "\"")
  }
  information <- .lmc_information(object, "vcov()")
  tryCatch(solve(information), error = function(e) {
    .fail("vcov()", "the Fisher information is singular: the data do not determine every ",
          "parameter; fix some with `fixed`")
  })
}

#' @export
confint.tavo_mfit <- function(object, parm, level = 0.95, ...) {
  V <- vcov(object, ...)
  est <- .lmc_parameters(object$lmc)[rownames(V)]
  if (!missing(parm)) {
    est <- est[parm]
    V <- V[parm, parm, drop = FALSE]
  }
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- sqrt(diag(V))
  out <- cbind(est - z * se, est + z * se)
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  dimnames(out) <- list(names(est), paste(format(100 * probs, trim = TRUE, scientific = FALSE,
                                                 digits = 3), "%"))
  out
}

# ---- cross-validation -----------------------------------------------------------------

#' @rdname tavo_cv
#' @section Several variables:
#' A fit of several variables is cross-validated one site at a time, as
#' gstat's `gstat.cv()` does it (and equal to it): `tavo_cv(fit, variable =
#' "Cd", remove.all = FALSE)` predicts each observation of `variable` (the
#' first variable by default) from all other observations, those of the
#' other variables at the same site included; `remove.all = TRUE` leaves
#' every variable at the site out.
#' @name tavo_cv
NULL

# tavo_cv() of several variables: one site left out at a time, its
# observation of `variable` (the first by default, as gstat.cv() takes it)
# predicted from the others, all variables at the site left out with
# remove.all = TRUE. In closed form from the inverse of the bordered system
# [C X; X' 0]: the residuals of the rows S left out are (M^-1_SS)^-1 (M^-1
# (y, 0))_S, their covariance (M^-1_SS)^-1.
.cv_multivariate <- function(fit, nfold = NULL, variable = fit$variables[1], remove.all = FALSE,
                             ...) {
  .refuse_arguments(list(...), "tavo_cv()", c("fit", "nfold", "variable", "remove.all"))
  if (!is.null(nfold)) {
    .fail("tavo_cv()", "a fit of several variables is cross-validated one site at a time: drop nfold")
  }
  if (!is.character(variable) || length(variable) != 1L || !variable %in% fit$variables) {
    .fail("tavo_cv()", sprintf("variable must be one of %s", paste(fit$variables, collapse = ", ")))
  }
  .check_flag(remove.all, "remove.all")
  md <- fit$data
  n <- fit$n
  q <- ncol(md$X)
  .check_memory(8 * 3 * (as.numeric(n) + q)^2, "the cross-validation", fun = "tavo_cv()")
  K <- .lmc_matrix(fit$lmc, md$points, md$var, symmetric = TRUE)
  values <- if (is.null(fit$mean)) md$y else md$y - fit$mean[md$var]
  M <- rbind(cbind(K, md$X), cbind(t(md$X), matrix(0, q, q)))
  Minv <- solve(M)
  a <- Minv %*% c(values, numeric(q))
  targets <- which(md$var == match(variable, fit$variables))
  folds <- lapply(targets, function(t) {
    rows <- if (remove.all) which(md$site == md$site[t]) else t
    A <- solve(Minv[rows, rows, drop = FALSE])
    i <- match(t, rows)
    c(residual = sum(A[i, ] * a[rows]), variance = A[i, i])
  })
  result <- do.call(rbind, folds)
  se <- sqrt(result[, "variance"])
  observed <- md$y[targets]
  out <- data.frame(observed = observed, pred = observed - result[, "residual"], se = se,
                    residual = result[, "residual"], zscore = result[, "residual"] / se,
                    fold = seq_along(targets))
  class(out) <- c("tavo_cv", "data.frame")
  .cv_output(list(input = fit$input, points = md$points[targets, , drop = FALSE]), out)
}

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
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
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
    columns[[sprintf("%s.sim%d", object$variables[a], k)]] <- sims[target_var == a, k]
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
