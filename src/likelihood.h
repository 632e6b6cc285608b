// The Gaussian likelihood of y ~ N(F beta, sigma2 C) from one Cholesky
// factorisation of C (tiled_cholesky.h): log-determinant and quadratic forms,
// no inverse.
#ifndef TAVO_LIKELIHOOD_H
#define TAVO_LIKELIHOOD_H

#include <RcppArmadillo.h>

#include "threads.h"

namespace tavo {

struct LikelihoodTerms {
  double log_det = 0;       // log |C|
  double quad = 0;          // r' C^-1 r, r = y - F beta at the GLS estimate (y' C^-1 y without F)
  double log_det_gls = 0;   // log |F' C^-1 F| (0 when F has no columns)
  arma::vec beta;           // the GLS estimate of the trend coefficients
  double rcond = 0;         // reciprocal condition number estimate of C (1-norm)
};

// C is overwritten by its lower Cholesky factor. Throws std::runtime_error
// ("the covariance matrix is not positive definite") when it has none.
LikelihoodTerms likelihood_terms(arma::mat& C, const arma::vec& y, const arma::mat& F,
                                 const Poll& poll = Poll());

}  // namespace tavo

#endif
