test_that("kernels give their worked values", {
  expect_equal(exp_kernel(1, 2, 0.5), 2 * exp(-2))
})
