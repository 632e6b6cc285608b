# Space-time models: structures on space, time and the joint lag, their sums,
# products and scales, against gstat's vgmST() models.

# gstat's five space-time models, one row each.
st_cases <- function() {
  list(
    separable = gstat::vgmST("separable", space = gstat::vgm(0.9, "Exp", 200, 0.1),
                             time = gstat::vgm(0.95, "Sph", 3.5, 0.05), sill = 124),
    productSum = gstat::vgmST("productSum", space = gstat::vgm(39, "Sph", 343, 0),
                              time = gstat::vgm(36, "Exp", 3, 0), k = 0.2),
    metric = gstat::vgmST("metric", joint = gstat::vgm(60, "Mat", 150, 10, kappa = 1.5), stAni = 60),
    sumMetric = gstat::vgmST("sumMetric", space = gstat::vgm(20, "Sph", 150, 1),
                             time = gstat::vgm(10, "Exp", 2, 0.5),
                             joint = gstat::vgm(80, "Exp", 1500, 2.5), stAni = 120),
    simpleSumMetric = gstat::vgmST("simpleSumMetric", space = gstat::vgm(20, "Sph", 150),
                                   time = gstat::vgm(10, "Exp", 2), joint = gstat::vgm(80, "Gau", 1500),
                                   nugget = 1.5, stAni = 120)
  )
}

test_that("every vgmST() model is gstat's variogramSurface() over a grid of space and time lags", {
  skip_if_not_installed("gstat")
  grid <- expand.grid(spacelag = c(0, 1e-6, 10, 75, 149.9, 150, 300, 1000, 4000),
                      timelag = c(0, 1e-6, 0.5, 1, 2, 3.5, 6, 20))
  for (name in names(st_cases())) {
    v <- st_cases()[[name]]
    model <- tavo_cov(v)
    total <- gstat::variogramSurface(v, data.frame(spacelag = 1e15, timelag = 1e15))$gamma
    expected <- total - gstat::variogramSurface(v, grid)$gamma
    # the lags as points (x, y, time): the spatial lag split over both axes
    x <- cbind(grid$spacelag * 0.6, grid$spacelag * 0.8, grid$timelag + 3)
    ours <- as.vector(Kov(matrix(c(0, 0, 3), 1), x, model))
    expect_lt(max(abs(ours - expected)), 1e-10, label = name)
    # and the callback path gives the compiled values
    expect_identical(Kov(x[1:6, ], x[1:6, ], model),
                     Kov(x[1:6, ], x[1:6, ], function(a, b) model(a, b)), label = name)
  }
})

test_that("a vgmST() model prints as the same vgmST() call", {
  skip_if_not_installed("gstat")
  for (name in names(st_cases())) {
    v <- st_cases()[[name]]
    shown <- capture.output(print(tavo_cov(v)))
    call <- sub("^As gstat: ", "", grep("^As gstat: ", shown, value = TRUE))
    again <- eval(parse(text = call), asNamespace("gstat"))
    # the printed call is the same model (the simple sum-metric prints as the
    # sum-metric whose joint part holds the nugget)
    grid <- expand.grid(spacelag = c(0, 50, 400), timelag = c(0, 1, 5))
    expect_equal(gstat::variogramSurface(again, grid)$gamma, gstat::variogramSurface(v, grid)$gamma,
                 tolerance = 1e-12, label = name)
  }
  expect_identical(capture.output(print(tavo_cov(st_cases()$productSum))), c(
    "Space-time covariance model: 2 structures in 3 terms",
    "  1: on space, spherical, sill 39, range 343; component 1",
    "  2: on time, exponential, sill 36, range 3; component 2",
    "Covariance: 0.2 * C1 * C2 + C1 + C2 (Cc: the sum of the structures of component c)",
    "Points: space coordinates, then time; joint lag sqrt(h^2 + (stani u)^2)",
    "As gstat: vgmST(\"productSum\", space = vgm(39, \"Sph\", 343), time = vgm(36, \"Exp\", 3), k = 0.2)"))
  lone <- tavo_cov("exponential", 1, 10, on = "space") * tavo_cov("exponential", 1, 2, on = "time") +
    tavo_cov("gaussian", 1, 5, on = "joint", stani = 3)
  expect_identical(tail(capture.output(print(lone)), 1), "As gstat: none (not one of gstat's vgmST() models)")
})

