/*
 * Shape checks end in fail_logic and numerical failures in fail_runtime, both printing before they
 * throw. Conditioning is judged in two steps: working_rcond settles for a good Cholesky estimate
 * or runs lu_factor on a copy, and singular_to_working_precision compares the number returned with
 * epsilon.
 */
#include "linalg_checks.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tavo {

namespace {

void report(const std::string& message) {
  arma::get_cerr_stream() << "\nerror: " << message << std::endl;
}

}  // namespace

void fail_logic(const std::string& message) {
  report(message);
  throw std::logic_error(message);
}

void fail_runtime(const std::string& message) {
  report(message);
  throw std::runtime_error(message);
}

void require_element_count(arma::uword rows, arma::uword cols) {
  // Widened before multiplying: in 32 bits 65536 x 65536 would wrap to 0 and pass.
  if (std::uint64_t(rows) * std::uint64_t(cols) > std::numeric_limits<arma::uword>::max())
    fail_logic("Mat::init(): requested size is too large");
}

void require_product(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                     arma::uword b_cols) {
  if (a_cols == b_rows) return;
  std::ostringstream message;
  message << "matrix multiplication: incompatible matrix dimensions: " << a_rows << 'x' << a_cols
          << " and " << b_rows << 'x' << b_cols;
  fail_logic(message.str());
}

bool lu_factor(arma::mat& A, std::vector<arma::blas_int>& pivots, double& rcond) {
  arma::blas_int n = static_cast<arma::blas_int>(A.n_rows), info = 0;
  // Taken before getrf overwrites A, since gecon needs the norm of the original matrix.
  const double norm1 = arma::norm(A, 1);
  pivots.assign(n, 0);
  arma::lapack::getrf(&n, &n, A.memptr(), &n, pivots.data(), &info);
  if (info != 0) return false;
  std::vector<arma::blas_int> iwork(n);
  std::vector<double> work(4 * static_cast<std::size_t>(n));
  char norm = '1';
  rcond = 0;
  arma::lapack::gecon(&norm, &n, A.memptr(), &n, &norm1, &rcond, work.data(), iwork.data(), &info);
  return true;
}

double working_rcond(const arma::mat& A, double cholesky_rcond) {
  const double eps = std::numeric_limits<double>::epsilon();
  // The square root is about 1.5e-8, so 1e-6 returns 1 at once while 1e-10, or a negative number,
  // goes on to the LU.
  if (cholesky_rcond >= std::sqrt(eps) || A.n_rows == 0 || !A.is_square() || !A.is_finite())
    return 1.0;
  arma::mat lu = A;
  std::vector<arma::blas_int> pivots;
  double rcond = 0;
  if (!lu_factor(lu, pivots, rcond)) return 0.0;  // an exact zero pivot
  return rcond;
}

bool singular_to_working_precision(double rcond) {
  // False for NaN.
  return rcond < std::numeric_limits<double>::epsilon();
}

}  // namespace tavo
