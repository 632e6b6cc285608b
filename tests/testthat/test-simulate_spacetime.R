# simulate() of space-time fits: the draws' moments against the model and the
# kriging covariance computed here from the matrices, the data honoured, the
# neighbour search in the scaled metric, threads, classes and refusals.

# 16 data and a lattice of 4 x 3 sites x 4 times; a sum of a separable and a
# metric structure. The data lie on lattice nodes (which are then not
# cells), where circulant draws are exact, or scattered (`on_nodes = FALSE`).
st_sim_fixture <- function(nugget = 0.2, on_nodes = TRUE) {
  set.seed(5)
  lattice <- expand.grid(x = seq(0, 6, by = 2), y = seq(0, 4, by = 2), t = 0:3)
  nodes <- sample(nrow(lattice), 16)
  data <- if (on_nodes) lattice[nodes, ] else
    data.frame(x = runif(16, 0, 6), y = runif(16, 0, 4), t = runif(16, 0, 3))
  data$z <- sin(data$x) + data$t / 3 + rnorm(16, sd = 0.3)
  cells <- if (on_nodes) lattice[-nodes, ] else lattice
  cov <- tavo_cov("exponential", 1, 5, on = "space") * tavo_cov("exponential", 1, 2, on = "time") +
    tavo_cov("spherical", 0.5, 6, on = "joint", stani = 3)
  if (nugget > 0) cov <- cov + tavo_cov("nugget", nugget, on = "joint")
  fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = cov, fixed = TRUE, nugget = FALSE)
  list(data = data, cells = cells, fit = fit)
}

st_draws <- function(s) unname(as.matrix(as.data.frame(s)[grep("^sim[0-9]+$", names(s))]))

# The largest difference between the draws' covariance and S, in standard
# errors of a covariance estimated from `n` draws.
covariance_z <- function(draws, S) {
  se <- sqrt((S^2 + outer(diag(S), diag(S))) / ncol(draws))
  max(abs(stats::cov(t(draws)) - S) / se)
}

# The model's covariance of measurements at the cells, and the kriging
# covariance given the data (with the ordinary trend's share).
st_model_covariance <- function(fit, cells) {
  P <- as.matrix(cells[, c("x", "y", "t")])
  Kov(P, P, fit$cov, TRUE) + diag(fit$nugget, nrow(P))
}

st_kriging_covariance <- function(fit, cells) {
  X <- fit$points
  P <- as.matrix(cells[, c("x", "y", "t")])
  C <- Kov(X, X, fit$cov, TRUE) + diag(fit$nugget, nrow(X))
  k <- t(Kov(X, P, fit$cov))
  Ci <- solve(C)
  ones <- matrix(1, nrow(X), 1)
  U <- 1 - t(ones) %*% Ci %*% k
  st_model_covariance(fit, cells) - t(k) %*% Ci %*% k + t(U) %*% U / drop(t(ones) %*% Ci %*% ones)
}

test_that("unconditional and conditional draws have the model's and the kriging moments, by every method", {
  f <- st_sim_fixture()
  N <- 3000
  model <- st_model_covariance(f$fit, f$cells)
  kriged <- st_kriging_covariance(f$fit, f$cells)
  p <- predict(f$fit, f$cells)
  # local draws from every datum and cell have the exact law
  for (method in c("exact", "local", "circulant")) {
    nmax <- if (method == "local") 100
    free <- st_draws(simulate(f$fit, N, seed = 1, newdata = f$cells, conditional = FALSE,
                              method = method, nmax = nmax))
    expect_lt(covariance_z(free, model), 5.5, label = method)
    given <- st_draws(simulate(f$fit, N, seed = 2, newdata = f$cells, method = method, nmax = nmax))
    expect_lt(max(abs(rowMeans(given) - p$pred) / (p$se / sqrt(N))), 5, label = method)
    expect_lt(covariance_z(given, kriged), 5.5, label = method)
  }
})

