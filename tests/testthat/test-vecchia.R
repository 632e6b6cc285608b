# Vecchia's likelihood: the order, the neighbours, the terms and their
# derivatives natively, and tavo_fit(likelihood = "vecchia") with its
# methods. The strongest check: conditioned on every predecessor, Vecchia's
# likelihood is the exact one, and so is its Fisher information.

vecchia_points <- function(n, seed = 1) {
  set.seed(seed)
  cbind(runif(n), runif(n))
}

test_that("the maximin order takes the point nearest the centre, then ever nearer points", {
  P <- vecchia_points(400)
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2))
  o <- .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
  expect_setequal(o, seq_len(400))
  expect_identical(o[[1]], which.min(rowSums((P - rep(colMeans(P), each = 400))^2)))
  # each point is the farthest from those before it, so that distance never grows
  D <- as.matrix(dist(P[o, ]))
  gap <- vapply(2:400, function(k) min(D[k, seq_len(k - 1)]), 0)
  expect_true(all(diff(gap) <= 1e-12))
  later <- vapply(2:399, function(k) max(apply(D[(k + 1):400, seq_len(k - 1), drop = FALSE], 1, min)), 0)
  expect_true(all(gap[-399] >= later - 1e-12))
})

test_that("beyond 65536 points the order takes a grid's levels: spread, whole, thread-free", {
  # the smallest distance of each of the first points to those before it,
  # in units of the spacing of that many points in the unit cube
  spread <- function(P, o, k = 1500, d = ncol(P)) {
    D <- as.matrix(dist(P[o[seq_len(k)], , drop = FALSE]))
    min(vapply(2:k, function(j) min(D[j, seq_len(j - 1)]) * (j - 1)^(1 / d), 0)[-(1:50)])
  }
  set.seed(11)
  n <- 70000
  cases <- list(square = cbind(runif(n), runif(n)), line = matrix(runif(n), n),
                cube = cbind(runif(n), runif(n), runif(n)),
                coincident = rbind(cbind(runif(n), 2 * runif(n)), matrix(0.5, 3000, 2)))
  for (name in names(cases)) {
    P <- cases[[name]]
    params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2))
    o <- .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
    expect_setequal(o, seq_len(nrow(P)))
    lo <- apply(P, 2, min)
    centre <- lo + max(apply(P, 2, max) - lo) / 2
    expect_identical(o[[1]], which.min(colSums((t(P) - centre)^2)), label = name)
    # a random order leaves points far nearer than this to their predecessors
    expect_gt(spread(P, o), 0.15)
  }
  skip_if_not_installed("callr")
  run <- function(threads) {
    callr::r(function(P) {
      params <- TAVO:::.cov_params(TAVO::tavo_cov("exponential", 1, 0.1))
      .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
    }, args = list(cases$coincident), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
    libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  }
  expect_identical(run(1), run(4))
})

test_that("the neighbours are the nearest predecessors, nearest first, ties to the earliest", {
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2))
  brute <- function(P, m) {
    t(vapply(seq_len(nrow(P)), function(i) {
      if (i == 1) return(integer(m))
      d <- sqrt(colSums((t(P[seq_len(i - 1), , drop = FALSE]) - P[i, ])^2))
      nb <- order(d, seq_len(i - 1))[seq_len(min(m, i - 1))]
      c(nb, integer(m - length(nb)))
    }, integer(m)))
  }
  # scattered points past the brute-force start (trees over prefixes), and a
  # grid full of ties
  grid <- as.matrix(expand.grid(1:20, 1:15)) + 0
  for (P in list(vecchia_points(3000, 2), grid)) {
    o <- .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
    ordered <- P[o, ]
    nb <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, ordered, 7)
    expect_identical(dim(nb), c(nrow(P), 7L))
    expect_identical(nb, brute(ordered, 7))
  }
})

