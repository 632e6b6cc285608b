#include "callback.h"

#include <csetjmp>
#include <cstring>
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

// ---- unwind protection ------------------------------------------------------

// R_UnwindProtect calls this on its way out. On a jump it goes back to the C++
// frame that set `buffer`, which carries the jump on as a C++ exception.
void jump_back(void* buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buffer), 1);
}

// fun(data), with an R jump out of it turned into Rcpp::LongjumpException so
// that the C++ frames above unwind before the jump is resumed (by
// resume_jump(), which releases the preservation taken here).
// `fun` must not throw.
SEXP unwind_protect(SEXP (*fun)(void*), void* data, SEXP continuation) {
  std::jmp_buf buffer;
  if (setjmp(buffer)) {
    R_PreserveObject(continuation);
    throw Rcpp::LongjumpException(continuation);
  }
  return R_UnwindProtect(fun, data, jump_back, &buffer, continuation);
}

SEXP make_continuation(void*) { return R_MakeUnwindCont(); }

// fun(x) as a call. x is quoted: an object handed over as data (a call or a
// symbol among them) must never run as code.
SEXP call_on_data(const char* fun, SEXP x) {
  SEXP quoted = PROTECT(Rf_lang2(R_QuoteSymbol, x));
  SEXP call = Rf_lang2(Rf_install(fun), quoted);
  UNPROTECT(1);
  return call;
}

// The first string of conditionMessage(condition), in UTF-8 unless R keeps it
// as bytes (which it refuses to translate), as a character vector of length
// 1; "" when there is none.
SEXP condition_message(SEXP condition) {
  SEXP call = PROTECT(call_on_data("conditionMessage", condition));
  SEXP message = PROTECT(Rf_eval(call, R_GlobalEnv));
  SEXP text = Rf_mkChar("");
  if (TYPEOF(message) == STRSXP && XLENGTH(message) > 0) {
    SEXP first = STRING_ELT(message, 0);
    text = Rf_getCharCE(first) == CE_BYTES ? first
                                           : Rf_mkCharCE(Rf_translateCharUTF8(first), CE_UTF8);
  }
  SEXP result = Rf_ScalarString(text);
  UNPROTECT(2);
  return result;
}

// ---- one callback -------------------------------------------------------

enum class Outcome { value, error_condition, interrupt_condition, bad_extent, bad_type };

