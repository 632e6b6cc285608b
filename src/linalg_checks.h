// Checks of matrix sizes and numerical failures that the computations raise
// themselves, reported exactly as the linear-algebra library reports its own:
// the message goes to its error stream after a line break and "error: ", and
// is then thrown.
#ifndef TAVO_LINALG_CHECKS_H
#define TAVO_LINALG_CHECKS_H

#include <RcppArmadillo.h>
#include <string>
#include <vector>

namespace tavo {

// A fault in the shapes of the arguments (std::logic_error).
[[noreturn]] void fail_logic(const std::string& message);
// A numerical failure, such as a singular matrix (std::runtime_error).
[[noreturn]] void fail_runtime(const std::string& message);

// A rows x cols matrix must fit the 32-bit element count. The library's own
// wording of this failure suggests a compile-time switch that an R user
// cannot act on.
void require_element_count(arma::uword rows, arma::uword cols);

// An a_rows x a_cols matrix times a b_rows x b_cols matrix needs
// a_cols == b_rows ("matrix multiplication: incompatible matrix dimensions").
void require_product(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                     arma::uword b_cols);

// The one test of singularity to working precision: LAPACK's LU estimate of
// the reciprocal condition number (1-norm) of A, R's rcond(A), below the
// machine epsilon. `cholesky_rcond` is the cheaper estimate that a Cholesky
// factorisation of A already gave (or a negative number if there was none):
// when it is above the square root of the epsilon, A passes without the LU.
// Returns the estimate found (1 when the LU was not needed), or a number
// >= epsilon for a matrix with non-finite entries, which the callers leave to
// the factorisation.
double working_rcond(const arma::mat& A, double cholesky_rcond);
// A (square, finite) overwritten by its LU factors with partial pivoting;
// `rcond` receives the reciprocal condition estimate of A (1-norm). False on
// an exact zero pivot.
bool lu_factor(arma::mat& A, std::vector<arma::blas_int>& pivots, double& rcond);
bool singular_to_working_precision(double rcond);

}  // namespace tavo

#endif
