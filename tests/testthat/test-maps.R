# tavo_map(): pred and se of a prediction as maps side by side.

test_that("every class of prediction is mapped: grids as images, other points and polygons", {
  skip_if_not_installed("sp")
  skip_if_not_installed("sf")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  m <- meuse_data()
  fit <- kriging_fit(log(zinc) ~ 1, m$sites, sill = 0.59, range = 300, nugget = 0.05)
  on_grid <- predict(fit, m$grid[c("x", "y")])
  # the image's nodes hold the values of the cells at them; meuse.grid has
  # holes (cells outside the area), left NA
  cells <- TAVO:::.map_cells(on_grid, NULL)
  lattice <- cells$lattice
  expect_identical(c(length(lattice$x), length(lattice$y)), c(78L, 104L))
  expect_equal(lattice$x[lattice$i], on_grid$x)
  expect_equal(lattice$y[lattice$j], on_grid$y)
  square <- function(x, y, side) {
    sf::st_polygon(list(cbind(x + c(0, side, side, 0, 0), y + c(0, 0, side, side, 0))))
  }
  areas <- sf::st_sf(geometry = sf::st_sfc(square(179000, 330000, 400), square(179400, 330000, 400)))
  pixels <- m$grid[c("x", "y")]
  sp::coordinates(pixels) <- ~ x + y
  sp::gridded(pixels) <- TRUE
  grid_sf <- sf::st_as_sf(m$grid[c("x", "y")], coords = c("x", "y"))
  stars_grid <- stars::st_as_stars(m$grid[c("x", "y", "dist")])
  raster <- terra::rast(m$grid[c("x", "y", "dist")], type = "xyz")
  cases <- list(
    list(x = on_grid, kind = "grid"),
    list(x = predict(fit, m$sites[1:40, ]), kind = "points"),
    list(x = predict(fit, grid_sf), kind = "grid"),
    list(x = predict(fit, areas), kind = "polygons"),
    list(x = predict(fit, pixels), kind = "grid"),
    list(x = predict(fit, stars_grid), kind = "grid"),
    list(x = predict(fit, raster), kind = "grid"),
    # other coordinate names, given as coords
    list(x = stats::setNames(on_grid, c("east", "north", "pred", "se")), coords = ~ east + north,
         kind = "grid"))
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  before <- graphics::par("mfrow", "mar")
  for (case in cases) {
    label <- paste(class(case$x)[1], case$kind)
    cells <- TAVO:::.map_cells(case$x, case$coords)
    kind <- if (!is.null(cells$polygons)) "polygons" else if (is.null(cells$lattice)) "points" else
      "grid"
    expect_identical(kind, case$kind, label = label)
    expect_equal(sort(cells$values$pred), sort(as.vector(as.data.frame(case$x)$pred)),
                 label = label)
    expect_identical(tavo_map(case$x, coords = case$coords), case$x, label = label)
    expect_identical(graphics::par("mfrow", "mar"), before, label = label)
  }
  # the draws of simulate(), named
  sims <- simulate(fit, 2, seed = 1, newdata = m$grid[1:500, c("x", "y")])
  expect_identical(tavo_map(sims, which = c("sim1", "sim2")), sims)
})

test_that("tavo_map() refuses what it cannot map, in the user's terms", {
  skip_if_not_installed("sf")
  cells <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1), pred = 1:4, se = 4:1)
  points <- sf::st_as_sf(cells, coords = c("x", "y"))
  cases <- list(
    list(quote(tavo_map(as.matrix(cells))), paste(
      "`x` must be a prediction: a data frame, an sf or sp object, or a stars or terra grid,",
      "not matrix/array")),
    list(quote(tavo_map(cells, which = c("pred", "sd", "var"))),
         "`x` has no columns \"sd\", \"var\" to map; its columns are: pred, se"),
    list(quote(tavo_map(cells[c("x", "y")])), paste(
      "`x` has no column \"pred\" or \"se\": name the columns to map with `which`; its columns",
      "are: ")),
    list(quote(tavo_map(stats::setNames(cells, c("a", "b", "pred", "se")))), paste(
      "give `coords`, the two coordinate columns of `x` (such as coords = ~ x + y); its",
      "columns are: a, b, pred, se")),
    list(quote(tavo_map(points, coords = ~ x + y)),
         "`coords` is for a data frame `x`; sf/data.frame carries its own coordinates"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
