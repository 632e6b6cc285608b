// Gaussian simulation: exact, sequential along random paths, and circulant
// embedding on lattices. Parallel loops split work by draw, cell or lattice
// column, and every random number comes from a stream labelled by what it
// serves, so the threads change no value.
#include "simulation.h"

#define NANOFLANN_FIRST_MATCH
#include <fftw3.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "neighbourhood.h"
#include "simulation_support.h"
#include "small_systems.h"
#include "threads.h"
#include "tiled_cholesky.h"

namespace tavo {
namespace {

using simulation_support::ComplexArray;
using simulation_support::Failure;
using simulation_support::complex_array;
using simulation_support::draw_pairs;
using simulation_support::fast_size;
using simulation_support::kSmallTorus;
using simulation_support::take_spectrum;
using simulation_support::team_for;

// What a stream serves: each label keeps its numbers apart from the others'.
enum StreamLabel : std::uint64_t {
  kExactLabel = 1,
  kSequentialLabel = 2,
  kLatticeLabel = 3,
  kCellNoiseLabel = 4,
  kDataNoiseLabel = 5,
  kSequentialNoiseLabel = 6,
  kTrendLabel = 7
};

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

bool same_place(const double* a, std::size_t sa, const double* b, std::size_t sb, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k)
    if (a[k * sa] != b[k * sb]) return false;
  return true;
}

// ---- small dense systems: small_systems.h -------------------------------------

// The kriging weights of one target from its k neighbours: C (k x k, lower
// triangle, overwritten), a (k, the covariances with the target, becomes the
// weights), F (k x p, the neighbours' trend rows, overwritten) and t0 (p, the
// target's). Simple kriging when p = 0. Returns the kriging variance s0 -
// ..., or NaN when C is not positive definite, -Inf when the trend cannot be
// estimated from the neighbours.
struct SmallSystem {
  std::vector<double> C, a, F, M, u, w;
  void ensure(std::size_t k, std::size_t p) {
    if (C.size() < k * k) C.resize(k * k);
    if (a.size() < k) a.resize(k);
    if (w.size() < k) w.resize(k);
    if (F.size() < k * p) F.resize(k * p);
    if (M.size() < p * p) M.resize(p * p);
    if (u.size() < p) u.resize(p);
  }
};

double solve_weights(SmallSystem& s, std::size_t k, std::size_t p, const double* t0, double s0) {
  double* C = s.C.data();
  double* a = s.a.data();
  if (k == 0) return p == 0 ? s0 : -std::numeric_limits<double>::infinity();
  if (!cholesky_small(C, k)) return std::numeric_limits<double>::quiet_NaN();
  forward_small(C, k, a);  // L^-1 a
  double aa = 0;
  for (std::size_t j = 0; j < k; ++j) aa += a[j] * a[j];
  double var = s0 - aa;
  double* w = s.w.data();
  for (std::size_t j = 0; j < k; ++j) w[j] = a[j];
  if (p > 0) {
    if (k < p) return -std::numeric_limits<double>::infinity();
    double* F = s.F.data();
    for (std::size_t c = 0; c < p; ++c) forward_small(C, k, F + c * k);  // W = L^-1 F
    double* M = s.M.data();
    double trace = 0;
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t e = c; e < p; ++e) {
        double v = 0;
        for (std::size_t j = 0; j < k; ++j) v += F[j + c * k] * F[j + e * k];
        M[e + c * p] = v;
      }
      trace = std::max(trace, M[c + c * p]);
      double t = 0;
      for (std::size_t j = 0; j < k; ++j) t += F[j + c * k] * a[j];
      s.u[c] = t0[c] - t;  // t0 - W' L^-1 a
    }
    if (!cholesky_small(M, p)) return -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < p; ++c)
      if (M[c + c * p] * M[c + c * p] <= 1e-12 * trace) return -std::numeric_limits<double>::infinity();
    std::vector<double>& u = s.u;
    forward_small(M, p, u.data());
    double uu = 0;
    for (std::size_t c = 0; c < p; ++c) uu += u[c] * u[c];
    var += uu;
    backward_small(M, p, u.data());  // M^-1 (t0 - W' L^-1 a)
    for (std::size_t c = 0; c < p; ++c)
      for (std::size_t j = 0; j < k; ++j) w[j] += F[j + c * k] * u[c];
  }
  backward_small(C, k, w);  // L^-T (L^-1 a + W mu)
  return var;
}

// ---- the k-d tree of the sequential path ------------------------------------

// The k nearest points that `eligible` accepts, as nanoflann's KNNResultSet
// keeps them (ties to the lowest index).
template <typename Eligible>
class EligibleNeighbours {
 public:
  using DistanceType = double;
  using IndexType = unsigned;
  EligibleNeighbours(std::size_t capacity, unsigned* index, double* dist, const Eligible& eligible)
      : index_(index), dist_(dist), capacity_(capacity), eligible_(eligible) {
    if (capacity_) dist_[capacity_ - 1] = std::numeric_limits<double>::max();
  }
  std::size_t size() const { return count_; }
  bool full() const { return count_ == capacity_; }
  double worstDist() const {
    return capacity_ ? dist_[capacity_ - 1] : std::numeric_limits<double>::max();
  }
  bool addPoint(double dist, unsigned idx) {
    if (capacity_ == 0 || !eligible_(idx)) return true;
    std::size_t i;
    for (i = count_; i > 0; --i) {
      if (dist_[i - 1] > dist || (dist == dist_[i - 1] && index_[i - 1] > idx)) {
        if (i < capacity_) {
          dist_[i] = dist_[i - 1];
          index_[i] = index_[i - 1];
        }
      } else {
        break;
      }
    }
    if (i < capacity_) {
      dist_[i] = dist;
      index_[i] = idx;
    }
    if (count_ < capacity_) ++count_;
    return true;
  }

 private:
  unsigned* index_;
  double* dist_;
  std::size_t capacity_, count_ = 0;
  const Eligible& eligible_;
};

// Draws share a path in groups of this many, and with it the neighbourhoods
// and weights of every cell: a path's errors are then shared by a few
// draws, not by many, and the systems cost half.
constexpr std::size_t kDrawsPerPath = 2;
// A batch of paths holds at most this many path entries (a rank and a flag
// per cell and draw).
constexpr std::size_t kPathEntries = std::size_t(1) << 22;
// A step (between two interrupt checks) solves at most this many local
// systems, and about a second's work per thread.
constexpr std::size_t kSystemsPerStep = 4096;
constexpr double kStepWork = 1e9;

