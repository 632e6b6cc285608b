# Binned variograms and fitted models against gstat and fields, and the
# refusals of bad input.

meuse_data <- function() {
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  meuse
}

meuse_sp <- function() {
  m <- meuse_data()
  sp::coordinates(m) <- ~ x + y
  m
}

test_that("the binned variogram equals gstat's, with and without a trend", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  cases <- list(
    list(formula = log(zinc) ~ 1, args = list()),
    list(formula = log(zinc) ~ sqrt(dist), args = list()),
    list(formula = log(zinc) ~ 1, args = list(cutoff = 1500, width = 90)),
    list(formula = log(cadmium) ~ x + y, args = list(cutoff = 800)))
  for (case in cases) {
    ours <- do.call(tavo_variogram, c(list(case$formula, meuse, ~ x + y), case$args))
    theirs <- do.call(gstat::variogram, c(list(case$formula, meuse_sp()), case$args))
    expect_identical(ours$np, theirs$np)
    expect_equal(ours$dist, theirs$dist, tolerance = 1e-13)
    # the residuals of a trend differ from gstat's in the last digits
    expect_equal(ours$gamma, theirs$gamma, tolerance = 1e-11)
  }
  # an sp object in gives the same classes
  expect_equal(tavo_variogram(log(zinc) ~ 1, meuse_sp()), tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y))
})

test_that("the binned variogram counts pairs at distance 0, drops empty classes and uses great circles for longitude and latitude", {
  # values 0, 1, 3, 7 at 0, 0 (the same place), 1 and 10 on a line
  d <- data.frame(x = c(0, 0, 1, 10), y = 0, z = c(0, 1, 3, 7))
  v <- tavo_variogram(z ~ 1, d, c("x", "y"), cutoff = 3, width = 0.5)
  expect_equal(as.data.frame(v), structure(data.frame(np = c(1, 2), dist = c(0, 1), gamma = c(0.5, (9 + 4) / 4)),
                                            cutoff = 3, width = 0.5))
  # a distance on a boundary belongs to the class below it
  v <- tavo_variogram(z ~ 1, d, c("x", "y"), cutoff = 3, width = 1)
  expect_equal(v$np, 3)
  expect_identical(attr(v, "cutoff"), 3)
  skip_if_not_installed("sf")
  lonlat <- cbind(c(0, 1, 0, 3), c(0, 0, 2, 1))
  z <- c(1, 2, 4, 8)
  pts <- sf::st_as_sf(data.frame(lon = lonlat[, 1], lat = lonlat[, 2], z = z), coords = c("lon", "lat"),
                      crs = 4326)
  v <- tavo_variogram(z ~ 1, pts, cutoff = 400, width = 400)
  rad <- pi / 180
  pairs <- t(combn(4, 2))
  h <- apply(pairs, 1, function(p) {
    a <- lonlat[p[1], ] * rad
    b <- lonlat[p[2], ] * rad
    2 * 6371.0088 * asin(sqrt(sin((b[2] - a[2]) / 2)^2 + cos(a[2]) * cos(b[2]) * sin((b[1] - a[1]) / 2)^2))
  })
  near <- h <= 400
  expect_equal(v$np, sum(near))
  expect_equal(v$dist, mean(h[near]), tolerance = 1e-12)
  expect_equal(v$gamma, sum((z[pairs[near, 1]] - z[pairs[near, 2]])^2) / (2 * sum(near)), tolerance = 1e-12)
})

test_that("the binned variogram is the same on one thread as on many", {
  skip_if_not_installed("callr")
  set.seed(3)
  d <- data.frame(x = runif(3000), y = runif(3000))
  d$z <- sin(5 * d$x) + rnorm(3000)
  run <- function(threads) {
    callr::r(function(d) TAVO::tavo_variogram(z ~ 1, d, c("x", "y")), args = list(d),
             env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
             libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  }
  expect_identical(run(1), run(4))
})

test_that("the weighted least squares fit equals gstat's fit.variogram with fit.method 7", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  # gstat stops its iterations a little early for the spherical model with a
  # trend (our weighted sum of squares is the smaller one there): 1e-3 for
  # it; for the Gaussian it stops at a clearly worse point, so only the sums
  # of squares are compared
  cases <- list(
    list(formula = log(zinc) ~ 1, model = "exponential", vgm = "Exp", nugget = TRUE, tol = 1e-4),
    list(formula = log(zinc) ~ sqrt(dist), model = "exponential", vgm = "Exp", nugget = TRUE, tol = 1e-4),
    list(formula = log(zinc) ~ 1, model = "exponential", vgm = "Exp", nugget = FALSE, tol = 1e-4),
    list(formula = log(zinc) ~ 1, model = "spherical", vgm = "Sph", nugget = TRUE, tol = 1e-4),
    list(formula = log(zinc) ~ sqrt(dist), model = "spherical", vgm = "Sph", nugget = TRUE, tol = 1e-3),
    list(formula = log(zinc) ~ sqrt(dist), model = "gaussian", vgm = "Gau", nugget = TRUE, tol = NA))
  for (case in cases) {
    fit <- tavo_fit(case$formula, meuse, ~ x + y, cov = tavo_cov(case$model), nugget = case$nugget,
                    method = "wls")
    v <- gstat::variogram(case$formula, meuse_sp())
    start <- if (case$nugget) gstat::vgm(0.5, case$vgm, 500, 0.05) else gstat::vgm(0.5, case$vgm, 500)
    theirs <- gstat::fit.variogram(v, start, fit.method = 7)
    psill <- theirs$psill[theirs$model == case$vgm]
    nug <- if (case$nugget) theirs$psill[theirs$model == "Nug"] else 0
    expected <- c(sill = psill, range = theirs$range[theirs$model == case$vgm], nugget = nug)
    if (!is.na(case$tol)) expect_equal(unclass(coef(fit)), expected, tolerance = case$tol, label = case$model)
    expect_lte(fit$optim$value, attr(theirs, "SSErr") * (1 + 1e-9))
    expect_identical(fit$method, "wls")
  }
})

# The weighted sum of squares of a gstat model at the classes, each class
# along its direction (north for the classes of all directions, as gstat's
# fit.variogram() evaluates them).
gstat_wls_sse <- function(model, v, fit_method) {
  angle <- (if (is.null(v$dir.hor)) rep(0, nrow(v)) else v$dir.hor) * pi / 180
  m <- vapply(seq_len(nrow(v)), function(i) {
    gstat::variogramLine(model, dist_vector = v$dist[i], dir = c(sin(angle[i]), cos(angle[i]), 0))$gamma
  }, 0)
  w <- switch(as.character(fit_method), `7` = v$np / v$dist^2, `1` = v$np, `2` = v$np / m^2, `6` = 1)
  sum(w * (v$gamma - m)^2)
}

