#' Empirical cumulative semivariogram
#'
#' (documentation to be written)
#'
#' @param values numeric matrix, one row per point; only the first column is read.
#' @param coordinates numeric matrix, one row per point.
#' @param distance_fn an R function of two points.
#' @return A list with elements "variogram", "distance" and "sort".
#' @export
variogram <- function(values, coordinates, distance_fn) {
  .Call(`_TAVO_variogram`, values, coordinates, distance_fn)
}
