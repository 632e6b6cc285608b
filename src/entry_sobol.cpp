// Entry points of the kernel ANOVA's native integrals, its likelihood and the
// Sobol indices (R/sobol.R); listed in routines.h.
#include <sstream>
#include <vector>

#include "anova_integrals.h"
#include "callback.h"
#include "entry.h"
#include "sobol.h"

using namespace tavo::entry;

namespace {

// Converts R's arguments to native values, runs the kernel ANOVA routines on them and packs what
// they return into a matrix or named lists. Each entry does its work inside a lambda given to
// run_entry. The kernel matrix, likelihood and Sobol entries follow one order: construct
// AnovaArguments, convert their remaining arguments, then call inputs(), which compares the
// lengths and checks each input before the computation starts. The integrals entry handles a
// single input, so it builds and checks that one directly.
std::vector<tavo::AnovaInput> anova_inputs(double kernel, const arma::vec& ranges,
                                           const arma::vec& weights, const arma::vec& lower,
                                           const arma::vec& upper) {
  const arma::uword d = ranges.n_elem;
  // Must come before the loop, which indexes all four vectors up to d: with 3 ranges and 2
  // weights, m = 2 would read past the weights. Four empty vectors pass and give an empty result.
  if (weights.n_elem != d || lower.n_elem != d || upper.n_elem != d) {
    std::ostringstream message;
    message << "ranges, weights, lower and upper need one value per input (lengths " << d << ", "
            << weights.n_elem << ", " << lower.n_elem << " and " << upper.n_elem << ")";
    throw std::invalid_argument(message.str());
  }
  // Translated once, as all inputs share the one kernel; they differ only in range, weight and
  // bounds.
  const tavo::AnovaKernel code = tavo::anova_kernel_from_code(kernel);
  std::vector<tavo::AnovaInput> inputs(d);
  for (arma::uword m = 0; m < d; ++m) {
    inputs[m] = {code, ranges(m), weights(m), lower(m), upper(m)};
    tavo::check_anova_input(inputs[m], m);
  }
  return inputs;
}

// The kernel and the per-input ranges, weights and bounds that the kernel
// matrix, the likelihood and the Sobol indices take first; converted in the
// parameter order, checked when the inputs are made.
class AnovaArguments {
 public:
  AnovaArguments(SEXP kernel, SEXP ranges, SEXP weights, SEXP lower, SEXP upper)
      : kernel_(by_value<double>(kernel)), ranges_(ranges), weights_(weights), lower_(lower),
        upper_(upper) {}
  AnovaArguments(const AnovaArguments&) = delete;
  AnovaArguments& operator=(const AnovaArguments&) = delete;

  // Kept apart from the constructor so that an entry can convert its other arguments first: an x
  // of the wrong type is met before a mismatch in the lengths of the weights.
  std::vector<tavo::AnovaInput> inputs() {
    return anova_inputs(kernel_, ranges_, weights_, lower_, upper_);
  }

 private:
  // C++ initialises members in the order declared here, whatever the constructor's list says, so
  // moving a field changes which of several bad arguments fails first.
  const double kernel_;
  In<const arma::vec&> ranges_;
  In<const arma::vec&> weights_;
  In<const arma::vec&> lower_;
  In<const arma::vec&> upper_;
};

}  // namespace

extern "C" {

SEXP _TAVO_anova_integrals(SEXP kernel, SEXP range, SEXP points, SEXP lower, SEXP upper,
                           SEXP quadrature) {
  return run_entry([&] {
    const double kernel_ = by_value<double>(kernel);
    const double range_ = by_value<double>(range);
    In<const arma::vec&> points_(points);
    const double lower_ = by_value<double>(lower);
    const double upper_ = by_value<double>(upper);
    const bool quadrature_ = by_value<bool>(quadrature);
    // This entry takes no weight, so the input gets the neutral 1.0; as the only input it is
    // checked under index 0.
    tavo::AnovaInput input{tavo::anova_kernel_from_code(kernel_), range_, 1.0, lower_, upper_};
    tavo::check_anova_input(input, 0);
    const tavo::KernelIntegrals k = tavo::kernel_integrals(input, points_, quadrature_);
    arma::mat sigma = tavo::centred_product_means(input, points_);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("integral") = plain(k.integral),
        Rcpp::Named("alpha") = k.alpha,
        Rcpp::Named("d_integral") = plain(k.d_integral),
        Rcpp::Named("d_alpha") = k.d_alpha, Rcpp::Named("sigma") = sigma));
  });
}

