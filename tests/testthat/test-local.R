# Kriging in local neighbourhoods (nmax, maxdist, nmin): against gstat's
# krige(nmax = ) on meuse, the neighbourhood rules, leave-one-out, the
# argument errors and an interrupt in the middle of a long prediction.

# A fitted model with given parameters, built as tavo_fit() builds one (by
# the constructor, so that duplicated sites without a nugget get through to
# the local systems).
local_fit <- function(formula, data, coords = c("x", "y"), sill = 0.6, range = 300,
                      nugget = 0.05, anis = NULL, mean = NULL, distance = "euclidean") {
  cov <- tavo_cov("exponential", sill, range, anisotropy = anis, distance = distance)
  params <- TAVO:::.cov_params(cov, nugget)
  points <- as.matrix(data[, coords])
  y <- eval(formula[[2]], data)
  tt <- delete.response(terms(formula))
  X <- if (is.null(mean)) model.matrix(tt, data) else matrix(0, nrow(data), 0)
  TAVO:::new_tavo_fit(call = NULL, formula = formula, terms = tt, xlevels = NULL,
                      contrasts = NULL, coords = coords, points = points, y = y, X = X,
                      mean = mean, cov = cov, nugget = nugget, params = params, beta = NULL,
                      method = "fixed", loglik = NA_real_, df = 0, optim = NULL, fixed = NULL,
                      input = NULL)
}

local_at <- function(fit, newdata, nmax = Inf, maxdist = Inf, nmin = 0, se = TRUE,
                     noise_free = FALSE, trend = "global") {
  rows <- TAVO:::.trend_at(fit, newdata)
  TAVO:::.predict_local(fit, as.matrix(newdata[, fit$coords]), rows, nmax, maxdist, nmin, se,
                        noise_free, trend)
}

meuse_data <- function() {
  meuse <- meuse.grid <- NULL
  data(meuse, package = "sp", envir = environment())
  data(meuse.grid, package = "sp", envir = environment())
  list(data = meuse, grid = meuse.grid)
}

# Cells whose nmax-th and (nmax + 1)-th nearest sites are at the same
# distance: the neighbourhood is then a matter of how ties are broken.
tied_cells <- function(sites, cells, nmax) {
  apply(cells, 1, function(p) {
    d <- sort(sqrt(colSums((t(sites) - p)^2)))
    abs(d[nmax + 1] - d[nmax]) < 1e-9 * d[nmax]
  })
}

test_that("local kriging equals gstat's krige(nmax = ) on meuse", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  m <- meuse_data()
  sp_data <- m$data
  sp_grid <- m$grid
  sp::coordinates(sp_data) <- ~ x + y
  sp::coordinates(sp_grid) <- ~ x + y
  cells <- as.matrix(m$grid[, c("x", "y")])
  cases <- list(
    list(name = "ordinary, nugget", formula = log(zinc) ~ 1, nugget = 0.05, nmax = 20),
    list(name = "ordinary, no nugget", formula = log(zinc) ~ 1, nugget = 0, nmax = 20),
    list(name = "universal, nugget", formula = log(zinc) ~ sqrt(dist), nugget = 0.05, nmax = 12),
    list(name = "universal, no nugget", formula = log(zinc) ~ sqrt(dist), nugget = 0, nmax = 30),
    list(name = "simple, nugget", formula = log(zinc) ~ 1, nugget = 0.05, nmax = 20, mean = 5.9),
    list(name = "ordinary, few neighbours", formula = log(zinc) ~ 1, nugget = 0.1, nmax = 3)
  )
  for (case in cases) {
    model <- gstat::vgm(0.6, "Exp", 300, case$nugget)
    beta <- if (is.null(case$mean)) NULL else case$mean
    g <- gstat::krige(case$formula, sp_data, sp_grid, model, nmax = case$nmax, beta = beta,
                      debug.level = 0)
    fit <- local_fit(case$formula, m$data, nugget = case$nugget, mean = case$mean)
    r <- local_at(fit, m$grid, nmax = case$nmax, trend = "local")
    same <- !tied_cells(fit$points, cells, case$nmax)
    expect_gt(sum(same), 3000)
    expect_equal(r$pred[same], g$var1.pred[same], tolerance = 1e-8, info = case$name)
    expect_equal(r$se[same]^2, g$var1.var[same], tolerance = 1e-8, info = case$name)
  }
})