// A random path: the cells in order, each cell's rank on it, and the cells
// that copy a datum or a cell drawn before at their place.
struct DrawPath {
  std::vector<unsigned> order, rank;
  std::vector<char> copy;
};

// One draw on its way: its path (in the batch), its stream of noise and,
// for draws about the global trend, its draw of the trend's coefficients
// about their estimate.
struct DrawState {
  std::size_t path, column;
  Stream noise;
  std::vector<double> delta;
  DrawState(const StreamKey& key, std::size_t draw, std::size_t path_, std::size_t column_)
      : path(path_), column(column_), noise(key, kSequentialNoiseLabel, draw) {}
};

// The weights of one step's systems: for each (path, rank) slot its
// neighbours, their weights, their number and the kriging sd.
struct StepWeights {
  std::size_t width = 0;
  std::vector<unsigned> index;
  std::vector<double> weight, sd;
  std::vector<std::size_t> used;
  StepWeights(std::size_t slots, std::size_t width_)
      : width(width_), index(slots * width_), weight(slots * width_), sd(slots), used(slots) {}
};

template <int DIM>
class SequentialSimulation {
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, SearchPoints>,
                                                   SearchPoints, DIM, unsigned>;

 public:
  explicit SequentialSimulation(const SequentialInput& in) : in_(in) {
    nd_ = in.conditional ? in.points.n_rows : 0;
    m_ = in.cells.n_rows;
    build_tree();
    nmax_ = std::min(in.nmax, space_.count);
    nugget_ = in.model.nugget;
    const double* origin = in.cells.memptr();
    sill_ = cov_between(in.model, origin, m_, origin, m_, in.cells.n_cols);
    s0_ = sill_ + (in.noise_free ? 0.0 : nugget_);
    global_ = in.conditional && in.trend_factor != nullptr;
    trend_ = in.conditional && !global_ && in.trend.n_cols > 0;
    centre_ = in.conditional && !trend_ && !global_ ? in.mean : 0.0;
    find_twins();
  }

  std::size_t cells() const { return m_; }

  // out (m x b) <- the local kriging at the cells of each column of V (n x
  // b) as the data, from the nmax nearest data: the weights of a cell once,
  // for every column.
  void krige_columns(const arma::mat& V, double* out, const Poll& poll) const {
    const std::size_t b = V.n_cols, block = std::min(kSystemsPerStep, m_);
    for (std::size_t c0 = 0; c0 < m_; c0 += block) {
      const std::size_t c1 = std::min(m_, c0 + block);
      Failure failure;
      const long long first = static_cast<long long>(c0), last = static_cast<long long>(c1);
      const int team = team_for(double(c1 - c0) * double(nmax_) * (12.0 * double(nmax_) + double(b)));
#pragma omp parallel num_threads(team) if (team > 1)
      {
        SmallSystem sys;
        std::vector<unsigned> index(nmax_ + 1);
        std::vector<double> dist(nmax_ + 1), weight(nmax_ + 1);
#pragma omp for schedule(dynamic, 16)
        for (long long cc = first; cc < last; ++cc) {
          try {
            const std::size_t c = static_cast<std::size_t>(cc);
            double sd = 0;
            const std::size_t k = weights_at(c, nullptr, 0, sys, index.data(), weight.data(),
                                             dist.data(), sd);
            for (std::size_t col = 0; col < b; ++col) {
              const double* v = V.colptr(col);
              double sum = centre_;
              for (std::size_t j = 0; j < k; ++j) sum += weight[j] * (v[index[j]] - centre_);
              out[c + col * m_] = sum;
            }
          } catch (std::exception& ex) {
            failure.record(ex);
          }
        }
      }
      failure.rethrow();
      poll();
    }
  }

  // The draws [first, first + count) into out (m x count, column-major),
  // draw k along path k / kDrawsPerPath, in batches of paths walked side by
  // side: per step of ranks, the weights of every (path, rank) in parallel,
  // then each draw's values at those ranks in parallel, then an interrupt
  // check.
  void draw(const StreamKey& key, std::size_t first, std::size_t count, double* out,
            const Poll& poll) const {
    if (count == 0) return;
    const double work = double(nmax_) * double(nmax_) * (double(nmax_) / 3.0 + 20.0) + 1.0;
    const std::size_t per_step = static_cast<std::size_t>(std::max(
        1.0, std::min(double(kSystemsPerStep), double(max_threads()) * std::floor(kStepWork / work))));
    const std::size_t g_first = first / kDrawsPerPath;
    const std::size_t g_end = (first + count - 1) / kDrawsPerPath + 1;
    const std::size_t batch = std::max<std::size_t>(
        1, std::min({g_end - g_first, kPathEntries / std::max<std::size_t>(m_, 1), per_step}));
    const std::size_t ranks = std::max<std::size_t>(1, per_step / batch);
    StepWeights step(batch * ranks, std::max<std::size_t>(nmax_, 1));
    for (std::size_t g0 = g_first; g0 < g_end; g0 += batch) {
      const std::size_t g1 = std::min(g_end, g0 + batch);
      const std::vector<DrawPath> paths = walks(key, g0, g1 - g0);
      std::vector<DrawState> draws;
      const std::size_t d0 = std::max(first, g0 * kDrawsPerPath);
      const std::size_t d1 = std::min(first + count, g1 * kDrawsPerPath);
      for (std::size_t d = d0; d < d1; ++d) {
        draws.emplace_back(key, d, d / kDrawsPerPath - g0, d - first);
        if (global_) draws.back().delta = trend_deviation(key, d);
      }
      for (std::size_t r0 = 0; r0 < m_; r0 += ranks) {
        const std::size_t r1 = std::min(m_, r0 + ranks);
        solve_step(paths, r0, r1, step);
        advance_step(paths, draws, r0, r1, step, out);
        poll();
      }
      for (const DrawState& state : draws) add_mean(state, out + state.column * m_);
    }
  }

 private:
  // The data (when conditional) and the cells in the search space of the
  // model's distance, and their k-d tree.
  void build_tree() {
    const std::size_t d = in_.cells.n_cols;
    space_.dim = search_dim(in_.model, d);
    space_.count = nd_ + m_;
    space_.coords.resize(space_.count * space_.dim);
    for (std::size_t i = 0; i < nd_; ++i)
      to_search_space(in_.model, in_.points.memptr() + i, in_.points.n_rows, d,
                      &space_.coords[i * space_.dim]);
    for (std::size_t c = 0; c < m_; ++c)
      to_search_space(in_.model, in_.cells.memptr() + c, m_, d,
                      &space_.coords[(nd_ + c) * space_.dim]);
    tree_.reset(new Tree(static_cast<int>(space_.dim), space_,
                         nanoflann::KDTreeSingleIndexAdaptorParams(16)));
  }

