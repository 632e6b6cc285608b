# A small Gaussian-process field: n data points, m prediction points, q value
# columns, exponential covariance.
field <- function(n = 7, m = 3, q = 2, seed = 1) {
  set.seed(seed)
  X <- matrix(runif(2 * n), n)
  X0 <- matrix(runif(2 * m), m)
  C <- exp(-unname(as.matrix(dist(rbind(X, X0)))) / 0.4)
  list(Y = matrix(rnorm(n * q), n, q), K = C[seq_len(n), seq_len(n)],
       k = C[seq_len(n), n + seq_len(m), drop = FALSE], X = X, X0 = X0)
}
none <- matrix(0, 0, 0)
methods <- c("syminv", "inv", "cholinv")

test_that("simple prediction is t(k) K^-1 Y with every inversion", {
  f <- field()
  J <- solve(f$K)
  for (method in methods) {
    r <- Tavo(f$Y, f$K, f$k, none, none, "simple", method)
    expect_named(r, c("Z", "L", "J"))
    expect_equal(r$J, J, tolerance = 1e-10)
    expect_equal(r$L, solve(f$K, f$k), tolerance = 1e-10)
    expect_equal(r$Z, crossprod(f$k, solve(f$K, f$Y)), tolerance = 1e-10)
  }
  # "ginv" takes the inverse as given
  r <- Tavo(f$Y, J, f$k, none, none, "simple", "ginv")
  expect_identical(r$J, J)
  expect_equal(r$Z, crossprod(f$k, J %*% f$Y), tolerance = 1e-12)
})

test_that("syminv reads the lower triangle only, cholinv the upper one", {
  f <- field()
  lower_only <- upper_only <- f$K
  lower_only[upper.tri(lower_only)] <- 99
  upper_only[lower.tri(upper_only)] <- -99
  sym <- Tavo(f$Y, lower_only, f$k, none, none, "simple", "syminv")$J
  expect_equal(sym, solve(f$K), tolerance = 1e-10)
  expect_identical(sym, t(sym))
  expect_equal(Tavo(f$Y, upper_only, f$k, none, none, "simple", "cholinv")$J, solve(f$K),
               tolerance = 1e-10)
})

test_that("ordinary prediction follows its formula and its weights sum to one", {
  f <- field()
  n <- nrow(f$K)
  J <- solve(f$K)
  alpha <- 1 / sum(J)
  tau <- 1 - matrix(1, n, n) %*% J %*% f$k
  L <- J %*% (f$k + alpha * tau)
  for (method in methods) {
    r <- Tavo(f$Y, f$K, f$k, none, none, "ordinary", method)
    expect_named(r, c("Z", "L", "J", "alpha", "tau"))
    expect_identical(dim(r$alpha), NULL)
    expect_equal(r$alpha, alpha, tolerance = 1e-10)
    expect_equal(r$tau, tau, tolerance = 1e-10)
    expect_equal(r$L, L, tolerance = 1e-10)
    expect_equal(r$Z, crossprod(L, f$Y), tolerance = 1e-10)
    expect_equal(colSums(r$L), rep(1, ncol(f$k)), tolerance = 1e-12)
  }
})

test_that("ordinary with entries of J summing to zero gives non-finite results, no error", {
  J <- matrix(c(1, -1, -1, 1), 2)
  r <- Tavo(matrix(1:2), J, matrix(c(0.5, 0.2)), none, none, "ordinary", "ginv")
  expect_identical(r$alpha, Inf)
  expect_false(all(is.finite(r$L)))
})

test_that("universal prediction follows its formula and reproduces its trend", {
  f <- field()
  G <- rbind(1, f$X[, 1], f$X[, 2]^2)
  g <- rbind(1, f$X0[, 1], f$X0[, 2]^2)
  J <- solve(f$K)
  A <- t(G) %*% solve(G %*% J %*% t(G))
  tau <- g - G %*% J %*% f$k
  L <- J %*% (f$k + A %*% tau)
  for (method in methods) {
    r <- Tavo(f$Y, f$K, f$k, G, g, "universal", method)
    expect_named(r, c("Z", "L", "J", "A", "tau"))
    expect_equal(r$A, A, tolerance = 1e-8)
    expect_equal(r$tau, tau, tolerance = 1e-10)
    expect_equal(r$L, L, tolerance = 1e-8)
    expect_equal(r$Z, crossprod(L, f$Y), tolerance = 1e-8)
    expect_equal(G %*% r$L, g, tolerance = 1e-8)
  }
})