test_that("a neighbourhood of every observation is global kriging", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  m <- meuse_data()
  part <- m$grid[seq(1, nrow(m$grid), by = 40), ]
  sp_data <- m$data
  sp_part <- part
  sp::coordinates(sp_data) <- ~ x + y
  sp::coordinates(sp_part) <- ~ x + y
  g <- gstat::krige(log(zinc) ~ sqrt(dist), sp_data, sp_part, gstat::vgm(0.6, "Exp", 300, 0.05),
                    debug.level = 0)
  fit <- local_fit(log(zinc) ~ sqrt(dist), m$data)
  for (nmax in c(nrow(m$data), Inf, 1e9)) {
    r <- local_at(fit, part, nmax = nmax)
    expect_equal(r$pred, g$var1.pred, tolerance = 1e-8)
    expect_equal(r$se^2, g$var1.var, tolerance = 1e-8)
  }
  # maxdist alone, beyond every distance: global too
  r <- local_at(fit, part, maxdist = 1e6)
  expect_equal(r$pred, g$var1.pred, tolerance = 1e-8)
})

test_that("maxdist and nmin leave cells NA as gstat does, with one warning", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  m <- meuse_data()
  sp_data <- m$data
  sp_grid <- m$grid
  sp::coordinates(sp_data) <- ~ x + y
  sp::coordinates(sp_grid) <- ~ x + y
  model <- gstat::vgm(0.6, "Exp", 300, 0.05)
  fit <- local_fit(log(zinc) ~ 1, m$data)
  cases <- list(list(nmax = 20, maxdist = 200, nmin = 5), list(nmax = Inf, maxdist = 150, nmin = 0),
                list(nmax = 8, maxdist = 400, nmin = 8))
  for (case in cases) {
    g <- gstat::krige(log(zinc) ~ 1, sp_data, sp_grid, model, nmax = case$nmax,
                      maxdist = case$maxdist, nmin = case$nmin, debug.level = 0)
    missing <- sum(is.na(g$var1.pred))
    expect_gt(missing, 0)
    expect_warning(
      r <- local_at(fit, m$grid, nmax = case$nmax, maxdist = case$maxdist, nmin = case$nmin,
                    trend = "local"),
      sprintf(paste0("^%d of 3103 cells have fewer than %d neighbours? within maxdist = %s: ",
                     "their predictions are NA; try a larger `maxdist` or a smaller `nmin`$"),
              missing, max(1, case$nmin), case$maxdist))
    expect_identical(is.na(r$pred), is.na(g$var1.pred))
    expect_identical(is.na(r$se), is.na(g$var1.var))
    ok <- !is.na(r$pred) & !tied_cells(fit$points, as.matrix(m$grid[, 1:2]), min(case$nmax, 155))
    expect_equal(r$pred[ok], g$var1.pred[ok], tolerance = 1e-8)
    expect_equal(r$se[ok]^2, g$var1.var[ok], tolerance = 1e-8)
  }
  # nothing short: no warning
  expect_no_warning(local_at(fit, m$grid[1:50, ], nmax = 10, maxdist = 2000, nmin = 10))
})

