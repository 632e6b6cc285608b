# Covariance models: tavo_cov(), the compiled assembly behind Kov(), and its
# agreement with the callback path, with gstat and with closed forms.

# The callback path of the engine, whatever Kov() chooses.
callback_kov <- function(x, y, kernel, symmetric) {
  .Call(TAVO:::`_TAVO_Kov`, x, y, kernel, symmetric)
}

child_libpath <- function() c(dirname(system.file(package = "TAVO")), .libPaths())

# Small point sets in the plane, in metres, and in longitude and latitude;
# one point of each with a NaN or NA coordinate.
set.seed(11)
plane <- cbind(x = runif(14, 0, 1000), y = runif(14, 0, 1000))
plane_cells <- cbind(runif(9, 0, 1000), runif(9, 0, 1000))
plane_nan <- rbind(plane[1:5, ], c(NaN, 200), plane[6:8, ])
lonlat <- cbind(runif(12, -180, 180), runif(12, -80, 80))
lonlat_cells <- cbind(runif(7, -180, 180), runif(7, -80, 80))
lonlat_nan <- rbind(lonlat[1:4, ], c(10, NA), lonlat[5:6, ])
space <- matrix(runif(30), 10)  # three coordinates

test_that("Kov() with a model equals the callback path with it, entry for entry", {
  models <- list(
    exponential = tavo_cov("exponential", 0.7, 450),
    gaussian = tavo_cov("gaussian", 2, 300),
    spherical = tavo_cov("spherical", 1.5, 600),
    matern_half = tavo_cov("matern", 1, 200, smoothness = 0.5),
    matern_3_2 = tavo_cov("matern", 1.2, 200, smoothness = 1.5),
    matern_5_2 = tavo_cov("matern", 0.8, 200, smoothness = 2.5),
    matern_bessel = tavo_cov("matern", 1.1, 250, smoothness = 0.7),
    anisotropic = tavo_cov("exponential", 1, 500, anisotropy = c(30, 0.4)),
    anisotropic_matern = tavo_cov("matern", 1, 300, smoothness = 3.3, anisotropy = c(120, 0.25)),
    great_circle = tavo_cov("exponential", 1, 2000, distance = "great_circle"),
    great_circle_spherical = tavo_cov("spherical", 2, 5000, distance = "great_circle"),
    space = tavo_cov("gaussian", 1, 0.5)
  )
  # model, x_points, y_points, symmetric
  cases <- list(
    list("exponential", plane, plane, TRUE),
    list("exponential", plane_cells, plane, FALSE),
    list("gaussian", plane, plane, TRUE),
    list("gaussian", plane_cells, plane, FALSE),
    list("spherical", plane, plane, FALSE),
    list("spherical", plane_nan, plane_nan, TRUE),
    list("matern_half", plane, plane, TRUE),
    list("matern_3_2", plane_cells, plane, FALSE),
    list("matern_5_2", plane, plane, TRUE),
    list("matern_bessel", plane, plane, TRUE),
    list("matern_bessel", plane_cells, plane_nan, FALSE),
    list("anisotropic", plane, plane, TRUE),
    list("anisotropic", plane_cells, plane, FALSE),
    list("anisotropic_matern", plane_nan, plane_nan, TRUE),
    list("great_circle", lonlat, lonlat, TRUE),
    list("great_circle", lonlat_cells, lonlat_nan, FALSE),
    list("great_circle_spherical", lonlat_nan, lonlat_nan, TRUE),
    list("space", space, space, TRUE),
    list("space", space[1:4, ], space, FALSE),
    # symmetric mode with x_points and y_points of the same size but apart
    list("exponential", plane_cells, plane[1:9, ], TRUE),
    # integer coordinates, rectangular, and empty sets
    list("exponential", matrix(1:6, 3), matrix(c(2L, 0L, 5L, 1L), 2), FALSE),
    list("gaussian", plane[0, ], plane, FALSE),
    list("gaussian", plane, plane[0, ], FALSE),
    list("gaussian", plane[0, ], plane[0, ], TRUE),
    list("gaussian", plane, plane[0, ], TRUE)
  )
  for (case in cases) {
    model <- models[[case[[1]]]]
    label <- sprintf("%s, %d x %d points, symmetric %s", case[[1]], nrow(case[[2]]),
                     nrow(case[[3]]), case[[4]])
    native <- Kov(case[[2]], case[[3]], model, case[[4]])
    expect_identical(dim(native), c(nrow(case[[3]]), nrow(case[[2]])), label = label)
    expect_identical(native, callback_kov(case[[2]], case[[3]], model, case[[4]]), label = label)
  }
  # the model is an ordinary R kernel for other functions too
  wrapped <- function(a, b) models$matern_bessel(a, b)
  expect_identical(Kov(plane, plane, models$matern_bessel, TRUE), Kov(plane, plane, wrapped, TRUE))
})

test_that("over many blocks and tiles the mirrored symmetric matrix is the general one", {
  # many coordinates make each column dear, so that the matrix is filled in
  # several blocks whatever the number of threads
  set.seed(8)
  X <- matrix(runif(600 * 2000), 600)
  model <- tavo_cov("gaussian", 1, 15)
  K <- Kov(X, X, model, TRUE)
  expect_identical(K, Kov(X, X, model, FALSE))
  picked <- c(1, 64, 65, 300, 599, 600)
  expect_identical(K[picked, picked],
                   outer(picked, picked, Vectorize(function(i, j) model(X[i, ], X[j, ]))))
})

