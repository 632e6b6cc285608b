// Entry points of the linear model of coregionalisation: its covariance
// matrix between observations of several variables, and the derivatives of
// a weighted sum of that matrix by the model's parameters.
#include <vector>

#include "callback.h"
#include "coregionalisation.h"
#include "entry.h"

namespace {

using tavo::entry::In;
using tavo::entry::run_entry;
// variables numbered from 1 in R, from 0 here
using tavo::entry::zero_based;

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
    In<const arma::mat&> points_(points);
    const std::vector<int> v = zero_based(var);
    In<const arma::vec&> params_(params);
    In<const arma::cube&> sills_(sills);
    In<const arma::mat&> nugget_(nugget);
    In<const arma::mat&> weights_(weights);
    const arma::vec& p = params_;
    const tavo::Coregionalisation lmc =
        tavo::Coregionalisation::from(p.memptr(), p.n_elem, sills_, nugget_);
    arma::cube sill_gradient;
    arma::vec range_gradient;
    arma::mat nugget_gradient;
    tavo::lmc_gradient(lmc, points_, v, weights_, sill_gradient, range_gradient, nugget_gradient,
                       tavo::check_interrupt);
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

}  // extern "C"