  // Cells at the place of a datum, and groups of cells at one place, by
  // sorting the points on their coordinates.
  void find_twins() {
    const std::size_t d = in_.cells.n_cols;
    auto coordinate = [&](std::size_t idx, std::size_t k) {
      return idx < nd_ ? in_.points(idx, k) : in_.cells(idx - nd_, k);
    };
    auto same = [&](std::size_t a, std::size_t b) {
      for (std::size_t k = 0; k < d; ++k)
        if (coordinate(a, k) != coordinate(b, k)) return false;
      return true;
    };
    std::vector<std::size_t> all(nd_ + m_);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::sort(all.begin(), all.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t k = 0; k < d; ++k) {
        const double ca = coordinate(a, k), cb = coordinate(b, k);
        if (ca != cb) return ca < cb;
      }
      return a < b;
    });
    twin_datum_.assign(m_, 0);
    std::vector<std::vector<std::size_t>> twins(m_);
    for (std::size_t s = 0; s < all.size();) {
      std::size_t e = s + 1;
      while (e < all.size() && same(all[s], all[e])) ++e;
      if (e - s > 1) {
        bool datum = false;
        for (std::size_t t = s; t < e; ++t) datum = datum || all[t] < nd_;
        for (std::size_t t = s; t < e; ++t) {
          if (all[t] < nd_) continue;
          const std::size_t c = all[t] - nd_;
          twin_datum_[c] = datum;
          for (std::size_t u = s; u < e; ++u)
            if (u != t && all[u] >= nd_) twins[c].push_back(all[u] - nd_);
        }
      }
      s = e;
    }
    twin_start_.assign(m_ + 1, 0);
    for (std::size_t c = 0; c < m_; ++c) twin_start_[c + 1] = twin_start_[c] + twins[c].size();
    twins_.reserve(twin_start_[m_]);
    for (auto& t : twins) twins_.insert(twins_.end(), t.begin(), t.end());
  }

  // Paths first .. first + count - 1, in parallel: each from its own
  // stream, so that no thread changes it.
  std::vector<DrawPath> walks(const StreamKey& key, std::size_t first, std::size_t count) const {
    std::vector<DrawPath> paths(count);
    const long long n = static_cast<long long>(count);
    const int team = team_for(double(count) * double(m_) * 20.0, static_cast<int>(count));
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long kk = 0; kk < n; ++kk) {
      const std::size_t k = static_cast<std::size_t>(kk);
      walk(key, first + k, paths[k]);
    }
    return paths;
  }

  void walk(const StreamKey& key, std::size_t group, DrawPath& path) const {
    Stream stream(key, kSequentialLabel, group);
    path.order.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) path.order[i] = static_cast<unsigned>(i);
    for (std::size_t i = m_; i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(stream.uniform() * double(i));
      std::swap(path.order[i - 1], path.order[std::min(j, i - 1)]);
    }
    path.rank.resize(m_);
    for (std::size_t r = 0; r < m_; ++r) path.rank[path.order[r]] = static_cast<unsigned>(r);
    // a copy of a datum, or of a cell drawn before at its place, takes its
    // value and is no neighbour of later cells (it would make their systems
    // singular)
    path.copy.assign(m_, 0);
    const bool datum_fixes = !in_.noise_free || nugget_ == 0;
    for (std::size_t c = 0; c < m_; ++c) {
      if (datum_fixes && twin_datum_[c]) path.copy[c] = 1;
      for (std::size_t t = twin_start_[c]; t < twin_start_[c + 1]; ++t)
        if (path.rank[twins_[t]] < path.rank[c]) path.copy[c] = 1;
    }
  }

  // A draw of the GLS trend's coefficients about their estimate: U' z, with
  // U'U their covariance.
  std::vector<double> trend_deviation(const StreamKey& key, std::size_t draw) const {
    const arma::mat& U = *in_.trend_factor;
    const std::size_t p = U.n_cols;
    Stream stream(key, kTrendLabel, draw);
    std::vector<double> z(p), delta(p, 0.0);
    for (std::size_t i = 0; i < p; ++i) z[i] = stream.normal();
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t l = 0; l <= i; ++l) delta[i] += U(l, i) * z[l];
    return delta;
  }

  // The weights of every path of the batch at ranks r0 .. r1 - 1, in
  // parallel over (path, rank).
  void solve_step(const std::vector<DrawPath>& paths, std::size_t r0, std::size_t r1,
                  StepWeights& step) const {
    const std::size_t ranks = r1 - r0, slots = paths.size() * ranks;
    Failure failure;
    const long long n = static_cast<long long>(slots);
    const int team = team_for(double(slots) * double(nmax_ * nmax_) * 12.0);
#pragma omp parallel num_threads(team) if (team > 1)
    {
      SmallSystem sys;
      std::vector<double> dist(nmax_ + 1);
#pragma omp for schedule(dynamic, 4)
      for (long long ss = 0; ss < n; ++ss) {
        try {
          const std::size_t slot = static_cast<std::size_t>(ss);
          const DrawPath& path = paths[slot / ranks];
          const std::size_t r = r0 + slot % ranks;
          step.used[slot] = weights_at(path.order[r], &path, r, sys, &step.index[slot * step.width],
                                       &step.weight[slot * step.width], dist.data(), step.sd[slot]);
        } catch (std::exception& ex) {
          failure.record(ex);
        }
      }
    }
    failure.rethrow();
  }

  // Each draw's values at ranks r0 .. r1 - 1 from the step's weights, in
  // parallel over draws (out: m x draws, about the mean).
  void advance_step(const std::vector<DrawPath>& paths, std::vector<DrawState>& draws,
                    std::size_t r0, std::size_t r1, const StepWeights& step, double* out) const {
    const std::size_t ranks = r1 - r0;
    const long long n = static_cast<long long>(draws.size());
    const int team = team_for(double(ranks) * double(draws.size()) * double(nmax_ + 20),
                              static_cast<int>(draws.size()));
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long kk = 0; kk < n; ++kk) {
      DrawState& state = draws[static_cast<std::size_t>(kk)];
      const DrawPath& path = paths[state.path];
      double* value = out + state.column * m_;
      for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t c = path.order[r], slot = state.path * ranks + (r - r0);
        const unsigned* idx = &step.index[slot * step.width];
        const double* w = &step.weight[slot * step.width];
        double mean = 0;
        for (std::size_t j = 0; j < step.used[slot]; ++j)
          mean += w[j] * (idx[j] < nd_ ? datum(idx[j], state) : value[idx[j] - nd_]);
        const double z = state.noise.normal();
        value[c] = path.copy[c] ? mean : mean + step.sd[slot] * z;
      }
    }
  }

  // Datum i about the draw's mean: about the known mean, 0 (the local
  // trend), or the draw's global trend (in_.values then holds the residuals
  // from the estimated trend).
  double datum(std::size_t i, const DrawState& state) const {
    double v = in_.values[i] - centre_;
    for (std::size_t e = 0; e < state.delta.size(); ++e) v -= in_.trend(i, e) * state.delta[e];
    return v;
  }

  void add_mean(const DrawState& state, double* value) const {
    for (std::size_t c = 0; c < m_; ++c) {
      double mean = in_.conditional && !global_ ? centre_ : in_.cell_mean[c];
      for (std::size_t e = 0; e < state.delta.size(); ++e)
        mean += in_.cell_trend(c, e) * state.delta[e];
      value[c] += mean;
    }
  }

  // The neighbours of cell c at rank r of `path` (the data alone without
  // one), their weights and the kriging standard deviation; returns their
  // number.
  std::size_t weights_at(std::size_t c, const DrawPath* path, std::size_t r, SmallSystem& sys,
                         unsigned* index, double* weight, double* dist, double& sd) const {
    const std::size_t k = neighbours_of(c, path, r, index, dist);
    const std::size_t p = trend_ ? in_.trend.n_cols : 0;
    fill_system(c, k, p, index, sys);
    std::vector<double> t0(p);
    for (std::size_t e = 0; e < p; ++e) t0[e] = in_.cell_trend(c, e);
    const double var = solve_weights(sys, k, p, t0.data(), s0_);
    if (std::isnan(var)) {
      std::ostringstream message;
      message << "the local covariance matrix of cell " << c + 1
              << " is not positive definite; duplicated sites need a nugget, or try a larger "
                 "nugget or another model";
      throw std::runtime_error(message.str());
    }
    if (var == -std::numeric_limits<double>::infinity()) {
      std::ostringstream message;
      message << "the trend cannot be estimated from the " << k << " neighbours of cell " << c + 1
              << "; try a larger `nmax`";
      throw std::runtime_error(message.str());
    }
    for (std::size_t j = 0; j < k; ++j) weight[j] = sys.w[j];
    sd = std::sqrt(std::max(var, 0.0));
    return k;
  }

  // The nmax nearest of cell c among the data and the cells drawn before
  // rank r that copy no other.
  std::size_t neighbours_of(std::size_t c, const DrawPath* path, std::size_t r, unsigned* index,
                            double* dist) const {
    if (nmax_ == 0) return 0;
    auto eligible = [&](unsigned idx) {
      if (idx < nd_) return true;
      if (path == nullptr) return false;
      const std::size_t cell = idx - nd_;
      return path->rank[cell] < r && !path->copy[cell];
    };
    EligibleNeighbours<decltype(eligible)> found(nmax_, index, dist, eligible);
    tree_->findNeighbors(found, &space_.coords[(nd_ + c) * space_.dim], nanoflann::SearchParams());
    return found.size();
  }

  // The kriging system of cell c from its k neighbours: their covariances
  // (a datum's own with the nugget, a cell's unless noise-free, and the
  // nugget between points at one place), theirs with the cell, and their
  // trend rows (p columns).
  void fill_system(std::size_t c, std::size_t k, std::size_t p, const unsigned* index,
                   SmallSystem& sys) const {
    const std::size_t d = in_.cells.n_cols, n = in_.points.n_rows;
    const double* xs = in_.points.memptr();
    const double* cs = in_.cells.memptr();
    auto coords = [&](unsigned idx, std::size_t& stride) {
      if (idx < nd_) {
        stride = n;
        return xs + idx;
      }
      stride = m_;
      return cs + (idx - nd_);
    };
    const double* x0 = cs + c;
    const bool nugget_at_place = !in_.noise_free && nugget_ != 0;
    sys.ensure(k, p);
    double* C = sys.C.data();
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t sj;
      const double* pj = coords(index[j], sj);
      const bool datum_j = index[j] < nd_;
      C[j + j * k] = sill_ + (datum_j || !in_.noise_free ? nugget_ : 0.0);
      for (std::size_t i = j + 1; i < k; ++i) {
        std::size_t si;
        const double* pi = coords(index[i], si);
        double v = cov_between(in_.model, pi, si, pj, sj, d);
        const bool both_data = datum_j && index[i] < nd_;
        if (!both_data && nugget_at_place && same_place(pi, si, pj, sj, d)) v += nugget_;
        C[i + j * k] = v;
      }
      double a = cov_between(in_.model, pj, sj, x0, m_, d);
      if (nugget_at_place && same_place(pj, sj, x0, m_, d)) a += nugget_;
      sys.a[j] = a;
      for (std::size_t e = 0; e < p; ++e)
        sys.F[j + e * k] = datum_j ? in_.trend(index[j], e) : in_.cell_trend(index[j] - nd_, e);
    }
  }

  const SequentialInput& in_;
  SearchPoints space_;
  std::unique_ptr<Tree> tree_;
  std::size_t nd_ = 0, m_ = 0, nmax_ = 0;
  double nugget_ = 0, sill_ = 0, s0_ = 0, centre_ = 0;
  bool trend_ = false, global_ = false;
  std::vector<char> twin_datum_;
  std::vector<std::size_t> twin_start_, twins_;
};