test_that("a NaN or NA coordinate gives NaN in exactly the entries that use its point", {
  for (case in list(list(tavo_cov("spherical", 1, 600), plane_nan, 6),
                    list(tavo_cov("matern", 1, 300, smoothness = 1.5, anisotropy = c(45, 0.5)),
                         plane_nan, 6),
                    list(tavo_cov("exponential", 1, 2000, distance = "great_circle"),
                         lonlat_nan, 5))) {
    for (symmetric in c(TRUE, FALSE)) {
      K <- Kov(case[[2]], case[[2]], case[[1]], symmetric)
      uses <- row(K) == case[[3]] | col(K) == case[[3]]
      expect_true(all(is.nan(K[uses])))
      expect_true(all(is.finite(K[!uses])))
    }
  }
})

test_that("the value at distance 0 is the sill for every model", {
  models <- list(tavo_cov("exponential", 0.7, 10), tavo_cov("gaussian", 0.7, 10),
                 tavo_cov("spherical", 0.7, 10), tavo_cov("matern", 0.7, 10, smoothness = 0.7),
                 tavo_cov("matern", 0.7, 10, smoothness = 2.5),
                 tavo_cov("matern", 0.7, 10, smoothness = 250),
                 tavo_cov("exponential", 0.7, 10, anisotropy = c(10, 0.1)),
                 tavo_cov("gaussian", 0.7, 10, distance = "great_circle"))
  for (model in models) expect_identical(model(c(3, 4), c(3, 4)), 0.7)
  # where the low-level Matern kernel gives 1
  expect_identical(matern_kernel(0, 0.7, sqrt(0.7), 10), 1)
})

test_that("tavo_cov() is the covariance of the same vgm() model of gstat", {
  skip_if_not_installed("gstat")
  h <- c(0, 1e-6, 0.5, 10, 100, 299.9, 300, 450, 1000, 3000)
  cases <- list(
    list("exponential", "Exp", 0.5), list("gaussian", "Gau", 0.5), list("spherical", "Sph", 0.5),
    list("matern", "Mat", 0.5), list("matern", "Mat", 1.5), list("matern", "Mat", 2.5),
    list("matern", "Mat", 0.7), list("matern", "Mat", 3.3), list("matern", "Mat", 12)
  )
  for (case in cases) {
    model <- tavo_cov(case[[1]], 0.7, 300, smoothness = case[[3]])
    gstat_cov <- gstat::variogramLine(gstat::vgm(0.7, case[[2]], 300, kappa = case[[3]]),
                                      dist_vector = h, covariance = TRUE)$gamma
    ours <- vapply(h, function(d) model(c(0, 0), c(d, 0)), 0)
    # gstat computes the covariance as sill - semivariogram
    expect_lt(max(abs(ours - gstat_cov)), 1e-14, label = paste(case[[1]], case[[3]]))
  }
})

test_that("anisotropy is gstat's anis: angle clockwise from north, ratio of the ranges", {
  skip_if_not_installed("gstat")
  set.seed(3)
  differences <- matrix(rnorm(24, 0, 300), ncol = 2)
  # ours, and gstat's, which takes angles in [0, 360) only
  for (anis in list(list(c(30, 0.4), c(30, 0.4)), list(c(120, 0.25), c(120, 0.25)),
                    list(c(0, 1), c(0, 1)), list(c(-75, 0.6), c(285, 0.6)))) {
    model <- tavo_cov("matern", 1.3, 250, smoothness = 1.5, anisotropy = anis[[1]])
    v <- gstat::vgm(1.3, "Mat", 250, kappa = 1.5, anis = anis[[2]])
    for (i in seq_len(nrow(differences))) {
      d <- differences[i, ]
      h <- sqrt(sum(d^2))
      gstat_cov <- gstat::variogramLine(v, dist_vector = h, dir = c(d / h, 0),
                                        covariance = TRUE)$gamma
      expect_lt(abs(model(c(10, 20), c(10, 20) + d) - gstat_cov), 1e-14,
                label = sprintf("anis c(%g, %g), difference (%.1f, %.1f)", anis[[1]][1], anis[[1]][2],
                                d[1], d[2]))
    }
  }
  # without gstat: the principal direction east keeps the range, north has half of it
  east <- tavo_cov("exponential", 1, 100, anisotropy = c(90, 0.5))
  expect_equal(east(c(0, 0), c(100, 0)), exp(-1), tolerance = 1e-15)
  expect_equal(east(c(0, 0), c(0, 50)), exp(-1), tolerance = 1e-15)
})

test_that("great circle distances are haversine distances on a sphere of 6371.0088 km", {
  haversine <- function(a, b) {
    rad <- pi / 180
    dlat <- (b[2] - a[2]) * rad
    dlon <- (b[1] - a[1]) * rad
    q <- sin(dlat / 2)^2 + cos(a[2] * rad) * cos(b[2] * rad) * sin(dlon / 2)^2
    2 * 6371.0088 * asin(sqrt(q))
  }
  places <- list(
    paris_london = list(c(2.3522, 48.8566), c(-0.1276, 51.5072), 343.5),
    new_york_los_angeles = list(c(-74.006, 40.7128), c(-118.2437, 34.0522), 3936),
    sydney_santiago = list(c(151.2093, -33.8688), c(-70.6693, -33.4489), 11340),  # over the date line
    pole_to_pole = list(c(0, 90), c(123, -90), 20015),
    antipodes = list(c(30, 10), c(-150, -10), 20015),
    same_place = list(c(-3.7038, 40.4168), c(-3.7038 + 360, 40.4168), 0)
  )
  model <- tavo_cov("exponential", 1, 1e5, distance = "great_circle")
  for (name in names(places)) {
    p <- places[[name]]
    km <- -1e5 * log(model(p[[1]], p[[2]]))
    expect_equal(model(p[[1]], p[[2]]), exp(-haversine(p[[1]], p[[2]]) / 1e5), tolerance = 1e-14,
                 label = name)
    expect_lt(abs(km - p[[3]]), 0.005 * p[[3]] + 1e-6, label = name)  # as the atlas has it
  }
})

