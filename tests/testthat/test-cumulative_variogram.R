abs_distance <- function(x, y) abs(x - y)[1]
euclidean <- function(x, y) sqrt(sum((x - y)^2))

test_that("two points give the worked variogram", {
  v <- cumulative_variogram(matrix(c(1, 3)), matrix(c(0, 2)), abs_distance)
  # pairs (0, 0), (0, 1), (1, 1): distances 0, 2, 0; squared differences 0, 4, 0
  expect_identical(v, list(variogram = matrix(c(0, 0, 2 / 3)), distance = matrix(c(0, 2, 0)),
                           sort = c(0L, 2L, 1L)))
})

test_that("one point is one pair with itself", {
  rec <- recorder(function(x, y) 0.25)
  v <- cumulative_variogram(matrix(5), matrix(c(1, 2), 1), rec$kernel)
  expect_identical(v, list(variogram = matrix(0), distance = matrix(0.25), sort = 0L))
  expect_identical(rec$calls(), calls_of(c(1, 1)))
})

test_that("the distance is asked for every pair in pair order, smaller index first", {
  rec <- recorder()
  cumulative_variogram(matrix(0, 3), numbered_points(3), rec$kernel)
  expect_identical(rec$calls(), calls_of(c(1, 1), c(1, 2), c(1, 3), c(2, 2), c(2, 3), c(3, 3)))
})

test_that("a random variogram agrees with the same computation in R", {
  set.seed(42)
  n <- 9
  xy <- matrix(round(runif(2 * n), 1), n)   # rounded: ties between distances
  z <- rnorm(n)
  v <- cumulative_variogram(cbind(z, 100), xy, euclidean)

  a <- rep(seq_len(n), n:1)
  b <- unlist(lapply(seq_len(n), function(i) i:n))
  d <- mapply(function(i, j) euclidean(xy[i, , drop = FALSE], xy[j, , drop = FALSE]), a, b)
  s <- (z[a] - z[b])^2
  o <- order(d)   # stable: ties in pair order
  expect_identical(v$distance, matrix(d))
  expect_identical(v$sort, o - 1L)
  expect_equal(v$variogram, matrix(0.5 * cumsum(s[o]) / seq_along(o)))
  # only the first column of values is read
  expect_identical(cumulative_variogram(matrix(z), xy, euclidean), v)
})

test_that("equal values give a variogram of zeros", {
  set.seed(3)
  v <- cumulative_variogram(matrix(2, 5), matrix(runif(10), 5), euclidean)
  expect_identical(v$variogram, matrix(0, 15))
})

test_that("NaN and NA distances come after every number, in pair order", {
  # 1-D points 1, 2, 3; pairs (0,0) (0,1) (0,2) (1,1) (1,2) (2,2)
  distance <- function(x, y) if (x[1] == y[1]) c(NA, NaN, NA)[x[1]] else abs(x - y)[1]
  v <- cumulative_variogram(matrix(c(0, 1, 3)), matrix(1:3), distance)
  expect_identical(v$distance, matrix(c(NA, 1, 2, NaN, 1, NA)))
  expect_identical(v$sort, c(1L, 4L, 2L, 0L, 3L, 5L))
  squared <- c(0, 1, 9, 0, 4, 0)[v$sort + 1]
  expect_equal(v$variogram, matrix(0.5 * cumsum(squared) / 1:6))
})

test_that("coordinates without rows fail without a callback", {
  rec <- recorder()
  expect_arma_error(cumulative_variogram(matrix(1, 2), matrix(0, 0, 2), rec$kernel),
                    "Mat::operator(): index out of bounds")
  expect_identical(rec$count(), 0L)
})

test_that("missing values fail at the first pair that needs one, after its callback", {
  cases <- list(
    list(values = matrix(c(1, 2), 2), calls = 3L),   # pair (0, 2) needs row 3
    list(values = matrix(1, 1), calls = 2L),         # pair (0, 1) needs row 2
    list(values = matrix(0, 4, 0), calls = 1L),      # no column
    list(values = matrix(0, 0, 1), calls = 1L))      # no row
  for (case in cases) {
    rec <- recorder()
    expect_arma_error(cumulative_variogram(case$values, numbered_points(4), rec$kernel),
                      "Mat::operator(): index out of bounds")
    expect_identical(rec$count(), case$calls)
  }
})

test_that("failures of the distance function end the computation at once", {
  rec <- recorder(function(x, y) c(1, 2))
  expect_error(cumulative_variogram(matrix(1:3), numbered_points(3), rec$kernel),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_identical(rec$count(), 1L)

  rec <- recorder(function(x, y) if (y[1] == 3) stop("no distance") else 1)
  expect_error(cumulative_variogram(matrix(1:3), numbered_points(3), rec$kernel),
               "Evaluation error: no distance.", fixed = TRUE)
  expect_identical(rec$count(), 3L)
})

test_that("more than 46340 points are refused before any callback", {
  rec <- recorder()
  n <- 46341
  expect_error(cumulative_variogram(matrix(0, n), matrix(0, n, 0), rec$kernel),
               paste("variogram(): coordinates has 46341 rows, but at most 46340 points are",
                     "supported (the pair count must fit a 32-bit integer)"),
               fixed = TRUE)
  expect_identical(rec$count(), 0L)
})
