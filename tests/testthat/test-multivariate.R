# Several variables: the linear model of coregionalisation, direct and cross
# variograms, cokriging, their fits; gstat's values where gstat has them.

`%||%` <- function(a, b) if (is.null(a)) b else a
lmc_names <- c("Cd", "Ni")
named <- function(m, v = lmc_names) matrix(m, length(v), dimnames = list(v, v))
S1 <- named(c(0.5, 0.3, 0.3, 40))
S2 <- named(c(0.3, 2, 2, 30))
N2 <- named(c(0.2, 0.1, 0.1, 5))
lmc_cov <- function() {
  tavo_cov("spherical", sill = S1, range = 1.2) + tavo_cov("exponential", sill = S2, range = 0.5)
}

jura_heterotopic <- function() {
  skip_if_not_installed("gstat")
  data("jura", package = "gstat", envir = environment())
  d <- jura.pred
  d$Ni[seq(1, nrow(d), by = 2)] <- NA
  d
}

test_that("the LMC's covariance is sum_k S_k[a, b] rho_k + the nugget where sites coincide", {
  set.seed(1)
  pts <- matrix(runif(20), 10)
  pts[10, ] <- pts[3, ]
  var <- rep(1:2, 5)
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, data.frame(x = pts[, 1], y = pts[, 2], Cd = rnorm(10),
                                                Ni = rnorm(10)), ~ x + y, cov = lmc_cov(),
                  nugget = N2, fixed = TRUE)
  lmc <- fit$lmc
  got <- TAVO:::.lmc_matrix(lmc, pts, var, pts[1:4, ], c(2, 2, 1, 1))
  h <- as.matrix(dist(rbind(pts[1:4, ], pts)))[1:4, -(1:4)]
  sph <- ifelse(h < 1.2, 1 - 1.5 * h / 1.2 + 0.5 * (h / 1.2)^3, 0)
  want <- outer(c(2, 2, 1, 1), var, function(a, b) S1[cbind(a, b)]) * sph +
    outer(c(2, 2, 1, 1), var, function(a, b) S2[cbind(a, b)]) * exp(-h / 0.5) +
    outer(c(2, 2, 1, 1), var, function(a, b) N2[cbind(a, b)]) * (h == 0)
  expect_equal(got, unname(want), tolerance = 1e-14)
  K <- TAVO:::.lmc_matrix(lmc, pts, var, symmetric = TRUE)
  expect_equal(K, TAVO:::.lmc_matrix(lmc, pts, var), tolerance = 0)
  expect_equal(K, t(K), tolerance = 0)
  # one thread or several, the same matrix
  withr::with_options(list(tavo.threads = 1), expect_identical(
    TAVO:::.lmc_matrix(lmc, pts, var, symmetric = TRUE), K))
  expect_error(TAVO:::.lmc_matrix(lmc, pts, c(var[-1], 3)),
               "the variable of row 10 of x must be from 1 to 2", fixed = TRUE)
  bad <- lmc
  bad$sills <- bad$sills[, , 1, drop = FALSE]
  expect_error(TAVO:::.lmc_matrix(bad, pts, var),
               "the sill matrices must be 2 x 2 x 2 (one p x p matrix per structure)", fixed = TRUE)
})

test_that("parameters are named end to end; fixed takes those names and fixed = TRUE holds all", {
  d <- jura_heterotopic()
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                  fixed = TRUE)
  expect_s3_class(fit, "tavo_mfit")
  expect_equal(names(coef(fit)),
               c("sill1[Cd,Cd]", "sill1[Cd,Ni]", "sill1[Ni,Ni]", "range1", "sill2[Cd,Cd]",
                 "sill2[Cd,Ni]", "sill2[Ni,Ni]", "range2", "nugget[Cd,Cd]", "nugget[Cd,Ni]",
                 "nugget[Ni,Ni]"))
  expect_equal(unclass(coef(fit))[c("sill1[Cd,Ni]", "range2", "nugget[Ni,Ni]")],
               c("sill1[Cd,Ni]" = 0.3, range2 = 0.5, "nugget[Ni,Ni]" = 5))
  # heterotopic: Ni measured at half the sites, Cd at all
  expect_equal(fit$n, nrow(d) + sum(!is.na(d$Ni)))
  expect_equal(tabulate(fit$data$var), c(nrow(d), sum(!is.na(d$Ni))))
  # one structure: sill[Cd,Ni]; names in the variables' order whatever the matrix's
  one <- tavo_fit(list(Ni ~ 1, Cd ~ Xloc), d, ~ Xloc + Yloc,
                  cov = tavo_cov("spherical", sill = S1, range = 1), nugget = FALSE, fixed = TRUE)
  expect_equal(unclass(coef(one)),
               c("sill[Ni,Ni]" = 40, "sill[Ni,Cd]" = 0.3, "sill[Cd,Cd]" = 0.5, range = 1))
  expect_equal(colnames(one$data$X), c("Ni.(Intercept)", "Cd.(Intercept)", "Cd.Xloc"))
  expect_error(tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = tavo_cov("spherical"),
                        fixed = TRUE),
               paste0("tavo_fit(): fixed = TRUE for several variables needs every structure's ",
                      "sill as a matrix, such as tavo_cov(\"spherical\", sill = S, range = 1)"),
               fixed = TRUE)
  expect_error(tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(),
                        fixed = c("sill1[Cd,Zn]" = 1)),
               "tavo_fit(): fixed has unknown name \"sill1[Cd,Zn]\"; the choices are: sill1[Cd,Cd]",
               fixed = TRUE)
})

