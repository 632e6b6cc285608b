// Sequential cosimulation of several variables under a linear model of
// coregionalisation: each draw visits the cells along its own random path and
// draws all the variables of a cell jointly from their simple cokriging from
// the nmax nearest observations of each variable among the data (when
// conditional) and the cells drawn before. Every random number comes from a
// stream named by the key and the draw, so the draws are the same on any
// number of threads. Nothing here knows about R.
#ifndef TAVO_COSIMULATION_H
#define TAVO_COSIMULATION_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "coregionalisation.h"
#include "simulation.h"
#include "threads.h"

namespace tavo {

struct CosimulationInput {
  const Coregionalisation& lmc;
  const arma::mat& points;     // n x d, one row per observation
  const std::vector<int>& var;  // n, the variable of each observation (from 0)
  const arma::mat& values;     // n x nsim: each draw's data, about a zero mean
  const arma::mat& cells;      // m x d, at distinct places
  std::size_t nmax;            // neighbours of each variable
};

// out ((m p) x nsim, column-major; row a m + i for variable a at cell i) <-
// draws first_draw .. first_draw + nsim - 1 of the zero-mean fields, given
// the data when input.points has rows. Throws std::runtime_error naming the
// cell whose neighbours' covariance is not positive definite.
void lmc_sequential_draws(const CosimulationInput& input, const StreamKey& key,
                          std::size_t first_draw, std::size_t nsim, double* out,
                          const Poll& poll);

}  // namespace tavo

#endif