template <int DIM>
void run_sequential(const SequentialInput& input, const StreamKey& key, std::size_t first_draw,
                    std::size_t nsim, double* out, const Poll& poll) {
  const SequentialSimulation<DIM> simulation(input);
  simulation.draw(key, first_draw, nsim, out, poll);
}

template <int DIM>
void run_krige_columns(const SequentialInput& input, const arma::mat& V, double* out,
                       const Poll& poll) {
  const SequentialSimulation<DIM> kriging(input);
  kriging.krige_columns(V, out, poll);
}
// ---- FFTs on the lattice -----------------------------------------------------

// Rows of the lattice transformed together (a namespace constant, so that
// std::min may take it by reference).
constexpr std::size_t kBand = 16;

// The 2-D DFT of an M x N column-major array, in place, as 1-D transforms of
// its columns and then of its rows, spread over the threads: every 1-D
// transform is the same plan's whatever the thread, so the result does not
// depend on their number. Plans are made on the calling thread, as FFTW's
// planner requires.
class LatticeFft {
 public:
  LatticeFft(fftw_complex* a, std::size_t M, std::size_t N) : M_(M), N_(N) {
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    columns_ = fftw_plan_dft_1d(static_cast<int>(M), a, a, FFTW_FORWARD, flags);
    int n = static_cast<int>(N);
    rows_ = fftw_plan_many_dft(1, &n, static_cast<int>(std::min<std::size_t>(kBand, M)), a, nullptr,
                               static_cast<int>(M), 1, a, nullptr, static_cast<int>(M), 1,
                               FFTW_FORWARD, flags);
    const std::size_t rest = M % kBand;
    if (rest && M > kBand)
      rest_ = fftw_plan_many_dft(1, &n, static_cast<int>(rest), a, nullptr, static_cast<int>(M), 1, a,
                                 nullptr, static_cast<int>(M), 1, FFTW_FORWARD, flags);
    if (!columns_ || !rows_ || (rest && M > kBand && !rest_)) {
      release();
      throw std::runtime_error("the lattice's Fourier transform could not be planned");
    }
  }
  ~LatticeFft() { release(); }
  LatticeFft(const LatticeFft&) = delete;
  LatticeFft& operator=(const LatticeFft&) = delete;

