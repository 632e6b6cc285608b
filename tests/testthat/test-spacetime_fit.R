# Fitting space-time models: weighted least squares on the space-time
# variogram against gstat's fit.StVariogram(), and the exact likelihood.

test_that("WLS on the space-time variogram reaches at most gstat's weighted MSE from gstat's start", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 1:30]
  empirical <- gstat::variogramST(PM10 ~ 1, d, tlags = 0:6, cutoff = 300000, width = 30000, progress = FALSE)
  sum_metric <- gstat::vgmST("sumMetric", space = gstat::vgm(20, "Sph", 150000, 1),
                             time = gstat::vgm(10, "Exp", 2, 0.5),
                             joint = gstat::vgm(80, "Exp", 1500000, 2.5), stAni = 120000)
  metric <- gstat::vgmST("metric", joint = gstat::vgm(60, "Exp", 300000, 10), stAni = 100000)
  separable <- gstat::vgmST("separable", space = gstat::vgm(0.8, "Exp", 150000, 0.2),
                            time = gstat::vgm(0.9, "Exp", 3, 0.1), sill = 40)
  cases <- list(list(sum_metric, 1, "npairs"), list(sum_metric, 2, "cressie"),
                list(metric, 6, "ols"), list(separable, 6, "ols"), list(separable, 7, "npairs_h2"))
  for (case in cases) {
    v <- case[[1]]
    attr(v, "temporal unit") <- "days"
    theirs <- suppressMessages(suppressWarnings(gstat::fit.StVariogram(empirical, v, fit.method = case[[2]])))
    fit <- tavo_fit(PM10 ~ 1, d, cov = tavo_cov(v), method = "wls", weights = case[[3]], nugget = FALSE,
                    tlags = 0:6, cutoff = 300000, width = 30000)
    label <- paste(v$stModel, case[[3]])
    expect_lte(fit$optim$weighted_mse, attr(theirs, "optim.output")$value * (1 + 1e-6), label = label)
    # the weighted MSE is that of the fitted model on gstat's classes
    if (case[[2]] == 6) {
      kept <- empirical[!is.na(empirical$gamma), ]
      origin <- matrix(0, 1, 3)
      model <- fit$cov
      gamma <- model(origin, origin) - as.vector(Kov(origin, cbind(kept$dist, 0, as.numeric(kept$timelag)), model))
      expect_equal(mean((kept$gamma - gamma)^2), fit$optim$weighted_mse, tolerance = 1e-8, label = label)
    }
  }
})

# Simulated data on 40 sites and 15 times from a sum-metric model with a nugget.
st_simulated <- function() {
  set.seed(11)
  sites <- cbind(runif(40, 0, 10), runif(40, 0, 10))
  grid <- cbind(sites[rep(1:40, 15), ], rep(0:14, each = 40))
  truth <- tavo_cov("exponential", 1, 3, on = "space") + tavo_cov("exponential", 0.5, 2, on = "time") +
    tavo_cov("exponential", 1, 4, on = "joint", stani = 2)
  K <- Kov(grid, grid, truth) + diag(0.1, nrow(grid))
  data.frame(x = grid[, 1], y = grid[, 2], t = grid[, 3], z = drop(t(chol(K)) %*% rnorm(nrow(grid))) + 2)
}

test_that("the exact likelihood fit of a space-time model stops where its gradient vanishes", {
  data <- st_simulated()
  start <- tavo_cov("exponential", 0.8, 2, on = "space") + tavo_cov("exponential", 0.8, 1, on = "time") +
    tavo_cov("exponential", 0.8, 3, on = "joint", stani = 1)
  X <- matrix(1, nrow(data), 1)
  for (method in c("reml", "ml")) {
    fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = start, method = method)
    est <- unclass(coef(fit))
    expect_identical(names(est), c("sill1", "range1_space", "sill2", "range2_time", "sill3", "range3_joint",
                                   "stani3", "nugget"))
    terms <- TAVO:::.likelihood_terms(start, est, fit$points, data$z, X)
    expect_equal(TAVO:::.st_loglik(terms, nrow(data), 1, method == "reml"), as.numeric(logLik(fit)),
                 tolerance = 1e-10)
    # the derivatives in the log of each parameter, analytic, are about 0
    d <- .Call(TAVO:::`_TAVO_likelihood_derivatives`, TAVO:::.cov_params(TAVO:::.cov_set(start, est[-8]), est[[8]]),
               fit$points, data$z, X, seq_along(est), method == "reml", 0L)
    expect_lt(max(abs((-d$trace / 2 + d$quad_derivative / 2) * est)), 1e-2, label = method)
  }
  # profile intervals are not there yet: refused, not a number
  expect_error(confint(fit, method = "profile"),
               "confint(): profile intervals of a space-time fit are not available yet; use method = \"wald\"",
               fixed = TRUE)
  # fixed parameters stay, by their names
  held <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = start, fixed = c(stani3 = 2, nugget = 0.1))
  expect_identical(coef(held)[c("stani3", "nugget")], c(stani3 = 2, nugget = 0.1))
  expect_error(tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = start, method = "wls"),
               paste0("tavo_fit(): method = \"wls\" in space and time takes spacetime, sftime or stars data ",
                      "(the classes of tavo_variogram()); use method = \"reml\" or \"ml\""), fixed = TRUE)
})