test_that("with every predecessor as neighbour the likelihood is the exact one", {
  n <- 60
  P <- vecchia_points(n, 3)
  y <- sin(4 * P[, 1]) + rnorm(n, sd = 0.3)
  X <- cbind(1, P[, 2])
  lonlat <- cbind(-10 + 20 * P[, 1], 40 + 10 * P[, 2])
  cases <- list(
    list(cov = tavo_cov("exponential", 0.8, 0.3), nugget = 0.1, points = P, X = X, kind = "ml"),
    list(cov = tavo_cov("matern", 1.2, 0.2, smoothness = 1.3), nugget = 0.05, points = P,
         X = X[, 1, drop = FALSE], kind = "reml"),
    list(cov = tavo_cov("gaussian", 1, 0.15), nugget = 0.2, points = P, X = X, kind = "reml"),
    list(cov = tavo_cov("spherical", 1, 0.5, anisotropy = c(30, 0.5)), nugget = 0.1, points = P,
         X = X, kind = "ml"),
    list(cov = tavo_cov("exponential", 1, 300, distance = "great_circle"), nugget = 0.1,
         points = lonlat, X = X, kind = "ml"),
    list(cov = tavo_cov("spherical", 0.5, 0.4, anisotropy = c(30, 0.5)) +
           tavo_cov("matern", 0.5, 0.1, smoothness = 1.5, anisotropy = c(100, 0.7)),
         nugget = 0.05, points = P, X = X, kind = "reml"))
  for (case in cases) {
    params <- TAVO:::.cov_params(case$cov, case$nugget)
    C <- Kov(case$points, case$points, case$cov, symmetric = TRUE) + diag(case$nugget, n)
    d <- data.frame(u = case$points[, 1], v = case$points[, 2], y = y, w = P[, 2])
    f <- if (ncol(case$X) == 2) y ~ w else y ~ 1
    fixed <- TAVO:::.cov_parameters(case$cov, case$nugget)
    fit <- tavo_fit(f, d, ~ u + v, cov = case$cov, method = case$kind, fixed = fixed,
                    likelihood = "vecchia", neighbours = n - 1)
    expect_equal(as.numeric(logLik(fit)), exact_loglik(C, y, case$X, case$kind), tolerance = 1e-9)
  }
})

test_that("the derivatives and the Fisher information are those of the likelihood", {
  n <- 50
  P <- vecchia_points(n, 4)
  y <- rnorm(n)
  X <- cbind(1, P[, 1])
  for (cov in list(tavo_cov("exponential", 1.1, 0.3), tavo_cov("matern", 0.9, 0.2, smoothness = 1.4),
                   tavo_cov("spherical", 1, 0.6, anisotropy = c(40, 0.6)) +
                     tavo_cov("exponential", 0.4, 0.1))) {
    params <- TAVO:::.cov_params(cov, 0.1)
    names <- TAVO:::.cov_parameter_names(cov)
    free <- seq_along(names)
    o <- .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
    Po <- P[o, ]
    yo <- y[o]
    Xo <- X[o, ]
    nb <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, Po, 6)
    sums <- function(par, free = integer(0), table = nb) {
      .Call(TAVO:::`_TAVO_vecchia_terms`, par, Po, yo, Xo, table, free)
    }
    flat <- function(s) c(s$log_det, s$yy, s$Xy, s$XX)
    at <- sums(params, free)
    index <- match(names, names(params))
    for (j in free) {
      h <- 1e-5 * params[[index[j]]]
      up <- down <- params
      up[[index[j]]] <- up[[index[j]]] + h
      down[[index[j]]] <- down[[index[j]]] - h
      numeric <- (flat(sums(up)) - flat(sums(down))) / (2 * h)
      analytic <- c(at$d_log_det[j], at$d_yy[j], at$d_Xy[, j], at$d_XX[, , j])
      expect_equal(analytic, numeric, tolerance = 1e-5)
    }
    # every predecessor: the exact information, tr(C^-1 dC_j C^-1 dC_k) / 2
    full <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, Po, n - 1)
    info <- sums(params, free, full)$fisher
    C <- Kov(Po, Po, cov, symmetric = TRUE) + diag(0.1, n)
    dC <- lapply(free, function(j) {
      h <- 1e-6 * params[[index[j]]]
      up <- down <- params
      up[[index[j]]] <- up[[index[j]]] + h
      down[[index[j]]] <- down[[index[j]]] - h
      (TAVO:::.cov_matrix(up, Po, Po, TRUE) - TAVO:::.cov_matrix(down, Po, Po, TRUE)) / (2 * h)
    })
    Ci <- solve(C)
    exact <- outer(free, free, Vectorize(function(j, k) sum(diag(Ci %*% dC[[j]] %*% Ci %*% dC[[k]])) / 2))
    expect_equal(info, exact, tolerance = 1e-5)
  }
})

