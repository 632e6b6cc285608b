#include "callback.h"

#include <exception>

namespace tavo {
namespace {

const char* const kNotAFunction =
    "Cannot convert object to a function: [type=%s; target=CLOSXP, SPECIALSXP, or BUILTINSXP].";
const char* const kNotSingleValue = "Expecting a single value: [extent=%i].";
const char* const kNotDouble = "Not compatible with requested type: [type=%s; target=%s].";
const char* const kNoIdentity = "Failed to find 'base::identity()'";

bool is_function(SEXP x) {
  int type = TYPEOF(x);
  return type == CLOSXP || type == BUILTINSXP || type == SPECIALSXP;
}

// ---- one callback -------------------------------------------------------

enum class Outcome { value, error_condition, interrupt_condition, bad_extent, bad_type };

// Everything a callback needs, and what it found. Filled in by evaluate_call,
// which runs under unwind protection and therefore must not throw.
struct CallFrame {
  SEXP fn;
  const double* a;
  const double* b;
  R_xlen_t na;
  R_xlen_t nb;
  bool as_points;  // 1 x d matrices, or doubles of length 1

  Outcome outcome = Outcome::value;
  double value = 0.0;
  R_xlen_t extent = 0;
  SEXPTYPE type = NILSXP;
};

SEXP make_argument(const double* x, R_xlen_t n, bool as_point) {
  SEXP arg = as_point ? Rf_allocMatrix(REALSXP, 1, static_cast<int>(n)) : Rf_allocVector(REALSXP, n);
  if (n > 0) std::copy(x, x + n, REAL(arg));
  return arg;
}

SEXP first_string(SEXP x) {
  if (TYPEOF(x) == STRSXP && XLENGTH(x) > 0) return Rf_ScalarString(STRING_ELT(x, 0));
  return Rf_mkString("");
}

// Reads the value of a call. A condition object ends the computation (whether it
// was signalled or returned); anything else must be one number. Returns the
// error's message for an error condition.
SEXP read_value(SEXP value, CallFrame* frame) {
  if (Rf_inherits(value, "condition")) {
    if (Rf_inherits(value, "error")) {
      frame->outcome = Outcome::error_condition;
      SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), value));
      SEXP message = PROTECT(Rf_eval(call, R_GlobalEnv));
      SEXP first = first_string(message);
      UNPROTECT(2);
      return first;
    }
    if (Rf_inherits(value, "interrupt")) {
      frame->outcome = Outcome::interrupt_condition;
      return R_NilValue;
    }
  }
  R_xlen_t extent = Rf_xlength(value);
  if (extent != 1) {
    frame->outcome = Outcome::bad_extent;
    frame->extent = extent;
    return R_NilValue;
  }
  switch (TYPEOF(value)) {
    case REALSXP:
      frame->value = REAL(value)[0];
      break;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      frame->value = REAL(Rf_coerceVector(value, REALSXP))[0];
      break;
    default:
      frame->outcome = Outcome::bad_type;
      frame->type = TYPEOF(value);
  }
  return R_NilValue;
}

SEXP evaluate_call(void* data) {
  CallFrame* frame = static_cast<CallFrame*>(data);
  SEXP b = PROTECT(make_argument(frame->b, frame->nb, frame->as_points));
  SEXP a = PROTECT(make_argument(frame->a, frame->na, frame->as_points));
  SEXP call = PROTECT(Rf_lang3(frame->fn, a, b));
  SEXP value = PROTECT(Rf_eval(call, R_GlobalEnv));
  SEXP message = read_value(value, frame);
  UNPROTECT(4);
  return message;
}

double call_function(CallFrame& frame) {
  Rcpp::Shield<SEXP> message(Rcpp::unwindProtect(evaluate_call, &frame));
  switch (frame.outcome) {
    case Outcome::value:
      return frame.value;
    case Outcome::error_condition:
      throw Rcpp::eval_error(std::string(Rf_translateCharUTF8(STRING_ELT(message, 0))));
    case Outcome::interrupt_condition:
      throw Rcpp::internal::InterruptedException();
    case Outcome::bad_extent:
      throw Rcpp::not_compatible(kNotSingleValue, static_cast<int>(frame.extent));
    case Outcome::bad_type:
      throw Rcpp::not_compatible(kNotDouble, Rf_type2char(frame.type), Rf_type2char(REALSXP));
  }
  return frame.value;
}

// ---- lookup by name ---------------------------------------------------------

struct Lookup {
  SEXP symbol;
};

