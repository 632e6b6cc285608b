// One Cholesky factorisation serves the likelihood: log |C| from the diagonal
// of L, the quadratic forms from triangular solves, the GLS trend from the
// small system F' C^-1 F.
//
// A large matrix is factorised in square tiles, right-looking: the diagonal
// tile by LAPACK, the tiles below it by a triangular solve, the trailing
// tiles updated by a product each. The tiles of one step are independent and
// go to the OpenMP threads, each calling the reference BLAS on its own tile,
// so that every core works although the library itself runs on one. Between
// rounds of tiles the main thread polls for an interrupt. Every tile meets
// the same operations in the same order whatever the number of threads, so
// the factor does not depend on it.
#include "likelihood.h"

#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// The triangular solves of R's BLAS, which the linear-algebra library does not
// wrap; declared here rather than through R's BLAS header, whose complex
// routines clash with the library's own declarations.
extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const double* a, const int* lda, double* x, const int* incx, std::size_t,
            std::size_t, std::size_t);
}

namespace tavo {
namespace {
char lower = 'L';

// Tiles of 128 x 128: a product of two such tiles (some 4e6 flops) is long
// enough to be worth a thread and short enough that a round of them ends
// within milliseconds.
constexpr int kTile = 128;
// Below this order the factorisation is one LAPACK call: the chain of
// diagonal tiles, each factorised, solved against and updated in turn, would
// leave the threads little to share.
constexpr int kTiledFrom = 6 * kTile;

// A team for `flops` of work: a thread per some 4e6 flops (a few ms), so
// that the small matrices of a fit do not wake threads that would wait
// longer than they work.
int team_for(double flops) { return team_size(flops, 4e6); }

// Runs task(t) for t in [0, count) over the threads in rounds of a few tasks
// per thread, polling on the main thread after each round. An exception in a
// thread is kept and rethrown after its round, never across the region.
template <typename Task>
void in_rounds(long long count, int threads, const Poll& poll, const Task& task) {
  const long long per_round = std::max<long long>(1, 4LL * threads);
  for (long long start = 0; start < count; start += per_round) {
    const long long stop = std::min(count, start + per_round);
    std::string failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1 && stop - start > 1)
    for (long long t = start; t < stop; ++t) {
      try {
        task(t);
      } catch (std::exception& e) {
#pragma omp critical(tavo_tiled_failure)
        if (failure.empty()) failure = e.what();
      }
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    if (poll) poll();
  }
}

// B (rows x cols at b, leading dimension ldb) <- B T^-T for the lower
// triangle T (cols x cols at t).
void solve_right_lower_transposed(int rows, int cols, const double* t, int ldt, double* b,
                                  int ldb) {
  const double one = 1.0;
  dtrsm_("R", "L", "T", "N", &rows, &cols, &one, t, &ldt, b, &ldb, 1, 1, 1, 1);
}

// One task of the tiled factorisation: the diagonal tile k factorised, the
// tile (i, k) solved against it, or the tile (i, j) updated by step k.
struct TileTask {
  enum Kind : int { factor = 0, solve = 1, update = 2 } kind;
  int i, j, k;
};

// The tasks of the factorisation and what each waits for, run by a team of
// threads in time slices: each thread takes the most urgent ready task (the
// earliest step, the diagonal before its column, its column before the
// updates), and completing a task readies those that waited on it. A slice
// ends after some 50 ms, when every thread has finished its task; the caller
// polls between slices and starts the next.
class TiledCholesky {
 public:
  TiledCholesky(double* a, int n) : a_(a), n_(n), tiles_((n + kTile - 1) / kTile) {
    applied_.assign(std::size_t(tiles_) * tiles_, 0);
    final_.assign(std::size_t(tiles_) * tiles_, 0);
    remaining_ = 0;
    for (int j = 0; j < tiles_; ++j)
      for (int i = j; i < tiles_; ++i) remaining_ += 1 + j;  // j updates, then its last step
    push({TileTask::factor, 0, 0, 0});
  }

  bool finished() const { return remaining_ == 0 || info_ != 0; }
  arma::blas_int info() const { return info_; }
  const std::string& failure() const { return failure_; }

