#' TAVO: kernels, kriging and kernel ANOVA with a compiled core
#'
#' TAVO gives R the numerics of geostatistical interpolation and kernel
#' methods. You write the covariance kernel or the distance as an ordinary R
#' function of two points; TAVO calls it for every pair it needs and does the
#' linear algebra in C++ (Armadillo on R's BLAS and LAPACK).
#'
#' @section A kriging workflow:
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
#' @keywords internal
#' @useDynLib TAVO, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