// Everything a callback needs, and what it found. Filled in by evaluate_call,
// which runs under unwind protection and therefore must not throw.
struct Callback {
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

// Stores in `cell` (a cell of a protected call) a new R double vector holding
// x; for a point, with "dim" (1, n). The cell keeps the vector protected
// while its "dim" is made. dimgets is setAttrib's own worker for "dim".
void set_argument(SEXP cell, const double* x, R_xlen_t n, bool as_point) {
  SEXP arg = Rf_allocVector(REALSXP, n);
  SETCAR(cell, arg);
  if (n > 0) std::memcpy(REAL(arg), x, n * sizeof(double));
  if (as_point) {
    SEXP dim = Rf_allocVector(INTSXP, 2);
    int* extents = INTEGER(dim);
    extents[0] = 1;
    extents[1] = static_cast<int>(n);
    Rf_dimgets(arg, dim);
  }
}

// Reads the value of a call. A condition object ends the computation (whether it
// was signalled or returned); anything else must be one number. Returns the
// error's message for an error condition.
SEXP read_value(SEXP value, Callback* callback) {
  if (Rf_inherits(value, "condition")) {
    if (Rf_inherits(value, "error")) {
      callback->outcome = Outcome::error_condition;
      return condition_message(value);
    }
    if (Rf_inherits(value, "interrupt")) {
      callback->outcome = Outcome::interrupt_condition;
      return R_NilValue;
    }
  }
  R_xlen_t extent = Rf_xlength(value);
  if (extent != 1) {
    callback->outcome = Outcome::bad_extent;
    callback->extent = extent;
    return R_NilValue;
  }
  switch (TYPEOF(value)) {
    case REALSXP:
      callback->value = REAL(value)[0];
      break;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      // R's own coercion: NA stays NA, a complex number gives its real part.
      callback->value = REAL(Rf_coerceVector(value, REALSXP))[0];
      break;
    default:
      callback->outcome = Outcome::bad_type;
      callback->type = TYPEOF(value);
  }
  return R_NilValue;
}

SEXP evaluate_call(void* data) {
  Callback* callback = static_cast<Callback*>(data);
  // The call comes first and holds each argument from the moment it exists:
  // one protection for all of them.
  SEXP call = PROTECT(Rf_lang3(callback->fn, R_NilValue, R_NilValue));
  set_argument(CDDR(call), callback->b, callback->nb, callback->as_points);
  set_argument(CDR(call), callback->a, callback->na, callback->as_points);
  SEXP value = PROTECT(Rf_eval(call, R_GlobalEnv));
  SEXP message = read_value(value, callback);
  UNPROTECT(2);
  return message;
}

double call(Callback& callback, SEXP continuation) {
  SEXP message = unwind_protect(evaluate_call, &callback, continuation);
  switch (callback.outcome) {
    case Outcome::value:
      return callback.value;
    case Outcome::error_condition:
      // The text is copied before anything allocates in R, so `message` needs
      // no protection.
      throw Rcpp::eval_error(CHAR(STRING_ELT(message, 0)));
    case Outcome::interrupt_condition:
      throw Interrupted();
    case Outcome::bad_extent:
      throw Rcpp::not_compatible(kNotSingleValue, static_cast<int>(callback.extent));
    case Outcome::bad_type:
      throw Rcpp::not_compatible(kNotDouble, Rf_type2char(callback.type), Rf_type2char(REALSXP));
  }
  return callback.value;
}

// ---- lookup by name ---------------------------------------------------------

struct Lookup {
  const char* name;
};

// R's own search for a function: from the global environment outwards, forcing
// promises (lazy-loaded functions) and passing over other bindings. Making the
// symbol can fail too (an empty or overlong name), hence inside protection.
SEXP lookup_function(void* data) {
  SEXP symbol = Rf_install(static_cast<Lookup*>(data)->name);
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
  bool interrupted = false;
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
  if (resume != nullptr) resume_jump(resume);
  return R_NilValue;
}

SEXP guard_handler(SEXP condition, void* data) {
  static_cast<Guard*>(data)->caught = true;
  return condition;
}

// The tryCatch around the body; returns the message of the error it caught.
// Everything here allocates in R, so it runs under unwind protection.
SEXP run_guard(void* data) {
  Guard* guard = static_cast<Guard*>(data);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
  SEXP condition =
      PROTECT(R_tryCatch(guard_body, guard, classes, guard_handler, guard, nullptr, nullptr));
  SEXP message = R_NilValue;
  if (guard->caught) {
    if (Rf_inherits(condition, "error")) {
      message = condition_message(condition);
    } else {
      guard->interrupted = true;
    }
  }
  UNPROTECT(2);
  return message;
}

// `identity` is what the handlers of the guard amount to; the guard depends on
// base R being intact.
void require_identity() {
  SEXP identity = Rf_findVarInFrame3(R_BaseNamespace, Rf_install("identity"), TRUE);
  if (identity == R_UnboundValue) throw std::runtime_error(kNoIdentity);
}

struct FunctionCall {
  const char* fun;
  SEXP x;
};

SEXP evaluate_function_call(void* data) {
  FunctionCall* fc = static_cast<FunctionCall*>(data);
  SEXP call = PROTECT(call_on_data(fc->fun, fc->x));
  SEXP value = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return value;
}

}  // namespace

RFunction::RFunction(SEXP fn) {
  if (!is_function(fn)) throw Rcpp::not_compatible(kNotAFunction, Rf_type2char(TYPEOF(fn)));
  fn_ = fn;
  continuation_ = Rcpp::unwindProtect(make_continuation, nullptr);
}

RFunction RFunction::find(const std::string& name) {
  Lookup lookup{name.c_str()};
  SEXP fn = Rcpp::unwindProtect(lookup_function, &lookup);
  if (fn == R_NilValue) throw std::runtime_error("could not find function \"" + name + "\"");
  return RFunction(fn);
}

double RFunction::operator()(const arma::rowvec& a, const arma::rowvec& b) const {
  Callback callback{fn_, a.memptr(), b.memptr(), static_cast<R_xlen_t>(a.n_elem),
                    static_cast<R_xlen_t>(b.n_elem), true};
  return call(callback, continuation_);
}

double RFunction::operator()(double a, double b) const {
  Callback callback{fn_, &a, &b, 1, 1, false};
  return call(callback, continuation_);
}

void guarded(const std::function<void()>& body) {
  require_identity();
  Guard guard{&body};
  SEXP message = Rcpp::unwindProtect(run_guard, &guard);
  if (guard.failure) std::rethrow_exception(guard.failure);
  if (guard.interrupted) throw Interrupted();
  // As in call(): the text is copied before R allocates again.
  if (guard.caught) throw Rcpp::eval_error(CHAR(STRING_ELT(message, 0)));
}

namespace {
void poll_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

void check_interrupt() {
  // R_ToplevelExec stops the interrupt's jump at its own frame.
  if (R_ToplevelExec(poll_interrupt, nullptr) == FALSE)
    throw Interrupted();
}

void resume_jump(SEXP token) {
  R_ReleaseObject(token);
  R_ContinueUnwind(token);
}

SEXP call_r_function(const char* fun, SEXP x) {
  FunctionCall fc{fun, x};
  return Rcpp::unwindProtect(evaluate_function_call, &fc);
}

}  // namespace tavo
