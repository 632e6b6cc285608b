# Vecchia's likelihood of space-time models: conditioned on every
# predecessor it is the exact likelihood; its derivatives in every
# space-time parameter; the neighbours in the scaled metric; a fit of a
# simulated field; the errors.

# n points at `sites` random sites and `times` whole times, with a trend
# column w.
st_points <- function(sites, times, seed) {
  set.seed(seed)
  s <- cbind(runif(sites), runif(sites))
  data.frame(x = rep(s[, 1], times), y = rep(s[, 2], times), t = rep(seq_len(times), each = sites),
             w = rnorm(sites * times))
}

# A draw of the model `cov` with nugget `nugget` at the points of `d` (an
# exact one, by the Cholesky factor), plus 2 + w / 2.
st_draw <- function(d, cov, nugget, seed) {
  set.seed(seed)
  P <- as.matrix(d[, c("x", "y", "t")])
  C <- Kov(P, P, cov, symmetric = TRUE) + diag(nugget, nrow(P))
  2 + d$w / 2 + drop(crossprod(chol(C), rnorm(nrow(P))))
}

st_models <- list(
  metric = tavo_cov("exponential", 1, 0.3, on = "joint", stani = 0.1),
  separable = tavo_cov("exponential", 1, 0.3, on = "space") * tavo_cov("spherical", 1, 4, on = "time"),
  product_sum = 2 * (tavo_cov("exponential", 1, 0.3, on = "space") * tavo_cov("gaussian", 1, 3, on = "time")) +
    tavo_cov("exponential", 1, 0.3, on = "space") + tavo_cov("gaussian", 1, 3, on = "time"),
  sum_metric = tavo_cov("spherical", 0.4, 0.5, on = "space") + tavo_cov("exponential", 0.3, 2, on = "time") +
    tavo_cov("matern", 0.8, 0.2, smoothness = 1.5, on = "joint", stani = 0.05)
)

test_that("with every predecessor as neighbour the space-time likelihood is the exact one", {
  d <- st_points(25, 6, 1)
  n <- nrow(d)
  P <- as.matrix(d[, c("x", "y", "t")])
  d$z <- st_draw(d, st_models$metric, 0.2, 2)
  for (name in names(st_models)) {
    cov <- st_models[[name]]
    C <- Kov(P, P, cov, symmetric = TRUE) + diag(0.2, n)
    for (kind in c("ml", "reml")) {
      fit <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, cov = cov, method = kind,
                      fixed = TAVO:::.cov_parameters(cov, 0.2), likelihood = "vecchia",
                      neighbours = n - 1)
      expect_lt(abs(as.numeric(logLik(fit)) - exact_loglik(C, d$z, cbind(1, d$w), kind)), 1e-8)
    }
  }
  # the fit reaches the exact fit's optimum: the sill profiled (a sum of
  # structures) and searched (a product)
  for (name in c("metric", "separable")) {
    vecchia <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, cov = st_models[[name]], method = "ml",
                        likelihood = "vecchia", neighbours = n - 1)
    exact <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, cov = st_models[[name]], method = "ml",
                      likelihood = "exact")
    expect_gt(as.numeric(logLik(vecchia)), as.numeric(logLik(exact)) - 1e-4, label = name)
    if (name == "metric") expect_equal(coef(vecchia), coef(exact), tolerance = 2e-3)
  }
})

test_that("the derivatives of Vecchia's sums in every space-time parameter are the differences'", {
  d <- st_points(30, 5, 3)
  P <- as.matrix(d[, c("x", "y", "t")])
  X <- cbind(1, d$w)
  y <- st_draw(d, st_models$metric, 0.2, 4)
  # the metric exponential (written out in the kernel) and a model of every
  # kind of parameter (the catalogue's product rule)
  models <- list(metric = st_models$metric,
                 mixed = st_models$product_sum + tavo_cov("exponential", 0.5, 0.4, on = "joint", stani = 0.2))
  expect_true(all(c("scale", "stani3", "range1_space", "range2_time", "range3_joint") %in%
                    TAVO:::.cov_parameter_names(models$mixed)))
  for (name in names(models)) {
    cov <- models[[name]]
    start <- TAVO:::.cov_parameters(cov, 0.15)
    vecchia <- new.env()
    vecchia$neighbours <- 12L
    TAVO:::.st_vecchia_setup(vecchia, TAVO:::.st_params_at(cov, start), P, y, X, "test")
    for (kind in c("ml", "reml")) {
      value <- function(v) {
        sums <- TAVO:::.vecchia_sums(vecchia, cov, TAVO:::.st_params_at(cov, v), names(v))
        TAVO:::.vecchia_objective(sums, length(y), kind, profile = FALSE)
      }
      numeric_gradient <- vapply(seq_along(start), function(j) {
        step <- 1e-5 * start[[j]]
        up <- replace(start, j, start[[j]] + step)
        down <- replace(start, j, start[[j]] - step)
        (value(up)$value - value(down)$value) / (2 * step)
      }, 0)
      expect_equal(value(start)$gradient, numeric_gradient, tolerance = 1e-6, label = paste(name, kind))
    }
    # with every predecessor as neighbour the Fisher information is the exact
    # one, tr(C^-1 dC_j C^-1 dC_k) / 2, dC from differences of the covariance
    Ps <- P[1:40, ]
    whole <- new.env()
    whole$neighbours <- 39L
    TAVO:::.st_vecchia_setup(whole, TAVO:::.st_params_at(cov, start), Ps, y[1:40], X[1:40, ], "test")
    sums <- TAVO:::.vecchia_sums(whole, cov, TAVO:::.st_params_at(cov, start), names(start))
    covariance <- function(v) {
      Kov(Ps, Ps, TAVO:::.cov_set(cov, v[names(v) != "nugget"]), symmetric = TRUE) + diag(v[["nugget"]], 40)
    }
    Ci <- solve(covariance(start))
    dC <- lapply(seq_along(start), function(j) {
      step <- 1e-5 * start[[j]]
      (covariance(replace(start, j, start[[j]] + step)) -
         covariance(replace(start, j, start[[j]] - step))) / (2 * step)
    })
    information <- outer(seq_along(start), seq_along(start), Vectorize(function(j, k) {
      sum(diag(Ci %*% dC[[j]] %*% Ci %*% dC[[k]])) / 2
    }))
    expect_equal(sums$fisher, information, tolerance = 1e-6, ignore_attr = TRUE, label = name)
  }
})