  // Runs tasks on `threads` threads for about `seconds`.
  void run_slice(int threads, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      for (;;) {
        TileTask task;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          for (;;) {
            if (finished() || !failure_.empty()) goto leave;
            if (std::chrono::steady_clock::now() >= deadline) goto leave;
            if (!ready_.empty()) break;
            // tasks are running whose completion will ready more
            wake_.wait_until(lock, deadline);
          }
          std::pop_heap(ready_.begin(), ready_.end(), later);
          task = ready_.back();
          ready_.pop_back();
        }
        arma::blas_int info = 0;
        try {
          info = execute(task);
        } catch (std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (failure_.empty()) failure_ = e.what();
        }
        std::size_t readied = 0;
        bool over = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (info != 0 && info_ == 0) info_ = info;
          const std::size_t before = ready_.size();
          complete(task);
          readied = ready_.size() - before;
          over = finished();
        }
        // wake as many threads as there are new tasks: waking them all
        // after every task would have them fight over the lock
        if (over) {
          wake_.notify_all();
        } else {
          for (std::size_t r = 0; r < readied; ++r) wake_.notify_one();
        }
      }
    leave:;
    }
  }

 private:
  double* a_;
  int n_, tiles_;
  std::vector<int> applied_;  // per tile (i, j): the updates applied so far
  std::vector<char> final_;   // per tile: factorised or solved, its final value
  long long remaining_;
  arma::blas_int info_ = 0;
  std::string failure_;
  std::vector<TileTask> ready_;  // a heap, the most urgent on top
  std::mutex mutex_;
  std::condition_variable wake_;

  static bool later(const TileTask& x, const TileTask& y) {
    if (x.k != y.k) return x.k > y.k;
    if (x.kind != y.kind) return x.kind > y.kind;
    if (x.j != y.j) return x.j > y.j;
    return x.i > y.i;
  }
  std::size_t index(int i, int j) const { return std::size_t(j) * tiles_ + i; }
  double* at(int i, int j) const {
    return a_ + std::size_t(i) * kTile + std::size_t(j) * kTile * std::size_t(n_);
  }
  int extent(int i) const { return std::min(kTile, n_ - i * kTile); }
  void push(const TileTask& task) {
    ready_.push_back(task);
    std::push_heap(ready_.begin(), ready_.end(), later);
  }

  arma::blas_int execute(const TileTask& t) const {
    const arma::blas_int ld = n_;
    switch (t.kind) {
      case TileTask::factor: {
        arma::blas_int kb = extent(t.k), lda = ld, info = 0;
        arma::lapack::potrf(&lower, &kb, at(t.k, t.k), &lda, &info);
        return info == 0 ? 0 : info + arma::blas_int(t.k) * kTile;
      }
      case TileTask::solve:
        solve_right_lower_transposed(extent(t.i), extent(t.k), at(t.k, t.k), n_, at(t.i, t.k), n_);
        return 0;
      case TileTask::update: {
        const arma::blas_int ib = extent(t.i), jb = extent(t.j), inner = extent(t.k);
        const double minus_one = -1.0, one = 1.0;
        if (t.i == t.j) {
          arma::blas::syrk<double>(&lower, "N", &ib, &inner, &minus_one, at(t.i, t.k), &ld, &one,
                                   at(t.i, t.i), &ld);
        } else {
          arma::blas::gemm<double>("N", "T", &ib, &jb, &inner, &minus_one, at(t.i, t.k), &ld,
                                   at(t.j, t.k), &ld, &one, at(t.i, t.j), &ld);
        }
        return 0;
      }
    }
    return 0;
  }

  // The update of (i, j) by step k needs the tiles (i, k) and (j, k) final
  // and the updates of the earlier steps applied.
  void ready_update_if(int i, int j, int k) {
    if (applied_[index(i, j)] == k && final_[index(i, k)] && final_[index(j, k)])
      push({TileTask::update, i, j, k});
  }
  // A tile whose updates are all applied gets its last step.
  void ready_last_step(int i, int j) {
    if (i == j) {
      push({TileTask::factor, j, j, j});
    } else if (final_[index(j, j)]) {
      push({TileTask::solve, i, j, j});
    }
  }

  void complete(const TileTask& t) {
    --remaining_;
    switch (t.kind) {
      case TileTask::factor:
        final_[index(t.k, t.k)] = 1;
        for (int i = t.k + 1; i < tiles_; ++i)
          if (applied_[index(i, t.k)] == t.k) push({TileTask::solve, i, t.k, t.k});
        break;
      case TileTask::solve: {
        final_[index(t.i, t.k)] = 1;
        for (int j = t.k + 1; j <= t.i; ++j) ready_update_if(t.i, j, t.k);
        for (int r = t.i + 1; r < tiles_; ++r) ready_update_if(r, t.i, t.k);
        break;
      }
      case TileTask::update: {
        const int next = ++applied_[index(t.i, t.j)];
        if (next == t.j) {
          ready_last_step(t.i, t.j);
        } else {
          ready_update_if(t.i, t.j, next);
        }
        break;
      }
    }
  }
};

