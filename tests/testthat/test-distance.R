test_that("the weighted power distance sums w * |x - y|^p", {
  expect_identical(weight_pow_dist(c(0, 3), c(1, 1), c(2, 0.5), c(2, 3)), 6)
  set.seed(11)
  n <- 5000
  x <- rnorm(n); y <- rnorm(n); w <- runif(n); p <- runif(n, -0.5, 3)
  expect_equal(weight_pow_dist(x, y, w, p), sum(w * abs(x - y)^p), tolerance = 1e-12)
})

test_that("zero differences, zero and negative exponents follow pow()", {
  cases <- list(
    list(x = c(1, 2), y = c(1, 5), w = c(3, 1), p = c(0, 1), value = 6),  # 0^0 adds w
    list(x = c(1, 2), y = c(1, 5), w = c(2, 1), p = c(-1, 1), value = Inf),
    list(x = c(1, 2), y = c(1, 5), w = c(0, 1), p = c(-1, 1), value = NaN),  # 0 * Inf
    list(x = 1, y = 5, w = 2, p = -2, value = 2 / 16),
    list(x = NaN, y = 5, w = 2, p = 0, value = 2),  # NaN^0 is 1
    list(x = c(NaN, 1), y = c(5, 2), w = c(2, 1), p = c(1, 1), value = NaN)
  )
  for (case in cases) {
    expect_identical(weight_pow_dist(case$x, case$y, case$w, case$p), case$value,
                     label = deparse(case[1:4]))
  }
})

test_that("empty vectors give 0 and vectors of different lengths fail", {
  expect_identical(weight_pow_dist(numeric(), numeric(), numeric(), numeric()), 0)
  expect_error(weight_pow_dist(1:3, 1:3, 1:3, 1:4),
               "weight_pow_dist(): x, y, w and p must have the same length (lengths 3, 3, 3 and 4)",
               fixed = TRUE)
  expect_error(weight_pow_dist(numeric(), 1, numeric(), 2:3),
               "weight_pow_dist(): x, y, w and p must have the same length (lengths 0, 1, 0 and 2)",
               fixed = TRUE)
})

test_that("the result does not depend on the number of threads beyond rounding", {
  skip_if_not_installed("callr")
  # OMP_NUM_THREADS is read when the OpenMP runtime starts, hence child processes.
  in_child <- function(threads) {
    callr::r(function() {
      library(TAVO)
      set.seed(5)
      n <- 10000
      x <- runif(n, -2, 2); y <- runif(n, -2, 2); w <- runif(n); p <- runif(n, 0.1, 3)
      in_index_order <- 0
      for (i in seq_len(n)) in_index_order <- in_index_order + abs(x[i] - y[i])^p[i] * w[i]
      list(long = weight_pow_dist(x, y, w, p), in_index_order = in_index_order,
           short = weight_pow_dist(c(1, 2, 3), c(0, 0, 0), c(1, 10, 100), c(1, 1, 1)))
    }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()),
    env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = as.character(threads)))
  }
  one <- in_child(1)
  four <- in_child(4)
  eight <- in_child(8)
  # one thread adds the terms in index order
  expect_identical(one$long, one$in_index_order)
  expect_equal(four$long, one$long, tolerance = 1e-13)
  # more threads than coordinates: the threads with empty blocks add 0
  expect_identical(c(one$short, four$short, eight$short), c(321, 321, 321))
})

test_that("the distance can be called from inside a kernel", {
  points <- matrix(c(0, 1, 3, 0, 2, 2), 3)
  squared <- function(a, b) weight_pow_dist(a, b, c(1, 1), c(2, 2))
  expect_identical(Kov(points, points, squared, FALSE),
                   matrix(c(0, 5, 13, 5, 0, 4, 13, 4, 0), 3))
})