test_that("the terms are the same on one thread and on several", {
  skip_if_not_installed("callr")
  P <- vecchia_points(6000, 5)
  y <- sin(3 * P[, 1]) + rnorm(6000)
  run <- function(threads) {
    callr::r(function(P, y) {
      params <- TAVO:::.cov_params(TAVO::tavo_cov("matern", 1, 0.1, smoothness = 1.5), 0.2)
      o <- .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
      nb <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, P[o, ], 20)
      list(o, nb, .Call(TAVO:::`_TAVO_vecchia_terms`, params, P[o, ], y[o], cbind(1, P[o, 1]), nb,
                        1:4))
    }, args = list(P, y), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
    libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  }
  expect_identical(run(1), run(4))
})

test_that("eight observations at once give the terms of one at a time, with every vector unit", {
  # A zero column after the table leaves the terms as they are but makes
  # every position take the one-at-a-time path, so the two are compared;
  # each case spans several chunks, and ends with positions of fewer than
  # eight.
  set.seed(12)
  n <- 150
  P2 <- vecchia_points(n, 12)
  P3 <- cbind(P2, runif(n, 0, 10))
  y <- rnorm(n)
  X <- cbind(1, P2[, 1])
  cases <- list(
    list(name = "exponential", cov = tavo_cov("exponential", 1.3, 0.2), nugget = 0.1, P = P2,
         free = 1:3),
    list(name = "exponential, no nugget, value only", cov = tavo_cov("exponential", 1, 0.3),
         nugget = 0, P = P2, free = integer(0)),
    list(name = "exponential, range alone", cov = tavo_cov("exponential", 1, 0.2), nugget = 0.05,
         P = P2, free = 2L),
    list(name = "matern", cov = tavo_cov("matern", 1, 0.1, smoothness = 1.5), nugget = 0.2,
         P = P2, free = 1:4),
    list(name = "anisotropic spherical", cov = tavo_cov("spherical", 1, 0.4, anisotropy = c(30, 0.5)),
         nugget = 0.1, P = P2, free = c(1:2, 5L)),
    list(name = "metric exponential in space and time",
         cov = tavo_cov("exponential", 1, 0.3, on = "joint", stani = 0.05), nugget = 0.1, P = P3,
         free = 1:4),
    list(name = "separable in space and time",
         cov = tavo_cov("exponential", 1, 0.3, on = "space") * tavo_cov("exponential", 1, 4, on = "time"),
         nugget = 0.1, P = P3, free = 1:3))
  run <- function(case, table) {
    params <- TAVO:::.cov_params(case$cov, case$nugget)
    .Call(TAVO:::`_TAVO_vecchia_terms`, params, case$P, y, X, table, case$free)
  }
  tables <- list()
  for (case in cases) {
    params <- TAVO:::.cov_params(case$cov, case$nugget)
    nb <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, case$P, 12)
    tables[[case$name]] <- nb
    together <- run(case, nb)
    alone <- run(case, cbind(nb, 0L))
    expect_true(together$positive_definite, label = case$name)
    expect_equal(unlist(together), unlist(alone), tolerance = 1e-12, label = case$name)
  }
  # the copies for the other vector units (where this processor has them:
  # each copy falls back to the next below)
  skip_if_not_installed("callr")
  for (units in c("avx2", "baseline")) {
    other <- callr::r(function(cases, tables, y, X) {
      lapply(cases, function(case) {
        .Call(TAVO:::`_TAVO_vecchia_terms`, TAVO:::.cov_params(case$cov, case$nugget), case$P, y, X,
              tables[[case$name]], case$free)
      })
    }, args = list(cases, tables, y, X),
    env = c(callr::rcmd_safe_env(), TAVO_VECTOR_UNITS = units),
    libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
    for (i in seq_along(cases))
      expect_equal(unlist(other[[i]]), unlist(run(cases[[i]], tables[[i]])), tolerance = 1e-12,
                   label = paste(units, cases[[i]]$name))
  }
})

