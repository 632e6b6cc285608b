// Local kriging: a k-d tree over the data in a space where the Euclidean
// distance orders the neighbours as the model's distance does, then one small
// kriging system per cell, cells in parallel over OpenMP threads in blocks.
#include "neighbourhood.h"
#include "parallel_region.h"
#include "small_systems.h"

#include "threads.h"

// Ties at the last place go to the lowest index: the neighbours then do not
// depend on the shape of the tree.
#define NANOFLANN_FIRST_MATCH
#include <nanoflann.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLogDblMin = std::log(std::numeric_limits<double>::min());

}  // namespace

// The search space: anisotropy rotates and stretches (a linear map, so the
// Euclidean distance there is the model's anisotropic distance); the great
// circle goes to unit vectors, whose chord grows with the arc.
std::size_t search_dim(const CovModel& model, std::size_t d) {
  return model.distance == DistanceKind::great_circle ? 3 : d;
}

void to_search_space(const CovModel& model, const double* p, std::size_t stride, std::size_t d,
                     double* out) {
  if (model.distance == DistanceKind::great_circle) {
    const double lon = p[0] * kDegree, lat = p[stride] * kDegree;
    out[0] = std::cos(lat) * std::cos(lon);
    out[1] = std::cos(lat) * std::sin(lon);
    out[2] = std::sin(lat);
  } else if (model.anisotropic) {
    const double x = p[0], y = p[stride];
    out[0] = x * model.sin_angle + y * model.cos_angle;
    out[1] = (x * model.cos_angle - y * model.sin_angle) / model.ratio;
  } else {
    for (std::size_t k = 0; k < d; ++k) out[k] = p[k * stride];
  }
}

namespace {

// maxdist as a squared distance of the search space.
double search_radius_sq(const CovModel& model, double maxdist) {
  if (!std::isfinite(maxdist)) return std::numeric_limits<double>::infinity();
  if (model.distance == DistanceKind::great_circle) {
    const double angle = std::min(maxdist / kEarthRadiusKm, kPi);
    const double chord = 2.0 * std::sin(0.5 * angle);
    // the chord of the whole half circle, 2, must keep every point
    return angle >= kPi ? std::numeric_limits<double>::infinity() : chord * chord;
  }
  return maxdist * maxdist;
}

// The 16 low bits of x at the even positions of a 32-bit word.
inline std::uint32_t spread_bits(std::uint32_t x) {
  x &= 0xffffu;
  x = (x | (x << 8)) & 0x00ff00ffu;
  x = (x | (x << 4)) & 0x0f0f0f0fu;
  x = (x | (x << 2)) & 0x33333333u;
  x = (x | (x << 1)) & 0x55555555u;
  return x;
}

// An order of the m query points (rows of P, d columns, or the rows `rows`
// of P when given) along a Z curve of their first two coordinates, so that
// consecutive cells search the same part of the tree, touch the same data
// and share most neighbours; the results do not depend on it. A radix sort
// of 32-bit keys in four passes, polling between them, so that an interrupt
// is seen soon even for 10^7 cells.
std::vector<std::size_t> locality_order(const double* P, std::size_t m, std::size_t stride,
                                        std::size_t d, const std::vector<int>* rows,
                                        const Poll& poll) {
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  const std::size_t dims = std::min<std::size_t>(d, 2);
  if (m < 4096 || dims == 0) return order;
  auto at = [&](std::size_t i, std::size_t k) {
    return P[(rows ? static_cast<std::size_t>((*rows)[i]) : i) + k * stride];
  };
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (std::size_t k = 0; k < dims; ++k) {
    lo[k] = hi[k] = at(0, k);
    for (std::size_t i = 1; i < m; ++i) {
      lo[k] = std::min(lo[k], at(i, k));
      hi[k] = std::max(hi[k], at(i, k));
    }
  }
  std::vector<std::uint32_t> keys(m), sorted_keys(m);
  const long long cells = static_cast<long long>(m);
#pragma omp parallel for num_threads(team_size(double(m), 16384)) schedule(static)
  for (long long i = 0; i < cells; ++i) {
    std::uint32_t q[2] = {0, 0};
    for (std::size_t k = 0; k < dims; ++k) {
      const double span = hi[k] - lo[k];
      q[k] = span > 0 ? static_cast<std::uint32_t>((at(i, k) - lo[k]) / span * 65535.0) : 0;
    }
    // the bits of the first coordinate above those of the second at each level
    keys[i] = dims == 2 ? (spread_bits(q[0]) << 1) | spread_bits(q[1]) : q[0];
  }
  poll();
  std::vector<std::size_t> next(m);
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t count[257] = {0};
    for (std::size_t i = 0; i < m; ++i) ++count[((keys[i] >> shift) & 255u) + 1];
    for (int r = 0; r < 256; ++r) count[r + 1] += count[r];
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t to = count[(keys[i] >> shift) & 255u]++;
      sorted_keys[to] = keys[i];
      next[to] = order[i];
    }
    keys.swap(sorted_keys);
    order.swap(next);
    poll();
  }
  return order;
}

