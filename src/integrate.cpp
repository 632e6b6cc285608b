// Kernel integration by a rule of equally spaced nodes, its table-driven form,
// and the kernel ANOVA decomposition built from those integrals.
//
// The rule: nu nodes x_j = j * h + a, h = (b - a) / (nu - 1), each carrying the
// full weight h (the end nodes are not halved). nu is used as given: the loops
// run while the counter, as a double, is below nu, so a fractional nu adds a
// node beyond b and a nu that is not positive (or NaN) gives no node at all.
#include <sstream>
#include <string>

#include "callback.h"
#include "tavo.h"

namespace {

double step_of(double lower, double upper, double nodes) { return (upper - lower) / (nodes - 1.0); }

double node(double lower, double step, unsigned long long j) {
  return static_cast<double>(j) * step + lower;
}

// ---- reading a kernel table ---------------------------------------------------

// The row count the data frame declares; every column read is checked
// against it. Read from the row names as R stores them (c(NA, -n) in compact
// form), refusing the corrupt compact form c(NA, NA).
arma::uword table_rows(const Rcpp::DataFrame& table) {
  for (SEXP attribute = ATTRIB(table); attribute != R_NilValue; attribute = CDR(attribute)) {
    if (TAG(attribute) != R_RowNamesSymbol) continue;
    SEXP row_names = CAR(attribute);
    if (TYPEOF(row_names) == INTSXP && XLENGTH(row_names) == 2 &&
        INTEGER(row_names)[0] == NA_INTEGER) {
      int rows = INTEGER(row_names)[1];
      if (rows == NA_INTEGER) throw std::invalid_argument("kernel_table has corrupt row names");
      return static_cast<arma::uword>(rows < 0 ? -rows : rows);
    }
    return static_cast<arma::uword>(Rf_xlength(row_names));
  }
  return table.size() == 0 ? 0 : static_cast<arma::uword>(Rf_xlength(VECTOR_ELT(table, 0)));
}

// A data frame built by hand can declare more rows than a column holds; never
// read past the column.
void require_column_length(R_xlen_t length, int column, arma::uword rows, const char* caller) {
  if (static_cast<unsigned long long>(length) < rows) {
    std::ostringstream message;
    message << caller << "(): kernel_table declares " << rows << " rows but its column " << column
            << " has length " << length;
    throw std::invalid_argument(message.str());
  }
}

Rcpp::NumericVector numeric_column(const Rcpp::DataFrame& table, int column, arma::uword rows,
                                   const char* caller) {
  // Logical and integer columns are coerced; other types fail as not compatible.
  Rcpp::NumericVector values(VECTOR_ELT(table, column - 1));
  require_column_length(values.size(), column, rows, caller);
  return values;
}

// Column 1 as character: a factor gives its labels, other atomic columns
// R's as.character of their values.
Rcpp::CharacterVector name_column(const Rcpp::DataFrame& table, arma::uword rows,
                                  const char* caller) {
  SEXP column = VECTOR_ELT(table, 0);
  Rcpp::RObject names;
  switch (TYPEOF(column)) {
    case STRSXP:
      names = column;
      break;
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      names = tavo::call_r_function("as.character", column);
      break;
    default:
      names = column;
  }
  // An as.character method of some class may also return something else.
  if (TYPEOF(names) != STRSXP)
    throw Rcpp::not_compatible("Not compatible with STRSXP: [type=%s].", Rf_type2char(TYPEOF(names)));
  require_column_length(Rf_xlength(names), 1, rows, caller);
  return Rcpp::CharacterVector(names);
}

tavo::RFunction kernel_named(const Rcpp::CharacterVector& names, arma::uword row) {
  return tavo::RFunction::find(std::string(CHAR(STRING_ELT(names, row))));
}

}  // namespace

double integrate_kernel(const tavo::NumberFunction& kernel, const double& lower,
                        const double& upper, const double& nodes) {
  const double step = step_of(lower, upper, nodes);
  if (!(nodes > 0)) return 0.0;
  double sum = 0.0;
  for (unsigned long long i = 0; static_cast<double>(i) < nodes; ++i) {
    const double outer = node(lower, step, i);
    for (unsigned long long j = 0; static_cast<double>(j) < nodes; ++j) {
      sum += (kernel(node(lower, step, j), outer) * step) * step;
    }
  }
  return sum;
}

