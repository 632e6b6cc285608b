// The arguments of a fitted kriging system (R/kriging.R's cache: the data
// points, the factor, the weights, the trend and its coefficients, the known
// mean), as the prediction and simulation entry points take them after the
// model's parameters.
#ifndef TAVO_ENTRY_KRIGING_H
#define TAVO_ENTRY_KRIGING_H

#include "entry.h"
#include "kriging.h"

namespace tavo {
namespace entry {

// Converted in place, in the parameter order; the input it makes refers to
// them, so it is neither copied nor moved.
struct FittedSystem {
  FittedSystem(SEXP points, SEXP factor, SEXP weights, SEXP trend, SEXP beta, SEXP offset)
      : points_(points), factor_(factor), weights_(weights), trend_(trend), beta_(beta),
        offset_(by_value<double>(offset)) {}
  FittedSystem(const FittedSystem&) = delete;
  FittedSystem& operator=(const FittedSystem&) = delete;

  // (not const: the conversions of Rcpp's input parameters are not)
  KrigingInput input(const CovModel& model) {
    return KrigingInput{model, points_, factor_, weights_, trend_, beta_, offset_};
  }

 private:
  In<const arma::mat&> points_;
  In<const arma::mat&> factor_;
  In<const arma::vec&> weights_;
  In<const arma::mat&> trend_;
  In<const arma::vec&> beta_;
  double offset_;
};

}  // namespace entry
}  // namespace tavo

#endif