enum class CellOutcome { value, short_neighbourhood, no_trend, not_positive_definite };

// One thread's scratch space. The search buffers hold nmax + 1 entries; the
// systems grow to the largest neighbourhood met, which maxdist alone leaves
// unbounded in advance.
//
// It also keeps the last system factored, for the next cell to share:
// neighbouring cells (consecutive in the locality order) mostly have the
// same neighbours or most of them. With the same neighbours in the same
// order the factor and the whitened values and trend columns in C, z and W
// are the next cell's as they stand; otherwise the covariances between
// neighbours both cells have are copied from `system` (the last system
// before its factor) instead of computed again. Either way the numbers are
// those computed afresh, bit for bit (the covariances are symmetric in
// their two points), so the results do not depend on which cell a thread
// met before.
struct Workspace {
  std::vector<unsigned> index;
  std::vector<double> dist_sq, C, a, z, W, M, u, rhs;
  std::vector<std::pair<unsigned, double>> within;
  std::size_t p, capacity = 0;

  std::vector<unsigned> shared_index;  // the last system's neighbours
  std::vector<double> system;          // its covariances, lower triangle, before the factor
  std::size_t shared_k = 0;
  bool factored = false;  // C, z and W hold that system's factor and whitened columns
  // the positions of the last system's neighbours by observation (open
  // addressing; a slot is in use when its stamp is the current one)
  std::vector<unsigned> slot_key, slot_stamp;
  std::vector<int> slot_position, from;
  unsigned stamp = 0;
  // how the systems were formed, for the benchmarks
  std::size_t reused_factors = 0, copied_entries = 0, entries = 0;

  Workspace(std::size_t search, std::size_t p_)
      : index(search + 1), dist_sq(search + 1), M(p_ * p_), u(p_), rhs(p_), p(p_) {}

  void ensure(std::size_t k) {
    if (k <= capacity) return;
    capacity = k;
    C.resize(k * k);
    system.resize(k * k);
    a.resize(k);
    z.resize(k);
    W.resize(k * p);
    from.resize(k);
    std::size_t slots = 16;
    while (slots < 2 * k) slots *= 2;
    slot_key.assign(slots, 0);
    slot_stamp.assign(slots, 0);
    slot_position.assign(slots, 0);
    // the positions were hashed for the smaller table
    shared_k = 0;
    factored = false;
  }

  bool same_neighbours(std::size_t k) const {
    return factored && k == shared_k &&
           std::equal(index.begin(), index.begin() + k, shared_index.begin());
  }

  std::size_t slot_of(unsigned key) const {
    return (key * 2654435761u) & (slot_key.size() - 1);
  }

