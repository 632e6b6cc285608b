// The Gaussian likelihood of y ~ N(F beta, sigma2 C) from one Cholesky
// factorisation of C: log-determinant and quadratic forms, no inverse; and the
// triangular solves with the factor that prediction uses.
#ifndef TAVO_LIKELIHOOD_H
#define TAVO_LIKELIHOOD_H

#include <RcppArmadillo.h>

#include "cov_models.h"

namespace tavo {

struct LikelihoodTerms {
  double log_det = 0;       // log |C|
  double quad = 0;          // r' C^-1 r, r = y - F beta at the GLS estimate (y' C^-1 y without F)
  double log_det_gls = 0;   // log |F' C^-1 F| (0 when F has no columns)
  arma::vec beta;           // the GLS estimate of the trend coefficients
  double rcond = 0;         // reciprocal condition number estimate of C (1-norm)
};

// C (symmetric, lower triangle read) is overwritten by its lower Cholesky
// factor L, C = L L'. Returns false when C is not positive definite to
// working precision; `rcond` (if given) receives the reciprocal condition
// number estimate of C. A large C is factorised in tiles over the OpenMP
// threads; `poll` (if set) is called on the calling thread between rounds
// of tiles, and may throw to stop the factorisation (C is then left part
// factorised). The factor equals LAPACK's to rounding, and does not depend
// on the number of threads.
bool cholesky_lower(arma::mat& C, double* rcond = nullptr, const Poll& poll = Poll());

// B <- L^-1 B, or L^-T B with `transposed`, in place, for the columns
// [first, first + count) of B. Thread-safe: blocks of columns may be solved
// from several OpenMP threads at once.
void solve_lower(const arma::mat& L, arma::mat& B, bool transposed, arma::uword first,
                 arma::uword count);
void solve_lower(const arma::mat& L, arma::vec& b, bool transposed);

// The BLAS solve under both: B (rows x cols, leading dimension ldb) <- T^-1 B
// for the lower triangle T of rows x rows at `lower` (leading dimension ldl).
void solve_lower_block(int rows, int cols, const double* lower, int ldl, double* B, int ldb);

// L holding the lower factor of C on entry, C^-1 (lower triangle only) on
// exit; false when the factor is singular.
bool inverse_from_lower(arma::mat& L);

// L holding the lower factor of C on entry, C^-1 on exit, lower triangle
// only (the strict upper triangle is left as it was). A large L is inverted
// in tiles, L^-1 and then C^-1 = L^-T L^-1, over the OpenMP threads with
// `poll` called between slices; a small one by LAPACK. Throws
// std::runtime_error when the factor is singular.
void inverse_from_lower_tiled(arma::mat& L, const Poll& poll = Poll());

// out = A B for square n x n A and B, column blocks of B over the threads,
// polling between rounds.
void product_tiled(const arma::mat& A, const arma::mat& B, arma::mat& out,
                   const Poll& poll = Poll());

// Runs task(t) for t in [0, count) over the OpenMP threads in rounds of a
// few tasks per thread, `poll` called on the calling thread after each round.
// `flops`, the whole work, sizes the team. An exception in a task is
// rethrown after its round, as std::runtime_error.
void over_threads(long long count, double flops, const std::function<void(long long)>& task,
                  const Poll& poll = Poll());

// C is overwritten by its lower Cholesky factor. Throws std::runtime_error
// ("the covariance matrix is not positive definite") when it has none.
LikelihoodTerms likelihood_terms(arma::mat& C, const arma::vec& y, const arma::mat& F,
                                 const Poll& poll = Poll());

}  // namespace tavo

#endif