test_that("a system that fails among eight is found as one at a time finds it", {
  # coincident sites without a nugget at position 21 (and 33): the first
  # failure is reported, whichever path found it
  P <- vecchia_points(40, 3)
  P[21, ] <- P[20, ]
  P[33, ] <- P[5, ]
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2))
  nb <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, P, 4)
  for (table in list(nb, cbind(nb, 0L))) {
    for (free in list(integer(0), 1:2)) {
      t <- .Call(TAVO:::`_TAVO_vecchia_terms`, params, P, rnorm(40), matrix(1, 40, 1), table, free)
      expect_false(t$positive_definite)
      expect_identical(t$failed, 21)
    }
  }
})

test_that("at 2000 points the Vecchia ML estimates are those of the exact likelihood", {
  fixture <- readRDS(test_path("fixtures", "vecchia-2000.rds"))
  fit <- tavo_fit(z ~ 1, fixture$data, ~ x + y, method = "ml", likelihood = "vecchia")
  exact <- fixture$exact_ml
  relative <- abs(coef(fit) / exact$coef - 1)
  expect_lt(relative[["sill"]], 0.03)
  expect_lt(relative[["range"]], 0.03)
  expect_lt(relative[["nugget"]], 0.06)
  expect_lt(abs(as.numeric(logLik(fit)) - exact$loglik), 1)
  expect_identical(fit$optim$convergence, 0L)
  expect_gt(fit$optim$iterations[["first"]], 0)
  # the reported optimum is the likelihood at the estimates
  expect_equal(fit$optim$value, as.numeric(logLik(fit)), tolerance = 1e-6)
})

test_that("fit_anisotropy = TRUE with Vecchia's likelihood reaches the exact fit's angle and ratio", {
  d <- gaussian_field(tavo_cov("exponential", 1, 0.3, anisotropy = c(30, 0.4)), 400,
                      nugget = 0.05, seed = 5)
  exact <- tavo_fit(z ~ 1, d, ~ x + y, method = "ml", fit_anisotropy = TRUE)
  fit <- tavo_fit(z ~ 1, d, ~ x + y, method = "ml", fit_anisotropy = TRUE, likelihood = "vecchia")
  expect_identical(fit$optim$convergence, 0L)
  # the anisotropy's ratio and the nugget's are two entries of the search
  expect_identical(names(fit$optim$par), c("range", "angle", "ratio", "nugget_ratio"))
  expect_lt(abs(coef(fit)[["angle"]] - coef(exact)[["angle"]]), 2)
  expect_lt(abs(coef(fit)[["ratio"]] / coef(exact)[["ratio"]] - 1), 0.05)
  expect_lt(abs(fit$loglik - exact$loglik), 1)
  expect_true(all(is.finite(confint(fit))))
})

test_that("with every predecessor as neighbour, Vecchia's fit reaches the exact optimum", {
  # data sets where the search stopped short, by up to 0.64, and said
  # "converged": in the basin of another nugget, or where scoring stalled
  cases <- data.frame(seed = c(8, 13, 13, 18, 24), method = c("ml", "ml", "reml", "ml", "ml"))
  for (i in seq_len(nrow(cases))) {
    set.seed(cases$seed[i])
    d <- data.frame(x = runif(60), y = runif(60))
    C <- Kov(as.matrix(d), as.matrix(d), tavo_cov("exponential", 1, 0.3), TRUE) + diag(0.1, 60)
    d$z <- drop(t(chol(C)) %*% rnorm(60))
    # (some of them with the nugget at its bound, as warned)
    exact <- suppressWarnings(tavo_fit(z ~ 1, d, ~ x + y, method = cases$method[i]))
    vecchia <- suppressWarnings(tavo_fit(z ~ 1, d, ~ x + y, method = cases$method[i],
                                         likelihood = "vecchia", neighbours = 59))
    label <- paste("seed", cases$seed[i], cases$method[i])
    expect_lt(abs(vecchia$loglik - exact$loglik), 1e-4, label = label)
    expect_equal(coef(vecchia)[["range"]], coef(exact)[["range"]], tolerance = 0.01, label = label)
    expect_identical(vecchia$optim$convergence, 0L)
  }
})