test_that("the Matern model's closed forms agree with the Bessel form", {
  bessel_form <- function(h, sill, range, nu) {
    t <- h / range
    sill * t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu))
  }
  h <- c(1e-8, 1e-3, 0.1, 1, 7.5, 30, 120, 600, 2000)
  for (nu in c(0.5, 1.5, 2.5)) {
    model <- tavo_cov("matern", 1.7, 40, smoothness = nu)
    ours <- vapply(h, function(d) model(0, d), 0)
    expect_lt(max(abs(ours / bessel_form(h, 1.7, 40, nu) - 1)), 1e-13, label = paste("nu", nu))
  }
  for (nu in c(0.7, 3.3)) {
    model <- tavo_cov("matern", 1.7, 40, smoothness = nu)
    ours <- vapply(h[h < 1000], function(d) model(0, d), 0)
    expect_lt(max(abs(ours / bessel_form(h[h < 1000], 1.7, 40, nu) - 1)), 1e-12,
              label = paste("nu", nu))
  }
})

test_that("a large smoothness keeps the Matern model finite and below the sill", {
  # where t^nu underflows and K_nu overflows; near 0 the model is
  # 1 - t^2 / (4 (nu - 1)) + t^4 / (32 (nu - 1)(nu - 2)) - ... times the sill
  series <- function(t, nu) {
    1 - t^2 / (4 * (nu - 1)) + t^4 / (32 * (nu - 1) * (nu - 2)) -
      t^6 / (384 * (nu - 1) * (nu - 2) * (nu - 3))
  }
  for (nu in c(60.5, 150.2, 400.1)) {
    model <- tavo_cov("matern", 2, 5, smoothness = nu)
    for (h in c(1e-200, 1e-8, 1e-3, 0.1, 1)) {
      expect_equal(model(0, h), 2 * series(h / 5, nu), tolerance = 1e-12,
                   label = sprintf("nu %g, h %g", nu, h))
    }
    far <- vapply(c(10, 50, 200, 1e4), function(h) model(0, h), 0)
    expect_true(all(is.finite(far) & far >= 0 & far <= 2))
    expect_true(all(diff(far) <= 0))
  }
})

test_that("the number of threads changes no entry", {
  skip_if_not_installed("callr")
  compute <- function() {
    library(TAVO)
    set.seed(5)
    X <- matrix(runif(1400, 0, 1000), ncol = 2)
    P <- matrix(runif(1800, 0, 1000), ncol = 2)
    L <- cbind(runif(500, -180, 180), runif(500, -90, 90))
    list(
      symmetric = Kov(X, X, tavo_cov("matern", 1, 300, smoothness = 0.7, anisotropy = c(30, 0.5)), TRUE),
      general = Kov(P, X, tavo_cov("spherical", 2, 400)),
      great_circle = Kov(L, L, tavo_cov("gaussian", 1, 3000, distance = "great_circle"), TRUE),
      kernel = matern_kernel(matrix(seq(0, 50, length.out = 1e5), 500), 0.7, 1, 3)
    )
  }
  run_with <- function(threads) {
    callr::r(compute, env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads),
             libpath = child_libpath())
  }
  one <- run_with("1")
  four <- run_with("4")
  expect_identical(one, four)
  expect_identical(dim(one$symmetric), c(700L, 700L))
})

test_that("an interrupt stops a large native Kov() within a second and the session goes on", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  flag <- tempfile("started")
  child <- callr::r_bg(function(flag) {
    library(TAVO)
    set.seed(1)
    # many coordinates and the Bessel form: several seconds of work
    P <- matrix(runif(4000 * 500), 4000)
    model <- tavo_cov("matern", 1, 3, smoothness = 0.7)
    file.create(flag)
    outcome <- tryCatch({
      Kov(P, P, model)
      "finished"
    }, interrupt = function(i) "interrupted")
    stopped <- as.numeric(Sys.time())
    list(outcome = outcome, stopped = stopped,
         afterwards = Kov(P[1:2, 1:2], P[1:2, 1:2], model, TRUE),
         expected = Kov(P[1:2, 1:2], P[1:2, 1:2], function(a, b) model(a, b), TRUE))
  }, args = list(flag), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "2"),
  libpath = child_libpath())
  withr::defer(if (child$is_alive()) child$kill())
  waited <- 0
  while (!file.exists(flag) && waited < 60) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(flag))
  Sys.sleep(0.5)
  signalled <- as.numeric(Sys.time())
  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(20000)
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  expect_lt(result$stopped - signalled, 1)
  expect_identical(result$afterwards, result$expected)
})

