#' Prediction variance and index over the slices of a cube
#'
#' @description
#' Quadratic forms \eqn{w^\top V w}{t(w) V w} of a weight vector with a
#' matrix built element by element from the slices \eqn{C_1, \dots, C_d}{C_1, ..., C_d}
#' of a cube of `n` x `n` matrices (\eqn{\circ}{o} is the element-wise
#' product, \eqn{1} the matrix of ones):
#'
#' * `Tavovar`: \eqn{V = (1 + C_1) \circ \dots \circ (1 + C_d) - 1}{V = (1 + C_1) o ... o (1 + C_d) - 1},
#'   which is the sum over all non-empty sets of slices of their element-wise
#'   products;
#' * `Tavoidx`: \eqn{V = C_{s_1} \circ \dots \circ C_{s_r}}{V = C_s1 o ... o C_sr}
#'   for the slices listed in `slice_index` (the matrix of ones when the list
#'   is empty; a slice listed twice enters twice).
#'
#' @details
#' So `Tavovar` is the total of `Tavoidx` over all non-empty sets of slices.
#' For the cube `Gamma` of zero-mean kernel matrices that [Kanova()] returns,
#' the matrix of `Tavovar` is the `Kanova` matrix of the same call minus one,
#' and `Tavoidx` gives the term of the listed input dimensions. The slices
#' are combined as they stand, without any test of symmetry or positivity.
#'
#' @param weights the `n` weights \eqn{w}, one per data point (a matrix is
#'   read column by column).
#' @param slice_index slice numbers counted from 1, in any order and possibly
#'   repeated. A number that is not whole selects the slice of its integer
#'   part (`t - 1` is truncated toward zero, so 1.7 and 0.5 select the first
#'   slice).
#' @param points a matrix with one row per data point; only its number of
#'   rows, `n`, is read.
#' @param cov_cube an `n` x `n` x `d` numeric array.
#' @return A single number.
#' @section Errors:
#' * "Cube::slice(): index out of bounds" (`Tavoidx`): an entry of
#'   `slice_index` that selects no slice (below 1, at least `d + 1`, `NaN`
#'   or infinite).
#' * "addition: incompatible matrix dimensions: 3x3 and 3x2" and the like
#'   (`Tavovar`): slices that are not square.
#' * "element-wise multiplication: incompatible matrix dimensions: ..."
#'   (`Tavoidx`): a selected slice that is not `n` x `n`.
#' * "matrix multiplication: incompatible matrix dimensions: 1x4 and 3x3"
#'   and the like: `weights` not of length `n`.
#' * "Mat::init(): requested size is too large": `n` above 65535.
#'
#' These messages are also printed to the console, preceded by "error: ".
#' @examples
#' set.seed(1)
#' w <- runif(4)
#' C <- array(rnorm(4 * 4 * 2), c(4, 4, 2))   # two 4 x 4 slices
#' X <- matrix(0, 4, 1)                       # four data points
#' Tavovar(w, C)
#' Tavoidx(w, 1, X, C) + Tavoidx(w, 2, X, C) + Tavoidx(w, c(1, 2), X, C)  # the same
#' Tavoidx(w, numeric(0), X, C)               # sum(w)^2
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
