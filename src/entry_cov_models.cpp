// Entry points of the covariance models and the vectorised distance kernels.
// Their results are allocated once, in the shape R receives them, and filled
// in place: no second buffer of that size, no zero fill.
#include <cstring>
#include <functional>
#include <stdexcept>

#include "anova_integrals.h"
#include "callback.h"
#include "cov_models.h"
#include "entry.h"
#include "tavo.h"
#include "threads.h"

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

// The catalogue as R reads it, once: the models (name, gstat's name, how
// they take a smoothness, their properties and help lines), the parameters
// of a structure in the order of coef() (name, slot from 1, which
// structures have it, bounds, scale), the names of the slots of a model's
// numeric vector, and the names of the vectorised distance kernels and of the
// ANOVA kernels in the order of their codes.
SEXP _TAVO_cov_catalogue() {
  return run_entry([&] {
    const std::vector<tavo::CovModelInfo>& rows = tavo::cov_catalogue();
    const std::size_t n = rows.size();
    Rcpp::CharacterVector name(n), gstat(n), formula(n), computed(n);
    Rcpp::LogicalVector smoothness(n), circulant_safe(n), has_range(n);
    Rcpp::NumericVector lower(n), upper(n), search_lower(n), search_upper(n);
    for (std::size_t i = 0; i < n; ++i) {
      const tavo::CovModelInfo& row = rows[i];
      name[i] = row.name;
      gstat[i] = row.gstat;
      smoothness[i] = row.has_smoothness;
      lower[i] = row.has_smoothness ? row.smoothness.lower : NA_REAL;
      upper[i] = row.has_smoothness ? row.smoothness.upper : NA_REAL;
      search_lower[i] = row.has_smoothness ? row.smoothness.search_lower : NA_REAL;
      search_upper[i] = row.has_smoothness ? row.smoothness.search_upper : NA_REAL;
      circulant_safe[i] = row.circulant_safe;
      has_range[i] = row.has_range;
      formula[i] = row.help_formula;
      computed[i] = row.help_computed;
    }
    const std::vector<const tavo::CovParameterInfo*>& table = tavo::cov_parameter_table();
    const std::size_t q = table.size();
    const char* presence[] = {"always", "smoothness", "anisotropic", "range", "joint"};
    Rcpp::CharacterVector p_name(q), p_present(q);
    Rcpp::IntegerVector p_slot(q);
    Rcpp::NumericVector p_lower(q), p_upper(q);
    Rcpp::LogicalVector p_log(q);
    for (std::size_t i = 0; i < q; ++i) {
      p_name[i] = table[i]->name;
      p_slot[i] = table[i]->slot + 1;
      p_present[i] = presence[static_cast<int>(table[i]->presence)];
      p_lower[i] = table[i]->lower;
      p_upper[i] = table[i]->upper;
      p_log[i] = table[i]->log_scale;
    }
    const std::vector<const char*>& slot_names = tavo::cov_slot_names();
    Rcpp::CharacterVector structure_slots(slot_names.begin(),
                                          slot_names.begin() + tavo::kStructureSlots);
    Rcpp::CharacterVector trailing_slots(slot_names.begin() + tavo::kStructureSlots,
                                         slot_names.end());
    const std::vector<const char*>& st_names = tavo::cov_spacetime_slot_names();
    const int st_structure = tavo::kSpaceTimeStructureSlots - tavo::kStructureSlots;
    Rcpp::CharacterVector st_structure_slots(st_names.begin(), st_names.begin() + st_structure);
    Rcpp::CharacterVector st_term_slots(st_names.begin() + st_structure,
                                        st_names.begin() + st_structure + tavo::kTermSlots);
    Rcpp::CharacterVector distance_kernels, anova_kernels;
    for (const char* k : tavo::distance_kernel_names()) distance_kernels.push_back(k);
    for (const char* k : tavo::anova_kernel_names()) anova_kernels.push_back(k);
    return Rcpp::wrap(Rcpp::List::create(
        Rcpp::Named("models") = Rcpp::List::create(
            Rcpp::Named("name") = name, Rcpp::Named("gstat") = gstat,
            Rcpp::Named("smoothness") = smoothness, Rcpp::Named("smoothness_lower") = lower,
            Rcpp::Named("smoothness_upper") = upper,
            Rcpp::Named("smoothness_search_lower") = search_lower,
            Rcpp::Named("smoothness_search_upper") = search_upper,
            Rcpp::Named("circulant_safe") = circulant_safe, Rcpp::Named("range") = has_range,
            Rcpp::Named("formula") = formula,
            Rcpp::Named("computed") = computed),
        Rcpp::Named("parameters") = Rcpp::List::create(
            Rcpp::Named("name") = p_name, Rcpp::Named("slot") = p_slot,
            Rcpp::Named("present") = p_present, Rcpp::Named("lower") = p_lower,
            Rcpp::Named("upper") = p_upper, Rcpp::Named("log_scale") = p_log),
        Rcpp::Named("slots") = Rcpp::List::create(
            Rcpp::Named("structure") = structure_slots, Rcpp::Named("trailing") = trailing_slots,
            Rcpp::Named("spacetime") = st_structure_slots, Rcpp::Named("term") = st_term_slots),
        Rcpp::Named("distance_kernels") = distance_kernels,
        Rcpp::Named("anova_kernels") = anova_kernels));
  });
}