test_that("the neighbours are the nearest in the model's distance", {
  # a cell whose nearest sites differ between the Euclidean and the model's
  # distance: local kriging equals global kriging on the model's nearest
  set.seed(3)
  sites <- data.frame(x = runif(200, 0, 100), y = runif(200, 0, 100))
  sites$z <- sin(sites$x / 10) + cos(sites$y / 15) + rnorm(200, sd = 0.1)
  cells <- data.frame(x = c(50, 10, 93), y = c(50, 80, 2))
  aniso <- local_fit(z ~ 1, sites, sill = 1, range = 30, nugget = 0.01, anis = c(60, 0.3))
  nearest <- function(p, d) order(d(p))[1:10]
  d_aniso <- function(p) {
    dx <- sites$x - p[[1]]
    dy <- sites$y - p[[2]]
    a <- 60 * pi / 180
    sqrt((dx * sin(a) + dy * cos(a))^2 + ((dx * cos(a) - dy * sin(a)) / 0.3)^2)
  }
  # the trend estimated from the neighbours, as on the subset
  r <- local_at(aniso, cells, nmax = 10, trend = "local")
  for (i in seq_len(nrow(cells))) {
    nb <- nearest(unlist(cells[i, ]), d_aniso)
    sub <- local_fit(z ~ 1, sites[nb, ], sill = 1, range = 30, nugget = 0.01, anis = c(60, 0.3))
    expect_equal(local_at(sub, cells[i, ])$pred, r$pred[i], tolerance = 1e-12)
    expect_equal(local_at(sub, cells[i, ])$se, r$se[i], tolerance = 1e-12)
  }
  # great circle across the date line and near the pole
  lonlat <- data.frame(lon = c(runif(60, 170, 180), runif(60, -180, -170), runif(30, -180, 180)),
                       lat = c(runif(120, -10, 10), runif(30, 80, 90)))
  lonlat$z <- cos(lonlat$lat / 20) + rnorm(150, sd = 0.1)
  at <- data.frame(lon = c(179.9, -179.9, 0), lat = c(0, 5, 89))
  gc <- local_fit(z ~ 1, lonlat, coords = c("lon", "lat"), sill = 1, range = 500, nugget = 0.01,
                  distance = "great_circle")
  haversine <- function(p) {
    r <- pi / 180
    q <- sin((lonlat$lat - p[[2]]) * r / 2)^2 +
      cos(p[[2]] * r) * cos(lonlat$lat * r) * sin((lonlat$lon - p[[1]]) * r / 2)^2
    2 * 6371.0088 * asin(sqrt(pmin(1, q)))
  }
  r <- local_at(gc, at, nmax = 12, maxdist = 800, trend = "local")
  for (i in seq_len(nrow(at))) {
    d <- haversine(unlist(at[i, ]))
    nb <- order(d)[1:12]
    nb <- nb[d[nb] <= 800]
    sub <- local_fit(z ~ 1, lonlat[nb, ], coords = c("lon", "lat"), sill = 1, range = 500,
                     nugget = 0.01, distance = "great_circle")
    expect_equal(local_at(sub, at[i, ])$pred, r$pred[i], tolerance = 1e-12)
  }
})

test_that("predicting at a site reproduces it, unless the noise-free process is asked for", {
  m <- meuse_data()
  fit <- local_fit(log(zinc) ~ 1, m$data, nugget = 0.05)
  at_sites <- local_at(fit, m$data[1:5, ], nmax = 10)
  expect_equal(at_sites$pred, log(m$data$zinc[1:5]), tolerance = 1e-12)
  expect_equal(at_sites$se, rep(0, 5), tolerance = 1e-6)
  smooth <- local_at(fit, m$data[1:5, ], nmax = 10, noise_free = TRUE)
  expect_true(all(abs(smooth$pred - log(m$data$zinc[1:5])) > 1e-6))
  expect_true(all(smooth$se > 0 & smooth$se < sqrt(0.6)))
  # without standard errors
  expect_null(local_at(fit, m$grid[1:5, ], nmax = 10, se = FALSE)$se)
})

test_that("local leave-one-out equals gstat's krige.cv(nmax = )", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  m <- meuse_data()
  sp_data <- m$data
  sp::coordinates(sp_data) <- ~ x + y
  for (formula in list(log(zinc) ~ 1, log(zinc) ~ sqrt(dist))) {
    cv <- gstat::krige.cv(formula, sp_data, gstat::vgm(0.6, "Exp", 300, 0.05), nmax = 20,
                          verbose = FALSE)
    fit <- local_fit(formula, m$data)
    r <- tavo_cv(fit, nmax = 20, trend = "local")
    same <- !tied_cells(fit$points, fit$points, 21)
    expect_equal(r$pred[same], cv$var1.pred[same], tolerance = 1e-8)
    expect_equal(r$se[same]^2, cv$var1.var[same], tolerance = 1e-8)
  }
  # k-fold: each fold predicted from the nmax nearest outside it, as gstat does
  fold <- rep_len(1:5, nrow(m$data))
  cv <- gstat::krige.cv(log(zinc) ~ 1, sp_data, gstat::vgm(0.6, "Exp", 300, 0.05), nmax = 10,
                        nfold = fold, verbose = FALSE)
  r <- tavo_cv(local_fit(log(zinc) ~ 1, m$data), nfold = fold, nmax = 10, trend = "local")
  expect_identical(r$fold, fold)
  expect_equal(r$pred, cv$var1.pred, tolerance = 1e-8)
  expect_equal(r$se^2, cv$var1.var, tolerance = 1e-8)
})

