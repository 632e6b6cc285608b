# Three random 4 x 4 slices, not symmetric, and four weights.
set.seed(2)
w <- rnorm(4)
C <- array(rnorm(4 * 4 * 3), c(4, 4, 3))
X <- matrix(runif(8), 4)
quad <- function(V) drop(t(w) %*% V %*% w)

test_that("Tavovar is the product of one plus each slice, minus one", {
  V <- (1 + C[, , 1]) * (1 + C[, , 2]) * (1 + C[, , 3]) - 1
  expect_equal(Tavovar(w, C), quad(V), tolerance = 1e-12)
  expect_equal(Tavovar(w, C[, , 1, drop = FALSE]), quad(C[, , 1]), tolerance = 1e-12)
  expect_identical(Tavovar(w, array(0, c(4, 7, 0))), 0)
})

test_that("Tavovar is the sum of Tavoidx over all non-empty sets of slices", {
  subsets <- unlist(lapply(1:3, function(r) combn(3, r, simplify = FALSE)), recursive = FALSE)
  total <- sum(vapply(subsets, function(s) Tavoidx(w, s, X, C), numeric(1)))
  expect_equal(Tavovar(w, C), total, tolerance = 1e-12)
})

test_that("Tavoidx multiplies the listed slices, repeated or empty", {
  expect_equal(Tavoidx(w, c(1, 3), X, C), quad(C[, , 1] * C[, , 3]), tolerance = 1e-12)
  expect_equal(Tavoidx(w, c(3, 1), X, C), Tavoidx(w, c(1, 3), X, C), tolerance = 1e-12)
  expect_equal(Tavoidx(w, c(2, 2), X, C), quad(C[, , 2]^2), tolerance = 1e-12)
  expect_equal(Tavoidx(w, numeric(0), X, C), sum(w)^2, tolerance = 1e-12)
  # only the number of rows of the points is read
  expect_identical(Tavoidx(w, 2, X, C), Tavoidx(w, 2, matrix(0, 4, 1), C))
})

test_that("slice numbers are truncated toward zero after subtracting one", {
  first <- Tavoidx(w, 1, X, C)
  for (t in c(1.7, 0.5)) expect_identical(Tavoidx(w, t, X, C), first)
  expect_identical(Tavoidx(w, 3.9, X, C), Tavoidx(w, 3, X, C))
  for (t in list(0, -0.5, 4, NaN, Inf, -Inf, 2^40, -2^40, c(1, 0))) {
    expect_arma_error(Tavoidx(w, t, X, C), "Cube::slice(): index out of bounds", info = deparse(t))
  }
})

test_that("each failure carries its message", {
  expect_arma_error(Tavovar(w, array(1, c(4, 3, 2))),
                    "addition: incompatible matrix dimensions: 4x4 and 4x3")
  expect_arma_error(Tavoidx(w, 1, X, array(1, c(3, 3, 1))),
                    "element-wise multiplication: incompatible matrix dimensions: 4x4 and 3x3")
  expect_arma_error(Tavovar(w[1:3], C),
                    "matrix multiplication: incompatible matrix dimensions: 1x3 and 4x4")
  expect_arma_error(Tavoidx(w, 1, X[1:3, ], C[1:3, 1:3, ]),
                    "matrix multiplication: incompatible matrix dimensions: 1x4 and 3x3")
  expect_arma_error(Tavovar(w, array(0, c(65536, 0, 0))),
                    "Mat::init(): requested size is too large")
  expect_arma_error(Tavoidx(w, numeric(0), matrix(0, 65536, 0), C),
                    "Mat::init(): requested size is too large")
})