test_that("each weighting reaches gstat's fit.variogram from gstat's start, or a smaller sum", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  walker <- NULL
  data(walker, package = "gstat", envir = environment())
  data_sets <- list(
    meuse = list(formula = log(zinc) ~ 1, data = meuse, coords = ~ x + y, model = "exponential",
                 start = gstat::vgm(0.5, "Exp", 500, 0.05)),
    meuse_trend = list(formula = log(zinc) ~ sqrt(dist), data = meuse, coords = ~ x + y,
                       model = "spherical", start = gstat::vgm(0.5, "Sph", 500, 0.05)),
    walker = list(formula = V ~ 1, data = walker, coords = NULL, model = "spherical",
                  start = gstat::vgm(60000, "Sph", 30, 30000)))
  # where gstat converges to the same point (gstat stops within about 1e-4
  # of it); for Cressie's weights gstat reweights to a fixed point that does
  # not minimise Cressie's sum, and the trend's spherical fits stop early
  weightings <- list(list(name = "npairs_h2", method = 7, same = c("meuse", "walker")),
                     list(name = "npairs", method = 1, same = c("meuse", "walker")),
                     list(name = "cressie", method = 2, same = character(0)),
                     list(name = "ols", method = 6, same = c("meuse", "walker")))
  for (set_name in names(data_sets)) {
    set <- data_sets[[set_name]]
    v <- gstat::variogram(set$formula, if (is.null(set$coords)) set$data else meuse_sp())
    for (weighting in weightings) {
      label <- paste(set_name, weighting$name)
      fit <- tavo_fit(set$formula, set$data, set$coords, cov = tavo_cov(set$model), method = "wls",
                      weights = weighting$name)
      theirs <- suppressWarnings(gstat::fit.variogram(v, set$start, fit.method = weighting$method))
      cf <- coef(fit)
      ours <- gstat::vgm(cf[["sill"]], theirs$model[2], cf[["range"]], cf[["nugget"]])
      expect_equal(fit$optim$value, gstat_wls_sse(ours, v, weighting$method), tolerance = 1e-10,
                   label = label)
      expect_lte(fit$optim$value, gstat_wls_sse(theirs, v, weighting$method) * (1 + 1e-8))
      if (set_name %in% weighting$same) {
        expect_equal(unclass(cf), c(sill = theirs$psill[2], range = theirs$range[2], nugget = theirs$psill[1]),
                     tolerance = 1e-3, label = label)
      }
      expect_identical(fit$optim$weights, weighting$name)
    }
  }
  # Cressie's sum is at a minimum: no step of 1% in any parameter lowers it
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, cov = tavo_cov("spherical"), method = "wls",
                  weights = "cressie")
  v <- gstat::variogram(log(zinc) ~ sqrt(dist), meuse_sp())
  cf <- coef(fit)
  for (name in names(cf)) for (step in c(0.99, 1.01)) {
    moved <- cf
    moved[[name]] <- moved[[name]] * step + if (name == "nugget") 1e-4 * (step - 1) else 0
    model <- gstat::vgm(moved[["sill"]], "Sph", moved[["range"]], moved[["nugget"]])
    expect_gt(gstat_wls_sse(model, v, 2), fit$optim$value)
  }
  expect_identical(capture.output(print(fit))[1],
                   "Spatial model fitted by weighted least squares on the binned variogram (N_h / gamma(h)^2), 155 observations")
  expect_error(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, method = "wls", weights = "cressy"),
               "tavo_fit(): weights must be one of \"npairs_h2\", \"npairs\", \"cressie\", \"ols\", not \"cressy\"",
               fixed = TRUE)
})

test_that("a nested model reaches gstat's sum of squares from gstat's start with each weighting", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  walker <- NULL
  data(walker, package = "gstat", envir = environment())
  # the last with a zonal anisotropy and directional classes; gstat's fit
  # takes every class along north, its sums are taken along each class's
  # direction here as ours are
  cases <- list(
    list(formula = log(zinc) ~ 1, data = meuse, coords = ~ x + y, alpha = NULL,
         cov = tavo_cov("spherical", 0.3, 300) + tavo_cov("exponential", 0.3, 1500),
         start = gstat::vgm(0.3, "Sph", 300, add.to = gstat::vgm(0.3, "Exp", 1500, 0.05))),
    list(formula = V ~ 1, data = walker, coords = NULL, alpha = NULL,
         cov = tavo_cov("spherical", 30000, 15) + tavo_cov("spherical", 40000, 60),
         start = gstat::vgm(30000, "Sph", 15, add.to = gstat::vgm(40000, "Sph", 60, 20000))),
    list(formula = log(zinc) ~ sqrt(dist), data = meuse, coords = ~ x + y, alpha = c(0, 45, 90, 135),
         cov = tavo_cov("spherical", 0.05, 200, anisotropy = c(40, 0.5)) + tavo_cov("gaussian", 0.1, 800),
         start = gstat::vgm(0.05, "Sph", 200, anis = c(40, 0.5),
                            add.to = gstat::vgm(0.1, "Gau", 800, 0.05))))
  methods <- c(npairs_h2 = 7, npairs = 1, cressie = 2, ols = 6)
  for (case in cases) {
    v <- gstat::variogram(case$formula, if (is.null(case$coords)) case$data else meuse_sp(),
                          alpha = if (is.null(case$alpha)) 0 else case$alpha)
    if (is.null(case$alpha)) v$dir.hor <- NULL
    for (weights in names(methods)) {
      # the starts screened beside gstat's find smaller sums for meuse with
      # a range at its upper bound, which is warned of
      fit <- withCallingHandlers(
        tavo_fit(case$formula, case$data, case$coords, cov = case$cov, method = "wls",
                 weights = weights, alpha = case$alpha),
        warning = function(w) {
          if (grepl("lies at the upper bound of its search", conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        })
      theirs <- suppressWarnings(gstat::fit.variogram(v, case$start, fit.method = methods[[weights]]))
      label <- paste(deparse(case$formula), weights)
      expect_identical(setdiff(names(coef(fit)), c("angle1", "ratio1")),
                       c("sill1", "range1", "sill2", "range2", "nugget"))
      expect_lte(fit$optim$value, gstat_wls_sse(theirs, v, methods[[weights]]) * (1 + 1e-8))
      # the sum reported is the model's
      cf <- coef(fit)
      first <- case$start[case$start$model != "Nug", ][2, ]
      second <- case$start[case$start$model != "Nug", ][1, ]
      ours <- gstat::vgm(cf[["sill1"]], as.character(first$model), cf[["range1"]],
                         anis = c(first$ang1, first$anis1),
                         add.to = gstat::vgm(cf[["sill2"]], as.character(second$model), cf[["range2"]],
                                             cf[["nugget"]], anis = c(second$ang1, second$anis1)))
      expect_equal(fit$optim$value, gstat_wls_sse(ours, v, methods[[weights]]), tolerance = 1e-9,
                   label = label)
    }
  }
})

test_that("WLS reaches gstat's sum of squares or a smaller one on jura and coalash", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  jura.pred <- coalash <- NULL
  data(jura, package = "gstat", envir = environment())
  data(coalash, package = "gstat", envir = environment())
  # a local minimum of N_h lies beside the best on coalash's spherical fit,
  # where the grid's best point is refined
  cases <- list(
    list(formula = Ni ~ 1, data = jura.pred, coords = ~ Xloc + Yloc, model = "spherical",
         start = gstat::vgm(50, "Sph", 1, 20)),
    list(formula = coalash ~ 1, data = coalash, coords = ~ x + y, model = "spherical",
         start = gstat::vgm(1, "Sph", 5, 0.5)),
    list(formula = Co ~ 1, data = jura.pred, coords = ~ Xloc + Yloc, model = "exponential",
         start = gstat::vgm(10, "Exp", 0.5, 2)))
  methods <- c(npairs_h2 = 7, npairs = 1, cressie = 2, ols = 6)
  for (case in cases) {
    points <- case$data
    sp::coordinates(points) <- case$coords
    v <- gstat::variogram(case$formula, points)
    for (weights in names(methods)) {
      label <- paste(deparse(case$formula), weights)
      fit <- tavo_fit(case$formula, case$data, case$coords, cov = tavo_cov(case$model),
                      method = "wls", weights = weights)
      theirs <- suppressWarnings(gstat::fit.variogram(v, case$start, fit.method = methods[[weights]]))
      cf <- coef(fit)
      ours <- gstat::vgm(cf[["sill"]], theirs$model[2], cf[["range"]], cf[["nugget"]])
      expect_equal(fit$optim$value, gstat_wls_sse(ours, v, methods[[weights]]), tolerance = 1e-10,
                   label = label)
      expect_lte(fit$optim$value, gstat_wls_sse(theirs, v, methods[[weights]]) * (1 + 1e-8),
                 label = label)
    }
  }
})