test_that("bad neighbourhood arguments and bad local systems are refused in the user's terms", {
  m <- meuse_data()
  fit <- local_fit(log(zinc) ~ 1, m$data)
  cases <- list(
    list(args = list(nmax = 0), message = "`nmax` must be a whole number of at least 1 (Inf for every observation), not 0"),
    list(args = list(nmax = NA), message = "`nmax` must be a whole number of at least 1 (Inf for every observation), not NA"),
    list(args = list(nmax = "5"), message = "`nmax` must be a whole number of at least 1 (Inf for every observation), not \"5\""),
    list(args = list(nmax = 10, maxdist = 0), message = "`maxdist` must be a positive distance (Inf for no limit), not 0"),
    list(args = list(nmax = 10, maxdist = -5), message = "`maxdist` must be a positive distance (Inf for no limit), not -5"),
    list(args = list(nmax = 5, nmin = 6), message = "`nmin` (6) must not exceed `nmax` (5)"),
    list(args = list(nmax = 5, nmin = -1), message = "`nmin` must be a whole number of at least 0, not -1"),
    list(args = list(nmax = 2.5), message = "`nmax` must be a whole number of at least 1 (Inf for every observation), not 2.5"),
    list(args = list(nmax = 5, nmin = 1.5), message = "`nmin` must be a whole number of at least 0, not 1.5")
  )
  for (case in cases) {
    expect_error(do.call(local_at, c(list(fit, m$grid[1:3, ]), case$args)), case$message,
                 fixed = TRUE)
  }
  expect_error(tavo_cv(fit, nmax = 0),
               "`nmax` must be a whole number of at least 1 (Inf for every observation), not 0",
               fixed = TRUE)

  # duplicated sites without a nugget: that cell's system is singular
  twice <- m$data[c(1:20, 5), ]
  dup <- local_fit(log(zinc) ~ 1, twice, nugget = 0)
  expect_error(local_at(dup, data.frame(x = c(m$grid$x[1], twice$x[5]), y = c(m$grid$y[1], twice$y[5])),
                        nmax = 5, trend = "local"),
               paste("the local covariance matrix of cell 2 is not positive definite;",
                     "duplicated sites need a nugget, or try a larger nugget or another model"),
               fixed = TRUE)
  expect_error(local_at(fit, data.frame(x = c(1, NA), y = c(2, 3)), nmax = 5),
               "the coordinates of cell 2 are not finite", fixed = TRUE)
  # a trend constant among the neighbours cannot be estimated there
  flat <- transform(m$data, band = as.numeric(x > 180000))
  band <- local_fit(log(zinc) ~ band, flat)
  expect_warning(r <- local_at(band, transform(m$grid[1:40, ], band = 0), nmax = 3,
                              trend = "local"),
                 paste("^the trend cannot be estimated from the neighbours of [0-9]+ of 40 cells:",
                       "their predictions are NA; try a larger `nmax` or `maxdist`$"))
  expect_true(anyNA(r$pred))
})

