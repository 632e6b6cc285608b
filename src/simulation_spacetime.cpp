// Circulant embedding in space and time: the covariance of the wrapped lags
// of a torus at least twice the lattice along each axis, its 3-D FFT, and
// white noise shaped by the square roots of its eigenvalues. The 3-D
// transform runs as 1-D transforms along x, then y, then time, each line by
// the same plan whatever the thread, so that the threads change no value.
#include "simulation_spacetime.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "simulation_support.h"
#include "small_systems.h"
#include "threads.h"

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

// Streams of their own, apart from those of the spatial draws.
enum SpaceTimeStreamLabel : std::uint64_t {
  // The torus noise is indexed by pair and line, the two noises below by draw number; the labels
  // keep equal indices from meeting in one stream. Changing a label changes the draws for a given
  // key.
  kTorusNoiseLabel = 17,
  kSpaceTimeCellNoiseLabel = 18,
  kSpaceTimeDataNoiseLabel = 19
};

// Lines transformed together along y and time.
constexpr std::size_t kLines = 16;

// The 3-D DFT of an M x N x T column-major array, in place.
class TorusFft3 {
 public:
  // The plans are made on `a` but run() applies them to other buffers and at inner offsets, which
  // FFTW allows for equal strides and in-place use; FFTW_UNALIGNED lifts the demand for equal
  // alignment too. FFTW's planner is not thread-safe by default, so construct this outside
  // parallel regions; executing a finished plan from several threads is fine.
  TorusFft3(fftw_complex* a, std::size_t M, std::size_t N, std::size_t T) : M_(M), N_(N), T_(T) {
    // The product is taken in double so that it cannot wrap. With sizes of at least 1, the bound
    // also keeps each cast to int below, and m * n, in range.
    if (double(M) * double(N) * double(T) > 2147483647.0)
      throw std::invalid_argument("the space-time torus is too large for one transform");
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    const int m = static_cast<int>(M), n = static_cast<int>(N), t = static_cast<int>(T);
    const int slab = m * n;
    x_ = fftw_plan_dft_1d(m, a, a, FFTW_FORWARD, flags);
    // Plans `count` transforms whose starts are neighbours in memory (distance 1), the elements of
    // each lying `stride` apart: M for a line along y, M * N for a line along time.
    const auto lines = [&](int length, std::size_t count, int stride) {
      return fftw_plan_many_dft(1, &length, static_cast<int>(count), a, nullptr, stride, 1, a, nullptr,
                                stride, 1, FFTW_FORWARD, flags);
    };
    y_ = lines(n, std::min(kLines, M), m);
    // The remainder needs a plan of its own, as a plan's line count is fixed. With M = 40 there
    // are two bands of 16 and a rest of 8; with M = 10, y_ itself holds the 10 lines and y_rest_
    // stays null.
    if (M > kLines && M % kLines) y_rest_ = lines(n, M % kLines, m);
    t_ = lines(t, std::min(kLines, M * N), slab);
    if (M * N > kLines && (M * N) % kLines) t_rest_ = lines(t, (M * N) % kLines, slab);
    if (!x_ || !y_ || !t_ || (M > kLines && M % kLines && !y_rest_) ||
        (M * N > kLines && (M * N) % kLines && !t_rest_)) {
      // The destructor does not run when a constructor throws, so the plans already made are freed
      // here.
      release();
      throw std::runtime_error("the space-time lattice's Fourier transform could not be planned");
    }
  }
  ~TorusFft3() { release(); }
  TorusFft3(const TorusFft3&) = delete;
  TorusFft3& operator=(const TorusFft3&) = delete;

