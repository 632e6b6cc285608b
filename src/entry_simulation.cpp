// Entry points of simulate() (R/simulate.R): conversions only; the
// computations are in simulation.cpp. They follow the protocol of entry.h;
// routines.h lists them.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "callback.h"
#include "entry.h"
#include "entry_kriging.h"
#include "entry_draws.h"
#include "entry_local.h"
#include "simulation.h"

using namespace tavo::entry;

namespace {

// The neighbours of a sequential step, from a double (Inf: all, up to 1e9).
std::size_t nmax_of(SEXP nmax) {
  const double v = by_value<double>(nmax);
  // The negated comparison rejects NaN along with values below 1.
  if (!(v >= 1)) throw std::invalid_argument("nmax must be at least 1");
  // The cap is tested before the cast because Inf cannot be converted to an integer. A fraction is
  // cut, so 12.9 gives 12.
  return v >= 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(v);
}

}  // namespace

extern "C" {

// First of two stages: the returned mean and upper go back into _TAVO_simulate_exact_draws, so one
// system can serve several batches of draws.
SEXP _TAVO_simulate_exact(SEXP params, SEXP points, SEXP factor, SEXP weights, SEXP trend,
                          SEXP beta, SEXP offset, SEXP cells, SEXP cell_trend, SEXP cell_mean,
                          SEXP conditional, SEXP noise_free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    // The fitted arguments are converted even for unconditional simulation, so they must always be
    // convertible.
    FittedSystem fitted(points, factor, weights, trend, beta, offset);
    In<const arma::mat&> cells_(cells);
    In<const arma::mat&> cell_trend_(cell_trend);
    In<const arma::vec&> cell_mean_(cell_mean);
    const bool conditional_ = by_value<bool>(conditional);
    const bool noise_free_ = by_value<bool>(noise_free);
    const tavo::KrigingInput input = fitted.input(model);
    const arma::mat& C = cells_;
    // Checked before the system is built, since one NaN coordinate would spread through the
    // distances computed from it.
    if (!C.is_finite()) throw std::invalid_argument("the cells' coordinates are not finite");
    // A null input pointer asks for unconditional simulation. Otherwise the pointer refers to
    // input, and through it to fitted, so both must outlive this call.
    tavo::ExactSystem system = tavo::exact_system(model, conditional_ ? &input : nullptr, C,
                                                  cell_trend_, cell_mean_, noise_free_,
                                                  tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("mean") = plain(system.mean),
        Rcpp::Named("upper") = system.upper));
  });
}

// Second stage: rebuilds the system from the two matrices of the first and needs neither the model
// nor the observations.
SEXP _TAVO_simulate_exact_draws(SEXP mean, SEXP upper, SEXP key, SEXP first_draw, SEXP nsim) {
  return run_entry([&] {
    tavo::ExactSystem system;
    system.mean = by_value<arma::vec>(mean);
    system.upper = by_value<arma::mat>(upper);
    const Draws draws(key, first_draw, nsim);
    // One row per element of the mean and one column per draw, so 200 cells and 50 draws give 200
    // x 50. R stores matrices by column, so each draw is contiguous.
    Rcpp::NumericMatrix out(static_cast<int>(system.mean.n_elem), static_cast<int>(draws.count));
    tavo::exact_draws(system, draws.key, draws.first, draws.count, out.begin(),
                      tavo::check_interrupt);
    return Rcpp::wrap(out);
  });
}

SEXP _TAVO_simulate_local(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean,
                          SEXP cells, SEXP cell_trend, SEXP cell_mean, SEXP nmax,
                          SEXP conditional, SEXP noise_free, SEXP key, SEXP first_draw,
                          SEXP nsim, SEXP trend_factor) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    DataAndCells data(points, values, trend, mean, cells, cell_trend, cell_mean);
    const std::size_t nmax_ = nmax_of(nmax);
    const bool conditional_ = by_value<bool>(conditional);
    const bool noise_free_ = by_value<bool>(noise_free);
    const Draws draws(key, first_draw, nsim);
    // NULL: the local trend; else the factor of the global trend's covariance
    const bool global = !Rf_isNull(trend_factor);
    // Must live as long as input, which holds its address. When trend_factor is NULL the matrix is
    // empty and a null pointer is passed instead.
    const arma::mat factor = global ? by_value<arma::mat>(trend_factor) : arma::mat();
    // sequential() throws unless the mean is a single number, so a global trend is signalled by
    // the factor here and not by a coefficient vector in mean.
    const tavo::SequentialInput input =
        data.sequential(model, nmax_, conditional_, noise_free_, global ? &factor : nullptr);
    Rcpp::NumericMatrix out(static_cast<int>(data.cells().n_rows), static_cast<int>(draws.count));
    tavo::sequential_draws(input, draws.key, draws.first, draws.count, out.begin(),
                           tavo::check_interrupt);
    return Rcpp::wrap(out);
  });
}

