# The weighted least squares search of tavo_fit(method = "wls") in compiled
# code, against the optima of the search in R that it replaced (recorded
# here, to 10 digits, on gstat's data sets): the same optimum, or a smaller
# weighted sum of squares.

wls_data <- function() {
  data(meuse, package = "sp", envir = environment())
  data(jura, package = "gstat", envir = environment())
  list(meuse = meuse, jura = jura.pred)
}

# each case exercises one path of the search: a single range on its grid
# (each weighting), the nugget held at 0 by the constraint, a fixed nugget,
# no nugget, a range with a smoothness, an anisotropic model on directional
# classes, nested models searched from several starts
wls_fit_case <- function(case, weights, d) {
  switch(case,
    "meuse Sph" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y, cov = tavo_cov("spherical", 0.5, 800),
                           method = "wls", weights = weights),
    "meuse Exp" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y, cov = tavo_cov("exponential", 0.5, 300),
                           method = "wls", weights = weights),
    "meuse Exp fixed nugget" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y,
                                        cov = tavo_cov("exponential", 0.5, 300),
                                        fixed = c(nugget = 0.05), method = "wls", weights = weights),
    "meuse Sph no nugget" = tavo_fit(log(zinc) ~ sqrt(dist), d$meuse, ~ x + y,
                                     cov = tavo_cov("spherical", 0.5, 800), nugget = FALSE,
                                     method = "wls", weights = weights),
    "meuse Matern nu" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y,
                                 cov = tavo_cov("matern", 0.5, 300, 1), fit_smoothness = TRUE,
                                 method = "wls", weights = weights),
    "meuse Sph aniso" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y,
                                 cov = tavo_cov("spherical", 0.6, 1000, anisotropy = c(40, 0.5)),
                                 alpha = c(0, 45, 90, 135), method = "wls", weights = weights),
    "meuse Sph+Exp" = tavo_fit(log(zinc) ~ 1, d$meuse, ~ x + y,
                               cov = tavo_cov("spherical", 0.3, 300) + tavo_cov("exponential", 0.3, 1500),
                               method = "wls", weights = weights),
    "jura Co Sph+Sph" = tavo_fit(Co ~ 1, d$jura, ~ Xloc + Yloc,
                                 cov = tavo_cov("spherical", 5, 0.3) + tavo_cov("spherical", 8, 1.5),
                                 method = "wls", weights = weights))
}

