// Gaussian simulation of a fitted covariance model: exact draws from the
// Cholesky factor of the joint (or the conditional) covariance of the cells,
// sequential draws from local neighbourhoods along random paths, and
// unconditional draws on regular lattices by circulant embedding with FFTW.
// Every random number comes from a stream named by the key (drawn from R's
// generator by the caller) and by the draw and block it serves, never by the
// thread that computes it: the draws are the same on any number of threads.
// Nothing here knows about R.
#ifndef TAVO_SIMULATION_H
#define TAVO_SIMULATION_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cov_models.h"
#include "kriging.h"

namespace tavo {

// The seed of a simulation: four 32-bit words.
struct StreamKey {
  std::uint64_t high = 0, low = 0;
};
StreamKey stream_key(const double* words, std::size_t n);

// One stream of random numbers (xoshiro256**), seeded from the key and two
// labels (what it serves, and which draw or block).
class Stream {
 public:
  Stream(const StreamKey& key, std::uint64_t label, std::uint64_t index);
  std::uint64_t next();
  double uniform();  // in (0, 1)
  double normal();   // standard normal, Box and Muller's pairs

 private:
  std::uint64_t s_[4];
  double spare_ = 0;
  bool has_spare_ = false;
};

// The mean and the upper Cholesky factor U (U'U = Sigma, columns of U the
// rows of the lower factor) of the m cells' joint covariance: the model's
// alone (`conditional` null; `cell_mean` is the mean), or given the data
// (the kriging prediction and the kriging covariance, with the GLS trend's
// share for a fitted trend). The nugget counts as in predict_block(), and
// cells at one place share it (they draw one value). A
// semidefinite Sigma (cells at data sites, repeated cells) is factorised
// with zero columns where its pivots vanish; std::runtime_error when it is
// indefinite beyond rounding.
struct ExactSystem {
  arma::vec mean;
  arma::mat upper;
};
ExactSystem exact_system(const CovModel& model, const KrigingInput* conditional,
                         const arma::mat& cells, const arma::mat& cell_trend,
                         const arma::vec& cell_mean, bool noise_free, const Poll& poll);

// out (m x nsim, column-major) <- mean + U' z, z of the streams of draws
// first_draw .. first_draw + nsim - 1.
void exact_draws(const ExactSystem& system, const StreamKey& key, std::size_t first_draw,
                 std::size_t nsim, double* out, const Poll& poll);

// Sequential simulation: each draw visits the cells along its own random
// path, and draws each from the kriging of its nmax nearest among the data
// (when `conditional`) and the cells drawn before it. Given the data, either
// about the global trend (`trend_factor` given: simple kriging of `values`,
// the residuals from the estimated trend, with each draw's own deviation of
// the trend coefficients, U' z with U = *trend_factor, U'U their covariance;
// `cell_mean` is the estimated trend at the cells), or in the form of the
// fit (simple kriging about `mean` when the trend has no columns, else the
// local GLS trend). Unconditional draws are of the zero-mean process about
// `cell_mean`. The draws run in parallel, and the systems of a draw's next
// ranks; `poll` is called between steps of about a second per thread.
struct SequentialInput {
  const CovModel& model;
  const arma::mat& points;   // n x d
  const arma::vec& values;   // n
  const arma::mat& trend;    // n x p
  double mean;               // the known mean (p = 0)
  const arma::mat& cells;    // m x d
  const arma::mat& cell_trend;  // m x p
  const arma::vec& cell_mean;   // m: the mean of unconditional draws, or the global trend
  std::size_t nmax;
  bool conditional;
  bool noise_free;
  const arma::mat* trend_factor = nullptr;  // p x p upper; null: the local trend
};
void sequential_draws(const SequentialInput& input, const StreamKey& key, std::size_t first_draw,
                      std::size_t nsim, double* out, const Poll& poll);

// out (m x b, column-major) <- the local kriging (as sequential_draws
// krigs, from the nmax nearest data alone) at the cells of each column of V
// (n x b) as the data values; input.values is not read.
void local_krige_columns(const SequentialInput& input, const arma::mat& V, double* out,
                         const Poll& poll);

// A regular lattice of nx x ny nodes: node (i, j) at (x0 + i dx, y0 + j dy).
struct Lattice {
  double x0 = 0, y0 = 0, dx = 1, dy = 1;
  std::size_t nx = 1, ny = 1;
};

// Unconditional draws of the zero-mean process on the lattice by circulant
// embedding, read at the cells (lattice indices cell_i, cell_j) with the
// nugget's noise unless noise_free, and at the data sites (n x 2, inside the
// lattice) as measurements, each from the simple kriging of its 4 x 4
// surrounding nodes and the nugget's noise. Pairs of draws share one FFT
// (its real and imaginary parts), so draw blocks start at even draws.
// `clipped` receives the share of the embedding's eigenvalues (by absolute
// sum) that were negative and set to 0: 0 when the embedding is exact.
struct CirculantResult {
  arma::mat cells, data;
  double clipped = 0;
};
CirculantResult circulant_draws(const CovModel& model, const Lattice& lattice,
                                const std::vector<int>& cell_i, const std::vector<int>& cell_j,
                                const arma::mat& data_points, bool noise_free,
                                const StreamKey& key, std::size_t first_draw, std::size_t nsim,
                                const Poll& poll);

}  // namespace tavo

#endif
