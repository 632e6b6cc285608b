# The one thread setting: the option tavo.threads, read by every computation
# when it starts, and tavo_threads() that sets and reports it.

test_that("tavo_threads() sets the option, reports the threads in use, and restores", {
  withr::local_options(tavo.threads = NULL)
  default <- tavo_threads()
  expect_true(is.integer(default) && default >= 1)
  expect_null(tavo_threads(3))
  expect_identical(getOption("tavo.threads"), 3L)
  expect_identical(tavo_threads(), 3L)
  expect_identical(tavo_threads(NULL), 3L)
  expect_null(getOption("tavo.threads"))
  expect_identical(tavo_threads(), default)
})

test_that("without the option OpenMP's default applies, OMP_NUM_THREADS included", {
  skip_if_not_installed("callr")
  threads <- callr::r(function() c(TAVO::tavo_threads(), {
    options(tavo.threads = 2)
    TAVO::tavo_threads()
  }), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "3"),
  libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(threads, c(3L, 2L))
})

test_that("the results are the same on one thread and on several", {
  withr::local_options(tavo.threads = NULL)
  set.seed(4)
  P <- matrix(runif(2 * 1500, 0, 1000), ncol = 2)
  model <- tavo_cov("spherical", 0.6, 300, anisotropy = c(20, 0.5)) + tavo_cov("matern", 0.3, 900, 0.8)
  d <- data.frame(x = P[1:300, 1], y = P[1:300, 2])
  d$z <- sin(d$x / 80) + cos(d$y / 120) + rnorm(300, 0, 0.3)
  run <- function() {
    fit <- tavo_fit(z ~ 1, d, ~ x + y, cov = tavo_cov("exponential"), method = "reml")
    list(K = Kov(P, P, model, symmetric = TRUE),
         kernels = exp_kernel(seq(0, 50, length.out = 2e5), 1, 3),
         bins = tavo_variogram(z ~ 1, d, ~ x + y),
         fit = coef(fit),
         near = predict(fit, data.frame(x = P[, 1], y = P[, 2]), nmax = 10))
  }
  several <- run()
  tavo_threads(1)
  expect_identical(run(), several)
})

test_that("a setting that is not a number of threads is refused, by name", {
  withr::local_options(tavo.threads = NULL)
  message <- paste0("the option tavo.threads must be one whole number of threads from 1 to 10000, ",
                    "or NULL for OpenMP's default; set it with tavo_threads()")
  # a factor holds codes, not numbers: factor("3") would be read as 1
  for (bad in list(0, 2.5, NA, "4", c(1, 2), -1, 1e5, factor("3"))) {
    expect_error(tavo_threads(bad), message, fixed = TRUE, label = deparse(bad))
    # set behind tavo_threads()' back: the next computation refuses to run
    options(tavo.threads = bad)
    expect_error(Kov(matrix(1:4, 2), matrix(1:4, 2), tavo_cov("exponential")), message, fixed = TRUE,
                 label = deparse(bad))
    options(tavo.threads = NULL)
  }
  expect_identical(square_kernel(3, 2), 18)
})