test_that("an anisotropic WLS fit evaluates the model along each class's direction, as gstat", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  walker <- NULL
  data(walker, package = "gstat", envir = environment())
  anisotropy <- c(157, 0.7)
  # the classes of all directions: gstat takes them along north, so the
  # range is the isotropic one stretched by the anisotropy along north
  iso <- tavo_fit(V ~ 1, walker, cov = tavo_cov("spherical"), method = "wls")
  aniso <- tavo_fit(V ~ 1, walker, cov = tavo_cov("spherical", anisotropy = anisotropy), method = "wls")
  v <- gstat::variogram(V ~ 1, walker)
  theirs <- gstat::fit.variogram(v, gstat::vgm(60000, "Sph", 30, 30000, anis = anisotropy))
  expect_equal(coef(aniso)[["range"]], theirs$range[2], tolerance = 1e-3)
  a <- anisotropy[1] * pi / 180
  stretch <- sqrt(cos(a)^2 + sin(a)^2 / anisotropy[2]^2)
  expect_equal(coef(aniso)[["range"]], coef(iso)[["range"]] * stretch, tolerance = 1e-6)
  expect_equal(coef(aniso)[c("sill", "nugget")], coef(iso)[c("sill", "nugget")], tolerance = 1e-6)
  # per direction; gstat's fit.variogram() takes only np, dist and gamma of
  # the classes (all along north), so its fit is compared by the sum along
  # each class's own direction, which ours makes smaller
  meuse <- meuse_data()
  cases <- list(
    list(formula = V ~ 1, data = walker, coords = NULL, model = "spherical", vgm = "Sph",
         start = c(60000, 30, 30000), anisotropy = anisotropy, alpha = c(0, 45, 90, 135), tol.hor = 22.5),
    list(formula = log(zinc) ~ 1, data = meuse, coords = ~ x + y, model = "spherical", vgm = "Sph",
         start = c(0.5, 900, 0.05), anisotropy = c(40, 0.5), alpha = c(0, 45, 90, 135), tol.hor = 22.5),
    list(formula = log(zinc) ~ 1, data = meuse, coords = ~ x + y, model = "exponential", vgm = "Exp",
         start = c(0.5, 500, 0.05), anisotropy = c(40, 0.5), alpha = c(40, 130), tol.hor = 45))
  for (case in cases) {
    fit <- tavo_fit(case$formula, case$data, case$coords, method = "wls", alpha = case$alpha,
                    tol.hor = case$tol.hor, cov = tavo_cov(case$model, anisotropy = case$anisotropy))
    v <- gstat::variogram(case$formula, if (is.null(case$coords)) case$data else meuse_sp(),
                          alpha = case$alpha, tol.hor = case$tol.hor)
    start <- gstat::vgm(case$start[1], case$vgm, case$start[2], case$start[3], anis = case$anisotropy)
    theirs <- suppressWarnings(gstat::fit.variogram(v, start, fit.method = 7))
    cf <- coef(fit)
    ours <- gstat::vgm(cf[["sill"]], case$vgm, cf[["range"]], cf[["nugget"]], anis = case$anisotropy)
    expect_equal(fit$optim$value, gstat_wls_sse(ours, v, 7), tolerance = 1e-10)
    expect_lte(fit$optim$value, gstat_wls_sse(theirs, v, 7) * (1 + 1e-8))
  }
})

test_that("a nested model is fitted by name: every sill and range, the fixed ones held", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  cov <- tavo_cov("spherical", 0.3, 300) + tavo_cov("exponential", 0.3, 1500)
  fit <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov, method = "wls")
  expect_named(coef(fit), c("sill1", "range1", "sill2", "range2", "nugget"))
  # at most gstat's weighted sum of squares from the same start
  start <- gstat::vgm(0.3, "Sph", 300, add.to = gstat::vgm(0.3, "Exp", 1500, 0.05))
  theirs <- suppressWarnings(gstat::fit.variogram(gstat::variogram(log(zinc) ~ 1, meuse_sp()),
                                                  start, fit.method = 7))
  expect_lte(fit$optim$value, attr(theirs, "SSErr"))
  held <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov, method = "reml",
                   fixed = c(range2 = 1500, sill2 = 0.1))
  expect_identical(coef(held)[c("sill2", "range2")], c(sill2 = 0.1, range2 = 1500))
  expect_identical(summary(held)$parameters$how, c("estimated", "estimated", "fixed", "fixed", "estimated"))
  expect_identical(attr(logLik(held), "df"), 3L + 1L)
  # the likelihood at the estimate is that of the fixed model with the same parameters
  same <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov, fixed = coef(held))
  expect_equal(predict(same, meuse[1:5, ])$pred, predict(held, meuse[1:5, ])$pred, tolerance = 1e-12)
  expect_error(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = tavo_cov("gaussian", anisotropy = c(10, 0.5)),
                        fixed = c(angle = Inf)),
               "tavo_fit(): fixed angle must be a finite number, not Inf", fixed = TRUE)
  expect_error(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov, fixed = c(sill = 1)),
               "tavo_fit(): fixed has unknown name \"sill\"; the choices are: sill1, range1, sill2, range2, nugget",
               fixed = TRUE)
})

test_that("a nested model given without numbers reaches what a good start reaches", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  # every range at 1 m, where the structures used to collapse into the nugget
  bare <- tavo_cov("spherical") + tavo_cov("exponential")
  good <- tavo_cov("spherical", 0.3, 300) + tavo_cov("exponential", 0.3, 1200)
  at_bound <- "the range2 estimate 47900 lies at the upper bound of its search"
  fits <- lapply(list(bare = bare, good = good), function(cov) {
    expect_warning(reml <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov), at_bound, fixed = TRUE)
    list(reml = reml, wls = tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = cov, method = "wls"))
  })
  expect_gte(as.numeric(logLik(fits$bare$reml)), as.numeric(logLik(fits$good$reml)) - 1e-6)
  expect_gt(as.numeric(logLik(fits$bare$reml)), -97.5)
  expect_lte(fits$bare$wls$optim$value, fits$good$wls$optim$value * (1 + 1e-8))
  expect_true(all(coef(fits$bare$wls)[c("range1", "range2")] > 100))
  skip_if_not_installed("gstat")
  start <- gstat::vgm(0.3, "Sph", 300, add.to = gstat::vgm(0.3, "Exp", 1200, 0.05))
  theirs <- suppressWarnings(gstat::fit.variogram(gstat::variogram(log(zinc) ~ 1, meuse_sp()),
                                                  start, fit.method = 7))
  expect_lte(fits$bare$wls$optim$value, attr(theirs, "SSErr"))
})

