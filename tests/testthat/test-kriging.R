# Parameters of an exponential model with a nugget, near what a fit of
# log(zinc) gives.
sill <- 0.59
range <- 300
nugget <- 0.05

test_that("predictions and variances equal gstat's krige() on meuse, ordinary and universal", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  # exponential + nugget; REML's range for the ordinary form runs to its bound
  for (case in list(list(formula = log(zinc) ~ 1, method = "ml"),
                    list(formula = log(zinc) ~ sqrt(dist), method = "reml"))) {
    formula <- case$formula
    fit <- tavo_fit(formula, m$sites, coords = ~ x + y, method = case$method)
    model <- gstat::vgm(coef(fit)[["sill"]], "Exp", coef(fit)[["range"]], coef(fit)[["nugget"]])
    ours <- predict(fit, m$grid)
    theirs <- suppressMessages(gstat::krige(formula, s$sites, s$grid, model, debug.level = 0))
    label <- deparse(formula)
    expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8, label = label)
    expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8, label = label)
    # a data frame in, the same data frame out with two more columns
    expect_identical(ours[names(m$grid)], m$grid)
    expect_identical(names(ours), c(names(m$grid), "pred", "se"))
  }
})

test_that("simple kriging with a known mean equals gstat's krige() with beta", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  fit <- kriging_fit(log(zinc) ~ 1, m$sites, sill = sill, range = range, nugget = nugget,
                     mean = 5.9)
  ours <- predict(fit, m$grid[1:500, ])
  theirs <- suppressMessages(gstat::krige(log(zinc) ~ 1, s$sites, s$grid[1:500, ],
                                          gstat::vgm(sill, "Exp", range, nugget), beta = 5.9,
                                          debug.level = 0))
  expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8)
  expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8)
})

test_that("sf stays sf and sp stays sp, with the same numbers", {
  skip_if_not_installed("sp")
  skip_if_not_installed("sf")
  m <- meuse_data()
  fit <- kriging_fit(log(zinc) ~ sqrt(dist), m$sites, sill = sill, range = range, nugget = nugget)
  cells <- m$grid[seq(1, 3103, by = 30), ]
  plain <- predict(fit, cells)
  as_sf <- predict(fit, sf::st_as_sf(cells, coords = c("x", "y")))
  expect_s3_class(as_sf, "sf")
  expect_identical(names(as_sf), c(setdiff(names(cells), c("x", "y")), "pred", "se", "geometry"))
  expect_equal(as_sf$pred, plain$pred, tolerance = 1e-12)
  expect_equal(as_sf$se, plain$se, tolerance = 1e-12)
  as_sp <- cells
  sp::coordinates(as_sp) <- ~ x + y
  out <- predict(fit, as_sp, se = FALSE)
  expect_s4_class(out, "SpatialPointsDataFrame")
  expect_equal(out$pred, plain$pred, tolerance = 1e-12)
  expect_null(out$se)
})

# A small field: 12 sites, two of them very close, a linear trend in x.
small <- local({
  set.seed(7)
  sites <- data.frame(x = runif(12), y = runif(12))
  sites$z <- 2 + sites$x + rnorm(12, sd = 0.3)
  list(sites = sites, cells = data.frame(x = c(0.2, 0.5, 0.9), y = c(0.1, 0.5, 0.7)))
})