test_that("sill matrices are checked where they are given", {
  cases <- list(
    list(matrix(1:6, 2), "tavo_cov(): a matrix sill must be a square matrix of finite numbers, p x p for p variables"),
    list(matrix(c(1, 0.5, 0.4, 1), 2), "tavo_cov(): the sill matrix must be symmetric"),
    list(matrix(c(1, 2, 2, 1), 2), "tavo_cov(): the sill matrix must be positive semidefinite, but its smallest eigenvalue is -1"))
  for (case in cases) {
    expect_error(tavo_cov("spherical", sill = case[[1]], range = 1), case[[2]], fixed = TRUE)
  }
  m <- tavo_cov("spherical", sill = S1, range = 1) + tavo_cov("gaussian", 2, 3)
  expect_equal(attr(m, "sills"), list(S1, NULL))
  expect_output(print(m), "Sill matrix of structure 1")
})

test_that("direct and cross variograms equal gstat's on jura and meuse", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  data("jura", package = "gstat", envir = environment())
  data("meuse", package = "sp", envir = environment())
  cases <- list(
    list(formula = list(Cd ~ 1, Ni ~ 1, Zn ~ Xloc), data = jura.pred, coords = ~ Xloc + Yloc),
    list(formula = cbind(log(zinc), log(copper), log(lead)) ~ sqrt(dist), data = meuse,
         coords = ~ x + y, cutoff = 1200, width = 100))
  for (case in cases) {
    formulas <- TAVO:::.variable_formulas(case$formula, "test")
    g <- NULL
    for (v in names(formulas)) {
      g <- gstat::gstat(g, make.names(v), formulas[[v]], case$data, locations = case$coords)
    }
    args <- c(list(g), case[intersect(names(case), c("cutoff", "width"))])
    want <- do.call(gstat::variogram, args)
    got <- do.call(tavo_variogram, case)
    expect_s3_class(got, "tavo_variogram")
    expect_equal(got$np, want$np)
    expect_equal(got$dist, want$dist, tolerance = 1e-13)
    expect_equal(got$gamma, want$gamma, tolerance = 1e-12)
    expect_equal(make.names(as.character(got$id)), as.character(want$id))
  }
  # heterotopic: the cross variogram takes the sites where both were measured
  d <- jura.pred
  d$Ni[1:100] <- NA
  v <- tavo_variogram(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cutoff = 1, width = 0.25)
  both <- jura.pred[101:259, ]
  direct <- tavo_variogram(Ni ~ 1, both, ~ Xloc + Yloc, cutoff = 1, width = 0.25)
  expect_equal(v$np[v$id == "Ni"], direct$np)
  expect_equal(v$np[v$id == "Cd.Ni"], 2 * direct$np)
  expect_error(tavo_variogram(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, alpha = 0),
               "tavo_variogram(): the variograms of several variables are of all directions in one; drop alpha",
               fixed = TRUE)
})

test_that("plot() draws the variograms as a matrix of panels, with the model", {
  d <- jura_heterotopic()
  v <- tavo_variogram(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc)
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2, fixed = TRUE)
  path <- withr::local_tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_identical(plot(v, fit), v)
  grDevices::dev.off()
  # the model's cross semivariogram: sum_k S_k[a, b] (1 - rho_k(h)) + N[a, b]
  h <- c(0, 0.3, 2)
  sph <- ifelse(h < 1.2, 1 - 1.5 * h / 1.2 + 0.5 * (h / 1.2)^3, 0)
  expect_equal(TAVO:::.lmc_semivariance(fit$lmc, 1, 2, h),
               ifelse(h > 0, 0.3 * (1 - sph) + 2 * (1 - exp(-h / 0.5)) + 0.1, 0))
})

