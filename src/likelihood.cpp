// One Cholesky factorisation serves the likelihood: log |C| from the diagonal
// of L, the quadratic forms from triangular solves, the GLS trend from the
// small system F' C^-1 F.
#include "likelihood.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

// The triangular solves of R's BLAS, which the linear-algebra library does not
// wrap; declared here rather than through R's BLAS header, whose complex
// routines clash with the library's own declarations.
extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const double* a, const int* lda, double* x, const int* incx, std::size_t,
            std::size_t, std::size_t);
}

namespace tavo {
namespace {
char lower = 'L';
}  // namespace

bool cholesky_lower(arma::mat& C, double* rcond) {
  const int n = static_cast<int>(C.n_rows);
  if (C.n_rows != C.n_cols) throw std::invalid_argument("the covariance matrix must be square");
  if (n == 0) {
    if (rcond) *rcond = 1;
    return true;
  }
  double norm1 = 0;  // of the symmetric matrix, read from its lower triangle
  if (rcond) {
    arma::vec column_sums(n, arma::fill::zeros);
    for (int j = 0; j < n; ++j) {
      column_sums[j] += std::fabs(C(j, j));
      for (int i = j + 1; i < n; ++i) {
        const double a = std::fabs(C(i, j));
        column_sums[j] += a;
        column_sums[i] += a;
      }
    }
    norm1 = column_sums.max();
  }
  arma::blas_int size = n, info = 0;
  arma::lapack::potrf(&lower, &size, C.memptr(), &size, &info);
  if (info != 0) return false;
  if (rcond) {
    arma::vec work(3 * n);
    std::vector<arma::blas_int> iwork(n);
    arma::lapack::pocon(&lower, &size, C.memptr(), &size, &norm1, rcond, work.memptr(),
                        iwork.data(), &info);
  }
  // the strict upper triangle still holds C: clear it so that L is the factor
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) C(i, j) = 0;
  return true;
}

void solve_lower_block(int rows, int cols, const double* lower, int ldl, double* B, int ldb) {
  if (rows == 0 || cols == 0) return;
  const double one = 1.0;
  dtrsm_("L", "L", "N", "N", &rows, &cols, &one, lower, &ldl, B, &ldb, 1, 1, 1, 1);
}

void solve_lower(const arma::mat& L, arma::mat& B, bool transposed, arma::uword first,
                 arma::uword count) {
  const int n = static_cast<int>(L.n_rows), m = static_cast<int>(count);
  if (n == 0 || m == 0) return;
  const double one = 1.0;
  dtrsm_("L", "L", transposed ? "T" : "N", "N", &n, &m, &one, L.memptr(), &n, B.colptr(first),
         &n, 1, 1, 1, 1);
}

void solve_lower(const arma::mat& L, arma::vec& b, bool transposed) {
  const int n = static_cast<int>(L.n_rows), inc = 1;
  if (n == 0) return;
  dtrsv_("L", transposed ? "T" : "N", "N", &n, L.memptr(), &n, b.memptr(), &inc, 1, 1, 1);
}

bool inverse_from_lower(arma::mat& L) {
  arma::blas_int size = static_cast<arma::blas_int>(L.n_rows), info = 0;
  if (size == 0) return true;
  arma::lapack::potri(&lower, &size, L.memptr(), &size, &info);
  return info == 0;
}

LikelihoodTerms likelihood_terms(arma::mat& C, const arma::vec& y, const arma::mat& F) {
  LikelihoodTerms terms;
  if (!cholesky_lower(C, &terms.rcond))
    throw std::runtime_error("the covariance matrix is not positive definite");
  terms.log_det = 2.0 * arma::accu(arma::log(C.diag()));
  arma::vec ty = y;
  solve_lower(C, ty, false);
  if (F.n_cols == 0) {
    terms.quad = arma::dot(ty, ty);
    return terms;
  }
  arma::mat tF = F;
  solve_lower(C, tF, false, 0, tF.n_cols);
  // least squares of the whitened system by its normal equations' Cholesky
  arma::mat M = tF.t() * tF;
  const arma::vec rhs = tF.t() * ty;
  if (!cholesky_lower(M))
    throw std::runtime_error("the trend columns are linearly dependent at the data points");
  terms.log_det_gls = 2.0 * arma::accu(arma::log(M.diag()));
  arma::vec beta = rhs;
  solve_lower(M, beta, false);
  solve_lower(M, beta, true);
  terms.beta = beta;
  const arma::vec r = ty - tF * beta;
  terms.quad = arma::dot(r, r);
  return terms;
}

}  // namespace tavo
