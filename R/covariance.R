#' Covariance matrix from a kernel written in R
#'
#' (documentation to be written)
#'
#' @param x_points,y_points numeric matrices, one point per row.
#' @param kernel an R function of two points.
#' @param symmetric logical flag.
#' @return A numeric matrix with `nrow(y_points)` rows and `nrow(x_points)` columns.
#' @export
Kov <- function(x_points, y_points, kernel, symmetric = FALSE) {
  .Call(`_TAVO_Kov`, x_points, y_points, kernel, symmetric)
}