# gstat's gstat() object of the same data and LMC: one data set per variable
# (its measured rows), the model of every pair.
gstat_lmc <- function(formulas, data, locations, lmc, means = NULL, nmax = Inf) {
  g <- NULL
  v <- names(formulas)
  for (a in seq_along(v)) {
    rows <- !is.na(data[[all.vars(formulas[[a]][[2]])]])
    g <- gstat::gstat(g, v[a], formulas[[a]], data[rows, ], locations = locations,
                      beta = if (!is.null(means)) means[[a]], nmax = nmax)
  }
  models <- c(spherical = "Sph", exponential = "Exp", gaussian = "Gau")
  slots <- TAVO:::.cov_slots(lmc$params)
  family <- TAVO:::.cov_catalogue()$models$name[slots[, "family"]]
  for (a in seq_along(v)) for (b in a:length(v)) {
    m <- gstat::vgm(lmc$nugget[a, b], "Nug", 0)
    for (s in seq_len(nrow(slots))) {
      m <- gstat::vgm(lmc$sills[a, b, s], models[[family[s]]], slots[s, "range"], add.to = m)
    }
    g <- gstat::gstat(g, id = if (a == b) v[a] else v[c(a, b)], model = m)
  }
  g
}

test_that("cokriging equals gstat's predictions, variances and covariances", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  data("jura", package = "gstat", envir = environment())
  data("meuse", package = "sp", envir = environment())
  data("meuse.grid", package = "sp", envir = environment())
  three <- c("Cd", "Ni", "Zn")
  S3a <- named(c(0.4, 1, 5, 1, 40, 30, 5, 30, 500), three)
  S3b <- named(c(0.3, 1.2, 8, 1.2, 30, 20, 8, 20, 400), three)
  heterotopic_meuse <- meuse
  heterotopic_meuse$copper[seq(1, nrow(meuse), by = 2)] <- NA
  mv <- c("zinc", "copper")
  cases <- list(
    ordinary = list(formula = cbind(Cd, Ni, Zn) ~ 1, data = jura.pred, coords = ~ Xloc + Yloc,
                    cov = tavo_cov("spherical", sill = S3a, range = 1.2) +
                      tavo_cov("exponential", sill = S3b, range = 0.3),
                    nugget = named(c(0.1, 0.2, 1, 0.2, 5, 2, 1, 2, 50), three),
                    new = jura.grid[seq(1, nrow(jura.grid), by = 25), ]),
    universal_heterotopic = list(formula = list(Cd ~ 1, Ni ~ Xloc), data = jura_heterotopic(),
                                 coords = ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                                 new = jura.grid[1:300, ]),
    local_heterotopic = list(formula = list(Cd ~ 1, Ni ~ Xloc), data = jura_heterotopic(),
                             coords = ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2, nmax = 12,
                             new = jura.grid[1:200, ]),
    simple = list(formula = cbind(Cd, Ni) ~ 1, data = jura_heterotopic(), coords = ~ Xloc + Yloc,
                  cov = lmc_cov(), nugget = N2, mean = c(Cd = 1.3, Ni = 20),
                  new = jura.grid[1:300, ]),
    local_simple = list(formula = cbind(Cd, Ni) ~ 1, data = jura_heterotopic(),
                        coords = ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                        mean = c(Cd = 1.3, Ni = 20), nmax = 7, new = jura.grid[1:200, ]),
    meuse_heterotopic = list(formula = list(zinc = log(zinc) ~ sqrt(dist), copper = log(copper) ~ 1),
                             data = heterotopic_meuse, coords = ~ x + y,
                             cov = tavo_cov("spherical", sill = named(c(0.5, 0.3, 0.3, 0.25), mv),
                                            range = 900),
                             nugget = named(c(0.05, 0.02, 0.02, 0.05), mv), new = meuse.grid))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- tavo_fit(case$formula, case$data, case$coords, cov = case$cov, nugget = case$nugget,
                    mean = case$mean, fixed = TRUE)
    formulas <- TAVO:::.variable_formulas(case$formula, "test")
    v <- make.names(names(formulas))
    names(formulas) <- v
    g <- gstat_lmc(formulas, case$data, case$coords,
                   within(fit$lmc, dimnames(sills) <- dimnames(nugget) <- list(v, v, NULL)[1:2]),
                   case$mean, case$nmax %||% Inf)
    capture.output(want <- predict(g, case$new))
    got <- predict(fit, case$new, covariances = TRUE, nmax = case$nmax %||% Inf)
    names(got) <- make.names(names(got))
    for (a in seq_along(v)) {
      expect_equal(got[[paste0(v[a], ".pred")]], want[[paste0(v[a], ".pred")]], tolerance = 1e-8,
                   info = name)
      expect_equal(got[[paste0(v[a], ".se")]]^2, want[[paste0(v[a], ".var")]], tolerance = 1e-8,
                   info = name)
    }
    for (pair in grep("^cov\\.", names(want), value = TRUE)) {
      expect_equal(got[[pair]], want[[pair]], tolerance = 1e-8, info = paste(name, pair))
    }
    if (!is.null(case$nmax)) {
      # the cells' blocks over the threads: the same on one thread
      one <- withr::with_options(list(tavo.threads = 1),
                                 predict(fit, case$new, covariances = TRUE, nmax = case$nmax))
      names(one) <- make.names(names(one))
      expect_identical(one, got, info = name)
    }
  }
})

