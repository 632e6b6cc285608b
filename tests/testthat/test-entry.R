test_that("the routines are registered in table order, with their argument counts", {
  routines <- getDLLRegisteredRoutines("TAVO")
  counts <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  # the modelling layer's routines come after them
  expect_identical(counts[c("_TAVO_kriging_system", "_TAVO_kriging_predict", "_TAVO_kriging_cv")],
                   c(`_TAVO_kriging_system` = 4L, `_TAVO_kriging_predict` = 11L,
                     `_TAVO_kriging_cv` = 4L))
  expect_identical(head(counts, 21), c(
    `_TAVO_weight_pow_dist` = 4L, `_TAVO_vector_integrate_kernel` = 5L,
    `_TAVO_integrate_kernel` = 4L, `_TAVO_list_integrate_kernel` = 2L, `_TAVO_Kanova` = 3L,
    `_TAVO_linear_kernel` = 3L, `_TAVO_polynomial_kernel` = 5L, `_TAVO_square_kernel` = 2L,
    `_TAVO_triangular_kernel` = 3L, `_TAVO_exp_kernel` = 3L, `_TAVO_gaussian_kernel` = 3L,
    `_TAVO_spherical_kernel` = 3L, `_TAVO_matern_kernel` = 4L, `_TAVO_multilog_kernel` = 2L,
    `_TAVO_nat_cubic_spline_kernel` = 2L, `_TAVO_thin_plate_kernel` = 2L, `_TAVO_Kov` = 4L,
    `_TAVO_Tavo` = 7L, `_TAVO_Tavoidx` = 4L, `_TAVO_Tavovar` = 2L, `_TAVO_variogram` = 3L))
  modelling <- c(`_TAVO_cov_matrix` = 4L, `_TAVO_distance_kernel_values` = 5L,
                 `_TAVO_variogram_bins` = 5L, `_TAVO_likelihood_terms` = 4L,
                 `_TAVO_kriging_system` = 4L, `_TAVO_kriging_predict` = 11L, `_TAVO_kriging_cv` = 4L,
                 `_TAVO_local_predict` = 12L, `_TAVO_local_cv` = 11L,
                 `_TAVO_anova_integrals` = 6L, `_TAVO_anova_kernel_matrix` = 7L,
                 `_TAVO_anova_likelihood` = 10L, `_TAVO_anova_sobol` = 7L,
                 `_TAVO_variogram_directions` = 7L, `_TAVO_vecchia_order` = 2L,
                 `_TAVO_vecchia_neighbours` = 3L, `_TAVO_vecchia_terms` = 6L,
                 `_TAVO_kriging_block_predict` = 12L, `_TAVO_spacetime_variogram_bins` = 6L,
                 `_TAVO_spacetime_variogram_irregular` = 6L)
  expect_identical(counts[names(modelling)], modelling)
  expect_true(all(match(names(modelling), names(counts)) > 21))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  # R finds the routines through the table only
  expect_false(getLoadedDLLs()[["TAVO"]][["dynamicLookup"]])
  expect_identical(.Call("_TAVO_square_kernel", 3, 2, PACKAGE = "TAVO"), 18)
})

a <- matrix(1, 1, 1)
product <- function(p, q) sum(p * q)

