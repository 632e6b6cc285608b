# simulate() for fitted models: the moments of the draws against the kriging
# prediction, variance and covariance computed here from the matrices, the
# model's moments for unconditional draws, seeds, threads and classes.

# 26 sites (one at the grid node (0.5, 0.5)) and a 5 x 5 grid of cells
sim_fixture <- function() {
  set.seed(11)
  sites <- data.frame(x = runif(25), y = runif(25))
  sites <- rbind(sites, data.frame(x = 0.5, y = 0.5))
  sites$z <- sin(3 * sites$x) + cos(2 * sites$y) + rnorm(26, sd = 0.2)
  cells <- expand.grid(x = seq(0.1, 0.9, by = 0.2), y = seq(0.1, 0.9, by = 0.2))
  list(sites = sites, cells = cells, site_cell = 13L)
}

sim_draws <- function(s) {
  if (inherits(s, "sf")) s <- sf::st_drop_geometry(s)
  unname(as.matrix(as.data.frame(s)[grep("^sim[0-9]+$", names(s))]))
}

# The kriging covariance of the cells from the matrices: C00 - k' C^-1 k plus
# the GLS trend's share, the nugget where two places coincide (as predict()).
kriging_covariance <- function(fit, cells, noise_free = FALSE) {
  X <- fit$points
  P <- as.matrix(cells[, c("x", "y")])
  same <- function(a, b) outer(seq_len(nrow(a)), seq_len(nrow(b)),
                               function(i, j) a[i, 1] == b[j, 1] & a[i, 2] == b[j, 2])
  nugget <- fit$nugget
  C <- Kov(X, X, fit$cov, TRUE) + diag(nugget, nrow(X))
  k <- t(Kov(X, P, fit$cov)) + if (noise_free) 0 else nugget * same(X, P)
  C00 <- Kov(P, P, fit$cov, TRUE) + if (noise_free) 0 else diag(nugget, nrow(P))
  Ci <- solve(C)
  S <- C00 - t(k) %*% Ci %*% k
  if (ncol(fit$X) > 0) {
    Tm <- TAVO:::.trend_at(fit, cells)
    U <- t(Tm) - t(fit$X) %*% Ci %*% k
    S <- S + t(U) %*% solve(t(fit$X) %*% Ci %*% fit$X, U)
  }
  S
}

test_that("conditional draws have the kriging mean, variance and covariance", {
  f <- sim_fixture()
  N <- 2000
  fits <- list(
    ordinary = kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1),
    universal = kriging_fit(z ~ x, f$sites, sill = 1, range = 0.4, nugget = 0.1),
    simple = kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1, mean = 0.8))
  # the local method with every datum and cell as neighbours is exact; the
  # lattice's draws at the data sites are approximate, hence its wider band
  cases <- data.frame(fit = c("ordinary", "ordinary", "ordinary", "ordinary", "universal",
                              "universal", "universal", "simple", "simple"),
                      method = c("exact", "local", "circulant", "circulant", "exact", "local",
                                 "local", "exact", "circulant"),
                      nmax = c(NA, 100, NA, 100, NA, 100, 100, NA, NA),
                      trend = c("global", "global", "global", "global", "global", "global", "local",
                                "global", "global"),
                      band = c(0.15, 0.15, 0.2, 0.2, 0.15, 0.15, 0.15, 0.15, 0.2))
  for (i in seq_len(nrow(cases))) {
    fit <- fits[[cases$fit[i]]]
    label <- paste(cases$fit[i], cases$method[i], cases$nmax[i], cases$trend[i])
    s <- simulate(fit, N, seed = i, newdata = f$cells, method = cases$method[i],
                  nmax = if (!is.na(cases$nmax[i])) cases$nmax[i], trend = cases$trend[i])
    S <- sim_draws(s)
    p <- predict(fit, f$cells)
    Sigma <- kriging_covariance(fit, f$cells)
    expect_equal(p$se^2, unname(diag(Sigma)), tolerance = 1e-8, label = label)
    free <- p$se > 1e-6
    z <- (rowMeans(S) - p$pred)[free] / (p$se[free] / sqrt(N))
    expect_lt(max(abs(z)), 4.5, label = label)
    ratio <- apply(S, 1, var)[free] / p$se[free]^2
    expect_true(all(abs(ratio - 1) < cases$band[i]), label = label)
    # the datum at its own place, in every draw
    expect_equal(S[f$site_cell, ], rep(fit$y[26], N), tolerance = 1e-8, label = label)
    # neighbouring cells, and cells two steps apart
    for (pair in list(c(7, 8), c(7, 12), c(1, 3))) {
      a <- pair[1]
      b <- pair[2]
      se <- sqrt((Sigma[a, a] * Sigma[b, b] + Sigma[a, b]^2) / N)
      expect_lt(abs(cov(S[a, ], S[b, ]) - Sigma[a, b]), 4.5 * se, label = paste(label, a, b))
    }
  }
})