test_that("profile intervals of a Vecchia fit are those of its own likelihood", {
  d <- gaussian_field(tavo_cov("exponential", 1, 0.1), 300, nugget = 0.1, seed = 3)
  vecchia_fit <- function(...) {
    tavo_fit(z ~ 1, d, ~ x + y, method = "ml", likelihood = "vecchia", neighbours = 3, ...)
  }
  fit <- vecchia_fit()
  profile <- confint(fit, "range", level = 0.9, method = "profile")
  # twice the drop of Vecchia's profile at the limits is the quantile
  drop <- vapply(profile, function(r) {
    2 * (fit$loglik - suppressWarnings(vecchia_fit(fixed = c(range = r)))$loglik)
  }, 0)
  expect_equal(drop, rep(qchisq(0.9, 1), 2), tolerance = 1e-3)
  # and near the Wald interval of the same likelihood (the exact likelihood's
  # profile, compared with Vecchia's maximum, reached far beyond it)
  wald <- confint(fit, "range", level = 0.9)
  expect_lt(max(abs(log(profile / wald))), 0.25)
})

test_that("likelihood = \"auto\" is exact up to 3000 observations and Vecchia's beyond", {
  P <- vecchia_points(3001, 6)
  d <- data.frame(x = P[, 1], y = P[, 2], z = sin(5 * P[, 1]) + rnorm(3001, sd = 0.5))
  fixed <- c(sill = 0.5, range = 0.2, nugget = 0.25)
  big <- tavo_fit(z ~ 1, d, ~ x + y, fixed = fixed)
  small <- tavo_fit(z ~ 1, d[-1, ], ~ x + y, fixed = fixed)
  expect_identical(big$vecchia$neighbours, 30L)
  expect_null(small$vecchia)
  expect_output(print(big), "Likelihood: Vecchia approximation, 30 neighbours", fixed = TRUE)
  expect_output(print(summary(big)), "Likelihood: Vecchia approximation, 30 neighbours",
                fixed = TRUE)
  # a fixed fit evaluates the likelihood when asked, labelled as Vecchia's
  ll <- logLik(big)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "likelihood"), "Vecchia approximation, 30 neighbours")
  expect_output(print(ll), "Vecchia approximation, 30 neighbours", fixed = TRUE)
  fit <- tavo_fit(z ~ 1, d, ~ x + y, method = "ml", neighbours = 15)
  again <- tavo_fit(z ~ 1, d, ~ x + y, method = "ml", neighbours = 15, fixed = coef(fit))
  expect_equal(as.numeric(logLik(again)), as.numeric(logLik(fit)), tolerance = 1e-10)
  expect_equal(dimnames(fit$optim$fisher), list(c("sill", "range", "nugget"),
                                                c("sill", "range", "nugget")))
})

test_that("predict() and tavo_cv() of a Vecchia fit use 100 neighbours and Vecchia's GLS trend unless told", {
  P <- vecchia_points(300, 7)
  d <- data.frame(x = P[, 1], y = P[, 2], z = cos(4 * P[, 2]) + rnorm(300, sd = 0.3))
  fit <- tavo_fit(z ~ x, d, ~ x + y, fixed = c(sill = 0.4, range = 0.3, nugget = 0.1),
                  likelihood = "vecchia", neighbours = 12)
  exact <- tavo_fit(z ~ x, d, ~ x + y, fixed = c(sill = 0.4, range = 0.3, nugget = 0.1))
  cells <- data.frame(x = c(0.1, 0.5, 0.93), y = c(0.2, 0.5, 0.4))
  # the neighbourhoods are the exact fit's; only the trend's estimate differs
  for (trend in c("global", "local")) {
    expect_identical(predict(fit, cells, trend = trend),
                     predict(fit, cells, nmax = 100, trend = trend))
    expect_identical(tavo_cv(fit, trend = trend), tavo_cv(fit, nmax = 100, trend = trend))
  }
  expect_identical(predict(fit, cells, trend = "local"),
                   predict(exact, cells, nmax = 100, trend = "local"))
  expect_identical(predict(fit, cells, maxdist = 0.2, trend = "local"),
                   predict(exact, cells, maxdist = 0.2, trend = "local"))
  expect_identical(tavo_cv(fit, trend = "local"), tavo_cv(exact, nmax = 100, trend = "local"))
  expect_identical(predict(fit, cells, nmax = Inf), predict(exact, cells))
  expect_identical(tavo_cv(fit, nmax = Inf), tavo_cv(exact))
  # the global trend of a Vecchia fit is Vecchia's GLS estimate
  near <- predict(fit, cells)
  gls <- fit$cache$gls
  expect_equal(drop(TAVO:::.trend_basis(fit$X) %*% gls$beta),
               unname(TAVO:::.vecchia_at(list2env(list(neighbours = 12L)), fit$cov, coef(fit),
                                         fit$points, fit$y, fit$X, "test")$beta),
               tolerance = 1e-10)
  expect_equal(near, predict(exact, cells, nmax = 100), tolerance = 1e-3)
})