  // Keeps the system just assembled in C (k neighbours) for the next cell.
  void keep_system(std::size_t k) {
    std::copy(C.begin(), C.begin() + k * k, system.begin());
    shared_index.assign(index.begin(), index.begin() + k);
    shared_k = k;
    if (++stamp == 0) {  // wrapped: forget every slot
      std::fill(slot_stamp.begin(), slot_stamp.end(), 0u);
      stamp = 1;
    }
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t s = slot_of(index[j]);
      while (slot_stamp[s] == stamp) s = (s + 1) & (slot_key.size() - 1);
      slot_stamp[s] = stamp;
      slot_key[s] = index[j];
      slot_position[s] = static_cast<int>(j);
    }
  }

  // from[j]: the position of neighbour j in the kept system, or -1.
  void find_shared(std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
      from[j] = -1;
      if (shared_k == 0) continue;
      for (std::size_t s = slot_of(index[j]); slot_stamp[s] == stamp;
           s = (s + 1) & (slot_key.size() - 1))
        if (slot_key[s] == index[j]) {
          from[j] = slot_position[s];
          break;
        }
    }
  }
};

template <int DIM>
class LocalKriging {
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, SearchPoints>,
                                                   SearchPoints, DIM, unsigned>;

 public:
  LocalKriging(const CovModel& model, const LocalData& data, const LocalOptions& options)
      : model_(model), data_(data), options_(options) {
    const std::size_t n = data.points.n_rows, d = data.points.n_cols;
    space_.dim = search_dim(model, d);
    space_.count = n;
    space_.coords.resize(n * space_.dim);
    for (std::size_t i = 0; i < n; ++i)
      to_search(data.points.memptr() + i, n, &space_.coords[i * space_.dim]);
    tree_.reset(new Tree(static_cast<int>(space_.dim), space_,
                         nanoflann::KDTreeSingleIndexAdaptorParams(16)));
    radius_sq_ = search_radius_sq(model, options.maxdist);
    nmax_ = std::min(options.nmax, n);
    s0_ = model.sill + (options.noise_free ? 0.0 : model.nugget);
    single_exponential_ = model.structures.size() == 1 && model.structures[0].is_exponential;
    exponential_range_ = model.structures[0].range;
    plain_ = !model.anisotropic && model.distance == DistanceKind::euclidean;
    if (data.folds) {
      std::map<int, std::size_t> sizes;
      for (int f : *data.folds) largest_fold_ = std::max(largest_fold_, ++sizes[f]);
    }
  }

  // The model's covariance at distance h, for models whose structures all
  // measure that distance. The exponential is written out so that it
  // inlines: gsl_sf_exp(x) is exp(x) but below the smallest normal number,
  // where it is 0, so the values are the engine's.
  double kernel(double h) const {
    if (single_exponential_) {
      const double a = (-h) / exponential_range_;
      return a < kLogDblMin ? 0.0 : std::exp(a) * model_.sill;
    }
    return cov_at_distance(model_, h);
  }

  // The search buffers' size: nmax (and a fold), or nothing when the radius
  // search serves.
  std::size_t search_size() const {
    if (nmax_ >= space_.count && std::isfinite(radius_sq_)) return 0;
    return std::min(space_.count, nmax_ + largest_fold_);
  }

  // The neighbours of the query point q (in the search space) into
  // ws.index[0..k). In cross-validation (`fold` >= 0) the observations of
  // that fold are left out: the search then asks for as many more as the
  // largest fold holds.
  std::size_t neighbours(const double* q, int fold, Workspace& ws) const {
    std::size_t k = 0;
    if (nmax_ == 0) return 0;
    const std::vector<int>* folds = data_.folds;
    auto left_out = [&](std::size_t j) { return fold >= 0 && (*folds)[j] == fold; };
    if (nmax_ >= space_.count && std::isfinite(radius_sq_)) {
      ws.within.clear();
      nanoflann::SearchParams params;
      params.sorted = false;
      // the tree keeps only distances below its radius; maxdist itself counts
      tree_->radiusSearch(q, radius_sq_ * (1 + 1e-9), ws.within, params);
      if (ws.index.size() < ws.within.size()) ws.index.resize(ws.within.size());
      for (const auto& hit : ws.within)
        if (!left_out(hit.first) && hit.second <= radius_sq_) ws.index[k++] = hit.first;
      return k;
    }
    const std::size_t want = std::min(space_.count, nmax_ + (fold >= 0 ? largest_fold_ : 0));
    const std::size_t found = tree_->knnSearch(q, want, ws.index.data(), ws.dist_sq.data());
    for (std::size_t i = 0; i < found && k < nmax_; ++i) {
      if (left_out(ws.index[i])) continue;
      if (ws.dist_sq[i] > radius_sq_) break;  // sorted by distance
      ws.index[k] = ws.index[i];
      ws.dist_sq[k] = ws.dist_sq[i];
      ++k;
    }
    return k;
  }

