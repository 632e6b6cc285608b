# Fitting the linear model of coregionalisation of several variables (see
# R/multivariate.R for its layout): weighted least squares on the direct and
# cross variograms, fit.lmc's way and beyond, and the exact likelihood of
# the stacked observations with its gradient; logLik(), vcov(), confint().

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
  out <- list(value = value, beta = if (q) stats::setNames(as.vector(beta), colnames(md$X)),
              R = R, z = z, Xw = Xw, information = if (q) information, reml = reml)
  if (gradient) .lmc_loglik_gradient(out, lmc, md) else out
}

# The gradient of .lmc_loglik() added to its terms, from the same factor.
.lmc_loglik_gradient <- function(terms, lmc, md) {
  R <- terms$R
  alpha <- backsolve(R, terms$z)
  P <- .Call(`_TAVO_lmc_inverse`, t(R))
  terms$alpha <- alpha
  if (terms$reml && ncol(md$X)) {
    B <- backsolve(R, terms$Xw)  # C^-1 X
    P <- P - B %*% solve(terms$information, t(B))
    terms$B <- B
  }
  W <- 0.5 * (tcrossprod(alpha) - P)
  terms$gradient <- .Call(`_TAVO_lmc_gradient`, md$points, as.integer(md$var), lmc$params,
                          lmc$sills, lmc$nugget, W)
  terms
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

# The average information of the search space's t (Fisher scoring's
# matrix, as cheap as a few solves): 1/2 u_i' P u_j with u_i = dC/dt_i alpha,
# alpha = P y; the products from the catalogue's derivatives
# (src/coregionalisation.cpp), combined through the factors: with S = L L',
# dS/dL[c, d] = e_c l_d' + l_d e_c' (l_d the column d of L).
.lmc_search_information <- function(space, lmc, md, terms, t) {
  products <- .Call(`_TAVO_lmc_products`, md$points, as.integer(md$var), lmc$params, lmc$sills,
                    lmc$nugget, terms$alpha)
  var <- md$var
  ranges <- lapply(seq_along(space$ranges), function(i) {
    name <- space$ranges[i]
    products$range[, if (name == "range") 1L else as.integer(sub("^range", "", name))] *
      space$range_scale(t)[i]
  })
  cells <- which(space$lower, arr.ind = TRUE)
  factors <- lapply(space$matrices, function(prefix) {
    Y <- if (prefix == "nugget") products$nugget else products$correlation[, , .structure_of(prefix)]
    L <- matrix(0, nrow(space$lower), ncol(space$lower))
    L[space$lower] <- t[length(space$ranges) + (match(prefix, space$matrices) - 1L) *
                          sum(space$lower) + seq_len(sum(space$lower))]
    lapply(seq_len(nrow(cells)), function(r) {
      c <- cells[r, 1]
      d <- cells[r, 2]
      (var == c) * drop(Y %*% L[, d]) + L[var, d] * Y[, c]
    })
  })
  U <- do.call(cbind, c(ranges, unlist(factors, recursive = FALSE)))
  PU <- backsolve(terms$R, backsolve(terms$R, U, transpose = TRUE))
  if (!is.null(terms$B)) PU <- PU - terms$B %*% solve(terms$information, crossprod(terms$B, U))
  information <- 0.5 * crossprod(U, PU)
  information <- (information + t(information)) / 2
  information + .lmc_factor_curvature(space, terms)
}

# The curvature of S = L L' itself, which the information of the factors
# misses: d2 l / dL[c, d] dL[e, f] = G[c, e] [d = f] with G = dl/dS (both
# triangles). Where a matrix is singular at the optimum its entries' steps
# need it: the information vanishes there, G does not. Only its concave
# part is kept, so that the scoring matrix stays positive semidefinite.
.lmc_factor_curvature <- function(space, terms) {
  cells <- which(space$lower, arr.ind = TRUE)
  k <- length(space$ranges) + length(space$matrices) * nrow(cells)
  out <- matrix(0, k, k)
  at <- length(space$ranges)
  for (prefix in space$matrices) {
    G <- if (prefix == "nugget") terms$gradient$nugget else
      terms$gradient$sill[, , .structure_of(prefix)]
    G <- G + t(G)
    entries <- at + seq_len(nrow(cells))
    curvature <- eigen(-G[cells[, 1], cells[, 1]] * outer(cells[, 2], cells[, 2], `==`),
                       symmetric = TRUE)
    out[entries, entries] <- curvature$vectors %*% (pmax(curvature$values, 0) *
                                                       t(curvature$vectors))
    at <- at + nrow(cells)
  }
  out
}

# Exact ML or REML of the LMC from the WLS fit, by Fisher scoring with the
# average information and the analytic gradient on the factors of the
# matrices (positive semidefinite at every step) and the log ranges: one
# factorisation per step tried. The steps are damped (Levenberg-Marquardt):
# the information of the factors is singular where a matrix is, and an
# undamped step there leaps far along the directions it does not see.
.fit_lmc_likelihood <- function(lmc, free, md, reml, diagonal, fun) {
  space <- .lmc_search_space(lmc, free, diagonal)
  .check_memory(3 * 8 * as.numeric(length(md$y))^2, "the likelihood of the stacked observations",
                fun = fun)
  factorisations <- 0L
  # a step tried needs the value only; the gradient and the information
  # come from the same factor once the step is taken
  evaluate <- function(t) {
    factorisations <<- factorisations + 1L
    at <- space$unpack(t)
    list(t = t, lmc = at, terms = .lmc_loglik(at, md, reml))
  }
  complete <- function(at) {
    terms <- .lmc_loglik_gradient(at$terms, at$lmc, md)
    list(value = terms$value, gradient = .lmc_search_gradient(space, at$lmc, terms, at$t),
         information = .lmc_search_information(space, at$lmc, md, terms, at$t))
  }
  t <- space$pack(lmc)
  start <- evaluate(t)
  if (!is.finite(start$terms$value)) {
    .fail(fun, "the covariance matrix of the observations is not positive definite at the ",
          "start of the likelihood search; add a nugget")
  }
  current <- complete(start)
  # the damping follows the ratio of the gain to the predicted gain (Nielsen)
  damping <- 1
  growth <- 2
  convergence <- 1L
  iterations <- 0L
  message <- "iteration limit reached"
  while (iterations < 200L) {
    g <- current$gradient
    A <- current$information
    scale <- abs(diag(A)) + 1e-9 * max(abs(diag(A)), 1e-300)
    accepted <- FALSE
    while (damping < 1e12) {
      R <- tryCatch(chol(A + damping * diag(scale, length(t))), error = function(e) NULL)
      step <- if (!is.null(R)) backsolve(R, backsolve(R, g, transpose = TRUE))
      if (is.null(step) || !all(is.finite(step))) {
        damping <- damping * growth
        growth <- 2 * growth
        next
      }
      predicted <- sum(step * g) - 0.5 * sum(step * (A %*% step))
      if (predicted < 1e-10) break
      candidate <- evaluate(t + step)
      gain <- candidate$terms$value - current$value
      if (is.finite(gain) && gain >= 0) {
        accepted <- TRUE
        break
      }
      damping <- damping * growth
      growth <- 2 * growth
    }
    if (!accepted) {
      convergence <- 0L
      message <- "converged"
      break
    }
    iterations <- iterations + 1L
    t <- t + step
    current <- complete(candidate)
    damping <- max(damping * max(1 / 3, 1 - (2 * min(gain / predicted, 1) - 1)^3), 1e-12)
    growth <- 2
    if (gain < 1e-9 && predicted < 1e-8) {
      convergence <- 0L
      message <- "converged"
      break
    }
  }
  if (convergence != 0) {
    .warn(fun, sprintf("the likelihood search stopped before converging (%s)", message))
  }
  best <- space$unpack(t)
  terms <- .lmc_loglik(best, md, reml)
  list(lmc = best, method = if (reml) "reml" else "ml", loglik = terms$value, beta = terms$beta,
       optim = list(iterations = iterations, convergence = convergence,
                    factorisations = factorisations))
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
