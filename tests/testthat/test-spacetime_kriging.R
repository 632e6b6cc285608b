# Data in space and time: the times of spacetime's objects and of data frame
# columns, and global space-time kriging against gstat's krigeST().

# Eight days of gstat's rural PM10 (an STSDF), five sites on three days to
# predict, and gstat's five space-time models in metres and days.
st_pm10 <- function() {
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 1:8]
  sites <- sp::SpatialPoints(sp::coordinates(d@sp)[c(1, 9, 20, 33, 50), ] + 15000,
                             proj4string = d@sp@proj4string)
  times <- spacetime::index(d@time)[c(2, 5, 8)]
  models <- list(
    separable = gstat::vgmST("separable", space = gstat::vgm(0.8, "Exp", 150000, 0.2),
                             time = gstat::vgm(0.9, "Exp", 3, 0.1), sill = 120),
    productSum = gstat::vgmST("productSum", space = gstat::vgm(40, "Sph", 300000, 5),
                              time = gstat::vgm(30, "Exp", 3, 1), k = 0.05),
    metric = gstat::vgmST("metric", joint = gstat::vgm(90, "Exp", 500000, 10), stAni = 100000),
    sumMetric = gstat::vgmST("sumMetric", space = gstat::vgm(20, "Sph", 150000, 1),
                             time = gstat::vgm(10, "Exp", 2, 0.5),
                             joint = gstat::vgm(80, "Exp", 1500000, 2.5), stAni = 120000),
    simpleSumMetric = gstat::vgmST("simpleSumMetric", space = gstat::vgm(20, "Sph", 150000),
                                   time = gstat::vgm(10, "Exp", 2), joint = gstat::vgm(80, "Gau", 900000),
                                   nugget = 4, stAni = 120000))
  models <- lapply(models, function(v) {
    attr(v, "temporal unit") <- "days"
    v
  })
  list(data = d, target = spacetime::STF(sites, times), models = models)
}

test_that("global space-time kriging is krigeST()'s, predictions and variances, STF in and STFDF out", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  f <- st_pm10()
  for (name in names(f$models)) {
    v <- f$models[[name]]
    fit <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(v), fixed = TRUE, nugget = FALSE)
    ours <- suppressWarnings(predict(fit, f$target))
    expect_s4_class(ours, "STFDF")
    theirs <- suppressWarnings(gstat::krigeST(PM10 ~ 1, f$data, f$target, v, computeVar = TRUE))
    expect_lt(max(abs(ours@data$pred - theirs@data$var1.pred)), 1e-8, label = name)
    expect_lt(max(abs(ours@data$se^2 - theirs@data$var1.var)), 1e-8, label = name)
  }
})

test_that("a data frame or an STIDF with times in a column or its own give the same predictions", {
  skip_if_not_installed("spacetime")
  f <- st_pm10()
  cov <- tavo_cov(f$models$sumMetric)
  frame <- as.data.frame(f$data)
  new_frame <- as.data.frame(f$target)
  class_fit <- tavo_fit(PM10 ~ 1, f$data, cov = cov, fixed = TRUE)
  by_class <- suppressWarnings(predict(class_fit, f$target))
  by_frame <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time, cov = cov,
                       fixed = TRUE)
  p <- predict(by_frame, new_frame)
  expect_s3_class(p, "data.frame")
  expect_identical(names(p), c(names(new_frame), "pred", "se"))
  expect_equal(p$pred, by_class@data$pred, tolerance = 1e-12)
  expect_equal(p$se, by_class@data$se, tolerance = 1e-12)
  # an STIDF in, an STIDF out; Dates as days
  stidf <- suppressWarnings(predict(class_fit, methods::as(f$target, "STI")))
  expect_s4_class(stidf, "STIDF")
  expect_equal(stidf@data$pred, by_class@data$pred, tolerance = 1e-12)
  frame$day <- as.Date(frame$time)
  new_frame$day <- as.Date(new_frame$time)
  dated <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = "day", cov = cov,
                    fixed = TRUE)
  expect_equal(predict(dated, new_frame)$pred, p$pred, tolerance = 1e-12)
  # hours: the same model is a 24 times shorter one in days
  hourly <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time, tunit = "hours",
                     cov = cov, fixed = TRUE)
  expect_equal(hourly$points[, "time"], by_frame$points[, "time"] * 24)
  # numeric time as it is
  frame$t <- by_frame$points[, "time"]
  new_frame$t <- (as.numeric(new_frame$time) - as.numeric(min(frame$time))) / 86400
  numeric <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ t, cov = cov, fixed = TRUE)
  expect_equal(predict(numeric, new_frame)$pred, p$pred, tolerance = 1e-10)
})

test_that("time and the model's lags must go together, as the messages say", {
  skip_if_not_installed("spacetime")
  f <- st_pm10()
  cov <- tavo_cov(f$models$metric)
  frame <- as.data.frame(f$data)
  expect_error(tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, cov = cov, fixed = TRUE),
               "tavo_fit(): cov is a space-time model: give the data's times (time = ~ t, or a spacetime object)",
               fixed = TRUE)
  expect_error(tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov("exponential", 1, 1e5), fixed = TRUE),
               paste0("tavo_fit(): the data are in space and time: give cov as a space-time model ",
                      "(structures with on = \"space\", \"time\" or \"joint\")"), fixed = TRUE)
  expect_error(tavo_fit(PM10 ~ 1, f$data, time = ~ time, cov = cov, fixed = TRUE),
               "tavo_fit(): STSDF carries its own time: drop `time`", fixed = TRUE)
  expect_error(tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ when, cov = cov),
               paste0("tavo_fit(): time names a column that the data do not have: \"when\"; the columns are: ",
                      paste(names(frame), collapse = ", ")), fixed = TRUE)
  expect_error(tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time, tunit = "years",
                        cov = cov),
               'tavo_fit(): tunit must be one of "secs", "mins", "hours", "days", "weeks", not "years"',
               fixed = TRUE)
  frame$label <- as.character(frame$time)
  expect_error(tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ label, cov = cov),
               "tavo_fit(): the time must be numeric, Date or POSIXct, not character", fixed = TRUE)
  fit <- tavo_fit(PM10 ~ 1, frame, coords = ~ coords.x1 + coords.x2, time = ~ time, cov = cov, fixed = TRUE)
  expect_error(predict(fit, frame[, c("coords.x1", "coords.x2")]),
               "`newdata` must give the times of its points: a column \"time\" or a spacetime object",
               fixed = TRUE)
  frame$time <- seq_len(nrow(frame))
  expect_error(predict(fit, frame), "predict(): the times are numeric but the fit's are POSIXct", fixed = TRUE)
})

test_that("leave-one-out in space and time leaves one observation out of the global kriging", {
  skip_if_not_installed("spacetime")
  f <- st_pm10()
  fit <- tavo_fit(PM10 ~ 1, f$data, cov = tavo_cov(f$models$metric), fixed = TRUE, nugget = FALSE)
  cv <- tavo_cv(fit)
  K <- Kov(fit$points, fit$points, fit$cov, symmetric = TRUE)
  for (i in c(1, 100, nrow(K))) {
    w <- solve(K[-i, -i], cbind(fit$y[-i], 1, K[-i, i]))
    beta <- sum(w[, 1]) / sum(w[, 2])
    expect_equal(cv$pred[i], beta + sum(K[-i, i] * (w[, 1] - beta * w[, 2])), tolerance = 1e-10)
  }
})