  // The kriging system of one cell at x0 (d coordinates with stride) and
  // trend row t0 (p entries with stride): its neighbours, their covariance
  // system and its Cholesky factor, the simple kriging of the values, then
  // the trend, known (simple kriging), the data's GLS trend (given) or
  // estimated from the neighbours.
  CellOutcome predict_cell(const double* x0, std::size_t x0_stride, const double* t0,
                           std::size_t t0_stride, int fold, Workspace& ws, double& pred,
                           double& var) const {
    const std::size_t p = data_.trend.n_cols;
    const bool global = data_.beta != nullptr;
    const std::size_t k = cell_neighbours(x0, x0_stride, fold, ws);
    if (k < std::max<std::size_t>(options_.nmin, 1)) return CellOutcome::short_neighbourhood;
    if (!global && k < p) return CellOutcome::no_trend;
    ws.ensure(k);
    if (ws.same_neighbours(k)) {
      ++ws.reused_factors;
    } else {
      assemble_system(k, ws);
      ws.keep_system(k);
      ws.factored = cholesky_small(ws.C.data(), k);
      if (!ws.factored) return CellOutcome::not_positive_definite;
      whiten_values(k, ws);
    }
    double aa = 0, az = 0;
    krige_cell(x0, x0_stride, k, ws, aa, az);
    if (p == 0) {
      pred = data_.mean + az;
      var = s0_ - aa;
      return CellOutcome::value;
    }
    trend_residual(t0, t0_stride, k, ws);
    if (global) {
      global_trend(t0, t0_stride, ws, az, pred, var);
      var = s0_ - aa + var;
      return CellOutcome::value;
    }
    if (!local_trend(t0, t0_stride, k, ws, az, pred, var)) return CellOutcome::no_trend;
    var = s0_ - aa + var;
    return CellOutcome::value;
  }

 private:
  // The neighbours of the cell at x0 into ws.index, as neighbours() finds them.
  std::size_t cell_neighbours(const double* x0, std::size_t x0_stride, int fold,
                              Workspace& ws) const {
    double q[8];
    std::vector<double> qdyn;
    double* qp = q;
    if (space_.dim > 8) {
      qdyn.resize(space_.dim);
      qp = qdyn.data();
    }
    to_search(x0, x0_stride, qp);
    return neighbours(qp, fold, ws);
  }

  // A point (d coordinates read with the stride) in the search space; in
  // space and time its spatial coordinates as the model measures them, then
  // its time scaled.
  void to_search(const double* p, std::size_t stride, double* out) const {
    const std::size_t d = data_.points.n_cols;
    if (!model_.spacetime()) {
      to_search_space(model_, p, stride, d, out);
      return;
    }
    to_search_space(model_, p, stride, d - 1, out);
    out[d - 1] = options_.time_scale * p[(d - 1) * stride];
  }

