# Pseudo cross variograms of variables measured at different sites.

# meuse's zinc (its trend in sqrt(dist)) and copper at the odd rows: zinc
# everywhere, or zinc at the even rows only (no site holding both).
meuse_heterotopic <- function(zinc_rows) {
  data("meuse", package = "sp", envir = environment())
  d <- meuse
  d$copper[-seq(1, 155, by = 2)] <- NA
  d$zinc[-zinc_rows] <- NA
  d
}

test_that("pseudo cross variograms equal gstat's of variables of different data sets", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  for (zinc_rows in list(1:155, seq(2, 155, by = 2))) {
    d <- meuse_heterotopic(zinc_rows)
    zinc <- d[!is.na(d$zinc), ]
    copper <- d[!is.na(d$copper), ]
    sp::coordinates(zinc) <- ~ x + y
    sp::coordinates(copper) <- ~ x + y
    g <- gstat::gstat(NULL, "zinc", log(zinc) ~ sqrt(dist), zinc)
    g <- gstat::gstat(g, "copper", log(copper) ~ 1, copper)
    want <- gstat::variogram(g, cutoff = 1500, width = 100)
    got <- tavo_variogram(list(zinc = log(zinc) ~ sqrt(dist), copper = log(copper) ~ 1), d,
                          ~ x + y, cutoff = 1500, width = 100, pseudo = TRUE)
    expect_identical(levels(got$id), c("zinc.copper", "copper", "zinc"))
    for (id in levels(got$id)) {
      w <- want[want$id == id, ]
      # gstat lists the pairs at one place last
      w <- w[order(w$dist), ]
      g_id <- got[got$id == id, ]
      expect_equal(g_id$np, w$np, label = id)
      expect_equal(g_id$dist, w$dist, tolerance = 1e-10, label = id)
      expect_equal(g_id$gamma, w$gamma, tolerance = 1e-10, label = id)
    }
    expect_equal(got$np[got$id == "zinc.copper"][1], if (length(zinc_rows) == 155) 78 else 39)
  }
})

test_that("a pseudo cross variogram is every pair of a site of a and a site of b, counted once", {
  set.seed(4)
  d <- data.frame(x = runif(30), y = runif(30), a = rnorm(30), b = rnorm(30))
  d$a[1:10] <- NA
  d$b[21:30] <- NA
  d[31, ] <- d[15, ]  # a repeated site holding both
  got <- tavo_variogram(list(a = a ~ x, b = b ~ 1), d, ~ x + y, cutoff = 0.6, width = 0.2,
                        pseudo = TRUE)
  ia <- which(!is.na(d$a))
  ib <- which(!is.na(d$b))
  ra <- stats::residuals(stats::lm(a ~ x, d[ia, ]))
  rb <- d$b[ib] - mean(d$b[ib])
  h <- sqrt(outer(d$x[ia], d$x[ib], "-")^2 + outer(d$y[ia], d$y[ib], "-")^2)
  sq <- outer(ra, rb, "-")^2
  class <- ifelse(h == 0, 0, ceiling(h / 0.2))
  inside <- h <= 0.6
  want <- data.frame(np = as.vector(table(class[inside])),
                     dist = as.vector(tapply(h[inside], class[inside], mean)),
                     gamma = as.vector(tapply(sq[inside], class[inside], mean)) / 2)
  ab <- got$id == "a.b"
  expect_equal(data.frame(np = got$np[ab], dist = got$dist[ab], gamma = got$gamma[ab]), want,
               tolerance = 1e-12)
  # sites 11-20 and the repeat hold both: 11 sites at one place, and the
  # repeat's two pairs with site 15
  expect_equal(want$np[1], 11 + 2)
  expect_error(tavo_variogram(a ~ 1, d[ia, ], ~ x + y, pseudo = TRUE),
               "tavo_variogram(): pseudo cross variograms are of several variables; drop `pseudo`",
               fixed = TRUE)
  expect_error(tavo_variogram(list(a = a ~ x, b = b ~ 1), d, ~ x + y, pseudo = NA),
               "`pseudo` must be TRUE or FALSE", fixed = TRUE)
})

test_that("plot() draws the model's pseudo cross semivariogram, E (Z_a(x) - Z_b(y))^2 / 2", {
  v <- c("a", "b")
  named <- function(m) matrix(m, 2, dimnames = list(v, v))
  set.seed(5)
  d <- data.frame(x = runif(30), y = runif(30), a = rnorm(30), b = rnorm(30))
  d$b[1:15] <- NA
  fit <- tavo_fit(cbind(a, b) ~ 1, d, ~ x + y,
                  cov = tavo_cov("spherical", sill = named(c(1, 0.4, 0.4, 2)), range = 0.5) +
                    tavo_cov("exponential", sill = named(c(0.5, -0.2, -0.2, 0.3)), range = 0.2),
                  nugget = named(c(0.1, 0.05, 0.05, 0.2)), fixed = TRUE)
  h <- c(0, 0.1, 0.3, 0.7)
  x <- cbind(0, 0)
  y <- cbind(h, 0)
  K <- function(p, pv, q, qv) TAVO:::.lmc_matrix(fit$lmc, p, pv, q, qv)
  want <- (K(x, 1, x, 1)[1] + K(x, 2, x, 2)[1]) / 2 - as.vector(K(x, 1, y, rep(2, 4)))
  expect_equal(TAVO:::.lmc_pseudo_semivariance(fit$lmc, 1, 2, h), want, tolerance = 1e-12)
  vg <- tavo_variogram(cbind(a, b) ~ 1, d, ~ x + y, cutoff = 0.6, pseudo = TRUE)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(vg, fit), vg)
})

test_that("the arguments of space-time and of pseudo cross variograms are refused where they do not serve", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("spacetime")
  data(meuse, package = "sp", envir = environment())
  expect_error(tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y, twindow = 10),
               "tavo_variogram(): `tunit` and `twindow` serve data in space and time (an STIDF, say); drop them",
               fixed = TRUE)
  data(DE_RB_2005, package = "gstat", envir = environment())
  expect_error(tavo_variogram(PM10 ~ 1, DE_RB_2005[, 1:5], tlags = 0:1, pseudo = TRUE),
               "tavo_variogram(): pseudo cross variograms are of several variables in space; drop `pseudo`",
               fixed = TRUE)
})