  // Transforms the M * N * T nodes at `a` in place, without scaling. An axis of one node is
  // skipped, its transform being the identity. The barrier ending each parallel loop matters: a
  // line along y needs the x transforms of all its elements finished, and time needs those of y.
  void run(fftw_complex* a, bool parallel) const {
    const std::size_t slab = M_ * N_;
    const double size = double(slab) * double(T_);
    const int team = parallel ? team_for(size * std::log2(size + 1) * 2.0) : 1;
    if (M_ > 1) {
      const long long count = static_cast<long long>(N_ * T_);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
      for (long long l = 0; l < count; ++l) fftw_execute_dft(x_, a + l * M_, a + l * M_);
    }
    if (N_ > 1) {
      const std::size_t bands = (M_ + kLines - 1) / kLines;
      const long long count = static_cast<long long>(bands * T_);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
      for (long long q = 0; q < count; ++q) {
        // q counts bands across all time slabs. With M = 40 there are 3 bands a slab, so q = 4 is
        // slab k = 1 and starts at x = 16. Bands share no element, so they can run side by side.
        const std::size_t k = static_cast<std::size_t>(q) / bands, first = (static_cast<std::size_t>(q) % bands) * kLines;
        fftw_complex* at = a + k * slab + first;
        // With M = 40 the band at 32 fails the first test (48 > 40) and takes y_rest_. With M = 10
        // the first test fails too, but y_ was planned for just those 10 lines.
        fftw_execute_dft(first + kLines <= M_ || M_ <= kLines ? y_ : y_rest_, at, at);
      }
    }
    if (T_ > 1) {
      const long long bands = static_cast<long long>((slab + kLines - 1) / kLines);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
      for (long long b = 0; b < bands; ++b) {
        const std::size_t first = static_cast<std::size_t>(b) * kLines;
        fftw_execute_dft(first + kLines <= slab || slab <= kLines ? t_ : t_rest_, a + first, a + first);
      }
    }
  }

 private:
  void release() {
    for (fftw_plan* p : {&x_, &y_, &y_rest_, &t_, &t_rest_}) {
      if (*p) fftw_destroy_plan(*p);
      *p = nullptr;
    }
  }
  std::size_t M_, N_, T_;
  fftw_plan x_ = nullptr, y_ = nullptr, y_rest_ = nullptr, t_ = nullptr, t_rest_ = nullptr;
};

// `array` first holds the covariance, then its transform, and once `root` is filled it is free to
// serve as a draw buffer. `root`, `fft` and `array` must all belong to the current `size`.
struct Torus3 {
  std::size_t size[3] = {1, 1, 1};
  std::vector<double> root;  // square roots of the eigenvalues over the node count
  double clipped = 0;
  ComplexArray array;
  std::unique_ptr<TorusFft3> fft;
  std::size_t nodes() const { return size[0] * size[1] * size[2]; }
};

// The signed lag the short way round the torus: for size 8, indices 0 to 4 give 0 to 4 steps, 5
// gives -3 and 7 gives -1.
double wrapped_lag(std::size_t i, std::size_t size, double step) {
  return (i <= size / 2 ? double(i) : double(i) - double(size)) * step;
}

// Writes the covariance between node 0 and each torus node, x running fastest, then y, then time.
// These values define the whole circulant covariance matrix, so their transform gives its
// eigenvalues.
void fill_wrapped_covariance(const CovModel& model, const SpaceTimeLattice& lattice, Torus3& torus) {
  const std::size_t M = torus.size[0], N = torus.size[1], T = torus.size[2];
  fftw_complex* a = torus.array.get();
  const double zero[3] = {0, 0, 0};
  const long long lines = static_cast<long long>(N * T);
  const int team = team_for(double(torus.nodes()) * 40.0);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (long long ll = 0; ll < lines; ++ll) {
    const std::size_t l = static_cast<std::size_t>(ll), j = l % N, k = l / N;
    double h[3] = {0, wrapped_lag(j, N, lattice.step[1]), wrapped_lag(k, T, lattice.step[2])};
    for (std::size_t i = 0; i < M; ++i) {
      h[0] = wrapped_lag(i, M, lattice.step[0]);
      a[i + l * M][0] = cov_between(model, zero, 1, h, 1, 3);
      a[i + l * M][1] = 0;
    }
  }
}

// Twice the lattice along each axis of more than one node, then twice that
// (and for a small torus up to twice more); the last one's negative
// eigenvalues, if any, set to 0 and their share kept.
Torus3 spacetime_embedding(const CovModel& model, const SpaceTimeLattice& lattice, const Poll& poll) {
  Torus3 torus;
  // At twice the count, lags between lattice nodes (up to count - 1) never pass half the torus, so
  // they keep their true covariance. A count of 11 asks for 22, which has the factor 11, and gets
  // 24. A single-node axis has no lag to wrap and stays at 1.
  for (int a = 0; a < 3; ++a) torus.size[a] = lattice.count[a] > 1 ? fast_size(2 * lattice.count[a]) : 1;
  for (int attempt = 0;; ++attempt) {
    const std::size_t size = torus.nodes();
    torus.array = complex_array(size);
    // Planned before the array is filled, so the covariance is written after the planner has had
    // the array.
    torus.fft.reset(new TorusFft3(torus.array.get(), torus.size[0], torus.size[1], torus.size[2]));
    fill_wrapped_covariance(model, lattice, torus);
    poll();
    fftw_complex* a = torus.array.get();
    torus.fft->run(a, size > kSmallTorus);
    poll();
    // a small torus may double again, a large one once
    std::size_t next = 1;
    for (int b = 0; b < 3; ++b) next *= lattice.count[b] > 1 ? fast_size(2 * torus.size[b]) : 1;
    // The first attempt is never the last and the fourth always is. A 128 x 128 x 16 torus (2^18
    // nodes) may grow to 256 x 256 x 32 (2^21); the next size would be 2^24, above the limit of
    // 2^21, so that second attempt is accepted even with negative eigenvalues.
    const bool last = attempt == 3 || (attempt >= 1 && next > kSmallTorus * 8);
    // On false nothing was stored in `root` or `clipped`; the larger torus is then built and
    // transformed afresh.
    if (take_spectrum(a, size, last, torus.root, torus.clipped)) return torus;
    for (int b = 0; b < 3; ++b) torus.size[b] = lattice.count[b] > 1 ? fast_size(2 * torus.size[b]) : 1;
  }
}