test_that("cokriging keeps the class that came in and agrees across chunks", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sp")
  d <- jura_heterotopic()
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2, fixed = TRUE)
  new <- d[1:40, c("Xloc", "Yloc")]
  base <- predict(fit, new, covariances = TRUE)
  expect_identical(class(base), "data.frame")
  expect_equal(names(base), c("Xloc", "Yloc", "Cd.pred", "Cd.se", "Ni.pred", "Ni.se", "cov.Cd.Ni"))
  expect_equal(predict(fit, new, chunk = 7, covariances = TRUE), base, tolerance = 1e-12)
  # 40 cells: two blocks of the native loop, the same on one thread
  withr::with_options(list(tavo.threads = 1),
                      expect_identical(predict(fit, new, covariances = TRUE), base))
  # at a site where Cd was measured, its prediction is its value, with se 0
  expect_equal(base$Cd.pred, d$Cd[1:40], tolerance = 1e-10)
  expect_equal(base$Cd.se, rep(0, 40), tolerance = 1e-6)
  sf_new <- sf::st_as_sf(new, coords = c("Xloc", "Yloc"))
  sf_fit <- tavo_fit(cbind(Cd, Ni) ~ 1, sf::st_as_sf(d, coords = c("Xloc", "Yloc")),
                     cov = lmc_cov(), nugget = N2, fixed = TRUE)
  out <- predict(sf_fit, sf_new)
  expect_s3_class(out, "sf")
  expect_equal(out$Ni.pred, base$Ni.pred, tolerance = 1e-12)
  sp_new <- new
  sp::coordinates(sp_new) <- ~ Xloc + Yloc
  expect_s4_class(predict(fit, sp_new), "SpatialPointsDataFrame")
  expect_error(predict(fit, new, nsim = 2),
               "predict() takes no argument `nsim`; its arguments are: newdata, se, covariances, chunk, coords",
               fixed = TRUE)
})

test_that("the derivatives of every LMC parameter equal central differences", {
  set.seed(3)
  pts <- matrix(runif(24), 12)
  pts[12, ] <- pts[2, ]
  var <- rep(1:2, 6)
  W <- crossprod(matrix(rnorm(144), 12)) / 12
  models <- list(lmc_cov(),
                 tavo_cov("matern", sill = S1, range = 0.4, smoothness = 1.3,
                          anisotropy = c(30, 0.6)))
  for (cov in models) {
    fit <- tavo_fit(cbind(Cd, Ni) ~ 1, data.frame(x = pts[, 1], y = pts[, 2], Cd = 1:12, Ni = 12:1),
                    ~ x + y, cov = cov, nugget = N2, fixed = TRUE)
    lmc <- fit$lmc
    g <- .Call(TAVO:::`_TAVO_lmc_gradient`, pts, var, lmc$params, lmc$sills, lmc$nugget, W)
    f <- function(values) sum(W * TAVO:::.lmc_matrix(TAVO:::.lmc_set(lmc, values), pts, var))
    start <- TAVO:::.lmc_parameters(lmc)
    for (name in names(start)[TAVO:::.lmc_kinds(names(start)) %in% c("sill", "range", "nugget")]) {
      step <- 1e-6 * max(abs(start[[name]]), 1)
      numeric <- (f(replace(start, name, start[[name]] + step)[name]) -
                    f(replace(start, name, start[[name]] - step)[name])) / (2 * step)
      pair <- match(strsplit(sub("^.*\\[(.*)\\]$", "\\1", name), ",")[[1]], lmc_names)
      s <- if (TAVO:::.lmc_kinds(name) == "sill") TAVO:::.structure_of(sub("\\[.*$", "", name))
      analytic <- switch(TAVO:::.lmc_kinds(name),
        range = g$range[if (name == "range") 1 else as.integer(sub("range", "", name))],
        sill = g$sill[pair[1], pair[2], s] + if (pair[1] != pair[2]) g$sill[pair[2], pair[1], s] else 0,
        nugget = g$nugget[pair[1], pair[2]] + if (pair[1] != pair[2]) g$nugget[pair[2], pair[1]] else 0)
      expect_equal(analytic, numeric, tolerance = 1e-6, info = name)
    }
  }
})