test_that("noise_free draws the process, also at a data site", {
  f <- sim_fixture()
  N <- 2000
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  p <- predict(fit, f$cells, noise_free = TRUE)
  for (method in c("exact", "local", "circulant")) {
    S <- sim_draws(simulate(fit, N, seed = 3, newdata = f$cells, method = method,
                            nmax = if (method == "local") 100, noise_free = TRUE))
    z <- (rowMeans(S) - p$pred) / (p$se / sqrt(N))
    expect_lt(max(abs(z)), 4.5, label = method)
    ratio <- apply(S, 1, var) / p$se^2
    expect_true(all(abs(ratio - 1) < 0.2), label = method)
    expect_gt(var(S[f$site_cell, ]), 0.5 * p$se[f$site_cell]^2)
  }
})

test_that("cells at one place draw one value by every method, the other cells as without them", {
  f <- sim_fixture()
  fit <- kriging_fit(z ~ x, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  # cells 26 and 27 repeat cells 4 and 20
  twice <- rbind(f$cells, f$cells[c(4, 20), ])
  for (method in c("exact", "local", "circulant")) {
    for (conditional in c(TRUE, FALSE)) {
      label <- paste(method, conditional)
      run <- function(cells) {
        sim_draws(simulate(fit, 50, seed = 1, newdata = cells, method = method,
                           conditional = conditional, nmax = if (method == "local") 40))
      }
      S <- run(twice)
      expect_equal(S[26:27, ], S[c(4, 20), ], tolerance = 1e-12, label = label)
      # the exact factor and the lattice's streams of the first cells are
      # those without the repeats (a local path visits other cells)
      if (method != "local") expect_identical(S[1:25, ], run(f$cells), label = label)
    }
  }
})

test_that("a cell at a site holding several data draws their mean, by every method", {
  f <- sim_fixture()
  # the site of the grid node (0.5, 0.5), cell 13, holds two data
  sites <- rbind(f$sites, data.frame(x = 0.5, y = 0.5, z = f$sites$z[26] + 1))
  fit <- kriging_fit(z ~ 1, sites, sill = 1, range = 0.4, nugget = 0.1)
  site_mean <- mean(sites$z[26:27])
  p <- predict(fit, f$cells)
  for (method in c("exact", "local", "circulant")) {
    S <- sim_draws(simulate(fit, 400, seed = 2, newdata = f$cells, method = method,
                            nmax = if (method == "local") 40))
    expect_identical(S[f$site_cell, ], rep(site_mean, 400), label = method)
    z <- (rowMeans(S) - p$pred)[-f$site_cell] / (p$se[-f$site_cell] / sqrt(400))
    expect_lt(max(abs(z)), 4.5, label = method)
  }
  # the noise-free process there is drawn as anywhere else
  smooth <- sim_draws(simulate(fit, 400, seed = 2, newdata = f$cells, method = "exact",
                               noise_free = TRUE))
  expect_gt(sd(smooth[f$site_cell, ]), 0.1)
})

test_that("circulant draws on a grid whose lattice the data sites stretch", {
  f <- sim_fixture()
  # a 10 x 10 grid of spacing 0.01 in a corner of the data's unit square:
  # the lattice runs to the far sites, 100 x 100 nodes
  cells <- expand.grid(x = 0.4 + 0.01 * 0:9, y = 0.4 + 0.01 * 0:9)
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.2, nugget = 0.1)
  lattice <- TAVO:::.lattice_of(fit, as.matrix(cells), TRUE)
  expect_gt(lattice$nx * lattice$ny, 64 * (nrow(cells) + fit$n))
  N <- 1000
  S <- sim_draws(simulate(fit, N, seed = 4, newdata = cells, method = "circulant"))
  p <- predict(fit, cells)
  z <- (rowMeans(S) - p$pred) / (p$se / sqrt(N))
  expect_lt(max(abs(z)), 4.5)
  expect_true(all(abs(apply(S, 1, var) / p$se^2 - 1) < 0.2))
  # of more cells than the exact method takes, auto prefers the local draws
  # to a lattice stretched beyond 64 nodes per cell and datum
  choose <- function(nodes) TAVO:::.choose_simulation(fit, "auto", 2001, NULL, list(nx = nodes, ny = 1))
  expect_identical(choose(64 * (2001 + fit$n)), "circulant")
  expect_identical(choose(64 * (2001 + fit$n) + 1), "local")
})

