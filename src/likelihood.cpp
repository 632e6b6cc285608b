// One Cholesky factorisation serves the likelihood: log |C| from the diagonal
// of L, the quadratic forms from triangular solves, the GLS trend from the
// small system F' C^-1 F.
#include "likelihood.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace tavo {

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
  int info = 0;
  F77_CALL(dpotrf)("L", &n, C.memptr(), &n, &info FCONE);
  if (info != 0) return false;
  if (rcond) {
    arma::vec work(3 * n);
    std::vector<int> iwork(n);
    F77_CALL(dpocon)("L", &n, C.memptr(), &n, &norm1, rcond, work.memptr(), iwork.data(), &info FCONE);
  }
  // the strict upper triangle still holds C: clear it so that L is the factor
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) C(i, j) = 0;
  return true;
}

void solve_lower(const arma::mat& L, arma::mat& B, bool transposed, arma::uword first,
                 arma::uword count) {
  const int n = static_cast<int>(L.n_rows), m = static_cast<int>(count);
  if (n == 0 || m == 0) return;
  const double one = 1.0;
  F77_CALL(dtrsm)("L", "L", transposed ? "T" : "N", "N", &n, &m, &one, L.memptr(), &n,
                  B.colptr(first), &n FCONE FCONE FCONE FCONE);
}

void solve_lower(const arma::mat& L, arma::vec& b, bool transposed) {
  const int n = static_cast<int>(L.n_rows), inc = 1;
  if (n == 0) return;
  F77_CALL(dtrsv)("L", transposed ? "T" : "N", "N", &n, L.memptr(), &n, b.memptr(), &inc
                  FCONE FCONE FCONE);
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