test_that("universal reduces to ordinary for a constant trend and to simple without trend", {
  f <- field()
  n <- nrow(f$K); m <- ncol(f$k)
  ordinary <- Tavo(f$Y, f$K, f$k, none, none, "ordinary")
  constant <- Tavo(f$Y, f$K, f$k, matrix(1, 1, n), matrix(1, 1, m), "universal")
  expect_equal(constant$Z, ordinary$Z, tolerance = 1e-10)
  expect_equal(constant$L, ordinary$L, tolerance = 1e-10)

  simple <- Tavo(f$Y, f$K, f$k, none, none, "simple")
  trendless <- Tavo(f$Y, f$K, f$k, matrix(0, 0, n), matrix(0, 0, m), "universal")
  expect_equal(trendless$Z, simple$Z, tolerance = 1e-12)
  expect_equal(trendless$L, simple$L, tolerance = 1e-12)
  expect_identical(dim(trendless$A), c(n, 0L))
  expect_identical(dim(trendless$tau), c(0L, m))
})

test_that("empty data, prediction points or value columns give empty shapes", {
  f <- field(n = 5, m = 3, q = 2)
  no_values <- Tavo(f$Y[, 0, drop = FALSE], f$K, f$k, none, none, "ordinary")
  expect_identical(dim(no_values$Z), c(3L, 0L))
  no_points <- Tavo(f$Y, f$K, f$k[, 0, drop = FALSE], none, none, "simple")
  expect_identical(dim(no_points$Z), c(0L, 2L))
  expect_identical(dim(no_points$L), c(5L, 0L))
  for (method in methods) {
    no_data <- Tavo(matrix(0, 0, 2), none, matrix(0, 0, 3), none, none, "ordinary", method)
    expect_identical(no_data$Z, matrix(0, 3, 2))
    expect_identical(no_data$alpha, Inf)
    expect_identical(dim(no_data$tau), c(0L, 3L))
  }
})

test_that("Tavo() refuses an unknown type; the routine returns an empty list after the inversion", {
  f <- field()
  for (type in c("Ordinary", "", NA_character_)) {
    expect_error(Tavo(f$Y, f$K, f$k, none, none, type),
                 sprintf('Tavo(): type must be "simple", "ordinary" or "universal", not "%s"', type),
                 fixed = TRUE)
  }
  routine <- function(...) .Call(TAVO:::`_TAVO_Tavo`, ...)
  expect_identical(routine(f$Y, f$K, f$k, none, none, "Ordinary", "syminv"),
                   setNames(list(), character(0)))
  expect_arma_error(routine(f$Y, matrix(1, 7, 7), f$k, none, none, "Ordinary", "inv"),
                    "inv(): matrix seems singular")
})

test_that("a covariance singular to working precision is refused by the three inversions", {
  skip_if_not_installed("sp")
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  messages <- c(syminv = "inv_sympd(): matrix is singular or not positive definite",
                inv = "inv(): matrix seems singular", cholinv = "chol(): decomposition failed")
  # one site duplicated; an exponential covariance of scale and range. These
  # returned predictions from -9 to 18 before, depending on rounding.
  cases <- expand.grid(site = c(1, 8, 50, 100, 106, 155), scale = c(0.55, 1, 2),
                       range = c(50, 300, 1000))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    rows <- c(seq_len(nrow(meuse)), case$site)
    xy <- as.matrix(meuse[rows, c("x", "y")])
    K <- case$scale * exp(-as.matrix(dist(xy)) / case$range)
    Y <- matrix(log(meuse$zinc[rows]))
    for (method in names(messages)) {
      expect_arma_error(Tavo(Y, K, K[, 1:3], none, none, "simple", method), messages[[method]],
                        info = sprintf("site %d, scale %g, range %g, %s", case$site, case$scale,
                                       case$range, method))
    }
  }
  # without the duplicate the same covariances pass, as near-singular ones do
  xy <- as.matrix(meuse[, c("x", "y")])
  K <- exp(-as.matrix(dist(xy)) / 1000)
  Y <- matrix(log(meuse$zinc))
  for (method in names(messages)) {
    expect_equal(Tavo(Y, K, K[, 1:3], none, none, "simple", method)$Z, Y[1:3, , drop = FALSE],
                 tolerance = 1e-8)
  }
  K <- exp(-(as.matrix(dist(xy)) / 300)^2)   # Gaussian: rcond near 7e-8
  for (method in names(messages)) {
    expect_equal(Tavo(Y, K, K[, 1:3], none, none, "simple", method)$Z, Y[1:3, , drop = FALSE],
                 tolerance = 1e-6)
  }
})