test_that("an interrupt stops a long local prediction within a second and the session goes on", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  lib <- c(dirname(system.file(package = "TAVO")), .libPaths())
  started <- tempfile("started")
  child <- callr::r_bg(function(started) {
    library(TAVO)
    set.seed(1)
    n <- 1e5
    fit <- TAVO:::new_tavo_fit(
      call = NULL, formula = z ~ 1, terms = NULL, xlevels = NULL, contrasts = NULL,
      coords = c("x", "y"), points = matrix(runif(2 * n), n), y = rnorm(n),
      X = matrix(1, n, 1), mean = NULL, cov = NULL, nugget = 0.1,
      params = c(1, 1, 0.05, 0.5, 0, 0, 1, 1, 0.1), beta = NULL, method = "fixed",
      loglik = NA_real_, df = 0, optim = NULL, fixed = NULL, input = NULL)
    cells <- matrix(runif(2e7), ncol = 2)
    trend <- matrix(1, nrow(cells), 1)
    file.create(started)
    t0 <- Sys.time()
    outcome <- tryCatch(TAVO:::.predict_local(fit, cells, trend, 200, Inf, 0, TRUE, FALSE,
                                              "local"),
                        interrupt = function(i) "interrupted")
    list(outcome = if (is.character(outcome)) outcome else "finished",
         after = square_kernel(3, 2), t_end = Sys.time())
  }, args = list(started), libpath = lib)
  withr::defer(if (child$is_alive()) child$kill())
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(1)
  expect_true(child$is_alive())
  sent <- Sys.time()
  child$interrupt()
  child$wait(10000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  expect_identical(result$after, 18)
  # the sanitizers' checks make every block several times slower
  limit <- if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) 5 else 1
  expect_lt(as.numeric(difftime(result$t_end, sent, units = "secs")), limit)
})

test_that("predict() with nmax uses the neighbourhoods and a fixed fit is never factorised", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  m <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), m$data, ~ x + y,
                  fixed = c(sill = 0.6, range = 300, nugget = 0.05))
  expect_identical(ls(fit$cache), character(0))
  map <- predict(fit, m$grid, nmax = 12, trend = "local")
  expect_s3_class(map, "data.frame")
  expect_identical(names(map), c(names(m$grid), "pred", "se"))
  expect_equal(map$pred, local_at(local_fit(log(zinc) ~ sqrt(dist), m$data), m$grid,
                                  nmax = 12, trend = "local")$pred, tolerance = 1e-12)
  cv <- tavo_cv(fit, nmax = 12, trend = "local")
  expect_equal(nrow(cv), 155)
  # neither the local prediction nor the local cross-validation factorised
  expect_identical(ls(fit$cache), character(0))
  # the global trend of a large fixed fit comes from Vecchia's approximation,
  # not from a factor of its n x n covariance
  set.seed(5)
  n <- 6000
  big <- data.frame(x = runif(n, 0, 100), y = runif(n, 0, 100))
  big$z <- 2 + 0.05 * big$x + rnorm(n)
  large <- tavo_fit(z ~ x, big, ~ x + y, cov = tavo_cov("exponential", 1, 10),
                    fixed = c(sill = 1, range = 10, nugget = 0.1))
  map <- predict(large, data.frame(x = c(20, 50), y = c(30, 60)), nmax = 20)
  expect_true(all(is.finite(map$pred) & map$se > 0))
  expect_null(large$cache$factor)
  beta <- drop(TAVO:::.trend_basis(large$X) %*% large$cache$gls$beta)
  expect_lt(abs(beta[1] - 2), 0.3)
  expect_lt(abs(beta[2] - 0.05), 0.005)
})

test_that("local systems beyond the memory end in an R error, not an abort of R", {
  skip_on_os(c("windows", "mac", "solaris"))
  # AddressSanitizer and valgrind reserve address space of their own
  skip_if(grepl("libasan|vgpreload", Sys.getenv("LD_PRELOAD")))
  # maxdist alone: every neighbourhood holds all 20000 observations, a 3.2 GB
  # system that the address space of the child (2.5 GB) cannot hold
  script <- tempfile(fileext = ".R")
  withr::defer(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(TAVO))",
    "set.seed(1)",
    "d <- data.frame(x = runif(20000), y = runif(20000), z = rnorm(20000))",
    "fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 1, range = 0.1, nugget = 0.1))",
    "cat(tryCatch(predict(fit, d[1:3, ], maxdist = 10), error = conditionMessage), '\\n')",
    "cat(tryCatch(tavo_cv(fit, maxdist = 10), error = conditionMessage), '\\n')",
    "cat('alive\\n')"), script)
  libs <- paste(c(dirname(system.file(package = "TAVO")), .libPaths()), collapse = ":")
  command <- sprintf("ulimit -v 2500000; OMP_NUM_THREADS=2 R_LIBS=%s %s --vanilla %s 2>&1",
                     shQuote(libs), shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE))
  refusal <- paste("there is not enough memory for the local kriging systems; try a smaller nmax",
                   "or maxdist (maxdist alone lets a neighbourhood hold every observation within it)")
  expect_identical(out, c(paste(refusal, ""),
                          paste0("the cross-validation of observations 1 to 20000 failed: ", refusal, " "),
                          "alive"))
})