test_that("the nugget: data reproduced with se 0 by default, the noise-free process on request", {
  fit <- kriging_fit(z ~ x, small$sites, sill = 1, range = 0.3, nugget = 0.2)
  at_data <- predict(fit, small$sites)
  expect_equal(at_data$pred, small$sites$z, tolerance = 1e-10)
  expect_equal(at_data$se, rep(0, 12), tolerance = 1e-6)

  # the noise-free process against the same universal kriging in plain R
  P <- as.matrix(small$sites[, c("x", "y")])
  N <- as.matrix(rbind(small$sites[, c("x", "y")], small$cells))
  D <- as.matrix(dist(N))
  C <- exp(-D[1:12, 1:12] / 0.3) + diag(0.2, 12)
  X <- cbind(1, small$sites$x)
  X0 <- cbind(1, N[, 1])
  k <- exp(-D[1:12, ] / 0.3)  # no nugget in the cross covariance
  Ci <- solve(C)
  beta <- solve(t(X) %*% Ci %*% X, t(X) %*% Ci %*% small$sites$z)
  pred <- X0 %*% beta + t(k) %*% Ci %*% (small$sites$z - X %*% beta)
  u <- t(X0) - t(X) %*% Ci %*% k
  variance <- 1 - colSums(k * (Ci %*% k)) + colSums(u * solve(t(X) %*% Ci %*% X, u))
  smooth <- predict(fit, rbind(small$sites[, c("x", "y")], small$cells), noise_free = TRUE)
  expect_equal(smooth$pred, c(pred), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(smooth$se, sqrt(variance), tolerance = 1e-10, ignore_attr = TRUE)
  # away from the data the two differ by the nugget in the variance only
  default <- predict(fit, small$cells)
  expect_equal(default$pred, smooth$pred[13:15], tolerance = 1e-12)
  expect_equal(default$se^2, smooth$se[13:15]^2 + 0.2, tolerance = 1e-12)
})

test_that("a site holding several data is predicted as their mean with se 0, also locally", {
  # rows 13 and 14 repeat site 3, row 15 site 8, with other values
  sites <- rbind(small$sites, transform(small$sites[c(3, 3, 8), ], z = z + c(1, -0.4, 2)))
  fit <- kriging_fit(z ~ x, sites, sill = 1, range = 0.3, nugget = 0.2)
  cells <- rbind(sites[c(3, 8, 1), c("x", "y")], small$cells)
  means <- c(mean(sites$z[c(3, 13, 14)]), mean(sites$z[c(8, 15)]))
  for (nmax in c(Inf, 8)) {
    out <- predict(fit, cells, nmax = nmax)
    expect_identical(out$pred[1:2], means, label = paste("nmax", nmax))
    expect_identical(out$se[1:2], c(0, 0), label = paste("nmax", nmax))
    # a site with one datum still gives that datum
    expect_equal(out$pred[3], sites$z[1], tolerance = 1e-8, label = paste("nmax", nmax))
  }
  # the noise-free process there is predicted as anywhere, with a variance
  smooth <- predict(fit, cells, noise_free = TRUE)
  expect_true(all(smooth$se[1:2] > 0.1))
})

test_that("blocks and threads do not change the results", {
  fit <- kriging_fit(z ~ x, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  set.seed(2)
  cells <- data.frame(x = runif(700), y = runif(700))
  whole <- predict(fit, cells)
  for (chunk in c(1, 7, 256, 699)) {
    expect_identical(predict(fit, cells, chunk = chunk), whole, label = paste("chunk", chunk))
  }
  skip_if_not_installed("callr")
  one_thread <- callr::r(function(fit, cells) {
    library(TAVO)
    predict(fit, cells)
  }, args = list(fit, cells), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"),
  libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(one_thread, whole)
})

test_that("the factor is computed once and kept with the fit", {
  fit <- kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  expect_null(fit$cache$factor)
  first <- predict(fit, small$cells)
  factor <- fit$cache$factor
  expect_equal(factor %*% t(factor), exp(-as.matrix(dist(small$sites[, 1:2])) / 0.3) +
                 diag(0.1, 12), tolerance = 1e-12, ignore_attr = TRUE)
  fit$cache$weights[] <- 0   # a kept system is used as it is
  expect_equal(predict(fit, small$cells)$pred, rep(unname(fit$cache$beta), 3))
})

test_that("no new points give no rows", {
  fit <- kriging_fit(z ~ x, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  out <- predict(fit, small$cells[0, ])
  expect_identical(names(out), c("x", "y", "pred", "se"))
  expect_identical(nrow(out), 0L)
})

test_that("bad input is refused with a message in the user's terms", {
  fit <- kriging_fit(z ~ x, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  cells <- small$cells
  vecchia <- fit
  vecchia$vecchia <- list(neighbours = 30, kind = "vecchia")
  cases <- list(
    list(quote(predict(fit)), paste(
      "`newdata` is missing: give the new points as a data frame with the coordinate columns",
      "of the fit, an sf or sp points object, or a stars or terra grid")),
    list(quote(predict(fit, cells[, "x", drop = FALSE])),
         "`newdata` lacks the coordinate column \"y\" of the fit; its columns are: x"),
    list(quote(predict(fit, data.frame(a = 1))),
         "`newdata` lacks the coordinate columns \"x\", \"y\" of the fit; its columns are: a"),
    list(quote(predict(fit, as.matrix(cells))),
         paste("`newdata` must be a data frame, an sf or an sp points object, or a stars or terra",
               "grid, not matrix/array")),
    list(quote(predict(fit, transform(cells, y = c(NA, 1, NaN)), na.action = na.fail)),
         "the coordinates of `newdata` have missing values in 2 rows: 1, 3"),
    list(quote(predict(fit, data.frame(x = c(1, NA), y = 1), na.action = "na.fail")),
         "the coordinates of `newdata` have missing values in 1 row: 2"),
    list(quote(predict(fit, cells, na.action = na.omit)),
         "`na.action` must be na.pass (NA predictions where `newdata` has NA) or na.fail"),
    # infinite coordinates, in the global and the local path
    list(quote(predict(fit, transform(cells, x = c(0, Inf, -Inf)))),
         "the coordinates of `newdata` are infinite in 2 rows: 2, 3"),
    list(quote(predict(fit, transform(cells, y = c(0, 1, -Inf)), nmax = 5)),
         "the coordinates of `newdata` are infinite in 1 row: 3"),
    list(quote(predict(fit, cells, chunk = 0)), "`chunk` must be a positive whole number of cells"),
    list(quote(predict(fit, cells, chunk = 2.5)), "`chunk` must be a positive whole number of cells"),
    list(quote(predict(fit, cells, chunk = Inf)), "`chunk` must be a positive whole number of cells"),
    # arguments predict() does not take
    list(quote(predict(fit, cells, nmx = 5)), paste(
      "predict() takes no argument `nmx`; its arguments are: newdata, se, block, chunk,",
      "noise_free, nmax, maxdist, nmin, coords, na.action, trend, stAni")),
    list(quote(predict(fit, cells, TRUE, NULL, NULL, FALSE, Inf, Inf, 0, NULL, na.pass, "global",
                       1)),
         paste("predict() takes no argument without a name; its arguments are: newdata, se,",
               "block, chunk, noise_free, nmax, maxdist, nmin, coords, na.action, trend, stAni")),
    list(quote(predict(fit, cells, nsim = 10)),
         "predict() takes no argument `nsim`: draw simulations with simulate()"),
    list(quote(predict(fit, cells, nmax = 2.5)),
         "`nmax` must be a whole number of at least 1 (Inf for every observation), not 2.5"),
    list(quote(predict(fit, cells, coords = c("x", "y"), block = 1:3)), paste(
      "`block` must be the size of the blocks along each coordinate: up to 2 numbers of at",
      "least 0 such as c(40, 40); the number of cells per batch is `chunk`")),
    list(quote(predict(fit, cells, block = Inf)), paste(
      "`block` must be the size of the blocks along each coordinate: up to 2 numbers of at",
      "least 0 such as c(40, 40); the number of cells per batch is `chunk`")),
    list(quote(predict(fit, cells, block = c(40, -1))), paste(
      "`block` must be the size of the blocks along each coordinate: up to 2 numbers of at",
      "least 0 such as c(40, 40); the number of cells per batch is `chunk`")),
    list(quote(predict(fit, cells, block = 40, nmax = 5)), paste(
      "block means are predicted from all observations: drop `nmax` and `maxdist`, or predict",
      "at points")),
    list(quote(predict(vecchia, cells, block = 40)), paste(
      "block means are predicted from all observations, but a Vecchia fit predicts from its",
      "100 nearest unless told otherwise: give `nmax = Inf` for block means from all 12",
      "observations (their covariance matrix is formed), or predict at points")),
    list(quote(predict(fit, cells, se = NA)), "`se` must be TRUE or FALSE"),
    list(quote(predict(fit, cells, noise_free = "yes")), "`noise_free` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # a trend variable missing at a new point, or absent: `dist` is not
  # stats::dist, nor is `d` taken from anywhere else
  fit_dist <- kriging_fit(z ~ log(dist), transform(small$sites, dist = x * 2), sill = 1,
                          range = 0.3, nugget = 0.1)
  expect_error(predict(fit_dist, transform(cells, dist = c(1, NA, 2)), na.action = na.fail),
               "the trend variables of `newdata` have missing values in 1 row: 2", fixed = TRUE)
  expect_error(predict(fit_dist, transform(cells, dist = c(1, 0, 2)), na.action = na.fail),
               "the trend of `newdata` is infinite in 1 row: 2", fixed = TRUE)
  expect_error(predict(fit_dist, cells),
               "`newdata` lacks the trend variable \"dist\"; its columns are: x, y", fixed = TRUE)
})

test_that("rows with NA or an infinite trend get NA under na.pass, one message with the count", {
  fit <- kriging_fit(z ~ log(d), transform(small$sites, d = x + 1), sill = 1, range = 0.3,
                     nugget = 0.1)
  cells <- data.frame(x = c(0.2, NA, 0.5, 0.9, 0.3), y = c(0.1, 0.5, 0.5, 0.7, 0.2),
                      d = c(1.2, 1.5, NA, 0, 1.3))
  for (local in c(FALSE, TRUE)) {
    nmax <- if (local) 5 else Inf
    expect_message(out <- predict(fit, cells, nmax = nmax), paste(
      "predict(): pred and se are NA at 3 of 5 rows of `newdata` (1 with missing coordinates,",
      "1 with missing trend variables, 1 with an infinite trend)"), fixed = TRUE)
    expect_identical(is.na(out$pred), c(FALSE, TRUE, TRUE, TRUE, FALSE))
    expect_identical(is.na(out$se), is.na(out$pred))
    expect_equal(out$pred[c(1, 5)], predict(fit, cells[c(1, 5), ], nmax = nmax)$pred)
  }
  # nothing to say when every row is complete
  expect_silent(predict(fit, cells[c(1, 5), ]))
})

test_that("a data frame after a fit on sf or sp data: coords, or x and y, or an error saying how", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  as_sf <- sf::st_as_sf(small$sites, coords = c("x", "y"))
  fit <- kriging_fit(z ~ 1, as_sf, coords = NULL, sill = 1, range = 0.3, nugget = 0.1)
  plain <- kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  expected <- predict(plain, small$cells)
  expect_equal(predict(fit, small$cells), expected)
  renamed <- stats::setNames(small$cells, c("east", "north"))
  expect_equal(predict(fit, renamed, coords = c("east", "north"))$pred, expected$pred)
  expect_equal(predict(fit, renamed, coords = ~ east + north)$se, expected$se)
  expect_error(predict(fit, renamed), paste(
    "the model was fitted on sf data: give `coords`, the coordinate columns of `newdata` (such",
    "as coords = c(\"x\", \"y\")), or convert it with sf::st_as_sf(newdata, coords = ...); its",
    "columns are: east, north"), fixed = TRUE)
  expect_error(predict(fit, sf::st_as_sf(small$cells, coords = 1:2), coords = c("x", "y")),
               "`coords` is for a data frame `newdata`; sf/data.frame carries its own coordinates",
               fixed = TRUE)
  # sp data with other coordinate names than the data frame's
  as_sp <- stats::setNames(small$sites, c("lon", "lat", "z"))
  sp::coordinates(as_sp) <- ~ lon + lat
  fit_sp <- kriging_fit(z ~ 1, as_sp, coords = NULL, sill = 1, range = 0.3, nugget = 0.1)
  expect_equal(predict(fit_sp, small$cells)$pred, expected$pred)
})

test_that("new points of another dimension or kind of coordinates than the fit's are refused", {
  skip_if_not_installed("sf")
  cells <- sf::st_as_sf(small$cells, coords = c("x", "y"))
  along_x <- kriging_fit(z ~ 1, small$sites, coords = "x", sill = 1, range = 0.3, nugget = 0.1)
  expect_error(predict(along_x, cells), "`newdata` has 2 coordinates per point, but the fit has 1",
               fixed = TRUE)
  fit <- kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  expect_error(predict(fit, sf::st_set_crs(cells, 4326)), paste(
    "`newdata` is in EPSG:4326 (WGS 84), but the data of the fit have no CRS; fit data in that",
    "CRS, or drop the CRS of newdata (sf::st_set_crs(newdata, NA))"), fixed = TRUE)
})

test_that("a data covariance singular to working precision is refused, naming the remedy", {
  sites <- small$sites[c(1:12, 3), ]   # site 3 twice, no nugget
  fit <- kriging_fit(z ~ 1, sites, sill = 1, range = 0.3, nugget = 0)
  expect_error(predict(fit, small$cells), paste(
    "the data covariance matrix is (singular|not positive definite) to working precision.*:",
    "observations at the same place or too close together for this model; add a nugget",
    "\\(nugget = TRUE\\), average the duplicated sites, or try a shorter range"))
  # with a nugget the same sites are fine
  fit <- kriging_fit(z ~ 1, sites, sill = 1, range = 0.3, nugget = 0.01)
  expect_true(all(is.finite(predict(fit, small$cells)$se)))
})

test_that("block means equal gstat's krige(block = ): ordinary, universal and simple", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  cells <- seq(1, 3103, by = 7)
  model <- gstat::vgm(sill, "Sph", range * 2, nugget)
  cases <- list(
    list(formula = log(zinc) ~ 1, block = c(40, 40), mean = NULL),
    list(formula = log(zinc) ~ sqrt(dist), block = c(100, 60), mean = NULL),
    list(formula = log(zinc) ~ 1, block = 50, mean = 5.9))
  for (case in cases) {
    fit <- kriging_fit(case$formula, m$sites, sill = sill, range = range * 2, nugget = nugget,
                       model = "spherical", mean = case$mean)
    ours <- predict(fit, m$grid[cells, ], block = case$block, chunk = 100)
    theirs <- gstat::krige(case$formula, s$sites, s$grid[cells, ], model, block = case$block,
                           beta = case$mean, debug.level = 0)
    label <- paste(deparse(case$formula), paste(case$block, collapse = " x "))
    expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-6, label = label)
    expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-6, label = label)
  }
  # on a grid, with its empty cells
  skip_if_not_installed("stars")
  fit <- kriging_fit(log(zinc) ~ 1, m$sites, sill = sill, range = range, nugget = nugget)
  grid <- stars::st_as_stars(m$grid[c("x", "y", "dist")])
  blocks <- predict(fit, grid, block = c(40, 40))
  theirs <- gstat::krige(log(zinc) ~ 1, sf::st_as_sf(m$sites, coords = c("x", "y")), grid,
                         gstat::vgm(sill, "Exp", range, nugget), block = c(40, 40),
                         debug.level = 0)
  expect_identical(is.na(blocks$pred), is.na(theirs$var1.pred))
  expect_equal(blocks$se^2, theirs$var1.var, tolerance = 1e-6)
  # blocks of size 0 are points
  expect_identical(predict(fit, m$grid[1:20, ], block = c(0, 0)), predict(fit, m$grid[1:20, ]))
})

test_that("polygons give the means over themselves", {
  skip_if_not_installed("sf")
  fit <- kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  square <- function(x, y, side) {
    sf::st_polygon(list(cbind(x + c(0, side, side, 0, 0), y + c(0, 0, side, side, 0))))
  }
  ell <- sf::st_polygon(list(cbind(c(0.1, 0.6, 0.6, 0.3, 0.3, 0.1, 0.1),
                                   c(0.1, 0.1, 0.3, 0.3, 0.7, 0.7, 0.1))))
  areas <- sf::st_sf(id = 1:3, geometry = sf::st_sfc(square(0.4, 0.4, 0.1), ell,
                                                      square(0.8, 0.1, 0.001)))
  out <- predict(fit, areas)
  expect_s3_class(out, "sf")
  expect_identical(names(out), c("id", "pred", "se", "geometry"))
  expect_identical(sf::st_geometry(out), sf::st_geometry(areas))
  # a prediction of a mean is the mean of the predictions at its points
  support <- TAVO:::.polygon_support(sf::st_geometry(areas))$shapes
  expect_gt(nrow(support[[2]]), 80)
  expect_true(all(lengths(sf::st_intersects(
    sf::st_as_sf(as.data.frame(support[[2]]), coords = 1:2), ell)) == 1))
  at_points <- vapply(support, function(p) {
    mean(predict(fit, data.frame(x = p[, 1], y = p[, 2]))$pred)
  }, 0)
  expect_equal(out$pred, at_points, tolerance = 1e-10)
  # a square's mean is near that of a block of its size at its centre
  block <- predict(fit, data.frame(x = 0.45, y = 0.45), block = c(0.1, 0.1))
  expect_equal(out$pred[1], block$pred, tolerance = 5e-3)
  expect_equal(out$se[1], block$se, tolerance = 5e-3)
  # a sliver across its whole bounding box: a bounded grid, and a prediction
  sliver <- sf::st_sfc(sf::st_polygon(list(cbind(c(0, 1, 1, 0), c(0, 1 - 1e-6, 1, 0)))))
  expect_lte(nrow(TAVO:::.polygon_support(sliver)$shapes[[1]]), 1000)
  expect_true(is.finite(predict(fit, sf::st_sf(geometry = sliver))$se))
  expect_error(predict(fit, areas, block = c(1, 1)),
               "`block` is for point or grid `newdata`: polygons give the means over themselves",
               fixed = TRUE)
  # invalid polygons, whose area sf gives as 0, are refused by row: a bow-tie
  # crossing itself and a polygon without area
  bow_tie <- sf::st_polygon(list(cbind(c(0.2, 0.6, 0.6, 0.2, 0.2), c(0.2, 0.6, 0.2, 0.6, 0.2))))
  flat <- sf::st_polygon(list(cbind(c(0.1, 0.5, 0.3, 0.1), c(0.5, 0.5, 0.5, 0.5))))
  bad <- sf::st_sf(id = 1:4, geometry = sf::st_sfc(square(0.4, 0.4, 0.1), bow_tie, ell, flat))
  expect_error(predict(fit, bad[1:2, ]), paste(
    "the polygon of `newdata` at row 2 is not valid (Self-intersection[0.4 0.4]): repair it",
    "with sf::st_make_valid(), or drop it"), fixed = TRUE)
  expect_error(predict(fit, bad), paste(
    "the polygons of `newdata` at rows 2, 4 are not valid (row 2: Self-intersection[0.4 0.4]):",
    "repair them with sf::st_make_valid(), or drop them"), fixed = TRUE)
  repaired <- predict(fit, sf::st_make_valid(bad[2, ]))
  expect_true(is.finite(repaired$se))
  # a polygon too small for its coordinates to resolve is taken at a point on
  # it, one narrower than half a step of its grid by one row of that grid
  tiny <- sf::st_sfc(square(1e5, 1e5, 1e-10))
  narrow <- sf::st_sfc(sf::st_polygon(list(cbind(c(0, 1e-4, 1e-4, 0, 0), c(0, 0, 1, 1, 0)))))
  expect_identical(nrow(TAVO:::.polygon_support(tiny)$shapes[[1]]), 1L)
  expect_gt(nrow(TAVO:::.polygon_support(narrow)$shapes[[1]]), 10)
  expect_true(all(is.finite(predict(fit, sf::st_sf(geometry = c(tiny, narrow)))$se)))
  # polygons in another CRS are averaged over in the fit's
  sites <- sf::st_as_sf(small$sites, coords = c("x", "y"), crs = 28992)
  projected <- kriging_fit(z ~ 1, sites, coords = NULL, sill = 1, range = 0.3, nugget = 0.1)
  there <- sf::st_set_crs(areas[1:2, ], 28992)
  moved <- suppressMessages(predict(projected, sf::st_transform(there, 32631)))
  expect_equal(moved$pred, predict(projected, there)$pred, tolerance = 1e-3)
  expect_identical(sf::st_crs(moved), sf::st_crs(32631))
})

test_that("new points in another CRS are transformed, and a CRS on one side only is refused", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  m <- meuse_data()
  sites <- sf::st_as_sf(m$sites, coords = c("x", "y"), crs = 28992)
  cells <- sf::st_as_sf(m$grid[seq(1, 3000, by = 300), ], coords = c("x", "y"), crs = 28992)
  fit <- tavo_fit(log(zinc) ~ 1, sites, fixed = c(sill = sill, range = range, nugget = nugget))
  same <- predict(fit, cells)
  utm <- sf::st_transform(cells, 32631)
  expect_message(moved <- predict(fit, utm), paste(
    "`newdata` is in EPSG:32631 (WGS 84 / UTM zone 31N), the data of the fit in EPSG:28992",
    "(Amersfoort / RD New): its points are transformed to the fit's CRS"), fixed = TRUE)
  # the cells themselves, not one value for all; the output in newdata's CRS
  expect_equal(moved$pred, same$pred, tolerance = 1e-6)
  expect_equal(moved$se, same$se, tolerance = 1e-6)
  expect_gt(stats::sd(moved$pred), 0.1)
  expect_identical(sf::st_crs(moved), sf::st_crs(utm))
  expect_equal(suppressMessages(predict(fit, sf::st_transform(cells, 4326)))$pred, same$pred,
               tolerance = 1e-6)

  plain <- tavo_fit(log(zinc) ~ 1, m$sites, ~ x + y,
                    fixed = c(sill = sill, range = range, nugget = nugget))
  sp_sites <- m$sites
  sp::coordinates(sp_sites) <- ~ x + y
  sp::proj4string(sp_sites) <- sp::CRS("EPSG:28992")
  sp_cells <- m$grid[1:5, ]
  sp::coordinates(sp_cells) <- ~ x + y
  sp_fit <- tavo_fit(log(zinc) ~ 1, sp_sites, fixed = c(sill = sill, range = range, nugget = nugget))
  refusals <- list(
    list(quote(predict(fit, sf::st_set_crs(cells, NA))), paste(
      "`newdata` has no CRS, but the data of the fit are in EPSG:28992 (Amersfoort / RD New);",
      "give newdata that CRS (sf::st_set_crs(), or sp's proj4string())")),
    list(quote(predict(sp_fit, sp_cells)), paste(
      "`newdata` has no CRS, but the data of the fit are in EPSG:28992 (Amersfoort / RD New);",
      "give newdata that CRS (sf::st_set_crs(), or sp's proj4string())")),
    list(quote(predict(plain, cells)), paste(
      "`newdata` is in EPSG:28992 (Amersfoort / RD New), but the data of the fit have no CRS;",
      "fit data in that CRS, or drop the CRS of newdata (sf::st_set_crs(newdata, NA))")))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # the same CRS on both sides, in sp and sf
  sp::proj4string(sp_cells) <- sp::CRS("EPSG:28992")
  expect_equal(predict(sp_fit, sp_cells)$pred, predict(plain, m$grid[1:5, ])$pred,
               tolerance = 1e-12)
})

test_that("copies and edits of a fit are predicted from their own data and parameters", {
  fa <- kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.3, nugget = 0.1)
  before <- predict(fa, small$cells)
  fb <- fa
  fb$y <- fb$y + 100
  # ordinary kriging moves with the values; the original keeps its answers
  expect_equal(predict(fb, small$cells)$pred, before$pred + 100, tolerance = 1e-12)
  expect_identical(predict(fa, small$cells), before)
  expect_equal(tavo_cv(fb)$pred, tavo_cv(fa)$pred + 100, tolerance = 1e-12)
  # an edited parameter is used, as by a fit made with it
  fa$params[["range"]] <- 0.05
  expect_equal(predict(fa, small$cells),
               predict(kriging_fit(z ~ 1, small$sites, sill = 1, range = 0.05, nugget = 0.1),
                       small$cells), tolerance = 1e-12)
  fa$y <- fa$y[-1]
  expect_error(predict(fa, small$cells), paste(
    "the fit's parts disagree (y has 11 values, points 12 rows, X 12 rows): it was edited;",
    "fit the model again with tavo_fit()"), fixed = TRUE)
})

test_that("a trend on raw or offset coordinates predicts and cross-validates as gstat's", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  cells <- m$grid[seq(1, nrow(m$grid), by = 7), ]
  fits <- list()
  # gstat on the raw coordinates is the oracle (with 1e7 added it loses
  # digits itself, some 3e-7 of the local predictions)
  oracle <- NULL
  for (offset in c(0, 1e7)) {
    sites <- transform(m$sites, x = x + offset, y = y + offset)
    grid <- transform(cells, x = x + offset, y = y + offset)
    fit <- tavo_fit(log(zinc) ~ x + y, sites, ~ x + y, fixed = c(range = 500))
    fits[[length(fits) + 1]] <- fit
    # the offset fit's estimates agree with the first's to the optimiser's
    # tolerance (below); its predictions are compared at the first's
    if (!is.null(oracle)) {
      fit <- tavo_fit(log(zinc) ~ x + y, sites, ~ x + y, fixed = unclass(coef(fits[[1]])))
    }
    if (is.null(oracle)) {
      model <- gstat::vgm(coef(fit)[["sill"]], "Exp", coef(fit)[["range"]], coef(fit)[["nugget"]])
      oracle <- list(
        global = gstat::krige(log(zinc) ~ x + y, ~ x + y, sites, grid, model, debug.level = 0),
        local = gstat::krige(log(zinc) ~ x + y, ~ x + y, sites, grid[1:100, ], model, nmax = 20,
                             debug.level = 0),
        cv = gstat::krige.cv(log(zinc) ~ x + y, ~ x + y, sites, model, debug.level = 0))
    }
    label <- sprintf("coordinates + %g", offset)
    ours <- predict(fit, grid)
    expect_equal(ours$pred, oracle$global$var1.pred, tolerance = 1e-9, label = label)
    expect_equal(ours$se^2, oracle$global$var1.var, tolerance = 1e-9, label = label)
    near <- predict(fit, grid[1:100, ], nmax = 20, trend = "local")
    expect_equal(near$pred, oracle$local$var1.pred, tolerance = 1e-9, label = label)
    expect_equal(tavo_cv(fit)$pred, oracle$cv$var1.pred, tolerance = 1e-9, label = label)
  }
  # the offset changes the intercept only
  expect_equal(coef(fits[[2]]), coef(fits[[1]]), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fits[[2]])), as.numeric(logLik(fits[[1]])), tolerance = 1e-8)
  expect_equal(fits[[2]]$beta[-1], fits[[1]]$beta[-1], tolerance = 1e-6)
})

