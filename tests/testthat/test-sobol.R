# The kernel ANOVA's native integrals, its likelihood and tavo_sobol().

kernel_codes <- c(gaussian = 1, exponential = 2, matern3_2 = 3, matern5_2 = 4)
kappas <- list(
  gaussian = function(u) exp(-u^2),
  exponential = function(u) exp(-u),
  matern3_2 = function(u) (1 + u) * exp(-u),
  matern5_2 = function(u) (1 + u + u^2 / 3) * exp(-u)
)
anova_integrals <- function(kernel, range, x, lower, upper, quadrature = FALSE)
  .Call("_TAVO_anova_integrals", kernel_codes[[kernel]], range, x, lower, upper, quadrature)

# points inside the interval, on its ends and outside it
a <- -1
b <- 2
l <- 0.8
x <- c(-1.5, -1, -0.7, 0.1, 0.5, 1.3, 2, 2.4)

# The integrals of exp(-|x - t| / l) in closed form, written out here from
# products of exponentials: on a piece between kinks every function of t
# involved is c1 e^(-t/l) + c2 + c3 e^(t/l).
exponential_closed <- function(x, l, a, b) {
  I <- function(s) ifelse(s < a, l * (exp(-(a - s) / l) - exp(-(b - s) / l)),
                          ifelse(s > b, l * (exp(-(s - b) / l) - exp(-(s - a) / l)),
                                 l * (2 - exp(-(s - a) / l) - exp(-(b - s) / l))))
  alpha <- 2 * l * (b - a) - 2 * l^2 * (1 - exp(-(b - a) / l))
  # Gamma(s, t) on a piece where t lies below (side = -1) or above s
  gamma_coef <- function(s, side) {
    k <- if (side < 0) c(0, 0, exp(-s / l)) else c(exp(s / l), 0, 0)
    k - I(s) / alpha * c(-l * exp(a / l), 2 * l, -l * exp(-b / l))
  }
  integral <- function(p, q, k) if (k == 0) q - p else l / k * (exp(k * q / l) - exp(k * p / l))
  sigma <- outer(seq_along(x), seq_along(x), Vectorize(function(i, j) {
    ends <- sort(unique(c(a, b, pmin(pmax(c(x[i], x[j]), a), b))))
    total <- 0
    for (p in seq_len(length(ends) - 1)) {
      mid <- (ends[p] + ends[p + 1]) / 2
      ci <- gamma_coef(x[i], sign(mid - x[i]))
      cj <- gamma_coef(x[j], sign(mid - x[j]))
      for (u in 1:3) for (v in 1:3)
        total <- total + ci[u] * cj[v] * integral(ends[p], ends[p + 1], u + v - 4)
    }
    total / (b - a)
  }))
  list(integral = I(x), alpha = alpha, sigma = sigma)
}

test_that("I and alpha: closed forms, quadrature and R's own integrals agree to 1e-10", {
  expected <- list(
    gaussian = list(integral = l * sqrt(pi) * (pnorm(sqrt(2) * (b - x) / l) -
                                                 pnorm(sqrt(2) * (a - x) / l)),
                    alpha = l * sqrt(pi) * 3 * (2 * pnorm(sqrt(2) * 3 / l) - 1) +
                      l^2 * (exp(-(3 / l)^2) - 1)),
    exponential = exponential_closed(x, l, a, b)[c("integral", "alpha")]
  )
  for (kernel in names(kernel_codes)) {
    closed <- anova_integrals(kernel, l, x, a, b)
    quadrature <- anova_integrals(kernel, l, x, a, b, quadrature = TRUE)
    expect_equal(quadrature$integral, closed$integral, tolerance = 1e-10, info = kernel)
    expect_equal(quadrature$alpha, closed$alpha, tolerance = 1e-10, info = kernel)
    k <- function(s, t) kappas[[kernel]](abs(s - t) / l)
    by_r <- vapply(x, function(s) integrate(function(t) k(s, t), a, max(a, min(s, b)),
                                            rel.tol = 1e-12)$value +
                     integrate(function(t) k(s, t), max(a, min(s, b)), b, rel.tol = 1e-12)$value,
                   numeric(1))
    expect_equal(closed$integral, by_r, tolerance = 1e-10, info = kernel)
    if (kernel %in% names(expected)) {
      expect_equal(closed$integral, expected[[kernel]]$integral, tolerance = 1e-12, info = kernel)
      expect_equal(closed$alpha, expected[[kernel]]$alpha, tolerance = 1e-12, info = kernel)
    }
  }
  # a range much longer than the interval, where the closed forms cancel
  long <- anova_integrals("matern5_2", 50, x, a, b)
  expect_equal(long$alpha, anova_integrals("matern5_2", 50, x, a, b, TRUE)$alpha,
               tolerance = 1e-12)
})

