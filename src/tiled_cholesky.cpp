// Tiled linear algebra, shared by the likelihoods, kriging, the engine's
// kriging (Tavo) and the Sobol emulator: the Cholesky factor of a covariance
// matrix, triangular solves with it, the inverse C^-1 = L^-T L^-1 from it,
// and the product of two large matrices.
//
// A large matrix is factorised, and its factor inverted, in square tiles: the
// tiled algorithms are their sequential loops over tiles, each operation one
// single-threaded call of BLAS or LAPACK on a tile or two (tile_kernels.h:
// an optimised library where there is one, else R's), run by the OpenMP
// threads in the order their data allow (TileGraph), so that every core works
// although the library itself runs on one. Between slices of the run the
// main thread polls for an interrupt. Every tile meets the same operations in
// the same order whatever the number of threads, so the results do not depend
// on it.
#include "tiled_cholesky.h"

#include "threads.h"
#include "tile_kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// R's triangular solve of a vector, which the linear-algebra library does not
// wrap (the tiles' operations are in tile_kernels.h).
extern "C" {
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const double* a, const int* lda, double* x, const int* incx, std::size_t,
            std::size_t, std::size_t);
}

namespace tavo {
namespace {
// Tiles of 128 x 128: a product of two such tiles (some 4e6 flops) is long
// enough to be worth a thread and short enough that a round of them ends
// within milliseconds.
constexpr int kTile = 128;
// The tiles of the factorisation and inverse of an order n: 256 from an order
// that gives the threads some 16 rows of them, where the optimised library's
// product of two tiles runs at nearer its full rate than on 128.
int tile_for(int n) { return n >= 16 * 256 ? 256 : kTile; }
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

// Tiled algorithms are written as their sequential loops over tiles: each
// operation is added to a graph with the tiles it reads and the one it
// writes, and waits for the last writer of each and, when it writes a tile,
// for the readers since. A team of threads then runs the operations in time
// slices: each thread takes the ready operation added first (the earliest
// step of the loop, which is on the critical path), and completing one
// readies those that waited on it. A slice ends after some 50 ms, when every
// thread has finished its operation; the caller polls between slices. Every
// tile meets its writes in the order of the loop, so the result does not
// depend on the number of threads.
struct TileTask {
  enum Kind : int {
    factor,             // A_kk <- chol(A_kk)
    solve_factor,       // A_ik <- A_ik A_kk^-T
    update_symmetric,   // A_ii <- A_ii - A_ik A_ik'
    update,             // A_ij <- A_ij - A_ik A_jk'
    invert_right,       // A_ik <- -A_ik A_kk^-1
    add_product,        // A_ij <- A_ij + A_ik A_kj
    invert_left,        // A_kj <- A_kk^-1 A_kj
    invert_diagonal,    // A_kk <- A_kk^-1
    add_cross_diagonal, // A_jj <- A_jj + A_kj' A_kj
    add_cross,          // A_ij <- A_ij + A_ki' A_kj
    multiply_left,      // A_kj <- A_kk' A_kj
    cross_diagonal      // A_kk <- A_kk' A_kk
  } kind;
  int i, j, k;
};

class TileGraph {
 public:
  explicit TileGraph(int tiles) : tiles_(tiles), writer_(std::size_t(tiles) * tiles, -1),
                                  readers_(std::size_t(tiles) * tiles) {}

  // Adds `task`, which reads the tiles (i, j) in `reads` and writes
  // `written` (read and written in place).
  void add(const TileTask& task, std::initializer_list<std::pair<int, int>> reads,
           std::pair<int, int> written) {
    const int id = static_cast<int>(tasks_.size());
    tasks_.push_back(task);
    waiting_.push_back(0);
    successors_.emplace_back();
    std::vector<int> before;
    for (const auto& tile : reads) {
      const std::size_t t = index(tile);
      if (writer_[t] >= 0) before.push_back(writer_[t]);
      readers_[t].push_back(id);
    }
    const std::size_t w = index(written);
    if (writer_[w] >= 0) before.push_back(writer_[w]);
    for (int reader : readers_[w])
      if (reader != id) before.push_back(reader);
    readers_[w].clear();
    writer_[w] = id;
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    for (int b : before) successors_[b].push_back(id);
    waiting_[id] = static_cast<int>(before.size());
  }