test_that("a structure of a nested model that collapses below the smallest lag is warned of", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  expect_warning(
    fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "wls",
                    cov = tavo_cov("spherical") + tavo_cov("exponential")),
    paste0("tavo_fit(): the range2 estimate 57.11 of structure 2 (exponential) lies below the ",
           "smallest lag of the variogram (79.29), so the structure acts as a nugget; drop the ",
           "structure, or hold its range within the lags with fixed = c(range2 = 160)"),
    fixed = TRUE)
  # held there as the warning says, it is a structure again
  expect_no_warning(tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "wls",
                             cov = tavo_cov("spherical") + tavo_cov("exponential"),
                             fixed = c(range2 = 160)))
  # one structure at a short range is the model asked for, not a collapse
  expect_no_warning(tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "wls",
                             cov = tavo_cov("exponential"), cutoff = 1500))
})

test_that("coef() is gstat's vgm() of the same model, and logLik() carries df and nobs", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml")
  cf <- coef(fit)
  expect_named(cf, c("sill", "range", "nugget"))
  model <- gstat::vgm(cf[["sill"]], "Exp", cf[["range"]], cf[["nugget"]])
  h <- c(10, 200, 900)
  ours <- cf[["nugget"]] + cf[["sill"]] * (1 - exp(-h / cf[["range"]]))
  expect_equal(gstat::variogramLine(model, dist_vector = h)$gamma, ours, tolerance = 1e-12)
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 3L + 2L)
  expect_identical(attr(ll, "nobs"), 155L)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * 5)
  expect_identical(attr(logLik(tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y)), "nobs"), 153L)
  mat <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, cov = tavo_cov("matern", smoothness = 1.5),
                  method = "wls")
  expect_named(coef(mat), c("sill", "range", "smoothness", "nugget"))
  expect_identical(coef(mat)[["smoothness"]], 1.5)
})

test_that("the ML log-likelihood at given parameters equals fields' profile likelihood", {
  skip_if_not_installed("fields")
  skip_if_not_installed("sp")
  # fields finds its covariance functions on the search path
  suppressPackageStartupMessages(withr::local_package("fields"))
  meuse <- meuse_data()
  x <- as.matrix(meuse[, c("x", "y")])
  y <- log(meuse$zinc)
  cases <- list(c(sill = 0.6, range = 300, nugget = 0.05, smoothness = 0.5),
                c(sill = 0.3, range = 150, nugget = 0.1, smoothness = 1.5),
                c(sill = 1, range = 500, nugget = 0.01, smoothness = 0.8))
  for (par in cases) {
    cov <- tavo_cov("matern", 1, par[["range"]], smoothness = par[["smoothness"]])
    terms <- TAVO:::.likelihood_at(cov, par, x, y, cbind(1, sqrt(meuse$dist)))
    ours <- TAVO:::.loglik_value(terms, par, 155, 2, "ml", profile = TRUE)
    theirs <- fields::mKrig(x, y, Z = sqrt(meuse$dist), lambda = par[["nugget"]] / par[["sill"]],
                            m = 1, Covariance = "Matern",
                            cov.args = list(aRange = par[["range"]], smoothness = par[["smoothness"]]))
    expect_equal(ours, theirs$lnProfileLike, tolerance = 1e-10)
  }
})

test_that("ML estimates of an exponential model with a nugget match fields' spatialProcess()", {
  skip_if_not_installed("fields")
  suppressPackageStartupMessages(withr::local_package("fields"))
  ozone2 <- NULL
  data(ozone2, package = "fields", envir = environment())
  day <- ozone2$y[16, ]
  keep <- !is.na(day)
  d <- data.frame(lon = ozone2$lon.lat[keep, 1], lat = ozone2$lon.lat[keep, 2], z = day[keep])
  # fields' distances here are planar too, which the fit says
  expect_message(fit <- tavo_fit(z ~ lon + lat, d, c("lon", "lat"), method = "ml"),
                 class = "tavo_lonlat_message")
  theirs <- suppressMessages(fields::spatialProcess(as.matrix(d[1:2]), d$z, smoothness = 0.5))
  s <- theirs$summary
  expect_equal(unclass(coef(fit)), c(sill = s[["sigma2"]], range = s[["aRange"]], nugget = s[["tau"]]^2),
               tolerance = 0.05)
  # fields' optimiser stops a little short of the maximum that we reach
  expect_gte(fit$loglik, s[["lnProfileLike.FULL"]] - 1e-8)
  expect_lt(fit$loglik - s[["lnProfileLike.FULL"]], 0.05)
})

test_that("REML and ML maximise their likelihoods, and fixed parameters stay put", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  x <- as.matrix(meuse[, c("x", "y")])
  y <- log(meuse$zinc)
  X <- cbind(1, sqrt(meuse$dist))
  for (kind in c("reml", "ml")) {
    fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = kind)
    expect_identical(fit$optim$convergence, 0L)
    est <- coef(fit)
    ll <- function(range, ratio) {
      terms <- TAVO:::.likelihood_at(fit$cov, c(sill = 1, range = range, nugget = ratio),
                                     x, y, X)
      TAVO:::.loglik_value(terms, NULL, 155, 2, kind, profile = TRUE)
    }
    best <- ll(est[["range"]], est[["nugget"]] / est[["sill"]])
    expect_equal(fit$loglik, best, tolerance = 1e-10)
    # every neighbour is lower
    for (step in list(c(1.02, 1), c(0.98, 1), c(1, 1.05), c(1, 0.95))) {
      expect_lt(ll(est[["range"]] * step[1], est[["nugget"]] / est[["sill"]] * step[2]), best)
    }
    # the profiled sill is the closed form
    terms <- TAVO:::.likelihood_at(fit$cov, c(sill = 1, range = est[["range"]],
                                              nugget = est[["nugget"]] / est[["sill"]]),
                                   x, y, X)
    expect_equal(est[["sill"]], terms$quad / (if (kind == "reml") 153 else 155), tolerance = 1e-12)
    expect_equal(unname(fit$beta), terms$beta, tolerance = 1e-12)
  }
  held <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, fixed = c(range = 300, nugget = 0.05))
  expect_identical(coef(held)[c("range", "nugget")], c(range = 300, nugget = 0.05))
  expect_identical(held$df, 1L + 2L)
  # the sill searched, not profiled: the nugget is held
  expect_identical(summary(held)$parameters$how, c("estimated", "fixed", "fixed"))
  sill_held <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml", fixed = c(sill = 0.3))
  expect_identical(coef(sill_held)[["sill"]], 0.3)
  expect_identical(summary(sill_held)$parameters$how, c("fixed", "estimated", "estimated"))
  expect_lt(sill_held$loglik, tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml")$loglik)
})

test_that("with every parameter fixed nothing is estimated or factorised", {
  # 400 points on a fine grid: the Gaussian model without a nugget has no
  # Cholesky factor at working precision, but the fit need not factorise
  d <- expand.grid(x = seq(0, 1, length.out = 20), y = seq(0, 1, length.out = 20))
  d$z <- d$x + d$y
  fit <- tavo_fit(z ~ x, d, c("x", "y"), cov = tavo_cov("gaussian"), nugget = FALSE,
                  fixed = c(sill = 2, range = 0.5))
  expect_identical(fit$method, "fixed")
  expect_identical(unclass(coef(fit)), c(sill = 2, range = 0.5, nugget = 0))
  expect_identical(fit$beta, c(`(Intercept)` = NA_real_, x = NA_real_))
  expect_identical(fit$df, 2L)
  expect_true(is.na(fit$loglik))
  expect_identical(ls(fit$cache), character(0))
  expect_error(tavo_fit(z ~ x, d, c("x", "y"), cov = tavo_cov("gaussian"), nugget = FALSE,
                        fixed = c(sill = 2)),
               "tavo_fit(): the covariance matrix of the data is", fixed = TRUE)
})