test_that("the derivatives in log range match central differences", {
  h <- 1e-5
  for (kernel in names(kernel_codes)) {
    at <- anova_integrals(kernel, l, x, a, b)
    up <- anova_integrals(kernel, l * exp(h), x, a, b)
    down <- anova_integrals(kernel, l * exp(-h), x, a, b)
    expect_equal(at$d_integral, (up$integral - down$integral) / (2 * h), tolerance = 1e-8,
                 info = kernel)
    expect_equal(at$d_alpha, (up$alpha - down$alpha) / (2 * h), tolerance = 1e-8, info = kernel)
  }
})

test_that("Sigma, the mean of products of zero-mean kernels, is accurate to 1e-10", {
  inside <- x[x >= a & x <= b]
  expect_equal(anova_integrals("exponential", l, x, a, b)$sigma,
               exponential_closed(x, l, a, b)$sigma, tolerance = 1e-10)
  for (kernel in c("gaussian", "matern5_2")) {
    r <- anova_integrals(kernel, l, inside, a, b)
    gamma <- function(s, t, i) kappas[[kernel]](abs(s - t) / l) -
      r$integral[i] * anova_integrals(kernel, l, t, a, b)$integral / r$alpha
    by_r <- outer(seq_along(inside), seq_along(inside), Vectorize(function(i, j) {
      ends <- sort(unique(c(a, b, inside[i], inside[j])))
      sum(vapply(seq_len(length(ends) - 1), function(p) integrate(
        function(t) gamma(inside[i], t, i) * gamma(inside[j], t, j), ends[p], ends[p + 1],
        rel.tol = 1e-11, abs.tol = 1e-14)$value, numeric(1))) / (b - a)
    }))
    expect_equal(r$sigma, by_r, tolerance = 1e-10, info = kernel)
  }
})

# A small fixture for the likelihood and the indices.
set.seed(11)
fx <- matrix(runif(40 * 3, -1, 2), 40)
fy <- sin(fx[, 1]) + fx[, 2]^2 + fx[, 1] * fx[, 3]
fbox <- rbind(rep(-1, 3), rep(2, 3))
franges <- c(0.8, 1.2, 2)
fweights <- c(2, 0.5, 3)
likelihood <- function(kernel, ranges = franges, weights = fweights, nugget = 1e-3,
                       details = TRUE)
  .Call("_TAVO_anova_likelihood", kernel_codes[[kernel]], ranges, weights, fbox[1, ], fbox[2, ],
        fx, fy, nugget, TRUE, details)

