# The search of the likelihood: Fisher scoring and quasi-Newton over a box.

test_that("the maximiser finds the optimum by scoring and by quasi-Newton, bounds kept", {
  set.seed(9)
  x <- rnorm(50, 3, 2)
  # the normal log-likelihood in (mean, log sd), its gradient and information
  evaluate <- function(t, information = FALSE) {
    mu <- t[1]
    s <- exp(t[2])
    r <- x - mu
    out <- list(value = sum(stats::dnorm(x, mu, s, log = TRUE)),
                gradient = c(sum(r) / s^2, sum(r^2) / s^2 - length(x)))
    if (information) out$information <- diag(c(length(x) / s^2, 2 * length(x)))
    out
  }
  best <- c(mean(x), log(sqrt(mean((x - mean(x))^2))))
  lower <- c(-10, -5)
  upper <- c(10, 5)
  scoring <- TAVO:::.maximise_loglik(c(0, 0), evaluate, lower, upper, information = TRUE)
  quasi <- TAVO:::.maximise_loglik(c(0, 0), function(t) evaluate(t), lower, upper)
  by_function <- TAVO:::.maximise_loglik(c(0, 0), function(t) evaluate(t), lower, upper,
                                         information = function(t) evaluate(t, TRUE)$information)
  for (r in list(scoring, quasi, by_function)) {
    expect_identical(r$convergence, 0L)
    expect_equal(r$par, best, tolerance = 1e-3)
    expect_equal(r$value, evaluate(best)$value, tolerance = 1e-8)
  }
  # the mean held below the sample's by its bound
  bounded <- TAVO:::.maximise_loglik(c(0, 0), evaluate, c(-10, -5), c(2, 5), information = TRUE)
  expect_identical(bounded$par[1], 2)
  expect_equal(bounded$par[2], log(sqrt(mean((x - 2)^2))), tolerance = 1e-3)
  # no likelihood at the start
  nowhere <- TAVO:::.maximise_loglik(c(0, 0), function(t, information = FALSE) list(value = -Inf),
                                     lower, upper, information = TRUE)
  expect_identical(nowhere$convergence, 1L)
})

test_that("an exact likelihood fit whose covariance exceeds the memory is refused before it is made", {
  set.seed(1)
  d <- data.frame(x = runif(200), y = runif(200), z = rnorm(200))
  # 200^2 doubles: 312 kB
  withr::with_options(list(tavo.memory_limit = 2e5), {
    expect_error(tavo_fit(z ~ 1, d, c("x", "y"), method = "ml"),
                 paste("^tavo_fit\\(\\): the exact likelihood of 200 observations needs about 312 kB",
                       "of memory, more than the 195 kB available$"))
  })
  withr::with_options(list(tavo.memory_limit = 4e5),
                      expect_s3_class(tavo_fit(z ~ 1, d, c("x", "y"), method = "ml"), "tavo_fit"))
})
