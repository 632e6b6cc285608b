// Entry points of the linear model of coregionalisation: its covariance
// matrix between observations of several variables, the derivatives of a
// weighted sum of that matrix by the model's parameters and their products
// with a vector, cokriging, global and local, and sequential cosimulation.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "callback.h"
#include "coregionalisation.h"
#include "cosimulation.h"
#include "entry.h"
#include "entry_draws.h"

namespace {

using tavo::entry::In;
using tavo::entry::run_entry;
// variables numbered from 1 in R, from 0 here
using tavo::entry::zero_based;
using tavo::entry::by_value;

// A whole number of at least `least`, from a double (Inf: 1e9).
std::size_t whole_of(SEXP x, const char* what, double least) {
  // Rcpp's conversion comes first, so a value that is not a single number fails with Rcpp's own
  // message before the range is looked at.
  const double v = by_value<double>(x);
  // Written as a negated comparison so that NaN and NA, for which every comparison is false, are
  // refused too. With least = 1, both 0 and 2.5 throw, while 3 and Inf pass.
  if (!(v >= least) || (std::isfinite(v) && v != std::floor(v)))
    throw std::invalid_argument(std::string(what) + " must be a whole number of at least " +
                                std::to_string(static_cast<int>(least)));
  // The cap comes before the cast because converting Inf, or a double beyond the range of
  // std::size_t, is undefined in C++. 3e9 therefore also becomes 1e9.
  return v >= 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(v);
}

// The observations and the model that most entry points take first, in
// this order: points, their variables, the catalogue vector, the sills and
// the nugget.
struct Observations {
  // Members are initialised in the order they are declared here, whatever the initialiser list
  // says. That keeps the conversions, and so the first error reported, in the order of the R
  // arguments.
  In<const arma::mat&> points_;
  const std::vector<int> var;
  In<const arma::vec&> params_;
  In<const arma::cube&> sills_;
  In<const arma::mat&> nugget_;
  // Must stay the last member: model() reads params_, sills_ and nugget_, which have to be
  // constructed by then.
  const tavo::Coregionalisation lmc;
  Observations(SEXP points, SEXP variables, SEXP params, SEXP sills, SEXP nugget)
      : points_(points), var(zero_based(variables)), params_(params), sills_(sills),
        nugget_(nugget), lmc(model()) {}
  // The reference points into points_, so it is valid only as long as this object. The method is
  // not const because the conversion operator of Rcpp's input parameter is not, which is why
  // callers hold a non-const Observations.
  const arma::mat& points() { return points_; }

 private:
  // Runs while the object is still being constructed, so it may use only the members declared
  // before lmc.
  tavo::Coregionalisation model() {
    const arma::vec& p = params_;
    return tavo::Coregionalisation::from(p.memptr(), p.n_elem, sills_, nugget_);
  }
};

}  // namespace

extern "C" {

// Converts its arguments one by one instead of through Observations, because the second set of
// points and its variables stand between the first set and the model.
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
    // Rows belong to y and columns to x: 3 points in x and 2 in y give a 2 x 3 matrix.
    // lmc_matrix_fill writes straight into R's memory, so the result is not copied afterwards.
    Rcpp::NumericMatrix out(static_cast<int>(y.n_rows), static_cast<int>(x.n_rows));
    tavo::lmc_matrix_fill(lmc, x, xv, y, yv, symmetric_, REAL(out), tavo::check_interrupt);
    return static_cast<SEXP>(out);
  });
}

SEXP _TAVO_lmc_gradient(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                        SEXP weights) {
  return run_entry([&] {
    Observations in(points, var, params, sills, nugget);
    In<const arma::mat&> weights_(weights);
    // These three are passed empty and nothing is sized here; the shapes R receives are those
    // lmc_gradient leaves in them.
    arma::cube sill_gradient;
    arma::vec range_gradient;
    arma::mat nugget_gradient;
    tavo::lmc_gradient(in.lmc, in.points(), in.var, weights_, sill_gradient, range_gradient,
                       nugget_gradient, tavo::check_interrupt);
    // The range derivatives go through iterators so that R gets a vector without a dim attribute;
    // the sill cube and the nugget matrix keep theirs.
    return static_cast<SEXP>(Rcpp::List::create(
        Rcpp::Named("sill") = sill_gradient, Rcpp::Named("range") = Rcpp::NumericVector(
                                                 range_gradient.begin(), range_gradient.end()),
        Rcpp::Named("nugget") = nugget_gradient));
  });
}

