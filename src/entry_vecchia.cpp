// Entry points of Vecchia's likelihood: conversions only; the computations
// are in vecchia.cpp.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "callback.h"
#include "entry.h"
#include "vecchia.h"

using namespace tavo::entry;

extern "C" {

// params: the model (.cov_params()); points: n x d. The maximin order, 1-based rows.
SEXP _TAVO_vecchia_order(SEXP params, SEXP points) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    In<const arma::mat&> points_(points);
    const std::vector<std::size_t> order =
        tavo::maximin_order(model, points_, tavo::check_interrupt);
    Rcpp::IntegerVector out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[i] = static_cast<int>(order[i] + 1);
    return Rcpp::wrap(out);
  });
}

// points: n x d in their order; m: the number of neighbours. An n x m integer
// matrix of 1-based earlier positions, nearest first, 0 for none.
SEXP _TAVO_vecchia_neighbours(SEXP params, SEXP points, SEXP m) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    In<const arma::mat&> points_(points);
    const double m_ = by_value<double>(m);
    if (!(m_ >= 1 && m_ <= 1000 && m_ == std::floor(m_)))
      throw std::invalid_argument("the number of neighbours must be a whole number from 1 to 1000");
    const arma::mat& P = points_;
    const std::size_t count = static_cast<std::size_t>(m_);
    const std::vector<int> table =
        tavo::ordered_neighbours(model, P, count, tavo::check_interrupt);
    Rcpp::IntegerMatrix out(static_cast<int>(P.n_rows), static_cast<int>(count));
    std::copy(table.begin(), table.end(), out.begin());
    return Rcpp::wrap(out);
  });
}

// points, y, trend: in their order; neighbours: the integer matrix of
// _TAVO_vecchia_neighbours (or its first columns); free: 1-based indices of
// the parameters to differentiate, in the model's parameter order with the
// nugget last (integer(0): the value alone).
SEXP _TAVO_vecchia_terms(SEXP params, SEXP points, SEXP y, SEXP trend, SEXP neighbours,
                         SEXP free) {
  return run_entry([&] {
    const tavo::CovModel model = cov_model_of(by_value<arma::vec>(params));
    In<const arma::mat&> points_(points);
    In<const arma::vec&> y_(y);
    In<const arma::mat&> trend_(trend);
    const Rcpp::IntegerMatrix table = by_value<Rcpp::IntegerMatrix>(neighbours);
    const std::vector<int> free_1 = by_value<std::vector<int>>(free);
    const arma::mat& P = points_;
    if (static_cast<std::size_t>(table.nrow()) != P.n_rows)
      throw std::invalid_argument("the table of neighbours must have a row per point");
    std::vector<std::size_t> free_;
    for (int j : free_1) {
      if (j == NA_INTEGER || j < 1)
        throw std::invalid_argument("the parameters to differentiate must be positive indices");
      free_.push_back(static_cast<std::size_t>(j - 1));
    }
    const tavo::VecchiaTerms t =
        tavo::vecchia_terms(model, P, y_, trend_, table.begin(),
                            static_cast<std::size_t>(table.ncol()), free_, tavo::check_interrupt);
    Rcpp::NumericVector d_XX(t.d_XX.begin(), t.d_XX.end());
    d_XX.attr("dim") = Rcpp::IntegerVector::create(t.d_XX.n_rows, t.d_XX.n_cols, t.d_XX.n_slices);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("positive_definite") = t.positive_definite,
        Rcpp::Named("failed") = static_cast<double>(t.failed + 1),
        Rcpp::Named("log_det") = t.log_det, Rcpp::Named("yy") = t.yy,
        Rcpp::Named("Xy") = plain(t.Xy),
        Rcpp::Named("XX") = Rcpp::wrap(t.XX),
        Rcpp::Named("d_log_det") = plain(t.d_log_det),
        Rcpp::Named("d_yy") = plain(t.d_yy),
        Rcpp::Named("d_Xy") = Rcpp::wrap(t.d_Xy), Rcpp::Named("d_XX") = d_XX,
        Rcpp::Named("fisher") = Rcpp::wrap(t.fisher)));
  });
}

}  // extern "C"