test_that("the global trend is the default: bounded far from the data, where the local one runs away", {
  # a quadratic trend in y fitted on a band of data: cells far beyond it have
  # neighbours in a narrow strip, whose own quadratic extrapolates wildly
  set.seed(11)
  sites <- data.frame(x = runif(600, 0, 100), y = runif(600, 0, 40))
  sites$z <- 5 + 0.1 * sites$y - 0.002 * sites$y^2 + sin(sites$x / 8) +
    rnorm(nrow(sites), sd = 0.2)
  fit <- tavo_fit(z ~ y + I(y^2), sites, ~ x + y,
                  fixed = c(sill = 0.5, range = 10, nugget = 0.04))
  cells <- data.frame(x = c(20, 50, 80, 50), y = c(90, 100, 120, 200))
  global <- predict(fit, cells)
  near <- predict(fit, cells, nmax = 10)
  expect_identical(near, predict(fit, cells, nmax = 10, trend = "global"))
  # beyond the covariance's reach the prediction is the global trend's, its
  # standard error the trend's uncertainty with the sill
  expect_equal(near$pred, global$pred, tolerance = 1e-3)
  expect_equal(near$se, global$se, tolerance = 1e-3)
  runaway <- predict(fit, cells, nmax = 10, trend = "local")
  expect_true(all(abs(runaway$pred - global$pred) > 100))
})

test_that("with every observation as neighbour the global trend is global universal kriging", {
  skip_if_not_installed("sp")
  m <- meuse_data()
  fit <- tavo_fit(log(zinc) ~ sqrt(dist), m$data, ~ x + y)
  cells <- m$grid[seq(1, nrow(m$grid), by = 25), ]
  global <- predict(fit, cells)
  for (noise_free in c(FALSE, TRUE)) {
    all <- predict(fit, cells, nmax = nrow(m$data), noise_free = noise_free)
    exact <- predict(fit, cells, noise_free = noise_free)
    expect_equal(all$pred, exact$pred, tolerance = 1e-8)
    expect_equal(all$se, exact$se, tolerance = 1e-8)
  }
  # leave-one-out by hand: simple kriging of the residuals from the fit's
  # GLS trend, plus u' V u
  cv <- tavo_cv(fit, nmax = 20)
  X <- fit$X
  est <- coef(fit)
  C <- est[["sill"]] * exp(-as.matrix(dist(fit$points)) / est[["range"]]) +
    diag(est[["nugget"]], fit$n)
  V <- solve(crossprod(X, solve(C, X)))
  beta <- drop(V %*% crossprod(X, solve(C, fit$y)))
  expect_equal(unname(beta), unname(fit$beta), tolerance = 1e-6)
  for (i in c(1, 50, 155)) {
    d <- sqrt(colSums((t(fit$points) - fit$points[i, ])^2))
    d[i] <- Inf
    nb <- order(d)[1:20]
    k <- C[nb, i]  # no nugget between distinct sites
    w <- solve(C[nb, nb], k)
    u <- X[i, ] - crossprod(X[nb, ], w)
    pred <- sum(X[i, ] * beta) + sum(w * (fit$y[nb] - X[nb, ] %*% beta))
    var <- C[i, i] - sum(k * w) + drop(t(u) %*% V %*% u)
    expect_equal(cv$pred[i], pred, tolerance = 1e-8)
    expect_equal(cv$se[i]^2, var, tolerance = 1e-8)
  }
})