test_that("the likelihood is the profiled Gaussian likelihood at the GLS mean", {
  r <- likelihood("matern5_2")
  R <- .Call("_TAVO_anova_kernel_matrix", 4, franges, fweights, fbox[1, ], fbox[2, ], fx, NULL)
  expect_equal(R, t(R))
  # the product of the zero-mean kernels, by way of their integrals
  gamma <- lapply(1:3, function(m) {
    i <- anova_integrals("matern5_2", franges[m], fx[, m], -1, 2)
    kappas$matern5_2(abs(outer(fx[, m], fx[, m], "-")) / franges[m]) -
      outer(i$integral, i$integral) / i$alpha
  })
  expect_equal(R, Reduce(`*`, Map(function(g, w) 1 + w * g, gamma, fweights)), tolerance = 1e-12)
  C <- R + diag(1e-3 * mean(diag(R)), nrow(R))
  Ci <- solve(C)
  beta <- sum(Ci %*% fy) / sum(Ci)
  res <- fy - beta
  quad <- drop(res %*% Ci %*% res)
  expect_equal(r$beta, beta, tolerance = 1e-10)
  expect_equal(r$sigma2, quad / 40, tolerance = 1e-10)
  expect_equal(r$value, 40 * log(quad / 40) + c(determinant(C)$modulus), tolerance = 1e-10)
  expect_equal(r$weights, drop(Ci %*% res), tolerance = 1e-9)
  expect_equal(r$loo, drop(Ci %*% res) / diag(Ci), tolerance = 1e-9)
  expect_equal(sum(r$weights), 0, tolerance = 1e-9)
})

test_that("the gradient matches central differences, the nugget's share included", {
  p <- log(c(franges, fweights))
  h <- 1e-5
  for (kernel in names(kernel_codes)) {
    value <- function(p) likelihood(kernel, exp(p[1:3]), exp(p[4:6]), details = FALSE)$value
    numeric_gradient <- vapply(1:6, function(k) {
      e <- replace(numeric(6), k, h)
      (value(p + e) - value(p - e)) / (2 * h)
    }, numeric(1))
    expect_equal(likelihood(kernel)$gradient, numeric_gradient, tolerance = 1e-6, info = kernel)
  }
})

test_that("a kernel matrix that is not positive definite is reported, not fitted", {
  r <- .Call("_TAVO_anova_likelihood", 1, c(1, 1), c(1, 1), c(0, 0), c(1, 1),
             rbind(c(0.5, 0.5), c(0.5, 0.5), c(0.1, 0.9)), c(1, 2, 3), 0, TRUE, TRUE)
  expect_false(r$positive_definite)
  expect_null(r$gradient)
})

# The emulator's mean by Jansen's estimators, from N base points.
jansen <- function(mean_of, d, lower, upper, N) {
  draw <- function() matrix(runif(N * d, rep(lower, each = N), rep(upper, each = N)), N)
  A <- draw()
  B <- draw()
  fA <- mean_of(A)
  fB <- mean_of(B)
  V <- var(c(fA, fB))
  out <- lapply(seq_len(d), function(m) {
    AB <- A
    AB[, m] <- B[, m]
    fAB <- mean_of(AB)
    first <- (fB - fAB)^2 / (2 * V)
    total <- (fA - fAB)^2 / (2 * V)
    c(first = 1 - mean(first), first_se = sd(first) / sqrt(N),
      total = mean(total), total_se = sd(total) / sqrt(N))
  })
  do.call(rbind, out)
}

test_that("the closed-form indices are those of the emulator's mean (Monte Carlo)", {
  set.seed(5)
  s <- tavo_sobol(fx, fy, bounds = fbox, kernel = "matern5_2")
  mc <- jansen(function(z) predict(s, z), 3, fbox[1, ], fbox[2, ], 1e5)
  expect_true(all(abs(mc[, "first"] - s$first) < 3 * mc[, "first_se"]))
  expect_true(all(abs(mc[, "total"] - s$total) < 3 * mc[, "total_se"]))
  # every set's share: the total index of x1 is its first-order index, its
  # pairs and the triple, which is what the first and second orders leave
  triple <- 1 - sum(s$first) - sum(s$second[upper.tri(s$second)])
  expect_gt(triple, -1e-12)
  # (the quadratic forms cancel: the weights are large and sum to zero)
  expect_equal(s$total, s$first + rowSums(s$second) + triple, tolerance = 1e-6)
  expect_equal(s$variance, var(predict(s, matrix(runif(3e5, -1, 2), ncol = 3))),
               tolerance = 0.02)
})

ishigami <- function(x) sin(x[, 1]) + 7 * sin(x[, 2])^2 + 0.1 * x[, 3]^4 * sin(x[, 1])

