// The first exception thrown by the threads of an OpenMP region, kept to be
// rethrown once the region has ended: an exception must not leave a thread
// of the region (std::terminate would end R). Every thread still reaches the
// region's worksharing loops and barriers; after a failure the remaining
// iterations do nothing.
#ifndef TAVO_PARALLEL_REGION_H
#define TAVO_PARALLEL_REGION_H

#include <atomic>
#include <exception>

namespace tavo {

class RegionFailure {
 public:
  // Runs body(), unless a thread has failed already; keeps its exception.
  template <typename Body>
  void run(Body&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      record(std::current_exception());
    }
  }

  bool failed() const { return failed_.load(); }

  // Outside the region: throws what the first failing thread threw.
  void rethrow() const {
    if (failed_.load()) std::rethrow_exception(first_);
  }

 private:
  void record(std::exception_ptr e) noexcept {
#pragma omp critical(tavo_region_failure)
    {
      if (!failed_.load()) {
        first_ = e;
        failed_.store(true);
      }
    }
  }

  std::atomic<bool> failed_{false};
  std::exception_ptr first_;
};

}  // namespace tavo

#endif