test_that("spatial gstat models come in as the same model, Nug rows as the nugget model", {
  skip_if_not_installed("gstat")
  v <- gstat::vgm(0.6, "Sph", 300, 0.1, add.to = gstat::vgm(0.3, "Mat", 900, kappa = 1.5))
  h <- c(0, seq(1e-6, 2000, length.out = 50))
  expect_equal(as.vector(Kov(matrix(0, 1, 1), matrix(h), tavo_cov(v))),
               gstat::variogramLine(v, dist_vector = h, covariance = TRUE)$gamma, tolerance = 1e-12)
  # gstat's rows in order: the Matern, the nugget, the spherical
  anisotropic <- tavo_cov(gstat::vgm(0.6, "Sph", 300, 0.1,
                                     add.to = gstat::vgm(0.3, "Mat", 900, kappa = 1.5, anis = c(30, 0.5))))
  expect_identical(TAVO:::.cov_parameters(anisotropic),
                   c(sill1 = 0.3, range1 = 900, smoothness1 = 1.5, angle1 = 30, ratio1 = 0.5, sill2 = 0.1,
                     sill3 = 0.6, range3 = 300, nugget = 0))
  expect_error(tavo_cov(gstat::vgm(1, "Lin", 10)), "tavo_cov(): gstat's model \"Lin\" is not in the catalogue",
               fixed = TRUE)
})

# A model with every kind of parameter: an anisotropic spatial structure and a
# temporal one multiplied under a scale, a joint Matern with its stani, and a
# temporal nugget.
st_full_model <- function() {
  5 * (tavo_cov("exponential", 2, 100, on = "space", anisotropy = c(30, 0.5)) *
         tavo_cov("gaussian", 1, 3, on = "time")) +
    tavo_cov("matern", 1.5, 200, smoothness = 1.2, on = "joint", stani = 40) +
    tavo_cov("nugget", 0.3, on = "time")
}

test_that("space-time parameters are named end to end, in R as in the compiled catalogue", {
  model <- st_full_model()
  expected <- c(sill1 = 2, range1_space = 100, angle1 = 30, ratio1 = 0.5, sill2 = 1, range2_time = 3,
                sill3 = 1.5, range3_joint = 200, smoothness3 = 1.2, stani3 = 40, sill4 = 0.3, scale = 5,
                nugget = 0.1)
  expect_identical(TAVO:::.cov_parameters(model, 0.1), expected)
  expect_identical(.Call(TAVO:::`_TAVO_cov_parameters`, TAVO:::.cov_params(model, 0.1)), expected)
  expect_identical(TAVO:::.cov_parameter_kinds(names(expected)),
                   c("sill", "range", "angle", "ratio", "sill", "range", "sill", "range", "smoothness",
                     "stani", "sill", "scale", "nugget"))
  changed <- TAVO:::.cov_set(model, c(stani3 = 10, scale = 2, range2_time = 4))
  expect_identical(TAVO:::.cov_parameters(changed)[c("stani3", "scale", "range2_time")],
                   c(stani3 = 10, scale = 2, range2_time = 4))
  expect_identical(unname(TAVO:::.cov_params(changed)),
                   .Call(TAVO:::`_TAVO_cov_with_parameters`, TAVO:::.cov_params(model),
                         unname(replace(expected, c("stani3", "scale", "range2_time", "nugget"),
                                        c(10, 2, 4, 0)))))
  expect_identical(TAVO:::.cov_parameter_names(tavo_cov("exponential", 1, 5, on = "joint", stani = 2)),
                   c("sill", "range_joint", "stani", "nugget"))
})

test_that("the derivatives of every space-time parameter are its central differences", {
  set.seed(7)
  n <- 30
  x <- cbind(runif(n, 0, 300), runif(n, 0, 300), round(runif(n, 0, 6)))
  y <- x + cbind(rnorm(n, 0, 120), rnorm(n, 0, 120), round(rnorm(n, 0, 2)))
  y[1:3, 1:2] <- x[1:3, 1:2]  # the same site at other times
  y[4:6, 3] <- x[4:6, 3]      # the same time at other sites
  models <- c(list(full = st_full_model()), if (requireNamespace("gstat", quietly = TRUE)) {
    lapply(st_cases(), tavo_cov)
  })
  for (label in names(models)) {
    model <- models[[label]]
    g <- .Call(TAVO:::`_TAVO_cov_gradient`, TAVO:::.cov_params(model), x, y)
    values <- TAVO:::.cov_parameters(model)
    expect_identical(colnames(g$gradient), head(names(values), -1))
    expect_equal(g$value, diag(Kov(x, y, model)), tolerance = 1e-14, label = label)
    for (name in colnames(g$gradient)) {
      step <- 1e-6 * abs(values[[name]])
      at <- function(delta) {
        shifted <- TAVO:::.cov_set(model, replace(values, name, values[[name]] + delta)[-length(values)])
        diag(Kov(x, y, shifted))
      }
      differences <- if (name == "ratio1" && values[[name]] + step > 1) {
        (3 * at(0) - 4 * at(-step) + at(-2 * step)) / (2 * step)
      } else {
        (at(step) - at(-step)) / (2 * step)
      }
      expect_equal(g$gradient[, name], differences, tolerance = 1e-6, label = paste(label, name))
    }
  }
})

