# Points and attributes out of data frames, sf and sp objects, and results put
# back into the class that came in.

test_that("points come out of a data frame, an sf and an sp object alike, and results go back in", {
  skip_if_not_installed("sp")
  skip_if_not_installed("sf")
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  xy <- unname(as.matrix(meuse[, c("x", "y")]))
  as_sp <- meuse
  sp::coordinates(as_sp) <- ~ x + y
  as_sf <- sf::st_as_sf(meuse, coords = c("x", "y"), crs = 28992)
  cases <- list(
    list(data = meuse, coords = c("x", "y"), kind = "data.frame"),
    list(data = meuse, coords = ~ x + y, kind = "data.frame"),
    list(data = as_sp, coords = NULL, kind = "sp"),
    list(data = as_sf, coords = NULL, kind = "sf"))
  for (case in cases) {
    input <- TAVO:::.spatial_input(case$data, case$coords)
    expect_identical(input$kind, case$kind)
    expect_equal(unname(input$points), xy)
    expect_false(input$geographic)
    expect_identical(input$df$zinc, meuse$zinc)
    out <- TAVO:::.spatial_output(input, list(pred = seq_len(155), se = rep(0.5, 155)))
    expect_true(inherits(out, class(case$data)[1]))
    values <- if (case$kind == "sp") out@data else out
    expect_identical(values$pred, seq_len(155))
    expect_identical(values$zinc, meuse$zinc)
  }
  # sf keeps its geometry, as the last column; a data frame its other columns
  out <- TAVO:::.spatial_output(TAVO:::.spatial_input(as_sf), list(pred = 1))
  expect_identical(utils::tail(names(out), 2), c("pred", "geometry"))
  expect_identical(sf::st_crs(out), sf::st_crs(as_sf))
  # sp's formula may use the coordinates; a grid becomes a grid with data
  expect_identical(TAVO:::.spatial_input(as_sp)$df$x, meuse$x)
  grid <- sp::SpatialPixels(sp::SpatialPoints(expand.grid(x = 1:3, y = 1:2)))
  out <- TAVO:::.spatial_output(TAVO:::.spatial_input(grid), list(pred = 1:6))
  expect_s4_class(out, "SpatialPixelsDataFrame")
  # longitude and latitude are recognised
  expect_true(TAVO:::.spatial_input(sf::st_transform(as_sf, 4326))$geographic)
  longlat <- sp::SpatialPoints(cbind(c(5.7, 5.8), c(50.9, 51)),
                               proj4string = sp::CRS("+proj=longlat +datum=WGS84"))
  expect_true(TAVO:::.spatial_input(longlat)$geographic)
})

