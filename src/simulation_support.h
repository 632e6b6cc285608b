// What the simulation sources share: the size of their OpenMP teams, the
// first failure of a parallel loop, FFTW's arrays and fast sizes, and the
// circulant embedding's spectrum and draws of pairs, in space as in space and
// time. Nothing here knows about R.
#ifndef TAVO_SIMULATION_SUPPORT_H
#define TAVO_SIMULATION_SUPPORT_H

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "threads.h"

namespace tavo {
namespace simulation_support {

// The team for `work` units (about a nanosecond each), each thread to get a
// millisecond's worth or more: small work stays on the calling thread, which
// on a busy machine waits far less than a team would.
inline int team_for(double work, int most = 0) {
  return most > 0 ? team_size(work, 1e6, most) : team_size(work, 1e6);
}

// The first failure of a parallel loop, rethrown on the main thread after it.
class Failure {
 public:
  void record(const std::exception& e) {
#pragma omp critical(tavo_simulation_failure)
    if (message_.empty()) message_ = e.what();
  }
  void rethrow() const {
    if (!message_.empty()) throw std::runtime_error(message_);
  }

 private:
  std::string message_;
};

// The smallest whole number >= n whose prime factors are 2, 3, 5 and 7.
inline std::size_t fast_size(std::size_t n) {
  for (std::size_t s = std::max<std::size_t>(n, 1);; ++s) {
    std::size_t r = s;
    for (std::size_t f : {2, 3, 5, 7})
      while (r % f == 0) r /= f;
    if (r == 1) return s;
  }
}

struct FftwFree {
  void operator()(fftw_complex* p) const { fftw_free(p); }
};
using ComplexArray = std::unique_ptr<fftw_complex[], FftwFree>;

inline ComplexArray complex_array(std::size_t count) {
  auto* p = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count));
  if (!p) throw std::bad_alloc();
  return ComplexArray(p);
}

// Tori up to this many nodes are transformed on one thread each, pairs of
// draws side by side; larger ones one pair at a time over the threads.
constexpr std::size_t kSmallTorus = std::size_t(1) << 18;

// The torus's eigenvalues are the real parts of `a` (size nodes) after the
// transform. Whether they are all nonnegative up to rounding; when they are,
// or when `last`, the square roots of their positive parts over the node
// count go into `root` and the share of the negative ones into `clipped`.
inline bool take_spectrum(const fftw_complex* a, std::size_t size, bool last,
                          std::vector<double>& root, double& clipped) {
  double largest = 0, lowest = 0, negative = 0, total = 0;
  for (std::size_t k = 0; k < size; ++k) {
    const double v = a[k][0];
    largest = std::max(largest, v);
    lowest = std::min(lowest, v);
    total += std::fabs(v);
    if (v < 0) negative -= v;
  }
  const bool exact = lowest >= -1e-10 * largest;
  if (!exact && !last) return false;
  clipped = exact ? 0.0 : negative / total;
  root.resize(size);
  const double scale = 1.0 / double(size);
  for (std::size_t k = 0; k < size; ++k) root[k] = std::sqrt(std::max(a[k][0], 0.0) * scale);
  return true;
}

// Every pair of `draws` (pairs(), and pair(q, buffer, parallel) drawing pair
// q in a torus-sized buffer) on a torus of `size` nodes: a large torus one
// pair at a time in `shared`, each transform over the threads; small ones
// side by side, a buffer per thread.
template <class Draws>
void draw_pairs(const Draws& draws, fftw_complex* shared, std::size_t size, const Poll& poll) {
  const std::size_t pairs = draws.pairs();
  if (size > kSmallTorus || pairs == 1) {
    for (std::size_t q = 0; q < pairs; ++q) {
      draws.pair(q, shared, size > kSmallTorus);
      poll();
    }
    return;
  }
  const std::size_t threads = static_cast<std::size_t>(max_threads());
  for (std::size_t q0 = 0; q0 < pairs; q0 += 4 * threads) {
    const long long b = static_cast<long long>(q0);
    const long long e = static_cast<long long>(std::min(pairs, q0 + 4 * threads));
    Failure failure;
    const int team = team_for(double(e - b) * double(size) * (std::log2(double(size) + 1) * 2.0 + 40.0),
                              static_cast<int>(e - b));
#pragma omp parallel num_threads(team) if (team > 1)
    {
      ComplexArray buffer;
      try {
        buffer = complex_array(size);
      } catch (std::exception& ex) {
        failure.record(ex);
      }
#pragma omp for schedule(dynamic, 1)
      for (long long qq = b; qq < e; ++qq)
        if (buffer) draws.pair(static_cast<std::size_t>(qq), buffer.get(), false);
    }
    failure.rethrow();
    poll();
  }
}

}  // namespace simulation_support
}  // namespace tavo

#endif
