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
    starts <- .wls_range_starts(pmin(pmax(par, lower), upper), kinds[match(searched, names(start))],
                                h, lower, upper)
    # the given start searched, and the three best of the others by their
    # sum of squares
    screened <- apply(starts, 1L, f)
    best <- NULL
    for (i in unique(c(1L, utils::head(order(screened), 3L)))) {
      # the sums of squares are small numbers (weights N_h / h^2): scaled by
      # their start, so that the optimiser's tolerances mean something
      scale <- screened[[i]]
      opt <- stats::optim(starts[i, ], f, method = "L-BFGS-B", lower = lower, upper = upper,
                          control = list(fnscale = if (is.finite(scale) && scale > 0) scale else 1))
      if (is.null(best) || opt$value < best$value) best <- opt
    }
    est[searched] <- exp(best$par)
  }
  last <- sse_at(est[searched])
  est[linear_names] <- last$lin[linear_names]
  attr(est, "optim") <- list(convergence = 0L, message = "weighted least squares", value = last$sse,
                             weights = weights)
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
