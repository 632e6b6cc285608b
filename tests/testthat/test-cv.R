sill <- 0.59
range <- 300
nugget <- 0.05

test_that("leave-one-out equals gstat's krige.cv(): ordinary, universal and simple", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  cases <- list(list(formula = log(zinc) ~ 1, mean = NULL, method = "ml"),
                list(formula = log(zinc) ~ sqrt(dist), mean = NULL, method = "reml"),
                list(formula = log(zinc) ~ 1, mean = 5.9, method = "reml"))
  for (case in cases) {
    fit <- tavo_fit(case$formula, m$sites, coords = ~ x + y, mean = case$mean,
                    method = case$method)
    model <- gstat::vgm(coef(fit)[["sill"]], "Exp", coef(fit)[["range"]], coef(fit)[["nugget"]])
    ours <- tavo_cv(fit)
    theirs <- gstat::krige.cv(case$formula, s$sites, model, beta = case$mean, verbose = FALSE)
    label <- paste(deparse(case$formula), if (!is.null(case$mean)) "simple")
    expect_s3_class(ours, c("tavo_cv", "data.frame"), exact = TRUE)
    expect_identical(names(ours), c("observed", "pred", "se", "residual", "zscore", "fold"))
    expect_equal(ours$observed, log(m$sites$zinc))
    expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8, label = label)
    expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8, label = label)
    expect_equal(ours$residual, theirs$residual, tolerance = 1e-8, label = label)
    expect_equal(ours$zscore, theirs$zscore, tolerance = 1e-8, label = label)
    expect_identical(ours$fold, seq_len(155))
  }
})

test_that("k-fold equals krige.cv() with the same folds, drawn from the same seed or given", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  model <- gstat::vgm(sill, "Exp", range, nugget)
  fit <- kriging_fit(log(zinc) ~ sqrt(dist), m$sites, sill = sill, range = range, nugget = nugget)
  set.seed(11)
  ours <- tavo_cv(fit, nfold = 5)
  set.seed(11)
  theirs <- gstat::krige.cv(log(zinc) ~ sqrt(dist), s$sites, model, nfold = 5, verbose = FALSE)
  expect_identical(ours$fold, theirs$fold)
  expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8)
  expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8)

  folds <- rep(c(3, 1, 2), length.out = 155)
  given <- tavo_cv(fit, nfold = folds)
  theirs <- gstat::krige.cv(log(zinc) ~ sqrt(dist), s$sites, model, nfold = folds,
                            verbose = FALSE)
  expect_equal(given$fold, folds)
  expect_equal(given$pred, theirs$var1.pred, tolerance = 1e-8)
  expect_equal(given$se^2, theirs$var1.var, tolerance = 1e-8)
  # nfold = n is leave-one-out
  expect_equal(tavo_cv(fit, nfold = 155), tavo_cv(fit))

  # a share of the folds, as a worker computes it: those folds exactly, the
  # other rows left NA
  system <- TAVO:::.global_system(fit)
  all <- .Call(TAVO:::`_TAVO_kriging_cv`, system$factor, system$weights, fit$X, as.integer(folds))
  share <- .Call(TAVO:::`_TAVO_kriging_cv`, system$factor, system$weights, fit$X,
                 ifelse(folds == 2, 2L, NA_integer_))
  expect_identical(share$residual[folds == 2], all$residual[folds == 2])
  expect_identical(share$variance[folds == 2], all$variance[folds == 2])
  expect_true(all(is.na(share$residual[folds != 2])) && all(is.na(share$variance[folds != 2])))
})

small <- local({
  set.seed(5)
  sites <- data.frame(x = runif(10), y = runif(10))
  sites$z <- 1 + sites$y + rnorm(10, sd = 0.2)
  sites
})

test_that("leave-one-out and folds equal refitting the trend without the left-out sites", {
  fit <- kriging_fit(z ~ y, small, sill = 1, range = 0.4, nugget = 0.05)
  folds <- c(1, 2, 2, 1, 3, 3, 1, 2, 3, 1)
  for (fold in list(seq_len(10), folds)) {
    cv <- tavo_cv(fit, nfold = fold)
    for (f in unique(fold)) {
      out <- fold == f
      rest <- kriging_fit(z ~ y, small[!out, ], sill = 1, range = 0.4, nugget = 0.05)
      direct <- predict(rest, small[out, ])
      expect_equal(cv$pred[out], direct$pred, tolerance = 1e-10)
      expect_equal(cv$se[out], direct$se, tolerance = 1e-10)
    }
  }
})