test_that("bad arguments are refused with messages naming them", {
  # the models of the catalogue, as the message lists them
  models <- paste0('"', TAVO:::.cov_catalogue()$models$name, '"', collapse = ", ")
  cases <- list(
    list(quote(tavo_cov("cubic")), sprintf('tavo_cov(): model must be one of %s, not "cubic"', models)),
    list(quote(tavo_cov("Exp")), sprintf('tavo_cov(): model must be one of %s, not "Exp"', models)),
    list(quote(tavo_cov(c("exponential", "gaussian"))),
         sprintf("tavo_cov(): model must be one of %s", models)),
    list(quote(tavo_cov(NA_character_)), sprintf('tavo_cov(): model must be one of %s, not "NA"', models)),
    list(quote(tavo_cov("exponential", distance = "manhattan")),
         'tavo_cov(): distance must be one of "euclidean", "great_circle", not "manhattan"'),
    list(quote(tavo_cov("exponential", distance = 2)),
         'tavo_cov(): distance must be one of "euclidean", "great_circle"'),
    list(quote(tavo_cov("exponential", sill = -1)), "tavo_cov(): sill must be one positive finite number"),
    list(quote(tavo_cov("exponential", sill = 0)), "tavo_cov(): sill must be one positive finite number"),
    list(quote(tavo_cov("exponential", sill = c(1, 2))), "tavo_cov(): sill must be one positive finite number"),
    list(quote(tavo_cov("exponential", sill = "1")), "tavo_cov(): sill must be one positive finite number"),
    list(quote(tavo_cov("gaussian", range = Inf)), "tavo_cov(): range must be one positive finite number"),
    list(quote(tavo_cov("gaussian", range = NA)), "tavo_cov(): range must be one positive finite number"),
    list(quote(tavo_cov("gaussian", range = numeric(0))), "tavo_cov(): range must be one positive finite number"),
    list(quote(tavo_cov("matern", smoothness = NaN)), "tavo_cov(): smoothness must be one positive finite number"),
    list(quote(tavo_cov("matern", smoothness = -0.5)), "tavo_cov(): smoothness must be one positive finite number"),
    list(quote(tavo_cov("exponential", anisotropy = 30)),
         "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]"),
    list(quote(tavo_cov("exponential", anisotropy = c(30, 1.5))),
         "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]"),
    list(quote(tavo_cov("exponential", anisotropy = c(30, 0))),
         "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]"),
    list(quote(tavo_cov("exponential", anisotropy = c(Inf, 0.5))),
         "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]"),
    list(quote(tavo_cov("exponential", anisotropy = c(30, NA))),
         "tavo_cov(): anisotropy must be c(angle, ratio), a finite angle in degrees and a ratio in (0, 1]"),
    list(quote(tavo_cov("exponential", anisotropy = c(30, 0.5), distance = "great_circle")),
         "tavo_cov(): anisotropy and the great_circle distance cannot be combined"),
    # the numbers before the anisotropy
    list(quote(tavo_cov("exponential", range = 0, anisotropy = 30)),
         "tavo_cov(): range must be one positive finite number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(conditionMessage(e), case[[2]])
    # raised as the modelling layer's errors, naming no internal helper
    expect_identical(class(e), c("simpleError", "error", "condition"))
    expect_null(conditionCall(e))
  }
})

test_that("points of a number of columns the model cannot take are refused, naming both numbers", {
  anisotropic <- tavo_cov("exponential", 1, 100, anisotropy = c(30, 0.5))
  great_circle <- tavo_cov("exponential", 1, 100, distance = "great_circle")
  plain <- tavo_cov("exponential", 1, 100)
  three <- matrix(1, 2, 3)
  two <- matrix(1, 2, 2)
  cases <- list(
    list(anisotropic, three, three, "anisotropy needs points of 2 columns (x, y), not 3"),
    list(anisotropic, two, three, "anisotropy needs points of 2 columns (x, y), not 2 and 3"),
    list(great_circle, three, two,
         "the great_circle distance needs points of 2 columns (longitude, latitude), not 3 and 2"),
    list(great_circle, matrix(1, 2, 1), matrix(1, 2, 1),
         "the great_circle distance needs points of 2 columns (longitude, latitude), not 1"),
    list(plain, two, three, "the model needs points of the same number of columns, not 2 and 3")
  )
  for (case in cases) {
    for (symmetric in c(FALSE, TRUE)) {
      e <- tryCatch(Kov(case[[2]], case[[3]], case[[1]], symmetric), error = identity)
      expect_identical(conditionMessage(e), case[[4]])
      expect_s3_class(e, "std::invalid_argument")
    }
    # the callback path meets the same check in the model
    expect_identical(tryCatch(callback_kov(case[[2]], case[[3]], case[[1]], FALSE),
                              error = conditionMessage),
                     paste0("Evaluation error: ", case[[4]], "."))
  }
})

test_that("Kov() with a model fails as the callback path does on the engine's checks", {
  model <- tavo_cov("gaussian", 1, 2)
  e <- tryCatch(Kov(numbered_points(3), numbered_points(2), model, TRUE), error = identity)
  expect_identical(conditionMessage(e),
                   "Kov(): in symmetric mode x_points (3 rows) may not have more rows than y_points (2 rows)")
  expect_identical(conditionCall(e), quote(Kov(numbered_points(3), numbered_points(2), model, TRUE)))
  expect_arma_error(Kov(numbered_points(2), numbered_points(4), model, TRUE),
                    "Mat::operator(): index out of bounds")
  expect_arma_error(Kov(matrix(0, 0, 2), numbered_points(2), model, TRUE),
                    "Mat::row(): index out of bounds")
  for (call in list(quote(Kov(1:3, numbered_points(2), model)),
                    quote(Kov(numbered_points(2), numbered_points(2), model, "yes")),
                    quote(Kov(numbered_points(2), numbered_points(2), model, logical())))) {
    callback_call <- call
    callback_call[[1]] <- as.name("callback_kov")
    if (length(callback_call) == 4) callback_call[[5]] <- FALSE
    expect_identical(tryCatch(eval(call), error = conditionMessage),
                     tryCatch(eval(callback_call), error = conditionMessage))
  }
  # NA counts as TRUE, as for the callback path
  expect_identical(Kov(numbered_points(3), numbered_points(3), model, NA),
                   Kov(numbered_points(3), numbered_points(3), model, TRUE))
})

test_that("a model is a function of two points, plain vectors taken as one point", {
  model <- tavo_cov("exponential", 0.7, 450)
  expect_s3_class(model, c("tavo_cov", "function"), exact = TRUE)
  expect_identical(model(c(0, 0), c(300, 400)), exp_kernel(500, 0.7, 450))
  expect_identical(model(matrix(c(0, 0), 1), matrix(c(300, 400), 1)), exp_kernel(500, 0.7, 450))
  # sets of points: Kov()'s matrix, one row per point of y
  expect_identical(model(plane_cells, plane), Kov(plane_cells, plane, model))
  expect_identical(model(plane[0, ], plane), matrix(0, 14, 0))
})

test_that("the internal helpers give the parameters, update them and name the model", {
  model <- tavo_cov("matern", 0.7, 450, smoothness = 1.5, anisotropy = c(30, 0.5))
  expect_identical(TAVO:::.cov_params(model, nugget = 0.1),
                   c(family = 4, sill = 0.7, range = 450, smoothness = 1.5, anisotropic = 1,
                     angle = 30, ratio = 0.5, distance = 1, nugget = 0.1))
  expect_identical(TAVO:::.cov_label(model), "matern")
  expect_identical(TAVO:::.cov_label(tavo_cov("spherical", distance = "great_circle")), "spherical")
  expect_identical(TAVO:::.cov_parameters(model, 0.1),
                   c(sill = 0.7, range = 450, smoothness = 1.5, angle = 30, ratio = 0.5, nugget = 0.1))

  updated <- TAVO:::.cov_set(model, c(sill = 2, range = 100))
  expect_s3_class(updated, "tavo_cov")
  expect_identical(TAVO:::.cov_params(updated),
                   replace(TAVO:::.cov_params(model), c("sill", "range"), c(2, 100)))
  expect_identical(TAVO:::.cov_params(TAVO:::.cov_set(model, c(smoothness = 0.7)))[["smoothness"]], 0.7)
  expect_identical(TAVO:::.cov_params(model)[["sill"]], 0.7)  # the original is untouched
  expect_error(TAVO:::.cov_set(model, c(range = -1)), "tavo_cov(): range must be one positive finite number",
               fixed = TRUE)
  expect_error(TAVO:::.cov_set(model, c(kappa = 1)), "unknown model parameters: kappa", fixed = TRUE)
  expect_error(TAVO:::.cov_params(function(x, y) 1), "not a covariance model made by tavo_cov()", fixed = TRUE)

  # the nugget: on the diagonal in the symmetric mode, at distance 0 in the general one
  params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 100), nugget = 0.25)
  X <- rbind(c(0, 0), c(0, 0), c(30, 40))
  K <- TAVO:::.cov_matrix(params, X, X, symmetric = TRUE)
  expect_identical(diag(K), c(1.25, 1.25, 1.25))
  expect_identical(K[1, 2], 1)
  G <- TAVO:::.cov_matrix(params, X, X)
  expect_identical(G[1:2, 1:2], matrix(1.25, 2, 2))
  expect_identical(G[3, 1], exp(-0.5))
  expect_error(TAVO:::.cov_matrix(params[1:8], X, X),
               "tavo_cov(): a model has 7 parameters per structure and 2 more (9 for one structure), not 8",
               fixed = TRUE)
  expect_error(TAVO:::.cov_matrix(replace(params, "nugget", -1), X, X),
               "tavo_cov(): nugget must be one non-negative finite number", fixed = TRUE)
})

