// Checks of matrix sizes and numerical failures that the computations raise
// themselves, reported exactly as the linear-algebra library reports its own:
// the message goes to its error stream after a line break and "error: ", and
// is then thrown.
#ifndef TAVO_LINALG_CHECKS_H
#define TAVO_LINALG_CHECKS_H

#include <RcppArmadillo.h>
#include <string>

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

}  // namespace tavo

#endif
