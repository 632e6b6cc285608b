#' Prediction variance and index over the slices of a cube
#'
#' (documentation to be written)
#'
#' @param weights numeric vector.
#' @param slice_index numeric vector of 1-based slice numbers.
#' @param points numeric matrix; only its number of rows is read.
#' @param cov_cube numeric array of three dimensions.
#' @return A number.
#' @name Tavovar
NULL

#' @rdname Tavovar
#' @export
Tavovar <- function(weights, cov_cube) {
  .Call(`_TAVO_Tavovar`, weights, cov_cube)
}

#' @rdname Tavovar
#' @export
Tavoidx <- function(weights, slice_index, points, cov_cube) {
  .Call(`_TAVO_Tavoidx`, weights, slice_index, points, cov_cube)
}