  // `parallel`: over the threads (else on the calling one, which may be a
  // thread of a team itself)
  void run(fftw_complex* a, bool parallel) const {
    const long long N = static_cast<long long>(N_), bands = static_cast<long long>((M_ + kBand - 1) / kBand);
    const double size = double(M_) * double(N_);
    const int team = parallel ? team_for(size * std::log2(size + 1) * 2.0) : 1;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long j = 0; j < N; ++j) fftw_execute_dft(columns_, a + j * M_, a + j * M_);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long b = 0; b < bands; ++b) {
      const std::size_t first = static_cast<std::size_t>(b) * kBand;
      const fftw_plan plan = (first + kBand <= M_ || M_ <= kBand) ? rows_ : rest_;
      fftw_execute_dft(plan, a + first, a + first);
    }
  }

 private:
  void release() {
    if (columns_) fftw_destroy_plan(columns_);
    if (rows_) fftw_destroy_plan(rows_);
    if (rest_) fftw_destroy_plan(rest_);
    columns_ = rows_ = rest_ = nullptr;
  }
  std::size_t M_, N_;
  fftw_plan columns_ = nullptr, rows_ = nullptr, rest_ = nullptr;
};

}  // namespace

// ---- streams -------------------------------------------------------------------

StreamKey stream_key(const double* words, std::size_t n) {
  std::uint64_t w[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) {
    const double v = words[i];
    if (!(v >= 0) || !(v < 4294967296.0) || v != std::floor(v))
      throw std::invalid_argument("the seed words must be whole numbers from 0 to 2^32 - 1");
    w[i] = static_cast<std::uint64_t>(v);
  }
  StreamKey key;
  key.high = (w[0] << 32) | w[1];
  key.low = (w[2] << 32) | w[3];
  return key;
}

Stream::Stream(const StreamKey& key, std::uint64_t label, std::uint64_t index) {
  std::uint64_t x = key.high;
  std::uint64_t h = splitmix(x);
  x = h ^ key.low;
  h = splitmix(x);
  x = h ^ (label * 0xd1b54a32d192ed03ULL);
  h = splitmix(x);
  x = h ^ index;
  for (auto& s : s_) s = splitmix(x);
}

std::uint64_t Stream::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Stream::uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

double Stream::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const double u = uniform(), v = uniform();
  const double r = std::sqrt(-2.0 * std::log(u));
  const double angle = 2.0 * kPi * v;
  spare_ = r * std::sin(angle);
  has_spare_ = true;
  return r * std::cos(angle);
}

// ---- exact -----------------------------------------------------------------------

namespace {

// Cells at one place are one measurement there, as predict() takes a datum
// and a new point at its place: the covariance of two such cells includes the
// nugget, so that they draw one value. The groups are found by sorting.
void share_nugget_at_coincident_cells(const arma::mat& cells, double nugget, arma::mat& S) {
  const arma::uword m = cells.n_rows, d = cells.n_cols;
  if (nugget == 0 || m < 2) return;
  std::vector<arma::uword> order(m);
  for (arma::uword i = 0; i < m; ++i) order[i] = i;
  const double* x = cells.memptr();
  std::sort(order.begin(), order.end(), [x, m, d](arma::uword a, arma::uword b) {
    for (arma::uword k = 0; k < d; ++k) {
      const double xa = x[a + k * m], xb = x[b + k * m];
      if (xa != xb) return xa < xb;
    }
    return a < b;
  });
  for (arma::uword first = 0, last; first < m; first = last) {
    last = first + 1;
    while (last < m && same_place(x + order[first], m, x + order[last], m, d)) ++last;
    for (arma::uword a = first; a < last; ++a)
      for (arma::uword b = first; b < last; ++b)
        if (a != b) S(order[a], order[b]) += nugget;
  }
}

}  // namespace

