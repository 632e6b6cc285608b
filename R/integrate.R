#' Kernel integration over an interval
#'
#' Integrates a kernel \eqn{k(x, y)} written in R over an interval \eqn{[a, b]}
#' by a fixed rule of \eqn{\nu} equally spaced nodes
#' \eqn{x_j = a + j h}, \eqn{j = 0, 1, \dots}, with step
#' \eqn{h = (b - a) / (\nu - 1)}:
#' \deqn{\mathtt{integrate\_kernel} = \sum_{i}\sum_{j} k(x_j, x_i)\, h^2
#'   \approx \int_a^b\!\!\int_a^b k(s, t)\, ds\, dt}{integrate_kernel = sum_i sum_j k(x_j, x_i) h^2}
#' \deqn{\mathtt{vector\_integrate\_kernel}_k = \sum_{j} k(p_k, x_j)\, h
#'   \approx \int_a^b k(p_k, t)\, dt}{vector_integrate_kernel[k] = sum_j k(p_k, x_j) h}
#'
#' Every node carries the full weight \eqn{h}, the two end nodes included:
#' this is a rectangle sum, not the trapezoidal rule, so the weights add up
#' to \eqn{N h = N (b - a) / (N - 1)} for \eqn{N} nodes rather than to
#' \eqn{b - a}. With `kernel = function(x, y) 1` on \eqn{[0, 1]} and 3 nodes
#' the double integral is 2.25 and every single integral 1.5.
#'
#' `nodes` is used as given, without rounding or checks. The nodes are
#' \eqn{x_j} for every whole \eqn{j \ge 0} with \eqn{j < \nu}, so a fractional
#' `nodes` such as 2.5 gives 3 nodes with the last one beyond `upper`. When
#' `nodes` is not positive or is `NaN` there are no nodes: the results are 0
#' and the kernel is never called. With `nodes = 1` the step is infinite and
#' the result is not a finite number. A reversed interval (`upper < lower`)
#' gives a negative step: the single integrals change sign, the double
#' integral does not.
#'
#' The kernel is called with two numbers (numeric vectors of length 1) and
#' must return one number; it is evaluated in the global environment, once
#' per pair and in a fixed order: for the double integral the first argument
#' runs fastest, \eqn{(x_0, x_0), (x_1, x_0), \dots, (x_0, x_1), \dots}, every
#' ordered pair being evaluated (no symmetry is assumed); for the single
#' integrals all nodes of `points[1]` come first, then those of `points[2]`,
#' and so on.
#'
#' @param kernel an R function of two numbers returning one number.
#' @param points numeric vector of the fixed first arguments \eqn{p_k} (a
#'   matrix is read column by column).
#' @param lower,upper the ends \eqn{a} and \eqn{b} of the interval, single
#'   numbers.
#' @param nodes the number of nodes \eqn{\nu}, a single number.
#' @return `integrate_kernel()`: a single number. `vector_integrate_kernel()`:
#'   a numeric matrix of `length(points)` rows and one column, row \eqn{k}
#'   holding the integral for `points[k]`.
#' @section Errors:
#' An error in the kernel stops the computation with "Evaluation error: "
#' followed by the kernel's own message and "."; an interrupt stops it as an
#' interrupt. A kernel value that is not one number fails with "Expecting a
#' single value: \[extent=2\]." (for two numbers; the length given) or "Not
#' compatible with requested type: \[type=character; target=double\]." (for a
#' string; the type given). A `kernel` that is not a function fails with
#' "Cannot convert object to a function: \[type=double; target=CLOSXP,
#' SPECIALSXP, or BUILTINSXP\]." (for a number), and `lower`, `upper` or
#' `nodes` of a length other than 1 with "Expecting a single value:
#' \[extent=2\]." and the like, both before the kernel is called.
#' @seealso [list_integrate_kernel()] for a table of kernels, one per input
#'   dimension.
#' @examples
#' gauss <- function(x, y) gaussian_kernel(x - y, 1, 0.5)
#' integrate_kernel(gauss, 0, 1, 21)
#' vector_integrate_kernel(gauss, c(0, 0.5, 1), 0, 1, 21)
#'
#' # The end nodes carry full weight: 9 * 0.5^2 and 3 * 0.5
#' one <- function(x, y) 1
#' integrate_kernel(one, 0, 1, 3)
#' vector_integrate_kernel(one, 0.3, 0, 1, 3)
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
#' For a model of \eqn{d} input dimensions, each with its own one-dimensional
#' kernel \eqn{k_m} and interval \eqn{[a_m, b_m]}, computes the integrals that
#' [Kanova()] needs, with the node rule of [integrate_kernel()]:
#' \deqn{I_m(k) = \sum_j k_m(x_{km}, t_j)\, h_m,\qquad
#'   \alpha_m = \sum_i\sum_j k_m(t_j, t_i)\, h_m^2}{I_m(k) = sum_j k_m(x[k, m], t_j) h_m,  alpha_m = sum_i sum_j k_m(t_j, t_i) h_m^2}
#' where \eqn{t_j} are the nodes of dimension \eqn{m} and \eqn{x_{km}}{x[k, m]} is
#' `points[k, m]`.
#'
#' The table is read by position, one row per dimension; column names are
#' ignored, and so are columns after the fourth:
#'
#' | column | content |
#' |---|---|
#' | 1 | the name of the kernel, an R function of two numbers (character; see below) |
#' | 2 | the lower end \eqn{a_m} (numeric, integer or logical) |
#' | 3 | the upper end \eqn{b_m} |
#' | 4 | the number of nodes \eqn{\nu_m}, used unrounded as in [integrate_kernel()] |
#'
#' A factor in column 1 gives its labels, other atomic columns are converted
#' with `as.character()`. Each row looks its function up by name, afresh, as R finds a function from
#' the global environment along the search path (bindings that are not
#' functions are passed over). Rows run one after the other; row \eqn{m}
#' makes all its single integrals, point by point, before its double
#' integral. A row whose node count is not positive gives zeros without
#' calling its kernel, though its name must still name a function.
#'
#' @param kernel_table a data frame of at least four columns, one row per
#'   input dimension (see Details); other objects are converted with
#'   `as.data.frame()`.
#' @param points numeric matrix of \eqn{n} points, one per row, with at least
#'   one column per row of `kernel_table`: column \eqn{m} holds the
#'   coordinates along dimension \eqn{m}. Further columns are ignored.
#' @return A list of two elements, the form that [Kanova()] takes:
#'   \describe{
#'   \item{`integral`}{an \eqn{n \times d}{n x d} numeric matrix,
#'     `integral[k, m]` = \eqn{I_m(k)}.}
#'   \item{`alpha`}{a \eqn{d \times 1}{d x 1} numeric matrix of the double
#'     integrals \eqn{\alpha_m}.}
#'   }
#' @section Errors:
#' All of these are raised before any kernel is called:
#' * a table of fewer than four columns: "list_integrate_kernel():
#'   kernel_table needs 4 columns (kernel name, lower end, upper end, number
#'   of nodes), not 3" (for three);
#' * a column 2, 3 or 4 that cannot be read as numbers: "Not compatible with
#'   requested type: \[type=character; target=double\]." (for strings; the
#'   type given);
#' * a column 1 that is not atomic (a list, say): "Not compatible with STRSXP:
#'   \[type=list\].".
#'
#' A name that no function has fails with R's own `could not find function
#' "name"` when its row is reached; `points` with fewer columns than the
#' table has rows fails with "Mat::col(): index out of bounds" at the first
#' row without a column. Kernel errors and interrupts end the call as in
#' [integrate_kernel()].
#' @seealso [Kanova()], which takes this list.
#' @inherit Kanova examples
#' @export
list_integrate_kernel <- function(kernel_table, points) {
  .Call(`_TAVO_list_integrate_kernel`, kernel_table, points)
}

