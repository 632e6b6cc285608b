#' Kernel integration over an interval
#'
#' (documentation to be written)
#'
#' @param kernel an R function of two numbers.
#' @param points numeric vector.
#' @param lower,upper,nodes numbers.
#' @return A number, or a one-column matrix.
#' @name integrate_kernel
NULL

#' @rdname integrate_kernel
#' @export
integrate_kernel <- function(kernel, lower, upper, nodes) {
  .Call(`_TAVO_integrate_kernel`, kernel, lower, upper, nodes)
}

#' @rdname integrate_kernel
#' @export
vector_integrate_kernel <- function(kernel, points, lower, upper, nodes) {
  .Call(`_TAVO_vector_integrate_kernel`, kernel, points, lower, upper, nodes)
}

#' Integrals of a table of kernels
#'
#' (documentation to be written)
#'
#' @param kernel_table data frame: kernel name, lower, upper, nodes.
#' @param points numeric matrix, one column per row of the table.
#' @return A list with elements "integral" and "alpha".
#' @export
list_integrate_kernel <- function(kernel_table, points) {
  .Call(`_TAVO_list_integrate_kernel`, kernel_table, points)
}

#' Kernel ANOVA decomposition
#'
#' (documentation to be written)
#'
#' @param kernel_table data frame whose first column names the kernels.
#' @param integrals the list returned by [list_integrate_kernel()].
#' @param points numeric matrix.
#' @return A list with elements "Gamma" and "Kanova".
#' @export
Kanova <- function(kernel_table, integrals, points) {
  .Call(`_TAVO_Kanova`, kernel_table, integrals, points)
}
