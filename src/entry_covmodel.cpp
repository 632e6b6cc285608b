// Entry points of the covariance models and the vectorised distance kernels.
// Their results are allocated once, in the shape R receives them, and filled
// in place: no second buffer of that size, no zero fill.
#include <cstring>
#include <functional>
#include <stdexcept>

#include "callback.h"
#include "covmodel.h"
#include "entry.h"
#include "tavo.h"

namespace {

using tavo::entry::In;
using tavo::entry::by_value;
using tavo::entry::run_entry;

// An R vector or matrix of doubles, allocated under protection; R's failure
// to allocate unwinds the C++ frames before it reaches R.
SEXP allocate(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
}

SEXP allocate_matrix(int rows, int cols) {
  return Rcpp::unwindProtect([&] { return Rf_allocMatrix(REALSXP, rows, cols); });
}

// The shape of `from` on `to` (same length): dim and dimnames, or names.
void keep_shape(SEXP from, SEXP to) {
  Rcpp::unwindProtect([&] {
    SEXP dim = Rf_getAttrib(from, R_DimSymbol);
    if (dim != R_NilValue) {
      Rf_setAttrib(to, R_DimSymbol, dim);
      Rf_setAttrib(to, R_DimNamesSymbol, Rf_getAttrib(from, R_DimNamesSymbol));
    } else {
      Rf_setAttrib(to, R_NamesSymbol, Rf_getAttrib(from, R_NamesSymbol));
    }
    return R_NilValue;
  });
}

}  // namespace

extern "C" {

SEXP _TAVO_cov_matrix(SEXP x_points, SEXP y_points, SEXP params, SEXP symmetric) {
  return run_entry([&] {
    In<const arma::mat&> x_points_(x_points);
    In<const arma::mat&> y_points_(y_points);
    In<const arma::vec&> params_(params);
    const bool symmetric_ = by_value<bool>(symmetric);
    const arma::mat& x = x_points_;
    const arma::mat& y = y_points_;
    const tavo::CovModel model = tavo::entry::cov_model_of(params_);
    // the checks before the allocation, so that a refused call allocates nothing
    tavo::check_point_columns(model, x.n_cols, y.n_cols);
    if (symmetric_) tavo::check_symmetric_shape(x, y);
    Rcpp::Shield<SEXP> result(
        allocate_matrix(static_cast<int>(y.n_rows), static_cast<int>(x.n_rows)));
    tavo::cov_matrix_fill(model, x, y, symmetric_, REAL(result), tavo::check_interrupt);
    return static_cast<SEXP>(result);
  });
}

SEXP _TAVO_distance_kernel_values(SEXP kernel, SEXP h, SEXP p1, SEXP p2, SEXP p3) {
  return run_entry([&] {
    const int kernel_ = by_value<int>(kernel);
    // numbers, integers and logicals are read as doubles (a copy only for the
    // last two); anything else fails with Rcpp's message
    if (TYPEOF(h) != REALSXP && TYPEOF(h) != INTSXP && TYPEOF(h) != LGLSXP)
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(h)), Rf_type2char(REALSXP));
    Rcpp::NumericVector h_(h);
    In<const double&> p1_(p1);
    In<const double&> p2_(p2);
    In<const double&> p3_(p3);
    const double parameters[3] = {p1_, p2_, p3_};
    const R_xlen_t n = Rf_xlength(h_);
    Rcpp::Shield<SEXP> result(allocate(REALSXP, n));
    tavo::distance_kernel_values(kernel_, REAL(h_), static_cast<std::size_t>(n), parameters,
                                 REAL(result), tavo::check_interrupt);
    keep_shape(h, result);
    return static_cast<SEXP>(result);
  });
}

}  // extern "C"