test_that("R names, reads and writes the parameters as the compiled catalogue does", {
  catalogue <- TAVO:::.cov_catalogue()$models
  models <- c(lapply(catalogue$name, tavo_cov, sill = 0.7, range = 300, smoothness = 1.3), list(
    tavo_cov("matern", 1, 200, smoothness = 1.5, anisotropy = c(30, 0.5)),
    tavo_cov("spherical", 0.5, 400, anisotropy = c(120, 0.3)) +
      tavo_cov("cauchy", 0.3, 150, smoothness = 1.2) + tavo_cov("gaussian", 0.2, 250),
    tavo_cov("stein", 1, 2000, smoothness = 0.8, distance = "great_circle") +
      tavo_cov("exponential", 1, 500, distance = "great_circle")))
  for (model in models) {
    label <- TAVO:::.cov_label(model)
    params <- TAVO:::.cov_params(model, 0.1)
    compiled <- .Call(TAVO:::`_TAVO_cov_parameters`, params)
    expect_identical(TAVO:::.cov_parameters(model, 0.1), compiled, label = label)
    expect_identical(TAVO:::.cov_parameter_names(model), names(compiled), label = label)
    changed <- compiled * 0.9
    expect_identical(unname(TAVO:::.cov_params(TAVO:::.cov_set(model, changed))),
                     .Call(TAVO:::`_TAVO_cov_with_parameters`, TAVO:::.cov_params(model),
                           c(head(unname(changed), -1), 0)), label = label)
  }
})

test_that("a model prints its parameters and the same model in gstat's terms", {
  expect_identical(capture.output(print(tavo_cov("exponential", 0.7, 450))), c(
    "Covariance model: exponential, sill 0.7, range 450",
    "Distance: euclidean",
    "As gstat: vgm(0.7, \"Exp\", 450)"))
  expect_identical(capture.output(tavo_cov("matern", 1, 200, 1.5, anisotropy = c(30, 0.5))), c(
    "Covariance model: matern, sill 1, range 200, smoothness 1.5",
    "Distance: euclidean, anisotropic: angle 30 degrees, ratio 0.5",
    "As gstat: vgm(1, \"Mat\", 200, kappa = 1.5, anis = c(30, 0.5))"))
  expect_identical(capture.output(tavo_cov("gaussian", 2, 1000, distance = "great_circle"))[2],
                   "Distance: great circle (longitude, latitude in degrees; km)")
})

