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
  expect_error(tavo_variogram(PM10 ~ 1, methods::as(d, "STIDF"), tlags = c(0, 2, 1)),
               paste("tavo_variogram(): for STIDF data tlags must be two or more increasing limits of",
                     "time lags (in tunit), such as 0:6"), fixed = TRUE)
  expect_error(.Call(TAVO:::`_TAVO_spacetime_variogram_bins`, matrix(0, 2, 2), c(1L, 3L), c(1L, 1L), c(1, 2),
                     c(0, 1), 0L), "variogram: a station or time index is out of range", fixed = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  v <- tavo_variogram(PM10 ~ 1, d, tlags = 0:3, cutoff = 3e5)
  expect_identical(plot(v, tavo_cov("exponential", 30, 1e5, on = "space") + tavo_cov("exponential", 10, 2, on = "time")), v)
})

# Observations at irregular times: a pair with a missing value, a trend,
# times in seconds read in days and in hours.
st_irregular <- function() {
  set.seed(1)
  n <- 200
  sites <- sp::SpatialPoints(cbind(runif(n, 0, 100), runif(n, 0, 100)))
  times <- as.POSIXct("2020-01-01", tz = "UTC") + sort(runif(n, 0, 20 * 86400))
  z <- data.frame(z = rnorm(n) + sp::coordinates(sites)[, 1] / 50, x = sp::coordinates(sites)[, 1])
  z$z[c(5, 17, 80)] <- NA
  spacetime::STIDF(sites, times, z)
}

test_that("the space-time variogram of an STIDF is gstat's variogramST()", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  stidf <- st_irregular()
  data("DE_RB_2005", package = "gstat", envir = environment())
  # gstat indexes the geometry of an STIDF by position: points without data
  de <- methods::as(DE_RB_2005[1:20, 1:8], "STIDF")
  de@sp <- methods::as(de@sp, "SpatialPoints")
  cases <- list(
    list(data = stidf, formula = z ~ 1, tlags = 0:4, cutoff = 60, width = 10, tunit = "days"),
    list(data = stidf, formula = z ~ x, tlags = c(0, 12, 30, 60), cutoff = 50, width = 12.5, tunit = "hours"),
    list(data = de, formula = PM10 ~ 1, tlags = c(0, 0.5, 1.5, 2.5), cutoff = 3e5, width = 5e4,
         tunit = "days"))
  for (case in cases) {
    label <- paste(deparse(case$formula), case$tunit)
    theirs <- gstat::variogramST(case$formula, case$data, tlags = case$tlags, cutoff = case$cutoff,
                                 width = case$width, tunit = case$tunit, progress = FALSE)
    ours <- tavo_variogram(case$formula, case$data, tlags = case$tlags, cutoff = case$cutoff,
                           width = case$width, tunit = case$tunit)
    expect_s3_class(ours, "StVariogram")
    expect_variogram_st(ours, theirs, label)
  }
  # a window of successors shorter than gstat's default leaves pairs out
  short <- tavo_variogram(z ~ 1, stidf, tlags = 0:4, cutoff = 60, width = 10, twindow = 5)
  expect_variogram_st(short, gstat::variogramST(z ~ 1, stidf, tlags = 0:4, cutoff = 60, width = 10,
                                                twindow = 5, tunit = "days", progress = FALSE), "twindow")
  expect_lt(sum(short$np, na.rm = TRUE),
            sum(tavo_variogram(z ~ 1, stidf, tlags = 0:4, cutoff = 60, width = 10)$np, na.rm = TRUE))
})

test_that("an STIDF's variogram is the same on any number of threads, and its refusals", {
  skip_if_not_installed("spacetime")
  stidf <- st_irregular()
  one <- withr::with_options(list(tavo.threads = 1), tavo_variogram(z ~ 1, stidf, tlags = 0:4, cutoff = 60))
  expect_identical(tavo_variogram(z ~ 1, stidf, tlags = 0:4, cutoff = 60), one)
  geographic <- stidf
  geographic@sp <- sp::SpatialPoints(sp::coordinates(stidf@sp) / 10, sp::CRS("+proj=longlat +datum=WGS84"))
  cases <- list(
    list(quote(tavo_variogram(z ~ 1, geographic, tlags = 0:2)),
         paste("tavo_variogram(): the space-time variogram of an STIDF takes projected coordinates, not",
               "longitude and latitude: transform the data first, for example with sp::spTransform()")),
    list(quote(tavo_variogram(z ~ 1, stidf, tlags = 0:2, twindow = -1)),
         "tavo_variogram(): twindow must be the number of following observations paired with each, such as 100"),
    list(quote(tavo_variogram(z ~ 1, stidf, tlags = 0:2, tunit = "years")),
         "tavo_variogram(): tunit must be one of \"secs\", \"mins\", \"hours\", \"days\", \"weeks\", not \"years\""),
    list(quote(.Call(TAVO:::`_TAVO_spacetime_variogram_irregular`, matrix(0, 3, 2), c(1, 2, 3), 1, 2L,
                     c(0, 1), c(0, 1))),
         "variogram: the points, values and time gaps differ in number"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("sftime data and stars in time give the variogram gstat gives them", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sftime")
  skip_if_not_installed("stars")
  stidf <- st_irregular()
  stidf@sp <- methods::as(stidf@sp, "SpatialPoints")
  moving <- suppressWarnings(sftime::st_as_sftime(stidf))
  theirs <- gstat::variogramST(z ~ 1, moving, tlags = 0:4, cutoff = 60, width = 10, tunit = "days",
                               progress = FALSE)
  expect_variogram_st(tavo_variogram(z ~ 1, moving, tlags = 0:4, cutoff = 60, width = 10), theirs, "sftime")
  set.seed(2)
  grid <- stars::st_as_stars(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 6, ymax = 5)), nx = 6, ny = 5,
                             values = 0)
  days <- lapply(1:7, function(i) {
    grid$values <- rnorm(30)
    grid
  })
  cube <- stars::st_redimension(do.call(c, days), along = list(time = as.Date("2021-03-01") + 0:6))
  names(cube) <- "z"
  # widths that no distance of the grid falls on (gstat drops a pair of cells at a limit)
  theirs <- gstat::variogramST(z ~ 1, cube, tlags = 0:3, cutoff = 3.5, width = 0.7, progress = FALSE)
  expect_variogram_st(tavo_variogram(z ~ 1, cube, tlags = 0:3, cutoff = 3.5, width = 0.7), theirs, "stars")
})
