# The factorisation under the likelihood and the kriging system: tiles over
# threads equal LAPACK's factor, and an interrupt stops a large one.

child_libpath <- function() c(dirname(system.file(package = "TAVO")), .libPaths())

test_that("the tiled factor equals LAPACK's to rounding, on one thread and on many", {
  skip_if_not_installed("callr")
  compute <- function() {
    library(TAVO)
    set.seed(2)
    # an order that is no multiple of the tile, large enough to be tiled
    n <- 1000
    P <- matrix(runif(2 * n), n)
    cov <- tavo_cov("exponential", 1, 0.3)
    params <- TAVO:::.cov_params(cov, 0.05)
    y <- rnorm(n)
    X <- cbind(1, P[, 1])
    C <- Kov(P, P, cov, TRUE)
    diag(C) <- diag(C) + 0.05
    # near-singular but positive definite: a Gaussian model of long range
    # with a small nugget
    wide <- tavo_cov("gaussian", 1, 0.5)
    list(system = .Call(TAVO:::`_TAVO_kriging_system`, params, P, y, X),
         terms = .Call(TAVO:::`_TAVO_likelihood_terms`, params, P, y, X),
         lapack = t(chol(C)), log_det = 2 * sum(log(diag(chol(C)))),
         quad = sum(backsolve(chol(C), y - X %*% solve(crossprod(backsolve(chol(C), X, transpose = TRUE)),
                                                       crossprod(backsolve(chol(C), X, transpose = TRUE),
                                                                 backsolve(chol(C), y, transpose = TRUE))),
                              transpose = TRUE)^2),
         singular = .Call(TAVO:::`_TAVO_likelihood_terms`, TAVO:::.cov_params(wide, 0), P, y, X))
  }
  run_with <- function(threads) {
    callr::r(compute, env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
             libpath = child_libpath())
  }
  one <- run_with("1")
  many <- run_with("6")
  for (r in list(one, many)) {
    expect_lt(max(abs(r$system$factor - r$lapack)), 1e-13 * max(abs(r$lapack)))
    expect_equal(r$terms$log_det, r$log_det, tolerance = 1e-12)
    expect_equal(r$terms$quad, r$quad, tolerance = 1e-10)
    expect_false(r$singular$positive_definite)
  }
  # the same operations on every tile whatever the threads
  expect_identical(one$system, many$system)
  expect_identical(one$terms, many$terms)
})

test_that("an interrupt stops the first factorisation of a large prediction within a second", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  flag <- tempfile("started")
  child <- callr::r_bg(function(flag) {
    library(TAVO)
    set.seed(1)
    n <- 6000
    d <- data.frame(x = runif(n), y = runif(n), z = rnorm(n))
    fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 1, range = 0.2, nugget = 0.1))
    file.create(flag)
    outcome <- tryCatch({
      predict(fit, data.frame(x = 0.5, y = 0.5))
      "finished"
    }, interrupt = function(i) "interrupted")
    stopped <- as.numeric(Sys.time())
    small <- tavo_fit(z ~ 1, d[1:50, ], ~ x + y, fixed = c(sill = 1, range = 0.2, nugget = 0.1))
    list(outcome = outcome, stopped = stopped, cached = ls(fit$cache),
         afterwards = predict(small, data.frame(x = 0.5, y = 0.5))$pred)
  }, args = list(flag), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "2"),
  libpath = child_libpath())
  withr::defer(if (child$is_alive()) child$kill())
  deadline <- Sys.time() + 60
  while (!file.exists(flag) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(flag))
  # past the assembly of the covariance, into the factorisation
  Sys.sleep(1.5)
  expect_true(child$is_alive())
  signalled <- as.numeric(Sys.time())
  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(20000)
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  # nothing half-computed is kept
  expect_identical(result$cached, character(0))
  expect_true(is.finite(result$afterwards))
  limit <- if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) 5 else 1
  expect_lt(result$stopped - signalled, limit)
})
