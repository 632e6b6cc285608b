// Small dense systems solved in place, one per cell or observation (a local
// kriging system, a conditional distribution, a Vecchia term): k is at most a
// few hundred, so plain loops beat a library call's overhead, and nothing here
// allocates, so they may run inside OpenMP regions.
#ifndef TAVO_SMALL_SYSTEMS_H
#define TAVO_SMALL_SYSTEMS_H

#include <cmath>
#include <cstddef>

namespace tavo {

// The lower Cholesky factor, in place, of the leading k x k block of the
// column-major A (leading dimension ld); false when a pivot is not above
// `relative_pivot` of its diagonal entry (a duplicated site without a nugget
// leaves one of rounding size only). Left-looking by columns: each update runs down
// a contiguous column, and may be vectorised, while entry (i, j) still loses
// L(i, l) L(j, l) for l = 0, 1, ... in turn, so the numbers are those of the
// dot products of rows.
inline bool cholesky_small(double* A, std::size_t k, std::size_t ld,
                           double relative_pivot = 1e-12) {
  for (std::size_t j = 0; j < k; ++j) {
    double* cj = A + j * ld;
    const double diagonal = cj[j];
    for (std::size_t l = 0; l < j; ++l) {
      const double* cl = A + l * ld;
      const double ljl = cl[j];
#pragma omp simd
      for (std::size_t i = j; i < k; ++i) cj[i] -= cl[i] * ljl;
    }
    double d = cj[j];
    if (!(d > relative_pivot * diagonal) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    cj[j] = d;
#pragma omp simd
    for (std::size_t i = j + 1; i < k; ++i) cj[i] = cj[i] / d;
  }
  return true;
}
inline bool cholesky_small(double* A, std::size_t k) { return cholesky_small(A, k, k); }

// b <- L^-1 b for the lower factor in the leading k x k block of L, by
// columns (each b[i] loses L(i, l) b[l] in the order of l, as by rows).
inline void forward_small(const double* L, std::size_t k, std::size_t ld, double* b) {
  for (std::size_t l = 0; l < k; ++l) {
    const double* cl = L + l * ld;
    const double x = b[l] / cl[l];
    b[l] = x;
#pragma omp simd
    for (std::size_t i = l + 1; i < k; ++i) b[i] -= cl[i] * x;
  }
}
inline void forward_small(const double* L, std::size_t k, double* b) { forward_small(L, k, k, b); }

// b <- L^-T b
inline void backward_small(const double* L, std::size_t k, std::size_t ld, double* b) {
  for (std::size_t i = k; i-- > 0;) {
    double s = b[i];
    for (std::size_t l = i + 1; l < k; ++l) s -= L[l + i * ld] * b[l];
    b[i] = s / L[i + i * ld];
  }
}
inline void backward_small(const double* L, std::size_t k, double* b) { backward_small(L, k, k, b); }

}  // namespace tavo

#endif