test_that("unconditional draws have the model's mean, variance and covariance", {
  f <- sim_fixture()
  N <- 2000
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  C <- Kov(fit$points, fit$points, fit$cov, TRUE) + diag(0.1, 26)
  one <- rep(1, 26)
  beta <- drop(solve(t(one) %*% solve(C, one), t(one) %*% solve(C, fit$y)))
  h <- c(0.2, 0.4)
  for (method in c("exact", "local", "circulant")) {
    for (noise_free in c(FALSE, TRUE)) {
      label <- paste(method, if (noise_free) "noise-free" else "with the nugget")
      S <- sim_draws(simulate(fit, N, seed = 4, newdata = f$cells, conditional = FALSE,
                              method = method, nmax = if (method == "local") 100,
                              noise_free = noise_free))
      # pooled over the 25 cells; each cell's mean within its own error
      expect_lt(max(abs(rowMeans(S) - beta)) / sqrt(1.1 / N), 4.5, label = label)
      expect_equal(mean(apply(S, 1, var)), 1 + if (noise_free) 0 else 0.1, tolerance = 0.05,
                   label = label)
      # horizontal neighbours at 0.2 and 0.4
      near <- mean(sapply(c(1, 6, 11), function(a) cov(S[a, ], S[a + 1, ])))
      far <- mean(sapply(c(1, 6, 11), function(a) cov(S[a, ], S[a + 2, ])))
      expect_equal(c(near, far), exp(-h / 0.4), tolerance = 0.08, label = label)
    }
  }
})

test_that("anisotropic, nested and other models keep their covariance in every method", {
  cells <- expand.grid(x = seq(0, 1, by = 0.1), y = seq(0, 1, by = 0.1))
  sites <- data.frame(x = c(0.2, 0.8), y = c(0.3, 0.7), z = c(0, 1))
  models <- list(
    anisotropic = tavo_cov("exponential", 1, 0.4, anisotropy = c(90, 0.5)),
    matern = tavo_cov("matern", 1, 0.15, smoothness = 1.5),
    spherical = tavo_cov("spherical", 1, 0.5),
    nested = tavo_cov("spherical", 0.5, 0.6) +
      tavo_cov("exponential", 0.5, 0.3, anisotropy = c(90, 0.5)))
  N <- 600
  at <- function(i, j) which(abs(cells$x - i) < 1e-9 & abs(cells$y - j) < 1e-9)
  along <- cbind(sapply(seq(0.3, 0.7, by = 0.1), at, j = 0.5), sapply(seq(0.5, 0.9, by = 0.1), at, j = 0.5))
  across <- cbind(sapply(seq(0.3, 0.7, by = 0.1), function(j) at(0.5, j)),
                  sapply(seq(0.5, 0.9, by = 0.1), function(j) at(0.5, j)))
  for (name in names(models)) {
    fit <- kriging_fit(z ~ 1, sites)
    fit$cov <- models[[name]]
    fit$params <- TAVO:::.cov_params(models[[name]], 0)
    model <- models[[name]]
    expected <- c(model(c(0, 0), c(0.2, 0)), model(c(0, 0), c(0, 0.2)))
    for (method in c("exact", "local", "circulant")) {
      S <- sim_draws(simulate(fit, N, seed = 5, newdata = cells, conditional = FALSE,
                              method = method, nmax = if (method == "local") 60))
      observed <- c(mean(sapply(seq_len(nrow(along)), function(r) cov(S[along[r, 1], ], S[along[r, 2], ]))),
                    mean(sapply(seq_len(nrow(across)), function(r) cov(S[across[r, 1], ], S[across[r, 2], ]))))
      expect_equal(observed, expected, tolerance = 0.15, label = paste(name, method))
      expect_equal(mean(apply(S, 1, var)), 1, tolerance = 0.1, label = paste(name, method))
    }
  }
})

