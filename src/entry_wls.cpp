// Entry point of the weighted least squares fit of a variogram model
// (wls.cpp): conversions and the checks of what R hands over.
#include <cmath>
#include <stdexcept>

#include "entry.h"
#include "wls.h"

using namespace tavo::entry;

extern "C" {

// params: the model (.cov_params()); start: its parameters in the order of
// coef(), the nugget last, at their start; free: logical, per parameter;
// lower, upper: the search bounds of the free ranges and smoothnesses on the
// natural scale (the others are not read); classes: a matrix of the columns
// np, dist, gamma and the direction in degrees, one row per class at a
// positive distance; weights: 1 N_h / h^2, 2 N_h, 3 Cressie's, 4 none.
// list(estimate, value): the parameters at the optimum, in the order of
// start, and the weighted sum of squares there.
SEXP _TAVO_wls_fit(SEXP params, SEXP start, SEXP free, SEXP lower, SEXP upper, SEXP classes,
                   SEXP weights) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    const std::vector<double> start_ = Rcpp::as<std::vector<double>>(start);
    const Rcpp::LogicalVector free_logical(free);
    const std::vector<double> lower_ = Rcpp::as<std::vector<double>>(lower);
    const std::vector<double> upper_ = Rcpp::as<std::vector<double>>(upper);
    In<const arma::mat&> classes_(classes);
    const int code = by_value<int>(weights);
    if (code < 1 || code > 4)
      throw std::invalid_argument("wls: weights must be a code from 1 to 4, not " +
                                  std::to_string(code));
    const tavo::CovModel model = tavo::cov_with_parameters(cov_model_of(params_), start_);
    std::vector<bool> free_(free_logical.size());
    for (R_xlen_t i = 0; i < free_logical.size(); ++i) {
      if (free_logical[i] == NA_LOGICAL) throw std::invalid_argument("wls: free may not be NA");
      free_[i] = free_logical[i] != 0;
    }
    if (free_.size() != start_.size() || lower_.size() != start_.size() ||
        upper_.size() != start_.size())
      throw std::invalid_argument("wls: free, lower and upper need one value per parameter");
    const arma::mat& c = classes_;
    if (c.n_cols != 4)
      throw std::invalid_argument("wls: classes must have the 4 columns np, dist, gamma, angle");
    tavo::WlsClasses bins;
    for (arma::uword i = 0; i < c.n_rows; ++i) {
      if (!(c(i, 0) > 0 && std::isfinite(c(i, 0)) && c(i, 1) > 0 && std::isfinite(c(i, 1)) &&
            std::isfinite(c(i, 2)) && c(i, 2) >= 0 && std::isfinite(c(i, 3))))
        throw std::invalid_argument(
            "wls: each class needs pairs and a distance > 0, a finite semivariance >= 0 and a "
            "finite direction");
      bins.np.push_back(c(i, 0));
      bins.dist.push_back(c(i, 1));
      bins.gamma.push_back(c(i, 2));
      bins.angle.push_back(c(i, 3));
    }
    const tavo::WlsFit fit = tavo::wls_fit(model, bins, static_cast<tavo::WlsWeights>(code),
                                           free_, lower_, upper_);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("estimate") = Rcpp::NumericVector(fit.estimate.begin(), fit.estimate.end()),
        Rcpp::Named("value") = fit.value));
  });
}

}  // extern "C"
