// The entry layer: the routine table, R_init_TAVO, and the 21 .Call entry
// points with their argument and result conversions.
//
// Every entry point follows one protocol: enter the random-number scope,
// convert the arguments (callbacks last), compute, convert the result, leave
// the scope. Any failure unwinds to run_entry, which releases everything and
// then raises one R error condition (or hands an interrupt back to R).
#include <R_ext/Rdynload.h>
#include <gsl/gsl_errno.h>

#include <cmath>
#include <vector>

#include "callback.h"
#include "entry.h"
#include "entry_local.h"
#include "entry_simulation.h"
#include "tavo.h"
#include "threads.h"

namespace tavo {
namespace entry {

// The innermost R function call on the stack: the one whose .Call reached the
// entry point, or NULL at top level. sys.calls() only sees the frames up to the
// environment it is evaluated from, hence evalq() with the global environment.
SEXP caller_call() {
  Rcpp::Shield<SEXP> sys_calls(Rf_lang1(Rf_install("sys.calls")));
  Rcpp::Shield<SEXP> probe(Rf_lang3(Rf_install("evalq"), sys_calls, R_GlobalEnv));
  Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(probe, R_GlobalEnv));
  // sys.calls() hands out copies of the calls, so the probe is found by shape.
  auto is_probe = [](SEXP call) {
    return TYPEOF(call) == LANGSXP && CAR(call) == Rf_install("evalq") && Rf_length(call) == 3 &&
           TYPEOF(CADR(call)) == LANGSXP && CAR(CADR(call)) == Rf_install("sys.calls") &&
           CADDR(call) == R_GlobalEnv;
  };
  SEXP caller = R_NilValue;
  for (SEXP cur = calls; cur != R_NilValue && !is_probe(CAR(cur)); cur = CDR(cur)) caller = CAR(cur);
  return caller;
}

// The R condition for a C++ failure: its message, the caller's call, Rcpp's
// stack trace, and the classes <C++ type>, "C++Error", "error", "condition".
SEXP error_condition(const std::exception& ex, bool include_call) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue, stack = R_NilValue;
  if (include_call) {
    call = shelter(caller_call());
    stack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
  SEXP condition = shelter(make_condition(ex.what(), call, stack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

SEXP exit_rng_scope(void*) {
  Rcpp::internal::exitRNGScope();
  return R_NilValue;
}

// Leaves Rcpp's random-number scope. Storing the random-number state fails in
// R at times (a locked .Random.seed, say): returns the jump of that failure,
// or nullptr.
SEXP leave_rng_scope() {
  try {
    Rcpp::unwindProtect(exit_rng_scope, nullptr);
  } catch (Rcpp::LongjumpException& e) {
    return e.token;
  }
  return nullptr;
}

void apply_thread_option() {
  // reading an option neither allocates nor fails in R
  SEXP value = Rf_GetOption1(Rf_install("tavo.threads"));
  if (value == R_NilValue) {
    set_thread_setting(0);
    return;
  }
  const bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && Rf_xlength(value) == 1;
  const double threads = number ? Rf_asReal(value) : NA_REAL;
  if (!(threads >= 1 && threads <= 1e4 && threads == std::floor(threads))) {
    // the computation runs with OpenMP's default, and the user hears why
    set_thread_setting(0);
    throw std::invalid_argument(
        "the option tavo.threads must be one whole number of threads from 1 to 10000, or NULL "
        "for OpenMP's default; set it with tavo_threads()");
  }
  set_thread_setting(static_cast<int>(threads));
}

}  // namespace entry
}  // namespace tavo

namespace {

const char* const kConvertFailed = "Could not convert using R function: %s.";

using tavo::entry::In;
using tavo::entry::by_value;
using tavo::entry::run_entry;

// Objects that R evaluates when it meets them as the argument of a call.
bool is_code(SEXP x) {
  switch (TYPEOF(x)) {
    case SYMSXP:
    case LANGSXP:
    case PROMSXP:
    case DOTSXP:
    case BCODESXP:
      return true;
    default:
      return false;
  }
}

// as.data.frame() of a list hands the list's elements to data.frame() as
// arguments, so that a call or symbol anywhere in it would be evaluated.
bool list_holds_code(SEXP x) {
  std::vector<SEXP> pending{x};
  while (!pending.empty()) {
    SEXP list = pending.back();
    pending.pop_back();
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
      SEXP element = VECTOR_ELT(list, i);
      if (is_code(element)) return true;
      if (TYPEOF(element) == VECSXP) pending.push_back(element);
    }
  }
  return false;
}

// R's as.list(x) / as.data.frame(x), with a failure in R reported as a
// conversion failure naming the function.
SEXP convert_with(const char* fun, SEXP x) {
  Rcpp::RObject value;
  try {
    tavo::guarded([&] { value = tavo::call_r_function(fun, x); });
  } catch (Rcpp::eval_error&) {
    throw Rcpp::not_compatible(kConvertFailed, fun);
  }
  return value;
}

Rcpp::List as_list(SEXP x) {
  if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
  Rcpp::RObject value(convert_with("as.list", x));
  if (TYPEOF(value) != VECSXP) throw Rcpp::not_compatible(kConvertFailed, "as.list");
  return Rcpp::List(value);
}

Rcpp::DataFrame as_data_frame(SEXP x) {
  if (TYPEOF(x) != VECSXP) convert_with("as.list", x);
  if (TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame")) return Rcpp::DataFrame(x);
  if (TYPEOF(x) == VECSXP && list_holds_code(x))
    throw Rcpp::not_compatible(kConvertFailed, "as.data.frame");
  Rcpp::RObject value(convert_with("as.data.frame", x));
  // A data frame is read column by column: anything but a list cannot be.
  // What is not a data frame yet goes through as.data.frame() once more.
  if (TYPEOF(value) != VECSXP || (!Rf_inherits(value, "data.frame") && list_holds_code(value)))
    throw Rcpp::not_compatible(kConvertFailed, "as.data.frame");
  return Rcpp::DataFrame(value);
}

// Runs a callback-driven computation inside one guard.
template <typename Result, typename Computation>
Result with_callbacks(Computation&& computation) {
  Result result;
  tavo::guarded([&] { result = computation(); });
  return result;
}

}  // namespace

extern "C" {

SEXP _TAVO_weight_pow_dist(SEXP x, SEXP y, SEXP w, SEXP p) {
  return run_entry([&] {
    In<const arma::colvec&> x_(x);
    In<const arma::colvec&> y_(y);
    In<const arma::colvec&> w_(w);
    In<const arma::colvec&> p_(p);
    return Rcpp::wrap(weight_pow_dist(x_, y_, w_, p_));
  });
}

SEXP _TAVO_vector_integrate_kernel(SEXP kernel, SEXP points, SEXP lower, SEXP upper, SEXP nodes) {
  return run_entry([&] {
    arma::colvec points_ = by_value<arma::colvec>(points);
    In<const double&> lower_(lower);
    In<const double&> upper_(upper);
    In<const double&> nodes_(nodes);
    tavo::RFunction kernel_(kernel);
    return Rcpp::wrap(with_callbacks<arma::colvec>(
        [&] { return vector_integrate_kernel(kernel_, std::move(points_), lower_, upper_, nodes_); }));
  });
}

SEXP _TAVO_integrate_kernel(SEXP kernel, SEXP lower, SEXP upper, SEXP nodes) {
  return run_entry([&] {
    In<const double&> lower_(lower);
    In<const double&> upper_(upper);
    In<const double&> nodes_(nodes);
    tavo::RFunction kernel_(kernel);
    return Rcpp::wrap(
        with_callbacks<double>([&] { return integrate_kernel(kernel_, lower_, upper_, nodes_); }));
  });
}

SEXP _TAVO_list_integrate_kernel(SEXP kernel_table, SEXP points) {
  return run_entry([&] {
    Rcpp::DataFrame table = as_data_frame(kernel_table);
    In<const arma::mat&> points_(points);
    return Rcpp::wrap(
        with_callbacks<Rcpp::List>([&] { return list_integrate_kernel(table, points_); }));
  });
}

SEXP _TAVO_Kanova(SEXP kernel_table, SEXP integrals, SEXP points) {
  return run_entry([&] {
    Rcpp::DataFrame table = as_data_frame(kernel_table);
    Rcpp::List integrals_ = as_list(integrals);
    In<const arma::mat&> points_(points);
    return Rcpp::wrap(
        with_callbacks<Rcpp::List>([&] { return Kanova(table, integrals_, points_); }));
  });
}

SEXP _TAVO_linear_kernel(SEXP x, SEXP y, SEXP scale) {
  return run_entry([&] {
    In<const arma::colvec&> x_(x);
    In<const arma::colvec&> y_(y);
    In<const double&> scale_(scale);
    return Rcpp::wrap(linear_kernel(x_, y_, scale_));
  });
}

SEXP _TAVO_polynomial_kernel(SEXP x, SEXP y, SEXP scale, SEXP offset, SEXP degree) {
  return run_entry([&] {
    In<const arma::colvec&> x_(x);
    In<const arma::colvec&> y_(y);
    In<const double&> scale_(scale);
    In<const double&> offset_(offset);
    In<const double&> degree_(degree);
    return Rcpp::wrap(polynomial_kernel(x_, y_, scale_, offset_, degree_));
  });
}

// The scalar kernels differ only in their parameters.
#define TAVO_SCALAR_KERNEL_2(name, a, b)          \
  SEXP _TAVO_##name(SEXP a, SEXP b) {             \
    return run_entry([&] {                        \
      In<const double&> a##_(a);                  \
      In<const double&> b##_(b);                  \
      return Rcpp::wrap(name(a##_, b##_));        \
    });                                           \
  }
#define TAVO_SCALAR_KERNEL_3(name, a, b, c)       \
  SEXP _TAVO_##name(SEXP a, SEXP b, SEXP c) {     \
    return run_entry([&] {                        \
      In<const double&> a##_(a);                  \
      In<const double&> b##_(b);                  \
      In<const double&> c##_(c);                  \
      return Rcpp::wrap(name(a##_, b##_, c##_));  \
    });                                           \
  }

TAVO_SCALAR_KERNEL_2(square_kernel, h, scale)
TAVO_SCALAR_KERNEL_3(triangular_kernel, h, scale, range)
TAVO_SCALAR_KERNEL_3(exp_kernel, h, scale, range)
TAVO_SCALAR_KERNEL_3(gaussian_kernel, h, scale, range)
TAVO_SCALAR_KERNEL_3(spherical_kernel, h, scale, range)

SEXP _TAVO_matern_kernel(SEXP h, SEXP smoothness, SEXP sigma, SEXP range) {
  return run_entry([&] {
    In<const double&> h_(h);
    In<const double&> smoothness_(smoothness);
    In<const double&> sigma_(sigma);
    In<const double&> range_(range);
    return Rcpp::wrap(matern_kernel(h_, smoothness_, sigma_, range_));
  });
}

TAVO_SCALAR_KERNEL_2(multilog_kernel, h, shift)
TAVO_SCALAR_KERNEL_2(nat_cubic_spline_kernel, h, shift)
TAVO_SCALAR_KERNEL_2(thin_plate_kernel, h, shift)

SEXP _TAVO_Kov(SEXP x_points, SEXP y_points, SEXP kernel, SEXP symmetric) {
  return run_entry([&] {
    In<const arma::mat&> x_points_(x_points);
    In<const arma::mat&> y_points_(y_points);
    const bool symmetric_ = by_value<bool>(symmetric);
    tavo::RFunction kernel_(kernel);
    return Rcpp::wrap(with_callbacks<arma::mat>(
        [&] { return Kov(x_points_, y_points_, kernel_, symmetric_); }));
  });
}

SEXP _TAVO_Tavo(SEXP data_values, SEXP data_cov, SEXP cross_cov, SEXP data_trend, SEXP pred_trend,
                SEXP type, SEXP inv_method) {
  return run_entry([&] {
    In<const arma::mat&> data_values_(data_values);
    In<const arma::mat&> data_cov_(data_cov);
    In<const arma::mat&> cross_cov_(cross_cov);
    In<const arma::mat&> data_trend_(data_trend);
    In<const arma::mat&> pred_trend_(pred_trend);
    std::string type_ = by_value<std::string>(type);
    std::string inv_method_ = by_value<std::string>(inv_method);
    return Rcpp::wrap(Tavo(data_values_, data_cov_, cross_cov_, data_trend_, pred_trend_,
                           std::move(type_), std::move(inv_method_)));
  });
}

SEXP _TAVO_Tavoidx(SEXP weights, SEXP slice_index, SEXP points, SEXP cov_cube) {
  return run_entry([&] {
    arma::colvec weights_ = by_value<arma::colvec>(weights);
    arma::colvec slice_index_ = by_value<arma::colvec>(slice_index);
    arma::mat points_ = by_value<arma::mat>(points);
    arma::cube cov_cube_ = by_value<arma::cube>(cov_cube);
    return Rcpp::wrap(Tavoidx(std::move(weights_), std::move(slice_index_), std::move(points_),
                              std::move(cov_cube_)));
  });
}

SEXP _TAVO_Tavovar(SEXP weights, SEXP cov_cube) {
  return run_entry([&] {
    arma::colvec weights_ = by_value<arma::colvec>(weights);
    arma::cube cov_cube_ = by_value<arma::cube>(cov_cube);
    return Rcpp::wrap(Tavovar(std::move(weights_), std::move(cov_cube_)));
  });
}

SEXP _TAVO_variogram(SEXP values, SEXP coordinates, SEXP distance_fn) {
  return run_entry([&] {
    In<const arma::mat&> values_(values);
    In<const arma::mat&> coordinates_(coordinates);
    tavo::RFunction distance_fn_(distance_fn);
    return Rcpp::wrap(with_callbacks<Rcpp::List>(
        [&] { return variogram(values_, coordinates_, distance_fn_); }));
  });
}

// Entry points of the modelling layer (entry_<topic>.cpp).
SEXP _TAVO_cov_matrix(SEXP x_points, SEXP y_points, SEXP params, SEXP symmetric);
SEXP _TAVO_distance_kernel_values(SEXP kernel, SEXP h, SEXP p1, SEXP p2, SEXP p3);
SEXP _TAVO_variogram_bins(SEXP points, SEXP values, SEXP cutoff, SEXP width, SEXP distance);
SEXP _TAVO_likelihood_terms(SEXP params, SEXP points, SEXP y, SEXP trend);
SEXP _TAVO_kriging_system(SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_kriging_predict(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_kriging_cv(SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_anova_integrals(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_anova_kernel_matrix(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_anova_likelihood(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_anova_sobol(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_cov_catalogue();
SEXP _TAVO_cov_parameters(SEXP params);
SEXP _TAVO_cov_with_parameters(SEXP params, SEXP values);
SEXP _TAVO_cov_gradient(SEXP params, SEXP x_points, SEXP y_points);
SEXP _TAVO_variogram_directions(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

SEXP _TAVO_threads();
SEXP _TAVO_vecchia_order(SEXP, SEXP);
SEXP _TAVO_vecchia_neighbours(SEXP, SEXP, SEXP);
SEXP _TAVO_vecchia_terms(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_likelihood_derivatives(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_kriging_block_predict(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP);
SEXP _TAVO_lmc_matrix(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_lmc_gradient(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TAVO_lmc_solve(SEXP, SEXP);
SEXP _TAVO_lmc_inverse(SEXP);

static const R_CallMethodDef routines[] = {
    {"_TAVO_weight_pow_dist", (DL_FUNC)&_TAVO_weight_pow_dist, 4},
    {"_TAVO_vector_integrate_kernel", (DL_FUNC)&_TAVO_vector_integrate_kernel, 5},
    {"_TAVO_integrate_kernel", (DL_FUNC)&_TAVO_integrate_kernel, 4},
    {"_TAVO_list_integrate_kernel", (DL_FUNC)&_TAVO_list_integrate_kernel, 2},
    {"_TAVO_Kanova", (DL_FUNC)&_TAVO_Kanova, 3},
    {"_TAVO_linear_kernel", (DL_FUNC)&_TAVO_linear_kernel, 3},
    {"_TAVO_polynomial_kernel", (DL_FUNC)&_TAVO_polynomial_kernel, 5},
    {"_TAVO_square_kernel", (DL_FUNC)&_TAVO_square_kernel, 2},
    {"_TAVO_triangular_kernel", (DL_FUNC)&_TAVO_triangular_kernel, 3},
    {"_TAVO_exp_kernel", (DL_FUNC)&_TAVO_exp_kernel, 3},
    {"_TAVO_gaussian_kernel", (DL_FUNC)&_TAVO_gaussian_kernel, 3},
    {"_TAVO_spherical_kernel", (DL_FUNC)&_TAVO_spherical_kernel, 3},
    {"_TAVO_matern_kernel", (DL_FUNC)&_TAVO_matern_kernel, 4},
    {"_TAVO_multilog_kernel", (DL_FUNC)&_TAVO_multilog_kernel, 2},
    {"_TAVO_nat_cubic_spline_kernel", (DL_FUNC)&_TAVO_nat_cubic_spline_kernel, 2},
    {"_TAVO_thin_plate_kernel", (DL_FUNC)&_TAVO_thin_plate_kernel, 2},
    {"_TAVO_Kov", (DL_FUNC)&_TAVO_Kov, 4},
    {"_TAVO_Tavo", (DL_FUNC)&_TAVO_Tavo, 7},
    {"_TAVO_Tavoidx", (DL_FUNC)&_TAVO_Tavoidx, 4},
    {"_TAVO_Tavovar", (DL_FUNC)&_TAVO_Tavovar, 2},
    {"_TAVO_variogram", (DL_FUNC)&_TAVO_variogram, 3},
    // the modelling layer
    {"_TAVO_cov_matrix", (DL_FUNC)&_TAVO_cov_matrix, 4},
    {"_TAVO_distance_kernel_values", (DL_FUNC)&_TAVO_distance_kernel_values, 5},
    {"_TAVO_variogram_bins", (DL_FUNC)&_TAVO_variogram_bins, 5},
    {"_TAVO_likelihood_terms", (DL_FUNC)&_TAVO_likelihood_terms, 4},
    {"_TAVO_kriging_system", (DL_FUNC)&_TAVO_kriging_system, 4},
    {"_TAVO_kriging_predict", (DL_FUNC)&_TAVO_kriging_predict, 11},
    {"_TAVO_kriging_cv", (DL_FUNC)&_TAVO_kriging_cv, 4},
    {"_TAVO_local_predict", (DL_FUNC)&_TAVO_local_predict, 12},
    {"_TAVO_local_cv", (DL_FUNC)&_TAVO_local_cv, 11},
    {"_TAVO_anova_integrals", (DL_FUNC)&_TAVO_anova_integrals, 6},
    {"_TAVO_anova_kernel_matrix", (DL_FUNC)&_TAVO_anova_kernel_matrix, 7},
    {"_TAVO_anova_likelihood", (DL_FUNC)&_TAVO_anova_likelihood, 10},
    {"_TAVO_anova_sobol", (DL_FUNC)&_TAVO_anova_sobol, 7},
    {"_TAVO_cov_catalogue", (DL_FUNC)&_TAVO_cov_catalogue, 0},
    {"_TAVO_cov_parameters", (DL_FUNC)&_TAVO_cov_parameters, 1},
    {"_TAVO_cov_with_parameters", (DL_FUNC)&_TAVO_cov_with_parameters, 2},
    {"_TAVO_cov_gradient", (DL_FUNC)&_TAVO_cov_gradient, 3},
    {"_TAVO_threads", (DL_FUNC)&_TAVO_threads, 0},
    {"_TAVO_variogram_directions", (DL_FUNC)&_TAVO_variogram_directions, 7},
    {"_TAVO_simulate_exact", (DL_FUNC)&_TAVO_simulate_exact, 12},
    {"_TAVO_simulate_exact_draws", (DL_FUNC)&_TAVO_simulate_exact_draws, 5},
    {"_TAVO_simulate_local", (DL_FUNC)&_TAVO_simulate_local, 14},
    {"_TAVO_simulate_circulant", (DL_FUNC)&_TAVO_simulate_circulant, 9},
    {"_TAVO_simulate_condition", (DL_FUNC)&_TAVO_simulate_condition, 9},
    {"_TAVO_vecchia_order", (DL_FUNC)&_TAVO_vecchia_order, 2},
    {"_TAVO_vecchia_neighbours", (DL_FUNC)&_TAVO_vecchia_neighbours, 3},
    {"_TAVO_vecchia_terms", (DL_FUNC)&_TAVO_vecchia_terms, 6},
    {"_TAVO_likelihood_derivatives", (DL_FUNC)&_TAVO_likelihood_derivatives, 7},
    {"_TAVO_kriging_block_predict", (DL_FUNC)&_TAVO_kriging_block_predict, 12},
    {"_TAVO_lmc_matrix", (DL_FUNC)&_TAVO_lmc_matrix, 8},
    {"_TAVO_lmc_gradient", (DL_FUNC)&_TAVO_lmc_gradient, 6},
    {"_TAVO_lmc_solve", (DL_FUNC)&_TAVO_lmc_solve, 2},
    {"_TAVO_lmc_inverse", (DL_FUNC)&_TAVO_lmc_inverse, 1},
    {NULL, NULL, 0}};

void R_init_TAVO(DllInfo* dll) {
  R_registerRoutines(dll, NULL, routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  // GSL's default handler aborts the process; with it off, the special
  // functions return 0, Inf or NaN at their limits and R keeps running.
  gsl_set_error_handler_off();
}

}  // extern "C"
