// Kriging in local neighbourhoods: for each cell the nmax nearest observations
// (optionally only those within maxdist) found with a k-d tree, and a small
// kriging system solved for that cell alone, so that memory and time grow with
// the number of cells times nmax^3, never with n^2. Nothing here knows about R.
#ifndef TAVO_NEIGHBOURHOOD_H
#define TAVO_NEIGHBOURHOOD_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "cov_models.h"

namespace tavo {

// The space the k-d trees search: a linear map of the points under which the
// Euclidean distance is the model's anisotropic distance, or unit vectors for
// the great circle (whose chord grows with the arc). `search_dim` is its
// dimension for points of d coordinates; `to_search_space` maps one point (d
// coordinates read with the given stride) to `out`.
std::size_t search_dim(const CovModel& model, std::size_t d);
void to_search_space(const CovModel& model, const double* p, std::size_t stride, std::size_t d,
                     double* out);

// Points in the search space, row-major, as nanoflann's dataset adaptor.
struct SearchPoints {
  std::vector<double> coords;
  std::size_t dim = 0, count = 0;

  std::size_t kdtree_get_point_count() const { return count; }
  double kdtree_get_pt(std::size_t i, std::size_t k) const { return coords[i * dim + k]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

struct LocalOptions {
  std::size_t nmax = 0;  // at most this many neighbours (>= 1; capped at n)
  double maxdist = 0;    // in the model's distance; +Inf for none
  std::size_t nmin = 0;  // fewer neighbours than this: NA
  bool se = true;
  bool noise_free = false;  // the nugget left out of the cross covariance and C(0)
  // A space-time model's search space: space as the model measures it, then
  // time times this factor, so that neighbours are nearest in
  // sqrt(h^2 + (time_scale u)^2).
  double time_scale = 1;
};

// The data of a local prediction. `trend` is n x p (p = 0: simple kriging with
// the known `mean`); `cell_trend` is m x p. With `beta` (p coefficients) and
// `beta_cov` (their p x p covariance) the trend is that GLS estimate of all
// the data, the neighbours kriging its residuals; without, each cell
// estimates it from its neighbours. `folds` (n labels >= 0) serves
// cross-validation only.
struct LocalData {
  const arma::mat& points;
  const arma::vec& values;
  const arma::mat& trend;
  double mean;
  const std::vector<int>* folds = nullptr;
  const std::vector<int>* rows = nullptr;  // 0-based; the observations cross-validated
  const arma::vec* beta = nullptr;
  const arma::mat* beta_cov = nullptr;
};

struct LocalResult {
  arma::vec pred, se;
  std::size_t short_cells = 0;     // fewer neighbours than max(nmin, 1): NA
  std::size_t no_trend_cells = 0;  // trend not estimable from the neighbours: NA
  // How the systems were formed: the cells that took the factor of the cell
  // before, and the covariances between neighbours copied from its system
  // of all those the systems factored hold.
  std::size_t reused_factors = 0, copied_entries = 0, entries = 0;
};

// Predictions at the m cells. Cross-validation when `cells` is null: each
// data point is predicted from its neighbours outside its fold (leave-one-out
// with a fold per point), its trend row from `data.trend`. Throws std::runtime_error naming the first cell whose local
// covariance matrix is not positive definite, std::invalid_argument for a
// cell with coordinates that are not finite. Polls between blocks of cells.
LocalResult local_predict(const CovModel& model, const LocalData& data, const arma::mat* cells,
                          const arma::mat* cell_trend, const LocalOptions& options,
                          const Poll& poll);

// The points as the k-d trees search them: row-major, search_dim() columns,
// where the Euclidean distance orders neighbours as the model's distance does
// (anisotropy rotated and stretched, great circles as chords of unit vectors).
std::vector<double> search_coordinates(const CovModel& model, const arma::mat& points);

}  // namespace tavo

#endif
