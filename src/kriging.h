// Global kriging from one Cholesky factor of the data covariance: the system
// (factor, GLS trend, weights), predictions and standard errors at new points
// in blocks, and cross-validation in closed form. Nothing here knows about R.
#ifndef TAVO_KRIGING_H
#define TAVO_KRIGING_H

#include <RcppArmadillo.h>

#include <vector>

#include "cov_models.h"

namespace tavo {

// C = K + nugget I = L L' for the data points, the GLS estimate beta of the
// trend coefficients (X is n x p, p may be 0) and the weights
// w = C^-1 (y - X beta).
struct KrigingSystem {
  arma::mat factor;
  arma::vec beta;
  arma::vec weights;
  double rcond = 0;  // reciprocal condition number estimate of C (1-norm)
};

// Throws std::runtime_error in the user's terms when C is not positive
// definite or is singular to working precision, or when the trend columns are
// linearly dependent at the data points.
KrigingSystem kriging_system(const CovModel& model, const arma::mat& points, const arma::vec& y,
                             const arma::mat& X, const Poll& poll);

// What a block of predictions needs of the global system.
struct KrigingInput {
  const CovModel& model;    // with its nugget
  const arma::mat& points;  // n x d data points
  const arma::mat& factor;  // lower L, C = L L'
  const arma::vec& weights; // C^-1 (y - X beta - offset)
  const arma::mat& X;       // n x p trend at the data
  const arma::vec& beta;    // p
  double offset;            // the known mean of simple kriging, else 0
};

// Predictions at the m new points (m x d), trend T (m x p), written to
// pred[0..m); with `se`, the kriging standard errors to se_out[0..m). The
// nugget counts as gstat's krige() counts a nugget (cross covariance with the
// nugget at distance 0, variance sill + nugget), or, with noise_free, as
// measurement error (neither). Only an n x m block is held; its triangular
// solves run over OpenMP threads in column sub-blocks, polling between rounds.
void predict_block(const KrigingInput& input, const arma::mat& new_points, const arma::mat& T,
                   bool se, bool noise_free, double* pred, double* se_out, const Poll& poll);

// The targets of block kriging: block b is the weighted mean of the field
// over the rows [start[b], start[b + 1]) of `points` (the discretisation of a
// rectangle or a polygon), with the weights of those rows (summing to 1 for a
// mean). `start` has one element more than there are blocks.
struct BlockSupport {
  const arma::mat& points;
  const arma::vec& weights;
  const std::vector<arma::uword>& start;
};

// Predictions of the block means and, with `se`, their kriging standard
// errors, from the average covariances over each block's points (with the
// data: point to block; within the block: block to block), the nugget
// counted in neither. T holds the trend of each block (m x p).
void predict_block_means(const KrigingInput& input, const BlockSupport& blocks, const arma::mat& T,
                         bool se, double* pred, double* se_out, const Poll& poll);

// Cross-validation from the factor: observations in group g (0-based, one
// group per fold) are predicted from all the others, the GLS trend estimated
// again without them, the covariance parameters kept. Writes the residuals
// (observed - predicted) and the kriging variances. Throws naming the fold
// (1-based, as `fold_labels` gives it) whose left-in data cannot estimate the
// trend.
void kriging_cv(const arma::mat& factor, const arma::vec& weights, const arma::mat& X,
                const std::vector<std::vector<arma::uword>>& groups,
                const std::vector<int>& fold_labels, double* residual, double* variance,
                const Poll& poll);

}  // namespace tavo

#endif