test_that("a site measured twice is predicted from its twin as another measurement", {
  # krige.cv() would treat the twin as the left-out datum itself (its value,
  # se 0, an infinite z-score); the left-out site is another measurement,
  # whose covariance with the twin is the sill, without the nugget.
  sites <- small
  sites[10, c("x", "y")] <- sites[4, c("x", "y")]
  fit <- kriging_fit(z ~ y, sites, sill = 1, range = 0.4, nugget = 0.05)
  cv <- tavo_cv(fit)
  C <- exp(-as.matrix(dist(sites[, c("x", "y")])) / 0.4) + diag(0.05, 10)
  X <- cbind(1, sites$y)
  bordered <- rbind(cbind(C[-4, -4], X[-4, ]), cbind(t(X[-4, ]), matrix(0, 2, 2)))
  rhs <- c(C[-4, 4], X[4, ])
  lambda <- solve(bordered, rhs)
  expect_equal(cv$pred[4], sum(lambda[1:9] * sites$z[-4]), tolerance = 1e-10)
  expect_equal(cv$se[4]^2, C[4, 4] - sum(lambda * rhs), tolerance = 1e-10)
  expect_gt(cv$se[4], sqrt(0.05))
})

test_that("the summary gives the error and z-score figures", {
  fit <- kriging_fit(z ~ 1, small, sill = 1, range = 0.4, nugget = 0.05)
  cv <- tavo_cv(fit)
  scores <- tavo_scores(cv$observed, cv$pred, cv$se)
  expect_equal(summary(cv), data.frame(
    n = 10L, mean_error = mean(cv$residual), rmse = sqrt(mean(cv$residual^2)),
    mean_zscore = mean(cv$zscore), var_zscore = var(cv$zscore), mae = mean(abs(cv$residual)),
    crps = scores$crps, interval_score = scores$interval_score, coverage = scores$coverage))
  expect_equal(cv$residual, cv$observed - cv$pred)
  expect_equal(cv$zscore, cv$residual / cv$se)
})

test_that("tavo_scores() scores Gaussian predictions as the definitions do", {
  observed <- c(1, 2.5, -1, 4, 0.3)
  pred <- c(1.2, 2, 0, 1, 0.3)
  se <- c(0.5, 1, 0.2, 1, 0)
  s <- tavo_scores(observed, pred, se)
  expect_identical(names(s), c("n", "mae", "rmse", "crps", "interval_score", "coverage"))
  expect_identical(s$n, 5L)
  expect_equal(s$mae, mean(abs(observed - pred)))
  expect_equal(s$rmse, sqrt(mean((observed - pred)^2)))
  # the CRPS as its integral, (F(x) - 1{x >= y})^2 over x; a point mass at se = 0
  crps <- mapply(function(y, mu, sigma) {
    if (sigma == 0) return(abs(y - mu))
    integrate(function(x) pnorm(x, mu, sigma)^2, -Inf, y)$value +
      integrate(function(x) pnorm(x, mu, sigma, lower.tail = FALSE)^2, y, Inf)$value
  }, observed, pred, se)
  expect_equal(s$crps, mean(crps), tolerance = 1e-6)
  # the 90 % interval: its width, and 2/alpha times the miss
  z <- qnorm(0.95)
  lower <- pred - z * se
  upper <- pred + z * se
  miss <- pmax(lower - observed, 0) + pmax(observed - upper, 0)
  s90 <- tavo_scores(observed, pred, se, level = 0.9)
  expect_equal(s90$interval_score, mean(upper - lower + 20 * miss))
  expect_equal(s90$coverage, mean(miss == 0))
  expect_equal(s90$coverage, 0.6)  # the third and fourth miss
  # missing or infinite values are left out
  expect_equal(tavo_scores(c(observed, NA, 1), c(pred, 1, Inf), c(se, 1, 1)), s)
  # errors
  expect_error(tavo_scores(1:3, 1:2, 1:3),
               "tavo_scores(): `observed`, `pred` and `se` must be as long, not 3, 2 and 3",
               fixed = TRUE)
  expect_error(tavo_scores(1, "1", 1),
               "tavo_scores(): `observed`, `pred` and `se` must be numeric", fixed = TRUE)
  expect_error(tavo_scores(1, 1, -1), "tavo_scores(): `se` must not be negative", fixed = TRUE)
  for (level in list(0, 1, NA, c(0.5, 0.9), "0.95")) {
    expect_error(tavo_scores(1, 1, 1, level = level),
                 paste("tavo_scores(): `level` must be one number between 0 and 1, not",
                       deparse(level)), fixed = TRUE)
  }
})