// Kriges each column of a values matrix at the cells, with no key or draw count because nothing
// random is drawn here.
SEXP _TAVO_simulate_condition(SEXP params, SEXP points, SEXP trend, SEXP mean, SEXP cells,
                              SEXP cell_trend, SEXP nmax, SEXP noise_free, SEXP values) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    // The values slot stays empty because the matrix V is handed to local_krige_columns
    // separately.
    DataAndCells data(points, nullptr, trend, mean, cells, cell_trend, nullptr);
    const std::size_t nmax_ = nmax_of(nmax);
    const bool noise_free_ = by_value<bool>(noise_free);
    In<const arma::mat&> values_(values);
    const arma::mat& V = values_;
    // Conditioning is fixed to true, and the trend factor keeps its null default.
    const tavo::SequentialInput input = data.sequential(model, nmax_, true, noise_free_);
    // Rows follow the cells and columns follow V, so V with 50 columns gives 50 kriged columns.
    Rcpp::NumericMatrix out(static_cast<int>(data.cells().n_rows), static_cast<int>(V.n_cols));
    tavo::local_krige_columns(input, V, out.begin(), tavo::check_interrupt);
    return Rcpp::wrap(out);
  });
}

SEXP _TAVO_simulate_circulant(SEXP params, SEXP lattice, SEXP cell_i, SEXP cell_j,
                              SEXP data_points, SEXP noise_free, SEXP key, SEXP first_draw,
                              SEXP nsim) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    const std::vector<double> grid = by_value<std::vector<double>>(lattice);
    // The length is settled first because grid[0] to grid[5] are read below without bounds checks.
    if (grid.size() != 6)
      throw std::invalid_argument("the lattice must be c(x0, y0, dx, dy, nx, ny)");
    tavo::Lattice lattice_;
    lattice_.x0 = grid[0];
    lattice_.y0 = grid[1];
    lattice_.dx = grid[2];
    lattice_.dy = grid[3];
    // Elements 4 and 5 are nx and ny. The tests reject NaN, fractions such as 2.5 and, through the
    // upper limit, Inf, so the casts to std::size_t below are well defined.
    for (int k = 4; k < 6; ++k)
      if (!(grid[k] >= 1) || grid[k] != std::floor(grid[k]) || grid[k] > 1e8)
        throw std::invalid_argument("the lattice's node counts must be whole numbers of at least 1");
    if (!std::isfinite(grid[0]) || !std::isfinite(grid[1]) || !std::isfinite(grid[2]) ||
        !std::isfinite(grid[3]))
      throw std::invalid_argument("the lattice's origin and spacings must be finite");
    lattice_.nx = static_cast<std::size_t>(grid[4]);
    lattice_.ny = static_cast<std::size_t>(grid[5]);
    // R counts nodes from 1: cell_i = 3 with cell_j = 1 means node (2, 0) here.
    const std::vector<int> i_ = zero_based(cell_i), j_ = zero_based(cell_j);
    In<const arma::mat&> data_(data_points);
    const bool noise_free_ = by_value<bool>(noise_free);
    const Draws draws(key, first_draw, nsim);
    // Binding a reference performs the conversion, giving a real matrix on which is_finite() can
    // be called.
    const arma::mat& D = data_;
    if (!D.is_finite()) throw std::invalid_argument("the data sites' coordinates are not finite");
    tavo::CirculantResult result =
        tavo::circulant_draws(model, lattice_, i_, j_, D, noise_free_, draws.key, draws.first,
                              draws.count, tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("cells") = result.cells,
                                         Rcpp::Named("data") = result.data,
                                         Rcpp::Named("clipped") = result.clipped));
  });
}

}  // extern "C"