// Each data site from the simple kriging of the nodes around it.
struct SiteWeights {
  // nodes[s] and weights[s] run in parallel, and sd[s] is the standard deviation of what the nodes
  // leave unexplained at site s.
  std::vector<std::vector<std::size_t>> nodes;  // torus indices
  std::vector<std::vector<double>> weights;
  std::vector<double> sd;
};

// The nodes around the coordinate f (in spacings from the origin) along an
// axis of `size` nodes: the one it lies on, else up to 4 with f in the
// middle, the window shifted inside the lattice.
void axis_window(double f, std::size_t size, std::size_t& first, std::size_t& width) {
  const double nearest = std::round(f);
  // The tolerance, in spacings, absorbs the rounding of (site - origin) / step. The range test
  // keeps a site lying on a spacing outside the lattice from naming a missing node.
  if (std::fabs(f - nearest) < 1e-9 && nearest >= 0 && nearest <= double(size - 1)) {
    first = static_cast<std::size_t>(nearest);
    width = 1;
    return;
  }
  width = std::min<std::size_t>(4, size);
  // With 10 nodes, f = 5.3 starts at 4 and takes nodes 4 to 7; f = 0.4 gives -1, moved to 0; f =
  // 8.6 gives 7, moved back to 6. On an axis of fewer than 4 nodes the upper limit is 0, so the
  // whole axis is taken. f must be finite for the casts to be defined.
  const double start = std::floor(f) - (double(width) / 2 - 1);
  first = static_cast<std::size_t>(std::min(std::max(start, 0.0), double(size - width)));
}

// Solves C w = c for each site, C the covariance among its window's nodes and c that between them
// and the site. pair() later adds sd times a fresh normal to the weighted nodes, which restores
// the variance the weights lose.
SiteWeights site_weights(const CovModel& model, const SpaceTimeLattice& lattice, const Torus3& torus,
                         const arma::mat& sites, double sill) {
  const std::size_t n = sites.n_rows;
  SiteWeights out;
  out.nodes.resize(n);
  out.weights.resize(n);
  out.sd.resize(n);
  Failure failure;
  const long long count = static_cast<long long>(n);
  const int team = team_for(double(n) * 64.0 * 64.0 * 40.0);
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<double> C, rhs, where;
#pragma omp for schedule(static)
    for (long long ss = 0; ss < count; ++ss) {
      // An exception must not leave an OpenMP region, so it is caught within the iteration and
      // rethrown after the loop.
      try {
        const std::size_t s = static_cast<std::size_t>(ss);
        std::size_t first[3], width[3];
        for (int a = 0; a < 3; ++a)
          axis_window((sites(s, a) - lattice.origin[a]) / lattice.step[a], lattice.count[a], first[a], width[a]);
        const std::size_t w = width[0] * width[1] * width[2];
        where.assign(3 * w, 0);
        std::vector<std::size_t>& nodes = out.nodes[s];
        nodes.resize(w);
        std::size_t q = 0;
        for (std::size_t c = 0; c < width[2]; ++c)
          for (std::size_t b = 0; b < width[1]; ++b)
            for (std::size_t a = 0; a < width[0]; ++a, ++q) {
              const std::size_t node[3] = {first[0] + a, first[1] + b, first[2] + c};
              for (int e = 0; e < 3; ++e) where[3 * q + e] = lattice.origin[e] + double(node[e]) * lattice.step[e];
              // The index uses the torus's sizes, not the lattice's counts, because it is read in
              // the torus-sized buffer of pair().
              nodes[q] = node[0] + torus.size[0] * (node[1] + torus.size[1] * node[2]);
            }
        C.assign(w * w, 0);
        rhs.assign(w, 0);
        const double site[3] = {sites(s, 0), sites(s, 1), sites(s, 2)};
        for (std::size_t i = 0; i < w; ++i) {
          // The small lift keeps nearly singular node covariances, as very smooth models give,
          // above the relative pivot of 1e-12 that cholesky_small() demands.
          C[i + i * w] = sill * (1 + 1e-10);
          // Just the lower triangle is filled (row j > i, column i); the small solvers read
          // nothing above the diagonal.
          for (std::size_t j = i + 1; j < w; ++j) C[j + i * w] = cov_between(model, &where[3 * j], 1, &where[3 * i], 1, 3);
          rhs[i] = cov_between(model, &where[3 * i], 1, site, 1, 3);
        }
        if (!cholesky_small(C.data(), w))
          throw std::runtime_error(
              "the covariance of the lattice nodes around a data site is not positive definite; "
              "try method = \"exact\" or \"local\"");
        forward_small(C.data(), w, rhs.data());
        // After the forward solve rhs is L^-1 c, whose squared length is c' C^-1 c, the variance
        // explained. It must be summed before the backward solve turns rhs into the weights.
        double explained = 0;
        for (std::size_t i = 0; i < w; ++i) explained += rhs[i] * rhs[i];
        backward_small(C.data(), w, rhs.data());
        out.weights[s] = rhs;
        // Rounding can push the explained variance slightly past the sill, hence the floor at 0
        // before the root.
        out.sd[s] = std::sqrt(std::max(sill - explained, 0.0));
      } catch (std::exception& e) {
        failure.record(e);
      }
    }
  }
  failure.rethrow();
  return out;
}