test_that("the fit's arguments and failures are refused in the user's terms", {
  P <- vecchia_points(40, 8)
  d <- data.frame(x = P[, 1], y = P[, 2], z = rnorm(40))
  expect_error(tavo_fit(z ~ 1, d, ~ x + y, likelihood = "approximate"),
               paste0("tavo_fit(): likelihood must be one of \"auto\", \"exact\", \"vecchia\", ",
                      "not \"approximate\""), fixed = TRUE)
  for (bad in list(0, 2.5, NA, "30", c(10, 20), 1001)) {
    expect_error(tavo_fit(z ~ 1, d, ~ x + y, likelihood = "vecchia", neighbours = bad),
                 "tavo_fit(): neighbours must be a whole number from 1 to 1000, not ", fixed = TRUE)
  }
  withr::with_options(list(tavo.memory_limit = 1e4), expect_error(
    tavo_fit(z ~ 1, d, ~ x + y, likelihood = "vecchia",
             fixed = c(sill = 1, range = 0.1, nugget = 0.1)) |>
      logLik(),
    paste0("logLik\\(\\): Vecchia's likelihood of 40 observations with 30 neighbours needs about ",
           "[0-9.]+ [kM]B of memory, more than the 9.77 kB available; try fewer `neighbours`, ",
           "or fit a subset of the data")))
  # coincident sites without a nugget: the terms say which system failed
  # (tavo_fit() refuses such data before)
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2))
  twin <- .Call(TAVO:::`_TAVO_vecchia_terms`, params, P[c(1, 2, 2, 3), ], 1:4, matrix(1, 4, 1),
                matrix(c(0L, 1L, 1L, 2L, 0L, 0L, 2L, 3L), 4), integer(0))
  expect_false(twin$positive_definite)
  expect_identical(twin$failed, 3)
})

test_that("the native routines refuse tables they cannot read", {
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2), 0.1)
  P <- vecchia_points(4, 9)
  terms <- function(table, free = integer(0), y = 1:4 / 2) {
    .Call(TAVO:::`_TAVO_vecchia_terms`, params, P, y, matrix(1, 4, 1), table, free)
  }
  expect_error(terms(matrix(c(0L, 3L, 1L, 2L), 4)),
               "the neighbours of position 2 must be earlier positions (1 to 1), then zeros",
               fixed = TRUE)
  expect_error(terms(matrix(c(0L, 0L, 1L, 2L, 0L, 1L, 0L, 1L), 4)),
               "the neighbours of position 2 must be earlier positions (1 to 1), then zeros",
               fixed = TRUE)
  expect_error(terms(matrix(c(0L, 1L, 1L), 3)), "the table of neighbours must have a row per point",
               fixed = TRUE)
  expect_error(terms(matrix(c(0L, 1L, 1L, 2L), 4), 4L),
               "the parameters to differentiate must be from 1 to 3", fixed = TRUE)
  expect_error(terms(matrix(c(0L, 1L, 1L, 2L), 4), y = 1:3),
               "the points, values and trend rows differ in number", fixed = TRUE)
  expect_error(.Call(TAVO:::`_TAVO_vecchia_neighbours`, params, P, 0),
               "the number of neighbours must be a whole number from 1 to 1000", fixed = TRUE)
  expect_error(.Call(TAVO:::`_TAVO_vecchia_order`, params, P * NA),
               "the coordinates must be finite", fixed = TRUE)
})