  // Runs the graph: `execute` returns 0, or an error code that stops the
  // run (LAPACK's info of a factorisation); the first such is returned.
  // Exceptions in `execute` are rethrown on the calling thread.
  template <typename Execute>
  arma::blas_int run(const Execute& execute, const Poll& poll) {
    remaining_ = static_cast<long long>(tasks_.size());
    for (std::size_t id = 0; id < tasks_.size(); ++id)
      if (waiting_[id] == 0) ready_.push_back(static_cast<int>(id));
    std::make_heap(ready_.begin(), ready_.end(), std::greater<int>());
    // a few tasks a thread at the first steps, or the team waits more than it works
    const int threads = team_size(tiles_ * tiles_ / 4, 1);
    while (!finished()) {
      run_slice(execute, threads, 0.05);
      if (!failure_.empty()) throw std::runtime_error(failure_);
      if (poll && !finished()) poll();
    }
    return info_;
  }

 private:
  int tiles_;
  std::vector<TileTask> tasks_;
  std::vector<int> waiting_;                  // per task: the tasks it still waits for
  std::vector<std::vector<int>> successors_;  // per task: the tasks that wait for it
  std::vector<int> writer_;                   // per tile: the last task to write it
  std::vector<std::vector<int>> readers_;     // per tile: its readers since
  long long remaining_ = 0;
  arma::blas_int info_ = 0;
  std::string failure_;
  std::vector<int> ready_;  // a heap, the task added first on top
  std::mutex mutex_;
  std::condition_variable wake_;

  std::size_t index(std::pair<int, int> tile) const {
    return std::size_t(tile.second) * tiles_ + tile.first;
  }
  bool finished() const { return remaining_ == 0 || info_ != 0; }

  template <typename Execute>
  void run_slice(const Execute& execute, int threads, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      for (;;) {
        int id;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          for (;;) {
            if (finished() || !failure_.empty()) goto leave;
            if (std::chrono::steady_clock::now() >= deadline) goto leave;
            if (!ready_.empty()) break;
            // tasks are running whose completion will ready more
            wake_.wait_until(lock, deadline);
          }
          std::pop_heap(ready_.begin(), ready_.end(), std::greater<int>());
          id = ready_.back();
          ready_.pop_back();
        }
        arma::blas_int info = 0;
        try {
          info = execute(tasks_[id]);
        } catch (std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (failure_.empty()) failure_ = e.what();
        }
        std::size_t readied = 0;
        bool over = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (info != 0 && info_ == 0) info_ = info;
          --remaining_;
          for (int next : successors_[id])
            if (--waiting_[next] == 0) {
              ready_.push_back(next);
              std::push_heap(ready_.begin(), ready_.end(), std::greater<int>());
              ++readied;
            }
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
};

// The tiles of an n x n matrix at a (leading dimension n) and the
// operations of the tiled algorithms on them, each one call of the tiles'
// BLAS or LAPACK on one or a few tiles.
class Tiles {
 public:
  Tiles(double* a, int n) : a_(a), n_(n), tile_(tile_for(n)), count_((n + tile_ - 1) / tile_) {}
  int count() const { return count_; }

  arma::blas_int execute(const TileTask& t) const {
    const int ld = n_, ni = extent(t.i), nj = extent(t.j), nk = extent(t.k);
    switch (t.kind) {
      case TileTask::factor: {
        const int info = tile::potrf('L', nk, at(t.k, t.k), ld);
        return info == 0 ? 0 : info + arma::blas_int(t.k) * tile_;
      }
      case TileTask::solve_factor:
        tile::trsm('R', 'L', 'T', 'N', ni, nk, 1.0, at(t.k, t.k), ld, at(t.i, t.k), ld);
        return 0;
      case TileTask::update_symmetric:
        tile::syrk('L', 'N', ni, nk, -1.0, at(t.i, t.k), ld, 1.0, at(t.i, t.i), ld);
        return 0;
      case TileTask::update:
        tile::gemm('N', 'T', ni, nj, nk, -1.0, at(t.i, t.k), ld, at(t.j, t.k), ld, 1.0,
                   at(t.i, t.j), ld);
        return 0;
      case TileTask::invert_right:
        tile::trsm('R', 'L', 'N', 'N', ni, nk, -1.0, at(t.k, t.k), ld, at(t.i, t.k), ld);
        return 0;
      case TileTask::add_product:
        tile::gemm('N', 'N', ni, nj, nk, 1.0, at(t.i, t.k), ld, at(t.k, t.j), ld, 1.0,
                   at(t.i, t.j), ld);
        return 0;
      case TileTask::invert_left:
        tile::trsm('L', 'L', 'N', 'N', nk, nj, 1.0, at(t.k, t.k), ld, at(t.k, t.j), ld);
        return 0;
      case TileTask::invert_diagonal: {
        const int info = tile::trtri('L', 'N', nk, at(t.k, t.k), ld);
        return info == 0 ? 0 : info + arma::blas_int(t.k) * tile_;
      }
      case TileTask::add_cross_diagonal:
        tile::syrk('L', 'T', nj, nk, 1.0, at(t.k, t.j), ld, 1.0, at(t.j, t.j), ld);
        return 0;
      case TileTask::add_cross:
        tile::gemm('T', 'N', ni, nj, nk, 1.0, at(t.k, t.i), ld, at(t.k, t.j), ld, 1.0,
                   at(t.i, t.j), ld);
        return 0;
      case TileTask::multiply_left:
        tile::trmm('L', 'L', 'T', 'N', nk, nj, 1.0, at(t.k, t.k), ld, at(t.k, t.j), ld);
        return 0;
      case TileTask::cross_diagonal:
        return tile::lauum('L', nk, at(t.k, t.k), ld);
    }
    return 0;
  }

