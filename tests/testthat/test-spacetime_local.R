# Local space-time kriging (neighbours nearest in sqrt(h^2 + (stAni u)^2))
# against gstat's krigeST(nmax = ), the classes of space-time targets in and
# out, and cross-validation leaving out observations, locations or times.

# Six days of gstat's rural PM10 (an STSDF); targets beside five stations at
# 0.3 day past three of the days, so that no two data are equally far from a
# target in the scaled metric (a day before and a day after would tie).
st_local_fixture <- function() {
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 2:7]
  # GDAL's warning on the old form of the CRS, once, here
  suppressWarnings(sf::st_crs(d@sp@proj4string@projargs))
  sites <- sp::SpatialPoints(sp::coordinates(d@sp)[c(2, 11, 25, 40, 61), ] + 12000,
                             proj4string = d@sp@proj4string)
  times <- spacetime::index(d@time)[c(1, 3, 6)] + 0.3 * 86400
  list(data = d, target = spacetime::STF(sites, times))
}

# gstat's five models in metres and days; stAni for those without a joint lag.
st_local_models <- function() {
  models <- list(
    separable = list(v = gstat::vgmST("separable", space = gstat::vgm(0.8, "Exp", 150000, 0.2),
                                      time = gstat::vgm(0.9, "Exp", 3, 0.1), sill = 120),
                     stAni = 90000),
    productSum = list(v = gstat::vgmST("productSum", space = gstat::vgm(40, "Sph", 300000, 5),
                                       time = gstat::vgm(30, "Exp", 3, 1), k = 0.05),
                      stAni = 150000),
    metric = list(v = gstat::vgmST("metric", joint = gstat::vgm(90, "Exp", 500000, 10),
                                   stAni = 100000)),
    sumMetric = list(v = gstat::vgmST("sumMetric", space = gstat::vgm(20, "Sph", 150000, 1),
                                      time = gstat::vgm(10, "Exp", 2, 0.5),
                                      joint = gstat::vgm(80, "Exp", 1500000, 2.5), stAni = 120000)),
    simpleSumMetric = list(v = gstat::vgmST("simpleSumMetric", space = gstat::vgm(20, "Sph", 150000),
                                            time = gstat::vgm(10, "Exp", 2),
                                            joint = gstat::vgm(80, "Gau", 900000), nugget = 4,
                                            stAni = 120000)))
  lapply(models, function(m) {
    attr(m$v, "temporal unit") <- "days"
    m
  })
}

test_that("local space-time kriging is krigeST(nmax =, bufferNmax = 1)'s, predictions and variances", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  skip_if_not_installed("FNN")
  f <- st_local_fixture()
  for (name in names(st_local_models())) {
    m <- st_local_models()[[name]]
    fit <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(m$v), fixed = TRUE, nugget = FALSE)
    # gstat's own stAni is in metres per second; ours per day, as the fit's time
    theirs <- suppressWarnings(gstat::krigeST(
      PM10 ~ 1, f$data, f$target, m$v, nmax = 25, computeVar = TRUE, bufferNmax = 1, progress = FALSE,
      stAni = if (!is.null(m$stAni)) m$stAni / 86400))
    ours <- predict(fit, f$target, nmax = 25, trend = "local", stAni = m$stAni)
    expect_s4_class(ours, "STFDF")
    expect_lt(max(abs(ours@data$pred - theirs@data$var1.pred)), 1e-8, label = name)
    expect_lt(max(abs(ours@data$se^2 - theirs@data$var1.var)), 1e-8, label = name)
  }
})

test_that("every observation as neighbour is global kriging; threads and the model's stAni change nothing", {
  skip_if_not_installed("spacetime")
  withr::local_options(tavo.threads = NULL)
  f <- st_local_fixture()
  m <- st_local_models()$sumMetric
  fit <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(m$v), fixed = TRUE, nugget = FALSE)
  global <- predict(fit, f$target)@data
  for (trend in c("global", "local")) {
    all <- predict(fit, f$target, nmax = fit$n, trend = trend)@data
    expect_equal(all$pred, global$pred, tolerance = 1e-10, label = trend)
    expect_equal(all$se, global$se, tolerance = 1e-10, label = trend)
  }
  # maxdist in the scaled metric: one target from the data within 150 km of it
  frame <- as.data.frame(f$data)
  new_frame <- as.data.frame(f$target)[2, ]
  names(new_frame)[1:2] <- c("coords.x1", "coords.x2")
  everything <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time,
                         cov = fit$cov, fixed = TRUE, nugget = FALSE)
  at <- c(unlist(new_frame[1:2]), (as.numeric(new_frame$time) - as.numeric(min(frame$time))) / 86400)
  near_enough <- sqrt(rowSums(sweep(everything$points[, 1:2], 2, at[1:2])^2) +
                        (120000 * (everything$points[, 3] - at[3]))^2) <= 150000
  expect_gt(sum(near_enough), 10)
  expect_lt(sum(near_enough), 60)
  within <- tavo_fit(PM10 ~ 1, frame[near_enough, ], coords = ~ coords.x1 + coords.x2, time = ~ time,
                     cov = fit$cov, fixed = TRUE, nugget = FALSE)
  expect_equal(predict(everything, new_frame, maxdist = 150000, trend = "local")[c("pred", "se")],
               predict(within, new_frame)[c("pred", "se")], tolerance = 1e-10)
  # the default stAni is the joint structure's, 120 km per day
  near <- predict(fit, f$target, nmax = 12)
  expect_identical(predict(fit, f$target, nmax = 12, stAni = 120000)@data, near@data)
  expect_false(isTRUE(all.equal(predict(fit, f$target, nmax = 12, stAni = 1000)@data$pred,
                                near@data$pred)))
  tavo_threads(1)
  one <- predict(fit, f$target, nmax = 12)@data
  tavo_threads(NULL)
  expect_identical(one, near@data)
})