SEXP _TAVO_lmc_solve(SEXP lower, SEXP rhs) {
  return run_entry([&] {
    In<const arma::mat&> lower_(lower);
    // A copy of its own, unlike the factor above: the solver overwrites B with the solution, and
    // an input parameter can share memory with the caller's R matrix, which must not change.
    arma::mat B = Rcpp::as<arma::mat>(rhs);
    tavo::lmc_solve_lower(lower_, B, tavo::check_interrupt);
    return Rcpp::wrap(B);
  });
}

SEXP _TAVO_lmc_inverse(SEXP lower) {
  return run_entry([&] {
    // Copied from R once and then moved into lmc_inverse, which can work in that storage without
    // touching the caller's matrix.
    arma::mat L = Rcpp::as<arma::mat>(lower);
    return Rcpp::wrap(tavo::lmc_inverse(std::move(L), tavo::check_interrupt));
  });
}

SEXP _TAVO_lmc_products(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                        SEXP vector) {
  return run_entry([&] {
    Observations in(points, var, params, sills, nugget);
    In<const arma::vec&> vector_(vector);
    // Output arguments, handed over empty like those of _TAVO_lmc_gradient.
    arma::cube correlation;
    arma::mat range, nugget_product;
    tavo::lmc_products(in.lmc, in.points(), in.var, vector_, correlation, range, nugget_product,
                       tavo::check_interrupt);
    return static_cast<SEXP>(Rcpp::List::create(Rcpp::Named("correlation") = correlation,
                                                Rcpp::Named("range") = range,
                                                Rcpp::Named("nugget") = nugget_product));
  });
}

// system: list(L, z, Xw, T, beta), T the lower factor of Xw' Xw
SEXP _TAVO_lmc_cokrige(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget, SEXP system,
                       SEXP targets, SEXP target_trend, SEXP offset, SEXP variances) {
  return run_entry([&] {
    Observations in(points, var, params, sills, nugget);
    // read as it is: converting another type to a list would evaluate it
    if (TYPEOF(system) != VECSXP)
      throw std::invalid_argument("the cokriging system must be a list of L, z, Xw, T and beta");
    const Rcpp::List system_(system);
    // The elements are found by name, so their order in the list does not matter. A missing name
    // makes Rcpp throw, which run_entry turns into an R error.
    In<const arma::mat&> factor_(static_cast<SEXP>(system_["L"]));
    In<const arma::vec&> z_(static_cast<SEXP>(system_["z"]));
    In<const arma::mat&> Xw_(static_cast<SEXP>(system_["Xw"]));
    In<const arma::mat&> T_(static_cast<SEXP>(system_["T"]));
    In<const arma::vec&> beta_(static_cast<SEXP>(system_["beta"]));
    In<const arma::mat&> targets_(targets);
    In<const arma::mat&> trend_(target_trend);
    In<const arma::vec&> offset_(offset);
    const bool variances_ = Rcpp::as<bool>(variances);
    // The initialisers are matched by position. L, Xw and T are all matrices, so swapping two of
    // them would still compile and give wrong predictions.
    const tavo::CokrigingInput input{in.lmc, in.points(), in.var, factor_, z_, Xw_, T_, beta_};
    const arma::mat& t = targets_;
    const int m = static_cast<int>(t.n_rows), variables = static_cast<int>(in.lmc.variables);
    Rcpp::NumericMatrix pred(m, variables);
    // One column for each unordered pair of variables, a variable with itself included: 3
    // variables give 3 * 4 / 2 = 6 columns, 3 variances and 3 covariances.
    const int pairs = variables * (variables + 1) / 2;
    // Without variances this is a 0 x 0 matrix and cokrige gets a null pointer in its place, so
    // the returned list has the same two names either way.
    Rcpp::NumericMatrix variance(variances_ ? m : 0, variances_ ? pairs : 0);
    tavo::cokrige(input, t, trend_, offset_, variances_, REAL(pred),
                  variances_ ? REAL(variance) : nullptr, tavo::check_interrupt);
    return static_cast<SEXP>(
        Rcpp::List::create(Rcpp::Named("pred") = pred, Rcpp::Named("variance") = variance));
  });
}