test_that("every model of the catalogue draws its variance and covariance", {
  cells <- expand.grid(x = seq(0, 1, by = 0.1), y = seq(0, 1, by = 0.1))
  sites <- data.frame(x = c(0.2, 0.8, 0.5), y = c(0.3, 0.7, 0.1), z = c(0, 1, 0.5))
  catalogue <- TAVO:::.cov_catalogue()$models
  horizontal <- which(cells$x < 0.95)
  for (k in seq_along(catalogue$name)) {
    name <- catalogue$name[k]
    model <- if (catalogue$smoothness[k]) tavo_cov(name, 1, 0.2, smoothness = 1) else
      tavo_cov(name, 1, 0.2)
    fit <- kriging_fit(z ~ 1, sites, nugget = 0.01)
    fit$cov <- model
    fit$params <- TAVO:::.cov_params(model, 0.01)
    for (method in c("exact", "local", "circulant")) {
      label <- paste(name, method)
      run <- function() {
        simulate(fit, 400, seed = k, newdata = cells, method = method, conditional = FALSE,
                 nmax = if (method == "local") 40)
      }
      if (!catalogue$circulant_safe[k] && method == "circulant") {
        # an embedding on a torus with negative parts: said, not hidden
        expect_warning(run(), "the circulant embedding of the covariance is not positive definite")
        next
      }
      S <- sim_draws(run())
      expect_equal(mean(apply(S, 1, var)), 1.01, tolerance = 0.1, label = label)
      lag <- mean(sapply(horizontal, function(i) cov(S[i, ], S[i + 1, ])))
      expect_lt(abs(lag - model(c(0, 0), c(0.1, 0))), 0.1, label = label)
    }
  }
})

test_that("local draws approach the global kriging moments", {
  f <- sim_fixture()
  N <- 2000
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  p <- predict(fit, f$cells)
  free <- p$se > 1e-6
  error <- sapply(c(4, 12, 100), function(nmax) {
    S <- sim_draws(simulate(fit, N, seed = 6, newdata = f$cells, method = "local", nmax = nmax))
    c(mean = max(abs(rowMeans(S) - p$pred)[free] / p$se[free]),
      var = max(abs(apply(S, 1, var)[free] / p$se[free]^2 - 1)))
  })
  # Monte Carlo error of the mean about 0.02 se and of the variance ratio
  # about 0.03; few neighbours miss more
  expect_lt(error["mean", 3], 0.1)
  expect_lt(error["var", 3], 0.15)
  expect_gt(error["mean", 1] + error["var", 1], error["mean", 3] + error["var", 3])
})

