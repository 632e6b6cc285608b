#' Empirical cumulative semivariogram
#'
#' Forms every pair of points \eqn{(a, b)}, \eqn{a \le b}{a <= b}, each point
#' paired with itself included, asks the R function `distance_fn` for the
#' distance of each pair, and averages the squared differences of the values
#' over the pairs taken in order of increasing distance:
#' \deqn{\gamma_k = \frac{1}{2(k + 1)} \sum_{m = 0}^{k} (z_{a_m} - z_{b_m})^2,}{gamma[k] = sum((z[a[m]] - z[b[m]])^2, m = 0..k) / (2 (k + 1)),}
#' where \eqn{(a_m, b_m)}{(a[m], b[m])} is the pair with the \eqn{m}-th
#' smallest distance (counting from 0). So \eqn{\gamma_k}{gamma[k]}, element
#' `k + 1` of the result, is the semivariance over the \eqn{k + 1} closest
#' pairs; there is no binning into distance classes, and the distance can be
#' any metric or dissimilarity.
#'
#' For `n` points there are \eqn{N = n(n + 1)/2}{N = n (n + 1) / 2} pairs. They
#' are visited, and `distance_fn` is called, in the order
#' \eqn{(0, 0), (0, 1), \dots, (0, n - 1), (1, 1), \dots, (n - 1, n - 1)}{(0, 0), (0, 1), ..., (0, n - 1), (1, 1), ..., (n - 1, n - 1)}
#' ("pair order"); the pair \eqn{(a, b)} has position
#' \eqn{a n - a(a - 1)/2 + b - a}{a n - a (a - 1) / 2 + b - a}. Each call
#' receives two new one-row matrices, row `a + 1` of `coordinates` first and
#' row `b + 1` second, is evaluated in the global environment and must return
#' one number, read as by [Kov()].
#'
#' Pairs at equal distances keep their pair order. Distances that are `NaN` or
#' `NA` come after all others, in pair order. Since every point is paired with
#' itself, a distance that is 0 for a point and itself puts those `n` pairs
#' first, and the first `n` entries of `"variogram"` are 0.
#'
#' @section Errors:
#' * `coordinates` with no rows: "Mat::operator(): index out of bounds",
#'   without any call of `distance_fn`.
#' * `values` with fewer rows than `coordinates`, or without a column:
#'   "Mat::operator(): index out of bounds" at the first pair that needs a
#'   missing value, after that pair's call.
#' * More than 46340 points (the pair count must fit a 32-bit integer):
#'   "variogram(): coordinates has 46341 rows, but at most 46340 points are
#'   supported (the pair count must fit a 32-bit integer)", before any call.
#' * Failures of `distance_fn` are those of the kernel of [Kov()]:
#'   "Evaluation error: bad point." for `stop("bad point")`, "Expecting a
#'   single value: \[extent=2\]." for two numbers, and so on; an interrupt
#'   is handed back to R.
#'
#' @param values numeric matrix with one row per point; only its first column
#'   is read (the observed value \eqn{z_a} in row \eqn{a}).
#' @param coordinates numeric matrix, one point per row; its number of rows is
#'   the number of points.
#' @param distance_fn an R function of two points (one-row matrices) returning
#'   one number.
#' @return A list of three elements, each of length \eqn{N}:
#'   \describe{
#'   \item{`variogram`}{an \eqn{N \times 1}{N x 1} matrix: element `k` is the
#'     semivariance over the `k` closest pairs.}
#'   \item{`distance`}{an \eqn{N \times 1}{N x 1} matrix of the distances, in
#'     pair order (not sorted).}
#'   \item{`sort`}{an integer vector of 0-based pair positions in order of
#'     increasing distance: `distance[sort + 1]` is sorted, and
#'     `variogram[k]` belongs to the distance `distance[sort[k] + 1]`.}
#'   }
#' @examples
#' # Two points at 0 and 2 with values 1 and 3: pairs (0,0), (0,1), (1,1)
#' v <- cumulative_variogram(matrix(c(1, 3)), matrix(c(0, 2)), function(x, y) abs(x - y)[1])
#' v$distance    # 0 2 0
#' v$sort        # 0 2 1
#' v$variogram   # 0 0 2/3
#'
#' # Twenty random points in the plane, Euclidean distance
#' set.seed(1)
#' xy <- matrix(runif(40), ncol = 2)
#' z <- matrix(xy[, 1] + rnorm(20, sd = 0.1))
#' v <- cumulative_variogram(z, xy, function(x, y) sqrt(sum((x - y)^2)))
#' plot(v$distance[v$sort + 1], v$variogram, type = "l",
#'      xlab = "distance", ylab = "cumulative semivariance")
#' @export
cumulative_variogram <- function(values, coordinates, distance_fn) {
  .Call(`_TAVO_variogram`, values, coordinates, distance_fn)
}
