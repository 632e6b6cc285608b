// Calling R from a computation: the function handle, the guard that a
// computation's whole loop of callbacks runs in, and guarded evaluation.
//
// Every R evaluation made here runs under unwind protection, so an R error or
// an interrupt that jumps out of R first unwinds the C++ frames (destructors
// run) and is then resumed at the guard. The guard is one R tryCatch with
// `error` and `interrupt` handlers around the whole computation; after it has
// closed, an R error is rethrown as "Evaluation error: <message>.", an
// interrupt as Interrupted and any C++ failure as itself.
#ifndef TAVO_CALLBACK_H
#define TAVO_CALLBACK_H

#include <RcppArmadillo.h>
#include <functional>
#include <string>

namespace tavo {

// An R function (closure, builtin or special), kept protected for as long as
// the handle or a copy of it lives.
class RFunction {
 public:
  // Fails with "Cannot convert object to a function: ..." for anything else.
  explicit RFunction(SEXP fn);

  // The function of that name as R finds it from the global environment along
  // the search path, passing over bindings that are not functions. Fails with
  // R's own message when there is none. Call it inside a guard.
  static RFunction find(const std::string& name);

  // One callback with fresh arguments: points arrive in R as 1 x d matrices,
  // numbers as doubles of length 1. The value is read as one double. Call it
  // inside a guard.
  double operator()(const arma::rowvec& a, const arma::rowvec& b) const;
  double operator()(double a, double b) const;

 private:
  Rcpp::RObject fn_;
  // The continuation token of R_UnwindProtect, made once and shared by all
  // calls of the handle and its copies: they never overlap, since R code
  // cannot reach the handle to call it again from inside a call.
  Rcpp::RObject continuation_;
};

// Runs `body` inside the guard described above.
void guarded(const std::function<void()>& body);

// The value of `fun(x)`, evaluated in the global environment with x quoted
// (data, never code). Call it inside a guard; the result is unprotected.
SEXP call_r_function(const char* fun, SEXP x);

// What a computation throws when the user has pressed Ctrl-C, so that it
// unwinds and its entry point hands the interrupt to R.
struct Interrupted {};

// Between blocks of a native computation, on the main thread: throws
// Interrupted when the user has pressed Ctrl-C.
void check_interrupt();

// Carries on the R jump caught as Rcpp::LongjumpException with this token,
// releasing the preservation that the unwind protection took. Call it where
// no C++ object with a destructor is alive in the frames it leaves.
[[noreturn]] void resume_jump(SEXP token);

}  // namespace tavo

#endif
