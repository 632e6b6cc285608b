// Empirical cumulative semivariogram: the distance of every pair of points
// (a, b) with a <= b comes from an R function, and entry k of the result is
// half the mean squared difference of the values over the k + 1 closest pairs.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "tavo.h"

namespace {

// The pairs are counted, and their positions returned, as signed 32-bit
// integers: 46340 * 46341 / 2 is the last pair count that fits.
const arma::uword kMaxPoints = 46340;

void check_point_count(arma::uword n) {
  if (n > kMaxPoints) {
    throw std::invalid_argument("variogram(): coordinates has " + std::to_string(n) +
                                " rows, but at most " + std::to_string(kMaxPoints) +
                                " points are supported (the pair count must fit a 32-bit integer)");
  }
}

// The result list, allocated before the first callback so that the loop fills
// R's memory directly and nothing is copied at the end. Allocation happens under
// unwind protection: running out of R memory unwinds the C++ frames too.
SEXP allocate_result(void* data) {
  const R_xlen_t pairs = *static_cast<const R_xlen_t*>(data);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, pairs, 1));
  SET_VECTOR_ELT(result, 1, Rf_allocMatrix(REALSXP, pairs, 1));
  SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, pairs));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("variogram"));
  SET_STRING_ELT(names, 1, Rf_mkChar("distance"));
  SET_STRING_ELT(names, 2, Rf_mkChar("sort"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

}  // namespace

Rcpp::List variogram(const arma::mat& values, const arma::mat& coordinates,
                     const tavo::PointFunction& distance_fn) {
  const arma::uword n = coordinates.n_rows;
  check_point_count(n);
  R_xlen_t pairs = static_cast<R_xlen_t>(n) * (n + 1) / 2;

  Rcpp::List result(Rcpp::unwindProtect(allocate_result, &pairs));
  // Views on the result's vectors; their element access is bounds-checked.
  arma::colvec semivariance(REAL(VECTOR_ELT(result, 0)), pairs, false, true);
  arma::colvec distance(REAL(VECTOR_ELT(result, 1)), pairs, false, true);
  arma::Col<int> order(INTEGER(VECTOR_ELT(result, 2)), pairs, false, true);
  arma::colvec squared_difference(pairs);
  arma::rowvec first(coordinates.n_cols), second(coordinates.n_cols);

  arma::uword k = 0;
  for (arma::uword a = 0; a < n; ++a) {
    first = coordinates.row(a);
    for (arma::uword b = a; b < n; ++b) {
      second = coordinates.row(b);
      distance(k) = distance_fn(first, second);
      const double difference = values(a, 0) - values(b, 0);
      squared_difference(k) = difference * difference;
      ++k;
    }
  }

  // Ties keep their pair order. NaN and NA are neither less nor greater than
  // any distance: they go after every number, in pair order too.
  std::iota(order.begin(), order.end(), 0);
  const double* d = distance.memptr();
  std::stable_sort(order.begin(), order.end(), [d](int p, int q) {
    return std::isnan(d[q]) ? !std::isnan(d[p]) : d[p] < d[q];
  });

  // Running mean over the sorted pairs; with no pair at all this is where the
  // computation fails, on the bounds check of the first entry.
  semivariance(0) = squared_difference(order(0));
  for (R_xlen_t i = 1; i < pairs; ++i) {
    const double count = static_cast<double>(i);
    semivariance[i] = (count * semivariance[i - 1] + squared_difference[order[i]]) / (count + 1.0);
  }
  semivariance *= 0.5;
  return result;
}