# The expected log-likelihood at `theta` of data drawn with covariance K0:
# -log|C| / 2 - tr(P K0) / 2 (and -log|X' C^-1 X| / 2 for REML), whose
# Hessian at theta = the truth is minus the Fisher information. Built from
# covariance values alone, apart from the catalogue's derivatives.
st_expected_loglik <- function(cov, points, X, K0, reml) {
  function(values) {
    C <- Kov(points, points, TAVO:::.cov_set(cov, values[names(values) != "nugget"])) +
      diag(values[["nugget"]], nrow(points))
    R <- chol(C)
    Ci <- chol2inv(R)
    P <- if (reml) Ci - Ci %*% X %*% solve(crossprod(X, Ci %*% X), crossprod(X, Ci)) else Ci
    -sum(log(diag(R))) - sum(P * K0) / 2 -
      (if (reml) as.numeric(determinant(crossprod(X, Ci %*% X))$modulus) / 2 else 0)
  }
}

test_that("vcov() of a space-time fit inverts the Hessian of its expected log-likelihood", {
  data <- st_simulated()[1:200, ]
  models <- list(
    `sum-metric` = tavo_cov("exponential", 0.8, 2, on = "space") + tavo_cov("exponential", 0.8, 1, on = "time") +
      tavo_cov("exponential", 0.8, 3, on = "joint", stani = 1),
    separable = tavo_cov("exponential", 1, 3, on = "space") * tavo_cov("gaussian", 1, 2, on = "time"))
  fixed <- list(`sum-metric` = NULL, separable = c(sill2 = 1))
  X <- matrix(1, nrow(data), 1)
  for (name in names(models)) for (method in c("ml", "reml")) {
    fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = models[[name]], method = method,
                    fixed = fixed[[name]])
    est <- unclass(coef(fit))
    V <- vcov(fit)
    free <- setdiff(names(est), names(fixed[[name]]))
    expect_identical(rownames(V), free, label = name)
    cov <- TAVO:::.cov_set(models[[name]], est[names(est) != "nugget"])
    K0 <- Kov(fit$points, fit$points, cov) + diag(est[["nugget"]], nrow(data))
    f <- st_expected_loglik(models[[name]], fit$points, X, K0, method == "reml")
    h <- 1e-3 * est[free]
    H <- matrix(0, length(free), length(free))
    for (i in seq_along(free)) for (j in seq_len(i)) {
      at <- function(a, b) {
        step <- stats::setNames(numeric(length(free)), free)
        step[i] <- a * h[i]
        step[j] <- step[j] + b * h[j]
        f(replace(est, free, est[free] + step))
      }
      H[i, j] <- H[j, i] <- (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h[i] * h[j])
    }
    # the information to the differences' accuracy; its inverse, less well conditioned, near it
    expect_equal(unname(solve(V)), -H, tolerance = 1e-5, label = paste(name, method))
    expect_equal(unname(V), solve(-H), tolerance = 1e-3, label = paste(name, method))
    # Wald intervals on the log scale of the positive parameters
    ci <- confint(fit, level = 0.9)
    z <- stats::qnorm(0.95)
    expect_equal(ci[, 2], est[free] * exp(z * sqrt(diag(V)) / est[free]), tolerance = 1e-12, label = name)
  }
  # the two sills of a product are one scale between them: refused, not a number
  both <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = models$separable, method = "ml")
  expect_error(vcov(both), paste("vcov(): the Fisher information of the estimates is singular: the data do",
                                 "not determine them all; fix one of them with fixed = c(...)"), fixed = TRUE)
})