ExactSystem exact_system(const CovModel& model, const KrigingInput* cond, const arma::mat& cells,
                         const arma::mat& cell_trend, const arma::vec& cell_mean, bool noise_free,
                         const Poll& poll) {
  const arma::uword m = cells.n_rows;
  CovModel process = model;
  if (noise_free) process.nugget = 0;
  ExactSystem system;
  arma::mat S(m, m);
  cov_matrix_fill(process, cells, cells, true, S.memptr(), poll);
  share_nugget_at_coincident_cells(cells, process.nugget, S);
  if (!cond) {
    if (cell_mean.n_elem != m)
      throw std::invalid_argument("the mean at the cells must have a value per cell");
    system.mean = cell_mean;
  } else {
    const arma::uword n = cond->points.n_rows, p = cond->X.n_cols;
    if (cond->factor.n_rows != n || cond->factor.n_cols != n || cond->weights.n_elem != n ||
        cond->X.n_rows != n || cond->beta.n_elem != p)
      throw std::invalid_argument("the kriging system does not match the data points");
    if (cell_trend.n_rows != m || cell_trend.n_cols != p)
      throw std::invalid_argument("the trend at the cells must have a row per cell and " +
                                  std::to_string(p) + " columns, as the data's trend");
    check_point_columns(model, cells.n_cols, cond->points.n_cols);
    arma::mat K(n, m);
    cov_matrix_fill(process, cells, cond->points, false, K.memptr(), poll);
    system.mean = cond->offset + cell_trend * cond->beta + K.t() * cond->weights;
    solve_lower(cond->factor, K, false, 0, m);
    poll();
    S -= K.t() * K;
    poll();
    if (p > 0) {
      arma::mat Q = cond->X;
      solve_lower(cond->factor, Q, false, 0, p);
      arma::mat R = Q.t() * Q;
      double rcond = 0;
      if (!cholesky_lower(R, &rcond) || !(rcond >= std::numeric_limits<double>::epsilon()))
        throw std::runtime_error(
            "the trend cannot be estimated: its columns are linearly dependent at the data "
            "points; drop a term of the formula");
      arma::mat G = cell_trend.t() - Q.t() * K;  // p x m
      solve_lower(R, G, false, 0, m);
      S += G.t() * G;
    }
  }
  // U'U = S, column by column; a pivot that vanishes (a cell whose value the
  // others fix) leaves its row of U zero
  double scale = 0;
  for (arma::uword j = 0; j < m; ++j) scale = std::max(scale, S(j, j));
  system.upper.zeros(m, m);
  double* U = system.upper.memptr();
  const double* Sp = S.memptr();
  for (arma::uword j = 0; j < m; ++j) {
    const double* uj = U + std::size_t(j) * m;
    double d = Sp[j + std::size_t(j) * m];
    for (arma::uword l = 0; l < j; ++l) d -= uj[l] * uj[l];
    if (!std::isfinite(d) || d < -1e-7 * scale) {
      std::ostringstream message;
      message << "the covariance of the cells is not positive semidefinite (at cell " << j + 1
              << "); try a nugget, noise_free = FALSE or method = \"local\"";
      throw std::runtime_error(message.str());
    }
    if (d <= 1e-12 * scale) continue;
    const double r = std::sqrt(d);
    U[j + std::size_t(j) * m] = r;
    const long long first = static_cast<long long>(j) + 1, last = static_cast<long long>(m);
    const int team = team_for(double(m - j) * double(j));
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long i = first; i < last; ++i) {
      const double* ui = U + std::size_t(i) * m;
      double s = Sp[j + std::size_t(i) * m];
      for (arma::uword l = 0; l < j; ++l) s -= uj[l] * ui[l];
      U[j + std::size_t(i) * m] = s / r;
    }
    if (j % 64 == 63) poll();
  }
  return system;
}

void exact_draws(const ExactSystem& system, const StreamKey& key, std::size_t first_draw,
                 std::size_t nsim, double* out, const Poll& poll) {
  const std::size_t m = system.mean.n_elem;
  if (system.upper.n_rows != m || system.upper.n_cols != m)
    throw std::invalid_argument("the factor must be a square matrix of a row per cell");
  std::vector<double> Z(m * nsim);
  const long long draws = static_cast<long long>(nsim);
  const int noise_team = team_for(double(m) * double(nsim) * 20.0, static_cast<int>(nsim));
#pragma omp parallel for schedule(static) num_threads(noise_team) if (noise_team > 1)
  for (long long k = 0; k < draws; ++k) {
    Stream stream(key, kExactLabel, first_draw + static_cast<std::size_t>(k));
    double* z = Z.data() + static_cast<std::size_t>(k) * m;
    for (std::size_t i = 0; i < m; ++i) z[i] = stream.normal();
  }
  poll();
  const double* U = system.upper.memptr();
  const double* mean = system.mean.memptr();
  const long long cells = static_cast<long long>(m);
  const int team = team_for(double(m) * double(m) * double(nsim) / 2.0);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (team > 1)
  for (long long ii = 0; ii < cells; ++ii) {
    const std::size_t i = static_cast<std::size_t>(ii);
    const double* ui = U + i * m;
    for (std::size_t k = 0; k < nsim; ++k) {
      const double* z = Z.data() + k * m;
      double s = 0;
      for (std::size_t l = 0; l <= i; ++l) s += ui[l] * z[l];
      out[i + k * m] = mean[i] + s;
    }
  }
  poll();
}

// ---- sequential ---------------------------------------------------------------------

void sequential_draws(const SequentialInput& input, const StreamKey& key, std::size_t first_draw,
                      std::size_t nsim, double* out, const Poll& poll) {
  const arma::uword m = input.cells.n_rows, d = input.cells.n_cols, p = input.trend.n_cols;
  if (input.conditional) {
    const arma::uword n = input.points.n_rows;
    if (input.values.n_elem != n || input.trend.n_rows != n)
      throw std::invalid_argument("the data values, trend and points must have the same rows");
    check_point_columns(input.model, d, input.points.n_cols);
    if (input.cell_trend.n_rows != m || input.cell_trend.n_cols != p)
      throw std::invalid_argument("the trend at the cells must have a row per cell and " +
                                  std::to_string(p) + " columns, as the data's trend");
    if (!input.points.is_finite() || !input.values.is_finite() || !input.trend.is_finite())
      throw std::invalid_argument("the data hold missing or infinite values");
    if (input.trend_factor != nullptr) {
      const arma::mat& U = *input.trend_factor;
      if (U.n_rows != p || U.n_cols != p || !U.is_finite())
        throw std::invalid_argument("the factor of the trend's covariance must be a finite " +
                                    std::to_string(p) + " x " + std::to_string(p) + " matrix");
      if (input.cell_mean.n_elem != m)
        throw std::invalid_argument("the trend at the cells must have a value per cell");
    }
  } else {
    check_point_columns(input.model, d, d);
    if (input.cell_mean.n_elem != m)
      throw std::invalid_argument("the mean at the cells must have a value per cell");
  }
  if (!input.cells.is_finite()) throw std::invalid_argument("the cells' coordinates are not finite");
  if (d == 0) throw std::invalid_argument("the points need at least one coordinate column");
  if (input.nmax < 1) throw std::invalid_argument("nmax must be at least 1");
  if (m == 0 || nsim == 0) return;
  switch (search_dim(input.model, d)) {
    case 1:
      return run_sequential<1>(input, key, first_draw, nsim, out, poll);
    case 2:
      return run_sequential<2>(input, key, first_draw, nsim, out, poll);
    case 3:
      return run_sequential<3>(input, key, first_draw, nsim, out, poll);
    default:
      return run_sequential<-1>(input, key, first_draw, nsim, out, poll);
  }
}

