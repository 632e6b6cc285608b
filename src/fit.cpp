// One evaluation of the likelihood terms: the covariance assembled natively
// and factorised once; R composes the ML or REML log-likelihood from them.
#include <cstring>
#include <stdexcept>

#include "fit.h"

namespace tavo {

LikelihoodEvaluation likelihood_at(const CovModel& model, const arma::mat& points,
                                   const arma::vec& y, const arma::mat& F, const Poll& poll) {
  const arma::uword n = points.n_rows;
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  arma::mat C(n, n);
  cov_matrix_fill(model, points, points, true, C.memptr(), poll);
  LikelihoodEvaluation out;
  // A failed factorisation is an answer here (the caller reports it in the
  // user's terms, or steps away from it while optimising), not an error.
  if (!C.is_finite()) {
    out.positive_definite = false;
    return out;
  }
  try {
    out.terms = likelihood_terms(C, y, F, poll);
  } catch (std::runtime_error& e) {
    if (std::strcmp(e.what(), "the covariance matrix is not positive definite") != 0) throw;
    out.positive_definite = false;
  }
  return out;
}

}  // namespace tavo
