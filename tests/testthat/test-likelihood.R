# The factorisation under the likelihood and the kriging system: tiles over
# threads equal LAPACK's factor, and an interrupt stops a large one.

child_libpath <- function() c(dirname(system.file(package = "TAVO")), .libPaths())

test_that("the tiled factor and inverse equal LAPACK's to rounding, on one thread and on many, with either BLAS for the tiles", {
  skip_if_not_installed("callr")
  compute <- function() {
    r_blas <- c(extSoftVersion()[["BLAS"]], La_library())
    library(TAVO)
    threads_before <- tavo_threads()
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
         singular = .Call(TAVO:::`_TAVO_likelihood_terms`, TAVO:::.cov_params(wide, 0), P, y, X),
         # tr(C^-1 R) and tr(C^-1) (the sill's and the nugget's directions of
         # ML without a trend) read every entry of the tiled inverse
         derivatives = .Call(TAVO:::`_TAVO_likelihood_derivatives`, params, P, y, matrix(0, n, 0),
                             c(1L, 3L), FALSE, 0L),
         traces = c(sum(solve(C) * (C - diag(0.05, n))), sum(diag(solve(C)))),
         # the tiles' library leaves R's BLAS and LAPACK as they were
         r_blas = r_blas, r_blas_after = c(extSoftVersion()[["BLAS"]], La_library()),
         # and OpenMP's default team as it was
         threads = c(threads_before, tavo_threads()))
  }
  run_with <- function(threads, tile_blas = "") {
    callr::r(compute, env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads,
                              TAVO_TILE_BLAS = tile_blas),
             libpath = child_libpath())
  }
  one <- run_with("1")
  many <- run_with("6")
  r_tiles <- run_with("6", "R")
  expect_identical(many$threads, c(6L, 6L))
  for (r in list(one, many, r_tiles)) {
    expect_identical(r$r_blas_after, r$r_blas)
    expect_lt(max(abs(r$system$factor - r$lapack)), 1e-13 * max(abs(r$lapack)))
    expect_equal(r$terms$log_det, r$log_det, tolerance = 1e-12)
    expect_equal(r$terms$quad, r$quad, tolerance = 1e-10)
    expect_false(r$singular$positive_definite)
    expect_equal(r$derivatives$trace, r$traces, tolerance = 1e-11)
  }
  # the same operations on every tile whatever the threads
  expect_identical(one$system, many$system)
  expect_identical(one$terms, many$terms)
  expect_identical(one$derivatives, many$derivatives)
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
    fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 1, range = 0.2, nugget = 0.1),
                    likelihood = "exact")
    file.create(flag)
    outcome <- tryCatch({
      predict(fit, data.frame(x = 0.5, y = 0.5))
      "finished"
    }, interrupt = function(i) "interrupted")
    stopped <- as.numeric(Sys.time())
    small <- tavo_fit(z ~ 1, d[1:50, ], ~ x + y, fixed = c(sill = 1, range = 0.2, nugget = 0.1))
    list(outcome = outcome, stopped = stopped, cached = ls(fit$cache),
         afterwards = predict(small, data.frame(x = 0.5, y = 0.5))$pred)
  # the tiles on R's BLAS, whose factorisation of 6000 lasts well past the
  # signal (the optimised library's may end before it); the polls are the same
  }, args = list(flag), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "2", TAVO_TILE_BLAS = "R"),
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

test_that("the derivatives of the likelihood equal central differences, for every model", {
  set.seed(3)
  n <- 100
  P <- matrix(runif(2 * n), n)
  y <- rnorm(n) + P[, 1]
  trends <- list(reml = cbind(1, P[, 1]), ml_without_trend = matrix(0, n, 0))
  catalogue <- TAVO:::.cov_catalogue()$models
  models <- lapply(seq_along(catalogue$name), function(i) {
    tavo_cov(catalogue$name[i], 1.3, 0.3, smoothness = if (catalogue$smoothness[i]) 0.8 else 0.5,
             anisotropy = c(30 + 10 * i, 0.6))
  })
  names(models) <- catalogue$name
  # nested, one structure anisotropic
  models$nested <- tavo_cov("spherical", 0.7, 0.5) + tavo_cov("matern", 0.5, 0.2, smoothness = 1.4,
                                                                anisotropy = c(120, 0.5))
  # the ML or REML log-likelihood at named values (the nugget a variance)
  loglik <- function(model, theta, X) {
    unit <- TAVO:::.unit_values(theta)
    t <- .Call(TAVO:::`_TAVO_likelihood_terms`, TAVO:::.unit_params(model, unit), P, y, X)
    s <- theta[[TAVO:::.first_sill(theta)]]
    m <- n - ncol(X)
    -m / 2 * log(s) - t$log_det / 2 - t$log_det_gls / 2 - t$quad / (2 * s)
  }
  for (name in names(models)) {
    model <- models[[name]]
    theta <- TAVO:::.cov_parameters(model, 0.26)
    kinds <- TAVO:::.cov_parameter_kinds(names(theta))
    s <- theta[[TAVO:::.first_sill(theta)]]
    for (X in trends) {
      d <- .Call(TAVO:::`_TAVO_likelihood_derivatives`,
                 TAVO:::.unit_params(model, TAVO:::.unit_values(theta)), P, y, X,
                 seq_along(theta), ncol(X) > 0, FALSE)
      # the covariance is s V: the derivatives of V in the sills and the
      # nugget are those of s V; in the other parameters s times them
      scale <- ifelse(kinds %in% c("sill", "nugget"), 1, s)
      analytic <- scale * (-d$trace / (2 * s) + d$quad_derivative / (2 * s^2))
      numeric <- vapply(names(theta), function(k) {
        h <- 1e-5 * max(abs(theta[[k]]), 1)
        (loglik(model, replace(theta, k, theta[[k]] + h), X) -
           loglik(model, replace(theta, k, theta[[k]] - h), X)) / (2 * h)
      }, 0)
      expect_equal(analytic, unname(numeric), tolerance = 1e-6, info = name)
    }
  }
})

test_that("the Fisher information is the expected negative Hessian: tr(P D_k P D_l)", {
  set.seed(4)
  n <- 60
  P <- matrix(runif(2 * n), n)
  y <- rnorm(n)
  X <- cbind(1, P[, 2])
  model <- tavo_cov("exponential", 1, 0.3)
  params <- TAVO:::.cov_params(model, 0.1)
  # the range and the nugget: positions 2 and 3 of sill, range, nugget
  d <- .Call(TAVO:::`_TAVO_likelihood_derivatives`, params, P, y, X, c(2L, 3L), TRUE, TRUE)
  # the same in R: P from the inverse, D from differences of the covariance
  V <- Kov(P, P, model, TRUE) + diag(0.1, n)
  Vi <- solve(V)
  Pm <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  h <- 1e-6
  D_range <- (Kov(P, P, tavo_cov("exponential", 1, 0.3 + h), TRUE) -
                Kov(P, P, tavo_cov("exponential", 1, 0.3 - h), TRUE)) / (2 * h)
  D <- list(D_range, diag(n))
  expected <- outer(1:2, 1:2, Vectorize(function(k, l) sum(diag(Pm %*% D[[k]] %*% Pm %*% D[[l]]))))
  expect_equal(d$fisher, expected, tolerance = 1e-7)
  expect_equal(d$trace, vapply(D, function(Dk) sum(diag(Pm %*% Dk)), 0), tolerance = 1e-7)
  a <- Pm %*% y
  expect_equal(d$quad_derivative, vapply(D, function(Dk) drop(t(a) %*% Dk %*% a), 0), tolerance = 1e-7)
})