test_that("the likelihood's gradient on the factors equals central differences", {
  d <- jura_heterotopic()[1:60, ]
  fit <- tavo_fit(list(Cd ~ 1, Ni ~ Xloc), d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                  fixed = TRUE)
  free <- fit$free
  free[] <- TRUE
  for (reml in c(FALSE, TRUE)) {
    space <- TAVO:::.lmc_search_space(fit$lmc, free, 5)
    t0 <- space$pack(fit$lmc)
    at <- function(t) TAVO:::.lmc_loglik(space$unpack(t), fit$data, reml)$value
    terms <- TAVO:::.lmc_loglik(space$unpack(t0), fit$data, reml, gradient = TRUE)
    analytic <- TAVO:::.lmc_search_gradient(space, space$unpack(t0), terms, t0)
    numeric <- vapply(seq_along(t0), function(i) {
      e <- replace(numeric(length(t0)), i, 1e-5)
      (at(t0 + e) - at(t0 - e)) / 2e-5
    }, 0)
    expect_equal(unname(analytic), numeric, tolerance = 1e-5)
  }
})

test_that("the derivatives' products with a vector and the scoring information are the definitions'", {
  set.seed(8)
  pts <- matrix(runif(28), 14)
  pts[14, ] <- pts[3, ]  # a site with both variables
  var <- c(rep(1:2, 6), 1L, 2L)
  d <- data.frame(x = pts[, 1], y = pts[, 2], Cd = ifelse(var == 1, rnorm(14), NA),
                  Ni = ifelse(var == 2, rnorm(14, 5, 3), NA))
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ x + y, cov = lmc_cov(), nugget = N2, fixed = TRUE)
  md <- fit$data
  lmc <- fit$lmc
  v <- rnorm(length(md$y))
  products <- .Call(TAVO:::`_TAVO_lmc_products`, md$points, as.integer(md$var), lmc$params,
                    lmc$sills, lmc$nugget, v)
  start <- TAVO:::.lmc_parameters(lmc)
  for (name in names(start)[TAVO:::.lmc_kinds(names(start)) %in% c("sill", "range", "nugget")]) {
    expected <- drop(TAVO:::.lmc_derivative(lmc, md, name) %*% v)
    kind <- TAVO:::.lmc_kinds(name)
    if (kind == "range") {
      got <- products$range[, if (name == "range1") 1 else 2]
    } else {
      pair <- match(strsplit(sub("^.*\\[(.*)\\]$", "\\1", name), ",")[[1]], lmc_names)
      Y <- if (kind == "nugget") products$nugget else
        products$correlation[, , TAVO:::.structure_of(sub("\\[.*$", "", name))]
      # the derivative by S[a, b] = S[b, a]: both positions, once on the diagonal
      got <- (md$var == pair[1]) * Y[, pair[2]] +
        if (pair[1] != pair[2]) (md$var == pair[2]) * Y[, pair[1]] else 0
    }
    expect_equal(got, expected, tolerance = 1e-6, info = name)
  }
  withr::with_options(list(tavo.threads = 1), expect_identical(
    .Call(TAVO:::`_TAVO_lmc_products`, md$points, as.integer(md$var), lmc$params, lmc$sills,
          lmc$nugget, v), products))
  expect_error(.Call(TAVO:::`_TAVO_lmc_products`, md$points, as.integer(md$var), lmc$params,
                     lmc$sills, lmc$nugget, v[-1]),
               "the vector must have one entry per observation, 14", fixed = TRUE)
  # the average information on the factors: 1/2 u_i' P u_j, u_i = dC/dt_i alpha, from central
  # differences of C; with the concave part of the factors' own curvature beside it, and
  # positive semidefinite as a whole
  free <- fit$free
  free[] <- TRUE
  for (reml in c(FALSE, TRUE)) {
    space <- TAVO:::.lmc_search_space(lmc, free, 5)
    t0 <- space$pack(lmc)
    terms <- TAVO:::.lmc_loglik(lmc, md, reml, gradient = TRUE)
    K <- TAVO:::.lmc_matrix(lmc, md$points, md$var, symmetric = TRUE)
    P <- solve(K)
    projected <- P - P %*% md$X %*% solve(crossprod(md$X, P %*% md$X), crossprod(md$X, P))
    alpha <- drop(projected %*% md$y)  # C^-1 (y - X beta), beta by GLS
    if (reml) P <- projected
    U <- vapply(seq_along(t0), function(i) {
      e <- replace(numeric(length(t0)), i, 1e-6)
      up <- TAVO:::.lmc_matrix(space$unpack(t0 + e), md$points, md$var, symmetric = TRUE)
      down <- TAVO:::.lmc_matrix(space$unpack(t0 - e), md$points, md$var, symmetric = TRUE)
      drop((up - down) %*% alpha) / 2e-6
    }, numeric(length(alpha)))
    information <- TAVO:::.lmc_search_information(space, lmc, md, terms, t0)
    curvature <- TAVO:::.lmc_factor_curvature(space, terms)
    expect_equal(information - curvature, 0.5 * crossprod(U, P %*% U), tolerance = 1e-6)
    expect_gt(max(abs(curvature)), 0)
    expect_gte(min(eigen(information, only.values = TRUE)$values), -1e-8 * max(abs(information)))
  }
})