// The tiled factorisation of the n x n matrix at a (leading dimension n),
// lower triangle read and overwritten. Returns LAPACK's info: 0, or the order
// of the first leading minor that is not positive definite.
arma::blas_int tiled_cholesky(double* a, int n, const Poll& poll) {
  // a few tasks a thread at the first step, or the team waits more than it works
  const int tiles = (n + kTile - 1) / kTile;
  const int threads = team_size(tiles * tiles / 4, 1);
  TiledCholesky work(a, n);
  while (!work.finished()) {
    work.run_slice(threads, 0.05);
    if (!work.failure().empty()) throw std::runtime_error(work.failure());
    if (poll && !work.finished()) poll();
  }
  return work.info();
}

// log |L L'|, summed in order: the library's own reductions may split a
// long vector over threads, and the sum would depend on their number.
double log_det_of_factor(const arma::mat& L) {
  double sum = 0;
  for (arma::uword i = 0; i < L.n_rows; ++i) sum += std::log(L(i, i));
  return 2.0 * sum;
}

}  // namespace

bool cholesky_lower(arma::mat& C, double* rcond, const Poll& poll) {
  const int n = static_cast<int>(C.n_rows);
  if (C.n_rows != C.n_cols) throw std::invalid_argument("the covariance matrix must be square");
  if (n == 0) {
    if (rcond) *rcond = 1;
    return true;
  }
  double norm1 = 0;  // of the symmetric matrix, read from its lower triangle
  if (rcond) {
    arma::vec column_sums(n, arma::fill::zeros);
    for (int j = 0; j < n; ++j) {
      column_sums[j] += std::fabs(C(j, j));
      for (int i = j + 1; i < n; ++i) {
        const double a = std::fabs(C(i, j));
        column_sums[j] += a;
        column_sums[i] += a;
      }
    }
    norm1 = column_sums.max();
  }
  arma::blas_int size = n, info = 0;
  if (n < kTiledFrom) {
    arma::lapack::potrf(&lower, &size, C.memptr(), &size, &info);
  } else {
    info = tiled_cholesky(C.memptr(), n, poll);
  }
  if (info != 0) return false;
  if (rcond) {
    arma::vec work(3 * n);
    std::vector<arma::blas_int> iwork(n);
    arma::lapack::pocon(&lower, &size, C.memptr(), &size, &norm1, rcond, work.memptr(),
                        iwork.data(), &info);
  }
  // the strict upper triangle still holds C: clear it so that L is the factor
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) C(i, j) = 0;
  return true;
}

void solve_lower_block(int rows, int cols, const double* lower, int ldl, double* B, int ldb) {
  if (rows == 0 || cols == 0) return;
  const double one = 1.0;
  dtrsm_("L", "L", "N", "N", &rows, &cols, &one, lower, &ldl, B, &ldb, 1, 1, 1, 1);
}

void solve_lower(const arma::mat& L, arma::mat& B, bool transposed, arma::uword first,
                 arma::uword count) {
  const int n = static_cast<int>(L.n_rows), m = static_cast<int>(count);
  if (n == 0 || m == 0) return;
  const double one = 1.0;
  dtrsm_("L", "L", transposed ? "T" : "N", "N", &n, &m, &one, L.memptr(), &n, B.colptr(first),
         &n, 1, 1, 1, 1);
}

void solve_lower(const arma::mat& L, arma::vec& b, bool transposed) {
  const int n = static_cast<int>(L.n_rows), inc = 1;
  if (n == 0) return;
  dtrsv_("L", transposed ? "T" : "N", "N", &n, L.memptr(), &n, b.memptr(), &inc, 1, 1, 1);
}

void over_threads(long long count, double flops, const std::function<void(long long)>& task,
                  const Poll& poll) {
  in_rounds(count, team_for(flops), poll, task);
}

