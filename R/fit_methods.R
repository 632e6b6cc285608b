# The methods of a fitted model: coef(), logLik(), vcov(), confint(),
# print() and summary().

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
#' observations). The trend's coefficients are not among them. For a
#' space-time model the information is that of every estimated parameter at
#' once (sills, ranges in space and time, `stani`, the nugget), from the
#' catalogue's derivatives with the product rule across products; the two
#' sills of a product are one scale between them, so fix one
#' (`fixed = c(sill2 = 1)`) for its covariance. Profile intervals of
#' space-time fits, and the covariance of a space-time Vecchia fit, are not
#' available yet.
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
#'   with their standard errors (in the fixed notation of `coef()`) and how
#'   each was obtained.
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

# ---- the uncertainty of the estimates ----------------------------------------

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
  # the information below profiles the first sill as a factor of the whole
  # covariance, which a product of space and time structures is not
  if (.cov_is_spacetime(object$params)) return(.st_fisher_information(object, fun))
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
  .invert_information(.fisher_information(object, "vcov()"), "vcov()")
}

.invert_information <- function(info, fun) {
  force(info)
  out <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(out) || any(!is.finite(out)) || any(diag(out) <= 0)) {
    .fail(fun, paste0("the Fisher information of the estimates is singular: the data do not ",
                      "determine them all; fix one of them with fixed = c(...)"))
  }
  (out + t(out)) / 2
}

# The estimates that the search left at a bound of its interval, named as
# coef() names them, each with its side ("lower" or "upper").
.estimates_at_bound <- function(object) {
  optim <- object$optim
  searched <- optim$at_bound
  if (length(searched) == 0L || is.null(optim$par)) return(character(0))
  distance <- function(a, b) if (a > 0 && b > 0) abs(log(a / b)) else abs(a - b)
  side <- vapply(searched, function(name) {
    par <- optim$par[[name]]
    if (distance(par, optim$lower[[name]]) <= distance(par, optim$upper[[name]])) "lower" else
      "upper"
  }, "")
  stats::setNames(side, sub("_share$", "", sub("^nugget_ratio$", "nugget", searched)))
}

#' @rdname tavo_fit-methods
#' @param parm the parameters, by name or position in `coef()`; all
#'   estimated ones by default.
#' @param level the confidence level.
#' @param method `"wald"` (the estimate plus or minus the normal quantile
#'   times the standard error of `vcov()`; for sills, ranges, the nugget and
#'   smoothness (and `stani`) on the log scale, so that the limits stay positive:
#'   estimate times `exp(-+ z se / estimate)`; an anisotropy ratio within
#'   `[0, 1]`), or `"profile"` (where twice the drop of
#'   the profile log-likelihood, the other parameters maximised again, reaches
#'   the chi-squared quantile of one degree of freedom; for sills, ranges, the
#'   nugget and smoothness). The profile of a Vecchia fit is that of its own
#'   likelihood, Vecchia's with the same neighbours. An estimate at a bound of
#'   its search (a nugget the data do not show, say) has no Wald interval:
#'   its limits are `NA`, with a warning, and the others' are those with it
#'   held there. Where the profile does not fall far enough within the
#'   search interval, the limit on that side is 0 or `Inf`, with a warning.
#' @export
confint.tavo_fit <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  fun <- "confint()"
  .check_dots(list(...), fun)
  method <- .choose(method, c("wald", "profile"), "method", fun)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) {
    .fail(fun, "level must be one number between 0 and 1, such as 0.95")
  }
  info <- .fisher_information(object, fun)
  estimated <- rownames(info)
  if (missing(parm)) parm <- estimated
  if (is.numeric(parm)) parm <- names(coef(object))[parm]
  unknown <- setdiff(parm, estimated)
  if (length(unknown) || anyNA(parm)) {
    .fail(fun, sprintf("parm must name estimated parameters (%s), not %s",
                       paste(estimated, collapse = ", "), paste(unknown, collapse = ", ")))
  }
  if (method == "profile" && .cov_is_spacetime(object$params)) {
    .fail(fun, "profile intervals of a space-time fit are not available yet; use method = \"wald\"")
  }
  if (method == "profile") {
    bad <- parm[.cov_parameter_kinds(parm) %in% c("angle", "ratio")]
    if (length(bad)) {
      .fail(fun, sprintf("profile intervals are for sills, ranges, the nugget and smoothness, not %s",
                         paste(bad, collapse = ", ")))
    }
  }
  est <- coef(object)[parm]
  # an estimate at a bound has no Wald interval; the others' are those with
  # it held there (the information without its row and column)
  at_bound <- .estimates_at_bound(object)
  at_bound <- at_bound[names(at_bound) %in% estimated]
  inner <- setdiff(estimated, names(at_bound))
  se <- stats::setNames(rep(NA_real_, length(parm)), parm)
  if (length(inner)) {
    V <- .invert_information(info[inner, inner, drop = FALSE], fun)
    shown <- intersect(parm, inner)
    se[shown] <- sqrt(diag(V))[shown]
  }
  z <- stats::qnorm((1 + level) / 2)
  # sills, ranges, the nugget, smoothness and stani are positive: their intervals
  # are symmetric on the log scale (the search's), as plain ones would reach
  # below 0; an anisotropy ratio is kept within (0, 1]
  kinds <- .cov_parameter_kinds(parm)
  positive <- kinds %in% c("sill", "range", "nugget", "smoothness", "stani") & est > 0
  out <- cbind(est - z * se, est + z * se)
  out[positive, ] <- est[positive] * exp(outer(z * se[positive] / est[positive], c(-1, 1)))
  out[!positive & kinds != "angle", 1] <- pmax(out[!positive & kinds != "angle", 1], 0)
  out[kinds == "ratio", 2] <- pmin(out[kinds == "ratio", 2], 1)
  if (method == "wald") {
    for (name in intersect(parm, names(at_bound))) {
      .warn(fun, sprintf(paste0("the %s estimate %s lies at the %s bound of its search, where a Wald ",
                                "interval does not hold: its limits are NA%s; try method = ",
                                "\"profile\""),
                         name, format(signif(est[[name]], 4)), at_bound[[name]],
                         if (length(inner)) " and the others' are those with it held there" else ""))
    }
  } else {
    bounds <- .search_bounds(object$cov, .bbox_diagonal(object$points,
                                                        .cov_distance_code(object$params) == 2))
    profile <- .profile_function(object, bounds)
    for (i in seq_along(parm)) {
      out[i, ] <- .profile_interval(object, profile, parm[i], se[[i]], level,
                                    .profile_search_interval(object, parm[i], bounds), fun)
    }
  }
  a <- (1 - level) / 2
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                      scientific = FALSE, digits = 3)))
  out
}