test_that("Ishigami: the indices are within 0.01 of the exact ones at 300 points", {
  skip_if_not_installed("lhs")
  set.seed(2)
  calls <- 0
  f <- function(x) {
    calls <<- calls + 1
    ishigami(x)
  }
  s <- tavo_sobol(f, bounds = matrix(c(-pi, pi), 2, 3), n = 300)
  expect_identical(calls, 1)
  expect_identical(dim(s$X), c(300L, 3L))
  expect_identical(s$y, unname(ishigami(s$X)))
  expect_true(all(s$X >= -pi & s$X <= pi))
  expect_lt(max(abs(s$first - c(0.3139, 0.4424, 0))), 0.01)
  expect_lt(max(abs(s$total - c(0.5576, 0.4424, 0.2437))), 0.01)
  expect_lt(abs(s$second[1, 3] - 0.2437), 0.01)
  expect_lt(max(abs(s$second[c(2, 6)])), 0.01)
  expect_identical(s$second, t(s$second))
  expect_identical(names(s$q2_kernels), c("gaussian", "matern5_2"))
  expect_identical(s$q2, max(s$q2_kernels))
  expect_gt(s$q2, 0.99)
  expect_output(print(s), "kernel gaussian, leave-one-out Q2 = 1 - [0-9.e-]+ \\(matern5_2: 1 - [0-9.e-]+\\)")
  expect_output(print(s), "x1:x3")
})

test_that("an additive function has no interactions, in either kernel", {
  set.seed(8)
  X <- matrix(runif(80 * 3), 80, dimnames = list(NULL, c("a", "b", "c")))
  y <- X[, 1] + sin(2 * pi * X[, 2]) + 0.3 * abs(X[, 3] - 0.5)
  for (kernel in c("gaussian", "matern5_2")) {
    s <- tavo_sobol(as.data.frame(X), y, bounds = rbind(0, c(1, 1, 1)), kernel = kernel)
    expect_identical(names(s$first), c("a", "b", "c"))
    expect_lt(max(s$second), 1e-3)
    expect_lt(max(abs(s$total - s$first)), 1e-3)
    expect_equal(sum(s$first), 1, tolerance = 1e-3)
  }
})

test_that("a repeated design point raises the nugget until the matrix can be factorised", {
  X <- rbind(fx, fx[1, ])
  s <- tavo_sobol(X, c(fy, fy[1]), bounds = fbox, kernel = "matern5_2", nugget = 0,
                  starts = 5, optimise = 1)
  expect_gt(s$nugget, 0)
  expect_true(all(is.finite(c(s$first, s$total, s$second))))
})

test_that("order 1 leaves out the second-order indices; a single input", {
  X <- matrix(seq(0, 1, length.out = 12))
  s <- tavo_sobol(X, X[, 1]^2, bounds = list(c(0, 1)), order = 1, kernel = "gaussian")
  expect_null(s$second)
  expect_equal(unname(c(s$first, s$total)), c(1, 1), tolerance = 1e-12)
  expect_output(print(s), "12 points, 1 input\nkernel gaussian, leave-one-out Q2 = [-0-9. e]+\n +first +total\nx1 +1 +1")
})

test_that("predict gives the emulator's mean, which fits the design up to the nugget", {
  s <- tavo_sobol(fx, fy, bounds = fbox, kernel = "gaussian", order = 1)
  # (R + g I) w = y - beta, so the mean at the design is y - g w
  expect_equal(predict(s, fx), fy - s$nugget * s$weights, tolerance = 1e-8)
  expect_lt(max(abs(predict(s, fx) - fy)), 0.01)
  expect_equal(predict(s, as.data.frame(fx[1:2, ])), predict(s, fx[1:2, ]))
  expect_error(predict(s, fx[, 1:2]),
               "predict(): newdata must be a numeric matrix or data frame of 3 columns, one per input",
               fixed = TRUE)
})