test_that("products distribute over sums, numbers scale sills or terms, shared components stay one", {
  s <- tavo_cov("exponential", 2, 100, on = "space")
  s2 <- tavo_cov("spherical", 1, 300, on = "space")
  t <- tavo_cov("gaussian", 1, 3, on = "time")
  x <- cbind(c(0, 40, 80, 200), c(0, 30, 10, 50), c(0, 1, 2, 5))
  K <- function(m) Kov(x, x, m)
  expect_equal(K((s + s2) * t), K(s) * K(t) + K(s2) * K(t), tolerance = 1e-14)
  expect_equal(K(3 * (s * t)), 3 * K(s) * K(t), tolerance = 1e-14)
  expect_equal(K(s * 3), 3 * K(s), tolerance = 1e-14)
  expect_identical(TAVO:::.cov_parameters(2 * s)[["sill"]], 4)  # a lone structure: its sill
  expect_identical(names(TAVO:::.cov_parameters(3 * (s * t))),
                   c("sill1", "range1_space", "sill2", "range2_time", "scale", "nugget"))
  # k Cs Ct + Cs + Ct: two components, one set of parameters
  ps <- 0.2 * (s * t) + s + t
  expect_identical(names(TAVO:::.cov_parameters(ps)),
                   c("sill1", "range1_space", "sill2", "range2_time", "scale", "nugget"))
  expect_equal(K(ps), 0.2 * K(s) * K(t) + K(s) + K(t), tolerance = 1e-14)
  # a spatial nugget is the sill where the sites coincide, at any times
  nug <- tavo_cov("nugget", 0.5, on = "space")
  expect_identical(Kov(matrix(c(1, 2, 0), 1), rbind(c(1, 2, 7), c(1, 2.1, 0)), nug), matrix(c(0.5, 0)))
  # spatial models: a number scales every sill
  expect_identical(TAVO:::.cov_parameters(2 * (tavo_cov("exponential", 1, 5) + tavo_cov("gaussian", 3, 2))),
                   c(sill1 = 2, range1 = 5, sill2 = 6, range2 = 2, nugget = 0))
})

test_that("space-time models refuse what they cannot be, naming it", {
  s <- tavo_cov("exponential", 1, 10, on = "space")
  expect_error(s + tavo_cov("exponential", 1, 10),
               "tavo_cov(): a spatial model and a space-time one cannot be combined: give the spatial one on = \"space\"",
               fixed = TRUE)
  expect_error(s * s, "tavo_cov(): a product cannot multiply a component by itself", fixed = TRUE)
  expect_error(tavo_cov("exponential", on = "both"),
               'tavo_cov(): on must be one of "space", "time", "joint", not "both"', fixed = TRUE)
  expect_error(tavo_cov("exponential", on = "space", stani = 2),
               "tavo_cov(): stani belongs to a structure on = \"joint\"", fixed = TRUE)
  expect_error(tavo_cov("exponential", on = "joint", stani = -1),
               "tavo_cov(): stani must be one positive finite number", fixed = TRUE)
  expect_error(tavo_cov("exponential", on = "time", anisotropy = c(10, 0.5)),
               "tavo_cov(): anisotropy is spatial: a structure on time cannot have it", fixed = TRUE)
  expect_error(tavo_cov("exponential", on = "space", distance = "great_circle"),
               "tavo_cov(): a space-time model measures space by the euclidean distance, not great_circle",
               fixed = TRUE)
  expect_error(0 * s, "tavo_cov(): a model can be multiplied by one positive finite number or by a model",
               fixed = TRUE)
  expect_error(Kov(matrix(0, 2, 1), matrix(0, 2, 1), s),
               "a space-time model needs points of the space coordinates and then the time, at least 2 columns, not 1",
               fixed = TRUE)
  expect_error(Kov(matrix(0, 2, 2), matrix(0, 2, 2), tavo_cov("exponential", on = "space", anisotropy = c(1, 0.5))),
               "spatial anisotropy in a space-time model needs points of 3 columns (x, y, time), not 2",
               fixed = TRUE)
  if (requireNamespace("gstat", quietly = TRUE)) {
    bad <- gstat::vgmST("separable", space = gstat::vgm(2, "Exp", 200), time = gstat::vgm(1, "Exp", 2), sill = 3)
    expect_error(tavo_cov(bad), "tavo_cov(): the space model of a separable vgmST() has sill 1, not 2", fixed = TRUE)
  }
})
