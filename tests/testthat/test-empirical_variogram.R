# Directional binned variograms against gstat, their edges and refusals, and
# their plot.

meuse_frame <- function() {
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  meuse
}

walker_sp <- function() {
  walker <- NULL
  data(walker, package = "gstat", envir = environment())
  walker
}

expect_same_classes <- function(ours, theirs, label) {
  expect_identical(ours$np, theirs$np, label = label)
  expect_identical(ours$dir.hor, theirs$dir.hor, label = label)
  expect_equal(ours$dist, theirs$dist, tolerance = 1e-13, label = label)
  expect_equal(ours$gamma, theirs$gamma, tolerance = 1e-11, label = label)
}

test_that("directional classes equal gstat's on meuse and walker", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_frame()
  meuse_sp <- meuse
  sp::coordinates(meuse_sp) <- ~ x + y
  walker <- walker_sp()
  # walker lies on a grid, so many of its pairs lie exactly on the boundary
  # of a direction (45 degrees from two of them with alpha = c(0, 90))
  cases <- list(
    list(formula = log(zinc) ~ 1, args = list(alpha = c(0, 45, 90, 135), tol.hor = 22.5)),
    list(formula = log(zinc) ~ 1, args = list(alpha = c(0, 90))),
    list(formula = log(zinc) ~ sqrt(dist), args = list(alpha = c(30, 120), tol.hor = 10)),
    list(formula = log(zinc) ~ 1, args = list(alpha = c(0, 45, 90, 135), tol.hor = 45, cutoff = 1500,
                                             width = 100)),
    list(formula = log(zinc) ~ 1, args = list(alpha = c(10, 100), tol.hor = 90)),
    list(formula = V ~ 1, args = list(alpha = c(0, 45, 90, 135), tol.hor = 22.5)),
    list(formula = V ~ 1, args = list(alpha = c(0, 90))),
    list(formula = V ~ 1, args = list(alpha = c(0, 60, 120), tol.hor = 30)),
    list(formula = V ~ 1, args = list(alpha = c(15, 157), tol.hor = 15, cutoff = 60, width = 5)))
  for (case in cases) {
    on_walker <- identical(all.vars(case$formula), "V")
    ours <- do.call(tavo_variogram, c(list(case$formula, if (on_walker) walker else meuse,
                                           if (!on_walker) ~ x + y), case$args))
    theirs <- do.call(gstat::variogram, c(list(case$formula, if (on_walker) walker else meuse_sp),
                                          case$args))
    expect_same_classes(ours, theirs, paste(deparse(case$formula), deparse(case$args)))
  }
  v <- tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y, alpha = c(0, 90))
  expect_named(v, c("np", "dist", "gamma", "dir.hor"))
  expect_identical(attr(v, "alpha"), c(0, 90))
  expect_identical(attr(v, "tol.hor"), 45)
})

test_that("a pair on a boundary, at one place, or apart in height goes where gstat puts it", {
  skip_if_not_installed("gstat")
  # rows 1 and 2 at one place; 1 to 5 exactly north-east (45 degrees, the
  # boundary of both directions); 3 and 4 stacked in height in three dimensions
  d <- data.frame(x = c(0, 0, 1, 1, 3), y = c(0, 0, 0, 0, 3), h = c(0, 0, 0, 4, 1),
                  z = c(1, 2, 4, 3, 7))
  for (coords in list(c("x", "y"), c("x", "y", "h"))) {
    ours <- tavo_variogram(z ~ 1, d, coords, alpha = c(0, 90), cutoff = 10, width = 1)
    theirs <- gstat::variogram(z ~ 1, stats::as.formula(paste("~", paste(coords, collapse = "+"))), d,
                               alpha = c(0, 90), cutoff = 10, width = 1)
    expect_same_classes(ours, theirs, paste(coords, collapse = ", "))
  }
  # in the plane: 2 pairs at one place (in both directions), 4 east, 2
  # north-east on the boundary (in 0 only, as gstat) and 2 nearer north
  both <- tavo_variogram(z ~ 1, d, c("x", "y"), alpha = c(0, 90), cutoff = 10, width = 10)
  expect_identical(both$np, c(6, 6))
  everything <- tavo_variogram(z ~ 1, d, c("x", "y"), alpha = c(0, 90), tol.hor = 90, cutoff = 10,
                               width = 10)
  expect_identical(everything$np, c(10, 10))
  # every direction in one is the plain variogram
  plain <- tavo_variogram(z ~ 1, d, c("x", "y"), cutoff = 10, width = 10)
  expect_identical(everything$gamma, rep(plain$gamma, 2))
})