namespace {

Rcpp::NumericVector named_values(const tavo::CovModel& model) {
  const std::vector<std::string> names = tavo::cov_parameter_names(model);
  Rcpp::NumericVector values = Rcpp::wrap(tavo::cov_parameter_values(model));
  values.attr("names") = Rcpp::wrap(names);
  return values;
}

}  // namespace

// The model's parameters, named, in the order of coef(), nugget last.
SEXP _TAVO_cov_parameters(SEXP params) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    return Rcpp::wrap(named_values(tavo::entry::cov_model_of(params_)));
  });
}

// The numeric vector of the same model with new parameter values (in the
// order of coef(), nugget last).
SEXP _TAVO_cov_with_parameters(SEXP params, SEXP values) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    In<const arma::vec&> values_(values);
    const tavo::CovModel model = tavo::entry::cov_model_of(params_);
    const arma::vec& v = values_;
    const tavo::CovModel updated = tavo::cov_with_parameters(model, v.memptr(), v.n_elem);
    return Rcpp::wrap(updated.to_params());
  });
}

// The threads that computations use now: the option tavo.threads, or
// OpenMP's maximum.
SEXP _TAVO_threads() {
  return run_entry([&] { return Rcpp::wrap(tavo::max_threads()); });
}

// The covariances of the pairs of rows (x_i, y_i), without the nugget, and
// their derivatives: list(value = m, gradient = m x (parameters - 1)).
SEXP _TAVO_cov_gradient(SEXP params, SEXP x_points, SEXP y_points) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    In<const arma::mat&> x_points_(x_points);
    In<const arma::mat&> y_points_(y_points);
    const tavo::CovModel model = tavo::entry::cov_model_of(params_);
    const arma::mat& x = x_points_;
    const arma::mat& y = y_points_;
    tavo::check_point_columns(model, x.n_cols, y.n_cols);
    if (x.n_rows != y.n_rows)
      throw std::invalid_argument("the two sets of points must have the same number of rows");
    std::vector<std::string> names = tavo::cov_parameter_names(model);
    names.pop_back();
    const arma::uword m = x.n_rows, q = names.size();
    arma::vec value(m);
    arma::mat gradient(m, q);
    std::vector<double> g(q);
    for (arma::uword i = 0; i < m; ++i) {
      value[i] = tavo::cov_between_gradient(model, x.memptr() + i, m, y.memptr() + i, m,
                                            x.n_cols, g.data());
      for (arma::uword k = 0; k < q; ++k) gradient(i, k) = g[k];
    }
    Rcpp::NumericMatrix gradient_ = Rcpp::wrap(gradient);
    Rcpp::colnames(gradient_) = Rcpp::wrap(names);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("value") = Rcpp::NumericVector(value.begin(), value.end()),
                                         Rcpp::Named("gradient") = gradient_));
  });
}

}  // extern "C"
