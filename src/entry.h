// The protocol every .Call entry point follows: enter the random-number
// scope, convert the arguments (callbacks last), compute, convert the result,
// leave the scope. Any failure unwinds to run_entry, which releases everything
// and then raises one R error condition (or hands an interrupt back to R).
// Shared by the entry files of the engine (entry.cpp) and of the modelling
// layer (entry_<topic>.cpp); the routines are listed in routines.h.
#ifndef TAVO_ENTRY_H
#define TAVO_ENTRY_H

#include <RcppArmadillo.h>

#include <new>
#include <type_traits>
#include <vector>

#include "callback.h"
#include "cov_models.h"

namespace tavo {
namespace entry {

template <typename T>
using In = typename Rcpp::traits::input_parameter<T>::type;

// Rcpp's input parameter for a by-value type converts only when the
// computation is called, after the callbacks and in the compiler's order of
// argument evaluation; converting here keeps the parameter order. The value is
// moved into the computation, so it is copied from R once.
template <typename T>
T by_value(SEXP x) {
  return Rcpp::as<T>(x);
}

// A numeric R vector of the elements, without the dim of a one-column matrix
// that Rcpp gives an arma::vec.
template <typename Vector>
Rcpp::NumericVector plain(const Vector& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

// 1-based indices from R, 0-based (NA: -1).
inline std::vector<int> zero_based(SEXP x) {
  std::vector<int> indices = by_value<std::vector<int>>(x);
  for (int& i : indices) i = i == NA_INTEGER ? -1 : i - 1;
  return indices;
}

// The innermost R function call on the stack (see entry.cpp).
SEXP caller_call();

// The R condition for a C++ failure: its message, the caller's call, Rcpp's
// stack trace, and the classes <C++ type>, "C++Error", "error", "condition".
SEXP error_condition(const std::exception& ex, bool include_call);

enum class Failure { none, interrupted, condition, jump };

// Builds the condition of a failure. Finding the caller evaluates R code, which
// can fail in turn (a sys.calls() masked in the global environment, say); that
// R error is then passed on instead, since nothing may leave a catch handler.
template <typename Make>
SEXP condition_or_jump(Make&& make, Failure& failure) {
  try {
    SEXP condition = make();
    failure = Failure::condition;
    return condition;
  } catch (Rcpp::LongjumpException& e) {
    failure = Failure::jump;
    return e.token;
  }
}

// Rcpp's random-number scope (Rcpp::RNGScope), entered and left outside the
// C++ frames of the call: R can fail to read or store the random-number state
// (a warning made an error, a locked .Random.seed), and then jumps. The
// object only holds the scope's storage, so that a jump may pass over it.
class RandomNumberScope {
 public:
  // May jump, before anything needs unwinding.
  RandomNumberScope() : scope_(new (storage_) Rcpp::RNGScope) {}
  RandomNumberScope(const RandomNumberScope&) = delete;
  RandomNumberScope& operator=(const RandomNumberScope&) = delete;

  // Leaves the scope: returns the jump of a failure in R, or nullptr.
  SEXP leave();

 private:
  alignas(Rcpp::RNGScope) unsigned char storage_[sizeof(Rcpp::RNGScope)];
  Rcpp::RNGScope* scope_;
};
static_assert(std::is_trivially_destructible<RandomNumberScope>::value,
              "a jump out of run_entry passes over the scope's storage");

// Reads the user's thread setting, the R option tavo.threads, for the
// computation about to run (the one place it is read); throws
// std::invalid_argument for a value that is not a number of threads.
void apply_thread_option();

template <typename Body>
SEXP run_entry(Body&& body) {
  Failure failure = Failure::none;
  SEXP payload = R_NilValue;
  RandomNumberScope random_numbers;
  try {
    apply_thread_option();
    payload = body();
  } catch (Interrupted&) {
    failure = Failure::interrupted;
  } catch (Rcpp::LongjumpException& e) {
    failure = Failure::jump;
    payload = e.token;
  } catch (Rcpp::exception& e) {
    e.copy_stack_trace_to_r();
    payload = condition_or_jump([&] { return error_condition(e, e.include_call()); }, failure);
  } catch (std::exception& e) {
    payload = condition_or_jump([&] { return error_condition(e, true); }, failure);
  } catch (...) {
    payload = condition_or_jump(
        [] { return string_to_try_error("c++ exception (unknown reason)"); }, failure);
  }
  // Every C++ object of the call is gone by now; R may jump from here.
  PROTECT(payload);
  SEXP rng_failure = random_numbers.leave();
  if (rng_failure != nullptr) {
    // R has signalled that failure already, and its handlers have chosen where
    // to jump: it replaces the call's own.
    if (failure == Failure::jump) R_ReleaseObject(payload);
    resume_jump(rng_failure);
  }
  if (failure == Failure::none) {
    UNPROTECT(1);
    return payload;
  }
  if (failure == Failure::interrupted) {
    Rf_onintr();
    // Interrupts are suspended (R delivers this one later): the call still
    // must not look as if it had succeeded.
    Rf_error("%s", "the computation was interrupted");
  }
  if (failure == Failure::jump) resume_jump(payload);
  SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), payload));
  Rf_eval(stop_call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

// The covariance model of a parameter vector of tavo_cov() (.cov_params()).
inline CovModel cov_model_of(const arma::vec& params) {
  return CovModel::from_params(params.memptr(), params.n_elem);
}

}  // namespace entry
}  // namespace tavo

