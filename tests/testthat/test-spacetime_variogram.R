# The empirical space-time semivariogram against gstat's variogramST().

# gstat's columns compared: np exactly, the rest to 1e-10 of their scale.
expect_variogram_st <- function(ours, theirs, label) {
  expect_identical(ours$np, theirs$np, label = label)
  expect_identical(ours$id, theirs$id, label = label)
  expect_identical(is.na(ours$gamma), is.na(theirs$gamma), label = label)
  expect_lt(max(abs(ours$gamma - theirs$gamma), na.rm = TRUE), 1e-10, label = label)
  scale <- max(theirs$spacelag)
  expect_lt(max(abs(ours$dist - theirs$dist), na.rm = TRUE), 1e-10 * scale, label = label)
  expect_lt(max(abs(ours$avgDist - theirs$avgDist), na.rm = TRUE), 1e-10 * scale, label = label)
  expect_identical(ours$spacelag, theirs$spacelag, label = label)
  expect_identical(ours$timelag, theirs$timelag, label = label)
}

test_that("the space-time variogram of an STSDF is gstat's variogramST()", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 1:30]
  cases <- list(list(tlags = 0:6, cutoff = 300000, width = 30000),
                list(tlags = c(0, 2, 5), cutoff = 200000, width = 45000))
  for (case in cases) {
    theirs <- gstat::variogramST(PM10 ~ 1, d, tlags = case$tlags, cutoff = case$cutoff, width = case$width,
                                 progress = FALSE)
    ours <- tavo_variogram(PM10 ~ 1, d, tlags = case$tlags, cutoff = case$cutoff, width = case$width)
    expect_s3_class(ours, "StVariogram")
    expect_variogram_st(ours, theirs, paste("width", case$width))
  }
})

test_that("the space-time variogram of an STFDF with gaps and a trend is gstat's", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  set.seed(3)
  sites <- sp::SpatialPoints(cbind(runif(25, 0, 100), runif(25, 0, 100)))
  times <- as.Date("2020-01-01") + 0:11
  z <- data.frame(z = rnorm(25 * 12) + rep(1:12, each = 25) / 3, x = rep(sp::coordinates(sites)[, 1], 12))
  z$z[sample(nrow(z), 30)] <- NA
  stfdf <- spacetime::STFDF(sites, times, z)
  for (formula in list(z ~ 1, z ~ x)) {
    theirs <- gstat::variogramST(formula, stfdf, tlags = 0:4, cutoff = 60, width = 7.5, progress = FALSE)
    ours <- tavo_variogram(formula, stfdf, tlags = 0:4, cutoff = 60, width = 7.5)
    expect_variogram_st(ours, theirs, deparse(formula))
  }
  # more lags than time steps: those the data have
  expect_identical(unique(tavo_variogram(z ~ 1, stfdf[, 1:3], tlags = 0:6, cutoff = 60)$id),
                   c("lag0", "lag1", "lag2"))
})

test_that("the same on any number of threads, and its refusals", {
  skip_if_not_installed("spacetime")
  data("DE_RB_2005", package = "gstat", envir = environment())
  d <- DE_RB_2005[, 1:20]
  one <- withr::with_options(list(tavo.threads = 1), tavo_variogram(PM10 ~ 1, d, tlags = 0:3, cutoff = 3e5))
  expect_identical(tavo_variogram(PM10 ~ 1, d, tlags = 0:3, cutoff = 3e5), one)
  expect_error(tavo_variogram(PM10 ~ 1, d, tlags = c(0, 1.5)),
               "tavo_variogram(): tlags must be time lags in steps of the data, non-negative whole numbers such as 0:6",
               fixed = TRUE)
  expect_error(tavo_variogram(PM10 ~ 1, methods::as(d, "STIDF"), tlags = 0:2),
               "tavo_variogram(): the space-time variogram takes STFDF and STSDF data, not STIDF", fixed = TRUE)
  expect_error(.Call(TAVO:::`_TAVO_spacetime_variogram_bins`, matrix(0, 2, 2), c(1L, 3L), c(1L, 1L), c(1, 2),
                     c(0, 1), 0L), "variogram: a station or time index is out of range", fixed = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  v <- tavo_variogram(PM10 ~ 1, d, tlags = 0:3, cutoff = 3e5)
  expect_identical(plot(v, tavo_cov("exponential", 30, 1e5, on = "space") + tavo_cov("exponential", 10, 2, on = "time")), v)
})