test_that("jura's Cd ~ Rock is cross-validated from 20 neighbours with the global trend", {
  skip_if_not_installed("gstat")
  jura.pred <- NULL
  data(jura, package = "gstat", envir = environment())
  fit <- tavo_fit(Cd ~ Rock, jura.pred, coords = ~ Xloc + Yloc)
  # no neighbourhood of 20 holds all five rock types: the local trend fails
  # everywhere, the global one nowhere
  expect_warning(local <- tavo_cv(fit, nmax = 20, trend = "local"),
                 paste("the trend cannot be estimated from the neighbours of 259 of 259",
                       "observations: their predictions are NA; try a larger `nmax` or `maxdist`"),
                 fixed = TRUE)
  expect_true(all(is.na(local$pred)))
  cv <- expect_no_warning(tavo_cv(fit, nmax = 20))
  expect_gte(sum(is.finite(cv$pred) & is.finite(cv$se)), 254)
  # as good as global cross-validation, which estimates the trend without each site
  expect_lt(abs(summary(cv)$rmse - summary(tavo_cv(fit))$rmse), 0.05)
  # a rock type left with one site: that site's trend column rests on it alone
  few <- transform(jura.pred, Rock = as.character(Rock))
  few$Rock[which(few$Rock == "Portlandian")[1:2]] <- "Argovian"
  fit <- tavo_fit(Cd ~ Rock, few, coords = ~ Xloc + Yloc)
  expect_warning(cv <- tavo_cv(fit, nmax = 20),
                 paste("the trend cannot be estimated without the folds of 1 of 259 observations",
                       "(a trend column rests on those alone): their predictions are NA"),
                 fixed = TRUE)
  alone <- which(few$Rock == "Portlandian")
  expect_identical(which(is.na(cv$pred)), alone)
  expect_identical(which(is.na(cv$se)), alone)
  # folds: the whole fold holding it
  fold <- rep_len(1:4, nrow(few))
  held <- which(fold == fold[alone])
  expect_warning(cv <- tavo_cv(fit, nfold = fold, nmax = 20),
                 sprintf("without the folds of %d of 259", length(held)), fixed = TRUE)
  expect_identical(which(is.na(cv$pred)), held)
})

test_that("the trend argument is checked, and simple kriging has no trend to choose", {
  m <- meuse_data()
  fit <- local_fit(log(zinc) ~ 1, m$data)
  for (bad in list("globl", NA, 1, c("global", "lcoal"))) {
    shown <- if (is.character(bad) && length(bad) == 1L) paste0("\"", bad, "\"") else
      deparse(bad)[1]
    message <- sprintf("`trend` must be one of \"global\", \"local\", not %s", shown)
    expect_error(predict(fit, m$grid[1:3, ], nmax = 5, trend = bad), message, fixed = TRUE)
    expect_error(tavo_cv(fit, nmax = 5, trend = bad), message, fixed = TRUE)
  }
  # the native routine takes the global trend as p coefficients and their covariance
  expect_error(.Call(TAVO:::`_TAVO_local_predict`, fit$params, fit$points, fit$y, fit$X,
                     c(1, 2, 3), fit$points[1:2, ], fit$X[1:2, , drop = FALSE], 5, Inf, 0, TRUE,
                     FALSE),
               "the mean must be one number, or the 1 trend coefficients and their 1 x 1 covariance",
               fixed = TRUE)
  # a known mean: both choices are simple kriging
  known <- local_fit(log(zinc) ~ 1, m$data, mean = 5.9)
  expect_identical(local_at(known, m$grid[1:50, ], nmax = 10),
                   local_at(known, m$grid[1:50, ], nmax = 10, trend = "local"))
  expect_identical(tavo_cv(known, nmax = 10), tavo_cv(known, nmax = 10, trend = "local"))
  # global kriging ignores it
  expect_identical(predict(fit, m$grid[1:5, ], trend = "local"), predict(fit, m$grid[1:5, ]))
})

