// Entry points of local (neighbourhood) kriging: conversions only; the
// computation is tavo::local_predict (neighbourhood.cpp).
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "callback.h"
#include "cov_models.h"
#include "entry_local.h"

using namespace tavo::entry;

namespace {

// nmax arrives as a double (Inf: every observation); nmin as a count.
tavo::LocalOptions options_of(SEXP nmax, SEXP maxdist, SEXP nmin, bool se, SEXP noise_free,
                              std::size_t n) {
  tavo::LocalOptions options;
  const double nmax_ = by_value<double>(nmax), nmin_ = by_value<double>(nmin);
  // The negated comparison also refuses NaN, while Inf passes and is capped below.
  if (!(nmax_ >= 1)) throw std::invalid_argument("nmax must be at least 1");
  // Zero is accepted, but Inf is not, since the value is cast to an integer below.
  if (!(nmin_ >= 0) || !std::isfinite(nmin_))
    throw std::invalid_argument("nmin must be a non-negative count");
  // The comparison with n comes before the cast because converting Inf to an integer is undefined.
  // With n = 100, both Inf and 150 give 100, and 20.7 gives 20.
  options.nmax = nmax_ >= static_cast<double>(n) ? n : static_cast<std::size_t>(nmax_);
  // Only n = 0 gets here with nmax at 0; the floor keeps the option at 1 or more even without
  // observations.
  if (options.nmax < 1) options.nmax = 1;
  options.nmin = static_cast<std::size_t>(nmin_);
  options.maxdist = by_value<double>(maxdist);
  options.se = se;
  options.noise_free = by_value<bool>(noise_free);
  return options;
}

// Shared by the three entry points, so prediction and cross-validation return lists of the same
// shape. Counts travel as doubles because R's integers stop at 2^31 - 1.
SEXP wrap_result(const tavo::LocalResult& r) {
  return Rcpp::List::create(Rcpp::Named("pred") = plain(r.pred),
                            Rcpp::Named("se") = plain(r.se),
                            Rcpp::Named("short") = static_cast<double>(r.short_cells),
                            Rcpp::Named("no_trend") = static_cast<double>(r.no_trend_cells),
                            Rcpp::Named("sharing") = Rcpp::NumericVector::create(
                                Rcpp::Named("reused") = static_cast<double>(r.reused_factors),
                                Rcpp::Named("copied") = static_cast<double>(r.copied_entries),
                                Rcpp::Named("entries") = static_cast<double>(r.entries)));
}

}  // namespace

extern "C" {

// Predicts at the given cells. The number of observations is passed to options_of as the cap on
// nmax, so input has to be built before the options.
SEXP _TAVO_local_predict(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP cells,
                         SEXP cell_trend, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP se,
                         SEXP noise_free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    DataAndCells input(points, values, trend, mean, cells, cell_trend, nullptr);
    const tavo::LocalOptions options =
        options_of(nmax, maxdist, nmin, by_value<bool>(se), noise_free, input.points().n_rows);
    // The cells are passed as pointers into input, which therefore has to outlive the computation.
    return wrap_result(tavo::local_predict(model, input.data(), &input.cells(),
                                           &input.cell_trend(), options, tavo::check_interrupt));
  });
}

// Cross-validation runs through the same local_predict as prediction, but with null cell pointers
// and with folds and rows set in the data. Standard errors are always requested.
SEXP _TAVO_local_cv(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP fold,
                    SEXP rows, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP noise_free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    // A C++ nullptr leaves the Optional members empty; R's NULL is a real object and would be sent
    // to the conversion instead.
    DataAndCells input(points, values, trend, mean, nullptr, nullptr, nullptr);
    const std::vector<int> fold_ = by_value<std::vector<int>>(fold);
    const std::vector<int> rows_ = zero_based(rows);
    const tavo::LocalOptions options =
        options_of(nmax, maxdist, nmin, true, noise_free, input.points().n_rows);
    tavo::LocalData data = input.data();
    // data stores only the addresses of these vectors, so they must stay in scope until
    // local_predict returns.
    data.folds = &fold_;
    data.rows = &rows_;
    return wrap_result(
        tavo::local_predict(model, data, nullptr, nullptr, options, tavo::check_interrupt));
  });
}

// Local kriging in space and time (`cells` NULL: cross-validation of the
// observations `rows` outside their folds), the neighbours nearest in
// sqrt(h^2 + (stani u)^2).
SEXP _TAVO_local_spacetime(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean,
                           SEXP cells, SEXP cell_trend, SEXP fold, SEXP rows, SEXP nmax,
                           SEXP maxdist, SEXP nmin, SEXP se, SEXP noise_free, SEXP stani) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    if (!model.spacetime()) throw std::invalid_argument("the model is not a space-time model");
    // This one flag selects the mode: it decides whether cells and their trend are converted,
    // whether se is read, and which call to local_predict is made.
    const bool cv = Rf_isNull(cells);
    DataAndCells input(points, values, trend, mean, cv ? nullptr : cells,
                       cv ? nullptr : cell_trend, nullptr);
    // In cross-validation the short circuit skips the conversion of se, so its value does not
    // matter there.
    tavo::LocalOptions options = options_of(nmax, maxdist, nmin, cv || by_value<bool>(se),
                                            noise_free, input.points().n_rows);
    options.time_scale = by_value<double>(stani);
    // The scale turns time lags into distances: with stani = 2, a neighbour at h = 3 and u = 2
    // lies at sqrt(9 + 16) = 5. Zero would drop time from the search, and the negated test also
    // catches NaN.
    if (!(options.time_scale > 0) || !std::isfinite(options.time_scale))
      throw std::invalid_argument("stAni must be one positive finite number");
    tavo::LocalData data = input.data();
    std::vector<int> fold_, rows_;
    // Only this branch reads fold and rows; for prediction at cells they are ignored.
    if (cv) {
      fold_ = by_value<std::vector<int>>(fold);
      rows_ = zero_based(rows);
      data.folds = &fold_;
      data.rows = &rows_;
      return wrap_result(
          tavo::local_predict(model, data, nullptr, nullptr, options, tavo::check_interrupt));
    }
    return wrap_result(tavo::local_predict(model, data, &input.cells(), &input.cell_trend(),
                                           options, tavo::check_interrupt));
  });
}

}  // extern "C"
