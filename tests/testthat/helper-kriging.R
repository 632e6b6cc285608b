# Fitted models with given parameters for the prediction and cross-validation
# tests, built by the fit constructor as tavo_fit() builds them.
kriging_fit <- function(formula, data, coords = ~ x + y, sill = 1, range = 1, nugget = 0,
                        model = "exponential", mean = NULL) {
  input <- TAVO:::.spatial_input(data, coords)
  tt <- terms(formula)
  frame <- model.frame(tt, input$df)
  y <- as.numeric(model.response(frame))
  X <- if (is.null(mean)) model.matrix(tt, frame) else matrix(0, length(y), 0)
  cov <- tavo_cov(model, sill, range)
  TAVO:::new_tavo_fit(
    call = NULL, formula = formula, terms = delete.response(tt),
    xlevels = .getXlevels(tt, frame), contrasts = NULL, coords = input$coords,
    points = input$points, y = y, X = X, mean = mean, cov = cov, nugget = nugget,
    params = TAVO:::.cov_params(cov, nugget), beta = NULL, method = "fixed", loglik = NA_real_,
    df = 0L, optim = NULL, fixed = c(sill = sill, range = range, nugget = nugget),
    input = input[c("kind", "crs", "geographic", "coords")])
}

meuse_data <- function() {
  meuse <- meuse.grid <- NULL
  data(meuse, package = "sp", envir = environment())
  data(meuse.grid, package = "sp", envir = environment())
  list(sites = meuse, grid = meuse.grid)
}

# gstat's objects of the same data
meuse_sp <- function(m) {
  sites <- m$sites
  grid <- m$grid
  sp::coordinates(sites) <- ~ x + y
  sp::coordinates(grid) <- ~ x + y
  list(sites = sites, grid = grid)
}

# A draw of a Gaussian field of `truth` (anisotropic, say) at n uniform
# points of the unit square, with a nugget: the fixture of the anisotropy fits.
gaussian_field <- function(truth, n, nugget, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n), y = runif(n))
  C <- Kov(as.matrix(d), as.matrix(d), truth, TRUE) + diag(nugget, n)
  d$z <- drop(t(chol(C)) %*% rnorm(n))
  d
}
