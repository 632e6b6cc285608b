// Entry points of the linear model of coregionalisation: its covariance
// matrix between observations of several variables, the derivatives of
// a weighted sum of that matrix by the model's parameters, and sequential cosimulation.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "callback.h"
#include "coregionalisation.h"
#include "cosimulation.h"
#include "entry.h"

namespace {

using tavo::entry::In;
using tavo::entry::run_entry;
// variables numbered from 1 in R, from 0 here
using tavo::entry::zero_based;
using tavo::entry::by_value;

// Observations and the model, converted in the order of the arguments:
// the points, their variables, the catalogue model (its sills ignored), the
// p x p x k sill matrices and the nugget matrix.
struct ObservedModel {
  ObservedModel(SEXP points_, SEXP var_, SEXP params_, SEXP sills_, SEXP nugget_)
      : points(points_), var(zero_based(var_)), params(params_), sills(sills_), nugget(nugget_),
        lmc(model(params, sills, nugget)) {}

  static tavo::Coregionalisation model(const arma::vec& p, const arma::cube& sills,
                                       const arma::mat& nugget) {
    return tavo::Coregionalisation::from(p.memptr(), p.n_elem, sills, nugget);
  }

  In<const arma::mat&> points;
  const std::vector<int> var;
  In<const arma::vec&> params;
  In<const arma::cube&> sills;
  In<const arma::mat&> nugget;
  const tavo::Coregionalisation lmc;
};

// A whole number of at least `least`, from a double (Inf: 1e9).
std::size_t whole_of(SEXP x, const char* what, double least) {
  const double v = by_value<double>(x);
  if (!(v >= least) || (std::isfinite(v) && v != std::floor(v)))
    throw std::invalid_argument(std::string(what) + " must be a whole number of at least " +
                                std::to_string(static_cast<int>(least)));
  return v >= 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(v);
}

}  // namespace

extern "C" {

SEXP _TAVO_lmc_matrix(SEXP x_points, SEXP x_var, SEXP y_points, SEXP y_var, SEXP params,
                      SEXP sills, SEXP nugget, SEXP symmetric) {
  return run_entry([&] {
    In<const arma::mat&> x_(x_points);
    const std::vector<int> xv = zero_based(x_var);
    In<const arma::mat&> y_(y_points);
    const std::vector<int> yv = zero_based(y_var);
    In<const arma::vec&> params_(params);
    In<const arma::cube&> sills_(sills);
    In<const arma::mat&> nugget_(nugget);
    const bool symmetric_ = Rcpp::as<bool>(symmetric);
    const arma::vec& p = params_;
    const tavo::Coregionalisation lmc =
        tavo::Coregionalisation::from(p.memptr(), p.n_elem, sills_, nugget_);
    const arma::mat& x = x_;
    const arma::mat& y = y_;
    Rcpp::NumericMatrix out(static_cast<int>(y.n_rows), static_cast<int>(x.n_rows));
    tavo::lmc_matrix_fill(lmc, x, xv, y, yv, symmetric_, REAL(out), tavo::check_interrupt);
    return static_cast<SEXP>(out);
  });
}

SEXP _TAVO_lmc_gradient(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                        SEXP weights) {
  return run_entry([&] {
    ObservedModel observed(points, var, params, sills, nugget);
    In<const arma::mat&> weights_(weights);
    arma::cube sill_gradient;
    arma::vec range_gradient;
    arma::mat nugget_gradient;
    tavo::lmc_gradient(observed.lmc, observed.points, observed.var, weights_, sill_gradient,
                       range_gradient, nugget_gradient, tavo::check_interrupt);
    return static_cast<SEXP>(Rcpp::List::create(
        Rcpp::Named("sill") = sill_gradient, Rcpp::Named("range") = Rcpp::NumericVector(
                                                 range_gradient.begin(), range_gradient.end()),
        Rcpp::Named("nugget") = nugget_gradient));
  });
}

SEXP _TAVO_lmc_solve(SEXP lower, SEXP rhs) {
  return run_entry([&] {
    In<const arma::mat&> lower_(lower);
    arma::mat B = Rcpp::as<arma::mat>(rhs);
    tavo::lmc_solve_lower(lower_, B, tavo::check_interrupt);
    return Rcpp::wrap(B);
  });
}

SEXP _TAVO_lmc_inverse(SEXP lower) {
  return run_entry([&] {
    arma::mat L = Rcpp::as<arma::mat>(lower);
    return Rcpp::wrap(tavo::lmc_inverse(std::move(L), tavo::check_interrupt));
  });
}

SEXP _TAVO_lmc_simulate_local(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                              SEXP values, SEXP cells, SEXP nmax, SEXP seed, SEXP first_draw,
                              SEXP nsim) {
  return run_entry([&] {
    ObservedModel observed(points, var, params, sills, nugget);
    In<const arma::mat&> values_(values);
    In<const arma::mat&> cells_(cells);
    const std::size_t nmax_ = whole_of(nmax, "nmax", 1);
    const std::vector<double> words = by_value<std::vector<double>>(seed);
    if (words.size() != 4) throw std::invalid_argument("the seed must be four words");
    const tavo::StreamKey key = tavo::stream_key(words.data(), words.size());
    const std::size_t first = whole_of(first_draw, "the first draw", 0);
    const std::size_t count = whole_of(nsim, "nsim", 0);
    const arma::mat& cell_points = cells_;
    const tavo::CosimulationInput input{observed.lmc, observed.points, observed.var, values_,
                                        cell_points, nmax_};
    Rcpp::NumericMatrix out(static_cast<int>(cell_points.n_rows * observed.lmc.variables),
                            static_cast<int>(count));
    tavo::lmc_sequential_draws(input, key, first, count, REAL(out), tavo::check_interrupt);
    return static_cast<SEXP>(out);
  });
}

}  // extern "C"
