// The entry layer: the routine table (from routines.h), R_init_TAVO, and the
// 21 .Call entry points of the engine with their argument and result
// conversions.
//
// Every entry point follows one protocol: enter the random-number scope,
// convert the arguments (callbacks last), compute, convert the result, leave
// the scope. Any failure unwinds to run_entry, which releases everything and
// then raises one R error condition (or hands an interrupt back to R).
#include <R_ext/Rdynload.h>
#include <gsl/gsl_errno.h>

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "callback.h"
#include "entry.h"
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

SEXP exit_rng_scope(void* scope) {
  static_cast<Rcpp::RNGScope*>(scope)->~RNGScope();
  return R_NilValue;
}

// Storing the random-number state fails in R at times (a locked
// .Random.seed, say).
SEXP RandomNumberScope::leave() {
  try {
    Rcpp::unwindProtect(exit_rng_scope, scope_);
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
  // a factor's codes are no number of threads: factor("3") holds the code 1
  const bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
                      Rf_xlength(value) == 1 && !Rf_isFactor(value);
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

// A parameter of a computation converted from its SEXP: Rcpp's input
// parameter for a reference, the value itself (by_value) for a by-value one.
// The index tells apart parameters of one type.
template <std::size_t Index, typename Param, bool = std::is_reference<Param>::value>
class Argument {
 public:
  explicit Argument(SEXP x) : converted_(x) {}
  Param get() { return converted_; }

 private:
  In<Param> converted_;
};

template <std::size_t Index, typename Param>
class Argument<Index, Param, false> {
 public:
  explicit Argument(SEXP x) : value_(by_value<Param>(x)) {}
  Param&& get() { return std::move(value_); }

 private:
  Param value_;
};

// The arguments, converted in the parameter order: the base classes are
// constructed in the order they are listed.
template <typename Indices, typename... Params>
struct Arguments;

template <std::size_t... Index, typename... Params>
struct Arguments<std::index_sequence<Index...>, Params...> : Argument<Index, Params>... {
  template <typename... Sexp>
  explicit Arguments(Sexp... x) : Argument<Index, Params>(x)... {}
};

template <typename Result, typename... Params, std::size_t... Index, typename... Sexp>
SEXP call_converted(Result (*computation)(Params...), std::index_sequence<Index...>,
                    Sexp... x) {
  return run_entry([&] {
    Arguments<std::index_sequence<Index...>, Params...> arguments(x...);
    return Rcpp::wrap(computation(static_cast<Argument<Index, Params>&>(arguments).get()...));
  });
}

// An entry point that converts each argument to its parameter and wraps the
// result.
template <typename Result, typename... Params, typename... Sexp>
SEXP call_converted(Result (*computation)(Params...), Sexp... x) {
  static_assert(sizeof...(Params) == sizeof...(Sexp), "one argument per parameter");
  return call_converted(computation, std::index_sequence_for<Params...>(), x...);
}

}  // namespace

extern "C" {

SEXP _TAVO_weight_pow_dist(SEXP x, SEXP y, SEXP w, SEXP p) {
  return call_converted(weight_pow_dist, x, y, w, p);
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
  return call_converted(linear_kernel, x, y, scale);
}

SEXP _TAVO_polynomial_kernel(SEXP x, SEXP y, SEXP scale, SEXP offset, SEXP degree) {
  return call_converted(polynomial_kernel, x, y, scale, offset, degree);
}

SEXP _TAVO_square_kernel(SEXP h, SEXP scale) { return call_converted(square_kernel, h, scale); }
SEXP _TAVO_triangular_kernel(SEXP h, SEXP scale, SEXP range) {
  return call_converted(triangular_kernel, h, scale, range);
}
SEXP _TAVO_exp_kernel(SEXP h, SEXP scale, SEXP range) {
  return call_converted(exp_kernel, h, scale, range);
}
SEXP _TAVO_gaussian_kernel(SEXP h, SEXP scale, SEXP range) {
  return call_converted(gaussian_kernel, h, scale, range);
}
SEXP _TAVO_spherical_kernel(SEXP h, SEXP scale, SEXP range) {
  return call_converted(spherical_kernel, h, scale, range);
}

SEXP _TAVO_matern_kernel(SEXP h, SEXP smoothness, SEXP sigma, SEXP range) {
  return call_converted(matern_kernel, h, smoothness, sigma, range);
}

SEXP _TAVO_multilog_kernel(SEXP h, SEXP shift) { return call_converted(multilog_kernel, h, shift); }
SEXP _TAVO_nat_cubic_spline_kernel(SEXP h, SEXP shift) {
  return call_converted(nat_cubic_spline_kernel, h, shift);
}
SEXP _TAVO_thin_plate_kernel(SEXP h, SEXP shift) {
  return call_converted(thin_plate_kernel, h, shift);
}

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
  return call_converted(Tavo, data_values, data_cov, cross_cov, data_trend, pred_trend, type,
                        inv_method);
}

SEXP _TAVO_Tavoidx(SEXP weights, SEXP slice_index, SEXP points, SEXP cov_cube) {
  return call_converted(Tavoidx, weights, slice_index, points, cov_cube);
}

SEXP _TAVO_Tavovar(SEXP weights, SEXP cov_cube) {
  return call_converted(Tavovar, weights, cov_cube);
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

// One line of the table per line of routines.h.
static const R_CallMethodDef routines[] = {
#define TAVO_ROUTINE(name, arguments) {"_TAVO_" #name, (DL_FUNC)&_TAVO_##name, arguments},
#include "routines.h"
#undef TAVO_ROUTINE
    {NULL, NULL, 0}};

void R_init_TAVO(DllInfo* dll) {
  R_registerRoutines(dll, NULL, routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  // GSL's default handler aborts the process; with it off, the special
  // functions return 0, Inf or NaN at their limits and R keeps running.
  gsl_set_error_handler_off();
}

}  // extern "C"