void local_krige_columns(const SequentialInput& input, const arma::mat& V, double* out,
                         const Poll& poll) {
  const arma::uword m = input.cells.n_rows, d = input.cells.n_cols, p = input.trend.n_cols;
  const arma::uword n = input.points.n_rows;
  if (!input.conditional) throw std::invalid_argument("local kriging needs the data");
  if (V.n_rows != n || input.trend.n_rows != n)
    throw std::invalid_argument("the data values, trend and points must have the same rows");
  check_point_columns(input.model, d, input.points.n_cols);
  if (input.cell_trend.n_rows != m || input.cell_trend.n_cols != p)
    throw std::invalid_argument("the trend at the cells must have a row per cell and " +
                                std::to_string(p) + " columns, as the data's trend");
  if (!input.points.is_finite() || !V.is_finite() || !input.trend.is_finite())
    throw std::invalid_argument("the data hold missing or infinite values");
  if (!input.cells.is_finite()) throw std::invalid_argument("the cells' coordinates are not finite");
  if (d == 0) throw std::invalid_argument("the points need at least one coordinate column");
  if (input.nmax < 1) throw std::invalid_argument("nmax must be at least 1");
  if (m == 0 || V.n_cols == 0) return;
  switch (search_dim(input.model, d)) {
    case 1:
      return run_krige_columns<1>(input, V, out, poll);
    case 2:
      return run_krige_columns<2>(input, V, out, poll);
    case 3:
      return run_krige_columns<3>(input, V, out, poll);
    default:
      return run_krige_columns<-1>(input, V, out, poll);
  }
}

// ---- circulant embedding -------------------------------------------------------------

namespace {

void check_lattice_input(const CovModel& model, const Lattice& lattice,
                         const std::vector<int>& cell_i, const std::vector<int>& cell_j,
                         const arma::mat& data_points, std::size_t first_draw) {
  const std::size_t nx = lattice.nx, ny = lattice.ny, m = cell_i.size();
  if (first_draw % 2 != 0) throw std::invalid_argument("the first draw of a lattice block must be even");
  if (nx < 1 || ny < 1 || !(lattice.dx > 0) || !(lattice.dy > 0))
    throw std::invalid_argument("the lattice needs at least one node and positive spacings");
  if (cell_j.size() != m) throw std::invalid_argument("the cells need a row and a column index each");
  check_point_columns(model, 2, 2);
  if (data_points.n_rows > 0 && data_points.n_cols != 2)
    throw std::invalid_argument("the data sites need two coordinates");
  for (std::size_t c = 0; c < m; ++c)
    if (cell_i[c] < 0 || cell_j[c] < 0 || std::size_t(cell_i[c]) >= nx || std::size_t(cell_j[c]) >= ny)
      throw std::invalid_argument("cell " + std::to_string(c + 1) + " lies outside the lattice");
}

// The embedding: a torus of M x N nodes, twice the lattice or more, whose
// covariance of lags wrapped to (-M/2, M/2] has nonnegative eigenvalues;
// `root` holds the square roots of the eigenvalues over M N, and `array` the
// torus (free for the draws) with its FFT.
struct Torus {
  std::size_t M = 1, N = 1;
  std::vector<double> root;
  double clipped = 0;
  ComplexArray array;
  std::unique_ptr<LatticeFft> fft;
};

// The covariance of each torus node's wrapped lag, into torus.array.
void fill_wrapped_covariance(const CovModel& model, const Lattice& lattice, Torus& torus) {
  const std::size_t M = torus.M, N = torus.N;
  fftw_complex* a = torus.array.get();
  const double zero[2] = {0, 0};
  const long long columns = static_cast<long long>(N);
  const int fill_team = team_for(double(M) * double(N) * 30.0);
#pragma omp parallel for schedule(static) num_threads(fill_team) if (fill_team > 1)
  for (long long jj = 0; jj < columns; ++jj) {
    const std::size_t j = static_cast<std::size_t>(jj);
    const double ly = (j <= N / 2 ? double(j) : double(j) - double(N)) * lattice.dy;
    for (std::size_t i = 0; i < M; ++i) {
      const double lx = (i <= M / 2 ? double(i) : double(i) - double(M)) * lattice.dx;
      const double h[2] = {lx, ly};
      a[i + j * M][0] = cov_between(model, zero, 1, h, 1, 2);
      a[i + j * M][1] = 0;
    }
  }
}

// Tries the torus of twice the lattice, then twice that; the second's
// negative eigenvalues, if any, are set to 0 and their share kept as
// `clipped`.
Torus circulant_embedding(const CovModel& model, const Lattice& lattice, const Poll& poll) {
  const std::size_t nx = lattice.nx, ny = lattice.ny;
  Torus torus;
  torus.M = nx > 1 ? fast_size(2 * nx) : 1;
  torus.N = ny > 1 ? fast_size(2 * ny) : 1;
  for (int attempt = 0;; ++attempt) {
    const std::size_t size = torus.M * torus.N;
    torus.array = complex_array(size);
    torus.fft.reset(new LatticeFft(torus.array.get(), torus.M, torus.N));
    fill_wrapped_covariance(model, lattice, torus);
    poll();
    fftw_complex* a = torus.array.get();
    torus.fft->run(a, size > kSmallTorus);
    poll();
    if (take_spectrum(a, size, attempt == 1, torus.root, torus.clipped)) return torus;
    torus.M = nx > 1 ? fast_size(2 * torus.M) : 1;
    torus.N = ny > 1 ? fast_size(2 * torus.N) : 1;
  }
}

// Each data site as a measurement of the lattice: the simple kriging weights
// of the `width` nodes around it (4 x 4, fewer on a narrow lattice), their
// torus indices, and the kriging standard deviation.
struct SiteKriging {
  std::size_t width = 0;
  std::vector<std::size_t> nodes;  // site s's node q at s * width + q
  std::vector<double> weights, sd;
};

// The first of the `width` lattice nodes around the coordinate f (in node
// spacings from the lattice's origin) along an axis of `size` nodes: the
// site in the middle, the window shifted inside the lattice.
std::size_t window_start(double f, std::size_t size, std::size_t width) {
  const double start = std::floor(f) - (double(width) / 2 - 1);
  return static_cast<std::size_t>(std::min(std::max(start, 0.0), double(size - width)));
}

SiteKriging site_kriging(const CovModel& model, const Lattice& lattice, const arma::mat& data_points,
                         std::size_t M, double sill) {
  const std::size_t nx = lattice.nx, ny = lattice.ny, n = data_points.n_rows;
  const std::size_t wx = std::min<std::size_t>(4, nx), wy = std::min<std::size_t>(4, ny), w = wx * wy;
  SiteKriging sites;
  sites.width = w;
  sites.nodes.resize(n * w);
  sites.weights.resize(n * w);
  sites.sd.resize(n);
  Failure failure;
  const long long count = static_cast<long long>(n);
  const int site_team = team_for(double(n) * double(w * w) * 40.0);
#pragma omp parallel num_threads(site_team) if (site_team > 1)
  {
    SmallSystem sys;
    sys.ensure(w, 0);
    std::vector<double> node_x(w), node_y(w);
#pragma omp for schedule(static)
    for (long long ss = 0; ss < count; ++ss) {
      try {
        const std::size_t s = static_cast<std::size_t>(ss);
        const double x = data_points(s, 0), y = data_points(s, 1);
        const std::size_t i0 = window_start((x - lattice.x0) / lattice.dx, nx, wx);
        const std::size_t j0 = window_start((y - lattice.y0) / lattice.dy, ny, wy);
        for (std::size_t b = 0; b < wy; ++b)
          for (std::size_t c = 0; c < wx; ++c) {
            const std::size_t q = c + b * wx;
            node_x[q] = lattice.x0 + double(i0 + c) * lattice.dx;
            node_y[q] = lattice.y0 + double(j0 + b) * lattice.dy;
            sites.nodes[s * w + q] = (i0 + c) + (j0 + b) * M;
          }
        const double site[2] = {x, y};
        for (std::size_t q = 0; q < w; ++q) {
          const double pq[2] = {node_x[q], node_y[q]};
          sys.C[q + q * w] = sill * (1 + 1e-10);
          for (std::size_t r = q + 1; r < w; ++r) {
            const double pr[2] = {node_x[r], node_y[r]};
            sys.C[r + q * w] = cov_between(model, pr, 1, pq, 1, 2);
          }
          sys.a[q] = cov_between(model, pq, 1, site, 1, 2);
        }
        const double var = solve_weights(sys, w, 0, nullptr, sill);
        if (std::isnan(var))
          throw std::runtime_error(
              "the covariance of the lattice nodes around a data site is not positive definite; "
              "try method = \"exact\" or \"local\"");
        for (std::size_t q = 0; q < w; ++q) sites.weights[s * w + q] = sys.w[q];
        sites.sd[s] = std::sqrt(std::max(var, 0.0));
      } catch (std::exception& e) {
        failure.record(e);
      }
    }
  }
  failure.rethrow();
  return sites;
}

// The draws first_draw .. first_draw + nsim - 1 on a torus, in pairs that
// share one FFT (its real and imaginary parts).
class LatticeDraws {
 public:
  LatticeDraws(const Torus& torus, const SiteKriging& sites, const std::vector<int>& cell_i,
               const std::vector<int>& cell_j, double nugget, bool noise_free, const StreamKey& key,
               std::size_t first_draw, std::size_t nsim, CirculantResult& result)
      : torus_(torus), sites_(sites), cell_i_(cell_i), cell_j_(cell_j),
        noise_sd_(std::sqrt(nugget)), noise_free_(noise_free), key_(key),
        first_draw_(first_draw), nsim_(nsim), result_(result) {}