void inverse_from_lower_tiled(arma::mat& L, const Poll& poll) {
  const int n = static_cast<int>(L.n_rows);
  if (n == 0) return;
  const int blocks = (n + kTile - 1) / kTile;
  // Linv: the trailing triangle of L solved against the identity's columns,
  // one block of columns a task (the rows above the block are zero)
  arma::mat inverse(n, n, arma::fill::zeros);
  const double cube = double(n) * double(n) * double(n);
  in_rounds(blocks, team_for(cube / 3), poll, [&](long long b) {
    const int first = static_cast<int>(b) * kTile, width = std::min(kTile, n - first);
    const int rows = n - first;
    double* out = inverse.memptr() + first + std::size_t(first) * n;
    for (int j = 0; j < width; ++j) out[j + std::size_t(j) * n] = 1.0;
    solve_lower_block(rows, width, L.memptr() + first + std::size_t(first) * n, n, out, n);
  });
  // C^-1 (I, J) = Linv(rows from I on, I)' Linv(rows from I on, J), I >= J
  std::vector<std::pair<int, int>> tiles;
  for (int j = 0; j < blocks; ++j)
    for (int i = j; i < blocks; ++i) tiles.emplace_back(i, j);
  in_rounds(static_cast<long long>(tiles.size()), team_for(cube / 3), poll, [&](long long t) {
    const int i0 = tiles[t].first * kTile, j0 = tiles[t].second * kTile;
    const arma::blas_int ib = std::min(kTile, n - i0), jb = std::min(kTile, n - j0),
                         depth = n - i0, ld = n;
    const double one = 1.0, zero = 0.0;
    arma::blas::gemm<double>("T", "N", &ib, &jb, &depth, &one,
                             inverse.memptr() + i0 + std::size_t(i0) * n, &ld,
                             inverse.memptr() + i0 + std::size_t(j0) * n, &ld, &zero,
                             L.memptr() + i0 + std::size_t(j0) * n, &ld);
  });
}

void product_tiled(const arma::mat& A, const arma::mat& B, arma::mat& out, const Poll& poll) {
  const int n = static_cast<int>(A.n_rows);
  out.set_size(n, B.n_cols);
  if (n == 0 || B.n_cols == 0) return;
  const int cols = static_cast<int>(B.n_cols), blocks = (cols + kTile - 1) / kTile;
  in_rounds(blocks, team_for(2.0 * n * double(A.n_cols) * cols), poll, [&](long long b) {
    const int first = static_cast<int>(b) * kTile;
    const arma::blas_int width = std::min(kTile, cols - first), rows = n,
                         inner = static_cast<arma::blas_int>(A.n_cols),
                         lda = n, ldb = static_cast<arma::blas_int>(B.n_rows);
    const double one = 1.0, zero = 0.0;
    arma::blas::gemm<double>("N", "N", &rows, &width, &inner, &one, A.memptr(), &lda,
                             B.colptr(first), &ldb, &zero, out.colptr(first), &lda);
  });
}

bool inverse_from_lower(arma::mat& L) {
  arma::blas_int size = static_cast<arma::blas_int>(L.n_rows), info = 0;
  if (size == 0) return true;
  arma::lapack::potri(&lower, &size, L.memptr(), &size, &info);
  return info == 0;
}

LikelihoodTerms likelihood_terms(arma::mat& C, const arma::vec& y, const arma::mat& F,
                                 const Poll& poll) {
  LikelihoodTerms terms;
  if (!cholesky_lower(C, &terms.rcond, poll))
    throw std::runtime_error("the covariance matrix is not positive definite");
  terms.log_det = log_det_of_factor(C);
  arma::vec ty = y;
  solve_lower(C, ty, false);
  if (F.n_cols == 0) {
    terms.quad = arma::dot(ty, ty);
    return terms;
  }
  arma::mat tF = F;
  solve_lower(C, tF, false, 0, tF.n_cols);
  // least squares of the whitened system by its normal equations' Cholesky
  arma::mat M = tF.t() * tF;
  const arma::vec rhs = tF.t() * ty;
  if (!cholesky_lower(M))
    throw std::runtime_error("the trend columns are linearly dependent at the data points");
  terms.log_det_gls = log_det_of_factor(M);
  arma::vec beta = rhs;
  solve_lower(M, beta, false);
  solve_lower(M, beta, true);
  terms.beta = beta;
  const arma::vec r = ty - tF * beta;
  terms.quad = arma::dot(r, r);
  return terms;
}

}  // namespace tavo