// Holds references, so the torus, weights, cells, key and result must outlive it. pair() may run
// at once for different q: each call writes its own buffer and the result columns 2q and 2q + 1
// alone.
class SpaceTimeDraws {
 public:
  SpaceTimeDraws(const Torus3& torus, const SiteWeights& sites, const std::vector<std::size_t>& cell_nodes,
                 double nugget, bool noise_free, const StreamKey& key, std::size_t first_draw,
                 std::size_t nsim, CirculantResult& result)
      : torus_(torus), sites_(sites), cell_nodes_(cell_nodes), noise_sd_(std::sqrt(nugget)),
        noise_free_(noise_free), key_(key), first_draw_(first_draw), nsim_(nsim), result_(result) {}

  // Rounded up for an odd nsim: 5 draws take 3 pairs, and the imaginary part of the last is
  // dropped.
  std::size_t pairs() const { return (nsim_ + 1) / 2; }

  void pair(std::size_t q, fftw_complex* buffer, bool parallel) const {
    const std::size_t M = torus_.size[0], lines = torus_.size[1] * torus_.size[2];
    // The pair's number over all blocks, so that splitting the draws into blocks changes none of
    // them: first_draw = 6 and q = 1 give pair 4, which is draws 8 and 9.
    const std::size_t pair = first_draw_ / 2 + q;
    const long long count = static_cast<long long>(lines);
    const int team = parallel ? team_for(double(torus_.nodes()) * 40.0) : 1;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (long long ll = 0; ll < count; ++ll) {
      const std::size_t l = static_cast<std::size_t>(ll);
      Stream stream(key_, kTorusNoiseLabel, pair * lines + l);
      for (std::size_t i = 0; i < M; ++i) {
        const double r = torus_.root[i + l * M];
        // The squared root is the eigenvalue over the node count, so after the unscaled transform
        // the real and the imaginary part are two independent fields, each with the torus's
        // covariance.
        buffer[i + l * M][0] = r * stream.normal();
        buffer[i + l * M][1] = r * stream.normal();
      }
    }
    torus_.fft->run(buffer, parallel);
    for (int part = 0; part < 2; ++part) {
      const std::size_t k = 2 * q + static_cast<std::size_t>(part);
      if (k >= nsim_) break;
      double* cells = result_.cells.colptr(k);
      // Numbered by draw, not by pair, so the two parts of one transform get separate noise.
      Stream cell_noise(key_, kSpaceTimeCellNoiseLabel, first_draw_ + k);
      for (std::size_t c = 0; c < cell_nodes_.size(); ++c)
        cells[c] = buffer[cell_nodes_[c]][part] + (noise_free_ ? 0.0 : noise_sd_ * cell_noise.normal());
      const std::size_t n = sites_.sd.size();
      if (!n) continue;
      double* data = result_.data.colptr(k);
      Stream data_noise(key_, kSpaceTimeDataNoiseLabel, first_draw_ + k);
      for (std::size_t s = 0; s < n; ++s) {
        double v = 0;
        for (std::size_t t = 0; t < sites_.nodes[s].size(); ++t)
          v += sites_.weights[s][t] * buffer[sites_.nodes[s][t]][part];
        // Two normals per site in a fixed order: the kriging error, then the nugget. The nugget is
        // added whatever noise_free_ says, since these values stand for measurements.
        v += sites_.sd[s] * data_noise.normal();
        v += noise_sd_ * data_noise.normal();
        data[s] = v;
      }
    }
  }

