// Entry points of local (neighbourhood) kriging: conversions only; the
// computation is tavo::local_predict (neighbourhood.cpp).
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "callback.h"
#include "cov_models.h"
#include "entry.h"
#include "entry_local.h"
#include "neighbourhood.h"

namespace {

using tavo::entry::by_value;
using tavo::entry::In;
using tavo::entry::cov_model_of;
using tavo::entry::run_entry;

// nmax arrives as a double (Inf: every observation); nmin as a count.
tavo::LocalOptions options_of(SEXP nmax, SEXP maxdist, SEXP nmin, bool se, SEXP noise_free,
                              std::size_t n) {
  tavo::LocalOptions options;
  const double nmax_ = by_value<double>(nmax), nmin_ = by_value<double>(nmin);
  if (!(nmax_ >= 1)) throw std::invalid_argument("nmax must be at least 1");
  if (!(nmin_ >= 0) || !std::isfinite(nmin_))
    throw std::invalid_argument("nmin must be a non-negative count");
  options.nmax = nmax_ >= static_cast<double>(n) ? n : static_cast<std::size_t>(nmax_);
  if (options.nmax < 1) options.nmax = 1;
  options.nmin = static_cast<std::size_t>(nmin_);
  options.maxdist = by_value<double>(maxdist);
  options.se = se;
  options.noise_free = by_value<bool>(noise_free);
  return options;
}

// `mean` is one number (the known mean of simple kriging, or NA for the
// trend of each neighbourhood) or, for the GLS trend of all the data, its p
// coefficients followed by their p x p covariance (column-major).
struct TrendOf {
  double mean = NA_REAL;
  arma::vec beta;
  arma::mat beta_cov;
  bool global = false;

  TrendOf(SEXP mean_, std::size_t p) {
    const arma::vec values = by_value<arma::vec>(mean_);
    if (values.n_elem == 1) {
      mean = values[0];
      return;
    }
    if (p == 0 || values.n_elem != p + p * p)
      throw std::invalid_argument("the mean must be one number, or the " + std::to_string(p) +
                                  " trend coefficients and their " + std::to_string(p) + " x " +
                                  std::to_string(p) + " covariance");
    global = true;
    beta = values.head(p);
    beta_cov = arma::reshape(values.tail(p * p), p, p);
  }

  void into(tavo::LocalData& data) const {
    if (!global) return;
    data.beta = &beta;
    data.beta_cov = &beta_cov;
  }
};

SEXP wrap_result(const tavo::LocalResult& r) {
  return Rcpp::List::create(Rcpp::Named("pred") = Rcpp::NumericVector(r.pred.begin(), r.pred.end()),
                            Rcpp::Named("se") = Rcpp::NumericVector(r.se.begin(), r.se.end()),
                            Rcpp::Named("short") = static_cast<double>(r.short_cells),
                            Rcpp::Named("no_trend") = static_cast<double>(r.no_trend_cells));
}

}  // namespace

extern "C" {

SEXP _TAVO_local_predict(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP cells,
                         SEXP cell_trend, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP se,
                         SEXP noise_free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    In<const arma::mat&> points_(points);
    In<const arma::vec&> values_(values);
    In<const arma::mat&> trend_(trend);
    const arma::mat& F = trend_;
    const TrendOf trend_of(mean, F.n_cols);
    In<const arma::mat&> cells_(cells);
    In<const arma::mat&> cell_trend_(cell_trend);
    const arma::mat& P = points_;
    const tavo::LocalOptions options =
        options_of(nmax, maxdist, nmin, by_value<bool>(se), noise_free, P.n_rows);
    tavo::LocalData data{points_, values_, trend_, trend_of.mean};
    trend_of.into(data);
    const arma::mat& C = cells_;
    const arma::mat& T = cell_trend_;
    return wrap_result(tavo::local_predict(model, data, &C, &T, options, tavo::check_interrupt));
  });
}

SEXP _TAVO_local_cv(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP fold,
                    SEXP rows, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP noise_free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    In<const arma::mat&> points_(points);
    In<const arma::vec&> values_(values);
    In<const arma::mat&> trend_(trend);
    const arma::mat& F = trend_;
    const TrendOf trend_of(mean, F.n_cols);
    const std::vector<int> fold_ = by_value<std::vector<int>>(fold);
    // 1-based rows from R
    std::vector<int> rows_ = by_value<std::vector<int>>(rows);
    for (int& r : rows_) r = r == NA_INTEGER ? -1 : r - 1;
    const arma::mat& P = points_;
    const tavo::LocalOptions options = options_of(nmax, maxdist, nmin, true, noise_free, P.n_rows);
    tavo::LocalData data{points_, values_, trend_, trend_of.mean, &fold_, &rows_};
    trend_of.into(data);
    return wrap_result(
        tavo::local_predict(model, data, nullptr, nullptr, options, tavo::check_interrupt));
  });
}

}  // extern "C"
