#' TAVO: geostatistical modelling, kriging and kernel ANOVA with a compiled core
#'
#' TAVO fits spatial covariance models and predicts with them: kriging with
#' standard errors at points, on grids and over blocks, cross-validation,
#' simulation and Sobol indices, computed in C++ over all cores. Data frames,
#' sf, sp, stars and terra objects go in, and the same class comes out.
#'
#' @section A modelling workflow:
#' 1. [tavo_variogram()]: the binned empirical variogram of the data (or of
#'    the residuals of a trend), to choose a covariance model ([tavo_cov()]).
#' 2. [tavo_fit()]: the trend and the covariance parameters, by REML, ML or
#'    weighted least squares; `print()`, `summary()`, `coef()`, `logLik()`.
#' 3. [predict()][predict.tavo_fit]: kriging predictions and standard errors
#'    at points, on stars or terra grids, as block means or over polygons,
#'    globally or in local neighbourhoods.
#' 4. [tavo_cv()]: leave-one-out or k-fold cross-validation of the model.
#' 5. `plot()`: the variogram with the fitted model; the maps of
#'    `predict()` and `tavo_cv()` with the plot methods of their class.
#'
#' @section The engine's kriging, step by step:
#' 1. [cumulative_variogram()]: the cumulative empirical semivariogram of your data,
#'    with any distance written in R, to choose a covariance model.
#' 2. Closed-form kernels of a distance ([exp_kernel()], [gaussian_kernel()],
#'    [spherical_kernel()], [matern_kernel()] and the others on
#'    [distance_kernels]) or of two vectors ([linear_kernel()],
#'    [polynomial_kernel()]), to write the covariance function.
#' 3. [Kov()]: the covariance matrices among the data points and between
#'    data points and prediction points, from that R function.
#' 4. [Tavo()]: simple, ordinary or universal kriging, with the predictions,
#'    the weights and the inverse covariance.
#'
#' @section Kernel ANOVA:
#' 1. [integrate_kernel()], [vector_integrate_kernel()]: integrals of a
#'    kernel of two numbers by a rule of equally spaced nodes.
#' 2. [list_integrate_kernel()]: the integrals for a table of kernels, one
#'    per input dimension.
#' 3. [Kanova()]: the zero-mean kernel matrices of each dimension and the
#'    ANOVA kernel matrix.
#' 4. [Tavovar()], [Tavoidx()]: the total and the part of any set of inputs,
#'    as quadratic forms of a weight vector.
#'
#' @section Distances:
#' [weight_pow_dist()] computes a weighted power distance between two long
#' vectors on all cores (OpenMP; `OMP_NUM_THREADS` sets the threads).
#'
#' @section Errors:
#' Every failure is an ordinary R error, caught by `tryCatch(..., error =)`;
#' an error inside your R kernel comes back as "Evaluation error: " followed
#' by its message and "." (`stop("bad point")` gives "Evaluation error: bad
#' point."), and an interrupt (Ctrl-C) during a long computation stops it
#' cleanly. The package keeps no state between calls.
#'
#' See `vignette("TAVO")` for a complete analysis of the Meuse zinc data
#' and a kernel ANOVA example.
#'
#' @examplesIf requireNamespace("sp", quietly = TRUE)
#' data(meuse, package = "sp")
#' data(meuse.grid, package = "sp")
#' vg <- tavo_variogram(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
#' fit
#' plot(vg, fit)
#' map <- predict(fit, meuse.grid)
#' head(map[c("x", "y", "pred", "se")])
#' summary(tavo_cv(fit))
#'
#' @keywords internal
#' @useDynLib TAVO, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices hcl.colors
"_PACKAGE"
