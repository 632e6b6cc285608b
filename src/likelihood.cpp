// One Cholesky factorisation serves the likelihood: log |C| from the diagonal
// of L, the quadratic forms from triangular solves, the GLS trend from the
// small system F' C^-1 F. The factorisation itself, tiled for a large C, is
// in tiled_cholesky.cpp.
#include "likelihood.h"

#include <cmath>
#include <stdexcept>

#include "tiled_cholesky.h"

namespace tavo {
namespace {

// log |L L'|, summed in order: the library's own reductions may split a
// long vector over threads, and the sum would depend on their number.
double log_det_of_factor(const arma::mat& L) {
  double sum = 0;
  for (arma::uword i = 0; i < L.n_rows; ++i) sum += std::log(L(i, i));
  return 2.0 * sum;
}

}  // namespace

LikelihoodTerms likelihood_terms(arma::mat& C, const arma::vec& y, const arma::mat& F,
                                 const Poll& poll) {
  LikelihoodTerms terms;
  if (!cholesky_lower(C, &terms.rcond, poll))
    throw std::runtime_error("the covariance matrix is not positive definite");
  terms.log_det = log_det_of_factor(C);
  arma::vec ty = y;
  solve_lower(C, ty, false);
  if (F.n_cols == 0) {
    terms.quad = arma::dot(ty, ty);
    return terms;
  }
  arma::mat tF = F;
  solve_lower(C, tF, false, 0, tF.n_cols);
  // least squares of the whitened system by its normal equations' Cholesky
  arma::mat M = tF.t() * tF;
  const arma::vec rhs = tF.t() * ty;
  if (!cholesky_lower(M))
    throw std::runtime_error("the trend columns are linearly dependent at the data points");
  terms.log_det_gls = log_det_of_factor(M);
  arma::vec beta = rhs;
  solve_lower(M, beta, false);
  solve_lower(M, beta, true);
  terms.beta = beta;
  const arma::vec r = ty - tF * beta;
  terms.quad = arma::dot(r, r);
  return terms;
}

}  // namespace tavo