 private:
  double* a_;
  int n_, tile_, count_;
  double* at(int i, int j) const {
    return a_ + std::size_t(i) * tile_ + std::size_t(j) * tile_ * std::size_t(n_);
  }
  int extent(int i) const { return std::min(tile_, n_ - i * tile_); }
};

// Runs the operations that `loop` adds to a graph of the tiles of a, and
// returns the first error code (0 when none).
template <typename Loop>
arma::blas_int run_tiled(double* a, int n, const Poll& poll, const Loop& loop) {
  tile::prepare();
  Tiles tiles(a, n);
  TileGraph graph(tiles.count());
  loop(graph, tiles.count());
  return graph.run([&](const TileTask& t) { return tiles.execute(t); }, poll);
}

// The tiled factorisation of the n x n matrix at a (leading dimension n),
// lower triangle read and overwritten, right-looking. Returns LAPACK's info:
// 0, or the order of the first leading minor that is not positive definite.
arma::blas_int tiled_cholesky(double* a, int n, const Poll& poll) {
  return run_tiled(a, n, poll, [](TileGraph& g, int tiles) {
    for (int k = 0; k < tiles; ++k) {
      g.add({TileTask::factor, k, k, k}, {}, {k, k});
      for (int i = k + 1; i < tiles; ++i) g.add({TileTask::solve_factor, i, k, k}, {{k, k}}, {i, k});
      for (int j = k + 1; j < tiles; ++j) {
        g.add({TileTask::update_symmetric, j, j, k}, {{j, k}}, {j, j});
        for (int i = j + 1; i < tiles; ++i)
          g.add({TileTask::update, i, j, k}, {{i, k}, {j, k}}, {i, j});
      }
    }
  });
}

// The lower triangular L at a overwritten by L^-1, right-looking: at step k
// the column k below the diagonal is solved against the diagonal tile, the
// tiles to its left updated, the row k solved, and the diagonal inverted.
arma::blas_int tiled_triangular_inverse(double* a, int n, const Poll& poll) {
  return run_tiled(a, n, poll, [](TileGraph& g, int tiles) {
    for (int k = 0; k < tiles; ++k) {
      for (int i = k + 1; i < tiles; ++i) g.add({TileTask::invert_right, i, k, k}, {{k, k}}, {i, k});
      for (int i = k + 1; i < tiles; ++i)
        for (int j = 0; j < k; ++j)
          g.add({TileTask::add_product, i, j, k}, {{i, k}, {k, j}}, {i, j});
      for (int j = 0; j < k; ++j) g.add({TileTask::invert_left, k, j, k}, {{k, k}}, {k, j});
      g.add({TileTask::invert_diagonal, k, k, k}, {}, {k, k});
    }
  });
}

// The lower triangular X at a overwritten by the lower triangle of X' X:
// at step k the row k of X adds its share to the tiles above it.
arma::blas_int tiled_cross_lower(double* a, int n, const Poll& poll) {
  return run_tiled(a, n, poll, [](TileGraph& g, int tiles) {
    for (int k = 0; k < tiles; ++k) {
      for (int j = 0; j < k; ++j) {
        g.add({TileTask::add_cross_diagonal, j, j, k}, {{k, j}}, {j, j});
        for (int i = j + 1; i < k; ++i)
          g.add({TileTask::add_cross, i, j, k}, {{k, i}, {k, j}}, {i, j});
      }
      for (int j = 0; j < k; ++j) g.add({TileTask::multiply_left, k, j, k}, {{k, k}}, {k, j});
      g.add({TileTask::cross_diagonal, k, k, k}, {}, {k, k});
    }
  });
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
  tile::prepare();
  const arma::blas_int info =
      n < kTiledFrom ? tile::potrf('L', n, C.memptr(), n) : tiled_cholesky(C.memptr(), n, poll);
  if (info != 0) return false;
  if (rcond) tile::pocon('L', n, C.memptr(), n, norm1, rcond);
  // the strict upper triangle still holds C: clear it so that L is the factor
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) C(i, j) = 0;
  return true;
}

void solve_lower_block(int rows, int cols, const double* lower, int ldl, double* B, int ldb) {
  if (rows == 0 || cols == 0) return;
  tile::trsm('L', 'L', 'N', 'N', rows, cols, 1.0, lower, ldl, B, ldb);
}

void solve_lower(const arma::mat& L, arma::mat& B, bool transposed, arma::uword first,
                 arma::uword count) {
  const int n = static_cast<int>(L.n_rows), m = static_cast<int>(count);
  if (n == 0 || m == 0) return;
  tile::trsm('L', 'L', transposed ? 'T' : 'N', 'N', n, m, 1.0, L.memptr(), n, B.colptr(first), n);
}

void solve_lower(const arma::mat& L, arma::vec& b, bool transposed) {
  const int n = static_cast<int>(L.n_rows), inc = 1;
  if (n == 0) return;
  dtrsv_("L", transposed ? "T" : "N", "N", &n, L.memptr(), &n, b.memptr(), &inc, 1, 1, 1);
}

// B <- L^-1 B for the columns [first, first + count), in tiles of L small
// enough to stay in a core's cache while a sub-block of columns passes: a
// whole-triangle solve streams all of L from memory for every column, so that
// the threads would wait on memory rather than compute. The same operations
// on each column, whatever the sub-block: the results do not depend on how
// the columns are grouped.
void solve_lower_tiled(const arma::mat& L, arma::mat& B, arma::uword first, arma::uword count) {
  const int n = static_cast<int>(L.n_rows), m = static_cast<int>(count);
  if (n == 0 || m == 0) return;
  const double* l = L.memptr();
  double* b = B.colptr(first);
  for (int i0 = 0; i0 < n; i0 += kTile) {
    const int rows = std::min(kTile, n - i0);
    for (int j0 = 0; j0 < i0; j0 += kTile) {
      const int inner = std::min(kTile, i0 - j0);
      tile::gemm('N', 'N', rows, m, inner, -1.0, l + i0 + std::size_t(j0) * n, n, b + j0, n, 1.0,
                 b + i0, n);
    }
    solve_lower_block(rows, m, l + i0 + std::size_t(i0) * n, n, b + i0, n);
  }
}

void over_threads(long long count, double flops, const std::function<void(long long)>& task,
                  const Poll& poll) {
  in_rounds(count, team_for(flops), poll, task);
}

void inverse_from_lower_tiled(arma::mat& L, const Poll& poll) {
  const int n = static_cast<int>(L.n_rows);
  if (n < kTiledFrom) {
    if (!inverse_from_lower(L)) throw std::runtime_error("the Cholesky factor is singular");
    return;
  }
  if (tiled_triangular_inverse(L.memptr(), n, poll) != 0)
    throw std::runtime_error("the Cholesky factor is singular");
  tiled_cross_lower(L.memptr(), n, poll);
}

void product_tiled(const arma::mat& A, const arma::mat& B, arma::mat& out, const Poll& poll) {
  const int n = static_cast<int>(A.n_rows);
  out.set_size(n, B.n_cols);
  if (n == 0 || B.n_cols == 0) return;
  const int cols = static_cast<int>(B.n_cols), blocks = (cols + kTile - 1) / kTile;
  tile::prepare();
  in_rounds(blocks, team_for(2.0 * n * double(A.n_cols) * cols), poll, [&](long long b) {
    const int first = static_cast<int>(b) * kTile;
    tile::gemm('N', 'N', n, std::min(kTile, cols - first), static_cast<int>(A.n_cols), 1.0,
               A.memptr(), n, B.colptr(first), static_cast<int>(B.n_rows), 0.0,
               out.colptr(first), n);
  });
}

void symmetric_times(const arma::mat& S, const arma::mat& X, arma::mat& out) {
  out.set_size(S.n_rows, X.n_cols);
  const int n = static_cast<int>(S.n_rows), m = static_cast<int>(X.n_cols);
  if (n == 0 || m == 0) return;
  tile::symm_left('L', n, m, 1.0, S.memptr(), n, X.memptr(), n, 0.0, out.memptr(), n);
}

bool inverse_from_lower(arma::mat& L) {
  const int n = static_cast<int>(L.n_rows);
  if (n == 0) return true;
  // LAPACK's potri: the triangle inverted, then its cross product
  if (tile::trtri('L', 'N', n, L.memptr(), n) != 0) return false;
  return tile::lauum('L', n, L.memptr(), n) == 0;
}

}  // namespace tavo