SEXP _TAVO_lmc_cokrige_local(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                             SEXP values, SEXP trend, SEXP targets, SEXP target_trend, SEXP offset,
                             SEXP nmax) {
  return run_entry([&] {
    Observations in(points, var, params, sills, nugget);
    In<const arma::vec&> values_(values);
    In<const arma::mat&> trend_(trend);
    In<const arma::mat&> targets_(targets);
    In<const arma::mat&> target_trend_(target_trend);
    In<const arma::vec&> offset_(offset);
    const int nmax_ = Rcpp::as<int>(nmax);
    // Checked while still signed: the cast to std::size_t below would turn -1 into a huge count. A
    // missing integer is R's smallest int, so it is refused here as well.
    if (nmax_ < 1) throw std::invalid_argument("cokriging: nmax must be at least 1");
    const arma::mat& t = targets_;
    const int m = static_cast<int>(t.n_rows), variables = static_cast<int>(in.lmc.variables);
    Rcpp::NumericMatrix pred(m, variables);
    // Always allocated, as this routine has no switch for the variances; the columns are counted
    // as in _TAVO_lmc_cokrige.
    Rcpp::NumericMatrix variance(m, variables * (variables + 1) / 2);
    const std::size_t failed = tavo::cokrige_local(
        in.lmc, in.points(), in.var, values_, trend_, t, target_trend_, offset_,
        static_cast<std::size_t>(nmax_),
        REAL(pred), REAL(variance), tavo::check_interrupt);
    // The count of failures is returned as a double because a std::size_t may exceed R's 32-bit
    // integers.
    return static_cast<SEXP>(Rcpp::List::create(
        Rcpp::Named("pred") = pred, Rcpp::Named("variance") = variance,
        Rcpp::Named("failed") = static_cast<double>(failed)));
  });
}

SEXP _TAVO_lmc_simulate_local(SEXP points, SEXP var, SEXP params, SEXP sills, SEXP nugget,
                              SEXP values, SEXP cells, SEXP nmax, SEXP seed, SEXP first_draw,
                              SEXP nsim) {
  return run_entry([&] {
    Observations in(points, var, params, sills, nugget);
    // A matrix here, where local cokriging takes its values as a vector.
    In<const arma::mat&> values_(values);
    In<const arma::mat&> cells_(cells);
    // Read through whole_of, so nmax = Inf is accepted and means 1e9, whereas
    // _TAVO_lmc_cokrige_local takes an int.
    const std::size_t nmax_ = whole_of(nmax, "nmax", 1);
    // Validates the seed, the first index and the count together, and throws before the result is
    // allocated.
    const tavo::entry::Draws draws(seed, first_draw, nsim);
    const arma::mat& cell_points = cells_;
    const tavo::CosimulationInput input{in.lmc, in.points(), in.var, values_,
                                        cell_points, nmax_};
    // One column per draw, with a row for every combination of cell and variable: 100 cells, 2
    // variables and 3 draws give 200 x 3. A count of 0 gives a matrix without columns.
    Rcpp::NumericMatrix out(static_cast<int>(cell_points.n_rows * in.lmc.variables),
                            static_cast<int>(draws.count));
    tavo::lmc_sequential_draws(input, draws.key, draws.first, draws.count, REAL(out), tavo::check_interrupt);
    return static_cast<SEXP>(out);
  });
}

}  // extern "C"
