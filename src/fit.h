// Native computations of model fitting: the binned empirical semivariogram
// and one evaluation of the Gaussian likelihood terms at given covariance
// parameters. Nothing here knows about R.
#ifndef TAVO_FIT_H
#define TAVO_FIT_H

#include <RcppArmadillo.h>

#include <vector>

#include "covmodel.h"
#include "likelihood.h"

namespace tavo {

struct VariogramBins {
  arma::vec count;      // pairs per bin
  arma::vec dist_sum;   // sum of their distances
  arma::vec sq_sum;     // sum of (z_i - z_j)^2
};

// Every pair i < j of the points with distance h <= cutoff goes to the bin
// k with k w < h <= (k + 1) w (bin 0 takes h = 0 too; the last bin ends at
// the cutoff). `model` supplies the
// distance (Euclidean or great circle). The pairs are split into a fixed
// number of chunks whose sums are added in order, so that the result does
// not depend on the number of threads.
VariogramBins variogram_bins(const CovModel& model, const arma::mat& points,
                             const arma::vec& values, double cutoff, double width,
                             const Poll& poll);

struct LikelihoodEvaluation {
  LikelihoodTerms terms;
  bool positive_definite = true;  // false: the factorisation failed, terms unset
};

// C = the model's covariance among the points (the nugget on the diagonal),
// factorised once; the terms of the likelihood of y with trend columns F.
LikelihoodEvaluation likelihood_at(const CovModel& model, const arma::mat& points,
                                   const arma::vec& y, const arma::mat& F, const Poll& poll);

// Directions in which the covariance V = R + r I of the likelihood (sill 1,
// nugget ratio r) is differentiated: the identity (r itself), the
// correlation R (the direction of the sill), or R's derivative with respect
// to one model parameter (given by its index in the parameter vector).
constexpr int kDirectionIdentity = -1;
constexpr int kDirectionCorrelation = -2;

struct LikelihoodDerivatives {
  LikelihoodEvaluation evaluation;
  // With P = V^-1 - V^-1 F (F' V^-1 F)^-1 F' V^-1 for REML (V^-1 for ML) and
  // a = P y, per direction D_k: tr(P D_k) and a' D_k a; with `fisher`, the
  // matrix tr(P D_k P D_l). The ML or REML gradient and Fisher information
  // of any parametrisation follow from them.
  arma::vec trace, quad;
  arma::mat fisher;
};

// `params` is the model's parameter vector (sill 1, the nugget ratio as its
// nugget). The derivatives of R are taken per pair of points, by central
// differences of the covariance in the parameter: no more factorisations.
LikelihoodDerivatives likelihood_derivatives(const arma::vec& params, const arma::mat& points,
                                             const arma::vec& y, const arma::mat& F,
                                             const std::vector<int>& directions, bool reml,
                                             bool fisher, const Poll& poll);

}  // namespace tavo

#endif