 private:
  const Torus3& torus_;
  const SiteWeights& sites_;
  const std::vector<std::size_t>& cell_nodes_;
  double noise_sd_;
  bool noise_free_;
  const StreamKey& key_;
  std::size_t first_draw_, nsim_;
  CirculantResult& result_;
};

}  // namespace

CirculantResult spacetime_circulant_draws(const CovModel& model, const SpaceTimeLattice& lattice,
                                          const std::vector<int>& cell_i,
                                          const std::vector<int>& cell_j,
                                          const std::vector<int>& cell_k,
                                          const arma::mat& data_points, bool noise_free,
                                          const StreamKey& key, std::size_t first_draw,
                                          std::size_t nsim, const Poll& poll) {
  if (!model.spacetime()) throw std::invalid_argument("the space-time lattice needs a space-time model");
  // first_draw / 2 names the pair, so an odd start would shift the parts: from 7 it gives pair 3,
  // whose real part is draw 6.
  if (first_draw % 2 != 0) throw std::invalid_argument("the first draw of a lattice block must be even");
  for (int a = 0; a < 3; ++a)
    if (lattice.count[a] < 1 || !(lattice.step[a] > 0) || !std::isfinite(lattice.step[a]) ||
        !std::isfinite(lattice.origin[a]))
      throw std::invalid_argument("the lattice needs at least one node and positive spacings along each axis");
  const std::size_t m = cell_i.size();
  if (cell_j.size() != m || cell_k.size() != m)
    throw std::invalid_argument("the cells need an x, a y and a time index each");
  check_point_columns(model, 3, 3);
  if (data_points.n_rows > 0 && data_points.n_cols != 3)
    throw std::invalid_argument("the data sites need two coordinates and a time");
  // A NaN or infinite coordinate would reach the casts to size_t in axis_window().
  if (!data_points.is_finite()) throw std::invalid_argument("the data sites' coordinates are not finite");
  const double zero[3] = {0, 0, 0};
  // Taken from the same function as the other covariances, at lag zero, so that the diagonal of a
  // site's system agrees with its off-diagonal entries.
  const double sill = cov_between(model, zero, 1, zero, 1, 3);
  Torus3 torus = spacetime_embedding(model, lattice, poll);
  std::vector<std::size_t> cell_nodes(m);
  for (std::size_t c = 0; c < m; ++c) {
    const int index[3] = {cell_i[c], cell_j[c], cell_k[c]};
    for (int a = 0; a < 3; ++a)
      if (index[a] < 0 || std::size_t(index[a]) >= lattice.count[a])
        throw std::invalid_argument("cell " + std::to_string(c + 1) + " lies outside the lattice");
    // The lattice fills the low corner of the torus, so lattice indices serve as torus indices
    // once the torus's strides are used. The embedding must come first, as it settles those
    // strides.
    cell_nodes[c] = std::size_t(index[0]) + torus.size[0] * (std::size_t(index[1]) + torus.size[1] * std::size_t(index[2]));
  }
  const SiteWeights sites = site_weights(model, lattice, torus, data_points, sill);
  CirculantResult result;
  // Both matrices are sized before the draws, which write through column pointers and may do so
  // from several threads.
  result.cells.set_size(m, nsim);
  result.data.set_size(data_points.n_rows, nsim);
  result.clipped = torus.clipped;
  const SpaceTimeDraws draws(torus, sites, cell_nodes, model.nugget, noise_free, key, first_draw, nsim, result);
  // The torus's own array is lent as the shared buffer; its spectrum is already kept in `root`, so
  // overwriting it loses nothing.
  draw_pairs(draws, torus.array.get(), torus.nodes(), poll);
  return result;
}

}  // namespace tavo
