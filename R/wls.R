# Weighted least squares of a covariance model on the classes of the
# empirical variogram: method "wls" of tavo_fit(), and the start of its
# likelihood fits.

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

# Weighted linear least squares of the classes' g on the columns of
# `design` (1 - rho_k per structure, then ones for the nugget) with every
# free coefficient >= 0, the others at their `value`. Exactly: the
# unconstrained fit where it is feasible (the problem is convex), else the
# best of the fits on each subset of the free coefficients, the others at 0.
# A sill at 0 is set to a tiny positive value.
.wls_linear <- function(design, g, w, value, free) {
  free_idx <- which(free)
  r <- g - as.vector(design[, !free, drop = FALSE] %*% value[!free])
  fit_on <- function(set) {
    coef <- value
    coef[free_idx] <- 0
    if (length(set)) {
      X <- sqrt(w) * design[, set, drop = FALSE]
      b <- tryCatch(solve(crossprod(X), crossprod(X, sqrt(w) * r)), error = function(e) NULL)
      if (is.null(b) || any(!is.finite(b)) || any(b < 0)) return(NULL)
      coef[set] <- b
    }
    coef
  }
  best <- fit_on(free_idx)
  if (is.null(best)) {
    best_sse <- Inf
    for (bits in seq_len(2^length(free_idx) - 1L) - 1L) {
      set <- free_idx[bitwAnd(bits, 2^(seq_along(free_idx) - 1L)) > 0]
      coef <- fit_on(set)
      if (is.null(coef)) next
      sse <- sum(w * (r - design[, set, drop = FALSE] %*% coef[set])^2)
      if (sse < best_sse) {
        best <- coef
        best_sse <- sse
      }
    }
  }
  sill <- seq_len(ncol(design) - 1L)
  best[sill][best[sill] <= 0] <- 1e-8 * max(g)
  best
}

# The objective at each point of a grid of one structure's range: `base`
# the design with that structure's column k replaced by each column of
# `columns` in turn. Where only that sill and the nugget are free, the
# nonnegative least squares of all points at once as .wls_linear() solves
# it (the best feasible of both, the sill alone, the nugget alone, neither),
# else .wls_linear() per point.
.wls_grid_values <- function(base, k, columns, g, w, value, free, objective) {
  nugget <- ncol(base)
  if (!(sum(free) == 2L && free[[k]] && free[[nugget]])) {
    return(vapply(seq_len(ncol(columns)), function(i) {
      A <- base
      A[, k] <- columns[, i]
      objective(as.vector(A %*% .wls_linear(A, g, w, value, free)))
    }, 0))
  }
  r <- g - as.vector(base[, !free, drop = FALSE] %*% value[!free])
  sw <- sum(w)
  sa <- colSums(w * columns)
  saa <- colSums(w * columns^2)
  sr <- sum(w * r)
  sar <- colSums(w * r * columns)
  srr <- sum(w * r^2)
  determinant <- sw * saa - sa^2
  # the sill and the nugget of each subset, and its weighted sum of squares
  both_sill <- (sw * sar - sa * sr) / determinant
  both_nugget <- (sr - sa * both_sill) / sw
  alone_sill <- sar / saa
  alone_nugget <- sr / sw
  sse <- function(sill, nug) srr - 2 * (sill * sar + nug * sr) + sill^2 * saa +
    2 * sill * nug * sa + nug^2 * sw
  candidates <- cbind(
    ifelse(is.finite(both_sill) & determinant > 0 & both_sill >= 0 & both_nugget >= 0,
           sse(both_sill, both_nugget), Inf),
    ifelse(is.finite(alone_sill) & alone_sill >= 0, sse(alone_sill, 0), Inf),
    if (alone_nugget >= 0) sse(0, alone_nugget) else rep(Inf, ncol(columns)),
    srr)
  best <- max.col(-candidates, ties.method = "first")
  sill <- c(0, 0, 0, 0)[best]
  sill[best == 1L] <- both_sill[best == 1L]
  sill[best == 2L] <- alone_sill[best == 2L]
  nug <- numeric(length(best))
  nug[best == 1L] <- both_nugget[best == 1L]
  nug[best == 3L] <- alone_nugget
  sill[sill <= 0] <- 1e-8 * max(g)
  fixed <- g - r
  vapply(seq_len(ncol(columns)), function(i) objective(fixed + columns[, i] * sill[i] + nug[i]), 0)
}

