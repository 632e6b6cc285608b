# Data that carry their own times (sftime, stars with a time dimension) give
# the fits of the same points given as a data frame with a time column.

st_moving <- function() {
  set.seed(1)
  n <- 120
  df <- data.frame(x = runif(n, 0, 100), y = runif(n, 0, 100),
                   t = as.POSIXct("2020-01-01", tz = "UTC") + sort(runif(n, 0, 20 * 86400)))
  truth <- tavo_cov("exponential", 1, 30, on = "space") * tavo_cov("exponential", 1, 3, on = "time")
  points <- cbind(df$x, df$y, as.numeric(df$t - min(df$t), units = "days"))
  df$z <- drop(t(chol(Kov(points, points, truth) + diag(0.1, n))) %*% rnorm(n))
  df
}

st_cube <- function() {
  set.seed(2)
  grid <- stars::st_as_stars(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 6, ymax = 5)), nx = 6, ny = 5,
                             values = 0)
  days <- lapply(1:5, function(i) {
    grid$values <- rnorm(30) + i / 5
    grid
  })
  cube <- stars::st_redimension(do.call(c, days), along = list(time = as.Date("2021-03-01") + 0:4))
  names(cube) <- "z"
  cube
}

test_that("sftime data and stars in time are fitted and predicted with their own times", {
  skip_if_not_installed("sftime")
  skip_if_not_installed("stars")
  cov <- tavo_cov("exponential", 1, 20, on = "space") * tavo_cov("exponential", 1, 2, on = "time")
  df <- st_moving()
  moving <- sftime::st_as_sftime(sf::st_as_sf(df, coords = c("x", "y")), time_column_name = "t")
  ours <- tavo_fit(z ~ 1, df, coords = ~ x + y, time = ~ t, cov = cov, method = "ml", fixed = c(sill2 = 1))
  theirs <- tavo_fit(z ~ 1, moving, cov = cov, method = "ml", fixed = c(sill2 = 1))
  expect_identical(coef(theirs), coef(ours))
  expect_identical(unname(theirs$points), unname(ours$points))
  # sftime in, sftime out, its time column kept
  new <- moving[c(3, 50, 90), ]
  new$t <- new$t + 3600
  out <- predict(theirs, new)
  expect_s3_class(out, "sftime")
  expect_identical(out$t, new$t)
  expect_equal(out$pred, predict(ours, data.frame(x = df$x[c(3, 50, 90)], y = df$y[c(3, 50, 90)],
                                                  t = new$t))$pred, tolerance = 1e-12)
  expect_error(tavo_fit(z ~ 1, moving, cov = cov, time = ~ t),
               "tavo_fit(): sftime carries its own time: drop `time`", fixed = TRUE)
  # stars with x, y and time: one point per cell and day, the days in days
  cube <- st_cube()
  frame <- as.data.frame(cube)
  by_frame <- tavo_fit(z ~ 1, frame, coords = ~ x + y, time = ~ time, cov = cov, method = "ml",
                       fixed = c(sill2 = 1))
  by_cube <- tavo_fit(z ~ 1, cube, cov = cov, method = "ml", fixed = c(sill2 = 1))
  expect_identical(coef(by_cube), coef(by_frame))
  expect_identical(unname(by_cube$points[, 3]), rep(0:4, each = 30) + 0)
  # the same cube with its dimensions in another order
  expect_identical(coef(tavo_fit(z ~ 1, aperm(cube, c(3, 1, 2)), cov = cov, method = "ml",
                                 fixed = c(sill2 = 1))), coef(by_frame))
})

test_that("WLS takes the space-time variogram of sftime and stars data", {
  skip_if_not_installed("sftime")
  skip_if_not_installed("stars")
  skip_if_not_installed("spacetime")
  cov <- tavo_cov("exponential", 1, 2, on = "space") * tavo_cov("exponential", 1, 2, on = "time")
  cube <- st_cube()
  stfdf <- methods::as(cube, "STFDF")
  fits <- lapply(list(cube, stfdf), function(d) {
    tavo_fit(z ~ 1, d, cov = cov, method = "wls", fixed = c(sill2 = 1), cutoff = 3.5, width = 0.7, tlags = 0:3)
  })
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
  df <- st_moving()
  moving <- sftime::st_as_sftime(sf::st_as_sf(df, coords = c("x", "y")), time_column_name = "t")
  stidf <- spacetime::STIDF(sp::SpatialPoints(as.matrix(df[c("x", "y")])), df$t, df["z"])
  cov <- tavo_cov("exponential", 1, 20, on = "space") * tavo_cov("exponential", 1, 2, on = "time")
  fits <- lapply(list(moving, stidf), function(d) {
    tavo_fit(z ~ 1, d, cov = cov, method = "wls", fixed = c(sill2 = 1), cutoff = 50, width = 10, tlags = 0:5)
  })
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
})
