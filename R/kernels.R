#' Inner-product kernels
#'
#' Kernels of two numeric vectors of the same length:
#' \deqn{\mathrm{linear}(x, y) = s \, x^\top y}{linear(x, y) = s * sum(x * y)}
#' \deqn{\mathrm{polynomial}(x, y) = (c_0 + s \, x^\top y)^d}{polynomial(x, y) = (c0 + s * sum(x * y))^d}
#'
#' @param x,y numeric vectors of equal length (matrices are read column by
#'   column). Integer and logical vectors are accepted.
#' @param scale the factor `s` of the inner product.
#' @param offset the constant `c0` added to the scaled inner product.
#' @param degree the exponent `d`; a negative base with a non-integral degree
#'   gives `NaN`, and `0^0` is 1.
#' @return A single number.
#' @section Errors:
#' Vectors of different lengths fail with "as_scalar(): incompatible
#' dimensions". Each number argument must have length 1 ("Expecting a single
#' value: \[extent=2\]." otherwise).
#' @examples
#' linear_kernel(1:3, 4:6, 2)              # 2 * 32 = 64
#' polynomial_kernel(1:3, 4:6, 1, 1, 2)    # (1 + 32)^2 = 1089
#' @export
linear_kernel <- function(x, y, scale) {
  .Call(`_TAVO_linear_kernel`, x, y, scale)
}

#' @rdname linear_kernel
#' @export
polynomial_kernel <- function(x, y, scale, offset, degree) {
  .Call(`_TAVO_polynomial_kernel`, x, y, scale, offset, degree)
}

#' Covariance kernels of a distance
#'
#' Closed-form kernels of one distance `h`, typically called from inside an R
#' kernel function handed to [Kov()] or [integrate_kernel()].
#'
#' The kernels and their values:
#'
#' | function | value |
#' |---|---|
#' | `square_kernel()` | \eqn{s h^2}{s h^2} |
#' | `triangular_kernel()` | \eqn{s \max(r - h, 0)}{s max(r - h, 0)} |
#' | `exp_kernel()` | \eqn{s e^{-h/r}}{s exp(-h/r)} |
#' | `gaussian_kernel()` | \eqn{s e^{-h^2/r}}{s exp(-h^2/r)} |
#' | `spherical_kernel()` | \eqn{s (1 - 1.5 h/r + 0.5 h^3/r^3)}{s (1 - 1.5 h/r + 0.5 h^3/r^3)} for \eqn{h < r}{h < r}, else 0 |
#' | `matern_kernel()` | \eqn{2\sigma^2 u^\nu K_\nu(2u) / \Gamma(\nu)}{2 sigma^2 u^nu K_nu(2u) / Gamma(nu)} for \eqn{u > 0}{u > 0}, else 1 |
#' | `multilog_kernel()` | \eqn{\log(h^2 + c^2)}{log(h^2 + c^2)} |
#' | `nat_cubic_spline_kernel()` | \eqn{(h^2 + c^2)^{2/3}}{(h^2 + c^2)^(2/3)} |
#' | `thin_plate_kernel()` | \eqn{(h^2 + c^2) \log(h^2 + c^2)}{(h^2 + c^2) log(h^2 + c^2)} |
#'
#' `h` may be a numeric (or integer, or logical) vector, matrix or array of
#' distances, the other arguments staying single numbers: the result has the
#' shape of `h` (its `dim` and `dimnames`, or its `names`) and each entry is
#' exactly what the kernel gives for that entry alone, computed in compiled
#' code in parallel for long vectors. `exp_kernel(as.matrix(dist(P)), s, r)`
#' is thus a whole covariance matrix. A single number, of any shape, gives a
#' plain number. Other objects of another length than one are refused as
#' before ("Expecting a single value").
#'
#' The parametrisation is that of the formulas above: the range of `gaussian_kernel()`
#' range divides the squared distance, so gstat's `vgm(s, "Gau", a)` is
#' `gaussian_kernel(h, s, a^2)`, and `matern_kernel()` is 1 at distance 0.
#' [tavo_cov()] gives the models in gstat's parametrisation.
#'
#' The range of `gaussian_kernel()` divides the squared distance once. In
#' `matern_kernel()`, \eqn{u = \sqrt{\nu} h / r}{u = sqrt(nu) h / r};
#' \eqn{K_\nu}{K_nu} is the modified Bessel function of the second kind and
#' \eqn{\Gamma}{Gamma} the Gamma function (both from the GNU Scientific Library).
#' No argument is checked for sign or range. At the limits of the special
#' functions the kernels return 0 (underflow), `Inf` (overflow) or `NaN`
#' (outside the domain) instead of failing: `exp_kernel(1000, 1, 1)` is 0 and
#' `thin_plate_kernel(0, 0)` is `NaN`. Note that `matern_kernel(0, ...)` is 1,
#' not \eqn{\sigma^2}{sigma^2}.
#'
#' @param h the distance, or a vector, matrix or array of distances.
#' @param scale the multiplier `s` of the result.
#' @param range the range `r`.
#' @param smoothness the order \eqn{\nu}{nu} of the Matern kernel.
#' @param sigma the scale \eqn{\sigma}{sigma} of the Matern kernel (enters squared).
#' @param shift the constant `c` added in quadrature to the distance.
#' @return A single number, or values of the shape of `h`.
#' @section Errors:
#' Every argument but a numeric `h` must be a single number: "Expecting a single value:
#' \[extent=3\]." for three numbers (the length given), "Not compatible with requested type:
#' \[type=character; target=double\]." for a string.
#' @examples
#' exp_kernel(1, 2, 0.5)          # 2 * exp(-2)
#' gaussian_kernel(2, 3, 4)       # 3 * exp(-1)
#' spherical_kernel(1, 2, 2)      # 5/8
#' matern_kernel(1, 0.5, 2, 1)    # 4 * exp(-sqrt(2))
#' thin_plate_kernel(3, 4)        # 25 * log(25)
#' exp_kernel(c(0, 100, 200), 1, 450)    # three values
#' P <- cbind(c(0, 3, 1), c(0, 4, 1))
#' exp_kernel(as.matrix(dist(P)), 1, 5)   # a 3 x 3 matrix with its dimnames
#' # a covariance kernel for Kov(): exponential in the Euclidean distance
#' k <- function(a, b) exp_kernel(sqrt(sum((a - b)^2)), 1, 0.3)
#' @name distance_kernels
NULL