test_that("local space-time kriging refuses a missing or bad stAni, and stAni where it has no use", {
  skip_if_not_installed("spacetime")
  f <- st_local_fixture()
  m <- st_local_models()
  separable <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(m$separable$v), fixed = TRUE)
  expect_error(predict(separable, f$target, nmax = 10),
               paste0("local space-time kriging needs `stAni`, the distance in space that weighs as one ",
                      "unit of time in the search for neighbours; the model has no structure on the ",
                      "joint lag to take it from"), fixed = TRUE)
  for (bad in list(-1, c(1, 2), "a", NA_real_)) {
    expect_error(predict(separable, f$target, nmax = 10, stAni = bad),
                 paste("`stAni` must be one positive number (space units per unit of time), not",
                       deparse(bad)), fixed = TRUE)
  }
  expect_error(predict(separable, f$target, stAni = 1e5),
               "`stAni` scales time in the search for neighbours: give `nmax` or `maxdist` too",
               fixed = TRUE)
  d <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1), z = c(1, 2, 3, 4))
  spatial <- tavo_fit(z ~ 1, d, ~ x + y, cov = tavo_cov("exponential", 1, 1), fixed = TRUE)
  expect_error(predict(spatial, d, nmax = 2, stAni = 1), "`stAni` is for fits in space and time",
               fixed = TRUE)
})

test_that("space-time targets come back in their class: data frame, STIDF, STSDF, stars with time", {
  skip_if_not_installed("spacetime")
  skip_if_not_installed("stars")
  f <- st_local_fixture()
  cov <- tavo_cov(st_local_models()$metric$v)
  fit <- tavo_fit(PM10 ~ 1, f$data, cov = cov, fixed = TRUE)
  frame <- as.data.frame(f$data)
  by_frame <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time, cov = cov,
                       fixed = TRUE)
  # a stars grid of x, y and time: the same numbers as its cells as a data frame
  g <- stars::st_as_stars(sf::st_bbox(sf::st_as_sf(f$data@sp)), nx = 4, ny = 3)
  times <- spacetime::index(f$data@time)[c(2, 5)] + 0.3 * 86400
  grid <- c(g, g, g, along = list(time = c(times, times[2] + 86400)))
  cells <- as.data.frame(grid)[c("x", "y", "time")]
  names(cells)[1:2] <- c("coords.x1", "coords.x2")
  for (nmax in c(Inf, 15)) {
    on_grid <- predict(fit, grid, nmax = nmax)
    expect_s3_class(on_grid, "stars")
    expect_identical(names(on_grid), c("pred", "se"))
    expect_identical(stars::st_dimensions(on_grid), stars::st_dimensions(grid))
    plain <- predict(by_frame, cells, nmax = nmax)
    expect_s3_class(plain, "data.frame")
    expect_equal(as.vector(on_grid$pred), plain$pred, tolerance = 1e-12)
    expect_equal(as.vector(on_grid$se), plain$se, tolerance = 1e-12)
    near <- predict(fit, f$target, nmax = nmax)
    for (class in c("STIDF", "STSDF")) {
      other <- predict(fit, methods::as(f$target, sub("DF$", "", class)), nmax = nmax)
      expect_s4_class(other, class)
      expect_equal(other@data$pred, near@data$pred, tolerance = 1e-12)
    }
  }
  d <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1), z = c(1, 2, 3, 4))
  spatial <- tavo_fit(z ~ 1, d, ~ x + y, cov = tavo_cov("exponential", 1, 1), fixed = TRUE)
  expect_error(predict(spatial, sf::st_set_crs(grid, NA)),
               paste("`newdata` is a stars grid with a time dimension, but the fit is in space only:",
                     "give one time of it, such as adrop(newdata[, , , 1])"), fixed = TRUE)
})

