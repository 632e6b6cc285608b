// Entry points of global kriging (R/kriging.R, R/cv.R): the system of the
// data, blocks of predictions, cross-validation. They follow the protocol of
// entry.h; routines.h lists them.
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "callback.h"
#include "entry.h"
#include "entry_kriging.h"
#include "kriging.h"

using namespace tavo::entry;

extern "C" {

// Converts the arguments R passes, runs a global kriging computation inside run_entry and packs
// the result into a named R list. The system routine turns observations into a factor, weights and
// trend coefficients; R passes these back to the two prediction routines, and the factor and
// weights to cross-validation. Nothing is kept here between calls, so the caller must supply a
// matching set each time. Output vectors are allocated here and filled by the computation through
// iterators.
SEXP _TAVO_kriging_system(SEXP params, SEXP points, SEXP values, SEXP trend) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    In<const arma::mat&> points_(points);
    In<const arma::vec&> values_(values);
    In<const arma::mat&> trend_(trend);
    const tavo::CovModel model = cov_model_of(params_);
    tavo::KrigingSystem system = tavo::kriging_system(model, points_, values_, trend_, tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("factor") = system.factor,
        Rcpp::Named("weights") = plain(system.weights),
        Rcpp::Named("beta") = plain(system.beta),
        Rcpp::Named("rcond") = system.rcond));
  });
}

SEXP _TAVO_kriging_predict(SEXP params, SEXP points, SEXP factor, SEXP weights, SEXP trend,
                           SEXP beta, SEXP offset, SEXP new_points, SEXP new_trend, SEXP se,
                           SEXP noise_free) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    FittedSystem fitted(points, factor, weights, trend, beta, offset);
    In<const arma::mat&> new_points_(new_points);
    In<const arma::mat&> new_trend_(new_trend);
    const bool se_ = by_value<bool>(se);
    const bool noise_free_ = by_value<bool>(noise_free);
    const tavo::CovModel model = cov_model_of(params_);
    // The input refers to the arguments held by fitted, so fitted must stay alive until
    // predict_block returns.
    const tavo::KrigingInput input = fitted.input(model);
    // The wrapper only converts to a matrix reference and has no matrix members, hence the cast
    // before n_rows.
    const arma::uword m = static_cast<const arma::mat&>(new_points_).n_rows;
    // With five new points and se false, pred has 5 elements and standard_error has none. Its
    // begin() then points at no storage, which is why se_ has to go to predict_block as well.
    Rcpp::NumericVector pred(m), standard_error(se_ ? m : 0);
    tavo::predict_block(input, new_points_, new_trend_, se_, noise_free_, pred.begin(),
                        standard_error.begin(), tavo::check_interrupt);
    return Rcpp::wrap(
        Rcpp::List::create(Rcpp::Named("pred") = pred, Rcpp::Named("se") = standard_error));
  });
}

SEXP _TAVO_kriging_cv(SEXP factor, SEXP weights, SEXP trend, SEXP fold) {
  return run_entry([&] {
    In<const arma::mat&> factor_(factor);
    In<const arma::vec&> weights_(weights);
    In<const arma::mat&> trend_(trend);
    const std::vector<int> fold_ = by_value<std::vector<int>>(fold);
    const arma::uword n = static_cast<const arma::mat&>(factor_).n_rows;
    // The loop below reads fold_[i] for each row of the factor without a bounds check, so the
    // lengths must agree first.
    if (fold_.size() != n)
      throw std::invalid_argument("kriging: the fold vector has " + std::to_string(fold_.size()) +
                                  " elements, not " + std::to_string(n));
    // folds in increasing order of their labels; rows labelled NA are kept
    // in but left out of no fold (a share of the folds computed elsewhere)
    std::map<int, std::vector<arma::uword>> by_label;
    // Labels c(2, NA, 1, 2) give the zero-based rows {2} for label 1 and {0, 3} for label 2; row 1
    // is in neither.
    for (arma::uword i = 0; i < n; ++i)
      if (fold_[i] != NA_INTEGER) by_label[fold_[i]].push_back(i);
    std::vector<std::vector<arma::uword>> groups;
    std::vector<int> labels;
    // groups[g] and labels[g] describe the same fold, so both are filled in one pass. The move
    // empties the vectors in by_label, which must not be read afterwards.
    for (auto& entry : by_label) {
      labels.push_back(entry.first);
      groups.push_back(std::move(entry.second));
    }
    // Starting from NA means that a row kriging_cv does not write comes back as NA rather than as
    // zero.
    Rcpp::NumericVector residual(n, NA_REAL), variance(n, NA_REAL);
    tavo::kriging_cv(factor_, weights_, trend_, groups, labels, residual.begin(), variance.begin(),
                     tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("residual") = residual,
                                         Rcpp::Named("variance") = variance));
  });
}

// Takes the same fitted arguments as _TAVO_kriging_predict, but the output length comes from
// block_start and there is no noise_free switch.
SEXP _TAVO_kriging_block_predict(SEXP params, SEXP points, SEXP factor, SEXP weights, SEXP trend,
                                 SEXP beta, SEXP offset, SEXP block_points, SEXP block_weights,
                                 SEXP block_start, SEXP new_trend, SEXP se) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    FittedSystem fitted(points, factor, weights, trend, beta, offset);
    In<const arma::mat&> block_points_(block_points);
    In<const arma::vec&> block_weights_(block_weights);
    const std::vector<double> block_start_ = by_value<std::vector<double>>(block_start);
    In<const arma::mat&> new_trend_(new_trend);
    const bool se_ = by_value<bool>(se);
    const tavo::CovModel model = cov_model_of(params_);
    std::vector<arma::uword> start;
    start.reserve(block_start_.size());
    for (double s : block_start_) {
      // Writing !(s >= 0) also rejects NaN. Infinity equals its own floor and is stopped only by
      // the upper limit, which lies below 2^52, where doubles still hold whole numbers exactly.
      if (!(s >= 0) || s != std::floor(s) || s > 4.5e15)
        throw std::invalid_argument("kriging: the block starts must be whole numbers from 0");
      start.push_back(static_cast<arma::uword>(s));
    }
    const tavo::KrigingInput input = fitted.input(model);
    const tavo::BlockSupport blocks{block_points_, block_weights_, start};
    // Starts are boundaries, one more than there are blocks: c(0, 4, 9) gives m = 2. The empty
    // case is separate because the unsigned size minus 1 would wrap around.
    const arma::uword m = start.empty() ? 0 : start.size() - 1;
    Rcpp::NumericVector pred(m), standard_error(se_ ? m : 0);
    tavo::predict_block_means(input, blocks, new_trend_, se_, pred.begin(), standard_error.begin(),
                              tavo::check_interrupt);
    return Rcpp::wrap(
        Rcpp::List::create(Rcpp::Named("pred") = pred, Rcpp::Named("se") = standard_error));
  });
}

}  // extern "C"
