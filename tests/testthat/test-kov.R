test_that("the general mode calls the kernel for every pair, row by row of the result", {
  rec <- recorder(function(x, y) 10 * x[1] + y[1])
  K <- Kov(numbered_points(3), numbered_points(2), rec$kernel)
  # K[i, j] = kernel(point j of x_points, point i of y_points)
  expect_identical(K, outer(1:2, 1:3, function(i, j) 10 * j + i))
  expect_identical(rec$calls(), calls_of(c(1, 1), c(2, 1), c(3, 1), c(1, 2), c(2, 2), c(3, 2)))
})

test_that("the symmetric mode calls the upper triangle row by row, each row from its diagonal", {
  rec <- recorder(function(x, y) 10 * x[1] + y[1])
  K <- Kov(numbered_points(4), numbered_points(4), rec$kernel, TRUE)
  expect_identical(rec$calls(), calls_of(c(1, 1), c(1, 2), c(1, 3), c(1, 4), c(2, 2), c(2, 3),
                                         c(2, 4), c(3, 3), c(3, 4), c(4, 4)))
  lower <- pmin(row(K), col(K))
  upper <- pmax(row(K), col(K))
  expect_identical(K, 10 * lower + upper)

  general <- recorder()
  Kov(numbered_points(4), numbered_points(4), general$kernel)
  expect_identical(general$count(), 16L)
})

test_that("the two modes differ above the diagonal for a kernel that is not symmetric", {
  X <- numbered_points(4)
  difference <- function(x, y) x[1] - y[1]
  general <- Kov(X, X, difference)
  symmetric <- Kov(X, X, difference, TRUE)
  i <- row(general)
  j <- col(general)
  expect_identical(general, j - i + 0)
  expect_identical(symmetric, pmin(i, j) - pmax(i, j) + 0)
  expect_identical(general[i >= j], symmetric[i >= j])
  # With a symmetric kernel both modes give the same matrix
  gauss <- function(x, y) exp(-sum((x - y)^2))
  Y <- matrix(c(0.3, 1.2, 2, 0.5, 0, 1), 3)
  expect_identical(Kov(Y, Y, gauss), Kov(Y, Y, gauss, TRUE))
})

test_that("empty point sets give empty matrices without calling the kernel", {
  rec <- recorder()
  none <- matrix(0, 0, 2)
  for (symmetric in c(FALSE, TRUE)) {
    expect_identical(Kov(numbered_points(3), none, rec$kernel, symmetric), matrix(0, 0, 3))
    expect_identical(Kov(none, none, rec$kernel, symmetric), matrix(0, 0, 0))
  }
  expect_identical(Kov(none, numbered_points(2), rec$kernel), matrix(0, 2, 0))
  expect_identical(rec$count(), 0L)
})

test_that("the symmetric mode fails where x_points runs out of points", {
  rec <- recorder()
  expect_arma_error(Kov(matrix(0, 0, 2), numbered_points(2), rec$kernel, TRUE),
                    "Mat::row(): index out of bounds")
  expect_identical(rec$count(), 0L)

  # Two points of x_points against four of y_points: the pairs (0, 0) and
  # (0, 1) are computed, then (0, 2) has no column
  expect_arma_error(Kov(numbered_points(2), numbered_points(4), rec$kernel, TRUE),
                    "Mat::operator(): index out of bounds")
  expect_identical(rec$calls(), calls_of(c(1, 1), c(1, 2)))
})

test_that("the symmetric mode refuses more points in x_points than in y_points", {
  rec <- recorder()
  e <- expect_error(Kov(numbered_points(3), numbered_points(2), rec$kernel, TRUE),
                    "Kov(): in symmetric mode x_points (3 rows) may not have more rows than y_points (2 rows)",
                    fixed = TRUE)
  expect_s3_class(e, "std::invalid_argument")
  expect_identical(rec$count(), 0L)
})

test_that("a kernel failing on its fifth call leaves no result after four calls of the first row", {
  rec <- recorder(function(x, y) if (x[1] == 5) stop("bad point") else 1)
  expect_error(K <- Kov(numbered_points(6), numbered_points(2), rec$kernel),
               "Evaluation error: bad point.", fixed = TRUE)
  expect_false(exists("K", inherits = FALSE))
  expect_identical(rec$calls(), calls_of(c(1, 1), c(2, 1), c(3, 1), c(4, 1), c(5, 1)))
})

test_that("each point keeps its own number of coordinates", {
  dims <- list()
  kernel <- function(x, y) {
    dims[[length(dims) + 1]] <<- list(dim(x), dim(y))
    sum(x) + sum(y)
  }
  X <- matrix(1:4, 2)     # 2 coordinates
  Y <- matrix(1:3, 1)     # 3 coordinates
  expect_identical(Kov(X, Y, kernel), matrix(c(4 + 6, 6 + 6), 1))
  expect_identical(dims, rep(list(list(c(1L, 2L), c(1L, 3L))), 2))
})

test_that("values are stored as the kernel returns them", {
  values <- c(NA, NaN, -Inf, 1e300)
  kernel <- function(x, y) values[x[1]]
  K <- Kov(numbered_points(4), numbered_points(1), kernel)
  expect_identical(K, matrix(values, 1))
})

test_that("the flag and the matrices are converted as R values", {
  rec <- recorder()
  for (flag in list(NA, 2, 1L)) {
    Kov(numbered_points(2), numbered_points(2), rec$kernel, flag)
  }
  Kov(numbered_points(2), numbered_points(2), rec$kernel, 0)
  expect_identical(rec$count(), 3L * 3L + 4L)

  gauss <- function(x, y) exp(-sum((x - y)^2))
  integers <- matrix(1:6, 3)
  expect_identical(Kov(integers, integers, gauss), Kov(integers + 0, integers + 0, gauss))
  expect_error(Kov(1:3, integers, gauss), "Not a matrix.", fixed = TRUE)
  expect_error(Kov(integers, integers, gauss, c(TRUE, FALSE)),
               "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("a result too large to count fails before any kernel call", {
  rec <- recorder()
  many <- matrix(0, 70000, 0)   # 70000^2 entries exceed a 32-bit count
  expect_error(suppressMessages(capture.output(Kov(many, many, rec$kernel), type = "message")),
               "Mat::init(): requested size is too large", fixed = TRUE)
  expect_identical(rec$count(), 0L)
})