test_that("circulant draws given data off the lattice have close kriging moments on a fine lattice", {
  # a datum off the nodes is drawn from the simple kriging of the 4 x 4 x 4
  # nodes around it: close when the spacings are small beside the ranges
  f <- st_sim_fixture(on_nodes = FALSE)
  cells <- expand.grid(x = 0:6, y = 0:4, t = seq(0, 3, by = 0.5))
  N <- 3000
  p <- predict(f$fit, cells)
  given <- st_draws(simulate(f$fit, N, seed = 2, newdata = cells, method = "circulant"))
  expect_lt(max(abs(rowMeans(given) - p$pred) / (p$se / sqrt(N))), 5)
  expect_lt(max(abs(apply(given, 1, stats::var) / p$se^2 - 1) / sqrt(2 / N)), 5)
})

test_that("exact and circulant draws given the data agree in distribution", {
  f <- st_sim_fixture(nugget = 0.05)
  N <- 3000
  exact <- st_draws(simulate(f$fit, N, seed = 3, newdata = f$cells, method = "exact"))
  lattice <- st_draws(simulate(f$fit, N, seed = 4, newdata = f$cells, method = "circulant"))
  E <- stats::cov(t(exact))
  se <- sqrt(2 * (E^2 + outer(diag(E), diag(E))) / N)
  expect_lt(max(abs(stats::cov(t(lattice)) - E) / se), 5.5)
  expect_lt(max(abs(rowMeans(lattice) - rowMeans(exact)) / sqrt(2 * diag(E) / N)), 5)
})

test_that("without a nugget the draws at the data's places and times are the data", {
  f <- st_sim_fixture(nugget = 0, on_nodes = FALSE)
  on_cells <- f$cells[c(3, 17, 30, 44), ]
  on_cells$z <- c(0.3, -1, 2, 0.5)
  data <- rbind(f$data, on_cells)
  fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = f$fit$cov, fixed = TRUE,
                  nugget = FALSE)
  for (method in c("exact", "local", "circulant")) {
    s <- st_draws(simulate(fit, 6, seed = 1, newdata = f$cells, method = method))
    expect_equal(s[c(3, 17, 30, 44), ], matrix(on_cells$z, 4, 6), tolerance = 1e-6, label = method)
    expect_gt(min(apply(s[-c(3, 17, 30, 44), ], 1, stats::sd)), 0.01)
  }
})

test_that("local draws find their neighbours in sqrt(h^2 + (stani u)^2)", {
  # times far apart in the metric (stani 10): a search by the unscaled lag
  # would take the cells at the next time, nearly independent, before the
  # neighbours in space, and miss the spatial covariance by ~20 standard errors
  cells <- expand.grid(x = 0:5, y = 0:5, t = 0:3)
  data <- data.frame(x = c(0.5, 3.5, 2, 4), y = c(0.5, 1, 3, 4), t = c(0.5, 1, 2, 3), z = c(0, 1, 3, 2))
  fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, fixed = TRUE, nugget = FALSE,
                  cov = tavo_cov("exponential", 1, 3, on = "joint", stani = 10))
  draws <- st_draws(simulate(fit, 4000, seed = 2, newdata = cells, conditional = FALSE,
                             method = "local", nmax = 4))
  expect_lt(covariance_z(draws, st_model_covariance(fit, cells)), 7)
})

test_that("the draws are the same on any number of threads", {
  f <- st_sim_fixture()
  big <- expand.grid(x = 1:40, y = 1:40, t = 1:30)
  free <- tavo_fit(z ~ 1, f$data, coords = ~ x + y, time = ~ t, fixed = TRUE, nugget = FALSE,
                   cov = tavo_cov("exponential", 1, 4, on = "joint", stani = 2) +
                     tavo_cov("nugget", 0.1, on = "joint"))
  cases <- list(
    exact = list(f$fit, f$cells, 12, TRUE),
    local = list(f$fit, f$cells, 12, TRUE),
    circulant = list(f$fit, f$cells, 40, TRUE),           # pairs of draws side by side
    circulant = list(free, big, 2, FALSE))                # one large torus over the threads
  old <- tavo_threads()
  on.exit(tavo_threads(old))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    draw <- function(threads) {
      tavo_threads(threads)
      simulate(case[[1]], case[[3]], seed = 9, newdata = case[[2]], conditional = case[[4]],
               method = names(cases)[i], nmax = if (names(cases)[i] == "local") 8)
    }
    expect_identical(draw(1), draw(6), label = names(cases)[i])
  }
})

