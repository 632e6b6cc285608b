# The step-by-step computations of the vignette (Kov() and Tavo(), "what happens inside") on a
# part of the Meuse grid, against a few lines of plain R.

test_that("kriging the Meuse zinc data agrees with plain R on a part of the grid", {
  skip_if_not_installed("sp")
  meuse <- meuse.grid <- NULL
  data(meuse, package = "sp", envir = environment())
  data(meuse.grid, package = "sp", envir = environment())
  sites <- as.matrix(meuse[, c("x", "y")])
  part <- seq(1, nrow(meuse.grid), by = 50)
  cells <- as.matrix(meuse.grid[part, c("x", "y")])
  z <- matrix(log(meuse$zinc))
  scale <- 0.55
  range <- 300
  cov_fn <- function(a, b) exp_kernel(sqrt(sum((a - b)^2)), scale, range)

  K <- Kov(sites, sites, cov_fn, TRUE)
  k <- Kov(cells, sites, cov_fn)
  cross <- sqrt(outer(sites[, 1], cells[, 1], "-")^2 + outer(sites[, 2], cells[, 2], "-")^2)
  expect_equal(K, scale * exp(-as.matrix(dist(sites)) / range), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(k, scale * exp(-cross / range), tolerance = 1e-12, ignore_attr = TRUE)

  # Ordinary kriging: weights from the bordered system [K 1; 1' 0].
  none <- matrix(0, 0, 0)
  ok <- Tavo(z, K, k, none, none, "ordinary", "syminv")
  n <- nrow(sites)
  bordered <- rbind(cbind(K, 1), c(rep(1, n), 0))
  ok_weights <- solve(bordered, rbind(k, 1))[seq_len(n), ]
  expect_equal(ok$L, ok_weights, tolerance = 1e-8)
  expect_equal(ok$Z, crossprod(ok_weights, z), tolerance = 1e-8)
  expect_equal(colSums(ok$L), rep(1, length(part)), tolerance = 1e-10)

  # Universal kriging with the trend 1 + sqrt(dist).
  G <- rbind(1, sqrt(meuse$dist))
  g <- rbind(1, sqrt(meuse.grid$dist[part]))
  uk <- Tavo(z, K, k, G, g, "universal", "syminv")
  bordered <- rbind(cbind(K, t(G)), cbind(G, matrix(0, 2, 2)))
  uk_weights <- solve(bordered, rbind(k, g))[seq_len(n), ]
  expect_equal(uk$L, uk_weights, tolerance = 1e-8)
  expect_equal(uk$Z, crossprod(uk_weights, z), tolerance = 1e-8)

  # The standard error of the example, against the same quadratic form in R.
  se <- sqrt(scale - 2 * colSums(ok$L * k) + colSums(ok$L * (K %*% ok$L)))
  se_plain <- sqrt(diag(scale - 2 * crossprod(ok_weights, k) + crossprod(ok_weights, K %*% ok_weights)))
  expect_equal(se, se_plain, tolerance = 1e-8)
})
