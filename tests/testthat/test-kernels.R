# Each case: a call and the value it must give. Values that the arithmetic gives
# exactly are compared exactly; the Bessel and Gamma functions within 1e-12.
expect_kernel_cases <- function(cases, tolerance = 0, envir = parent.frame()) {
  for (case in cases) {
    value <- eval(case[[1]], envir)
    label <- deparse(case[[1]])
    if (tolerance == 0) {
      expect_identical(value, case[[2]], label = label)
    } else {
      expect_equal(value, case[[2]], tolerance = tolerance, label = label)
    }
  }
}

test_that("the vector kernels give their worked values", {
  expect_kernel_cases(list(
    list(quote(linear_kernel(c(1, 2, 3), c(4, 5, 6), 2)), 64),
    list(quote(linear_kernel(numeric(), numeric(), 2)), 0),
    list(quote(polynomial_kernel(c(1, 2, 3), c(4, 5, 6), 1, 1, 2)), 1089),
    list(quote(polynomial_kernel(c(1, 2, 3), c(4, 5, 6), 1, -40, 0.5)), NaN),
    list(quote(polynomial_kernel(c(1, 2), c(-1, 0.5), 2, 1, 0)), 1)  # 0^0
  ))
})

test_that("the vector kernels use the whole of long vectors", {
  # beyond 32 elements the inner product goes to BLAS
  x <- seq(0.5, 50, by = 0.5)
  y <- rev(x)
  expect_equal(linear_kernel(x, y, 3), 3 * sum(x * y), tolerance = 1e-14)
  expect_equal(polynomial_kernel(x, y, 0.001, 2, 1.5), (2 + 0.001 * sum(x * y))^1.5,
               tolerance = 1e-14)
})

test_that("vectors of different lengths fail with the library's message", {
  for (kernel in list(function(x, y) linear_kernel(x, y, 2),
                      function(x, y) polynomial_kernel(x, y, 1, 1, 2))) {
    expect_arma_error(kernel(c(1, 2, 3), c(4, 5, 6, 7)), "as_scalar(): incompatible dimensions")
    expect_arma_error(kernel(numeric(), 1), "as_scalar(): incompatible dimensions")
  }
  # the check also writes its own line to R's error console
  console <- capture.output(try(linear_kernel(1:3, 1:4, 2), silent = TRUE), type = "message")
  expect_identical(console, c("", "error: as_scalar(): incompatible dimensions"))
})

test_that("the distance kernels give their worked values", {
  expect_kernel_cases(list(
    list(quote(square_kernel(3, 2)), 18),
    list(quote(triangular_kernel(1, 2, 3)), 4),
    list(quote(triangular_kernel(0, 2, 3)), 6),      # scale times range
    list(quote(triangular_kernel(4, 2, 3)), 0),
    list(quote(triangular_kernel(NaN, 2, 3)), 0),
    list(quote(exp_kernel(1, 2, 0.5)), 2 * exp(-2)),
    list(quote(exp_kernel(0, 1.5, -3)), 1.5),
    list(quote(exp_kernel(0, 1.5, 0)), NaN),
    list(quote(gaussian_kernel(2, 3, 4)), 3 * exp(-1)),  # the range is not squared
    list(quote(spherical_kernel(1, 2, 2)), 5 / 8),
    list(quote(spherical_kernel(2, 2, 2)), 0),        # a distance equal to the range is outside
    list(quote(spherical_kernel(0, 1.5, 3)), 1.5),
    list(quote(spherical_kernel(-2, 2, 2)), 4),
    list(quote(spherical_kernel(NaN, 2, 2)), 0),
    list(quote(matern_kernel(0, 1.5, 2, 1)), 1),      # 1 at distance 0, not sigma^2
    list(quote(matern_kernel(1, 0, 2, 1)), 1),
    list(quote(matern_kernel(1, -1, 2, 1)), 1),
    list(quote(matern_kernel(1, 1.5, 2, -1)), 1),
    list(quote(matern_kernel(NaN, 1.5, 2, 1)), 1),
    list(quote(multilog_kernel(3, 4)), log(25)),
    list(quote(nat_cubic_spline_kernel(3, 4)), 25^(2 / 3)),
    list(quote(thin_plate_kernel(3, 4)), 25 * log(25))
  ))
  expect_kernel_cases(tolerance = 1e-12, list(
    list(quote(matern_kernel(1, 0.5, 2, 1)), 4 * exp(-sqrt(2)))
  ))
})

test_that("the distance kernels compute their formulas in the documented order", {
  h <- 0.7; s <- 2.1; r <- 1.3; c0 <- 0.4
  a <- h * h + c0 * c0
  expect_kernel_cases(list(
    list(quote(square_kernel(h, s)), h * (s * h)),
    list(quote(triangular_kernel(h, s, r)), (r - h) * s),
    list(quote(exp_kernel(h, s, r)), exp((-h) / r) * s),
    list(quote(gaussian_kernel(h, s, r)), exp(((-h) * h) / r) * s),
    list(quote(spherical_kernel(h, s, r)),
         ((h * ((0.5 * h) * h)) / (r * (r * r)) + (1.0 - (1.5 * h) / r)) * s),
    list(quote(multilog_kernel(h, c0)), log(a)),
    list(quote(nat_cubic_spline_kernel(h, c0)), a^0.6666666666666666),
    list(quote(thin_plate_kernel(h, c0)), log(a) * a)
  ))
  u <- sqrt(1.7) * h / r
  expect_equal(matern_kernel(h, 1.7, s, r),
               (s * s + s * s) * u^1.7 * besselK(u + u, 1.7) / gamma(1.7), tolerance = 1e-12)
})

test_that("the special functions' limits give 0, Inf or NaN and R keeps running", {
  skip_if_not_installed("callr")
  # In a child process, so that an abort would fail this test, not the suite.
  values <- callr::r(function() {
    library(TAVO)
    c(exp_underflow = exp_kernel(1000, 1, 1),
      exp_zero_range = exp_kernel(1, 1, 0),
      exp_overflow = exp_kernel(-1000, 1, 1),
      gaussian_underflow = gaussian_kernel(30, 1, 1),
      multilog_at_zero = multilog_kernel(0, 0),
      thin_plate_at_zero = thin_plate_kernel(0, 0),
      multilog_squares_underflow = multilog_kernel(1e-200, 1e-200),
      bessel_underflow = matern_kernel(2000, 0.5, 1, 1),
      bessel_overflow = matern_kernel(1e-3, 150, 1, 1),
      gamma_overflow = matern_kernel(1, 200, 1, 1),
      afterwards = square_kernel(3, 2))
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(values, c(exp_underflow = 0, exp_zero_range = 0, exp_overflow = Inf,
                             gaussian_underflow = 0, multilog_at_zero = NaN,
                             thin_plate_at_zero = NaN, multilog_squares_underflow = NaN,
                             bessel_underflow = 0, bessel_overflow = Inf, gamma_overflow = NaN,
                             afterwards = 18))
})