test_that("an interrupt stops a long Vecchia likelihood between blocks and the session goes on", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  lib <- c(dirname(system.file(package = "TAVO")), .libPaths())
  started <- tempfile("started")
  child <- callr::r_bg(function(started) {
    library(TAVO)
    set.seed(1)
    n <- 1e5
    m <- 150L
    P <- matrix(runif(2 * n), n)
    # any earlier positions will do: the m before each
    table <- outer(seq_len(n), seq_len(m), function(i, a) ifelse(i > a, i - a, 0L))
    storage.mode(table) <- "integer"
    params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.05), 0.1)
    file.create(started)
    outcome <- tryCatch(.Call(TAVO:::`_TAVO_vecchia_terms`, params, P, rnorm(n), matrix(1, n, 1),
                              table, 1:3),
                        interrupt = function(i) "interrupted")
    list(outcome = if (is.character(outcome)) outcome else "finished",
         after = square_kernel(3, 2), t_end = Sys.time())
  }, args = list(started), libpath = lib)
  withr::defer(if (child$is_alive()) child$kill())
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(1)
  expect_true(child$is_alive())
  sent <- Sys.time()
  child$interrupt()
  child$wait(10000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  expect_identical(result$after, 18)
  limit <- if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) 5 else 1
  expect_lt(as.numeric(difftime(result$t_end, sent, units = "secs")), limit)
})

test_that("progress is reported for the order, the neighbours and each evaluation", {
  skip_if_not_installed("progressr")
  P <- vecchia_points(500, 10)
  d <- data.frame(x = P[, 1], y = P[, 2], z = sin(6 * P[, 1]) + rnorm(500, sd = 0.3))
  amounts <- numeric(0)
  said <- character(0)
  fit <- progressr::with_progress(withCallingHandlers(
    tavo_fit(z ~ 1, d, ~ x + y, likelihood = "vecchia", neighbours = 8),
    progression = function(p) {
      if (identical(p$type, "update")) {
        amounts <<- c(amounts, p$amount)
        said <<- c(said, p$message)
      }
    }),
    handlers = progressr::handler_void(), enable = TRUE)
  # the order and the neighbours, then the evaluations
  expect_equal(sum(amounts), 102)
  expect_true(all(c("ordering 500 observations", "the 8 nearest predecessors of each observation",
                    "Vecchia likelihood evaluation 1") %in% said))
  # through the search, one update per evaluation (the last fills the bar):
  # it jumped from 10 % to 100 %
  evaluations <- fit$optim$counts[["function"]]
  searched <- amounts[startsWith(said, "Vecchia likelihood evaluation ")]
  expect_length(searched, evaluations)
  expect_equal(sum(searched), floor(100 * (1 - exp(-evaluations / 8))))
  expect_gt(sum(searched), 50)
})

test_that("the Fisher information of a Vecchia fit is near the exact one at the estimates", {
  fixture <- readRDS(test_path("fixtures", "vecchia-2000.rds"))
  d <- fixture$data[1:400, ]
  fit <- tavo_fit(z ~ 1, d, ~ x + y, method = "ml", likelihood = "vecchia")
  info <- TAVO:::.vecchia_fisher(fit)
  expect_identical(dimnames(info), list(names(coef(fit)), names(coef(fit))))
  # the exact information tr(C^-1 dC_j C^-1 dC_k) / 2 at the same estimates
  est <- coef(fit)
  P <- as.matrix(d[, c("x", "y")])
  h <- as.matrix(dist(P))
  R <- exp(-h / est[["range"]])
  C <- est[["sill"]] * R + diag(est[["nugget"]], nrow(d))
  dC <- list(sill = R, range = est[["sill"]] * R * h / est[["range"]]^2, nugget = diag(nrow(d)))
  Ci <- solve(C)
  exact <- outer(1:3, 1:3, Vectorize(function(j, k) sum(t(Ci %*% dC[[j]]) * (Ci %*% dC[[k]])) / 2))
  expect_equal(unname(info), exact, tolerance = 0.05)
  # vcov() of the fit is its inverse, named as coef()
  expect_equal(vcov(fit), solve(info), tolerance = 1e-10)
})

test_that("Fisher scoring converges along a flat ridge (a field with little correlation)", {
  set.seed(3)
  d <- data.frame(x = runif(200), y = runif(200))
  d$z <- 1 + rnorm(200)
  fit <- expect_silent(tavo_fit(z ~ 1, d, ~ x + y, mean = 1, likelihood = "vecchia", method = "ml"))
  exact <- tavo_fit(z ~ 1, d, ~ x + y, mean = 1, likelihood = "exact", method = "ml")
  expect_identical(fit$optim$convergence, 0L)
  expect_equal(coef(fit), coef(exact), tolerance = 0.02)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(exact)), tolerance = 1e-6)
})
