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
    expect_error(kernel(c(1, 2, 3), c(4, 5, 6, 7)), "as_scalar(): incompatible dimensions",
                 fixed = TRUE)
    expect_error(kernel(numeric(), 1), "as_scalar(): incompatible dimensions", fixed = TRUE)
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

test_that("the distance kernels take vectors, matrices and arrays of distances, entry by entry", {
  # ordinary distances and the limits of the special functions
  h <- c(0, -0, 0.7, 3, 1e-300, 5e-324, 1e-3, 30, 1000, 2000, -1000, -2, Inf, -Inf, NaN, NA)
  kernels <- list(
    square = function(h) square_kernel(h, 2.1),
    triangular = function(h) triangular_kernel(h, 2.1, 1.3),
    exp = function(h) exp_kernel(h, 2.1, 1.3),
    exp_zero_range = function(h) exp_kernel(h, 1, 0),
    gaussian = function(h) gaussian_kernel(h, 2.1, 1.3),
    spherical = function(h) spherical_kernel(h, 2.1, 1.3),
    matern = function(h) matern_kernel(h, 1.7, 2.1, 1.3),
    matern_half = function(h) matern_kernel(h, 0.5, 1, 1),
    matern_large = function(h) matern_kernel(h, 150, 1, 1),
    matern_gamma_overflow = function(h) matern_kernel(h, 200, 1, 1),
    multilog = function(h) multilog_kernel(h, 0.4),
    multilog_no_shift = function(h) multilog_kernel(h, 0),
    spline = function(h) nat_cubic_spline_kernel(h, 0.4),
    thin_plate = function(h) thin_plate_kernel(h, 0.4),
    thin_plate_no_shift = function(h) thin_plate_kernel(h, 0)
  )
  shaped <- list(
    vector = h,
    named = setNames(h, paste0("d", seq_along(h))),
    matrix = matrix(h, 4, dimnames = list(letters[1:4], NULL)),
    array = array(h, c(2, 4, 2)),
    integer = c(0L, 3L, NA, -2L),
    logical = c(TRUE, FALSE, NA),
    empty = numeric(0),
    empty_matrix = matrix(numeric(0), 0, 3)
  )
  for (name in names(kernels)) {
    kernel <- kernels[[name]]
    for (shape in names(shaped)) {
      x <- shaped[[shape]]
      one_by_one <- vapply(as.vector(x), kernel, 0)
      expected <- x
      storage.mode(expected) <- "double"
      expected[] <- one_by_one
      expect_identical(kernel(x), expected, label = paste(name, shape))
    }
  }
})

test_that("a long vector of distances gives the values of the single-number routine", {
  # long enough for the parallel loop and for several blocks between polls
  h <- seq(0, 40, length.out = 2e5 + 3)
  expect_identical(exp_kernel(h, 2, 0.3), vapply(h, exp_kernel, 0, scale = 2, range = 0.3))
  expect_identical(matern_kernel(h[1:30000], 0.7, 1, 2),
                   vapply(h[1:30000], matern_kernel, 0, smoothness = 0.7, sigma = 1, range = 2))
})

test_that("vectors of distances keep the single-number routine's checks of the parameters", {
  cases <- list(
    list(quote(exp_kernel(1:3, c(1, 2), 1)), "Expecting a single value: [extent=2]."),
    list(quote(matern_kernel(1:3, 0.5, 1, numeric(0))), "Expecting a single value: [extent=0]."),
    list(quote(spherical_kernel(c(1, 2), "1", 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    # what is not numeric or logical goes to the single-number routine
    list(quote(exp_kernel(c("1", "2"), 1, 1)), "Expecting a single value: [extent=2]."),
    list(quote(exp_kernel(factor(c("a", "b")), 1, 1)), "Expecting a single value: [extent=2]."),
    list(quote(exp_kernel(NULL, 1, 1)), "Expecting a single value: [extent=0]."),
    list(quote(exp_kernel(list(1, 2), 1, 1)), "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    expect_identical(tryCatch(eval(case[[1]]), error = conditionMessage), case[[2]],
                     label = deparse(case[[1]]))
  }
  # a single number, whatever its shape, is the single-number routine's
  expect_identical(exp_kernel(matrix(1), 1, 1), exp(-1))
  # the routine itself refuses an unknown kernel and a distance of another type
  expect_error(.Call(TAVO:::`_TAVO_distance_kernel_values`, 10L, c(1, 2), 1, 1, 1),
               "distance kernel code must be 1 to 9, not 10", fixed = TRUE)
  expect_error(.Call(TAVO:::`_TAVO_distance_kernel_values`, 3L, c("1", "2"), 1, 1, 1),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
})