// R's own search for a function: from the global environment outwards, forcing
// promises (lazy-loaded functions) and passing over other bindings.
SEXP lookup_function(void* data) {
  SEXP symbol = static_cast<Lookup*>(data)->symbol;
  for (SEXP env = R_GlobalEnv; env != R_EmptyEnv; env = ENCLOS(env)) {
    SEXP binding = Rf_findVarInFrame3(env, symbol, TRUE);
    if (binding == R_UnboundValue) continue;
    if (TYPEOF(binding) == PROMSXP) {
      PROTECT(binding);
      binding = Rf_eval(binding, env);
      UNPROTECT(1);
    }
    if (is_function(binding)) return binding;
  }
  return R_NilValue;
}

// ---- the guard ----------------------------------------------------------------

struct Guard {
  const std::function<void()>* body;
  std::exception_ptr failure;
  bool caught = false;  // the tryCatch handler ran
};

SEXP guard_body(void* data) {
  Guard* guard = static_cast<Guard*>(data);
  SEXP resume = nullptr;
  try {
    (*guard->body)();
  } catch (Rcpp::LongjumpException& jump) {
    resume = jump.token;
  } catch (...) {
    guard->failure = std::current_exception();
  }
  // Outside the catch blocks, with no C++ object alive in this frame: hand the
  // R jump on to the tryCatch (or whatever caught it further up).
  if (resume != nullptr) Rcpp::internal::resumeJump(resume);
  return R_NilValue;
}

SEXP guard_handler(SEXP condition, void* data) {
  static_cast<Guard*>(data)->caught = true;
  return condition;
}

struct TryCatch {
  Guard* guard;
  SEXP classes;
};

SEXP run_try_catch(void* data) {
  TryCatch* tc = static_cast<TryCatch*>(data);
  return R_tryCatch(guard_body, tc->guard, tc->classes, guard_handler, tc->guard, nullptr, nullptr);
}

// `identity` is what the handlers of the guard amount to; the guard depends on
// base R being intact.
void require_identity() {
  SEXP identity = Rf_findVarInFrame3(R_BaseNamespace, Rf_install("identity"), TRUE);
  if (identity == R_UnboundValue) throw std::runtime_error(kNoIdentity);
}

}  // namespace

RFunction::RFunction(SEXP fn) {
  if (!is_function(fn)) throw Rcpp::not_compatible(kNotAFunction, Rf_type2char(TYPEOF(fn)));
  fn_ = fn;
}

RFunction RFunction::find(const std::string& name) {
  Lookup lookup{Rf_install(name.c_str())};
  SEXP fn = Rcpp::unwindProtect(lookup_function, &lookup);
  if (fn == R_NilValue) throw std::runtime_error("could not find function \"" + name + "\"");
  return RFunction(fn);
}

double RFunction::operator()(const arma::rowvec& a, const arma::rowvec& b) const {
  CallFrame frame{fn_, a.memptr(), b.memptr(), static_cast<R_xlen_t>(a.n_elem),
                  static_cast<R_xlen_t>(b.n_elem), true};
  return call_function(frame);
}

double RFunction::operator()(double a, double b) const {
  CallFrame frame{fn_, &a, &b, 1, 1, false};
  return call_function(frame);
}

void guarded(const std::function<void()>& body) {
  require_identity();
  Guard guard{&body};
  Rcpp::Shield<SEXP> classes(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
  TryCatch tc{&guard, classes};
  Rcpp::Shield<SEXP> condition(Rcpp::unwindProtect(run_try_catch, &tc));

  if (guard.failure) std::rethrow_exception(guard.failure);
  if (!guard.caught) return;
  if (Rf_inherits(condition, "interrupt")) throw Rcpp::internal::InterruptedException();
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("conditionMessage"), condition));
  Rcpp::Shield<SEXP> message(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
  std::string text =
      (TYPEOF(message) == STRSXP && XLENGTH(message) > 0) ? Rf_translateCharUTF8(STRING_ELT(message, 0)) : "";
  throw Rcpp::eval_error(text);
}

namespace {
struct FunctionCall {
  const char* fun;
  SEXP x;
};

SEXP evaluate_function_call(void* data) {
  FunctionCall* fc = static_cast<FunctionCall*>(data);
  SEXP call = PROTECT(Rf_lang2(Rf_install(fc->fun), fc->x));
  SEXP value = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return value;
}
}  // namespace

SEXP call_r_function(const char* fun, SEXP x) {
  FunctionCall fc{fun, x};
  return Rcpp::unwindProtect(evaluate_function_call, &fc);
}

}  // namespace tavo
