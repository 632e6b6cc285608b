// Best linear unbiased prediction. J stands for the inverse of the data
// covariance K, obtained by one of four methods; the weights L of the simple,
// ordinary or universal form give the predictions Z = L' Y.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "linalg_checks.h"
#include "tavo.h"
#include "tiled_cholesky.h"

namespace {

using arma::mat;
using arma::uword;

const char* const kSingular = "inv(): matrix seems singular";
const char* const kNotSympd = "inv_sympd(): matrix is singular or not positive definite";
const char* const kCholFailed = "chol(): decomposition failed";

// The one test of the three inversions (linalg_checks.h): K, as the method
// reads it, is refused when singular to working precision, since its inverse
// would be meaningless.
void refuse_singular(const mat& K_read, double cholesky_rcond, const char* message) {
  if (tavo::singular_to_working_precision(tavo::working_rcond(K_read, cholesky_rcond)))
    tavo::fail_runtime(message);
}

// The reciprocal condition number estimate of A = U'U (uplo "U") from its
// factor, given the 1-norm of A.
double cholesky_rcond(const mat& factor, double norm1) {
  arma::blas_int n = static_cast<arma::blas_int>(factor.n_rows), info = 0;
  if (n == 0 || !std::isfinite(norm1)) return 1;
  double rcond = 0;
  std::vector<double> work(3 * static_cast<std::size_t>(n));
  std::vector<arma::blas_int> iwork(n);
  char upper = 'U';
  arma::lapack::pocon(&upper, &n, factor.memptr(), &n, &norm1, &rcond, work.data(), iwork.data(),
                      &info);
  return rcond;
}

// Inverse of a symmetric positive-definite matrix read from its lower
// triangle; the result is exactly symmetric.
// `check_condition`: the data covariance is refused when singular to working
// precision; the small trend system of the universal form keeps its old test.
mat inverse_sympd(const mat& K, bool check_condition = true) {
  if (!K.is_square()) tavo::fail_logic("inv_sympd(): given matrix must be square sized");
  // Mirrored first: the upper triangle is never read, and the library has no
  // asymmetry to warn about on the console.
  mat J = arma::symmatl(K);
  double rcond = 0;
  if (!tavo::cholesky_lower(J, &rcond)) tavo::fail_runtime(kNotSympd);
  if (check_condition) refuse_singular(arma::symmatl(K), rcond, kNotSympd);
  if (!tavo::inverse_from_lower(J)) tavo::fail_runtime(kNotSympd);
  return arma::symmatl(J);
}

// General inverse (LU with partial pivoting).
mat inverse_general(const mat& K) {
  // non-finite entries (and shapes the library refuses) are left to the
  // library, as before
  if (!K.is_square() || K.n_rows == 0 || !K.is_finite()) {
    mat J;
    if (!arma::inv(J, K)) tavo::fail_runtime(kSingular);
    return J;
  }
  mat J = K;
  arma::blas_int n = static_cast<arma::blas_int>(J.n_rows), info = 0;
  std::vector<arma::blas_int> pivots;
  double rcond = 0;
  if (!tavo::lu_factor(J, pivots, rcond)) tavo::fail_runtime(kSingular);
  if (tavo::singular_to_working_precision(rcond)) tavo::fail_runtime(kSingular);
  arma::blas_int lwork = -1;
  double size = 0;
  arma::lapack::getri(&n, J.memptr(), &n, pivots.data(), &size, &lwork, &info);
  lwork = std::max(n, static_cast<arma::blas_int>(size));
  std::vector<double> work(lwork);
  arma::lapack::getri(&n, J.memptr(), &n, pivots.data(), work.data(), &lwork, &info);
  if (info != 0) tavo::fail_runtime(kSingular);
  return J;
}

// K = R'R with R upper triangular, read from K's upper triangle; J = R^-1 R^-T.
mat inverse_cholesky(const mat& K) {
  if (!K.is_square()) tavo::fail_logic("chol(): given matrix must be square sized");
  mat R = arma::symmatu(K);  // mirrored first, as above: the lower triangle is never read
  const double norm1 = arma::norm(R, 1);
  if (!arma::chol(R, R)) tavo::fail_runtime(kCholFailed);
  refuse_singular(arma::symmatu(K), cholesky_rcond(R, norm1), kCholFailed);
  mat R_inv;
  if (!arma::inv(R_inv, arma::trimatu(R))) tavo::fail_runtime(kSingular);
  return R_inv * R_inv.t();
}

bool is_inv_method(const std::string& method) {
  return method == "syminv" || method == "inv" || method == "cholinv" || method == "ginv";
}

mat inverse(const mat& K, const std::string& method) {
  if (method == "syminv") return inverse_sympd(K);
  if (method == "inv") return inverse_general(K);
  if (method == "cholinv") return inverse_cholesky(K);
  return K;  // "ginv": the caller passes the inverse itself
}

// The sum of J's entries, standing for the product 1' J 1 with n ones on each
// side: its sizes are checked pair by pair, the cheaper pair first, as a
// product of three factors is evaluated.
double sum_of_entries(const mat& J, uword n) {
  if (J.n_cols <= J.n_rows) {
    tavo::require_product(1, n, J.n_rows, J.n_cols);
    tavo::require_product(1, J.n_cols, n, 1);
  } else {
    tavo::require_product(J.n_rows, J.n_cols, n, 1);
    tavo::require_product(1, n, J.n_rows, 1);
  }
  return arma::accu(J);
}

// Z = L' Y. The product reports mismatched sizes itself; a result too large
// to hold is refused first.
mat predictions(const mat& L, const mat& Y) {
  if (L.n_rows == Y.n_rows) tavo::require_element_count(L.n_cols, Y.n_cols);
  return L.t() * Y;
}

Rcpp::List simple(const mat& Y, const mat& J, const mat& k) {
  const mat L = J * k;
  const mat Z = predictions(L, Y);
  return Rcpp::List::create(Rcpp::Named("Z") = Z, Rcpp::Named("L") = L, Rcpp::Named("J") = J);
}

// tau = 1 - 1(n x n) J k has n equal rows, t = 1 - (column sums of J k), so
// L = J (k + alpha tau) = J k + alpha (J 1) t needs no second product with J.
Rcpp::List ordinary(const mat& Y, const mat& J, const mat& k) {
  const uword n = Y.n_rows;
  const double alpha = 1.0 / sum_of_entries(J, n);
  mat L = J * k;
  const arma::rowvec t = 1.0 - arma::sum(L, 0);
  L += (alpha * arma::sum(J, 1)) * t;
  const mat Z = predictions(L, Y);
  return Rcpp::List::create(Rcpp::Named("Z") = Z, Rcpp::Named("L") = L, Rcpp::Named("J") = J,
                            Rcpp::Named("alpha") = alpha,
                            Rcpp::Named("tau") = mat(arma::repmat(t, n, 1)));
}

Rcpp::List universal(const mat& Y, const mat& J, const mat& k, const mat& G, const mat& g) {
  const uword p = G.n_rows;
  if (G.n_cols == J.n_rows && J.n_cols == G.n_cols) tavo::require_element_count(p, p);
  const mat M = G * J * G.t();
  const mat A = G.t() * inverse_sympd(M, false);
  const mat tau = g - G * J * k;
  const mat L = J * (k + A * tau);
  const mat Z = predictions(L, Y);
  return Rcpp::List::create(Rcpp::Named("Z") = Z, Rcpp::Named("L") = L, Rcpp::Named("J") = J,
                            Rcpp::Named("A") = A, Rcpp::Named("tau") = tau);
}

}  // namespace

Rcpp::List Tavo(const arma::mat& data_values, const arma::mat& data_cov,
                const arma::mat& cross_cov, const arma::mat& data_trend,
                const arma::mat& pred_trend, std::string type, std::string inv_method) {
  if (!is_inv_method(inv_method))
    throw std::invalid_argument(
        "Tavo(): inv_method must be \"syminv\", \"inv\", \"cholinv\" or \"ginv\", not \"" +
        inv_method + "\"");
  const uword n = data_values.n_rows, m = cross_cov.n_cols;
  tavo::require_element_count(n, n);
  tavo::require_element_count(n, m);

  const mat J = inverse(data_cov, inv_method);
  if (type == "simple") return simple(data_values, J, cross_cov);
  if (type == "ordinary") return ordinary(data_values, J, cross_cov);
  if (type == "universal") return universal(data_values, J, cross_cov, data_trend, pred_trend);
  // Any other type computes nothing more (an inversion failure is still raised).
  Rcpp::List nothing(0);
  nothing.names() = Rcpp::CharacterVector(0);
  return nothing;
}
