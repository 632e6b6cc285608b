// Entry point of the space-time circulant draws of simulate()
// (R/simulate_spacetime.R): conversions only; the computations are in
// simulation_spacetime.cpp. It follows the protocol of entry.h; routines.h
// lists it.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "callback.h"
#include "entry.h"
#include "entry_draws.h"
#include "simulation_spacetime.h"

using namespace tavo::entry;

extern "C" {

// lattice: c(x0, y0, t0, dx, dy, dt, nx, ny, nt); cells: their node indices
// (1-based) along x, y and time; data_points: n x 3.
SEXP _TAVO_simulate_circulant_spacetime(SEXP params, SEXP lattice, SEXP cell_i, SEXP cell_j,
                                        SEXP cell_k, SEXP data_points, SEXP noise_free, SEXP key,
                                        SEXP first_draw, SEXP nsim) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    const std::vector<double> grid = by_value<std::vector<double>>(lattice);
    if (grid.size() != 9)
      throw std::invalid_argument("the lattice must be c(x0, y0, t0, dx, dy, dt, nx, ny, nt)");
    tavo::SpaceTimeLattice lattice_;
    for (int a = 0; a < 3; ++a) {
      lattice_.origin[a] = grid[a];
      lattice_.step[a] = grid[3 + a];
      const double count = grid[6 + a];
      if (!(count >= 1) || count != std::floor(count) || count > 1e8)
        throw std::invalid_argument("the lattice's node counts must be whole numbers of at least 1");
      lattice_.count[a] = static_cast<std::size_t>(count);
    }
    const std::vector<int> i_ = zero_based(cell_i), j_ = zero_based(cell_j), k_ = zero_based(cell_k);
    In<const arma::mat&> data_(data_points);
    const bool noise_free_ = by_value<bool>(noise_free);
    const Draws draws(key, first_draw, nsim);
    tavo::CirculantResult result =
        tavo::spacetime_circulant_draws(model, lattice_, i_, j_, k_, data_, noise_free_, draws.key,
                                        draws.first, draws.count, tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("cells") = result.cells,
                                         Rcpp::Named("data") = result.data,
                                         Rcpp::Named("clipped") = result.clipped));
  });
}

}  // extern "C"