  // The covariances of the k neighbours (lower triangle of ws.C), those
  // between neighbours of the last system copied from it; their values less
  // the known mean or the global trend (ws.z) and their trend rows (ws.W).
  void assemble_system(std::size_t k, Workspace& ws) const {
    const std::size_t p = data_.trend.n_cols;
    const double* beta = data_.beta ? data_.beta->memptr() : nullptr;
    double* C = ws.C.data();
    const double* kept = ws.system.data();
    const std::size_t kept_k = ws.shared_k;
    ws.find_shared(k);
    const int* from = ws.from.data();
    std::size_t copied = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t gj = ws.index[j];
      C[j + j * k] = model_.sill + model_.nugget;
      const int fj = from[j];
      for (std::size_t i = j + 1; i < k; ++i) {
        const int fi = from[i];
        if (fj >= 0 && fi >= 0) {
          C[i + j * k] = fi > fj ? kept[fi + fj * kept_k] : kept[fj + fi * kept_k];
          ++copied;
        } else {
          C[i + j * k] = pair_cov(ws.index[i], gj);
        }
      }
      double z = data_.values[gj] - (p == 0 ? data_.mean : 0.0);
      for (std::size_t c = 0; c < p; ++c) {
        ws.W[j + c * k] = data_.trend(gj, c);
        if (beta) z -= data_.trend(gj, c) * beta[c];
      }
      ws.z[j] = z;
    }
    ws.copied_entries += copied;
    ws.entries += k * (k - 1) / 2;
  }

  // The covariance between observations a and b.
  double pair_cov(std::size_t a, std::size_t b) const {
    const arma::mat& X = data_.points;
    const std::size_t n = X.n_rows, d = X.n_cols;
    const double* xs = X.memptr();
    if (!model_.shared_distance) return cov_between(model_, xs + a, n, xs + b, n, d);
    // Euclidean distances from the contiguous copy the tree searches (the
    // same numbers as cov_distance's); the other distances from the model
    if (!plain_) return kernel(cov_distance(model_, xs + a, n, xs + b, n, d));
    const std::size_t dim = space_.dim;
    const double* pa = space_.coords.data() + a * dim;
    const double* pb = space_.coords.data() + b * dim;
    double sum = 0.0;
    for (std::size_t c = 0; c < dim; ++c) {
      const double diff = pa[c] - pb[c];
      sum += diff * diff;
    }
    return kernel(std::sqrt(sum));
  }

  // z <- L^-1 z and W <- L^-1 W for the factor in ws.C: what does not depend
  // on the cell, kept for the next cell with the same neighbours.
  static void whiten_values(std::size_t k, Workspace& ws) {
    const double* L = ws.C.data();
    forward_small(L, k, ws.z.data());
    for (std::size_t c = 0; c < ws.p; ++c) forward_small(L, k, ws.W.data() + c * k);
  }

  // The covariances of the neighbours with x0 (ws.a), whitened: a <- L^-1 a,
  // aa = a'C^-1 a (the variance explained) and az = a'C^-1 z (the simple
  // kriging of z).
  void krige_cell(const double* x0, std::size_t x0_stride, std::size_t k, Workspace& ws,
                  double& aa, double& az) const {
    const arma::mat& X = data_.points;
    const std::size_t n = X.n_rows, d = X.n_cols;
    const double* xs = X.memptr();
    const bool shared = model_.shared_distance;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t gj = ws.index[j];
      const double h0 = cov_distance(model_, xs + gj, n, x0, x0_stride, d);
      double c0 = shared ? kernel(h0) : cov_between(model_, xs + gj, n, x0, x0_stride, d);
      if (h0 == 0 && !options_.noise_free) c0 += model_.nugget;
      ws.a[j] = c0;
    }
    forward_small(ws.C.data(), k, ws.a.data());
    aa = az = 0;
    for (std::size_t j = 0; j < k; ++j) {
      aa += ws.a[j] * ws.a[j];
      az += ws.a[j] * ws.z[j];
    }
  }

  // u = t0 - W'a, the trend at x0 less what the simple kriging weights make
  // of the neighbours' trend (W and a whitened).
  void trend_residual(const double* t0, std::size_t t0_stride, std::size_t k, Workspace& ws) const {
    const std::size_t p = data_.trend.n_cols;
    for (std::size_t c = 0; c < p; ++c) {
      const double* wc = ws.W.data() + c * k;
      double t = 0;
      for (std::size_t j = 0; j < k; ++j) t += wc[j] * ws.a[j];
      ws.u[c] = t0[c * t0_stride] - t;
    }
  }

  // The data's GLS trend beta with covariance V: pred = t0'beta + a'C^-1 (z -
  // F beta), and the trend's share of the variance u'V u.
  void global_trend(const double* t0, std::size_t t0_stride, const Workspace& ws, double az,
                    double& pred, double& var) const {
    const std::size_t p = data_.trend.n_cols;
    const double* beta = data_.beta->memptr();
    const arma::mat& V = *data_.beta_cov;
    pred = az;
    var = 0;
    for (std::size_t c = 0; c < p; ++c) {
      pred += t0[c * t0_stride] * beta[c];
      double s = 0;
      for (std::size_t e = 0; e < p; ++e) s += V(c, e) * ws.u[e];
      var += ws.u[c] * s;
    }
  }

  // The trend estimated by GLS from the neighbours alone, as gstat's local
  // universal kriging: false when their trend columns are (almost)
  // dependent. var is the trend's share of the variance.
  bool local_trend(const double* t0, std::size_t t0_stride, std::size_t k, Workspace& ws,
                   double az, double& pred, double& var) const {
    const std::size_t p = data_.trend.n_cols;
    double* M = ws.M.data();
    double* rhs = ws.rhs.data();
    for (std::size_t c = 0; c < p; ++c) {
      const double* wc = ws.W.data() + c * k;
      for (std::size_t e = c; e < p; ++e) {
        const double* we = ws.W.data() + e * k;
        double s = 0;
        for (std::size_t j = 0; j < k; ++j) s += wc[j] * we[j];
        M[e + c * p] = s;
      }
      double s = 0;
      for (std::size_t j = 0; j < k; ++j) s += wc[j] * ws.z[j];
      rhs[c] = s;
    }
    double trace = 0;
    for (std::size_t c = 0; c < p; ++c) trace = std::max(trace, M[c + c * p]);
    if (!cholesky_small(M, p)) return false;
    for (std::size_t c = 0; c < p; ++c)
      if (M[c + c * p] * M[c + c * p] <= 1e-12 * trace) return false;
    forward_small(M, p, rhs);
    backward_small(M, p, rhs);  // beta
    double trend_part = 0;
    for (std::size_t c = 0; c < p; ++c) trend_part += t0[c * t0_stride] * rhs[c];
    // a'(z - W beta)
    double resid = az;
    for (std::size_t c = 0; c < p; ++c) {
      const double* wc = ws.W.data() + c * k;
      double s = 0;
      for (std::size_t j = 0; j < k; ++j) s += ws.a[j] * wc[j];
      resid -= s * rhs[c];
    }
    pred = trend_part + resid;
    forward_small(M, p, ws.u.data());
    var = 0;
    for (std::size_t c = 0; c < p; ++c) var += ws.u[c] * ws.u[c];
    return true;
  }

  const CovModel& model_;
  const LocalData& data_;
  const LocalOptions& options_;
  SearchPoints space_;
  std::unique_ptr<Tree> tree_;
  double radius_sq_ = 0, s0_ = 0;
  bool single_exponential_ = false, plain_ = false;
  double exponential_range_ = 1;
  std::size_t nmax_ = 0, largest_fold_ = 0;
};