test_that("the order and the neighbours are those of the scaled metric at the model's stani", {
  set.seed(5)
  n <- 300
  P <- cbind(runif(n), runif(n), runif(n, 0, 20))
  y <- rnorm(n)
  X <- matrix(1, n, 1)
  brute <- function(S, m) {
    t(vapply(seq_len(nrow(S)), function(i) {
      if (i == 1) return(integer(m))
      d <- sqrt(colSums((t(S[seq_len(i - 1), , drop = FALSE]) - S[i, ])^2))
      nb <- order(d)[seq_len(min(m, i - 1))]
      c(nb, integer(m - length(nb)))
    }, integer(m)))
  }
  tables <- list()
  # the stani of the joint structure of largest sill; of a model without one,
  # the ratio of its ranges in space and time
  cases <- list(list(cov = tavo_cov("exponential", 1, 0.3, on = "joint", stani = 0.02), stani = 0.02),
                list(cov = tavo_cov("exponential", 0.2, 0.3, on = "joint", stani = 5) +
                       tavo_cov("exponential", 1, 0.3, on = "joint", stani = 0.5), stani = 0.5),
                list(cov = st_models$separable, stani = 0.3 / 4))
  for (case in cases) {
    vecchia <- new.env()
    vecchia$neighbours <- 8L
    params <- TAVO:::.cov_params(case$cov)
    expect_equal(TAVO:::.st_model_stani(params), case$stani)
    TAVO:::.st_vecchia_setup(vecchia, params, P, y, X, "test")
    S <- cbind(P[, 1:2], case$stani * P[, 3])
    first <- which.min(colSums((t(S) - colMeans(S))^2))
    expect_identical(vecchia$order[[1]], first)
    expect_identical(vecchia$points, P[vecchia$order, ])
    expect_identical(vecchia$table, brute(S[vecchia$order, ], 8))
    tables[[length(tables) + 1L]] <- vecchia$table
  }
  expect_false(identical(tables[[1]], tables[[2]]))
  # found again only when the stani moves by more than a tenth
  vecchia <- new.env()
  vecchia$neighbours <- 8L
  moved <- function(stani) {
    TAVO:::.st_vecchia_setup(vecchia, TAVO:::.cov_params(tavo_cov("exponential", 1, 0.3, on = "joint",
                                                                   stani = stani)),
                             P, y, X, "test", tolerance = 0.1)
  }
  expect_true(moved(0.1))
  expect_false(moved(0.109))
  expect_true(moved(0.2))
})

test_that("a space-time Vecchia fit of a simulated field comes near the truth", {
  d <- st_points(100, 20, 6)
  truth <- tavo_cov("exponential", 1, 0.25, on = "joint", stani = 0.05)
  d$z <- st_draw(d, truth, 0.2, 7)
  fit <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, method = "ml",
                  cov = tavo_cov("exponential", 0.5, 0.5, on = "joint", stani = 0.5),
                  likelihood = "vecchia", neighbours = 20)
  est <- coef(fit)
  expect_equal(est[c("sill", "range_joint", "stani", "nugget")],
               c(sill = 1, range_joint = 0.25, stani = 0.05, nugget = 0.2), tolerance = 0.15)
  expect_equal(fit$beta[["w"]], 0.5, tolerance = 0.05)
  # the neighbours of the fit are those of its estimates: logLik() is that
  # of the model fixed there
  fixed <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, method = "ml", cov = fit$cov,
                    fixed = est, likelihood = "vecchia", neighbours = 20)
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(fixed))), 1e-8)
  expect_identical(attr(logLik(fit), "likelihood"), "Vecchia approximation, 20 neighbours")
  expect_identical(fit$optim$stani, est[["stani"]])
})