test_that("an unknown inversion method is refused before anything else", {
  expect_error(Tavo(matrix(1, 3), matrix(1, 3, 2), matrix(1, 3), none, none, "simple", "solve"),
               'Tavo(): inv_method must be "syminv", "inv", "cholinv" or "ginv", not "solve"',
               fixed = TRUE)
})

test_that("each failure carries its message", {
  f <- field(n = 3, m = 2, q = 1)
  Y <- f$Y; K <- f$K; k <- f$k
  G <- rbind(1, f$X[, 1]); g <- rbind(1, f$X0[, 1])
  rect <- matrix(1, 3, 2)
  cases <- list(
    list("inv(): given matrix must be square sized", Y, rect, k, none, none, "simple", "inv"),
    list("inv(): matrix seems singular", Y, matrix(1, 3, 3), k, none, none, "simple", "inv"),
    list("inv_sympd(): given matrix must be square sized", Y, rect, k, none, none, "simple", "syminv"),
    list("inv_sympd(): matrix is singular or not positive definite",
         Y, -K, k, none, none, "simple", "syminv"),
    list("inv_sympd(): matrix is singular or not positive definite",   # G J G' = 0
         Y, K, k, matrix(0, 1, 3), matrix(0, 1, 2), "universal", "inv"),
    list("chol(): given matrix must be square sized", Y, rect, k, none, none, "simple", "cholinv"),
    list("chol(): decomposition failed", Y, -K, k, none, none, "simple", "cholinv"),
    list("matrix multiplication: incompatible matrix dimensions: 3x3 and 4x2",       # J k
         Y, K, matrix(1, 4, 2), none, none, "simple", "syminv"),
    list("matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1",       # L' Y
         Y, K[1:2, 1:2], k[1:2, ], none, none, "simple", "syminv"),
    list("matrix multiplication: incompatible matrix dimensions: 1x3 and 2x2",       # 1' J 1
         Y, K[1:2, 1:2], k, none, none, "ordinary", "inv"),
    list("matrix multiplication: incompatible matrix dimensions: 1x2 and 3x1",
         Y, rect, k, none, none, "ordinary", "ginv"),
    list("matrix multiplication: incompatible matrix dimensions: 1x3 and 2x1",
         Y, t(rect), k, none, none, "ordinary", "ginv"),
    list("matrix multiplication: incompatible matrix dimensions: 3x3 and 4x2",       # 1 1' J k
         Y, K, matrix(1, 4, 2), none, none, "ordinary", "syminv"),
    list("matrix multiplication: incompatible matrix dimensions: 2x2 and 3x3",       # G J G'
         Y, K, k, G[, 1:2], g, "universal", "syminv"),
    list("matrix multiplication: incompatible matrix dimensions: 2x3 and 4x2",       # G J k
         Y, K, matrix(1, 4, 2), G, g, "universal", "syminv"),
    list("subtraction: incompatible matrix dimensions: 2x3 and 2x2",                 # g - G J k
         Y, K, k, G, cbind(g, 1), "universal", "syminv"),
    list("Mat::init(): requested size is too large",                                # n x n
         matrix(0, 65536, 0), K, k, none, none, "simple", "ginv"),
    list("Mat::init(): requested size is too large",                                # n x m
         Y, K, matrix(0, 0, .Machine$integer.max), none, none, "simple", "syminv"),
    list("Mat::init(): requested size is too large",                                # Z, m x q
         matrix(0, 0, 70000), none, matrix(0, 0, 70000), none, none, "simple", "syminv"),
    list("Mat::init(): requested size is too large",                                # G J G', p x p
         matrix(0, 0, 1), none, matrix(0, 0, 1), matrix(0, 70000, 0), matrix(0, 70000, 1),
         "universal", "syminv")
  )
  for (case in cases) {
    expect_arma_error(do.call(Tavo, case[-1]), case[[1]], info = case[[1]])
  }
})

test_that("failures raised here are printed like those of the matrix library", {
  printed <- function(expr) {
    capture.output(try(expr, silent = TRUE), type = "message")
  }
  expect_identical(printed(Tavo(matrix(1, 2), matrix(1, 2, 2), matrix(1, 2), none, none,
                                "simple", "inv")),
                   c("", "error: inv(): matrix seems singular"))
  expect_identical(printed(Tavo(matrix(1, 2), diag(2), matrix(1, 3), none, none,
                                "simple", "inv")),
                   c("", "error: matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"))
})