# ---- the catalogue -------------------------------------------------------------

# One row per model of the catalogue: the smoothness values tried, and the
# correlation rho(t) of the scaled distance for a model that gstat lacks (or
# for the scaled distances below `exact_below`, where gstat rounds its model
# to the sill).
catalogue_cases <- list(
  exponential = list(smoothness = 0.5),
  gaussian = list(smoothness = 0.5),
  spherical = list(smoothness = 0.5),
  matern = list(smoothness = c(0.3, 0.5, 1.5, 2.5, 4, 12)),
  stein = list(smoothness = c(0.3, 0.5, 2, 10)),
  circular = list(smoothness = 0.5),
  pentaspherical = list(smoothness = 0.5),
  wave = list(smoothness = 0.5),
  bessel = list(smoothness = 0.5, exact_below = 1e-3,
                rho = function(t, nu) ifelse(t == 0, 1, t * besselK(t, 1))),
  power_exponential = list(smoothness = c(0.4, 1, 1.7, 2)),
  cauchy = list(smoothness = c(0.3, 1, 4), rho = function(t, nu) (1 + t^2)^-nu),
  hole_effect = list(smoothness = 0.5),
  nugget = list(smoothness = 0.5)
)

test_that("every model of the catalogue is gstat's model of the same name, or its formula", {
  skip_if_not_installed("gstat")
  catalogue <- TAVO:::.cov_catalogue()$models
  expect_setequal(names(catalogue_cases), catalogue$name)
  sill <- 0.7
  range <- 300
  h <- range * c(0, 1e-9, 1e-4, seq(0.01, 20, length.out = 1500), 1 - 1e-12, 1)
  for (i in seq_along(catalogue$name)) {
    name <- catalogue$name[[i]]
    case <- catalogue_cases[[name]]
    for (nu in case$smoothness) {
      model <- tavo_cov(name, sill, range, smoothness = nu)
      ours <- as.vector(model(matrix(0, 1, 1), matrix(h, ncol = 1)))
      expected <- if (nzchar(catalogue$gstat[[i]])) {
        # gstat's nugget has a range of 0
        gstat::variogramLine(gstat::vgm(sill, catalogue$gstat[[i]], if (catalogue$range[[i]]) range else 0,
                                        kappa = nu),
                             dist_vector = h, covariance = TRUE)$gamma
      } else {
        sill * case$rho(h / range, nu)
      }
      exact <- h / range < (if (is.null(case$exact_below)) 0 else case$exact_below)
      if (any(exact)) expected[exact] <- sill * case$rho(h[exact] / range, nu)
      expect_lt(max(abs(ours - expected)), 1e-10, label = sprintf("%s, smoothness %s", name, nu))
      expect_identical(ours[1], sill)
    }
  }
})

test_that("the smoothness is the third parameter of every model that has one, within its bounds", {
  catalogue <- TAVO:::.cov_catalogue()$models
  for (i in seq_along(catalogue$name)) {
    names <- TAVO:::.cov_parameter_names(tavo_cov(catalogue$name[[i]]))
    expect_identical(names, c("sill", if (catalogue$range[[i]]) "range",
                              if (catalogue$smoothness[[i]]) "smoothness", "nugget"))
  }
  expect_error(tavo_cov("power_exponential", smoothness = 2.5),
               "tavo_cov(): smoothness must be at most 2 for the power_exponential model", fixed = TRUE)
  params <- replace(TAVO:::.cov_params(tavo_cov("power_exponential")), "smoothness", 3)
  expect_error(TAVO:::.cov_matrix(params, matrix(0, 1, 2), matrix(1, 1, 2)),
               "tavo_cov(): smoothness must be at most 2 for the power_exponential model", fixed = TRUE)
})

# The derivatives of the covariances of point pairs, and their values.
cov_gradient <- function(model, x, y) {
  .Call(TAVO:::`_TAVO_cov_gradient`, TAVO:::.cov_params(model), x, y)
}

test_that("the derivatives of every model in every parameter are its central differences", {
  set.seed(5)
  # pairs of points at distances up to some three ranges, none at a kink
  x <- matrix(runif(40, 0, 600), ncol = 2)
  y <- x + matrix(rnorm(40, 0, 250), ncol = 2)
  catalogue <- TAVO:::.cov_catalogue()$models
  models <- list()
  for (name in catalogue$name) {
    for (nu in catalogue_cases[[name]]$smoothness) {
      models[[sprintf("%s %s", name, nu)]] <- tavo_cov(name, 0.7, 300, smoothness = nu,
                                                       anisotropy = c(35, 0.6))
    }
  }
  models$nested <- tavo_cov("spherical", 0.5, 400, anisotropy = c(120, 0.3)) +
    tavo_cov("matern", 0.3, 150, smoothness = 1.2) + tavo_cov("gaussian", 0.2, 250)
  models$great_circle <- tavo_cov("stein", 1, 2000, smoothness = 0.8, distance = "great_circle")
  for (label in names(models)) {
    model <- models[[label]]
    points <- if (label == "great_circle") list(x / 10 - 30, y / 10 - 30) else list(x, y)
    g <- cov_gradient(model, points[[1]], points[[2]])
    values <- TAVO:::.cov_parameters(model)
    expect_identical(colnames(g$gradient), head(names(values), -1))
    # the value is the model's covariance of the pair
    expect_equal(g$value, vapply(seq_len(nrow(x)), function(i) {
      model(points[[1]][i, ], points[[2]][i, ])
    }, 0), tolerance = 1e-15, label = label)
    # the upper bounds, the ratio's and the smoothness of each structure's model
    kinds <- TAVO:::.cov_parameter_kinds(names(values))
    families <- TAVO:::.cov_slots(TAVO:::.cov_params(model))[, "family"][cumsum(kinds == "sill")]
    upper <- stats::setNames(ifelse(kinds == "ratio", 1, ifelse(kinds == "smoothness",
                                    catalogue$smoothness_upper[families], NA)), names(values))
    for (name in colnames(g$gradient)) {
      step <- 1e-6 * abs(values[[name]])
      at <- function(delta) {
        shifted <- TAVO:::.cov_set(model, replace(values, name, values[[name]] + delta)[-length(values)])
        cov_gradient(shifted, points[[1]], points[[2]])$value
      }
      bound <- upper[[name]]
      differences <- if (!is.na(bound) && values[[name]] + step > bound) {
        (3 * at(0) - 4 * at(-step) + at(-2 * step)) / (2 * step)  # at the bound: backward
      } else {
        (at(step) - at(-step)) / (2 * step)
      }
      expect_equal(g$gradient[, name], differences, tolerance = 1e-6, label = paste(label, name))
    }
  }
  # at distance 0 only the sills move the covariance
  g <- cov_gradient(models$nested, x[1:2, ], x[1:2, ])
  expect_identical(g$value, c(1, 1))
  expect_identical(unname(g$gradient[1, ]), c(1, 0, 0, 0, 1, 0, 0, 1, 0))
})