# The kriging of the observations `out` from the others with the fit's model
# (ordinary kriging, the nugget on the covariance of coinciding points).
st_krige_without <- function(fit, out) {
  K <- Kov(fit$points, fit$points, fit$cov, symmetric = TRUE)
  keep <- setdiff(seq_len(fit$n), out)
  w <- solve(K[keep, keep], cbind(fit$y[keep], 1, K[keep, out]))
  beta <- sum(w[, 1]) / sum(w[, 2])
  k <- K[keep, out, drop = FALSE]
  u <- 1 - colSums(w[, 2] * k)
  list(pred = beta + colSums(k * (w[, 1] - beta * w[, 2])),
       se = sqrt(diag(K)[out] - colSums(k * w[, -(1:2), drop = FALSE]) + u^2 / sum(w[, 2])))
}

test_that("tavo_cv() leaves out whole locations or times as kriging from the rest would", {
  skip_if_not_installed("spacetime")
  f <- st_local_fixture()
  fit <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(st_local_models()$sumMetric$v), fixed = TRUE,
                  nugget = FALSE)
  key <- paste(fit$points[, 1], fit$points[, 2])
  site <- match(key, unique(key))
  day <- match(fit$points[, 3], unique(fit$points[, 3]))
  for (case in list(list(leave_out = "location", unit = site, check = c(1, 30)),
                    list(leave_out = "time", unit = day, check = c(2, 6)))) {
    cv <- tavo_cv(fit, leave_out = case$leave_out)
    expect_identical(cv$fold, case$unit)
    for (u in case$check) {
      out <- which(case$unit == u)
      direct <- st_krige_without(fit, out)
      expect_equal(cv$pred[out], direct$pred, tolerance = 1e-9, label = case$leave_out)
      expect_equal(cv$se[out], direct$se, tolerance = 1e-9, label = case$leave_out)
    }
  }
  # k folds of times: each time in one fold, all its sites with it
  set.seed(3)
  folds <- tavo_cv(fit, leave_out = "time", nfold = 3)$fold
  expect_true(all(tapply(folds, day, function(x) length(unique(x))) == 1))
  expect_identical(length(unique(folds)), 3L)
  # with neighbours: the last day left out is kriged locally from the others
  # (not a day between two others, whose data at the same site tie)
  local <- tavo_cv(fit, leave_out = "time", nmax = 20, trend = "local")
  frame <- as.data.frame(f$data)
  last <- day == max(day)
  rest <- tavo_fit(PM10 ~ 1, frame[!last, ], coords = ~ coords.x1 + coords.x2, time = ~ time,
                   cov = fit$cov, fixed = TRUE, nugget = FALSE)
  direct <- predict(rest, frame[last, ], nmax = 20, trend = "local")
  expect_equal(local$pred[last], direct$pred, tolerance = 1e-10)
  expect_equal(local$se[last], direct$se, tolerance = 1e-10)
})

test_that("leave_out and nfold are checked; a spatial fit leaves out sites, not times", {
  d <- data.frame(x = c(0, 1, 0, 1, 1, 2), y = c(0, 0, 1, 1, 1, 2), z = c(1, 2, 3, 4, 4.5, 2))
  fit <- kriging_fit(z ~ 1, d, nugget = 0.1)
  # rows 4 and 5 share a site: left out together, as kriging without both
  cv <- tavo_cv(fit, leave_out = "location")
  expect_identical(cv$fold, c(1L, 2L, 3L, 4L, 4L, 5L))
  expect_equal(cv[, c("pred", "se")], tavo_cv(fit, nfold = cv$fold)[, c("pred", "se")])
  expect_error(tavo_cv(fit, leave_out = "time"),
               "leave_out = \"time\" is for fits in space and time; this fit is in space only", fixed = TRUE)
  expect_error(tavo_cv(fit, leave_out = "site"),
               "`leave_out` must be one of \"observation\", \"location\", \"time\", not \"site\"",
               fixed = TRUE)
  expect_error(tavo_cv(fit, leave_out = "location", nfold = c(1, 1, 2, 2, 3, 3)),
               paste0("with leave_out = \"location\", `nfold` is one number of folds of locations ",
                      "(NULL: each location its own fold); fold labels per observation go with ",
                      "leave_out = \"observation\""), fixed = TRUE)
  expect_error(tavo_cv(fit, leave_out = "location", nfold = 6),
               "`nfold` must be from 2 to the number of locations (5), not 6", fixed = TRUE)
  expect_error(tavo_cv(fit, nmax = 3, stAni = 2),
               "tavo_cv() takes no argument `stAni`; the neighbourhood arguments are: nmax, maxdist, nmin",
               fixed = TRUE)
})
