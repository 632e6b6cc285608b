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
    list(as.matrix(df[1:2]), NULL, "`data` must be a data frame, an sf or an sp points object, not matrix/array"))
  for (case in cases) {
    expect_error(TAVO:::.spatial_input(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  skip_if_not_installed("sf")
  line <- sf::st_sf(a = 1, geometry = sf::st_sfc(sf::st_linestring(rbind(c(0, 0), c(1, 1)))))
  expect_error(TAVO:::.spatial_input(line, arg = "newdata"),
               "`newdata` must hold POINT geometries, not LINESTRING", fixed = TRUE)
})