test_that("directional classes are the same on one thread as on many", {
  skip_if_not_installed("callr")
  set.seed(4)
  d <- data.frame(x = round(runif(3000) * 50), y = round(runif(3000) * 50))
  d$z <- sin(d$x / 5) + rnorm(3000)
  run <- function(threads) {
    callr::r(function(d) TAVO::tavo_variogram(z ~ 1, d, c("x", "y"), alpha = c(0, 45, 90, 135)),
             args = list(d), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
             libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  }
  expect_identical(run(1), run(4))
})

test_that("directions refuse what they cannot take", {
  d <- data.frame(x = c(0, 1, 3, 4), y = c(0, 2, 1, 5), z = c(1, 2, 4, 3))
  alpha_message <- paste0("tavo_variogram(): alpha must be directions in degrees clockwise from north, ",
                          "such as c(0, 45, 90, 135)")
  cases <- list(
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), alpha = "north")), alpha_message),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), alpha = c(0, NA))), alpha_message),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), alpha = numeric(0))), alpha_message),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), alpha = 0, tol.hor = 0)),
         "tavo_variogram(): tol.hor must be one positive number"),
    list(quote(tavo_variogram(z ~ 1, d, c("x", "y"), alpha = 0, tol.hor = c(10, 20))),
         "tavo_variogram(): tol.hor must be one positive number"),
    list(quote(tavo_variogram(z ~ 1, d, "x", alpha = 0)),
         "tavo_variogram(): directions (alpha) need coordinates of 2 or 3 columns (x, y and a height), not 1"),
    list(quote(tavo_fit(z ~ 1, d, c("x", "y"), method = "wls", alpha = Inf)),
         "tavo_fit(): alpha must be directions in degrees clockwise from north, such as c(0, 45, 90, 135)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(data.frame(lon = c(5, 6, 7, 5.5), lat = c(50, 51, 50.5, 52), z = 1:4),
                      coords = c("lon", "lat"), crs = 4326)
  expect_error(tavo_variogram(z ~ 1, pts, alpha = c(0, 90)),
               paste0("tavo_variogram(): directions (alpha) need projected coordinates, not longitude and ",
                      "latitude; project the data (sf::st_transform)"), fixed = TRUE)
})

test_that("the routine checks its directions itself", {
  points <- cbind(c(0, 1, 3), c(0, 2, 1))
  call <- function(...) .Call(TAVO:::`_TAVO_variogram_directions`, ...)
  cases <- list(
    list(list(points, c(1, 2, 3), 5, 1, 1, numeric(0), 45), "variogram: alpha must hold at least one direction"),
    list(list(points, c(1, 2, 3), 5, 1, 1, c(0, NaN), 45), "variogram: direction angles must be finite"),
    list(list(points, c(1, 2, 3), 5, 1, 1, 0, -1),
         "variogram: the direction tolerance must be a positive finite number"),
    list(list(points[, 1, drop = FALSE], c(1, 2, 3), 5, 1, 1, 0, 45),
         "variogram: directions need points of 2 or 3 columns"),
    list(list(points, c(1, 2, 3), 5, 1, 2, 0, 45), "variogram: directions need Euclidean distances"),
    list(list(points, c(1, 2, 3), 4e6, 1, 1, c(0, 10, 20), 45),
         "variogram: cutoff / width and the directions give too many bins"))
  for (case in cases) expect_error(do.call(call, case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
  bins <- call(points, c(1, 2, 3), 5, 1, 1, c(0, 90), 45)
  expect_identical(dim(bins$np), c(5L, 2L))
})

test_that("a directional plot has a panel per direction with gstat's model along each", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  meuse <- meuse_frame()
  v <- tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y, alpha = c(0, 45, 90, 135))
  fit <- tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, method = "wls", alpha = c(0, 45, 90, 135),
                  cov = tavo_cov("spherical", 0.6, 1200, anisotropy = c(45, 0.4)))
  panels <- TAVO:::.variogram_panels(v, fit)
  expect_identical(vapply(panels, `[[`, 0, "direction"), c(0, 45, 90, 135))
  expect_identical(unlist(lapply(panels, `[[`, "rows")), seq_len(nrow(v)))
  model <- gstat::vgm(coef(fit)[["sill"]], "Sph", coef(fit)[["range"]], coef(fit)[["nugget"]],
                      anis = c(45, 0.4))
  for (panel in panels) {
    a <- panel$direction * pi / 180
    # gstat's line starts at its smallest distance; h = 0 is 0 in both
    theirs <- gstat::variogramLine(model, dist_vector = panel$h[-1], dir = c(sin(a), cos(a), 0))
    expect_equal(panel$gamma[-1], theirs$gamma, tolerance = 1e-10, label = panel$main)
    expect_identical(panel$gamma[1], 0)
  }
  # the classes of all directions: one panel, the model along north
  plain <- TAVO:::.variogram_panels(tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y), fit$cov)
  expect_length(plain, 1L)
  expect_null(plain[[1]]$main)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(unlink(path))
  expect_identical(plot(v, fit), v)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  # a title of one's own, on one panel or on each
  expect_identical(plot(v, fit, main = "log(zinc)"), v)
  expect_silent(plot(tavo_variogram(log(zinc) ~ 1, meuse, ~ x + y), fit, main = "log(zinc)"))
  grDevices::dev.off()
})
