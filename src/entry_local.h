// The data and the cells of a local computation (R/local.R, R/simulate.R),
// as local kriging and sequential simulation take them after the model's
// parameters: the observations' points, values, trend and known mean, then
// the cells' coordinates, trend and the mean of unconditional draws.
#ifndef TAVO_ENTRY_LOCAL_H
#define TAVO_ENTRY_LOCAL_H

#include <memory>
#include <stdexcept>
#include <string>

#include "entry.h"
#include "neighbourhood.h"
#include "simulation.h"

namespace tavo {
namespace entry {

// An argument converted in place, or empty for an entry point that has none
// (nullptr).
template <typename T>
class Optional {
 public:
  explicit Optional(SEXP x) : converted_(x == nullptr ? nullptr : new In<const T&>(x)) {}

  operator const T&() {
    if (converted_ == nullptr) return none_;
    return *converted_;
  }

 private:
  std::unique_ptr<In<const T&>> converted_;
  const T none_;
};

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

  void into(LocalData& data) const {
    if (!global) return;
    data.beta = &beta;
    data.beta_cov = &beta_cov;
  }
};

// Converted in place, in the parameter order; the inputs it makes refer to
// them, so it is neither copied nor moved.
class DataAndCells {
 public:
  DataAndCells(SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP cells, SEXP cell_trend,
               SEXP cell_mean)
      : points_(points), values_(values), trend_(trend),
        mean_(mean, static_cast<const arma::mat&>(trend_).n_cols), cells_(cells), cell_trend_(cell_trend), cell_mean_(cell_mean) {}
  DataAndCells(const DataAndCells&) = delete;
  DataAndCells& operator=(const DataAndCells&) = delete;

  // (not const: the conversions of Rcpp's input parameters are not)
  const arma::mat& points() { return points_; }
  const arma::mat& cells() { return cells_; }
  const arma::mat& cell_trend() { return cell_trend_; }

  LocalData data() {
    LocalData data{points_, values_, trend_, mean_.mean};
    mean_.into(data);
    return data;
  }

  SequentialInput sequential(const CovModel& model, std::size_t nmax, bool conditional,
                             bool noise_free, const arma::mat* trend_factor = nullptr) {
    if (mean_.global)
      throw std::invalid_argument("sequential simulation takes one number as the mean");
    return SequentialInput{model,  points_,     values_,    trend_, mean_.mean, cells_,
                           cell_trend_, cell_mean_, nmax,   conditional, noise_free,
                           trend_factor};
  }

 private:
  Optional<arma::mat> points_;
  Optional<arma::vec> values_;
  Optional<arma::mat> trend_;
  TrendOf mean_;
  Optional<arma::mat> cells_;
  Optional<arma::mat> cell_trend_;
  Optional<arma::vec> cell_mean_;
};

}  // namespace entry
}  // namespace tavo

#endif