test_that("the WLS fit reaches fit.lmc's weighted sum from its start, and lower with the range free", {
  skip_if_not_installed("gstat")
  data("jura", package = "gstat", envir = environment())
  v3 <- c("Cd", "Ni", "Zn")
  g <- NULL
  for (v in v3) g <- gstat::gstat(g, v, stats::as.formula(paste(v, "~ 1")), jura.pred,
                                  locations = ~ Xloc + Yloc)
  vg <- gstat::variogram(g)
  lmc <- gstat::fit.lmc(vg, gstat::gstat(g, model = gstat::vgm(1, "Sph", 1, 1), fill.all = TRUE))
  sse <- sum(vapply(levels(vg$id), function(id) {
    r <- vg[vg$id == id & vg$dist > 0, ]
    model <- gstat::variogramLine(lmc$model[[id]], dist_vector = r$dist)$gamma
    sum(r$np / r$dist^2 * (r$gamma - model)^2)
  }, 0))
  held <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc,
                   cov = tavo_cov("spherical", range = 1), fixed = c(range = 1), method = "wls")
  expect_lte(held$optim$sse, sse * (1 + 1e-10))
  expect_equal(held$optim$start_sse, sse, tolerance = 1e-8)
  expect_equal(unclass(coef(held))[["sill[Cd,Cd]"]], lmc$model$Cd$psill[2], tolerance = 1e-6)
  free <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc,
                   cov = tavo_cov("spherical", range = 1), method = "wls")
  expect_lt(free$optim$sse, 0.9 * sse)
  for (S in list(free$lmc$sills[, , 1], free$lmc$nugget)) {
    expect_gte(min(eigen(S, only.values = TRUE)$values), -1e-10)
  }
})

test_that("ML and REML keep every matrix positive semidefinite; vcov, confint and logLik", {
  d <- jura_heterotopic()[1:120, ]
  seen <- new.env()
  seen$lowest <- Inf
  seen$calls <- 0
  suppressMessages(trace(".lmc_loglik", where = asNamespace("TAVO"), print = FALSE, tracer = bquote({
    seen <- .(seen)
    seen$calls <- seen$calls + 1
    for (k in seq_len(dim(lmc$sills)[3])) {
      seen$lowest <- min(seen$lowest, eigen(lmc$sills[, , k], only.values = TRUE)$values)
    }
    seen$lowest <- min(seen$lowest, eigen(lmc$nugget, only.values = TRUE)$values)
  })))
  withr::defer(suppressMessages(untrace(".lmc_loglik", where = asNamespace("TAVO"))))
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = tavo_cov("spherical", range = 1),
                  method = "reml")
  expect_gt(seen$calls, 5)
  expect_gte(seen$lowest, -1e-8)
  expect_identical(fit$method, "reml")
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), TAVO:::.lmc_loglik(fit$lmc, fit$data, TRUE)$value)
  expect_equal(attr(ll, "df"), 7 + 2)
  # the optimum: no direction of the search improves it
  free <- fit$free
  space <- TAVO:::.lmc_search_space(fit$lmc, free, TAVO:::.bbox_diagonal(fit$data$points, FALSE))
  t0 <- space$pack(fit$lmc)
  terms <- TAVO:::.lmc_loglik(fit$lmc, fit$data, TRUE, gradient = TRUE)
  expect_lt(max(abs(TAVO:::.lmc_search_gradient(space, fit$lmc, terms, t0))), 1e-2)
  # nor does a quasi-Newton search from it: the scoring's optimum is the optimum
  polish <- stats::optim(t0, function(t) -TAVO:::.lmc_loglik(space$unpack(t), fit$data, TRUE)$value,
                         method = "BFGS", control = list(reltol = 1e-14))
  expect_lt(-polish$value - as.numeric(ll), 1e-6)
  expect_identical(fit$optim$convergence, 0L)
  V <- vcov(fit)
  expect_equal(rownames(V), names(coef(fit)))
  expect_true(all(diag(V) > 0))
  ci <- confint(fit)
  expect_equal(colnames(ci), c("2.5 %", "97.5 %"))
  expect_true(all(ci[, 1] < coef(fit) & coef(fit) < ci[, 2]))
  fixed <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2, fixed = TRUE)
  expect_error(vcov(fixed),
               "vcov(): the covariance of the estimates needs a fit by \"ml\" or \"reml\", not \"fixed\"",
               fixed = TRUE)
  expect_error(tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                        fixed = c("sill1[Cd,Cd]" = 1)),
               "tavo_fit(): fixed holds a matrix whole: give all of sill1[Cd,Cd], sill1[Cd,Ni], sill1[Ni,Ni], or none",
               fixed = TRUE)
})

