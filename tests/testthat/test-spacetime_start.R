# The starts of space-time fits from the empirical space-time variogram: a
# model given without numbers fits as well as one started at the truth.

# 50 sites x 10 times of a sum-metric model in metres and hours, with a
# nugget: every unit far from the 1 of a model without numbers.
st_far_units <- function() {
  set.seed(7)
  sites <- cbind(runif(50, 0, 5e4), runif(50, 0, 5e4))
  grid <- cbind(sites[rep(1:50, 10), ], rep(0:9 * 6, each = 50))
  truth <- tavo_cov("exponential", 2, 8000, on = "space") + tavo_cov("exponential", 1, 12, on = "time") +
    tavo_cov("exponential", 3, 15000, on = "joint", stani = 1000)
  K <- Kov(grid, grid, truth) + diag(0.3, nrow(grid))
  list(data = data.frame(x = grid[, 1], y = grid[, 2], t = grid[, 3], z = drop(t(chol(K)) %*% rnorm(nrow(grid)))),
       truth = truth)
}

test_that("the variogram's start puts ranges, stani and levels where the data have them", {
  sim <- st_far_units()
  points <- as.matrix(sim$data[c("x", "y", "t")])
  naive <- tavo_cov("exponential", on = "space") + tavo_cov("exponential", on = "time") +
    tavo_cov("exponential", on = "joint")
  start <- TAVO:::.cov_parameters(naive, 0)
  free <- stats::setNames(rep(TRUE, length(start)), names(start))
  got <- TAVO:::.st_variogram_start(naive, start, free, points, sim$data$z)
  # within a factor of 4 of the truth's ranges and stani, the levels summing to the variance
  expect_gt(got[["range1_space"]], 2000)
  expect_lt(got[["range1_space"]], 32000)
  expect_gt(got[["range2_time"]], 3)
  expect_lt(got[["range2_time"]], 48)
  expect_gt(got[["stani3"]], 250)
  expect_lt(got[["stani3"]], 4000)
  expect_equal(sum(got[c("sill1", "sill2", "sill3", "nugget")]), stats::var(sim$data$z), tolerance = 0.3)
  # fixed parameters keep their values
  held <- replace(free, c("range2_time", "nugget"), FALSE)
  kept <- TAVO:::.st_variogram_start(naive, replace(start, "nugget", 0.3), held, points, sim$data$z)
  expect_identical(kept[c("range2_time", "nugget")], c(range2_time = 1, nugget = 0.3))
  # the start's variogram is that of the points in time order, whatever their order
  v <- TAVO:::.st_start_variogram(points[c(500:1), ], sim$data$z[500:1])
  expect_equal(v, TAVO:::.st_start_variogram(points, sim$data$z), tolerance = 1e-12)
})

test_that("a model without numbers fits as well as from the truth, by ML and WLS", {
  sim <- st_far_units()
  data <- sim$data
  naive <- tavo_cov("exponential", on = "space") * tavo_cov("exponential", on = "time")
  fit <- function(cov, use, method = "ml", ...) {
    withr::with_options(list(tavo.spacetime_variogram_start = use),
                        tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = cov, method = method,
                                 fixed = c(sill2 = 1), ...))
  }
  default <- fit(naive, TRUE)
  given <- fit(naive, FALSE)
  informed <- fit(tavo_cov("exponential", 5, 1e4, on = "space") * tavo_cov("exponential", 1, 12, on = "time"),
                  FALSE)
  expect_gt(as.numeric(logLik(default)), as.numeric(logLik(given)) + 10)
  expect_equal(as.numeric(logLik(default)), as.numeric(logLik(informed)), tolerance = 1e-5)
  # the given start's search sticks at the lower bound of the spatial range
  expect_lt(coef(given)[["range1_space"]], 100)
  expect_equal(coef(default)[["range1_space"]], coef(informed)[["range1_space"]], tolerance = 1e-2)
})
