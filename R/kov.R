#' Covariance matrix from a kernel written in R
#'
#' Builds the matrix of a kernel between two sets of points by calling the R
#' function `kernel` once for each pair of points that it needs:
#' \deqn{K_{ij} = k(x_j, y_i),}{K[i, j] = kernel(x_points[j, , drop = FALSE], y_points[i, , drop = FALSE]),}
#' so the result has one **row per point of `y_points`** and one **column per
#' point of `x_points`**. `Kov(X, X, k)` gives the covariance matrix of the
#' points `X`, and `Kov(P, X, k)` the covariances between data points `X`
#' (rows) and prediction points `P` (columns), the shapes that [Tavo()] takes.
#'
#' @section Covariance models:
#' With a model made by [tavo_cov()] as `kernel`, the whole matrix is computed
#' in compiled code without calling R, in parallel over OpenMP threads
#' ([tavo_threads()] sets how many), with the same shape, orientation and
#' modes as below and the values that calling the model from R for each pair
#' gives. The result is allocated once; nothing else of its size is. An
#' interrupt (Ctrl-C) stops the computation within a fraction of a second. On
#' a machine busy with other work, threads that wait actively for each other
#' cost more than they bring: fewer threads ([tavo_threads()]) or
#' `OMP_WAIT_POLICY=passive` in the environment R starts with are then faster.
#' The
#' model's own checks apply: both sets of points need the number of columns the
#' model takes (see [tavo_cov()]).
#'
#' @section Calling the kernel:
#' Each call receives two new one-row numeric matrices, the first a point of
#' `x_points` and the second a point of `y_points` (`1 x ncol(x_points)` and
#' `1 x ncol(y_points)`; the two numbers of columns need not agree). The
#' arguments are copies: whatever the kernel does with them changes nothing
#' else. The call is evaluated in the global environment, so the kernel needs
#' no name and may use anything visible from there, including other functions
#' of this package (a kernel may even call `Kov()` itself).
#'
#' The value must be a single number: a double, or an integer, logical,
#' complex (its real part) or raw value, which is converted; attributes are
#' ignored, so a `1 x 1` matrix such as `x %*% t(y)` is fine. `NA` and `NaN`
#' are stored like any other number. The kernel is never called more often
#' than stated below and its values are not checked for symmetry or sign.
#'
#' In the general mode (`symmetric = FALSE`) the kernel is called for every
#' pair, `nrow(y_points) * nrow(x_points)` times, row by row of the result
#' and, within a row, from the first column to the last.
#'
#' In the symmetric mode (`symmetric = TRUE`), meant for a set of points paired
#' with itself, only the upper triangle is computed, row by row and each row
#' from its diagonal entry: for \eqn{i \le j} the value
#' \eqn{k(x_i, y_j)}{kernel(x_points[i, ], y_points[j, ])} is stored at both
#' `[i, j]` and `[j, i]`. That takes \eqn{n(n + 1)/2}{n (n + 1) / 2} calls for
#' `n` points instead of \eqn{n^2}{n^2}. For a kernel that is not symmetric in
#' its two arguments the two modes differ above the diagonal.
#'
#' Warnings from the kernel do not stop the computation; R reports them as
#' usual. An interrupt (Ctrl-C) during a call stops the computation and is
#' handed back to R as an interrupt.
#'
#' @section Errors:
#' Every failure discards the partial matrix; the kernel calls made before it
#' stay done (their printing, assignments, random numbers).
#' * The kernel signals an error, or returns an error condition: "Evaluation
#'   error: " and the error's message, then "." (`stop("bad point")` gives
#'   "Evaluation error: bad point.").
#' * The kernel returns something of length other than 1: "Expecting a single
#'   value: \[extent=3\]." (with that length); something that is not a number,
#'   such as a string or a list: "Not compatible with requested type:
#'   \[type=character; target=double\].".
#' * `kernel` is not a function: "Cannot convert object to a function:
#'   \[type=double; target=CLOSXP, SPECIALSXP, or BUILTINSXP\]." (with its
#'   type), before any call.
#' * `x_points` or `y_points` is not a matrix: "Not a matrix.".
#' * In the symmetric mode, `x_points` with more rows than `y_points` (when
#'   `y_points` has any) is refused before any call: "Kov(): in symmetric mode
#'   x_points (3 rows) may not have more rows than y_points (2 rows)". With
#'   fewer rows, the computation fails where it runs out of points of
#'   `x_points`: at once with "Mat::row(): index out of bounds" when
#'   `x_points` has no rows, otherwise with "Mat::operator(): index out of
#'   bounds" after the first `nrow(x_points)` calls.
#'
#' Errors are R conditions of class `c(<C++ exception>, "C++Error", "error",
#' "condition")` whose call is the call of `Kov()`.
#'
#' @param x_points numeric matrix, one point per row: the columns of the
#'   result. Integer and logical matrices are accepted.
#' @param y_points numeric matrix, one point per row: the rows of the result.
#' @param kernel an R function of two points (each a one-row matrix) returning
#'   one number; any R function, primitives such as `max` included; or a
#'   covariance model made by [tavo_cov()], computed without calling R.
#' @param symmetric `FALSE` for the general mode, `TRUE` for the symmetric
#'   mode. `NA` and any non-zero number count as `TRUE`.
#' @return A numeric matrix with `nrow(y_points)` rows and `nrow(x_points)`
#'   columns. With no points in `y_points` (either mode) or in `x_points`
#'   (general mode) it is empty and the kernel is not called.
#' @seealso [tavo_cov()] for covariance models computed in compiled code,
#'   [cumulative_variogram()], the closed-form kernels such as [gaussian_kernel()].
#' @examples
#' X <- cbind(c(0, 1, 3), c(0, 0, 1))
#' gauss <- function(x, y) exp(-sum((x - y)^2))
#' K <- Kov(X, X, gauss, symmetric = TRUE)   # 6 calls
#' all.equal(K, Kov(X, X, gauss))            # 9 calls, same matrix
#'
#' # One row per data point, one column per prediction point
#' P <- rbind(c(0.5, 0), c(2, 2))
#' Kov(P, X, gauss)
#'
#' # A closed-form kernel of the distance inside the R kernel
#' Kov(X, X, function(x, y) exp_kernel(sqrt(sum((x - y)^2)), 2, 1.5), TRUE)
#'
#' # The same covariance as a model: no R call per entry
#' Kov(X, X, tavo_cov("exponential", 2, 1.5), TRUE)
#' @export
Kov <- function(x_points, y_points, kernel, symmetric = FALSE) {
  if (inherits(kernel, "tavo_cov")) {
    return(.Call(`_TAVO_cov_matrix`, x_points, y_points, .cov_params(kernel), symmetric))
  }
  .Call(`_TAVO_Kov`, x_points, y_points, kernel, symmetric)
}