test_that("the native solves and inverse equal R's, on one thread or several", {
  set.seed(5)
  A <- crossprod(matrix(rnorm(300 * 300), 300)) + diag(300)
  L <- t(chol(A))
  B <- matrix(rnorm(300 * 150), 300)
  X <- .Call(TAVO:::`_TAVO_lmc_solve`, L, B)
  expect_equal(X, forwardsolve(L, B), tolerance = 1e-12)
  withr::with_options(list(tavo.threads = 1),
                      expect_identical(.Call(TAVO:::`_TAVO_lmc_solve`, L, B), X))
  expect_equal(.Call(TAVO:::`_TAVO_lmc_inverse`, L), solve(A), tolerance = 1e-10)
  expect_error(.Call(TAVO:::`_TAVO_lmc_solve`, L, B[1:10, ]),
               "the factor must be n x n and the right-hand sides n x m, n = 300", fixed = TRUE)
})

test_that("cross-validation equals gstat.cv(): one variable or all left out, by site or by folds", {
  skip_if_not_installed("gstat")
  skip_if_not_installed("sp")
  data("jura", package = "gstat", envir = environment())
  heterotopic <- jura_heterotopic()
  set.seed(3)
  folds <- sample(10, nrow(jura.pred), replace = TRUE)
  ni_folds <- sample(7, sum(!is.na(heterotopic$Ni)), replace = TRUE)
  # gstat.cv()'s all.residuals reads every variable at the rows of the first
  # one's data: homotopic data only
  cases <- list(
    list(data = jura.pred, variable = "Cd", remove.all = FALSE, nfold = NULL, all = FALSE),
    list(data = jura.pred, variable = "Cd", remove.all = TRUE, nfold = NULL, all = FALSE),
    list(data = heterotopic, variable = "Cd", remove.all = FALSE, nfold = NULL, all = FALSE),
    list(data = heterotopic, variable = "Ni", remove.all = TRUE, nfold = NULL, all = FALSE),
    list(data = heterotopic, variable = "Ni", remove.all = FALSE, nfold = ni_folds, all = FALSE),
    list(data = jura.pred, variable = "Ni", remove.all = TRUE, nfold = folds, all = TRUE),
    list(data = jura.pred, variable = "Cd", remove.all = FALSE, nfold = folds, all = TRUE))
  for (case in cases) {
    label <- paste(case$variable, case$remove.all, length(case$nfold), case$all)
    fit <- tavo_fit(cbind(Cd, Ni) ~ 1, case$data, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2,
                    fixed = TRUE)
    # gstat.cv() predicts its first variable
    order <- c(case$variable, setdiff(fit$variables, case$variable))
    lmc <- fit$lmc
    lmc$sills <- lmc$sills[order, order, , drop = FALSE]
    lmc$nugget <- lmc$nugget[order, order]
    g <- gstat_lmc(fit$formulas[order], case$data, ~ Xloc + Yloc, lmc)
    n <- sum(!is.na(case$data[[case$variable]]))
    capture.output(want <- gstat::gstat.cv(g, nfold = if (is.null(case$nfold)) n else case$nfold,
                                           remove.all = case$remove.all, verbose = FALSE))
    got <- tavo_cv(fit, variable = case$variable, remove.all = case$remove.all, nfold = case$nfold,
                   all.residuals = case$all)
    expect_s3_class(got, "tavo_cv")
    expect_equal(got$pred, want[[paste0(case$variable, ".pred")]], tolerance = 1e-8, label = label)
    expect_equal(got$se^2, want[[paste0(case$variable, ".var")]], tolerance = 1e-8, label = label)
    expect_equal(got$zscore, want$zscore, tolerance = 1e-8, label = label)
    if (case$all) {
      capture.output(all <- gstat::gstat.cv(g, nfold = case$nfold, remove.all = case$remove.all,
                                            all.residuals = TRUE, verbose = FALSE))
      for (v in fit$variables) {
        expect_equal(got[[paste0(v, ".residual")]], all[[v]], tolerance = 1e-8, label = label)
      }
    }
  }
  # heterotopic: Ni is not measured at the places of half of Cd's observations
  all <- tavo_cv(fit <- tavo_fit(cbind(Cd, Ni) ~ 1, heterotopic, ~ Xloc + Yloc, cov = lmc_cov(),
                                 nugget = N2, fixed = TRUE), all.residuals = TRUE)
  expect_identical(is.na(all$Ni.residual), is.na(heterotopic$Ni))
  expect_identical(all$Ni.residual[!is.na(heterotopic$Ni)], rep(0, sum(!is.na(heterotopic$Ni))))
  expect_equal(all$Cd.residual, all$residual, tolerance = 0)
  expect_error(tavo_cv(fit, variable = "Zn"), "tavo_cv(): variable must be one of Cd, Ni",
               fixed = TRUE)
  expect_error(tavo_cv(fit, nfold = 1:3),
               "`nfold` must be one number of folds or 259 fold labels, one per observation, not 3 numbers",
               fixed = TRUE)
  expect_error(tavo_cv(fit, leave_out = "location"),
               "tavo_cv(): a fit of several variables leaves out sites, one at a time or in `nfold` folds: drop leave_out",
               fixed = TRUE)
  expect_error(tavo_cv(fit, trend = "local"),
               "tavo_cv(): a fit of several variables is cokriged globally: drop trend", fixed = TRUE)
})