test_that("bad spatial input names the argument and the choices", {
  df <- data.frame(x = 1:3, y = 3:1, z = c(1, 2, 4), s = c("a", "b", "c"))
  cases <- list(
    list(df, NULL, paste0("`coords` must name the coordinate columns of `data`, a data frame ",
                          "(a character vector such as c(\"x\", \"y\") or a formula such as ~ x + y)")),
    list(df, c("x", "u"), "`coords` names a column that `data` does not have: \"u\"; its columns are: x, y, z, s"),
    list(df, c("s", "y"), "coordinate column \"s\" of `data` must be numeric, not character"),
    list(df, 3, paste0("`coords` must name the coordinate columns of `data`: a character vector ",
                       "such as c(\"x\", \"y\") or a formula such as ~ x + y")),
    list(df, z ~ x, "`coords` must be a one-sided formula such as ~ x + y"),
    list(as.matrix(df[1:2]), NULL, paste("`data` must be a data frame, an sf or an sp points object, or a stars or terra grid,",
                                          "not matrix/array")))
  for (case in cases) {
    expect_error(TAVO:::.spatial_input(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  skip_if_not_installed("sf")
  line <- sf::st_sf(a = 1, geometry = sf::st_sfc(sf::st_linestring(rbind(c(0, 0), c(1, 1)))))
  expect_error(TAVO:::.spatial_input(line, arg = "newdata"),
               "`newdata` must hold POINT geometries, not LINESTRING", fixed = TRUE)
})

# meuse's grid as stars and as a terra raster, in the data's CRS
meuse_grids <- function(m) {
  columns <- m$grid[c("x", "y", "dist", "ffreq")]
  as_stars <- sf::st_set_crs(stars::st_as_stars(columns), 28992)
  as_terra <- terra::rast(columns[c("x", "y", "dist")], type = "xyz", crs = "EPSG:28992")
  list(stars = as_stars, terra = as_terra)
}

test_that("stars and terra grids give grids of pred and se equal to krige(), NA cells kept", {
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  skip_if_not_installed("gstat")
  m <- meuse_data()
  sites <- sf::st_as_sf(m$sites, coords = c("x", "y"), crs = 28992)
  grids <- meuse_grids(m)
  model <- gstat::vgm(0.59, "Exp", 300, 0.05)
  for (formula in list(log(zinc) ~ 1, log(zinc) ~ sqrt(dist))) {
    fit <- kriging_fit(formula, sites, coords = NULL, sill = 0.59, range = 300, nugget = 0.05)
    theirs <- gstat::krige(formula, sites, grids$stars, model, debug.level = 0)
    label <- deparse(formula)
    ours <- predict(fit, grids$stars)
    expect_s3_class(ours, "stars")
    expect_identical(names(ours), c("pred", "se"))
    expect_identical(stars::st_dimensions(ours), stars::st_dimensions(grids$stars))
    expect_identical(is.na(ours$pred), is.na(theirs$var1.pred), label = label)
    expect_identical(is.na(ours$se), is.na(theirs$var1.pred), label = label)
    expect_equal(ours$pred, theirs$var1.pred, tolerance = 1e-8, label = label)
    expect_equal(ours$se^2, theirs$var1.var, tolerance = 1e-8, label = label)

    # the same cells as a SpatRaster (terra's rows run from the top, as stars' do)
    raster <- predict(fit, grids$terra)
    expect_s4_class(raster, "SpatRaster")
    expect_identical(names(raster), c("pred", "se"))
    expect_equal(as.vector(terra::ext(raster)), as.vector(terra::ext(grids$terra)))
    values <- terra::values(raster)
    expect_equal(unname(values[, "pred"]), as.vector(theirs$var1.pred), tolerance = 1e-8, label = label)
    expect_equal(unname(values[, "se"])^2, as.vector(theirs$var1.var), tolerance = 1e-8, label = label)
  }
  # terra::interpolate() with its defaults: the cells as a data frame with x
  # and y, the cells outside the raster's area (every layer NA) left NA
  # silently, whether the trend needs a layer or not; the same numbers
  for (formula in list(log(zinc) ~ sqrt(dist), log(zinc) ~ 1)) {
    fit <- kriging_fit(formula, sites, coords = NULL, sill = 0.59, range = 300, nugget = 0.05)
    direct <- terra::values(predict(fit, grids$terra))
    expect_silent(via <- terra::interpolate(grids$terra, fit))
    expect_identical(terra::values(via[[c("pred", "se")]]), direct, label = deparse(formula))
  }
})

test_that("a trend on the coordinates is evaluated in the fit's CRS for newdata in another", {
  skip_if_not_installed("sp")
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  m <- meuse_data()
  sites <- meuse_sp(m)$sites
  sp::proj4string(sites) <- sp::CRS("EPSG:28992")
  fit <- kriging_fit(log(zinc) ~ x + y, sites, coords = NULL, sill = 0.59, range = 300,
                     nugget = 0.05)
  cells <- m$grid[seq(1, nrow(m$grid), by = 150), c("x", "y", "dist")]
  there <- sf::st_as_sf(cells, coords = c("x", "y"), crs = 28992)
  utm <- sf::st_transform(there, 32631)
  xy <- sf::st_coordinates(utm)
  as_sp <- function(points, crs) {
    colnames(points) <- c("x", "y")
    sp::SpatialPointsDataFrame(points, cells["dist"], proj4string = sp::CRS(crs))
  }
  # a grid of 400 m cells in UTM over the same area, its centres back in the
  # fit's CRS for the reference
  box <- sf::st_bbox(utm)
  grid <- stars::st_as_stars(box, dx = 400, dy = 400, values = 1)
  centres <- as.data.frame(grid)[c("x", "y")]
  back <- sf::sf_project("EPSG:32631", "EPSG:28992", as.matrix(centres))
  at_centres <- predict(fit, data.frame(x = back[, 1], y = back[, 2]))
  raster <- terra::rast(terra::ext(box[c("xmin", "xmax", "ymin", "ymax")]), resolution = 400,
                        crs = "EPSG:32631", vals = 1)
  raster_back <- sf::sf_project("EPSG:32631", "EPSG:28992",
                                terra::xyFromCell(raster, seq_len(terra::ncell(raster))))
  in_raster <- predict(fit, data.frame(x = raster_back[, 1], y = raster_back[, 2]))
  reference <- predict(fit, as_sp(sf::st_coordinates(there), "EPSG:28992"))
  moved <- paste("`newdata` is in EPSG:32631 (WGS 84 / UTM zone 31N), the data of the fit in",
                 "EPSG:28992 (Amersfoort / RD New): its points are transformed to the fit's CRS,",
                 "and the trend's x, y with them")
  cases <- list(
    sp = list(newdata = as_sp(xy, "EPSG:32631"), pred = reference$pred, se = reference$se),
    # sf attributes that hold the coordinates
    sf = list(newdata = sf::st_as_sf(cbind(cells["dist"], x = xy[, 1], y = xy[, 2]),
                                     coords = c("x", "y"), crs = 32631, remove = FALSE),
              pred = reference$pred, se = reference$se),
    stars = list(newdata = grid, pred = at_centres$pred, se = at_centres$se),
    terra = list(newdata = raster, pred = in_raster$pred, se = in_raster$se))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_message(out <- predict(fit, case$newdata), moved, fixed = TRUE, label = name)
    values <- if (name == "terra") terra::as.data.frame(out, na.rm = FALSE) else out
    expect_equal(as.vector(values[["pred"]]), case$pred, tolerance = 1e-6, label = name)
    expect_equal(as.vector(values[["se"]]), case$se, tolerance = 1e-6, label = name)
  }
  # draws too
  draws <- function(newdata) {
    out <- suppressMessages(simulate(fit, 3, seed = 1, newdata = newdata))
    as.matrix(out@data[paste0("sim", 1:3)])
  }
  expect_equal(draws(as_sp(xy, "EPSG:32631")),
               draws(as_sp(sf::st_coordinates(there), "EPSG:28992")), tolerance = 1e-6)
})

test_that("grids: a factor attribute is a trend variable, their x and y are columns, bands refused", {
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  m <- meuse_data()
  grids <- meuse_grids(m)
  sites <- m$sites
  fit <- kriging_fit(log(zinc) ~ ffreq + x, sites, sill = 0.59, range = 300, nugget = 0.05)
  cells <- !is.na(m$grid$ffreq)
  plain <- predict(fit, m$grid[c("x", "y", "ffreq")])
  # meuse.grid runs as the grid's cells do: rows from the top
  on_grid <- predict(fit, sf::st_set_crs(grids$stars, NA))
  order <- match(paste(m$grid$x, m$grid$y), paste(as.data.frame(on_grid)$x, as.data.frame(on_grid)$y))
  expect_equal(as.vector(on_grid$pred)[order], plain$pred, tolerance = 1e-12)
  banded <- stars::st_as_stars(array(1, c(x = 3, y = 2, band = 2)))
  expect_error(predict(fit, banded), paste(
    "`newdata` must be a stars grid of the two raster dimensions x and y alone, not of x, y,",
    "band; make other dimensions attributes with split()"), fixed = TRUE)
})

test_that("simulate() on a grid gives a grid of draws, NA where predict() leaves NA", {
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  m <- meuse_data()
  grids <- meuse_grids(m)
  sites <- sf::st_as_sf(m$sites, coords = c("x", "y"), crs = 28992)
  fit <- kriging_fit(log(zinc) ~ sqrt(dist), sites, coords = NULL, sill = 0.59, range = 300,
                     nugget = 0.05)
  part <- grids$stars[, 30:45, 20:40]
  draws <- simulate(fit, nsim = 2, seed = 3, newdata = part, method = "exact")
  expect_s3_class(draws, "stars")
  expect_identical(names(draws), c("sim1", "sim2"))
  expect_identical(is.na(draws$sim1), is.na(predict(fit, part)$pred))
  expect_true(any(is.na(draws$sim1)) && any(!is.na(draws$sim1)))
  cells <- as.data.frame(part)[c("x", "y", "dist")]
  raster <- simulate(fit, nsim = 1, seed = 3, method = "exact",
                     newdata = terra::rast(cells, type = "xyz", crs = "EPSG:28992"))
  expect_s4_class(raster, "SpatRaster")
  expect_identical(names(raster), "sim1")
})

test_that("a data frame's automatic row names stay automatic in predict() and simulate()", {
  # spelt out, they become names of the rows of as.matrix() and of rowMeans()
  set.seed(3)
  d <- data.frame(x = runif(20), y = runif(20), z = rnorm(20))
  fit <- tavo_fit(z ~ 1, d, ~ x + y, cov = tavo_cov("exponential", 1, 0.3), fixed = TRUE)
  new <- data.frame(x = c(0.2, 0.5, 0.9), y = c(0.1, 0.5, 0.3))
  for (out in list(predict(fit, new), simulate(fit, 2, seed = 1, newdata = new))) {
    expect_identical(.row_names_info(out), .row_names_info(new))
    expect_null(rownames(as.matrix(out)))
  }
  # row names of their own are kept
  named <- new[c(3, 1), ]
  expect_identical(row.names(predict(fit, named)), c("3", "1"))
})