test_that("a space-time Vecchia fit refuses what it cannot compute, in words", {
  # the same sites at every time, a model in space alone and no nugget: the
  # observations of a site are copies of one another
  d <- st_points(20, 5, 8)
  d$z <- rnorm(nrow(d))
  cov <- tavo_cov("exponential", 1, 0.3, on = "space")
  refusal <- function(expr) sub("observation [0-9]+ ", "observation N ", tryCatch(expr, error = conditionMessage))
  message <- paste0("the covariance matrix of observation N and its neighbours is not positive definite ",
                    "at sill 1, range_space 0.3, nugget 0; add a nugget (nugget = TRUE), average the ",
                    "values at sites that coincide, or choose another model")
  expect_identical(refusal(tavo_fit(z ~ 1, d, coords = ~ x + y, time = ~ t, cov = cov, nugget = FALSE,
                                    likelihood = "vecchia", neighbours = 10)),
                   paste("tavo_fit():", message))
  fixed <- tavo_fit(z ~ 1, d, coords = ~ x + y, time = ~ t, cov = cov, nugget = FALSE, fixed = TRUE,
                    likelihood = "vecchia", neighbours = 10)
  expect_identical(refusal(logLik(fixed)), paste("logLik():", message))
  expect_error(tavo_fit(z ~ 1, d, coords = ~ x + y, time = ~ t, cov = cov, likelihood = "vecchia",
                        neighbours = 0),
               "tavo_fit(): neighbours must be a whole number from 1 to 1000, not 0", fixed = TRUE)
})

test_that("a weighted least squares fit in space and time reports Vecchia's likelihood when asked", {
  skip_if_not_installed("spacetime")
  skip_if_not_installed("sp")
  d <- st_points(30, 8, 9)
  d$z <- st_draw(d, st_models$metric, 0.2, 10)
  sites <- sp::SpatialPoints(cbind(x = d$x[1:30], y = d$y[1:30]))
  stfdf <- spacetime::STFDF(sites, as.Date("2020-01-01") + 0:7, data.frame(z = d$z))
  fit <- tavo_fit(z ~ 1, stfdf, cov = st_models$metric, method = "wls", tlags = 0:3, cutoff = 0.8,
                  width = 0.1, likelihood = "vecchia", neighbours = 15)
  fixed <- tavo_fit(z ~ 1, stfdf, cov = fit$cov, fixed = coef(fit), method = "ml", likelihood = "vecchia",
                    neighbours = 15)
  expect_identical(attr(logLik(fit), "likelihood"), "Vecchia approximation, 15 neighbours")
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(fixed))), 1e-8)
})

test_that("predict() and tavo_cv() of a space-time Vecchia fit krige from neighbours in its search's metric", {
  d <- st_points(20, 6, 11)
  d$z <- st_draw(d, st_models$metric, 0.2, 12)
  fit <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, cov = st_models$metric, likelihood = "vecchia",
                  neighbours = 10)
  exact <- tavo_fit(z ~ w, d, coords = ~ x + y, time = ~ t, cov = fit$cov, fixed = coef(fit),
                    likelihood = "exact")
  new <- data.frame(x = c(0.2, 0.7), y = c(0.5, 0.1), t = c(2.5, 7), w = c(0, 1))
  stani <- TAVO:::.st_model_stani(fit$params)
  # the trends from the neighbours: the global GLS trends of the two fits differ
  expect_equal(predict(fit, new, trend = "local"),
               predict(exact, new, nmax = 100, stAni = stani, trend = "local"), tolerance = 1e-10)
  expect_equal(tavo_cv(fit, trend = "local"), tavo_cv(exact, nmax = 100, stAni = stani, trend = "local"),
               tolerance = 1e-10)
  # every observation as a neighbour: the global kriging
  expect_equal(predict(fit, new, nmax = Inf), predict(exact, new), tolerance = 1e-10)
})

test_that("vcov() and confint() of a space-time Vecchia fit with every predecessor are the exact fit's", {
  d <- st_points(25, 6, 1)
  d$z <- st_draw(d, st_models$metric, 0.2, 2)
  args <- list(z ~ w, d, coords = ~ x + y, time = ~ t, cov = st_models$metric, method = "ml")
  vecchia <- do.call(tavo_fit, c(args, likelihood = "vecchia", neighbours = nrow(d) - 1))
  exact <- do.call(tavo_fit, c(args, likelihood = "exact"))
  expect_identical(dimnames(vcov(vecchia)), dimnames(vcov(exact)))
  expect_equal(vcov(vecchia), vcov(exact), tolerance = 1e-2)
  expect_equal(confint(vecchia), confint(exact), tolerance = 1e-2)
  # the information is Vecchia's, not that of the n x n matrix
  few <- do.call(tavo_fit, c(args, likelihood = "vecchia", neighbours = 5))
  expect_false(isTRUE(all.equal(vcov(few), vcov(exact), tolerance = 1e-3)))
  expect_true(all(diag(vcov(few)) > 0))
})