template <int DIM>
LocalResult run_local(const CovModel& model, const LocalData& data, const arma::mat* cells,
                      const arma::mat* cell_trend, const LocalOptions& options, const Poll& poll) {
  const LocalKriging<DIM> kriging(model, data, options);
  const bool loo = cells == nullptr;
  const std::vector<int>* folds = data.folds;
  const arma::mat& where = loo ? data.points : *cells;
  const arma::mat& trend_at = loo ? data.trend : *cell_trend;
  // cross-validation predicts the observations data.rows (all by default)
  const std::vector<int>* rows = loo ? data.rows : nullptr;
  const std::size_t m = rows ? rows->size() : where.n_rows, p = data.trend.n_cols;
  LocalResult result;
  result.pred.set_size(m);
  result.se.set_size(options.se ? m : 0);
  std::atomic<std::size_t> short_cells(0), no_trend_cells(0), reused_factors(0), copied_entries(0),
      entries(0);
  // the first cell (in order) whose system failed, or m
  std::atomic<long long> failed(static_cast<long long>(m));
  const std::size_t kmax = kriging.search_size();
  // about 2^25 pairs of covariances per block (a few hundredths of a second
  // on all threads), so that interrupts are seen soon while the threads
  // rarely wait for one another at the block's end; chunks of 32 cells, so
  // that a thread the machine holds back delays the block little, while a
  // chunk's cells still share their systems
  const int threads = max_threads();
  const std::size_t k_guess = std::max<std::size_t>(kmax, 32);
  const std::size_t per_block = std::max<std::size_t>(std::size_t(threads) * 32,
                                                      (std::size_t(1) << 25) / (k_guess * k_guess));
  const int chunk = static_cast<int>(
      std::max<std::size_t>(1, std::min<std::size_t>(32, per_block / (std::size_t(threads) * 4))));
  const double* wp = where.memptr();
  const double* tp = trend_at.memptr();
  const std::size_t wstride = where.n_rows, tstride = trend_at.n_rows;
  double* pred = result.pred.memptr();
  double* se = options.se ? result.se.memptr() : nullptr;
  const std::vector<std::size_t> order = locality_order(wp, m, wstride, where.n_cols, rows, poll);
  const std::size_t* op = order.data();
  for (std::size_t begin = 0; begin < m; begin += per_block) {
    const long long b = static_cast<long long>(begin);
    const long long e = static_cast<long long>(std::min(m, begin + per_block));
    // an allocation that fails in a thread (a workspace, a neighbourhood
    // grown by maxdist) is rethrown after the region
    RegionFailure failure;
#pragma omp parallel num_threads(threads) default(none) \
    shared(kriging, short_cells, no_trend_cells, reused_factors, copied_entries, entries, failed, \
           pred, se, wp, tp, folds, rows, op, failure) \
    firstprivate(b, e, kmax, p, wstride, tstride, loo, chunk)
    {
      std::unique_ptr<Workspace> ws;
      failure.run([&] { ws.reset(new Workspace(kmax, p)); });
#pragma omp for schedule(dynamic, chunk)
      for (long long cc = b; cc < e; ++cc) {
        if (!ws || failure.failed()) continue;
        const long long c = static_cast<long long>(op[cc]);
        double value = kNaN, var = kNaN;
        const long long r = rows ? (*rows)[c] : c;
        CellOutcome outcome = CellOutcome::value;
        bool done = false;
        failure.run([&] {
          outcome = kriging.predict_cell(wp + r, wstride, tp + r, tstride, loo ? (*folds)[r] : -1,
                                         *ws, value, var);
          done = true;
        });
        if (!done) continue;
        switch (outcome) {
          case CellOutcome::value:
            break;
          case CellOutcome::short_neighbourhood:
            ++short_cells;
            break;
          case CellOutcome::no_trend:
            ++no_trend_cells;
            break;
          case CellOutcome::not_positive_definite: {
            long long seen = failed.load();
            while (c < seen && !failed.compare_exchange_weak(seen, c)) {
            }
            break;
          }
        }
        pred[c] = value;
        if (se) se[c] = std::isnan(var) ? kNaN : std::sqrt(std::max(var, 0.0));
      }
      if (ws) {
        reused_factors += ws->reused_factors;
        copied_entries += ws->copied_entries;
        entries += ws->entries;
      }
    }
    try {
      failure.rethrow();
    } catch (std::bad_alloc&) {
      throw std::runtime_error(
          "there is not enough memory for the local kriging systems; try a smaller nmax or "
          "maxdist (maxdist alone lets a neighbourhood hold every observation within it)");
    }
    if (failed.load() < static_cast<long long>(m)) {
      std::ostringstream message;
      const long long first = failed.load();
      message << "the local covariance matrix of " << (loo ? "observation " : "cell ")
              << (rows ? (*rows)[first] : first) + 1
              << " is not positive definite; duplicated sites need a nugget, or try a "
                 "larger nugget or another model";
      throw std::runtime_error(message.str());
    }
    poll();
  }
  result.short_cells = short_cells.load();
  result.no_trend_cells = no_trend_cells.load();
  result.reused_factors = reused_factors.load();
  result.copied_entries = copied_entries.load();
  result.entries = entries.load();
  return result;
}

}  // namespace

