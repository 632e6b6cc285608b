// Quadratic forms w' V w of a weight vector with element-wise (Hadamard)
// products of the slices of a cube: all of them for the prediction variance,
// a chosen list for the index.
#include <cmath>

#include "linalg_checks.h"
#include "tavo.h"

namespace {

using arma::uword;

// The n x n matrix of ones, where the element-wise products start.
arma::mat ones_matrix(uword n) {
  tavo::require_element_count(n, n);
  return arma::mat(n, n, arma::fill::ones);
}

double quadratic_form(const arma::colvec& w, const arma::mat& V) {
  return arma::as_scalar(w.t() * V * w);
}

// Slice t counts from 1, and t - 1 truncated toward zero is the 0-based
// slice. A number that selects no slice (below 1, past the last one, NaN,
// infinite) becomes n_slices, which the cube's bounds check refuses.
uword zero_based_slice(double t, uword n_slices) {
  const double s = std::trunc(t - 1.0);
  return (s >= 0.0 && s < double(n_slices)) ? uword(s) : n_slices;
}

}  // namespace

double Tavoidx(arma::colvec weights, arma::colvec slice_index, arma::mat points,
               arma::cube cov_cube) {
  arma::mat V = ones_matrix(points.n_rows);
  for (const double t : slice_index) V %= cov_cube.slice(zero_based_slice(t, cov_cube.n_slices));
  return quadratic_form(weights, V);
}

// (1 + C_1) o ... o (1 + C_d) - 1: the sum over all non-empty sets of slices
// of their element-wise products.
double Tavovar(arma::colvec weights, arma::cube cov_cube) {
  const arma::mat ones = ones_matrix(cov_cube.n_rows);
  arma::mat V = ones;
  for (uword s = 0; s < cov_cube.n_slices; ++s) V %= ones + cov_cube.slice(s);
  V -= ones;
  return quadratic_form(weights, V);
}