arma::colvec vector_integrate_kernel(const tavo::NumberFunction& kernel, arma::colvec points,
                                     const double& lower, const double& upper,
                                     const double& nodes) {
  const double step = step_of(lower, upper, nodes);
  arma::colvec result(points.n_elem, arma::fill::zeros);
  for (arma::uword k = 0; k < points.n_elem; ++k) {
    for (unsigned long long j = 0; static_cast<double>(j) < nodes; ++j) {
      result(k) += kernel(points(k), node(lower, step, j)) * step;
    }
  }
  return result;
}

Rcpp::List list_integrate_kernel(const Rcpp::DataFrame& kernel_table, const arma::mat& points) {
  const char* const caller = "list_integrate_kernel";
  if (kernel_table.size() < 4) {
    std::ostringstream message;
    message << caller << "(): kernel_table needs 4 columns (kernel name, lower end, upper end, "
            << "number of nodes), not " << kernel_table.size();
    throw std::invalid_argument(message.str());
  }
  const arma::uword d = table_rows(kernel_table);
  // Every column is converted before the first lookup, so a badly typed one
  // fails before any kernel runs; and before the results are allocated, so a
  // row count that no column backs allocates nothing.
  const Rcpp::NumericVector lower = numeric_column(kernel_table, 2, d, caller);
  const Rcpp::NumericVector upper = numeric_column(kernel_table, 3, d, caller);
  const Rcpp::NumericVector nodes = numeric_column(kernel_table, 4, d, caller);
  const Rcpp::CharacterVector names = name_column(kernel_table, d, caller);
  arma::mat integral(points.n_rows, d, arma::fill::zeros);
  arma::colvec alpha(d, arma::fill::zeros);

  for (arma::uword m = 0; m < d; ++m) {
    // Looked up afresh for every row: a kernel may have redefined a name.
    const tavo::NumberFunction kernel = kernel_named(names, m);
    if (points.n_rows > 0) {
      integral.col(m) =
          vector_integrate_kernel(kernel, points.col(m), lower[m], upper[m], nodes[m]);
    } else if (m >= points.n_cols) {
      // No points, so nothing to integrate at; a missing column still fails.
      arma::arma_stop_bounds_error("Mat::col(): index out of bounds");
    }
    alpha(m) = integrate_kernel(kernel, lower[m], upper[m], nodes[m]);
  }

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("integral") = integral,
                                         Rcpp::Named("alpha") = alpha);
  return result;
}

Rcpp::List Kanova(const Rcpp::DataFrame& kernel_table, const Rcpp::List& integrals,
                  const arma::mat& points) {
  const char* const caller = "Kanova";
  if (kernel_table.size() < 1)
    throw std::invalid_argument("Kanova(): kernel_table has no columns; column 1 must name the kernels");
  const arma::uword d = table_rows(kernel_table);
  const arma::uword n = points.n_rows;
  const Rcpp::CharacterVector names = name_column(kernel_table, d, caller);

  arma::mat K(n, n, arma::fill::ones);
  arma::cube Gamma(n, n, d, arma::fill::none);  // every entry is written below

  if (integrals.size() < 2) {
    std::ostringstream message;
    message << "Kanova(): integrals needs 2 elements (the single integrals, then the double "
            << "integrals), not " << integrals.size();
    throw std::invalid_argument(message.str());
  }
  // Private copies; logical and integer values become doubles.
  const Rcpp::NumericMatrix single_r(VECTOR_ELT(integrals, 0));
  const arma::mat single(const_cast<double*>(single_r.begin()), single_r.nrow(), single_r.ncol());
  const Rcpp::NumericVector double_r(VECTOR_ELT(integrals, 1));
  const arma::colvec alpha(const_cast<double*>(double_r.begin()), double_r.size());

  for (arma::uword m = 0; m < d; ++m) {
    const tavo::RFunction kernel = kernel_named(names, m);
    // Upper triangle row by row, the point of smaller index first, mirrored.
    for (arma::uword i = 0; i < n; ++i) {
      for (arma::uword j = i; j < n; ++j) {
        const double value = kernel(points(i, m), points(j, m));
        const double gamma = value - (single(i, m) * single(j, m)) / alpha(m);
        Gamma(i, j, m) = gamma;
        K(i, j) = (gamma + 1.0) * K(i, j);
        if (i < j) {
          Gamma(j, i, m) = gamma;
          K(j, i) = K(i, j);
        }
      }
    }
  }

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("Gamma") = Gamma, Rcpp::Named("Kanova") = K);
  return result;
}
