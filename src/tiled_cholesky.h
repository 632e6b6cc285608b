// Tiled linear algebra on covariance matrices, shared by the likelihoods,
// kriging, the engine's kriging and the Sobol emulator: the Cholesky factor
// (in tiles over the OpenMP threads when large), triangular solves with it,
// the inverse C^-1 = L^-T L^-1 from it, and large products. The tile graph
// that runs the tiled algorithms lives in tiled_cholesky.cpp. Results do not
// depend on the number of threads. Nothing here knows about R.
#ifndef TAVO_TILED_CHOLESKY_H
#define TAVO_TILED_CHOLESKY_H

#include <RcppArmadillo.h>

#include <functional>

#include "threads.h"

namespace tavo {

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

// The same as solve_lower(L, B, false, first, count), in tiles of L that stay
// in a core's cache while the columns pass: for the many columns of a
// kriging block. Thread-safe as solve_lower; the results do not depend on how
// the columns are grouped.
void solve_lower_tiled(const arma::mat& L, arma::mat& B, arma::uword first, arma::uword count);

// The BLAS solve under these: B (rows x cols, leading dimension ldb) <- T^-1 B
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

// out = S X for the symmetric S held in its lower triangle (out sized as X).
void symmetric_times(const arma::mat& S, const arma::mat& X, arma::mat& out);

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

}  // namespace tavo

#endif