test_that("each conversion failure has its message", {
  cases <- list(
    list(quote(gaussian_kernel(1, c(1, 2), 1)), "Expecting a single value: [extent=2]."),
    list(quote(gaussian_kernel(c(1, 2), 1, c(1, 2))), "Expecting a single value: [extent=2]."),
    list(quote(gaussian_kernel(NULL, 1, 1)), "Expecting a single value: [extent=0]."),
    list(quote(gaussian_kernel("2", 1, 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(Kov(a, a, product, logical())), "Expecting a single value: [extent=0]."),
    list(quote(Kov(a, a, product, "yes")),
         "Not compatible with requested type: [type=character; target=logical]."),
    list(quote(Tavo(a, a, a, a, a, c("simple", "ordinary"), "inv")),
         "Expecting a single string value: [type=character; extent=2]."),
    list(quote(Tavo(a, a, a, a, a, factor("simple"), "inv")),
         "Expecting a single string value: [type=integer; extent=1]."),
    list(quote(Kov(1:3, a, product, FALSE)), "Not a matrix."),
    list(quote(Kov(data.frame(x = 1), a, product, FALSE)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(weight_pow_dist(list(1), 1, 1, 1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(Tavovar(1, 1:8)), "Not compatible with requested type: [type=NULL; target=integer]."),
    list(quote(Tavovar(1, matrix(1:4, 2))),
         "Error converting object to arma::Cube<T>:\nInput array must have exactly 3 dimensions.\n"),
    list(quote(Kov(a, a, 3, FALSE)),
         "Cannot convert object to a function: [type=double; target=CLOSXP, SPECIALSXP, or BUILTINSXP]."),
    list(quote(Kanova(new.env(), list(), a)), "Could not convert using R function: as.data.frame."),
    list(quote(list_integrate_kernel(new("externalptr"), a)),
         "Could not convert using R function: as.list."),
    list(quote(Kanova(data.frame(kernel = "k"), new("externalptr"), a)),
         "Could not convert using R function: as.list.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("arguments convert in parameter order, callbacks last", {
  cases <- list(
    list(quote(integrate_kernel(3, 0, 1, c(1, 2))), "Expecting a single value: [extent=2]."),
    list(quote(Kov(a, a, 3, c(TRUE, FALSE))), "Expecting a single value: [extent=2]."),
    list(quote(vector_integrate_kernel(3, list(1), 0, 1, 1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(Tavovar(list(1), 1:8)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(Tavoidx(1, 1, 1:3, 1:8)), "Not a matrix."),
    list(quote(Tavo(a, a, a, a, a, c("simple", "ordinary"), factor("inv"))),
         "Expecting a single string value: [type=character; extent=2].")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("integer, logical, raw and complex numbers count as doubles", {
  expect_identical(gaussian_kernel(2L, TRUE, 4L), gaussian_kernel(2, 1, 4))
  expect_identical(square_kernel(as.raw(3), 2 + 0i), 18)
})

test_that("a flag is true unless it is 0, a missing value included", {
  calls <- 0
  counting <- function(p, q) {
    calls <<- calls + 1
    sum(p * q)
  }
  points <- matrix(c(1, 2, 3, 4), 2)
  # the symmetric mode calls the kernel on one triangle only
  for (flag in list(NA, 2L, TRUE, 0.5)) {
    calls <- 0
    Kov(points, points, counting, flag)
    expect_identical(calls, 3, label = deparse(flag))
  }
  for (flag in list(FALSE, 0L, 0)) {
    calls <- 0
    Kov(points, points, counting, flag)
    expect_identical(calls, 4, label = deparse(flag))
  }
})

test_that("an integer matrix gives the result of the same matrix in doubles", {
  x <- matrix(1:6, 3)
  y <- matrix(c(2L, -1L, 0L, 5L), 2)
  expect_identical(Kov(x, y, product, FALSE),
                   Kov(x + 0, y + 0, product, FALSE))
  expect_identical(Kov(matrix(TRUE, 2, 1), a, product, FALSE), Kov(matrix(1, 2, 1), a, product, FALSE))
})

test_that("a matrix where a vector is expected gives all its elements, column by column", {
  m <- matrix(1:6, 2)
  expect_identical(linear_kernel(m, 1:6, 1), 91)
  expect_identical(linear_kernel(m, c(0, 1, 0, 0, 0, 0), 1), 2)  # row 2 of column 1
  expect_identical(weight_pow_dist(array(1:8, c(2, 2, 2)), rep(0, 8), rep(1, 8), rep(1, 8)), 36)
})

test_that("results are plain numbers and numeric matrices, empty ones included", {
  expect_null(attributes(square_kernel(3, 2)))
  no_rows <- matrix(numeric(), 0, 2)
  empty <- Kov(no_rows, no_rows, product, FALSE)
  expect_identical(typeof(empty), "double")
  expect_identical(dim(empty), c(0L, 0L))
  expect_identical(dim(Kov(no_rows, matrix(1:4, 2), product, FALSE)), c(2L, 0L))
})

test_that("a failure is an R error condition with the wrapper's call", {
  e <- silently(tryCatch(linear_kernel(1:3, 1:4, 2), error = identity))
  expect_identical(tail(class(e), 3), c("C++Error", "error", "condition"))
  expect_identical(conditionCall(e), quote(linear_kernel(1:3, 1:4, 2)))

  user_function <- function(h) exp_kernel(h, 1, 1)
  e <- tryCatch(user_function("far"), error = identity)
  expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(e),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_identical(conditionCall(e), quote(exp_kernel(h, 1, 1)))

  e <- tryCatch(weight_pow_dist(1:3, 1:3, 1:3, 1:4), error = identity)
  expect_identical(class(e), c("std::invalid_argument", "C++Error", "error", "condition"))
})

test_that("an error in a callback becomes an R error, and the next call works", {
  failing <- function(p, q) stop("kernel broke")
  e <- tryCatch(Kov(a, a, failing, FALSE), error = identity)
  expect_identical(conditionMessage(e), "Evaluation error: kernel broke.")
  expect_identical(tail(class(e), 3), c("C++Error", "error", "condition"))
  expect_identical(conditionCall(e), quote(Kov(a, a, failing, FALSE)))
  expect_identical(Kov(a, a, product, FALSE), a)

  # conversion and library failures leave nothing behind either
  expect_arma_error(linear_kernel(1:2, 1:3, 1), "as_scalar(): incompatible dimensions")
  expect_error(gaussian_kernel(NULL, 1, 1), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_identical(linear_kernel(1:2, 1:2, 1), 5)
  expect_identical(gaussian_kernel(0, 2, 1), 2)
})
