// What the simulation sources share: the size of their OpenMP teams, the
// first failure of a parallel loop, and FFTW's arrays and fast sizes.
// Nothing here knows about R.
#ifndef TAVO_SIMULATION_SUPPORT_H
#define TAVO_SIMULATION_SUPPORT_H

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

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

}  // namespace simulation_support
}  // namespace tavo

#endif