// The entry points of routines.h. Every entry file includes them, so that a
// definition whose arguments differ from its line there does not compile.
// (Up to 20 arguments: a routine with more adds a line below.)
#define TAVO_SEXP_ARGS_0
#define TAVO_SEXP_ARGS_1 SEXP
#define TAVO_SEXP_ARGS_2 TAVO_SEXP_ARGS_1, SEXP
#define TAVO_SEXP_ARGS_3 TAVO_SEXP_ARGS_2, SEXP
#define TAVO_SEXP_ARGS_4 TAVO_SEXP_ARGS_3, SEXP
#define TAVO_SEXP_ARGS_5 TAVO_SEXP_ARGS_4, SEXP
#define TAVO_SEXP_ARGS_6 TAVO_SEXP_ARGS_5, SEXP
#define TAVO_SEXP_ARGS_7 TAVO_SEXP_ARGS_6, SEXP
#define TAVO_SEXP_ARGS_8 TAVO_SEXP_ARGS_7, SEXP
#define TAVO_SEXP_ARGS_9 TAVO_SEXP_ARGS_8, SEXP
#define TAVO_SEXP_ARGS_10 TAVO_SEXP_ARGS_9, SEXP
#define TAVO_SEXP_ARGS_11 TAVO_SEXP_ARGS_10, SEXP
#define TAVO_SEXP_ARGS_12 TAVO_SEXP_ARGS_11, SEXP
#define TAVO_SEXP_ARGS_13 TAVO_SEXP_ARGS_12, SEXP
#define TAVO_SEXP_ARGS_14 TAVO_SEXP_ARGS_13, SEXP
#define TAVO_SEXP_ARGS_15 TAVO_SEXP_ARGS_14, SEXP
#define TAVO_SEXP_ARGS_16 TAVO_SEXP_ARGS_15, SEXP
#define TAVO_SEXP_ARGS_17 TAVO_SEXP_ARGS_16, SEXP
#define TAVO_SEXP_ARGS_18 TAVO_SEXP_ARGS_17, SEXP
#define TAVO_SEXP_ARGS_19 TAVO_SEXP_ARGS_18, SEXP
#define TAVO_SEXP_ARGS_20 TAVO_SEXP_ARGS_19, SEXP

extern "C" {
#define TAVO_ROUTINE(name, arguments) SEXP _TAVO_##name(TAVO_SEXP_ARGS_##arguments);
#include "routines.h"
#undef TAVO_ROUTINE
}

#endif
