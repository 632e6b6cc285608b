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

}  // namespace tavo

#endif