test_that("bad folds and arguments are refused", {
  fit <- kriging_fit(z ~ y, small, sill = 1, range = 0.4, nugget = 0.05)
  cases <- list(
    list(quote(tavo_cv(fit, nfold = 1)),
         "`nfold` must be from 2 to the number of observations (10), not 1"),
    list(quote(tavo_cv(fit, nfold = 11)),
         "`nfold` must be from 2 to the number of observations (10), not 11"),
    list(quote(tavo_cv(fit, nfold = 2.5)),
         "`nfold` must be a whole number of folds or a vector of whole-number fold labels"),
    list(quote(tavo_cv(fit, nfold = c(1, NA, rep(2, 8)))),
         "`nfold` must be a whole number of folds or a vector of whole-number fold labels"),
    list(quote(tavo_cv(fit, nfold = "5")),
         "`nfold` must be a whole number of folds or a vector of whole-number fold labels"),
    list(quote(tavo_cv(fit, nfold = 1:3)), paste(
      "`nfold` must be one number of folds or 10 fold labels, one per observation, not 3 numbers")),
    # all but one site left out: one site cannot estimate a trend of two terms
    list(quote(tavo_cv(fit, nfold = c(rep(7, 9), 2))),
         "fold 7: the observations left in cannot estimate the trend; use more folds"),
    list(quote(tavo_cv(fit, nmx = 5)),
         "tavo_cv() takes no argument `nmx`; the neighbourhood arguments are: nmax, maxdist, nmin"),
    list(quote(tavo_cv(list())), "`fit` must be a model from tavo_fit(), not list")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("cross-validation of an sf or sp fit comes back as sf or sp, at the sites", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  sites <- transform(small, w = y)
  sites$z[5] <- NA   # a row the fit drops: the result has the fit's sites
  as_sf <- sf::st_as_sf(sites, coords = c("x", "y"), crs = 28992)
  plain <- tavo_cv(suppressMessages(
    tavo_fit(z ~ w, sites, coords = ~ x + y, na.action = na.omit, fixed = c(sill = 1, range = 0.4, nugget = 0.05))))
  fit <- suppressMessages(tavo_fit(z ~ w, as_sf, na.action = na.omit,
                                   fixed = c(sill = 1, range = 0.4, nugget = 0.05)))
  cv <- tavo_cv(fit)
  expect_s3_class(cv, c("tavo_cv", "sf", "data.frame"), exact = TRUE)
  expect_identical(sf::st_crs(cv), sf::st_crs(as_sf))
  expect_equal(sf::st_coordinates(cv), sf::st_coordinates(as_sf)[-5, ], ignore_attr = TRUE)
  expect_equal(sf::st_drop_geometry(cv), plain, ignore_attr = TRUE)
  expect_identical(summary(cv), summary(plain))
  expect_s3_class(cv["zscore"], "sf")

  as_sp <- sites[-5, ]
  sp::coordinates(as_sp) <- ~ x + y
  cv_sp <- tavo_cv(tavo_fit(z ~ w, as_sp, fixed = c(sill = 1, range = 0.4, nugget = 0.05)))
  expect_s4_class(cv_sp, "SpatialPointsDataFrame")
  expect_equal(sp::coordinates(cv_sp), sp::coordinates(as_sp), ignore_attr = TRUE)
  expect_equal(cv_sp@data, as.data.frame(plain), ignore_attr = TRUE)
})
