// The empirical space-time semivariogram's pair sums (spacetime_variogram.cpp).
#ifndef TAVO_SPACETIME_VARIOGRAM_H
#define TAVO_SPACETIME_VARIOGRAM_H

#include <RcppArmadillo.h>

#include <vector>

#include "cov_models.h"

namespace tavo {

// Per distance class (rows: distance 0, then the intervals of `boundaries`)
// and time lag (columns): the number of pairs, the sum of their distances
// and of their squared differences.
struct SpaceTimeBins {
  arma::mat count, dist_sum, sq_sum;
};

// stations: ns x d coordinates; station and time_step: the station (1 to
// ns) and the time step (from 1) of each value; boundaries: 0 first, then
// increasing; lags: time lags in steps.
SpaceTimeBins spacetime_variogram_bins(const arma::mat& stations, const std::vector<int>& station,
                                       const std::vector<int>& time_step, const arma::vec& values,
                                       const std::vector<double>& boundaries,
                                       const std::vector<int>& lags, const Poll& poll);

// Per distance class (rows) and class of time lags (columns) of pairs of
// observations at irregular times: the number of pairs, the sums of their
// distances and of their squared differences, and how many of those pairs
// have both values (the others are counted, as gstat counts them, but not
// in the squared differences).
struct IrregularTimeBins {
  arma::mat count, dist_sum, sq_sum, sq_count;
};

// points: n x d in the order of their times; values: n, NaN where missing;
// gaps: the n - 1 differences of successive times; window: how many
// successors of each observation are paired with it; boundaries and lags:
// the increasing limits of the distance and time classes, each [a, b).
IrregularTimeBins spacetime_variogram_irregular(const arma::mat& points, const arma::vec& values,
                                                const arma::vec& gaps, int window,
                                                const std::vector<double>& boundaries,
                                                const std::vector<double>& lags, const Poll& poll);

}  // namespace tavo

#endif
