#' Best linear unbiased prediction (kriging)
#'
#' Predicts a field at `m` new points from observations at `n` data points,
#' in its simple (known zero mean), ordinary (unknown constant mean) or
#' universal (mean a linear combination of `p` trend functions) form, from
#' the covariances among the data points and between them and the new points.
#'
#' With \eqn{J} the inverse of the data covariance \eqn{K}, \eqn{k} the
#' data-to-prediction covariance, \eqn{G} and \eqn{g} the trend functions at
#' the data and at the prediction points and \eqn{1} a vector or matrix of
#' ones, the weights \eqn{L} and predictions \eqn{Z = L^\top Y}{Z = t(L) Y} are:
#'
#' | `type` | weights `L` |
#' |---|---|
#' | `"simple"` | \eqn{J k} |
#' | `"ordinary"` | \eqn{J (k + \alpha \tau)}{J (k + alpha tau)}, \eqn{\alpha = 1 / (1^\top J 1)}{alpha = 1 / sum(J)}, \eqn{\tau = 1 - 1 1^\top J k}{tau = 1 - 1 1' J k} |
#' | `"universal"` | \eqn{J (k + A \tau)}{J (k + A tau)}, \eqn{A = G^\top (G J G^\top)^{-1}}{A = t(G) (G J t(G))^-1}, \eqn{\tau = g - G J k}{tau = g - G J k} |
#'
#' The ordinary weights of each prediction point sum to one; the universal
#' weights reproduce the trend (\eqn{G L = g}). A trend of one row of ones
#' gives the ordinary prediction, no trend rows (`p = 0`) the simple one.
#' Each column of `data_values` is predicted separately.
#'
#' `inv_method` chooses how \eqn{J} is obtained from `data_cov`:
#'
#' * `"syminv"`: inverse of a symmetric positive-definite matrix by its
#'   Cholesky factor, read from the lower triangle only; \eqn{J} is exactly
#'   symmetric.
#' * `"inv"`: general inverse by LU factorisation.
#' * `"cholinv"`: \eqn{K = R^\top R}{K = t(R) R} with \eqn{R} upper
#'   triangular, read from the upper triangle only;
#'   \eqn{J = R^{-1} R^{-\top}}{J = R^-1 t(R^-1)}.
#' * `"ginv"`: `data_cov` already is the inverse (for example a generalised
#'   inverse computed in R) and is used unchanged and unchecked.
#'
#' The universal form inverts \eqn{G J G^\top}{G J t(G)} as a symmetric
#' positive-definite matrix whatever `inv_method` is. Strings are compared
#' exactly (`"Simple"` is not `"simple"`). The matrices are read in place;
#' the inversion is done once and returned.
#'
#' @param data_values the observed values, an `n` x `q` matrix (one row per
#'   data point; `n` is taken from its rows).
#' @param data_cov the `n` x `n` covariance matrix of the data points, for
#'   example `Kov(X, X, kernel, TRUE)`; with `inv_method = "ginv"` its inverse.
#' @param cross_cov the `n` x `m` covariance matrix between data point `i`
#'   (row) and prediction point `j` (column), for example `Kov(X0, X, kernel)`
#'   with the prediction points `X0`.
#' @param data_trend,pred_trend the `p` trend functions at the data points
#'   (`p` x `n`) and at the prediction points (`p` x `m`), one row per trend
#'   function. Read by `"universal"` only; any numeric matrix (such as
#'   `matrix(0, 0, 0)`) serves otherwise.
#' @param type `"simple"`, `"ordinary"` or `"universal"`; any other string is
#'   refused, naming the three (the routine `_TAVO_Tavo` itself returns an
#'   empty list for it once \eqn{J} has been computed).
#' @param inv_method `"syminv"` (the default), `"inv"`, `"cholinv"` or
#'   `"ginv"`.
#' @return A named list of numeric matrices:
#'   * `Z`, the `m` x `q` predictions;
#'   * `L`, the `n` x `m` weights (column `j` for prediction point `j`);
#'   * `J`, the `n` x `n` inverse used;
#'   * `"ordinary"` adds `alpha`, a number, and `tau`, `n` x `m` (all rows
#'     equal);
#'   * `"universal"` adds `A`, `n` x `p`, and `tau`, `p` x `m`.
#' @section Errors:
#' * "inv_sympd(): given matrix must be square sized", "inv(): given matrix
#'   must be square sized", "chol(): given matrix must be square sized": a
#'   `data_cov` that is not square.
#' * "inv_sympd(): matrix is singular or not positive definite" (`"syminv"`,
#'   or \eqn{G J G^\top}{G J t(G)} of `"universal"`), "chol(): decomposition
#'   failed" (`"cholinv"`), "inv(): matrix seems singular" (`"inv"`).
#' * "matrix multiplication: incompatible matrix dimensions: 3x3 and 4x2" and
#'   the like when the sizes of the matrices do not fit together, the
#'   operands' sizes (after transposition) in the order of the product;
#'   "subtraction: incompatible matrix dimensions: ..." when `pred_trend` is
#'   not `p` x `m`.
#' * "Mat::init(): requested size is too large" for a result of more than
#'   4294967295 elements.
#' * An `inv_method` other than the four strings is refused before anything
#'   is computed, and a `type` other than the three before that.
#' * A `data_cov` that is singular to working precision is refused by
#'   `"syminv"`, `"inv"` and `"cholinv"` alike, each with its own message
#'   above: one test for the three, LAPACK's LU estimate of the reciprocal
#'   condition number of the matrix as the method reads it (R's
#'   `rcond()`: the lower triangle mirrored for `"syminv"`, the upper one
#'   for `"cholinv"`) below `.Machine$double.eps`. It is made only when the
#'   method's own factorisation hints at it (its estimate below the square
#'   root of that), so a well-conditioned `data_cov` costs nothing more. A
#'   matrix with duplicated points and no nugget is such a case: its inverse
#'   would be meaningless. Matrices with non-finite entries are left to the
#'   factorisation, and `"ginv"` is not tested.
#'
#' The messages of the matrix library are also printed to the console,
#' preceded by "error: ".
#' @seealso [Kov()] for the covariance matrices.
#' @examples
#' set.seed(1)
#' X  <- matrix(runif(12), ncol = 2)            # 6 data points in the plane
#' X0 <- rbind(c(0.5, 0.5), c(0.1, 0.9))        # 2 prediction points
#' Y  <- matrix(sin(3 * X[, 1]) + X[, 2])       # one observed value per point
#' k  <- function(a, b) exp_kernel(sqrt(sum((a - b)^2)), 1, 0.5)
#' K  <- Kov(X, X, k, TRUE)                     # 6 x 6
#' k0 <- Kov(X0, X, k)                          # 6 x 2
#' none <- matrix(0, 0, 0)
#'
#' sk <- Tavo(Y, K, k0, none, none, "simple", "syminv")
#' sk$Z                                         # equals t(k0) %*% solve(K, Y)
#'
#' ok <- Tavo(Y, K, k0, none, none, "ordinary", "syminv")
#' colSums(ok$L)                                # 1 1
#'
#' # a linear trend in the first coordinate
#' G <- rbind(1, X[, 1]); g <- rbind(1, X0[, 1])
#' uk <- Tavo(Y, K, k0, G, g, "universal", "cholinv")
#' G %*% uk$L - g                               # zero up to rounding
#' @export
Tavo <- function(data_values, data_cov, cross_cov, data_trend, pred_trend, type,
                 inv_method = "syminv") {
  # a single string that is none of the three would silently compute nothing
  if (is.character(type) && length(type) == 1L &&
      !type %in% c("simple", "ordinary", "universal")) {
    .fail("Tavo()", sprintf('type must be "simple", "ordinary" or "universal", not "%s"', type))
  }
  .Call(`_TAVO_Tavo`, data_values, data_cov, cross_cov, data_trend, pred_trend, type, inv_method)
}
