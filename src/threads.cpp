// The one thread setting and the one team-size heuristic.
#include "threads.h"

#include <atomic>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavo {
namespace {

// written on the main thread between computations, read inside them
std::atomic<int> setting(0);

}  // namespace

void set_thread_setting(int threads) { setting.store(threads > 0 ? threads : 0); }

int thread_setting() { return setting.load(); }

int max_threads() {
#ifdef _OPENMP
  const int user = setting.load();
  if (user > 0) return user;
  const int most = omp_get_max_threads();
  return most > 0 ? most : 1;
#else
  return 1;
#endif
}

int team_size(double work, double per_thread, int most) {
  const double wanted = std::floor(work / per_thread);
  if (!(wanted >= 1) || most < 1) return 1;
  return wanted > most ? most : static_cast<int>(wanted);
}

}  // namespace tavo