test_that("the compiled WLS search reaches the optimum of the search in R it replaced", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  d <- wls_data()
  reference <- list(
    list("meuse Sph", "npairs_h2", 9.011194324e-06, c(sill = 0.5906058338, range = 897.0064167, nugget = 0.05066043931)),
    list("meuse Sph", "npairs", 9.215484758, c(sill = 0.5711045519, range = 911.0440399, nugget = 0.06512678604)),
    list("meuse Sph", "cressie", 24.10211044, c(sill = 0.5846228004, range = 900.1457091, nugget = 0.05439001753)),
    list("meuse Sph", "ols", 0.0191940305, c(sill = 0.5794449995, range = 890.1450713, nugget = 0.05336013826)),
    list("meuse Exp", "npairs_h2", 1.628327532e-05, c(sill = 0.7186582974, range = 449.7648858, nugget = 0)),
    list("meuse Exp", "cressie", 42.0150375, c(sill = 0.6882464785, range = 405.9573994, nugget = 0)),
    list("meuse Exp fixed nugget", "npairs", 16.44107843, c(sill = 0.6173581036, range = 386.0339993, nugget = 0.05)),
    list("meuse Exp fixed nugget", "cressie", 53.01797774, c(sill = 0.6555210853, range = 466.265311, nugget = 0.05)),
    list("meuse Sph no nugget", "ols", 0.01213932037, c(sill = 0.2129879554, range = 513.8272402, nugget = 0)),
    list("meuse Sph no nugget", "cressie", 150.4580942, c(sill = 0.2156408042, range = 408.5785344, nugget = 0)),
    list("meuse Matern nu", "npairs_h2", 1.092712838e-05,
         c(sill = 0.5757241332, range = 216.7835573, smoothness = 1.341905614, nugget = 0.09050544117)),
    list("meuse Matern nu", "cressie", 27.80908428,
         c(sill = 0.5134663635, range = 99.53626584, smoothness = 5.054090008, nugget = 0.128781252)),
    list("meuse Sph aniso", "npairs", 134.3399963,
         c(sill = 0.7861970897, range = 2668.691077, angle = 40, ratio = 0.5, nugget = 0.1088910362)),
    list("meuse Sph aniso", "cressie", 340.4529785,
         c(sill = 0.8250037992, range = 2479.830849, angle = 40, ratio = 0.5, nugget = 0.0916823231)),
    list("meuse Sph+Exp", "npairs_h2", 8.293965022e-06,
         c(sill1 = 0.539090732, range1 = 951.8061429, sill2 = 0.08018173225, range2 = 174.2045714,
           nugget = 0.02734196)),
    list("meuse Sph+Exp", "cressie", 23.66082429,
         c(sill1 = 0.5471198315, range1 = 930.8425675, sill2 = 0.06780533118, range2 = 144.7038565,
           nugget = 0.02534559067)),
    list("jura Co Sph+Sph", "ols", 7.125853571,
         c(sill1 = 0.7308616113, range1 = 0.4819686031, sill2 = 11.81264706, range2 = 1.187706,
           nugget = 1.079252266)))
  for (row in reference) {
    fit <- suppressWarnings(wls_fit_case(row[[1]], row[[2]], d))
    label <- paste(row[[1]], row[[2]])
    expect_lte(fit$optim$value, row[[3]] * (1 + 1e-9), label = label)
    expect_equal(unclass(coef(fit)), row[[4]], tolerance = 1e-5, label = label)
  }
})

test_that("a nested model's search finds a smaller sum than the search in R did where that stopped short", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  d <- wls_data()
  # the search in R ended at 8397.873 (its second sill at its floor) and
  # 69.51404: these are better optima, the second structure kept
  for (row in list(list("npairs_h2", 8397.87319), list("cressie", 69.51403796))) {
    fit <- wls_fit_case("jura Co Sph+Sph", row[[1]], d)
    expect_lt(fit$optim$value, 0.995 * row[[2]])
    expect_gt(min(unclass(coef(fit))[c("sill1", "sill2")]), 0.01)
  }
})