  std::size_t pairs() const { return (nsim_ + 1) / 2; }

  // Pair q: the white noise of each torus column from its own stream, the
  // FFT, and the values read at the cells and the data sites.
  void pair(std::size_t q, fftw_complex* buffer, bool parallel) const {
    fill_noise(q, buffer, parallel);
    torus_.fft->run(buffer, parallel);
    for (int part = 0; part < 2; ++part) {
      const std::size_t k = 2 * q + static_cast<std::size_t>(part);
      if (k >= nsim_) break;
      read_cells(buffer, part, k);
      read_sites(buffer, part, k);
    }
  }

 private:
  const Torus& torus_;
  const SiteKriging& sites_;
  const std::vector<int>& cell_i_;
  const std::vector<int>& cell_j_;
  double noise_sd_;
  bool noise_free_;
  const StreamKey& key_;
  std::size_t first_draw_, nsim_;
  CirculantResult& result_;

  void fill_noise(std::size_t q, fftw_complex* buffer, bool parallel) const {
    const std::size_t M = torus_.M, N = torus_.N;
    const std::size_t pair = first_draw_ / 2 + q;
    const long long columns = static_cast<long long>(N);
    const int team = parallel ? team_for(double(M) * double(N) * 40.0) : 1;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long jj = 0; jj < columns; ++jj) {
      const std::size_t j = static_cast<std::size_t>(jj);
      Stream stream(key_, kLatticeLabel, pair * N + j);
      for (std::size_t i = 0; i < M; ++i) {
        const double r = torus_.root[i + j * M];
        buffer[i + j * M][0] = r * stream.normal();
        buffer[i + j * M][1] = r * stream.normal();
      }
    }
  }

  // draw k from the buffer's real (part 0) or imaginary (part 1) part
  void read_cells(const fftw_complex* buffer, int part, std::size_t k) const {
    const std::size_t m = cell_i_.size();
    double* cells_out = result_.cells.colptr(k);
    Stream cell_noise(key_, kCellNoiseLabel, first_draw_ + k);
    for (std::size_t c = 0; c < m; ++c) {
      const std::size_t node = std::size_t(cell_i_[c]) + std::size_t(cell_j_[c]) * torus_.M;
      cells_out[c] = buffer[node][part] + (noise_free_ ? 0.0 : noise_sd_ * cell_noise.normal());
    }
  }

  void read_sites(const fftw_complex* buffer, int part, std::size_t k) const {
    const std::size_t n = sites_.sd.size(), w = sites_.width;
    double* data_out = n ? result_.data.colptr(k) : nullptr;
    Stream data_noise(key_, kDataNoiseLabel, first_draw_ + k);
    for (std::size_t s = 0; s < n; ++s) {
      double v = 0;
      for (std::size_t t = 0; t < w; ++t)
        v += sites_.weights[s * w + t] * buffer[sites_.nodes[s * w + t]][part];
      v += sites_.sd[s] * data_noise.normal();
      v += noise_sd_ * data_noise.normal();
      data_out[s] = v;
    }
  }
};

}  // namespace

CirculantResult circulant_draws(const CovModel& model, const Lattice& lattice,
                                const std::vector<int>& cell_i, const std::vector<int>& cell_j,
                                const arma::mat& data_points, bool noise_free,
                                const StreamKey& key, std::size_t first_draw, std::size_t nsim,
                                const Poll& poll) {
  check_lattice_input(model, lattice, cell_i, cell_j, data_points, first_draw);
  const double zero[2] = {0, 0};
  const double sill = cov_between(model, zero, 1, zero, 1, 2);
  Torus torus = circulant_embedding(model, lattice, poll);
  const SiteKriging sites = site_kriging(model, lattice, data_points, torus.M, sill);

  CirculantResult result;
  result.cells.set_size(cell_i.size(), nsim);
  result.data.set_size(data_points.n_rows, nsim);
  result.clipped = torus.clipped;
  const LatticeDraws draws(torus, sites, cell_i, cell_j, model.nugget, noise_free, key, first_draw,
                           nsim, result);
  draw_pairs(draws, torus.array.get(), torus.M * torus.N, poll);
  return result;
}

}  // namespace tavo