#' Kernel ANOVA decomposition
#'
#' Builds, for \eqn{n} points in \eqn{d} input dimensions, the zero-mean
#' kernel matrices of every dimension and the ANOVA kernel matrix:
#' \deqn{\Gamma_m(i, j) = k_m(x_{im}, x_{jm}) - \frac{I_m(i)\, I_m(j)}{\alpha_m},
#'   \qquad K(i, j) = \prod_{m} \bigl(1 + \Gamma_m(i, j)\bigr)}{Gamma_m(i, j) = k_m(x[i, m], x[j, m]) - I_m(i) I_m(j) / alpha_m,   K(i, j) = prod_m (1 + Gamma_m(i, j))}
#' where \eqn{k_m} is the kernel of dimension \eqn{m}, \eqn{I_m(i)} its single
#' integral at \eqn{x_{im}}{x[i, m]} and \eqn{\alpha_m} its double integral, as
#' [list_integrate_kernel()] computes them. With exact integrals each
#' \eqn{\Gamma_m(x, \cdot)}{Gamma_m(x, .)} integrates to zero over its interval, and
#' expanding the product gives one term per set of dimensions.
#'
#' Only the upper triangle is evaluated: for each dimension the kernel is
#' called for the pairs \eqn{i \le j}, row by row, always with the point of
#' the smaller index first, and the values are mirrored. So both matrices are
#' symmetric even for a kernel that is not, and each dimension costs
#' \eqn{n(n + 1)/2} kernel calls. Each dimension looks its kernel up by name,
#' afresh, as [list_integrate_kernel()] does. With no dimensions (\eqn{d = 0})
#' `Kanova` is the matrix of ones.
#'
#' @param kernel_table a data frame whose first column names the kernel of
#'   each dimension, one row per dimension (a factor gives its labels). Other
#'   columns are not read, so the table given to [list_integrate_kernel()]
#'   serves unchanged.
#' @param integrals a list read by position: element 1 an \eqn{n \times d}{n x
#'   d} matrix of single integrals \eqn{I_m(i)}, element 2 the \eqn{d} double
#'   integrals \eqn{\alpha_m} (any shape). The result of
#'   [list_integrate_kernel()] for the same table and points fits exactly;
#'   further elements are ignored.
#' @param points numeric matrix of \eqn{n} points, one per row, with at least
#'   \eqn{d} columns (further columns are ignored).
#' @return A list of two elements:
#'   \describe{
#'   \item{`Gamma`}{an \eqn{n \times n \times d}{n x n x d} array, slice
#'     \eqn{m} being \eqn{\Gamma_m}; it is the `cov_cube` that [Tavovar()]
#'     takes.}
#'   \item{`Kanova`}{the \eqn{n \times n}{n x n} matrix \eqn{K}.}
#'   }
#' @section Errors:
#' Raised before any kernel is called:
#' * a table without columns: "Kanova(): kernel_table has no columns; column
#'   1 must name the kernels";
#' * an `integrals` list of fewer than two elements: "Kanova(): integrals
#'   needs 2 elements (the single integrals, then the double integrals), not
#'   1" (for one);
#' * element 1 of `integrals` not a matrix: "Not a matrix."; an element that
#'   cannot be read as numbers: "Not compatible with requested type:
#'   \[type=character; target=double\]." (for strings; the type given); a
#'   column 1 that is not atomic: "Not compatible with STRSXP: \[type=list\]."
#'   (for a list).
#'
#' A name that no function has fails with R's own `could not find function
#' "name"` when its dimension is reached. `points` with fewer than \eqn{d}
#' columns, or integrals too small for the points and the table, fail with
#' "Mat::operator(): index out of bounds". Kernel errors and interrupts end
#' the call as in [integrate_kernel()].
#' @examples
#' # Kernels are found by name from the global environment.
#' gauss <- function(x, y) gaussian_kernel(x - y, 1, 0.5)
#' expo <- function(x, y) exp_kernel(abs(x - y), 1, 0.3)
#' table <- data.frame(kernel = c("gauss", "expo", "gauss"),
#'                     lower = 0, upper = 1, nodes = 11)
#' points <- matrix(c(0.1, 0.5, 0.9,
#'                    0.2, 0.4, 0.6,
#'                    0.7, 0.3, 0.5), ncol = 3, byrow = TRUE)
#' integrals <- list_integrate_kernel(table, points)
#' integrals$alpha
#' anova <- Kanova(table, integrals, points)
#' dim(anova$Gamma)
#' anova$Kanova
#' @export
Kanova <- function(kernel_table, integrals, points) {
  .Call(`_TAVO_Kanova`, kernel_table, integrals, points)
}