test_that("plot draws a bar chart of the first-order and total indices", {
  s <- tavo_sobol(fx, fy, bounds = fbox, kernel = "gaussian", order = 1)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_invisible(plot(s))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
})

test_that("bad input fails before any fitting, naming the argument and the row", {
  X <- cbind(x1 = c(0.1, 0.5, 0.9, 0.3), x2 = c(0.2, 0.4, 0.6, 0.8))
  y <- c(1, 2, 3, 5)
  box <- rbind(c(0, 0), c(1, 1))
  with_na <- replace(X, 6, NA)
  outside <- replace(X, 7, 1.5)
  cases <- list(
    list(quote(tavo_sobol(X, y, box, order = 3)), "order must be 1 or 2, not 3"),
    list(quote(tavo_sobol(X, y, box, order = c(1, 2))), "order must be 1 or 2, not 1, 2"),
    list(quote(tavo_sobol(X, y, box, kernel = "spline")),
         "kernel must be one of \"auto\", \"gaussian\", \"matern5_2\", \"matern3_2\", \"exponential\""),
    list(quote(tavo_sobol(X, y, rbind(c(0, 1), c(1, 1)))),
         "bounds of input 2 (x2) have width 0: the upper end must exceed the lower end"),
    list(quote(tavo_sobol(X, y, list(c(0, 1), c(1, 0)))),
         "bounds of input 2 (x2) have width -1: the upper end must exceed the lower end"),
    list(quote(tavo_sobol(X, y, rbind(c(0, 0), c(1, Inf)))),
         "bounds of input 2 (x2) must be finite numbers"),
    list(quote(tavo_sobol(X, y, c(0, 1))),
         "bounds must be a 2 x d matrix (lower ends in row 1, upper ends in row 2) or a list of d ranges c(lower, upper)"),
    list(quote(tavo_sobol(X, y, list(c(0, 1), 1))),
         "bounds must be a 2 x d matrix (lower ends in row 1, upper ends in row 2) or a list of d ranges c(lower, upper)"),
    list(quote(tavo_sobol(X, y, box[, 1, drop = FALSE])), "bounds has 1 inputs but X has 2 columns"),
    list(quote(tavo_sobol(with_na, y, box)), "X has NA at row 2, input 2 (x2)"),
    list(quote(tavo_sobol(outside, y, box)),
         "row 3 of X lies outside bounds in input 2 (x2 = 1.5, bounds [0, 1])"),
    list(quote(tavo_sobol(X, c(1, NA, 3, 4), box)), "y has NA at row 2"),
    list(quote(tavo_sobol(X, c(1, 2, Inf, 4), box)), "y has Inf at row 3"),
    list(quote(tavo_sobol(X, y[1:3], box)), "y must have one value per row of X (4 rows, 3 values)"),
    list(quote(tavo_sobol(X, rep(2, 4), box)), "y is constant: there is no variance to split"),
    list(quote(tavo_sobol(X, letters[1:4], box)), "y must be a numeric vector, one value per row of X"),
    list(quote(tavo_sobol(X[1:2, ], y[1:2], box)), "X needs at least 3 points, not 2"),
    list(quote(tavo_sobol(data.frame(a = letters[1:4]), y, box)),
         "X must be a numeric matrix or a data frame of numeric columns"),
    list(quote(tavo_sobol(X, y, box, nugget = -1)), "nugget must be one non-negative finite number"),
    list(quote(tavo_sobol(X, y, box, starts = 0)), "starts must be one whole number of at least 1"),
    list(quote(tavo_sobol(X, y, box, kernal = "gaussian")), "unknown argument: kernal"),
    list(quote(tavo_sobol(X, y, box, 2, "gaussian", 1e-8, 30, 3, 4)), "unknown argument: (unnamed)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), paste0("tavo_sobol(): ", case[[2]]), fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

test_that("the function form checks f's values and its own arguments", {
  skip_if_not_installed("lhs")
  box <- list(u = c(0, 1), v = c(-1, 1))
  seen <- NULL
  f <- function(x) {
    seen <<- colnames(x)
    x[, 1]
  }
  cases <- list(
    list(function(x) 1, "f must return one number per point of the design (a matrix of 10 rows): it returned 1 numbers"),
    list(function(x) x, "f must return one number per point of the design (a matrix of 10 rows): it returned a 10 x 2 matrix"),
    list(function(x) as.character(x[, 1]), "f must return one number per point of the design (a matrix of 10 rows): it returned an object of class \"character\""),
    list(function(x) replace(x[, 1], 4, NaN), "f returned NaN at row 4 of the design")
  )
  for (case in cases) {
    expect_error(tavo_sobol(case[[1]], box, 10), paste0("tavo_sobol(): ", case[[2]]),
                 fixed = TRUE)
  }
  expect_error(tavo_sobol(f, box, 2.5),
               "tavo_sobol(): n must be one whole number of at least 3, the number of design points",
               fixed = TRUE)
  expect_error(tavo_sobol(f, box, 10, order = 0), "tavo_sobol(): order must be 1 or 2, not 0",
               fixed = TRUE)
  expect_error(tavo_sobol(f, list(c(0, 1), c(1, 1)), 10),
               "tavo_sobol(): bounds of input 2 (x2) have width 0: the upper end must exceed the lower end",
               fixed = TRUE)
  s <- tavo_sobol(f, box, 10, kernel = "gaussian", order = 1)
  expect_identical(seen, c("u", "v"))
  expect_identical(colnames(s$X), c("u", "v"))
})

test_that("the native routines check their own arguments", {
  cases <- list(
    list(quote(.Call("_TAVO_anova_integrals", 5, 1, 0.5, 0, 1, FALSE)),
         "the kernel code must be 1 (gaussian), 2 (exponential), 3 (matern3_2) or 4 (matern5_2), not 5"),
    list(quote(.Call("_TAVO_anova_integrals", 1, 0, 0.5, 0, 1, FALSE)),
         "input 1: the range must be one positive finite number"),
    list(quote(.Call("_TAVO_anova_integrals", 1, 1, 0.5, 1, 1, FALSE)),
         "input 1: the interval needs finite ends, lower below upper"),
    list(quote(.Call("_TAVO_anova_kernel_matrix", 1, c(1, 1), c(1, -1), c(0, 0), c(1, 1),
                     matrix(0.5, 2, 2), NULL)),
         "input 2: the weight must be one non-negative finite number"),
    list(quote(.Call("_TAVO_anova_kernel_matrix", 1, c(1, 1), 1, c(0, 0), c(1, 1),
                     matrix(0.5, 2, 2), NULL)),
         "ranges, weights, lower and upper need one value per input (lengths 2, 1, 2 and 2)"),
    list(quote(.Call("_TAVO_anova_kernel_matrix", 1, 1, 1, 0, 1, matrix(0.5, 2, 2), NULL)),
         "the points need one column per input (1), not 2"),
    list(quote(.Call("_TAVO_anova_likelihood", 1, 1, 1, 0, 1, matrix(0.5, 2), 1:3, 0, TRUE,
                     FALSE)),
         "the points and the responses differ in length (2 and 3)"),
    list(quote(.Call("_TAVO_anova_likelihood", 1, 1, 1, 0, 1, matrix(0.5, 2), 1:2, NaN, TRUE,
                     FALSE)),
         "the nugget must be one non-negative finite number"),
    list(quote(.Call("_TAVO_anova_sobol", 1, 1, 1, 0, 1, matrix(0.5, 2), 1)),
         "the points and the weights differ in length (2 and 1)"),
    # no inputs at all: no division by the zero input count
    list(quote(.Call("_TAVO_anova_kernel_matrix", 1, numeric(0), numeric(0), numeric(0),
                     numeric(0), matrix(0, 3, 0), NULL)),
         "the ANOVA kernel needs at least one input"),
    list(quote(.Call("_TAVO_anova_likelihood", 1, numeric(0), numeric(0), numeric(0),
                     numeric(0), matrix(0, 3, 0), 1:3, 0, TRUE, TRUE)),
         "the ANOVA kernel needs at least one input"),
    list(quote(.Call("_TAVO_anova_sobol", 1, numeric(0), numeric(0), numeric(0), numeric(0),
                     matrix(0, 3, 0), 1:3)),
         "the ANOVA kernel needs at least one input")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("the number of threads does not change the gradient or the indices", {
  skip_if_not_installed("callr")
  # 600 points of 3 inputs: enough work for several threads
  run <- function(threads) callr::r(function() {
    set.seed(3)
    X <- matrix(runif(1800), 600)
    y <- X[, 1] + sin(3 * X[, 2]) * X[, 3]
    lik <- .Call("_TAVO_anova_likelihood", 4, c(0.3, 0.5, 1), c(2, 1, 0.5), rep(0, 3), rep(1, 3),
                 X, y, 1e-6, TRUE, TRUE)
    list(lik$gradient, .Call("_TAVO_anova_sobol", 4, c(0.3, 0.5, 1), c(2, 1, 0.5), rep(0, 3),
                             rep(1, 3), X, lik$weights))
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()),
  env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
  package = "TAVO")
  expect_identical(run(1), run(6))
})

test_that("the indices do not depend on the units of the inputs or of the responses", {
  set.seed(3)
  X <- matrix(runif(3 * 60), ncol = 3)
  y <- X[, 1] + X[, 2]^2 + X[, 1] * X[, 3]
  box <- rbind(c(0, 0, 0), c(1, 1, 1))
  units <- c(1000, 1e-3, 5)
  set.seed(1)
  s1 <- tavo_sobol(X, y, box, kernel = "matern5_2")
  set.seed(1)
  s2 <- tavo_sobol(sweep(X, 2, units, "*"), 1e6 * y + 5e6, sweep(box, 2, units, "*"),
                   kernel = "matern5_2")
  expect_equal(s2$first, s1$first, tolerance = 1e-6)
  expect_equal(s2$total, s1$total, tolerance = 1e-6)
  expect_equal(s2$range, s1$range * units, tolerance = 1e-6)
})

test_that("twenty inputs: the search finds the additive function's indices, whatever the seed", {
  # two inputs carry 0.464 and 0.489 of the variance, eighteen the rest
  f <- function(x) 2 * x[, 1] + 2.054 * x[, 2] + 0.15 * rowSums(x[, 3:20])
  shares <- c(4, 2.054^2, rep(0.0225, 18)) / 12
  exact <- shares / sum(shares)
  box <- matrix(c(0, 1), 2, 20)
  # seeds whose random starts alone all led to indices near 0
  for (seed in c(2, 8)) {
    set.seed(seed)
    s <- tavo_sobol(f, bounds = box, n = 100, order = 1, kernel = "gaussian")
    expect_equal(unname(s$first[1:2]), exact[1:2], tolerance = 0.01, label = paste("seed", seed))
    expect_gt(s$q2, 0.99)
  }
})

test_that("a poor emulator and a design of fewer points than inputs are warned about", {
  set.seed(3)
  X <- matrix(runif(60), 20)
  expect_warning(tavo_sobol(X, rnorm(20), bounds = matrix(c(0, 1), 2, 3), order = 1,
                            kernel = "gaussian"),
                 paste0("^tavo_sobol\\(\\): the emulator's leave-one-out Q2 is -?[0-9.]+ \\(gaussian ",
                        "kernel\\), below 0.8: its indices may be far from the function's; use ",
                        "more design points, or more starts$"))
  X <- matrix(runif(80), 8)
  said <- character(0)
  withCallingHandlers(
    tavo_sobol(X, X[, 1] + X[, 2], bounds = matrix(c(0, 1), 2, 10), order = 1, kernel = "gaussian"),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(said[1], paste("tavo_sobol(): 8 design points for 10 inputs: with fewer points",
                                  "than inputs the emulator cannot tell the inputs apart; use more",
                                  "points than inputs (10 per input is common)"))
})