# The maximised log-likelihood with one parameter held at a value,
# function(name, value): the fit's own likelihood, exact or Vecchia's (whose
# order and neighbours are found once for every value); -Inf where it cannot
# be computed.
.profile_function <- function(object, bounds) {
  est <- coef(object)
  estimated <- stats::setNames(names(est) %in% object$optim$estimated, names(est))
  kind <- if (.fit_is_reml(object)) "reml" else "ml"
  y <- .fit_values(object)
  vecchia <- if (.is_vecchia(object)) {
    .vecchia_choice("vecchia", object$vecchia$neighbours, object$n, kind, "confint()")
  }
  function(name, value) {
    free <- estimated
    free[[name]] <- FALSE
    fixed <- c(object$fixed, stats::setNames(value, name))
    start <- est
    start[[name]] <- value
    tryCatch(suppressWarnings({
      if (is.null(vecchia)) {
        e <- .fit_likelihood(object$cov, start, free, fixed, bounds, object$points, y, object$X,
                             kind, "confint()")$estimate
        terms <- .likelihood_at(object$cov, e, object$points, y, object$X)
      } else {
        e <- .fit_vecchia(object$cov, start, free, fixed, bounds, object$points, y, object$X, kind,
                          "confint()", vecchia)$estimate
        terms <- .vecchia_at(vecchia, object$cov, e, object$points, y, object$X, "confint()")
      }
      if (!.factorisation_ok(terms)) -Inf else
        .loglik_value(terms, e, object$n, ncol(object$X), kind, profile = FALSE)
    }), error = function(e) -Inf)
  }
}

# Where the profile log-likelihood falls by qchisq(level, 1) / 2 either side
# of the estimate, searched on the log scale within `interval`; a side where
# it does not fall so far is open (0 or Inf).
.profile_interval <- function(object, profile, name, se, level, interval, fun) {
  est <- coef(object)[[name]]
  top <- as.numeric(logLik(object))
  drop <- stats::qchisq(level, 1) / 2
  f <- function(t) max(profile(name, exp(t)) - (top - drop), -1e10)
  limits <- log(interval)
  t0 <- log(est)
  width <- if (is.finite(se)) max(se / est, 0.05) else 0.5
  vapply(1:2, function(i) {
    side <- c(-1, 1)[i]
    limit <- limits[[i]]
    # outwards by doubling steps, each a profile fit, up to the interval's end
    for (k in 0:12) {
      far <- if (side < 0) max(t0 - width * 2^k, limit) else min(t0 + width * 2^k, limit)
      above <- f(far) >= 0
      if (!above || far == limit) break
    }
    if (above) {
      .warn(fun, sprintf(paste0("the profile log-likelihood of %s does not fall by %s within its ",
                                "search (%s %s): its %s limit is %s; the data do not bound it"),
                         name, format(signif(drop, 3)), if (side < 0) "down to" else "up to",
                         format(signif(exp(limit), 4)), if (side < 0) "lower" else "upper",
                         if (side < 0) "0" else "Inf"))
      return(if (side < 0) 0 else Inf)
    }
    exp(stats::uniroot(f, sort(c(t0, far)), tol = 1e-4)$root)
  }, 0)
}

# The interval a profiled parameter is searched over: the fit's `bounds`
# for ranges and smoothness, 1e-4 to 1e4 times the variance of the values for a sill,
# 1e-6 to 1e4 times the first sill for the nugget; widened to take in the
# estimate.
.profile_search_interval <- function(object, name, bounds) {
  est <- coef(object)
  kind <- .cov_parameter_kinds(name)
  interval <- switch(kind,
                     sill = c(1e-4, 1e4) * stats::var(.fit_values(object)),
                     nugget = bounds$ratio * est[[.first_sill(est)]],
                     bounds[[name]])
  c(min(interval[1], est[[name]]), max(interval[2], est[[name]]))
}

# ---- printing ----------------------------------------------------------------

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
  # the numbers in coef()'s fixed notation, four significant digits each
  shown <- x$parameters
  for (column in intersect(c("estimate", "std.error"), names(shown))) {
    shown[[column]] <- unname(.format_fixed(shown[[column]]))
  }
  print(shown, right = TRUE)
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