LocalResult local_predict(const CovModel& model, const LocalData& data, const arma::mat* cells,
                          const arma::mat* cell_trend, const LocalOptions& options,
                          const Poll& poll) {
  const arma::mat& X = data.points;
  const std::size_t n = X.n_rows, d = X.n_cols, p = data.trend.n_cols;
  if (data.values.n_elem != n || data.trend.n_rows != n)
    throw std::invalid_argument("the data values, trend and points must have the same rows");
  if (data.beta && (data.beta->n_elem != p || !data.beta_cov || data.beta_cov->n_rows != p ||
                    data.beta_cov->n_cols != p))
    throw std::invalid_argument("the trend coefficients must be " + std::to_string(p) +
                                " numbers and their covariance " + std::to_string(p) + " x " +
                                std::to_string(p) + ", as the data's trend columns");
  if (cells) {
    check_point_columns(model, d, cells->n_cols);
    if (!cell_trend || cell_trend->n_rows != cells->n_rows || cell_trend->n_cols != p)
      throw std::invalid_argument("the trend at the cells must have a row per cell and " +
                                  std::to_string(p) + " columns, as the data's trend");
  } else {
    check_point_columns(model, d, d);
    if (!data.folds || data.folds->size() != n)
      throw std::invalid_argument("cross-validation needs a fold label per observation");
    for (int f : *data.folds)
      if (f < 0) throw std::invalid_argument("the fold labels must not be negative");
    if (data.rows)
      for (int r : *data.rows)
        if (r < 0 || static_cast<std::size_t>(r) >= n)
          throw std::invalid_argument("the rows to cross-validate must be from 1 to " +
                                      std::to_string(n));
  }
  if (options.nmax < 1) throw std::invalid_argument("nmax must be at least 1");
  if (!(options.maxdist > 0)) throw std::invalid_argument("maxdist must be positive");
  if (d == 0) throw std::invalid_argument("the points need at least one coordinate column");
  // The tree orders nothing sensibly around NaN: refuse it here, in the
  // user's terms.
  auto check_finite = [](const arma::mat& P, const char* what) {
    for (arma::uword i = 0; i < P.n_rows; ++i)
      for (arma::uword k = 0; k < P.n_cols; ++k)
        if (!std::isfinite(P(i, k))) {
          std::ostringstream message;
          message << "the coordinates of " << what << " " << i + 1 << " are not finite";
          throw std::invalid_argument(message.str());
        }
  };
  check_finite(X, "observation");
  if (cells) check_finite(*cells, "cell");
  if (n == 0) {
    LocalResult result;
    const std::size_t m = cells ? cells->n_rows : 0;
    result.pred.set_size(m);
    result.pred.fill(kNaN);
    result.se.set_size(options.se ? m : 0);
    result.se.fill(kNaN);
    result.short_cells = m;
    return result;
  }
  switch (search_dim(model, d)) {
    case 1:
      return run_local<1>(model, data, cells, cell_trend, options, poll);
    case 2:
      return run_local<2>(model, data, cells, cell_trend, options, poll);
    case 3:
      return run_local<3>(model, data, cells, cell_trend, options, poll);
    default:
      return run_local<-1>(model, data, cells, cell_trend, options, poll);
  }
}

std::vector<double> search_coordinates(const CovModel& model, const arma::mat& points) {
  const std::size_t n = points.n_rows, d = points.n_cols, dim = search_dim(model, d);
  std::vector<double> coords(n * dim);
  for (std::size_t i = 0; i < n; ++i)
    to_search_space(model, points.memptr() + i, n, d, &coords[i * dim]);
  return coords;
}

}  // namespace tavo
