// Unconditional draws of a space-time model on a regular lattice in x, y and
// time by circulant embedding with 3-D FFTs (FFTW), read at the cells and at
// the data sites. Every random number comes from a stream named by the key
// and by the draw pair and torus line it serves, and every line's transform
// is the same plan's whatever the thread: the draws do not depend on the
// number of threads. Nothing here knows about R.
#ifndef TAVO_SIMULATION_SPACETIME_H
#define TAVO_SIMULATION_SPACETIME_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "cov_models.h"
#include "simulation.h"

namespace tavo {

// Node (i, j, k) at (origin[0] + i step[0], origin[1] + j step[1],
// origin[2] + k step[2]); time is the last axis.
struct SpaceTimeLattice {
  double origin[3] = {0, 0, 0}, step[3] = {1, 1, 1};
  std::size_t count[3] = {1, 1, 1};
};

// As circulant_draws() in space: the cells given by their node indices
// (0-based, m each), the data sites (n x 3) each from the simple kriging of
// the up to 4 x 4 x 4 nodes around it (a coordinate on a node takes that node
// alone along its axis) and the nugget's noise; pairs of draws share one
// FFT, so draw blocks start at even draws.
CirculantResult spacetime_circulant_draws(const CovModel& model, const SpaceTimeLattice& lattice,
                                          const std::vector<int>& cell_i,
                                          const std::vector<int>& cell_j,
                                          const std::vector<int>& cell_k,
                                          const arma::mat& data_points, bool noise_free,
                                          const StreamKey& key, std::size_t first_draw,
                                          std::size_t nsim, const Poll& poll);

}  // namespace tavo

#endif