test_that("local draws about the global trend stray from the kriging mean no more than gstat's", {
  f <- sim_fixture()
  N <- 1000
  fit <- kriging_fit(z ~ x, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  p <- predict(fit, f$cells)
  free <- p$se > 1e-6
  # the cells' means in units of their Monte Carlo error: about N(0, 1)
  # for exact draws; the local ones stray by what the neighbourhoods miss
  z_rms <- function(S) sqrt(mean(((rowMeans(S) - p$pred)[free] / (p$se[free] / sqrt(N)))^2))
  tavo <- z_rms(sim_draws(simulate(fit, N, seed = 1, newdata = f$cells, nmax = 10)))
  # draws sharing one path in groups of 64 about a trend re-fitted to each
  # neighbourhood gave 2.9
  expect_lt(tavo, 2)
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  sites <- f$sites
  sp::coordinates(sites) <- ~ x + y
  cells <- f$cells
  sp::coordinates(cells) <- ~ x + y
  set.seed(1)
  g <- gstat::krige(z ~ x, sites, cells, gstat::vgm(1, "Exp", 0.4, 0.1), nsim = N, nmax = 10,
                    debug.level = 0)
  expect_lt(tavo, 1.25 * z_rms(as.matrix(g@data)))
})

test_that("local draws carry the uncertainty of the global trend, of a Vecchia fit its own", {
  # eight sites and cells beyond them, where the trend's uncertainty is most
  # of the kriging variance
  set.seed(5)
  sites <- data.frame(x = runif(8), y = runif(8))
  sites$z <- 2 * sites$x + rnorm(8, sd = 0.3)
  cells <- data.frame(x = c(1.5, 2, 2.5, 0.5), y = c(0.5, 0.2, 0.8, 0.5))
  fit <- kriging_fit(z ~ x, sites, sill = 1, range = 0.2, nugget = 0.1)
  simple <- kriging_fit(z ~ x, sites, sill = 1, range = 0.2, nugget = 0.1, mean = 0)
  p <- predict(fit, cells)
  expect_true(all(p$se[1:3]^2 > 1.5 * predict(simple, cells)$se[1:3]^2))
  N <- 4000
  S <- sim_draws(simulate(fit, N, seed = 3, newdata = cells, nmax = 6))
  expect_lt(max(abs(rowMeans(S) - p$pred) / (p$se / sqrt(N))), 4.5)
  expect_lt(max(abs(apply(S, 1, var) / p$se^2 - 1)), 0.1)
  # with every datum a neighbour, Vecchia's GLS trend is the exact one
  d <- data.frame(x = runif(40), y = runif(40))
  d$z <- d$x + rnorm(40)
  fixed <- c(sill = 1, range = 0.3, nugget = 0.1)
  vecchia <- tavo_fit(z ~ x, d, coords = ~ x + y, fixed = fixed, likelihood = "vecchia",
                      neighbours = 39)
  exact <- tavo_fit(z ~ x, d, coords = ~ x + y, fixed = fixed)
  X <- exact$X %*% TAVO:::.trend_basis(exact$X)
  expect_equal(TAVO:::.gls_trend(vecchia, X), TAVO:::.gls_trend(exact, X), tolerance = 1e-10)
})

test_that("trend = \"local\" re-estimates the trend in each neighbourhood", {
  f <- sim_fixture()
  universal <- kriging_fit(z ~ x, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  # a neighbour cannot estimate a trend of two columns; the global trend needs none
  expect_error(simulate(universal, 2, seed = 1, newdata = f$cells, nmax = 1, trend = "local"),
               "the trend cannot be estimated from the 1 neighbours of cell", fixed = TRUE)
  global <- sim_draws(simulate(universal, 2, seed = 1, newdata = f$cells, nmax = 1))
  expect_true(all(is.finite(global)))
  local <- sim_draws(simulate(universal, 2, seed = 1, newdata = f$cells, nmax = 8, trend = "local"))
  expect_false(isTRUE(all.equal(local, sim_draws(simulate(universal, 2, seed = 1,
                                                          newdata = f$cells, nmax = 8)))))
  # a known mean has no trend to estimate: both are simple kriging
  simple <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1, mean = 0.8)
  expect_identical(simulate(simple, 3, seed = 2, newdata = f$cells, nmax = 6, trend = "local"),
                   simulate(simple, 3, seed = 2, newdata = f$cells, nmax = 6))
})

test_that("the local kriging that conditions lattice draws is predict()'s", {
  f <- sim_fixture()
  for (formula in c(z ~ 1, z ~ x)) {
    fit <- kriging_fit(formula, f$sites, sill = 1, range = 0.4, nugget = 0.1)
    trend <- TAVO:::.trend_at(fit, f$cells)
    V <- cbind(fit$y, fit$y^2)
    for (noise_free in c(FALSE, TRUE)) {
      got <- TAVO:::.krige_columns(fit, as.matrix(f$cells), trend, V, 8, noise_free)
      for (k in 1:2) {
        refit <- fit
        refit$y <- V[, k]
        expect_equal(got[, k], predict(refit, f$cells, nmax = 8, noise_free = noise_free,
                                       trend = "local")$pred, tolerance = 1e-10)
      }
    }
  }
})

test_that("the seed works as in stats::simulate()", {
  f <- sim_fixture()
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  for (method in c("exact", "local", "circulant")) {
    set.seed(1)
    before <- .Random.seed
    a <- simulate(fit, 3, seed = 42, newdata = f$cells, method = method)
    # a given seed leaves R's stream where it was
    expect_identical(.Random.seed, before)
    b <- simulate(fit, 3, seed = 42, newdata = f$cells, method = method)
    expect_identical(a, b)
    expect_identical(attr(a, "seed"), attr(simulate(lm(y ~ 1, data.frame(y = 1:3)), seed = 42), "seed"))
    # seed = NULL continues the stream, and says where it started
    c1 <- simulate(fit, 3, newdata = f$cells, method = method)
    expect_identical(attr(c1, "seed"), before)
    expect_false(identical(.Random.seed, before))
    set.seed(1)
    expect_identical(sim_draws(simulate(fit, 3, newdata = f$cells, method = method)), sim_draws(c1))
    expect_false(isTRUE(all.equal(sim_draws(a), sim_draws(c1))))
    # draws in other blocks are the same draws
    expect_identical(sim_draws(simulate(fit, 40, seed = 42, newdata = f$cells, method = method))[, 1:3],
                     sim_draws(a))
  }
})

test_that("the same seed gives the same draws on 1 and 4 threads", {
  skip_if_not_installed("callr")
  compute <- function() {
    library(TAVO)
    set.seed(2)
    sites <- data.frame(x = runif(60), y = runif(60), z = rnorm(60))
    fit <- tavo_fit(z ~ x, sites, coords = ~ x + y, cov = tavo_cov("exponential", 1, 0.3),
                    fixed = c(sill = 1, range = 0.3, nugget = 0.1))
    grid <- expand.grid(x = seq(0, 1, length.out = 21), y = seq(0, 1, length.out = 21))
    big <- expand.grid(x = seq(0, 1, length.out = 300), y = seq(0, 1, length.out = 300))
    draws <- function(s) as.matrix(s[grep("^sim", names(s))])
    list(exact = draws(simulate(fit, 20, seed = 1, newdata = grid, method = "exact")),
         local = draws(simulate(fit, 20, seed = 1, newdata = grid, method = "local", nmax = 20)),
         local_trend = draws(simulate(fit, 7, seed = 1, newdata = grid, method = "local", nmax = 20,
                                      trend = "local")),
         local_unconditional = draws(simulate(fit, 3, seed = 1, newdata = grid, method = "local",
                                              conditional = FALSE)),
         circulant = draws(simulate(fit, 20, seed = 1, newdata = grid, method = "circulant")),
         circulant_big = draws(simulate(fit, 2, seed = 1, newdata = big, method = "circulant",
                                        conditional = FALSE)))
  }
  run_with <- function(threads) {
    callr::r(compute, env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
             libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  }
  one <- run_with("1")
  four <- run_with("4")
  expect_identical(one, four)
  expect_identical(dim(one$circulant_big), c(90000L, 2L))
})

test_that("draws come back in the class of newdata", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  f <- sim_fixture()
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  plain <- simulate(fit, 2, seed = 9, newdata = f$cells)
  expect_identical(class(plain), "data.frame")
  expect_identical(names(plain), c("x", "y", "sim1", "sim2"))
  cells_sf <- sf::st_as_sf(f$cells, coords = c("x", "y"))
  fit_sf <- tavo_fit(z ~ 1, sf::st_as_sf(f$sites, coords = c("x", "y")),
                     cov = tavo_cov("exponential", 1, 0.4),
                     fixed = c(sill = 1, range = 0.4, nugget = 0.1))
  s <- simulate(fit_sf, 2, seed = 9, newdata = cells_sf)
  expect_s3_class(s, "sf")
  expect_identical(names(s), c("sim1", "sim2", "geometry"))
  expect_identical(sf::st_geometry(s), sf::st_geometry(cells_sf))
  expect_equal(sim_draws(s), sim_draws(plain), ignore_attr = TRUE)
  pixels <- f$cells
  sp::coordinates(pixels) <- ~ x + y
  sp::gridded(pixels) <- TRUE
  g <- simulate(fit_sf, 2, seed = 9, newdata = pixels)
  expect_s4_class(g, "SpatialPixelsDataFrame")
  expect_equal(as.matrix(g@data), sim_draws(plain), ignore_attr = TRUE)
  expect_identical(attr(g, "seed"), attr(plain, "seed"))
})

test_that("stars and terra grids give grids of draws, NA cells kept", {
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  f <- sim_fixture()
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  # a 5 x 5 grid whose corner cell lies outside the area (NA)
  cells <- cbind(f$cells, inside = 1)
  cells$inside[cells$x == 0.1 & cells$y == 0.1] <- NA
  grid <- stars::st_as_stars(cells)
  s <- simulate(fit, 3, seed = 4, newdata = grid)
  expect_s3_class(s, "stars")
  expect_identical(names(s), c("sim1", "sim2", "sim3"))
  expect_identical(stars::st_dimensions(s), stars::st_dimensions(grid))
  for (k in names(s)) {
    expect_identical(is.na(s[[k]]), is.na(grid$inside), label = k)
  }
  raster <- terra::rast(cells, type = "xyz")
  r <- simulate(fit, 3, seed = 4, newdata = raster)
  expect_s4_class(r, "SpatRaster")
  expect_identical(names(r), c("sim1", "sim2", "sim3"))
  values <- terra::values(r)
  expect_identical(unname(is.na(values[, "sim1"])), unname(is.na(terra::values(raster)[, "inside"])))
  expect_true(all(is.finite(values[!is.na(values[, "sim1"]), ])))
})

test_that("simulate() refuses what it cannot do, in the user's terms", {
  f <- sim_fixture()
  fit <- kriging_fit(z ~ 1, f$sites, sill = 1, range = 0.4, nugget = 0.1)
  scattered <- f$sites[1:5, c("x", "y")]
  vecchia <- fit
  vecchia$vecchia <- list(neighbours = 30, kind = "vecchia")
  cases <- list(
    list(quote(simulate(fit, 2)),
         "`newdata` is missing: give the cells as a data frame with the coordinate columns of the fit, or as an sf or sp object"),
    list(quote(simulate(fit, 0, newdata = f$cells)), "`nsim` must be a positive whole number of draws"),
    list(quote(simulate(fit, 1.5, newdata = f$cells)), "`nsim` must be a positive whole number of draws"),
    list(quote(simulate(fit, "2", newdata = f$cells)), "`nsim` must be a positive whole number of draws"),
    list(quote(simulate(fit, newdata = f$cells, conditional = NA)), "`conditional` must be TRUE or FALSE"),
    list(quote(simulate(fit, newdata = f$cells, noise_free = 1)), "`noise_free` must be TRUE or FALSE"),
    list(quote(simulate(fit, newdata = f$cells, method = "fast")),
         "`method` must be one of \"auto\", \"exact\", \"local\", \"circulant\", not \"fast\""),
    list(quote(simulate(fit, newdata = f$cells, nmax = 0)),
         "`nmax` must be NULL or a number of at least 1, not 0"),
    list(quote(simulate(fit, newdata = scattered, method = "circulant")),
         "method = \"circulant\" needs cells on a regular grid of two projected coordinates; these are not: use method = \"exact\" or \"local\""),
    list(quote(simulate(fit, newdata = f$cells, method = "exact", nmax = 10)),
         "`nmax` serves method = \"local\" and \"circulant\" (to condition by local kriging), not \"exact\""),
    list(quote(simulate(vecchia, newdata = f$cells, method = "exact")),
         "a Vecchia fit simulates with method = \"local\" (its data are too many for one factor), not \"exact\""),
    list(quote(simulate(fit, newdata = f$cells, nmx = 30)),
         "simulate() takes no argument `nmx`; its arguments are: nsim, seed, newdata, conditional, nmax, method, noise_free, trend"),
    list(quote(simulate(fit, 3, 4, f$cells, TRUE, NULL, "auto", FALSE, "global", 30)),
         "simulate() takes no argument without a name; its arguments are: nsim, seed, newdata, conditional, nmax, method, noise_free, trend"),
    list(quote(simulate(fit, newdata = f$cells, nmax = 5, trend = "gls")),
         "`trend` must be \"global\" (the fit's GLS trend) or \"local\" (re-estimated in each neighbourhood), not \"gls\""),
    list(quote(simulate(fit, newdata = f$cells[, "x", drop = FALSE])),
         "`newdata` lacks the coordinate column \"y\" of the fit; its columns are: x"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  withr::with_options(list(tavo.memory_limit = 1e5), {
    expect_error(simulate(fit, 1000, newdata = f$cells),
                 "the simulation needs about 812 kB of memory, more than the 97.7 kB available; try method = \"local\" (with `nmax`), or fewer cells or draws at a time",
                 fixed = TRUE)
  })
  # each thread's local system grows with the square of nmax
  grid <- expand.grid(x = seq(0, 1, length.out = 60), y = seq(0, 1, length.out = 50))
  withr::with_options(list(tavo.memory_limit = 5e7, tavo.threads = 1), {
    expect_error(simulate(fit, 1, newdata = grid, nmax = 3000),
                 "the simulation needs about 69 MB of memory, more than the 47.7 MB available; try a smaller `nmax`, or fewer cells or draws at a time",
                 fixed = TRUE)
    expect_identical(dim(sim_draws(simulate(fit, 1, newdata = grid, nmax = 30))), c(3000L, 1L))
  })
  # cells times draws beyond 2^31 are counted without overflow
  withr::with_options(list(tavo.memory_limit = 1e9), {
    expect_error(simulate(fit, 1e8, newdata = f$cells, method = "local"),
                 "the simulation needs about 55.9 GB of memory, more than the 954 MB available; try a smaller `nmax`, or fewer cells or draws at a time",
                 fixed = TRUE)
  })
})

test_that("an embedding with negative eigenvalues is said so, and auto picks a method", {
  cells <- expand.grid(x = seq(0, 1, by = 0.1), y = seq(0, 1, by = 0.1))
  fit <- kriging_fit(z ~ 1, data.frame(x = 0.5, y = 0.5, z = 1), sill = 1, range = 3,
                     model = "gaussian")
  expect_warning(simulate(fit, 2, seed = 1, newdata = cells, method = "circulant",
                          conditional = FALSE, noise_free = TRUE),
                 "^the circulant embedding of the covariance is not positive definite on this grid: [0-9.e-]+% of its spectrum was set to 0")
  choose <- function(...) TAVO:::.choose_simulation(fit, "auto", ...)
  lattice <- list()
  expect_identical(choose(100, NULL, lattice), "exact")
  expect_identical(choose(100, 20, lattice), "local")
  expect_identical(choose(5000, NULL, lattice), "circulant")
  expect_identical(choose(5000, NULL, NULL), "local")
  vecchia <- fit
  vecchia$vecchia <- list(neighbours = 30, kind = "vecchia")
  expect_identical(TAVO:::.choose_simulation(vecchia, "auto", 100, NULL, lattice), "local")
})