test_that("near distance 0 every correlation's derivative is its difference quotient", {
  # where a derivative written as the difference of two terms cancels and a
  # series takes over (about a tenth of the range and below)
  t <- c(0.01, 0.05, 0.099, 0.101, 0.3)
  catalogue <- TAVO:::.cov_catalogue()$models
  for (name in catalogue$name[catalogue$range]) {
    for (nu in catalogue_cases[[name]]$smoothness) {
      model <- tavo_cov(name, 1, 1, smoothness = nu)
      # the derivative in the range is -rho'(t) t for sill 1 and range 1
      ours <- -cov_gradient(model, matrix(0, length(t), 1), matrix(t, ncol = 1))$gradient[, "range"] / t
      rho <- function(h) as.vector(model(matrix(0, 1, 1), matrix(h, ncol = 1)))
      quotient <- (rho(t * (1 + 1e-4)) - rho(t * (1 - 1e-4))) / (2e-4 * t)
      for (i in seq_along(t)) {
        expect_equal(ours[i], quotient[i], tolerance = 1e-6,
                     label = sprintf("%s, smoothness %s, t = %g", name, nu, t[i]))
      }
    }
  }
})

# ---- nested models -----------------------------------------------------------

test_that("a sum of models is their sum, each structure with its own anisotropy", {
  a <- tavo_cov("spherical", 0.5, 300, anisotropy = c(30, 0.4))
  b <- tavo_cov("exponential", 0.3, 1000)
  c3 <- tavo_cov("matern", 0.2, 200, smoothness = 1.5)
  nested <- a + b + c3
  expect_s3_class(nested, c("tavo_cov", "function"), exact = TRUE)
  for (symmetric in c(TRUE, FALSE)) {
    expect_equal(Kov(plane, plane, nested, symmetric),
                 Kov(plane, plane, a, symmetric) + Kov(plane, plane, b, symmetric) +
                   Kov(plane, plane, c3, symmetric), tolerance = 1e-15)
    expect_identical(Kov(plane, plane, nested, symmetric), callback_kov(plane, plane, nested, symmetric))
  }
  expect_identical(TAVO:::.cov_parameters(nested, 0.1),
                   c(sill1 = 0.5, range1 = 300, angle1 = 30, ratio1 = 0.4, sill2 = 0.3, range2 = 1000,
                     sill3 = 0.2, range3 = 200, smoothness3 = 1.5, nugget = 0.1))
  # the same structures sharing one anisotropy, and the nugget where points coincide
  same <- tavo_cov("gaussian", 1, 100, anisotropy = c(10, 0.5)) +
    tavo_cov("exponential", 1, 300, anisotropy = c(10, 0.5))
  params <- TAVO:::.cov_params(same, nugget = 0.25)
  G <- TAVO:::.cov_matrix(params, plane_nan, plane_nan)
  expect_identical(diag(G)[-6], rep(2.25, 8))
  expect_true(is.nan(G[6, 6]))
  expect_error(a + tavo_cov("exponential", distance = "great_circle"),
               "tavo_cov(): the structures of a sum must share their distance, not euclidean and great_circle",
               fixed = TRUE)
  expect_error(a + 1, "tavo_cov(): a model can be added only to another model made by tavo_cov(), not to numeric",
               fixed = TRUE)
  expect_error(Kov(space, space, b + tavo_cov("gaussian", anisotropy = c(0, 0.5))),
               "anisotropy needs points of 2 columns (x, y), not 3", fixed = TRUE)
})