test_that("the search's optima are no worse than a fine optim() search of the same sum", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  d <- wls_data()
  # the semivariograms written out here, apart from the package's catalogue
  shape <- list(spherical = function(h, a) ifelse(h < a, 1.5 * h / a - 0.5 * (h / a)^3, 1),
                exponential = function(h, a) 1 - exp(-h / a))
  # starts that stop early when they near an optimum found before, and steps
  # shortened along their line, on one range and on nested models
  cases <- list(
    list("jura Ni Sph", "npairs", Ni ~ 1, "jura", c("spherical"), c(50, 1), 20),
    list("jura Ni Sph", "cressie", Ni ~ 1, "jura", c("spherical"), c(50, 1), 20),
    list("meuse Sph+Exp", "cressie", log(zinc) ~ 1, "meuse", c("spherical", "exponential"),
         c(0.3, 300, 0.3, 1500), 0.05),
    list("meuse Sph+Exp", "npairs_h2", log(zinc) ~ 1, "meuse", c("spherical", "exponential"),
         c(0.3, 300, 0.3, 1500), 0.05),
    list("jura Co Sph+Sph", "cressie", Co ~ 1, "jura", c("spherical", "spherical"),
         c(5, 0.3, 8, 1.5), 1))
  for (cs in cases) {
    label <- paste(cs[[1]], cs[[2]])
    data <- d[[cs[[4]]]]
    coords <- if (cs[[4]] == "meuse") ~ x + y else ~ Xloc + Yloc
    models <- cs[[5]]
    k <- length(models)
    start <- matrix(cs[[6]], 2)
    cov <- Reduce(`+`, lapply(seq_len(k), function(j) tavo_cov(models[j], start[1, j], start[2, j])))
    fit <- tavo_fit(cs[[3]], data, coords, cov = cov, method = "wls", weights = cs[[2]])
    v <- tavo_variogram(cs[[3]], data, coords)
    # p: the sills, the logarithms of the ranges, the nugget
    gamma_of <- function(p) {
      m <- p[2 * k + 1]
      for (j in seq_len(k)) m <- m + p[j] * shape[[models[j]]](v$dist, exp(p[k + j]))
      m
    }
    sum_of <- function(p) {
      m <- gamma_of(p)
      if (any(m <= 0)) return(1e300)
      w <- switch(cs[[2]], npairs_h2 = v$np / v$dist^2, npairs = v$np, cressie = v$np / m^2)
      sum(w * (v$gamma - m)^2)
    }
    ours <- unclass(coef(fit))
    at_ours <- c(ours[paste0("sill", if (k > 1) seq_len(k))],
                 log(ours[paste0("range", if (k > 1) seq_len(k))]), ours[["nugget"]])
    expect_equal(sum_of(at_ours), fit$optim$value, tolerance = 1e-10, label = label)
    # from our optimum, the start, and the start's ranges swapped
    starts <- list(at_ours, c(start[1, ], log(start[2, ]), cs[[7]]),
                   c(start[1, ], rev(log(start[2, ])), cs[[7]]))
    scale <- c(rep(max(v$gamma), k), rep(1, k), max(v$gamma))
    lower <- c(rep(1e-8 * max(v$gamma), k), rep(log(min(v$dist) / 10), k), 0)
    upper <- c(rep(Inf, k), rep(log(10 * max(v$dist)), k), Inf)
    best <- min(vapply(starts, function(p0) {
      p0 <- pmin(pmax(p0, lower), upper)
      stats::optim(p0, sum_of, method = "L-BFGS-B", lower = lower, upper = upper,
                   control = list(factr = 1, pgtol = 0, maxit = 10000, parscale = scale))$value
    }, 0))
    expect_lte(fit$optim$value, best * (1 + 1e-8), label = label)
  }
})

test_that("the compiled WLS search refuses what it cannot take, naming it", {
  params <- TAVO:::.cov_params(tavo_cov("spherical"))
  classes <- cbind(c(10, 20), c(1, 2), c(0.5, 0.9), 0)
  wls <- function(classes = cbind(c(10, 20), c(1, 2), c(0.5, 0.9), 0), weights = 1L,
                  lower = c(NA, 0.1, NA)) {
    .Call(TAVO:::`_TAVO_wls_fit`, params, c(1, 1, 0), c(TRUE, TRUE, TRUE), lower,
          c(NA, 20, NA), classes, weights)
  }
  expect_error(wls(cbind(c(10, 20), c(0, 2), c(0.5, 0.9), 0)),
               "wls: each class needs pairs and a distance > 0, a finite semivariance >= 0 and a finite direction",
               fixed = TRUE)
  expect_error(wls(cbind(c(10, 20), c(1, 2), c(0.5, 0.9))),
               "wls: classes must have the 4 columns np, dist, gamma, angle", fixed = TRUE)
  expect_error(wls(weights = 5L), "wls: weights must be a code from 1 to 4, not 5", fixed = TRUE)
  expect_error(wls(lower = c(NA, 0, NA)),
               "wls: a searched parameter needs bounds 0 < lower <= upper < Inf", fixed = TRUE)
  expect_error(wls(classes[0, , drop = FALSE]), "wls: no class at a positive distance", fixed = TRUE)
  # in tavo_fit(): no class at a positive distance within the cutoff
  # (meuse's closest distinct points lie 44 m apart)
  skip_if_not_installed("sp")
  data(meuse, package = "sp", envir = environment())
  expect_error(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = tavo_cov("spherical", 0.5, 800),
                        method = "wls", cutoff = 1),
               "tavo_fit(): no pair of distinct points lies within the cutoff 1; widen cutoff",
               fixed = TRUE)
})