test_that("spacetime's classes come back with the draws, equal to a data frame's", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 1:5]
  cov <- tavo_cov("exponential", 80, 3e5, on = "joint", stani = 1e5)
  fit <- tavo_fit(PM10 ~ 1, d, cov = cov, fixed = TRUE)
  sites <- sp::SpatialPoints(sp::coordinates(d@sp)[c(2, 10, 30), ] + 20000,
                             proj4string = d@sp@proj4string)
  times <- spacetime::index(d@time)[c(2, 4)]
  full <- spacetime::STF(sites, times)
  irregular <- spacetime::STI(sites, times[c(1, 2, 2)])
  frame <- as.data.frame(spacetime::STFDF(sites, times, data.frame(k = 1:6)))
  frame_fit <- tavo_fit(PM10 ~ 1, as.data.frame(d), coords = ~ coords.x1 + coords.x2, time = ~ time,
                        cov = cov, fixed = TRUE)
  by_frame <- simulate(frame_fit, 3, seed = 1, newdata = frame)
  expect_s3_class(by_frame, "data.frame")
  expect_identical(names(by_frame), c(names(frame), "sim1", "sim2", "sim3"))
  # the data's proj4 CRS is read with a warning of GDAL's
  by_class <- suppressWarnings(simulate(fit, 3, seed = 1, newdata = full))
  expect_s4_class(by_class, "STFDF")
  expect_identical(names(by_class@data), c("sim1", "sim2", "sim3"))
  expect_equal(as.matrix(by_class@data), as.matrix(by_frame[c("sim1", "sim2", "sim3")]),
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_s4_class(suppressWarnings(simulate(fit, 2, seed = 1, newdata = irregular, method = "local")),
                  "STIDF")
})

test_that("space-time simulation refuses what it cannot do, in words", {
  f <- st_sim_fixture(on_nodes = FALSE)
  scattered <- f$data[c("x", "y", "t")]
  expect_error(simulate(f$fit, 2, newdata = scattered, method = "circulant"),
               paste0("method = \"circulant\" needs cells on a regular grid in space and time ",
                      "(regular x and y, equally spaced times); these are not: use method = ",
                      "\"exact\" or \"local\""), fixed = TRUE)
  uneven <- f$cells
  uneven$t[uneven$t == 3] <- 3.3
  expect_error(simulate(f$fit, 2, newdata = uneven, method = "circulant"),
               "needs cells on a regular grid in space and time", fixed = TRUE)
  # a datum far away stretches the lattice beyond any memory
  far <- rbind(f$data, data.frame(x = 1e9, y = 1, t = 1, z = 0))
  far_fit <- tavo_fit(z ~ 1, far, coords = ~ x + y, time = ~ t, cov = f$fit$cov, fixed = TRUE,
                      nugget = FALSE)
  expect_error(simulate(far_fit, 2, newdata = f$cells, method = "circulant"),
               paste0("the lattice spans the cells and the data sites (500000001 x 3 x 4 nodes): ",
                      "try method = \"local\""), fixed = TRUE)
  anisotropic <- tavo_fit(z ~ 1, f$data, coords = ~ x + y, time = ~ t, fixed = TRUE,
                          cov = tavo_cov("exponential", 1, 5, on = "space", anisotropy = c(30, 0.5)) *
                            tavo_cov("exponential", 1, 2, on = "time"))
  message <- paste0("local space-time draws search neighbours in sqrt(h^2 + (stani u)^2), which ",
                    "needs isotropic spatial structures: use method = \"exact\" (or \"circulant\" ",
                    "without `nmax`)")
  expect_error(simulate(anisotropic, 2, newdata = f$cells, method = "local"), message, fixed = TRUE)
  expect_error(simulate(anisotropic, 2, newdata = f$cells, method = "circulant", nmax = 5), message,
               fixed = TRUE)
  expect_equal(dim(st_draws(simulate(anisotropic, 2, seed = 1, newdata = f$cells, method = "circulant"))),
               c(nrow(f$cells), 2))
})