test_that("a known mean makes the model simple: no trend columns, values not centred", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, mean = 6, method = "ml")
  expect_identical(dim(fit$X), c(155L, 0L))
  expect_identical(fit$y, log(meuse$zinc))
  expect_identical(fit$mean, 6)
  expect_null(fit$beta)
  x <- as.matrix(meuse[, c("x", "y")])
  terms <- TAVO:::.likelihood_at(fit$cov, coef(fit), x,
                                 log(meuse$zinc) - 6, matrix(0, 155, 0))
  expect_equal(fit$loglik, TAVO:::.loglik_value(terms, coef(fit), 155, 0, "ml", profile = FALSE),
               tolerance = 1e-12)
})

test_that("estimates at a bound are warned about", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  expect_warning(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y),
                 "tavo_fit(): the range estimate 47900 lies at the upper bound of its search; the data may not determine it: try another model, or fix it with fixed = c(range = ...)",
                 fixed = TRUE)
  # a smooth field without noise: no nugget
  set.seed(1)
  d <- data.frame(x = runif(60), y = runif(60))
  L <- t(chol(exp(-as.matrix(dist(d)) / 0.3)))
  d$z <- drop(L %*% rnorm(60))
  expect_warning(tavo_fit(z ~ 1, d, c("x", "y"), method = "ml"),
                 "tavo_fit(): the nugget estimate lies at the lower bound of its search (1e-06 of the sill): the data show no nugget; try nugget = FALSE",
                 fixed = TRUE)
})

test_that("a geographic CRS means great-circle distances, and anisotropy is refused with it", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  pts <- sf::st_transform(sf::st_as_sf(meuse, coords = c("x", "y"), crs = 28992), 4326)
  fit <- tavo_fit(log(zinc) ~ 1, pts, method = "wls")
  expect_identical(fit$params[["distance"]], 2)
  projected <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, method = "wls")
  # the same data in km on the sphere: about a thousandth of the range in metres
  expect_equal(coef(fit)[["range"]] * 1000, coef(projected)[["range"]], tolerance = 0.02)
  expect_error(tavo_fit(log(zinc) ~ 1, pts, cov = tavo_cov("exponential", anisotropy = c(30, 0.5))),
               paste0("tavo_fit(): the data have a geographic CRS (longitude and latitude), whose ",
                      "great-circle distances an anisotropic model cannot use; project the data ",
                      "(sf::st_transform) or drop the anisotropy"), fixed = TRUE)
})

test_that("a data covariance singular to working precision or not positive definite is refused in the user's terms", {
  d <- expand.grid(x = seq(0, 1, length.out = 12), y = seq(0, 1, length.out = 12))
  d$z <- sin(3 * d$x) + d$y
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), cov = tavo_cov("gaussian"), nugget = FALSE,
                        fixed = c(range = 2)),
               "tavo_fit(): the covariance matrix of the data is not positive definite at sill",
               fixed = TRUE)
  # two sites 2e-16 apart: a factor exists, but its condition is hopeless
  close <- data.frame(x = c(0, 2e-16, 1, 2, 3), y = c(0, 0, 1, 0, 2), z = c(1, 2, 3, 2, 1))
  err <- tryCatch(tavo_fit(z ~ 1, close, c("x", "y"), nugget = FALSE, method = "ml", fixed = c(range = 1)),
                  error = conditionMessage)
  expect_match(err, paste0("^tavo_fit\\(\\): the covariance matrix of the data is singular to working ",
                           "precision \\(reciprocal condition number [0-9.e-]+\\) at sill [0-9.e+-]+, ",
                           "range 1, nugget 0; add a nugget \\(nugget = TRUE\\), shorten the range, ",
                           "or merge sites that lie very close$"))
})

test_that("bad arguments name themselves and list the choices", {
  d <- data.frame(x = c(0, 1, 2, 3, 5), y = c(0, 2, 1, 3, 4), z = c(1, 3, 2, 5, 4), f = c(1, 1, 1, 1, 1))
  fit <- function(...) tavo_fit(z ~ 1, d, c("x", "y"), ...)
  cases <- list(
    list(quote(fit(method = "REML")), "tavo_fit(): method must be one of \"reml\", \"ml\", \"wls\", not \"REML\""),
    list(quote(fit(fixed = c(rnage = 3))), "tavo_fit(): fixed has unknown name \"rnage\"; the choices are: sill, range, nugget"),
    list(quote(fit(fixed = c(smoothness = 1))), "tavo_fit(): fixed has unknown name \"smoothness\"; the choices are: sill, range, nugget"),
    list(quote(fit(fixed = 3)), "tavo_fit(): fixed must be a named numeric vector, such as c(range = 300); the names are: sill, range, nugget"),
    list(quote(fit(fixed = c(range = -1))), "tavo_fit(): fixed range must be a positive finite number, not -1"),
    list(quote(fit(nugget = FALSE, fixed = c(nugget = 0.1))), "tavo_fit(): nugget = FALSE and fixed = c(nugget = 0.1) contradict each other; drop one"),
    list(quote(fit(cov = "exponential")), "tavo_fit(): cov must be a covariance model of tavo_cov(), not character"),
    list(quote(fit(fit_smoothness = TRUE)), sprintf("tavo_fit(): fit_smoothness needs a model with a smoothness (%s), not exponential",
                 with(TAVO:::.cov_catalogue()$models, paste(name[smoothness], collapse = ", ")))),
    list(quote(fit(mean = c(1, 2))), "tavo_fit(): mean must be one finite number (the known mean), or NULL"),
    list(quote(fit(na.action = na.pass)), "tavo_fit(): na.action must be na.fail or na.omit"),
    list(quote(tavo_fit(z ~ x, d, c("x", "y"), mean = 1)), "tavo_fit(): a known mean takes a formula without a trend, such as y ~ 1"),
    list(quote(tavo_fit(z ~ f, d, c("x", "y"))), "tavo_fit(): the trend columns (Intercept), f are linearly dependent at the data points; drop one"),
    list(quote(tavo_fit(z ~ x + y + I(x * y), d, c("x", "y"))), "tavo_fit(): 5 observations are too few for a trend of 4 columns and a covariance"),
    list(quote(tavo_fit(z ~ depth, d, c("x", "y"))), "tavo_fit(): formula uses a variable that the data do not have: depth; the columns are: x, y, z, f"),
    list(quote(tavo_fit(~ x, d, c("x", "y"))), "tavo_fit(): formula must have the values on its left, such as log(zinc) ~ 1"),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), cutoff = 0)), "tavo_variogram(): cutoff must be one positive number"),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), width = NA)), "tavo_variogram(): width must be one positive number"),
    list(quote(plot(tavo_variogram(z ~ 1, d, c("x", "y")), model = 3)), "plot(): model must be a tavo_fit or a tavo_cov, not numeric"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("print and summary say how the model was fitted, and the plot draws the model", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y)
  out <- capture.output(print(fit))
  expect_identical(out[1:2], c("Spatial model fitted by REML, 155 observations", "Trend: log(zinc) ~ sqrt(dist) "))
  s <- capture.output(summary(fit))
  expect_true(any(grepl("^sill +[0-9.]+ +[0-9.]+ +profiled$", s)))
  expect_true(any(grepl("Optimiser: converged", s, fixed = TRUE)))
  v <- tavo_variogram(log(zinc) ~ sqrt(dist), meuse, ~ x + y)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(unlink(path))
  expect_identical(plot(v, fit), v)
  expect_identical(plot(v, tavo_cov("exponential", 0.2, 200)), v)
  grDevices::dev.off()
})

