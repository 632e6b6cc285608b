// Native computations of model fitting: the binned empirical semivariogram
// and one evaluation of the Gaussian likelihood terms at given covariance
// parameters. Nothing here knows about R.
#ifndef TAVO_FIT_H
#define TAVO_FIT_H

#include <RcppArmadillo.h>

#include <vector>

#include "cov_models.h"
#include "likelihood.h"

namespace tavo {

// One entry per bin and direction, the bins of one direction together
// (bin k of direction q at k + q * bins).
struct VariogramBins {
  arma::vec count;      // pairs per bin
  arma::vec dist_sum;   // sum of their distances
  arma::vec sq_sum;     // sum of (z_i - z_j)^2
};

// Horizontal directions of a directional variogram: angles in degrees
// clockwise from north (the y axis), each taking the pairs whose horizontal
// vector lies within `tolerance` degrees of it (either way along the line).
// No angles: every pair in one direction.
struct VariogramDirections {
  std::vector<double> angles;
  double tolerance = 90;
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

// The same per direction: a pair goes to every direction whose line lies
// within the tolerance of its horizontal vector (x, y: the first two
// columns); a pair without horizontal separation goes to every direction.
// Needs Euclidean distances on points of 2 or 3 columns.
VariogramBins variogram_bins(const CovModel& model, const arma::mat& points,
                             const arma::vec& values, double cutoff, double width,
                             const VariogramDirections& directions, const Poll& poll);

struct LikelihoodEvaluation {
  LikelihoodTerms terms;
  bool positive_definite = true;  // false: the factorisation failed, terms unset
};

// C = the model's covariance among the points (the nugget on the diagonal),
// factorised once; the terms of the likelihood of y with trend columns F.
LikelihoodEvaluation likelihood_at(const CovModel& model, const arma::mat& points,
                                   const arma::vec& y, const arma::mat& F, const Poll& poll);

// What likelihood_derivatives() adds to the gradient: nothing, the
// expected information tr(P D_k P D_l) (a product of n x n matrices per
// direction), or the average information b_k' P b_l with b_k = D_k a (a few
// passes over the pairs, no more products: AI-REML's Newton matrix).
enum class Information : int { none = 0, expected = 1, average = 2 };

struct LikelihoodDerivatives {
  LikelihoodEvaluation evaluation;
  // With P = V^-1 - V^-1 F (F' V^-1 F)^-1 F' V^-1 for REML (V^-1 for ML) and
  // a = P y, per direction D_k (the derivative of the data covariance V in
  // one of the model's parameters): tr(P D_k) and a' D_k a; `fisher` the
  // information asked for (k x k, empty for none). The ML or REML gradient
  // and information of any parametrisation follow from them.
  arma::vec trace, quad;
  arma::mat fisher;
};

// V is the model's covariance among the points, its nugget on the diagonal.
// `directions` are positions (from 0) in cov_parameter_names(model); the
// last, the nugget, is the identity. The derivatives are the catalogue's,
// per pair of points: no more factorisations than the one.
LikelihoodDerivatives likelihood_derivatives(const CovModel& model, const arma::mat& points,
                                             const arma::vec& y, const arma::mat& F,
                                             const std::vector<int>& directions, bool reml,
                                             Information information, const Poll& poll);

}  // namespace tavo

#endif