test_that("kriging with a fixed nested model equals gstat's krige() with the nested vgm()", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  cells <- seq(1, nrow(m$grid), by = 3)
  # zonal anisotropy on the short structure; then two isotropic structures
  # for the neighbourhoods (gstat searches them in plain distances)
  cases <- list(
    list(cov = tavo_cov("spherical", 0.5, 300, anisotropy = c(30, 0.5)) +
           tavo_cov("exponential", 0.3, 1000),
         vgm = gstat::vgm(0.5, "Sph", 300, anis = c(30, 0.5),
                          add.to = gstat::vgm(0.3, "Exp", 1000, 0.05)),
         fixed = c(sill1 = 0.5, range1 = 300, sill2 = 0.3, range2 = 1000, nugget = 0.05)),
    list(cov = tavo_cov("gaussian", 0.2, 150) + tavo_cov("matern", 0.4, 400, smoothness = 1.2),
         vgm = gstat::vgm(0.2, "Gau", 150, add.to = gstat::vgm(0.4, "Mat", 400, 0.05, kappa = 1.2)),
         fixed = c(sill1 = 0.2, range1 = 150, sill2 = 0.4, range2 = 400, nugget = 0.05), nmax = 20)
  )
  for (case in cases) {
    fit <- tavo_fit(log(zinc) ~ 1, m$sites, ~ x + y, cov = case$cov, fixed = case$fixed)
    expect_identical(fit$method, "fixed")
    expect_identical(coef(fit)[names(case$fixed)], case$fixed)
    label <- TAVO:::.cov_label(case$cov)
    ours <- predict(fit, m$grid[cells, ])
    theirs <- gstat::krige(log(zinc) ~ 1, s$sites, s$grid[cells, ], case$vgm, debug.level = 0)
    expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8, label = label)
    expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8, label = label)
    if (is.null(case$nmax)) next
    ours <- predict(fit, m$grid[cells, ], nmax = case$nmax, trend = "local")
    theirs <- gstat::krige(log(zinc) ~ 1, s$sites, s$grid[cells, ], case$vgm, nmax = case$nmax,
                           debug.level = 0)
    # leaving out the cells whose nmax-th and next nearest sites tie
    sites <- as.matrix(m$sites[, c("x", "y")])
    same <- apply(as.matrix(m$grid[cells, c("x", "y")]), 1, function(p) {
      d <- sort(sqrt(colSums((t(sites) - p)^2)))
      abs(d[case$nmax + 1] - d[case$nmax]) > 1e-9 * d[case$nmax]
    })
    expect_equal(ours$pred[same], theirs$var1.pred[same], tolerance = 1e-8, label = label)
    expect_equal(ours$se[same]^2, theirs$var1.var[same], tolerance = 1e-8, label = label)
    cv <- tavo_cv(fit)
    theirs <- gstat::krige.cv(log(zinc) ~ 1, s$sites, case$vgm, debug.level = 0)
    expect_equal(cv$pred, theirs$var1.pred, tolerance = 1e-8, label = label)
  }
})

test_that("block means of a nested, anisotropic model equal gstat's", {
  skip_if_not_installed("sp")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  s <- meuse_sp(m)
  cells <- seq(1, nrow(m$grid), by = 11)
  cov <- tavo_cov("spherical", 0.5, 300, anisotropy = c(30, 0.5)) + tavo_cov("exponential", 0.3, 1000)
  model <- gstat::vgm(0.5, "Sph", 300, anis = c(30, 0.5), add.to = gstat::vgm(0.3, "Exp", 1000, 0.05))
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), m$sites, ~ x + y, cov = cov,
                  fixed = c(sill1 = 0.5, range1 = 300, sill2 = 0.3, range2 = 1000, nugget = 0.05))
  ours <- predict(fit, m$grid[cells, ], block = c(80, 40))
  theirs <- gstat::krige(log(zinc) ~ sqrt(dist), s$sites, s$grid[cells, ], model,
                         block = c(80, 40), debug.level = 0)
  expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-6)
  expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-6)
})