test_that("a nested model prints its structures and the same model in gstat's terms", {
  expect_identical(capture.output(tavo_cov("spherical", 0.5, 300) + tavo_cov("exponential", 0.3, 1000)), c(
    "Covariance model: the sum of 2 structures",
    "  1: spherical, sill 0.5, range 300",
    "  2: exponential, sill 0.3, range 1000",
    "Distance: euclidean",
    "As gstat: vgm(0.5, \"Sph\", 300, add.to = vgm(0.3, \"Exp\", 1000))"))
  nested <- tavo_cov("matern", 1, 200, 1.5, anisotropy = c(30, 0.5)) + tavo_cov("gaussian", 2, 50) +
    tavo_cov("stein", 1, 10, 0.7)
  expect_identical(capture.output(nested)[c(2, 6)], c(
    "  1: matern, sill 1, range 200, smoothness 1.5; anisotropic: angle 30 degrees, ratio 0.5",
    paste0("As gstat: vgm(1, \"Mat\", 200, kappa = 1.5, anis = c(30, 0.5), add.to = ",
           "vgm(2, \"Gau\", 50, add.to = vgm(1, \"Ste\", 10, kappa = 0.7)))")))
  # a model that gstat lacks says so
  catalogue <- TAVO:::.cov_catalogue()$models
  for (name in catalogue$name[!nzchar(catalogue$gstat)]) {
    expect_identical(capture.output(tavo_cov("gaussian") + tavo_cov(name))[5],
                     sprintf("As gstat: none (gstat has no \"%s\" model)", name))
  }
  skip_if_not_installed("gstat")
  # the printed call is gstat's model of the same covariance
  v <- eval(parse(text = sub("As gstat: ", "", capture.output(nested)[6])), asNamespace("gstat"))
  h <- c(1, 20, 150, 400)
  expect_equal(gstat::variogramLine(v, dist_vector = h, covariance = TRUE, dir = c(sin(pi / 6), cos(pi / 6), 0))$gamma,
               vapply(h, function(d) nested(c(0, 0), d * c(sin(pi / 6), cos(pi / 6))), 0), tolerance = 1e-12)
})

test_that("the help page of tavo_cov() lists every model of the catalogue with its gstat name", {
  page <- paste(capture.output(tools::Rd2txt(tools::Rd_db("TAVO")[["tavo_cov.Rd"]],
                                             options = list(width = 200))), collapse = "\n")
  catalogue <- TAVO:::.cov_catalogue()$models
  for (i in seq_along(catalogue$name)) {
    gstat <- if (nzchar(catalogue$gstat[[i]])) sprintf("\"%s\"", catalogue$gstat[[i]]) else "none"
    expect_match(page, sprintf("\"%s\"[^\n]*%s", catalogue$name[[i]], gstat), label = catalogue$name[[i]])
  }
})

test_that("a spherical structure of a range whose cube underflows keeps its sill at distance 0", {
  # range^3 is 0: the kernel's h^3 / range^3 would be 0 / 0 within the range
  model <- tavo_cov("spherical", 2, 1e-155)
  h <- c(0, 5e-156, 1e-155, 1)
  # (distances this small are computed through denormal squares: not exact)
  expect_equal(drop(model(matrix(h), matrix(0))), c(2, 2 * (1 - 0.75 + 0.0625), 0, 0),
               tolerance = 1e-12)
  # the ranges the kernel serves give what it gives
  expect_identical(drop(tavo_cov("spherical", 2, 1e-100)(matrix(c(0, 5e-101)), matrix(0))),
                   spherical_kernel(c(0, 5e-101), 2, 1e-100))
})

test_that("the Matern and Stein derivatives in t and in the smoothness are their central differences", {
  # the correlations from R's own Bessel function; the smoothness derivative's
  # reference is Richardson's extrapolation of central differences
  matern <- function(t, nu) t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu))
  stein <- function(t, nu) matern(2 * sqrt(nu) * t, nu)
  d_nu <- function(rho, t, nu) {
    central <- function(s) (rho(t, nu + s) - rho(t, nu - s)) / (2 * s)
    (4 * central(5e-4 * nu) - central(1e-3 * nu)) / 3
  }
  t <- c(1e-3, 0.02, 0.3, 0.9, 1.7, 4, 11, 35, 120)
  x <- cbind(300 * t, 0)
  y <- matrix(0, length(t), 2)
  for (nu in c(0.05, 0.3, 0.5, 0.8, 1, 1.2, 2.5, 3.7, 10, 25)) {
    for (model in c("matern", "stein")) {
      rho <- if (model == "matern") matern else stein
      label <- sprintf("%s, smoothness %s", model, nu)
      g <- cov_gradient(tavo_cov(model, 1, 300, smoothness = nu), x, y)
      # the values are the correlation's to rounding
      expect_equal(g$value, rho(t, nu), tolerance = 1e-12, label = label)
      # the derivative in the range is -t d rho / dt
      h <- 1e-6 * t
      expect_equal(g$gradient[, "range"], -t * (rho(t + h, nu) - rho(t - h, nu)) / (2 * h) / 300,
                   tolerance = 1e-6, label = label)
      # (the reference rounds to some 1e-13 where rho is near 1)
      reference <- d_nu(rho, t, nu)
      expect_lte(max(abs(g$gradient[, "smoothness"] - reference) - 1e-7 * abs(reference)), 1e-12,
                 label = label)
    }
  }
  # where the quadrature's tables end (a pair 1e-20 ranges apart, or 10^6
  # ranges) the derivatives are still those of the correlation
  g <- cov_gradient(tavo_cov("matern", 1, 1, smoothness = 0.3), cbind(c(1e-20, 1e6), 0),
                    matrix(0, 2, 2))
  expect_equal(g$gradient[2, ], c(sill = 0, range = 0, smoothness = 0))
  expect_equal(g$gradient[1, "smoothness"], d_nu(matern, 1e-20, 0.3), tolerance = 1e-6,
               ignore_attr = TRUE)
  # -t d rho / dt = 2^(1 - 2 nu) Gamma(1 - nu) / Gamma(nu) t^(2 nu) near 0
  expect_equal(g$gradient[1, "range"], 2^0.4 * gamma(0.7) / gamma(0.3) * 1e-20^0.6,
               tolerance = 1e-10, ignore_attr = TRUE)
})