test_that("cosimulation: the draws' covariances are the model's; conditional draws honour the data", {
  d <- jura_heterotopic()
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc,
                  cov = tavo_cov("spherical", sill = S1, range = 1.2), nugget = N2, fixed = TRUE)
  new <- data.frame(Xloc = c(1, 1.3, 4), Yloc = c(1, 1.2, 3))
  free <- simulate(fit, 4000, seed = 1, newdata = new, conditional = FALSE)
  draws <- rbind(as.matrix(free[grep("^Cd.sim", names(free))]),
                 as.matrix(free[grep("^Ni.sim", names(free))]))
  model <- TAVO:::.lmc_matrix(fit$lmc, as.matrix(new[c(1:3, 1:3), ]), rep(1:2, each = 3))
  scale <- sqrt(outer(diag(model), diag(model)))
  # 4000 draws: correlations within about 4 standard errors (1 / sqrt(4000))
  expect_lt(max(abs(stats::cov(t(draws)) - model) / scale), 0.07)
  expect_equal(rowMeans(draws), unname(c(rep(TAVO:::.cokriging_system(fit)$beta[1], 3),
                                         rep(TAVO:::.cokriging_system(fit)$beta[2], 3))),
               tolerance = 0.05)
  expect_identical(simulate(fit, 3, seed = 7, newdata = new), simulate(fit, 3, seed = 7, newdata = new))
  # conditional: at a site where Cd and Ni were measured, every draw is the
  # data (to the 1e-10 of the diagonal that makes the coincident draws' factor exist)
  site <- which(!is.na(d$Ni))[1]
  at <- simulate(fit, 5, seed = 2, newdata = d[site, c("Xloc", "Yloc")])
  expect_equal(unlist(at[grep("^Cd.sim", names(at))], use.names = FALSE), rep(d$Cd[site], 5),
               tolerance = 1e-3)
  expect_equal(unlist(at[grep("^Ni.sim", names(at))], use.names = FALSE), rep(d$Ni[site], 5),
               tolerance = 1e-3)
  cond <- simulate(fit, 4000, seed = 3, newdata = new)
  pred <- predict(fit, new, covariances = TRUE)
  cd <- as.matrix(cond[grep("^Cd.sim", names(cond))])
  ni <- as.matrix(cond[grep("^Ni.sim", names(cond))])
  expect_equal(rowMeans(cd), pred$Cd.pred, tolerance = 0.02)
  expect_equal(apply(ni, 1, stats::sd), pred$Ni.se, tolerance = 0.05)
  expect_lt(abs(stats::cov(cd[1, ], ni[1, ]) - pred$cov.Cd.Ni[1]) / (pred$Cd.se[1] * pred$Ni.se[1]),
            0.07)
})

test_that("cokriging a stars or terra grid gives a grid of the same class", {
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  d <- jura_heterotopic()
  fit <- tavo_fit(cbind(Cd, Ni) ~ 1, d, ~ Xloc + Yloc, cov = lmc_cov(), nugget = N2, fixed = TRUE)
  grid <- expand.grid(x = seq(0.5, 4.5, by = 0.5), y = seq(0.5, 5, by = 0.5))
  grid$z <- 1
  cells <- predict(fit, grid, coords = c("x", "y"))
  stars_out <- predict(fit, stars::st_as_stars(grid, dims = c("x", "y")))
  expect_s3_class(stars_out, "stars")
  expect_equal(names(stars_out), c("Cd.pred", "Cd.se", "Ni.pred", "Ni.se"))
  expect_equal(sort(as.vector(stars_out$Ni.se)), sort(cells$Ni.se), tolerance = 1e-12)
  raster <- terra::rast(grid, type = "xyz")
  terra_out <- predict(fit, raster)
  expect_s4_class(terra_out, "SpatRaster")
  expect_equal(sort(terra::values(terra_out)[, "Cd.pred"]), sort(cells$Cd.pred), tolerance = 1e-12)
})