test_that("the Matern smoothness is estimated when asked, and beats the exponential it nests", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  exponential <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml")
  # these residuals want the smoothest model the search allows
  expect_warning(
    matern <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml",
                       cov = tavo_cov("matern", smoothness = 0.5), fit_smoothness = TRUE),
    "tavo_fit(): the smoothness estimate 10 lies at a bound of its search (0.05 to 10); fix it with fixed = c(smoothness = ...)",
    fixed = TRUE)
  expect_identical(summary(matern)$parameters$how, c("profiled", "estimated", "estimated", "estimated"))
  expect_identical(matern$df, 4L + 2L)
  expect_gte(matern$loglik, exponential$loglik - 1e-6)
  expect_false(isTRUE(all.equal(coef(matern)[["smoothness"]], 0.5)))
  # the smoothness held, the Matern of smoothness 0.5 is the exponential
  held <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml",
                   cov = tavo_cov("matern", smoothness = 0.5))
  expect_equal(held$loglik, exponential$loglik, tolerance = 1e-6)
  expect_identical(coef(held)[["smoothness"]], 0.5)
})

test_that("the trend at new points has the fitted trend's columns, factor levels kept", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist) + ffreq, meuse, ~ x + y, method = "wls")
  new <- data.frame(dist = c(0.25, 0.04), ffreq = factor(c("3", "1"), levels = c("1", "2", "3")))
  X <- TAVO:::.trend_at(fit, new)
  expect_equal(X, cbind(`(Intercept)` = 1, `sqrt(dist)` = c(0.5, 0.2), ffreq2 = 0, ffreq3 = c(1, 0)),
               ignore_attr = "dimnames")
  expect_identical(colnames(X), colnames(fit$X))
  simple <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, mean = 6, method = "wls")
  expect_identical(dim(TAVO:::.trend_at(simple, new)), c(2L, 0L))
})

test_that("the REML log-likelihood is the likelihood of the error contrasts, less log|X'X| / 2", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  x <- as.matrix(meuse[, c("x", "y")])
  y <- log(meuse$zinc)
  X <- cbind(1, sqrt(meuse$dist))
  # contrasts A: orthonormal, A'X = 0
  A <- qr.Q(qr(X), complete = TRUE)[, -(1:2)]
  for (par in list(c(sill = 0.2, range = 170, nugget = 0.05), c(sill = 0.5, range = 400, nugget = 0.2))) {
    C <- par[["sill"]] * exp(-as.matrix(dist(x)) / par[["range"]]) + diag(par[["nugget"]], 155)
    S <- crossprod(A, C %*% A)
    z <- crossprod(A, y)
    contrasts <- -0.5 * (153 * log(2 * pi) + determinant(S)$modulus[[1]] + sum(z * solve(S, z)))
    est <- par
    terms <- TAVO:::.likelihood_at(tavo_cov("exponential"), est, x, y, X)
    ours <- TAVO:::.loglik_value(terms, est, 155, 2, "reml", profile = FALSE)
    expect_equal(ours + 0.5 * determinant(crossprod(X))$modulus[[1]], contrasts, tolerance = 1e-10)
  }
})

test_that("logLik() of a fit with every parameter fixed is the likelihood of a free fit at them", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  for (kind in c("reml", "ml")) {
    free <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = kind)
    held <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = kind, fixed = coef(free))
    expect_identical(held$method, "fixed")
    expect_equal(as.numeric(logLik(held)), free$loglik, tolerance = 1e-12)
    expect_identical(attr(logLik(held), "df"), 2L)
    expect_equal(attr(logLik(held), "nobs"), if (kind == "reml") 153 else 155)
    # the GLS trend of the fixed parameters, shown without a prediction
    expect_equal(summary(held)$beta, free$beta, tolerance = 1e-10)
    expect_output(print(held), "sqrt(dist)", fixed = TRUE)
  }
  # a peer's parameters scored: gstat's fit of the variogram
  wls <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, method = "wls")
  scored <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, fixed = coef(wls), method = "ml")
  expect_equal(as.numeric(logLik(scored)), wls$loglik, tolerance = 1e-12)
  # a fixed model with no factor at the data: refused when scored, noted when printed
  d <- expand.grid(x = seq(0, 1, length.out = 20), y = seq(0, 1, length.out = 20))
  d$z <- d$x + d$y
  singular <- tavo_fit(z ~ x, d, c("x", "y"), cov = tavo_cov("gaussian"), nugget = FALSE,
                       fixed = c(sill = 2, range = 0.5))
  expect_error(logLik(singular), "logLik(): the covariance matrix of the data is", fixed = TRUE)
  expect_output(print(singular), "not computed", fixed = TRUE)
})

test_that("the ML optimum on coalash is the global one, not the basin of a small nugget", {
  skip_if_not_installed("gstat")
  coalash <- NULL
  data(coalash, package = "gstat", envir = environment())
  fit <- tavo_fit(coalash ~ x, coalash, ~ x + y, method = "ml")
  expect_gte(fit$loglik, -315.92)
  expect_equal(coef(fit)[["range"]], 1.126, tolerance = 0.01)
  # the range held at the optimum's gives nothing better
  held <- tavo_fit(coalash ~ x, coalash, ~ x + y, method = "ml", fixed = c(range = 1.126))
  expect_lte(held$loglik, fit$loglik + 1e-6)
})

test_that("vcov() agrees with a numerical Hessian, and confint() contains the estimates", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  for (kind in c("reml", "ml")) {
    fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = kind)
    V <- vcov(fit)
    expect_identical(dimnames(V), list(c("sill", "range", "nugget"), c("sill", "range", "nugget")))
    # the Hessian of the log-likelihood at the estimates, from fixed fits
    est <- unclass(coef(fit))
    ll <- function(theta) {
      as.numeric(logLik(tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = kind,
                                 fixed = stats::setNames(theta, names(est)))))
    }
    H <- stats::optimHess(est, ll, control = list(ndeps = 1e-3 * est))
    numeric_se <- sqrt(diag(solve(-H)))
    expect_lt(max(abs(sqrt(diag(V)) / numeric_se - 1)), 0.35)
    wald <- confint(fit)
    expect_identical(colnames(wald), c("2.5 %", "97.5 %"))
    expect_true(all(wald[, 1] < est & est < wald[, 2]))
    # on the log scale, positive where a plain interval would not be (the
    # nugget's of the REML fit reaches below 0)
    expect_equal(log(wald / est), qnorm(0.975) * sqrt(diag(V)) / est %o% c(-1, 1),
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_true(all(wald > 0))
    expect_identical(summary(fit)$parameters$std.error, unname(sqrt(diag(V))))
  }
  profile <- confint(fit, "range", level = 0.9, method = "profile")
  expect_identical(dimnames(profile), list("range", c("5 %", "95 %")))
  expect_true(profile[1] < est[["range"]] && est[["range"]] < profile[2])
  # twice the drop of the profile likelihood at the limits is the chi-squared quantile
  drop <- vapply(profile, function(r) {
    2 * (fit$loglik - tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "ml",
                               fixed = c(range = r))$loglik)
  }, 0)
  expect_equal(drop, rep(qchisq(0.9, 1), 2), tolerance = 1e-3)
})

