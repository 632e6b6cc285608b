#' TAVO: kernels, kriging and kernel ANOVA with a compiled core
#'
#' (overview to be written)
#'
#' @keywords internal
#' @useDynLib TAVO, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