# The lags of the classes as points: (x, y) along each class's direction
# for an anisotropic model, else the distances alone.
.wls_lags <- function(cov, h, angle) {
  if (any(.cov_slots(.cov_params(cov))[, "anisotropic"] != 0)) {
    rad <- angle * pi / 180
    return(cbind(h * sin(rad), h * cos(rad)))
  }
  matrix(h, ncol = 1)
}

# Each structure of the model alone with sill 1, on the Euclidean distance
# of the lags (as .model_semivariance() takes them).
.wls_units <- function(cov) {
  slots <- .cov_slots(.cov_params(cov))
  lapply(seq_len(nrow(slots)), function(k) {
    unit <- slots[k, , drop = FALSE]
    unit[, "sill"] <- 1
    .cov_pack(unit, 1, 0)
  })
}

# 1 - rho of a unit structure at the lags, and with `which` (its own
# parameters' names: range, smoothness) their derivatives in the logarithms
# of those parameters, from the catalogue's gradient.
.wls_unit_semivariance <- function(unit, lags, which = character(0)) {
  out <- .Call(`_TAVO_cov_gradient`, unit, lags, matrix(0, nrow(lags), ncol(lags)))
  if (!length(which)) return(list(value = 1 - out$value))
  list(value = 1 - out$value,
       d = -out$gradient[, which, drop = FALSE] * rep(unit[which], each = nrow(lags)))
}