# Cells predicted together share a thread's last system (its factor when the
# neighbours are the same, in the same order; else the covariances between
# the neighbours both have), which must give the numbers of each cell kriged
# alone, to the bit. Two fixtures: a fine grid over few data, where runs of
# cells have the same neighbours, and random cells over more data, where
# consecutive cells' neighbours only overlap.
test_that("cells sharing their neighbours' systems get the numbers of each cell kriged alone", {
  set.seed(30)
  few <- data.frame(x = runif(12, 0, 100), y = runif(12, 0, 100))
  few$z <- few$x / 50 + rnorm(12, sd = 0.3)
  more <- data.frame(x = runif(150, 0, 100), y = runif(150, 0, 100))
  more$z <- sin(more$x / 15) + rnorm(150, sd = 0.3)
  fixtures <- list(
    grid = list(data = few, cells = expand.grid(x = seq(0, 100, length.out = 20),
                                                y = seq(0, 100, length.out = 20)), nmax = 5),
    overlap = list(data = more, cells = data.frame(x = sort(runif(200, 0, 100)), y = runif(200, 40, 50)),
                   nmax = 10))
  cases <- list(
    list(name = "ordinary, global trend"),
    list(name = "universal, local trend", formula = z ~ x, trend = "local"),
    list(name = "universal, global trend", formula = z ~ x),
    list(name = "simple", mean = 0.5),
    list(name = "anisotropic", anis = c(30, 0.4)),
    list(name = "noise-free", noise_free = TRUE),
    list(name = "within maxdist", nmax = Inf, maxdist = 60))
  for (fixture_name in names(fixtures)) {
    fixture <- fixtures[[fixture_name]]
    for (case in cases) {
      info <- paste(fixture_name, case$name)
      formula <- if (is.null(case$formula)) z ~ 1 else case$formula
      fit <- local_fit(formula, fixture$data, sill = 0.5, range = 40, nugget = 0.05,
                       anis = case$anis, mean = case$mean)
      at <- function(cells) {
        local_at(fit, cells, nmax = if (is.null(case$nmax)) fixture$nmax else case$nmax,
                 maxdist = if (is.null(case$maxdist)) Inf else case$maxdist,
                 noise_free = isTRUE(case$noise_free),
                 trend = if (is.null(case$trend)) "global" else case$trend)
      }
      together <- at(fixture$cells)
      alone <- lapply(seq_len(nrow(fixture$cells)), function(i) at(fixture$cells[i, ]))
      expect_identical(together$pred, vapply(alone, `[[`, 0, "pred"), info = info)
      expect_identical(together$se, vapply(alone, `[[`, 0, "se"), info = info)
      # the fixtures reach the paths they are for
      sharing <- attr(together, "sharing")
      if (fixture_name == "grid") expect_gt(sharing[["reused"]], nrow(fixture$cells) / 4)
      expect_gt(sharing[["copied"]], sharing[["entries"]] / 2)
    }
  }
})

# Beyond 4096 cells they are visited in a locality order; the answers come
# back in the caller's order and depend neither on that order nor on the
# threads.
test_that("local kriging is the same on any number of threads and for cells in any order", {
  set.seed(31)
  data <- data.frame(x = runif(5000), y = runif(5000))
  data$z <- sin(6 * data$x) + rnorm(5000, sd = 0.3)
  cells <- data.frame(x = runif(6000), y = runif(6000))
  fit <- local_fit(z ~ x, data, sill = 0.5, range = 0.1, nugget = 0.05)
  scrambled <- sample(nrow(cells))
  for (trend in c("global", "local")) {
    one <- withr::with_options(list(tavo.threads = 1), local_at(fit, cells, nmax = 16, trend = trend))
    many <- withr::with_options(list(tavo.threads = 3), local_at(fit, cells, nmax = 16, trend = trend))
    expect_identical(many$pred, one$pred, info = trend)
    expect_identical(many$se, one$se, info = trend)
    reordered <- withr::with_options(list(tavo.threads = 3),
                                     local_at(fit, cells[scrambled, ], nmax = 16, trend = trend))
    expect_identical(reordered$pred, one$pred[scrambled], info = trend)
    expect_identical(reordered$se, one$se[scrambled], info = trend)
  }
  cv_one <- withr::with_options(list(tavo.threads = 1), tavo_cv(fit, nmax = 10))
  cv_many <- withr::with_options(list(tavo.threads = 3), tavo_cv(fit, nmax = 10))
  expect_identical(cv_many, cv_one)
})
