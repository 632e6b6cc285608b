// Vecchia's approximation of the Gaussian likelihood, as a pipeline: the
// observations in a maximin order, each conditioned on its m nearest
// predecessors in that order (k-d trees, as the local kriging searches), and
// the per-observation terms of the likelihood summed over OpenMP threads in
// fixed chunks. Nothing here knows about R.
#ifndef TAVO_VECCHIA_H
#define TAVO_VECCHIA_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "cov_models.h"

namespace tavo {

// A maximin order of the points (0-based rows): first the point nearest the
// centre, then each time the point farthest from all chosen so far, distances
// in the model's search space (anisotropy applied, great circles as chords,
// which order as the arcs do). Ties go to the lowest row. Beyond 65536 points
// of at most 3 search coordinates, an approximation over all threads: the
// levels of a grid over the points' bounding cube, coarse to fine, each cell
// without a chosen point giving the one nearest its centre (first the point
// nearest the cube's centre). Polls now and then.
std::vector<std::size_t> maximin_order(const CovModel& model, const arma::mat& points,
                                       const Poll& poll);

// For the points already in their order (row i is the i-th), the m nearest
// predecessors of each, nearest first: an n x m column-major table of
// 1-based positions, 0 where a point has fewer than m predecessors. Of
// predecessors at the same distance the earliest comes first.
std::vector<int> ordered_neighbours(const CovModel& model, const arma::mat& points,
                                    std::size_t m, const Poll& poll);

// The sums of the Vecchia likelihood of y with trend columns X (the points,
// values and trend rows in their order, `neighbours` as ordered_neighbours
// gives it, n x m): with e = (y_i - w'y_N) and e_X likewise the residuals of
// each observation on its neighbours and v its conditional variance,
//   log_det = sum log v, yy = sum e^2 / v, Xy = sum e_X e / v, XX = sum e_X e_X' / v.
// With `free` (indices of parameters in the model's parameter order, the
// nugget last) the derivatives of each sum with respect to those parameters
// and the Fisher information of the conditional terms,
//   sum (dv_j dv_k / (2 v^2) + dw_j' A dw_k / v).
struct VecchiaTerms {
  bool positive_definite = true;
  std::size_t failed = 0;  // the first position whose system failed (0-based)
  double log_det = 0, yy = 0;
  arma::vec Xy;
  arma::mat XX;
  arma::vec d_log_det, d_yy;  // one per free parameter
  arma::mat d_Xy;             // p x free
  arma::cube d_XX;            // p x p x free
  arma::mat fisher;           // free x free
};

// The number of the model's parameters (cov_parameter_names(), the nugget
// last): the indices `free` may hold.
std::size_t vecchia_parameter_count(const CovModel& model);

VecchiaTerms vecchia_terms(const CovModel& model, const arma::mat& points, const arma::vec& y,
                           const arma::mat& X, const int* neighbours, std::size_t m,
                           const std::vector<std::size_t>& free, const Poll& poll);

}  // namespace tavo

#endif
