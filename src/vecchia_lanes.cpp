// The lane form of Vecchia's terms (see vecchia_lanes.h). Every loop over
// lanes is a copy's fixed width and has no dependence between lanes, so that
// each is one vector operation; the factor goes by columns with blocks of
// rows' sums in registers, and the solves by columns, so that consecutive
// operations are independent and the vector units stay busy. Divisions by
// the factor's diagonal are multiplications by its inverse. The exponential
// is evaluated in the lanes by a polynomial (within about 1 unit in the last
// place of the library's). The file is compiled without errno for the maths
// (Makevars), so that sqrt() is the instruction and its loops vectorise.
#include "vecchia_lanes.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

// Chosen at run time among copies compiled for these vector units, where
// the compiler can.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TAVO_LANES_DISPATCH 1
#include <immintrin.h>
#endif

#define TAVO_INLINE inline __attribute__((always_inline))
#define TAVO_INLINE_LAMBDA __attribute__((always_inline))

namespace tavo {

VecchiaLanes::VecchiaLanes(std::size_t K_, std::size_t p_, std::size_t P_, std::size_t dimension)
    : K(K_), p(p_), P(P_), width(vecchia_lane_width()), offset(K_) {
  const std::size_t L = width, k = K - 1, triangle = K * (K + 1) / 2;
  for (std::size_t j = 0; j < K; ++j) offset[j] = j * K - j * (j - 1) / 2;
  const std::size_t sizes[] = {dimension * K, triangle, P * triangle, K, K * p,           // inputs
                               1, 1, p, P, P, p * P, P * P,                            // outputs
                               K, k, k, P * k, P * k, K, K, K};                        // scratch
  std::size_t total = 0;
  for (std::size_t s : sizes) total += (s + 1) * L;  // each array on its own line
  storage_.assign(total + L, 0.0);
  // each entry aligned to its vector's size
  double* at = storage_.data();
  while (reinterpret_cast<std::uintptr_t>(at) % (L * sizeof(double)) != 0) ++at;
  double** arrays[] = {&xy, &S, &dS, &y, &X, &v, &e_y, &e_X, &dv, &de_y, &de_X, &products,
                       &inverse, &w, &Aw, &r, &dw, &h, &u, &c};
  for (std::size_t a = 0; a < sizeof(sizes) / sizeof(sizes[0]); ++a) {
    *arrays[a] = at;
    at += (sizes[a] + 1) * L;
  }
}

namespace {

const double kLogDblMin = std::log(DBL_MIN);

// The kernel's copies: the vector units' own where the compiler can make
// them (each file-level target region compiles every function in it for
// those units), and the baseline.
#ifdef TAVO_LANES_DISPATCH
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx2,fma")
namespace lanes_avx512 {
constexpr std::size_t L = 8;
#define TAVO_LANES_RSQRT 1
#include "vecchia_lanes_kernel.h"
#undef TAVO_LANES_RSQRT
}  // namespace lanes_avx512
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace lanes_avx2 {
constexpr std::size_t L = 4;
#include "vecchia_lanes_kernel.h"
}  // namespace lanes_avx2
#pragma GCC pop_options
#endif
namespace lanes_baseline {
constexpr std::size_t L = 2;
#include "vecchia_lanes_kernel.h"
}  // namespace lanes_baseline

struct TermsKernel {
  bool (*terms)(VecchiaLanes&, const LaneExponential*);
  std::size_t width;
};

// The copy for the best vector units the processor has; the environment
// variable TAVO_VECTOR_UNITS ("avx512", "avx2" or "baseline") caps the
// choice, so that every copy can be checked on one machine.
TermsKernel chosen_kernel() {
  const char* cap = std::getenv("TAVO_VECTOR_UNITS");
  const std::string most = cap == nullptr ? "avx512" : cap;
#ifdef TAVO_LANES_DISPATCH
  __builtin_cpu_init();
  if (most == "avx512" && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return {lanes_avx512::terms, lanes_avx512::L};
  if ((most == "avx512" || most == "avx2") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma"))
    return {lanes_avx2::terms, lanes_avx2::L};
#endif
  return {lanes_baseline::terms, lanes_baseline::L};
}

const TermsKernel& kernel() {
  static const TermsKernel chosen = chosen_kernel();
  return chosen;
}

}  // namespace

std::size_t vecchia_lane_width() { return kernel().width; }

bool vecchia_lane_terms(VecchiaLanes& lanes, const LaneExponential* exponential) {
  return kernel().terms(lanes, exponential);
}

}  // namespace tavo
