// The ANOVA kernel's Gaussian likelihood with its gradient, and the Sobol
// indices of the kriging mean built on it. Nothing here knows about R.
//
// Model: y ~ N(beta 1, sigma2 (R + g I)), R(i, j) = prod_m (1 + theta_m
// Gamma_m(x_im, x_jm)), g = nugget * mean(diag R); sigma2 profiled out.
#ifndef TAVO_SOBOL_H
#define TAVO_SOBOL_H

#include <RcppArmadillo.h>

#include <functional>
#include <vector>

#include "anova_integrals.h"

namespace tavo {

struct AnovaLikelihood {
  bool positive_definite = false;
  double value = 0;      // n log(sigma2) + log |R + g I|, sigma2 = quad / n
  arma::vec gradient;    // in (log l_1..d, log theta_1..d), when asked for
  double beta = 0, sigma2 = 0, nugget = 0, rcond = 0;
  arma::vec weights;     // (R + g I)^-1 (y - beta), when details are asked for
  arma::vec loo;         // leave-one-out residuals (C^-1 r)_i / (C^-1)_ii, with details
};

AnovaLikelihood anova_likelihood(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                                 const arma::vec& y, double nugget, bool gradient, bool details,
                                 const std::function<void()>& poll);

// With A_m = theta_m^2 Sigma_m and weights w, the mean's variance is
// D = w' Q w, Q = prod_m (1 + A_m) - 1 accumulated as Q_m = Q_(m-1) (1 + A_m)
// + A_m (entrywise). first_m = w' A_m w / D, total_m = w' (A_m prod_(k != m)
// (1 + A_k)) w / D, second(m, k) = w' (A_m A_k) w / D.
struct SobolIndices {
  double variance = 0;
  arma::vec first, total;
  arma::mat second;
};

SobolIndices sobol_indices(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                           const arma::vec& w, const std::function<void()>& poll);

}  // namespace tavo

#endif