test_that("confint() says when an estimate lies at its bound, and profiles stay within the search", {
  # 12 points of a field without a nugget: the nugget estimate at its bound
  set.seed(1)
  p <- matrix(runif(24), 12)
  d <- data.frame(x = p[, 1], y = p[, 2],
                  z = drop(t(chol(exp(-as.matrix(dist(p)) / 0.3))) %*% rnorm(12)))
  expect_warning(fit <- tavo_fit(z ~ 1, d, ~ x + y), "the nugget estimate lies at the lower bound")
  expect_warning(
    wald <- confint(fit),
    paste0("confint(): the nugget estimate 2.981e-06 lies at the lower bound of its search, where a ",
           "Wald interval does not hold: its limits are NA and the others' are those with it held ",
           "there; try method = \"profile\""), fixed = TRUE)
  expect_identical(unname(wald["nugget", ]), c(NA_real_, NA_real_))
  # the others' are those of the fit with the nugget held at its estimate
  held <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(nugget = coef(fit)[["nugget"]]))
  expect_equal(wald[c("sill", "range"), ], confint(held), tolerance = 0.02)
  expect_no_warning(confint(fit, c("sill", "range")))
  # the profile: the nugget's lower limit is 0, the range's upper one open,
  # each said; the limits that are reached lie where the drop is the quantile
  warned <- function(expr) {
    messages <- character(0)
    value <- withCallingHandlers(expr, warning = function(w) {
      messages <<- c(messages, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(value = value, messages = messages)
  }
  profiled <- warned(confint(fit, method = "profile"))
  profile <- profiled$value
  expect_identical(profiled$messages, c(
    paste0("confint(): the profile log-likelihood of range does not fall by 1.92 within its search ",
           "(up to 12.37): its upper limit is Inf; the data do not bound it"),
    paste0("confint(): the profile log-likelihood of nugget does not fall by 1.92 within its search ",
           "(down to 2.981e-06): its lower limit is 0; the data do not bound it")))
  expect_identical(profile[, 1][c("nugget")], c(nugget = 0))
  expect_identical(profile[, 2][c("range")], c(range = Inf))
  expect_true(all(is.finite(profile[c("sill", "range", "nugget"), 1])))
  at_limit <- suppressWarnings(tavo_fit(z ~ 1, d, ~ x + y, fixed = c(nugget = profile[["nugget", 2]])))
  drop <- 2 * (as.numeric(logLik(fit)) - as.numeric(logLik(at_limit)))
  expect_lte(drop, qchisq(0.95, 1) + 1e-3)
  # a 3-D pentaspherical REML fit: open sides said, no internal error
  set.seed(6)
  p3 <- matrix(runif(120), 40)
  d3 <- data.frame(x = p3[, 1], y = p3[, 2], w = p3[, 3],
                   z = drop(t(chol(exp(-as.matrix(dist(p3)) / 0.3))) %*% rnorm(40)))
  fit3 <- suppressWarnings(tavo_fit(z ~ 1, d3, ~ x + y + w, cov = tavo_cov("pentaspherical")))
  range3 <- warned(confint(fit3, "range", method = "profile"))
  expect_identical(unname(range3$value[1, ]), c(0, Inf))
  expect_match(range3$messages, "^confint\\(\\): the profile log-likelihood of range does not fall by 1.92")
})

test_that("vcov() and confint() refuse what they cannot do, in the user's terms", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y)
  wls <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y, method = "wls")
  held <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y,
                   fixed = c(sill = 0.6, range = 300, nugget = 0.05))
  cases <- list(
    list(quote(vcov(wls)), paste0("vcov(): the covariance of the estimates needs a fit by likelihood ",
                                  "(method \"reml\" or \"ml\"); this one is by weighted least squares")),
    list(quote(vcov(held)), paste0("vcov(): the covariance of the estimates needs a fit by likelihood ",
                                   "(method \"reml\" or \"ml\"); this one has every parameter fixed")),
    list(quote(vcov(fit, 2)), "vcov(): unknown argument: (unnamed)"),
    list(quote(confint(fit, "smoothness")),
         "confint(): parm must name estimated parameters (sill, range, nugget), not smoothness"),
    list(quote(confint(fit, level = 95)),
         "confint(): level must be one number between 0 and 1, such as 0.95"),
    list(quote(confint(fit, method = "bootstrap")),
         "confint(): method must be one of \"wald\", \"profile\", not \"bootstrap\""),
    list(quote(confint(fit, tails = 2)), "confint(): unknown argument: tails"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("fit_anisotropy = TRUE recovers the angle and ratio of an anisotropic field", {
  truth <- tavo_cov("exponential", 1, 0.5, anisotropy = c(30, 0.4))
  d <- gaussian_field(truth, 400, nugget = 0.1, seed = 4)
  fit <- tavo_fit(z ~ 1, d, c("x", "y"), method = "ml", fit_anisotropy = TRUE)
  est <- coef(fit)
  expect_identical(names(est), c("sill", "range", "angle", "ratio", "nugget"))
  expect_lt(abs(est[["angle"]] - 30), 10)
  expect_lt(abs(est[["ratio"]] - 0.4), 0.1)
  expect_true(est[["angle"]] >= 0 && est[["angle"]] < 180)
  # the truth within three standard errors
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(est[c("angle", "ratio")] - c(30, 0.4)) < 3 * se[c("angle", "ratio")]))
  at_truth <- tavo_fit(z ~ 1, d, c("x", "y"), method = "ml", cov = truth,
                       fixed = c(sill = 1, range = 0.5, nugget = 0.1))
  expect_gte(fit$loglik, as.numeric(logLik(at_truth)))
  expect_identical(fit$df, 6L)
  expect_identical(names(se), names(est))
  # the fitted model predicts as its coef() says
  same <- tavo_fit(z ~ 1, d, c("x", "y"), method = "ml",
                   cov = tavo_cov("exponential", anisotropy = c(0, 0.5)), fixed = est)
  expect_equal(as.numeric(logLik(same)), fit$loglik, tolerance = 1e-10)
  # a nested model: an angle and a ratio per structure, one of them held
  nested <- suppressWarnings(
    tavo_fit(z ~ 1, d[1:150, ], c("x", "y"), method = "ml", fit_anisotropy = TRUE,
             cov = tavo_cov("exponential", 0.5, 0.5) + tavo_cov("gaussian", 0.5, 0.3),
             fixed = c(angle2 = 30)))
  expect_identical(names(coef(nested)), c("sill1", "range1", "angle1", "ratio1", "sill2", "range2",
                                          "angle2", "ratio2", "nugget"))
  expect_identical(coef(nested)[["angle2"]], 30)
  expect_identical(setdiff(nested$optim$estimated, c("sill1", "range1", "angle1", "ratio1", "sill2",
                                                     "range2", "ratio2", "nugget")), character(0))
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), method = "wls", fit_anisotropy = TRUE),
               "tavo_fit(): fit_anisotropy = TRUE needs method = \"reml\" or \"ml\"", fixed = TRUE)
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), fit_anisotropy = NA),
               "tavo_fit(): fit_anisotropy must be TRUE or FALSE", fixed = TRUE)
})

test_that("the default cutoff in three dimensions is gstat's", {
  skip_if_not_installed("gstat")
  set.seed(12)
  for (k in 1:3) {
    d <- data.frame(x = runif(50), y = runif(50), z = runif(50), v = rnorm(50))
    ours <- tavo_variogram(v ~ 1, d, ~ x + y + z)
    theirs <- gstat::variogram(v ~ 1, ~ x + y + z, d)
    expect_equal(attr(ours, "cutoff"), max(attr(theirs, "boundaries")), tolerance = 1e-12)
    expect_identical(ours$np, theirs$np)
    expect_equal(ours$gamma, theirs$gamma, tolerance = 1e-12)
  }
})