# Levenberg-Marquardt from x within [lower, upper]: `residuals(x)` returns
# list(r, J), the residuals and their Jacobian (NULL where x is not
# admissible), J's first columns those of x, any further ones those of
# coefficients that `residuals` solves for itself (the step is the joint
# one's in x); steps are taken only where they lower the sum of squares.
.wls_levenberg <- function(x, residuals, lower, upper, iterations = 100L) {
  current <- residuals(x)
  value <- sum(current$r^2)
  lambda <- 1e-3
  for (i in seq_len(iterations)) {
    J <- current$J
    H <- crossprod(J)
    grad <- as.vector(crossprod(J, current$r))
    # variables on a bound that the gradient pushes out of it stay there, and
    # so do those the residuals hardly depend on (the range of a sill at 0)
    n_x <- length(x)
    curvature <- diag(H)
    held <- c((x <= lower & grad[seq_len(n_x)] > 0) | (x >= upper & grad[seq_len(n_x)] < 0),
              rep(FALSE, length(grad) - n_x)) | !(curvature > 1e-10 * max(curvature))
    step <- numeric(length(grad))
    move <- which(!held)
    if (!length(move)) break
    solved <- tryCatch(solve(H[move, move, drop = FALSE] +
                               lambda * diag(curvature[move], length(move)),
                             -grad[move]), error = function(e) NULL)
    if (is.null(solved) || any(!is.finite(solved))) {
      lambda <- lambda * 10
      if (lambda > 1e12) break
      next
    }
    # stop where the model of the sum promises no decrease worth a step
    if (sum(-grad[move] * solved) <= 1e-13 * value) break
    step[move] <- solved
    trial_x <- pmin(pmax(x + step[seq_len(n_x)], lower), upper)
    if (all(trial_x == x)) break
    trial <- residuals(trial_x)
    trial_value <- if (is.null(trial)) Inf else sum(trial$r^2)
    if (trial_value < value) {
      done <- value - trial_value <= 1e-14 * value
      x <- trial_x
      current <- trial
      value <- trial_value
      lambda <- max(lambda / 10, 1e-12)
      if (done) break
    } else {
      lambda <- lambda * 10
      if (lambda > 1e12) break
    }
  }
  x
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
  est <- start
  searched <- names(start)[free & kinds %in% c("range", "smoothness")]
  lower <- vapply(searched, function(name) log(bounds[[name]][1]), 0)
  upper <- vapply(searched, function(name) log(bounds[[name]][2]), 0)
  lin_free <- free[linear_names]
  lin_value <- start[linear_names]
  units <- .wls_units(cov)
  lags <- .wls_lags(cov, h, angle)
  # the structure of each searched parameter, and its name there
  structure_of <- if (length(units) == 1L) rep(1L, length(searched)) else
    as.integer(sub("^[a-z_]+", "", searched))
  own_name <- .cov_parameter_kinds(searched)
  # the columns 1 - rho_k at the searched values exp(t), the nugget's ones
  # last, and the derivatives of each structure's column in its t
  design_at <- function(t, derivatives = FALSE) {
    A <- matrix(1, length(h), length(units) + 1L)
    J <- matrix(0, length(h), length(searched))
    for (k in seq_along(units)) {
      mine <- which(structure_of == k)
      unit <- units[[k]]
      unit[own_name[mine]] <- exp(t[mine])
      column <- .wls_unit_semivariance(unit, lags, if (derivatives) own_name[mine] else character(0))
      A[, k] <- column$value
      if (derivatives && length(mine)) J[, mine] <- column$d
    }
    list(A = A, J = J)
  }
  fixed_w <- switch(weights, npairs_h2 = np / h^2, npairs = np, ols = rep(1, length(h)),
                    cressie = np / pmax(g, .Machine$double.xmin)^2)
  # the sills solved exactly at t (weights that do not depend on the model)
  solved_at <- function(t, w, derivatives = FALSE) {
    design <- design_at(t, derivatives)
    coef <- .wls_linear(design$A, g, w, lin_value, lin_free)
    c(design, list(coef = coef, m = as.vector(design$A %*% coef)))
  }
  # the residuals sqrt(w) (g - m) in t, the sills solved at each t, with the
  # Jacobian of t and of the positive free coefficients jointly (its step
  # in t is the variable projection's Gauss-Newton step)
  projected <- function(w) function(t) {
    s <- solved_at(t, w, TRUE)
    active <- which(lin_free & s$coef > 1e-8 * max(g))
    J <- cbind(-sqrt(w) * s$J * rep(s$coef[structure_of], each = length(h)),
               -sqrt(w) * s$A[, active, drop = FALSE])
    list(r = sqrt(w) * (g - s$m), J = J)
  }
  sse_of <- function(m) .wls_sse(weights, g, m, np, h)
  # the searched values t (logarithms) for the weights w, the sills solved
  # exactly at each t; `objective` of the model's semivariances m rates the
  # grid
  search_t <- function(w, objective) {
    if (!length(searched)) return(numeric(0))
    if (length(searched) == 1L && kinds[[match(searched, names(start))]] == "range") {
      # a grid over the bounds, all of it in one evaluation of the model (the
      # structure's range scales its lags)
      grid <- seq(lower, upper, length.out = 60)
      k <- structure_of[[1]]
      unit <- units[[k]]
      scaled <- lags[rep(seq_len(nrow(lags)), 60), , drop = FALSE] *
        rep(unit[["range"]] / exp(grid), each = nrow(lags))
      columns <- matrix(.wls_unit_semivariance(unit, scaled)$value, length(h))
      values <- .wls_grid_values(design_at(grid[1])$A, k, columns, g, w, lin_value, lin_free,
                                 objective)
      # its best refined in its cell, roughly: the steps below polish it
      i <- which.min(values)
      f <- function(t) objective(solved_at(t, w)$m)
      opt <- stats::optimize(f, c(grid[max(1, i - 1)], grid[min(60, i + 1)]), tol = 1e-3)
      t <- if (values[i] < opt$objective) grid[i] else opt$minimum
    } else {
      par <- log(start[searched])
      # one structure: the range started at the median class distance
      if (length(sills) == 1L && "range" %in% searched) par[["range"]] <- log(stats::median(h))
      par <- pmin(pmax(par, lower), upper)
      # the sums of squares are small numbers (weights N_h / h^2): scaled by
      # their start, so that the optimiser's tolerances mean something; the
      # gradient in t is the partial one at the solved sills (their optimum)
      residuals <- projected(w)
      f <- function(t) sum(residuals(t)$r^2)
      gradient <- function(t) {
        out <- residuals(t)
        2 * as.vector(crossprod(out$J[, seq_along(t), drop = FALSE], out$r))
      }
      # the given start searched, and the three best of the others (the
      # ranges of a nested model spread over the classes) by their sum of
      # squares
      starts <- .wls_range_starts(par, kinds[match(searched, names(start))], h, lower, upper)
      screened <- apply(starts, 1L, f)
      best <- NULL
      for (i in unique(c(1L, utils::head(order(screened), 3L)))) {
        scale <- screened[[i]]
        opt <- stats::optim(starts[i, ], f, gradient, method = "L-BFGS-B", lower = lower,
                            upper = upper,
                            control = list(fnscale = if (is.finite(scale) && scale > 0) scale else 1))
        if (is.null(best) || opt$value < best$value) best <- opt
      }
      t <- best$par
    }
    # Gauss-Newton steps (damped) from there, taken where they lower the sum
    .wls_levenberg(t, projected(w), lower, upper)
  }
  cressie_sum <- function(m) sum(np * (g / m - 1)^2)
  t <- search_t(fixed_w, if (weights == "cressie") cressie_sum else sse_of)
  final <- solved_at(t, fixed_w)
  if (weights == "cressie") {
    # Cressie's weights depend on the model: from the fit with the classes'
    # own semivariances as weights, Levenberg-Marquardt on the residuals
    # sqrt(N_h) (g / m - 1) in t and the free coefficients jointly
    free_idx <- which(lin_free)
    floor <- ifelse(free_idx == length(linear_names), 0, 1e-8 * max(g))
    n_t <- length(t)
    cressie <- function(x) {
      coef <- lin_value
      coef[free_idx] <- x[n_t + seq_along(free_idx)]
      design <- design_at(x[seq_len(n_t)], TRUE)
      m <- as.vector(design$A %*% coef)
      if (any(!(m > 0))) return(NULL)
      scale <- -sqrt(np) * g / m^2
      list(r = sqrt(np) * (g / m - 1),
           J = cbind(scale * design$J * rep(coef[structure_of], each = length(h)),
                     scale * design$A[, free_idx, drop = FALSE]))
    }
    cressie_at <- function(x) {
      out <- cressie(x)
      if (is.null(out)) Inf else sum(out$r^2)
    }
    if (length(free_idx)) {
      # from the fits with the classes' semivariances and with N_h / h^2 as
      # fixed weights, and from the latter's sills at the former's t
      t_h2 <- search_t(np / h^2, cressie_sum)
      starts <- list(c(t, pmax(final$coef[free_idx], floor)),
                     c(t, pmax(solved_at(t, np / h^2)$coef[free_idx], floor)),
                     c(t_h2, pmax(solved_at(t_h2, np / h^2)$coef[free_idx], floor)))
      # and, for several structures, from each free sill at its floor
      sill_idx <- which(free_idx < length(linear_names))
      if (length(units) > 1L) for (j in sill_idx) {
        x <- starts[[1]]
        x[n_t + j] <- floor[[j]]
        starts[[length(starts) + 1L]] <- x
      }
      ends <- lapply(starts, function(x)
        .wls_levenberg(x, cressie, c(lower, floor), c(upper, rep(Inf, length(free_idx)))))
      x <- ends[[which.min(vapply(ends, cressie_at, 0))]]
      t <- x[seq_len(n_t)]
      final$coef[free_idx] <- x[n_t + seq_along(free_idx)]
    }
    final$m <- as.vector(design_at(t)$A %*% final$coef)
  }
  est[searched] <- exp(t)
  est[linear_names] <- final$coef
  attr(est, "optim") <- list(convergence = 0L, message = "weighted least squares",
                             value = sse_of(final$m), weights = weights)
  est
}

# The starts of a search over several ranges (log scale), one per row: the
# given one, and, for a nested model, its ranges spread over the classes'
# distances from short to long in every order of the structures (a nested
# model given without numbers has every range at 1, where the structures
# collapse into the nugget).
.wls_range_starts <- function(par, kinds, h, lower, upper) {
  ranges <- which(kinds == "range")
  starts <- matrix(par, 1L, dimnames = list(NULL, names(par)))
  k <- length(ranges)
  if (k < 2L) return(starts)
  grid <- exp(seq(log(min(h)), log(3 * max(h)), length.out = if (k <= 3L) 6L else k))
  spread <- if (k <= 3L) {
    tuples <- as.matrix(expand.grid(rep(list(grid), k)))
    tuples[apply(tuples, 1L, function(r) !anyDuplicated(r)), , drop = FALSE]
  } else {
    rbind(grid, rev(grid))
  }
  spread <- pmin(pmax(log(spread), rep(lower[ranges], each = nrow(spread))),
                 rep(upper[ranges], each = nrow(spread)))
  more <- matrix(par, nrow(spread), length(par), byrow = TRUE)
  more[, ranges] <- spread
  rbind(starts, more)
}