# Vectors, matrices and arrays of distances other than a single number go to
# the vectorised routine, which numbers the kernels as the compiled table of
# their names does.
.kernel_vectorised <- function(h) {
  length(h) != 1L && (is.numeric(h) || is.logical(h))
}

.kernel_code <- function(name) match(name, .cov_catalogue()$distance_kernels)

#' @rdname distance_kernels
#' @export
square_kernel <- function(h, scale) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("square"), h, scale, 0, 0))
  }
  .Call(`_TAVO_square_kernel`, h, scale)
}

#' @rdname distance_kernels
#' @export
triangular_kernel <- function(h, scale, range) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("triangular"), h, scale, range, 0))
  }
  .Call(`_TAVO_triangular_kernel`, h, scale, range)
}

#' @rdname distance_kernels
#' @export
exp_kernel <- function(h, scale, range) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("exp"), h, scale, range, 0))
  }
  .Call(`_TAVO_exp_kernel`, h, scale, range)
}

#' @rdname distance_kernels
#' @export
gaussian_kernel <- function(h, scale, range) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("gaussian"), h, scale, range, 0))
  }
  .Call(`_TAVO_gaussian_kernel`, h, scale, range)
}

#' @rdname distance_kernels
#' @export
spherical_kernel <- function(h, scale, range) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("spherical"), h, scale, range, 0))
  }
  .Call(`_TAVO_spherical_kernel`, h, scale, range)
}

#' @rdname distance_kernels
#' @export
matern_kernel <- function(h, smoothness, sigma, range) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("matern"), h, smoothness, sigma, range))
  }
  .Call(`_TAVO_matern_kernel`, h, smoothness, sigma, range)
}

#' @rdname distance_kernels
#' @export
multilog_kernel <- function(h, shift) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("multilog"), h, shift, 0, 0))
  }
  .Call(`_TAVO_multilog_kernel`, h, shift)
}

#' @rdname distance_kernels
#' @export
nat_cubic_spline_kernel <- function(h, shift) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("nat_cubic_spline"), h, shift, 0, 0))
  }
  .Call(`_TAVO_nat_cubic_spline_kernel`, h, shift)
}

#' @rdname distance_kernels
#' @export
thin_plate_kernel <- function(h, shift) {
  if (.kernel_vectorised(h)) {
    return(.Call(`_TAVO_distance_kernel_values`, .kernel_code("thin_plate"), h, shift, 0, 0))
  }
  .Call(`_TAVO_thin_plate_kernel`, h, shift)
}

#' Weighted power distance
#'
#' \deqn{D = \sum_i w_i |x_i - y_i|^{p_i}}{D = sum(w * abs(x - y)^p)}
#' computed by a parallel loop: the coordinates are split into contiguous
#' blocks, one per OpenMP thread ([tavo_threads()] sets how many), and the
#' partial sums are added atomically. The last bits of the result may
#' therefore differ between runs and numbers of threads.
#'
#' `0^0` is 1, so a coordinate with `x[i] == y[i]` and `p[i] == 0` adds
#' `w[i]`; a negative exponent on a zero difference gives `Inf`.
#'
#' @param x,y the two points, numeric vectors of length n.
#' @param w the weights, one per coordinate.
#' @param p the exponents, one per coordinate.
#' @return A single number; 0 for four empty vectors.
#' @section Errors:
#' Vectors of different lengths fail, naming the four lengths, for instance
#' "weight_pow_dist(): x, y, w and p must have the same length (lengths 3,
#' 3, 3 and 4)". An argument that is not numeric, integer or logical fails with
#' "Not compatible with requested type: \[type=character; target=double\]."
#' (here for a character vector).
#' @examples
#' weight_pow_dist(c(0, 3), c(1, 1), c(2, 0.5), c(2, 3))   # 2 * 1 + 0.5 * 8 = 6
#' x <- runif(1e5); y <- runif(1e5); w <- runif(1e5); p <- rep(1.5, 1e5)
#' all.equal(weight_pow_dist(x, y, w, p), sum(w * abs(x - y)^p))
#' @export
weight_pow_dist <- function(x, y, w, p) {
  .Call(`_TAVO_weight_pow_dist`, x, y, w, p)
}