test_that("great-circle distances on a data frame bound the range in km, as on sf data", {
  skip_if_not_installed("fields")
  skip_if_not_installed("sf")
  ozone2 <- NULL
  data(ozone2, package = "fields", envir = environment())
  d <- data.frame(lon = ozone2$lon.lat[, 1], lat = ozone2$lon.lat[, 2], z = ozone2$y[16, ])
  d <- d[!is.na(d$z), ]
  plain <- tavo_fit(z ~ 1, d, ~ lon + lat, method = "ml",
                    cov = tavo_cov("exponential", distance = "great_circle"))
  spatial <- tavo_fit(z ~ 1, sf::st_as_sf(d, coords = c("lon", "lat"), crs = 4326), method = "ml")
  expect_equal(as.numeric(logLik(plain)), as.numeric(logLik(spatial)), tolerance = 1e-8)
  expect_equal(coef(plain), coef(spatial), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(plain)), -614.642, tolerance = 1e-6)
})

test_that("coordinates named and valued like longitude and latitude draw a message on a data frame", {
  set.seed(3)
  d <- data.frame(a = runif(30, -10, 350), b = runif(30, -80, 80), z = rnorm(30))
  fit_with <- function(names, data = d, ...) {
    data <- stats::setNames(data, c(names, "z"))
    tavo_fit(z ~ 1, data, names, method = "wls", ...)
  }
  expect_message(fit_with(c("lon", "lat")),
                 paste0("tavo_fit(): the coordinates lon and lat look like longitude and latitude ",
                        "in degrees, but are taken as planar (Euclidean distances in degrees); for ",
                        "great-circle distances in km use cov = tavo_cov(..., distance = ",
                        "\"great_circle\"), or to keep planar ones quietly wrap the call in ",
                        "suppressMessages()"), fixed = TRUE)
  # any case, the long names
  for (names in list(c("LONGITUDE", "Latitude"), c("long", "LAT"))) {
    expect_message(fit_with(names), sprintf("the coordinates %s and %s look like", names[1], names[2]),
                   fixed = TRUE)
  }
  # not when other names, values beyond degrees, or great circles already
  far <- transform(d, b = b * 2)
  expect_no_message(fit_with(c("x", "y")))
  expect_no_message(fit_with(c("lonlat", "latitude")))
  expect_no_message(fit_with(c("lon", "lat"), far))
  expect_no_message(fit_with(c("lon", "lat"), cov = tavo_cov("exponential", distance = "great_circle")))
  expect_no_message(suppressMessages(fit_with(c("lon", "lat"))))
  # the binned variogram has no distance argument: a CRS asks for great circles
  expect_message(tavo_variogram(z ~ 1, stats::setNames(d, c("lon", "lat", "z")), ~ lon + lat),
                 paste0("tavo_variogram(): the coordinates lon and lat look like longitude and ",
                        "latitude in degrees, but are taken as planar (Euclidean distances in ",
                        "degrees); for great-circle distances in km use data with a geographic CRS, ",
                        "sf::st_as_sf(data, coords = c(\"lon\", \"lat\"), crs = 4326), or to keep ",
                        "planar ones quietly wrap the call in suppressMessages()"), fixed = TRUE)
})

test_that("a logical response is taken as 0 and 1: indicator kriging as gstat's", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  v <- tavo_variogram(I(zinc < 500) ~ 1, meuse, ~ x + y)
  theirs <- gstat::variogram(I(zinc < 500) ~ 1, meuse_sp())
  expect_equal(v$gamma, theirs$gamma, tolerance = 1e-12)
  fit <- tavo_fit(I(zinc < 500) ~ 1, meuse, ~ x + y, method = "wls")
  expect_identical(fit$y, as.numeric(meuse$zinc < 500))
  model <- gstat::vgm(coef(fit)[["sill"]], "Exp", coef(fit)[["range"]], coef(fit)[["nugget"]])
  cells <- meuse[1:20, ]
  cells$x <- cells$x + 50
  theirs <- gstat::krige(I(zinc < 500) ~ 1, ~ x + y, meuse, cells, model, debug.level = 0)
  expect_equal(predict(fit, cells)$pred, theirs$var1.pred, tolerance = 1e-9)
})

test_that("levels that no row has are dropped from the trend, as lm() drops them", {
  skip_if_not_installed("sp")
  meuse <- meuse_data()
  two <- meuse[meuse$ffreq != "3", ]
  fit <- tavo_fit(log(zinc) ~ ffreq, two, ~ x + y, method = "wls")
  expect_identical(names(fit$beta), names(coef(lm(log(zinc) ~ ffreq, two))))
  expect_identical(fit$xlevels, list(ffreq = c("1", "2")))
})

test_that("data that cannot be fitted are refused in the user's terms", {
  d <- data.frame(x = c(0, 1, 2, 3, 5), y = c(0, 2, 1, 3, 4), z = c(1, 3, 2, 5, 4), f = 1)
  cases <- list(
    list(quote(tavo_fit(f ~ 1, d, c("x", "y"))), paste(
      "tavo_fit(): the values are the same (1) at every point: there is no variation for a",
      "covariance model to describe")),
    list(quote(tavo_fit(f ~ 1, d, c("x", "y"), method = "wls")), paste(
      "tavo_fit(): the values are the same (1) at every point: there is no variation for a",
      "covariance model to describe")),
    list(quote(tavo_fit(I(2 * x + 1) ~ x, d, c("x", "y"))), paste(
      "tavo_fit(): the trend reproduces the values exactly at every point: no variation is left",
      "for a covariance model to describe; drop terms of the trend")),
    list(quote(tavo_fit(z ~ 1, d, c("x", "y"), fixed = c(range = 1e300))), paste(
      "tavo_fit(): at the fixed range 1e+300 the model's correlation is 1 at every distance",
      "between the points (up to 6.403), so the sill cannot be estimated; fix a range nearer",
      "the distances between the points, or fix the sill too")),
    list(quote(tavo_fit(z ~ 1, d[0, ], c("x", "y"))), "tavo_fit(): the data have no observations"),
    list(quote(suppressMessages(tavo_fit(z ~ 1, transform(d, z = NA), c("x", "y"),
                                         na.action = na.omit))),
         "tavo_fit(): the data have no observations left once the rows with NA are dropped"),
    list(quote(tavo_fit(letters[1:5] ~ 1, d, c("x", "y"))), paste(
      "tavo_fit(): the values (the left side of formula) must be numeric or logical, not",
      "character")),
    list(quote(tavo_fit(z ~ 1, transform(d, x = 1, y = 1), c("x", "y"))), paste(
      "tavo_fit(): all 5 points lie at the same place: there is no distance between them to",
      "estimate a covariance from")),
    list(quote(tavo_variogram(z ~ 1, d[0, ], c("x", "y"))),
         "tavo_variogram(): the data have no observations"),
    list(quote(tavo_variogram(z ~ 1, d[1, ], c("x", "y"))),
         "tavo_variogram(): a variogram needs at least two points, not 1"),
    list(quote(tavo_variogram(z ~ 1, transform(d, x = 1, y = 1), c("x", "y"))), paste(
      "tavo_variogram(): all 5 points lie at the same place: there is no distance between them",
      "to estimate a covariance from")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # with every parameter fixed constant values are kriged as they are
  fixed <- tavo_fit(f ~ 1, d, c("x", "y"), fixed = c(sill = 1, range = 1, nugget = 0.1))
  expect_equal(predict(fixed, d[1:2, ])$pred, c(1, 1), tolerance = 1e-12)
})
