// The size of OpenMP teams, decided in one place: the user's thread setting
// (the R option tavo.threads, read by the entry layer at each call) or
// OpenMP's maximum, and the share of it that a piece of work pays for; and
// the poll that long computations call between blocks.
#ifndef TAVO_THREADS_H
#define TAVO_THREADS_H

#include <functional>

namespace tavo {

// Called between blocks of a long computation, on the main thread; throws to
// stop it (the entry layer passes tavo::check_interrupt).
using Poll = std::function<void()>;

// The threads a computation may use: the user's setting when given (at most
// OpenMP's maximum is not enforced: the user may ask for more), else
// OpenMP's maximum; 1 without OpenMP.
int max_threads();

// The threads worth starting for `work` units of which each thread should
// get at least `per_thread`: floor(work / per_thread), at least 1 and at most
// `most`. Starting a team costs more than a few milliseconds of work gain,
// and much more on a busy machine.
int team_size(double work, double per_thread, int most);
inline int team_size(double work, double per_thread) {
  return team_size(work, per_thread, max_threads());
}

// The user's setting: a positive number of threads, or 0 for OpenMP's
// maximum. Set by the entry layer before each computation.
void set_thread_setting(int threads);
int thread_setting();

}  // namespace tavo

#endif