SEXP _TAVO_anova_kernel_matrix(SEXP kernel, SEXP ranges, SEXP weights, SEXP lower, SEXP upper,
                               SEXP x, SEXP y) {
  return run_entry([&] {
    AnovaArguments anova(kernel, ranges, weights, lower, upper);
    In<const arma::mat&> x_(x);
    // Symmetry is decided by y being NULL alone; passing the same matrix as x and y takes the
    // general path.
    const bool symmetric = Rf_isNull(y);
    // The empty matrix only fills the variable: when y is NULL, the call below gets x in both
    // places.
    arma::mat y_ = symmetric ? arma::mat() : by_value<arma::mat>(y);
    const auto inputs = anova.inputs();
    return Rcpp::wrap(tavo::anova_kernel_matrix(inputs, x_, symmetric ? x_ : y_, symmetric,
                                                tavo::check_interrupt));
  });
}

SEXP _TAVO_anova_likelihood(SEXP kernel, SEXP ranges, SEXP weights, SEXP lower, SEXP upper,
                            SEXP x, SEXP y, SEXP nugget, SEXP gradient, SEXP details) {
  return run_entry([&] {
    AnovaArguments anova(kernel, ranges, weights, lower, upper);
    In<const arma::mat&> x_(x);
    In<const arma::vec&> y_(y);
    const double nugget_ = by_value<double>(nugget);
    const bool gradient_ = by_value<bool>(gradient);
    const bool details_ = by_value<bool>(details);
    const auto inputs = anova.inputs();
    const tavo::AnovaLikelihood l = tavo::anova_likelihood(inputs, x_, y_, nugget_, gradient_,
                                                           details_, tavo::check_interrupt);
    // These six entries are returned even when the factorisation fails, so R should test
    // positive_definite before using the others.
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("positive_definite") = l.positive_definite, Rcpp::Named("value") = l.value,
        Rcpp::Named("beta") = l.beta, Rcpp::Named("sigma2") = l.sigma2,
        Rcpp::Named("nugget") = l.nugget, Rcpp::Named("rcond") = l.rcond);
    // Assigning to a new name appends it to the list. Without a request or a positive definite
    // matrix the name is absent, not NA.
    if (gradient_ && l.positive_definite)
      out["gradient"] = plain(l.gradient);
    if (details_ && l.positive_definite) {
      // The weights computed by the likelihood, not the per-input weights this entry takes as an
      // argument.
      out["weights"] = plain(l.weights);
      out["loo"] = plain(l.loo);
    }
    return Rcpp::wrap(out);
  });
}

SEXP _TAVO_anova_sobol(SEXP kernel, SEXP ranges, SEXP weights, SEXP lower, SEXP upper, SEXP x,
                       SEXP w) {
  return run_entry([&] {
    AnovaArguments anova(kernel, ranges, weights, lower, upper);
    In<const arma::mat&> x_(x);
    In<const arma::vec&> w_(w);
    const auto inputs = anova.inputs();
    const tavo::SobolIndices s = tavo::sobol_indices(inputs, x_, w_, tavo::check_interrupt);
    // All four entries are present in every result, unlike the likelihood's list, whose later ones
    // depend on the flags and the outcome.
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("variance") = s.variance,
        Rcpp::Named("first") = plain(s.first),
        Rcpp::Named("total") = plain(s.total),
        Rcpp::Named("second") = s.second));
  });
}

}  // extern "C"
