// Vecchia's likelihood: the maximin order by a greedy search with a heap of
// each point's distance to the points chosen so far (for many points, by the
// levels of a grid), the ordered neighbours
// from k-d trees over prefixes of the order, and the per-observation
// conditional terms in fixed chunks whose sums are added in order, so that
// the result does not depend on the number of threads.
#include "vecchia.h"

// Ties at the last place go to the lowest index, as in the local kriging.
#define NANOFLANN_FIRST_MATCH
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "neighbourhood.h"
#include "small_systems.h"
#include "threads.h"
#include "vecchia_lanes.h"

namespace tavo {
namespace {

const std::size_t kNone = std::numeric_limits<std::size_t>::max();
const double kLogDblMin = std::log(std::numeric_limits<double>::min());

// The first `count` rows of a row-major table of search coordinates, as
// nanoflann's dataset adaptor: a tree over a prefix of the order.
struct PrefixPoints {
  const double* coords = nullptr;
  std::size_t dim = 0, count = 0;

  std::size_t kdtree_get_point_count() const { return count; }
  double kdtree_get_pt(std::size_t i, std::size_t k) const { return coords[i * dim + k]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

template <int DIM>
using PrefixTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, PrefixPoints>, PrefixPoints, DIM, unsigned>;

double squared_distance(const double* a, const double* b, std::size_t dim) {
  double s = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// A binary max-heap of rows keyed by their distance to the chosen set, with
// each row's place kept so that a key can decrease in place.
class DistanceHeap {
 public:
  explicit DistanceHeap(const std::vector<double>& key) : key_(key), place_(key.size(), kNone) {}

  void build(std::size_t skip) {
    heap_.reserve(key_.size());
    for (std::size_t j = 0; j < key_.size(); ++j)
      if (j != skip) {
        place_[j] = heap_.size();
        heap_.push_back(j);
      }
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
  }
  bool empty() const { return heap_.empty(); }
  bool contains(std::size_t j) const { return place_[j] != kNone; }
  std::size_t pop() {
    const std::size_t top = heap_[0];
    place_[top] = kNone;
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      place_[heap_[0]] = 0;
      sift_down(0);
    }
    return top;
  }
  // the key of j has decreased
  void lowered(std::size_t j) { sift_down(place_[j]); }

 private:
  // a comes out before b: the larger distance, then the lower row
  bool before(std::size_t a, std::size_t b) const {
    return key_[a] > key_[b] || (key_[a] == key_[b] && a < b);
  }
  void sift_down(std::size_t i) {
    const std::size_t size = heap_.size();
    while (true) {
      std::size_t best = i;
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l < size && before(heap_[l], heap_[best])) best = l;
      if (r < size && before(heap_[r], heap_[best])) best = r;
      if (best == i) return;
      std::swap(heap_[i], heap_[best]);
      place_[heap_[i]] = i;
      place_[heap_[best]] = best;
      i = best;
    }
  }

  const std::vector<double>& key_;
  std::vector<std::size_t> heap_, place_;
};

template <int DIM>
std::vector<std::size_t> maximin_in(const std::vector<double>& coords, std::size_t dim,
                                    std::size_t n, const Poll& poll) {
  std::vector<double> centre(dim, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < dim; ++k) centre[k] += coords[i * dim + k] / double(n);
  std::size_t first = 0;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = squared_distance(&coords[i * dim], centre.data(), dim);
    if (d < nearest) {
      nearest = d;
      first = i;
    }
  }
  std::vector<double> key(n);
  for (std::size_t j = 0; j < n; ++j)
    key[j] = squared_distance(&coords[j * dim], &coords[first * dim], dim);
  DistanceHeap heap(key);
  heap.build(first);
  PrefixPoints all{coords.data(), dim, n};
  PrefixTree<DIM> tree(static_cast<int>(dim), all, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  poll();
  std::vector<std::size_t> order;
  order.reserve(n);
  order.push_back(first);
  std::vector<std::pair<unsigned, double>> hits;
  nanoflann::SearchParams params;
  params.sorted = false;
  while (!heap.empty()) {
    const std::size_t i = heap.pop();
    order.push_back(i);
    // only the points nearer to i than the distance of i to the chosen set
    // can come nearer to that set
    if (key[i] > 0) {
      hits.clear();
      tree.radiusSearch(&coords[i * dim], key[i], hits, params);
      for (const auto& hit : hits) {
        const std::size_t j = hit.first;
        if (heap.contains(j) && hit.second < key[j]) {
          key[j] = hit.second;
          heap.lowered(j);
        }
      }
    }
    if (order.size() % 8192 == 0) poll();
  }
  return order;
}

// ---- the multiresolution order of many points -------------------------------

// Above this many points the exact greedy order (whose heap and searches
// touch memory at random, growing faster than n) gives way to the levels of
// a grid, over all threads in O(n log n).
const std::size_t kExactMaximinUpTo = std::size_t(1) << 16;

// Points quantised on a grid of 2^bits cells per axis over their bounding
// cube, sorted by the Morton (Z curve) code of their cells: every cell of
// every coarser level is then a contiguous run.
struct MortonPoints {
  std::size_t dim = 0, bits = 0;
  std::vector<std::uint64_t> code;  // in the sorted order
  std::vector<std::size_t> row;     // the row of each sorted point
  std::vector<std::uint32_t> cell;  // dim grid coordinates per sorted point
};

std::uint64_t interleave(const std::uint32_t* q, std::size_t dim, std::size_t bits) {
  std::uint64_t key = 0;
  for (std::size_t b = bits; b-- > 0;)
    for (std::size_t k = 0; k < dim; ++k) key = (key << 1) | ((q[k] >> b) & 1u);
  return key;
}

// Sorts (code, row) pairs: chunks sorted on their own threads, then merged
// pairwise; the pairs are distinct, so the result is the threads' own.
void sort_pairs(std::vector<std::pair<std::uint64_t, std::size_t>>& pairs, int threads) {
  const std::size_t n = pairs.size();
  const int parts = std::max(1, std::min(threads, static_cast<int>(n / 65536)));
  std::vector<std::size_t> bound(parts + 1);
  for (int t = 0; t <= parts; ++t) bound[t] = n * static_cast<std::size_t>(t) / parts;
#pragma omp parallel for num_threads(parts) schedule(static, 1) default(none) shared(pairs, bound, parts)
  for (int t = 0; t < parts; ++t) std::sort(pairs.begin() + bound[t], pairs.begin() + bound[t + 1]);
  std::vector<std::pair<std::uint64_t, std::size_t>> buffer(parts > 1 ? n : 0);
  for (std::size_t width = 1; width < static_cast<std::size_t>(parts); width *= 2) {
    const long long merges = static_cast<long long>((parts + 2 * width - 1) / (2 * width));
#pragma omp parallel for num_threads(static_cast<int>(std::min<long long>(merges, threads))) \
    schedule(static, 1) default(none) shared(pairs, buffer, bound, parts) firstprivate(width, merges)
    for (long long g = 0; g < merges; ++g) {
      const std::size_t a = static_cast<std::size_t>(g) * 2 * width;
      const std::size_t lo = bound[a], mid = bound[std::min<std::size_t>(parts, a + width)],
                        hi = bound[std::min<std::size_t>(parts, a + 2 * width)];
      std::merge(pairs.begin() + lo, pairs.begin() + mid, pairs.begin() + mid, pairs.begin() + hi,
                 buffer.begin() + lo);
    }
    pairs.swap(buffer);
  }
}

MortonPoints morton_points(const std::vector<double>& coords, std::size_t dim, std::size_t n,
                           int threads) {
  MortonPoints out;
  out.dim = dim;
  out.bits = std::min<std::size_t>(31, 63 / dim);
  std::vector<double> lo(dim, std::numeric_limits<double>::infinity()), hi(dim, -lo[0]);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < dim; ++k) {
      lo[k] = std::min(lo[k], coords[i * dim + k]);
      hi[k] = std::max(hi[k], coords[i * dim + k]);
    }
  double side = 0;
  for (std::size_t k = 0; k < dim; ++k) side = std::max(side, hi[k] - lo[k]);
  const double cells = std::ldexp(1.0, static_cast<int>(out.bits));
  const double scale = side > 0 ? cells / side : 0.0;
  const std::uint32_t top = static_cast<std::uint32_t>(cells - 1);
  const std::size_t bits = out.bits;
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs(n);
  std::vector<std::uint32_t> q(n * dim);
  const long long count = static_cast<long long>(n);
#pragma omp parallel for num_threads(threads) schedule(static) default(none) \
    shared(coords, lo, q, pairs) firstprivate(count, dim, scale, top, bits)
  for (long long ii = 0; ii < count; ++ii) {
    const std::size_t i = static_cast<std::size_t>(ii);
    for (std::size_t k = 0; k < dim; ++k) {
      const double c = std::floor((coords[i * dim + k] - lo[k]) * scale);
      q[i * dim + k] = c >= top ? top : static_cast<std::uint32_t>(std::max(0.0, c));
    }
    pairs[i] = {interleave(&q[i * dim], dim, bits), i};
  }
  sort_pairs(pairs, threads);
  out.code.resize(n);
  out.row.resize(n);
  out.cell.resize(n * dim);
#pragma omp parallel for num_threads(threads) schedule(static) default(none) \
    shared(pairs, out, q) firstprivate(count, dim)
  for (long long ii = 0; ii < count; ++ii) {
    const std::size_t s = static_cast<std::size_t>(ii), i = pairs[s].second;
    out.code[s] = pairs[s].first;
    out.row[s] = i;
    for (std::size_t k = 0; k < dim; ++k) out.cell[s * dim + k] = q[i * dim + k];
  }
  return out;
}

std::uint64_t reverse_bits(std::uint64_t x, std::size_t width) {
  std::uint64_t r = 0;
  for (std::size_t b = 0; b < width; ++b, x >>= 1) r = (r << 1) | (x & 1u);
  return r;
}

// An approximate maximin order by the levels of a grid: at level l the cube
// holding the points is cut into 2^l cells per axis, and every cell holding
// none of the points chosen at coarser levels gives the point nearest its
// centre (in grid units, ties to the lowest row). So the points of each
// level are about a cell apart from one another and from all before them.
// Within a level the cells come in the bit-reversed order of their Morton
// codes, which spreads consecutive points over the whole domain; the points
// left when the grid is exhausted (coincident ones) come last, by row.
std::vector<std::size_t> grid_levels_order(const std::vector<double>& coords, std::size_t dim,
                                           std::size_t n, const Poll& poll) {
  const int threads = max_threads();
  const MortonPoints mp = morton_points(coords, dim, n, threads);
  poll();
  std::vector<char> chosen(n, 0);
  // the spread code and sorted position of each chosen point, level by level
  std::vector<std::pair<std::uint64_t, std::size_t>> rank;
  rank.reserve(n);
  std::vector<std::size_t> level_start;
  std::vector<std::size_t> starts;
  std::size_t taken = 0;
  for (std::size_t level = 0; level <= mp.bits && taken < n; ++level) {
    const std::size_t shift = dim * (mp.bits - level);
    auto cell_of = [&](std::size_t s) { return shift >= 64 ? 0 : mp.code[s] >> shift; };
    starts.clear();
    for (std::size_t s = 0; s < n; ++s)
      if (s == 0 || cell_of(s) != cell_of(s - 1)) starts.push_back(s);
    starts.push_back(n);
    const long long cells = static_cast<long long>(starts.size() - 1);
    std::vector<std::size_t> pick(static_cast<std::size_t>(cells), kNone);
    const double half = std::ldexp(1.0, static_cast<int>(mp.bits - level)) / 2;
#pragma omp parallel for num_threads(team_size(double(n), 65536.0, threads)) schedule(dynamic, 64) \
    default(none) shared(mp, chosen, starts, pick) firstprivate(cells, dim, level, half)
    for (long long c = 0; c < cells; ++c) {
      const std::size_t begin = starts[c], end = starts[c + 1];
      bool empty = true;
      for (std::size_t s = begin; s < end && empty; ++s) empty = !chosen[s];
      if (!empty) continue;
      // the cell's centre: its lower corner (the grid coordinates with the
      // level's bits kept) plus half a cell
      std::size_t best = kNone, best_row = kNone;
      double nearest = std::numeric_limits<double>::infinity();
      const std::uint32_t* corner = &mp.cell[begin * dim];
      for (std::size_t s = begin; s < end; ++s) {
        double d2 = 0;
        for (std::size_t k = 0; k < dim; ++k) {
          const double low = std::floor(double(corner[k]) / (2 * half)) * 2 * half;
          const double diff = double(mp.cell[s * dim + k]) + 0.5 - (low + half);
          d2 += diff * diff;
        }
        if (d2 < nearest || (d2 == nearest && mp.row[s] < best_row)) {
          nearest = d2;
          best = s;
          best_row = mp.row[s];
        }
      }
      pick[c] = best;
    }
    level_start.push_back(rank.size());
    for (long long c = 0; c < cells; ++c) {
      const std::size_t s = pick[c];
      if (s == kNone) continue;
      chosen[s] = 1;
      ++taken;
      rank.emplace_back(reverse_bits(cell_of(s), dim * level), s);
    }
    poll();
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  level_start.push_back(rank.size());
  for (std::size_t l = 0; l + 1 < level_start.size(); ++l)
    std::sort(rank.begin() + level_start[l], rank.begin() + level_start[l + 1]);
  for (const auto& r : rank) order.push_back(mp.row[r.second]);
  if (taken < n) {
    std::vector<std::size_t> rest;
    for (std::size_t s = 0; s < n; ++s)
      if (!chosen[s]) rest.push_back(mp.row[s]);
    std::sort(rest.begin(), rest.end());
    order.insert(order.end(), rest.begin(), rest.end());
  }
  return order;
}

template <int DIM>
std::vector<int> neighbours_in(const std::vector<double>& coords, std::size_t dim, std::size_t n,
                               std::size_t m, const Poll& poll) {
  std::vector<int> out(n * m, 0);
  if (m == 0 || n == 0) return out;
  // the first positions take every predecessor, by brute force
  const std::size_t brute = std::min(n, std::max<std::size_t>(4 * m, 64));
  {
    std::vector<std::pair<double, std::size_t>> cand;
    for (std::size_t i = 1; i < brute; ++i) {
      cand.clear();
      for (std::size_t j = 0; j < i; ++j)
        cand.emplace_back(squared_distance(&coords[i * dim], &coords[j * dim], dim), j);
      const std::size_t k = std::min(m, i);
      std::partial_sort(cand.begin(), cand.begin() + k, cand.end());
      for (std::size_t a = 0; a < k; ++a) out[i + a * n] = static_cast<int>(cand[a].second + 1);
    }
  }
  if (brute >= n) return out;
  // a tree over the first 2^q positions serves the positions i with
  // 2^(q-1) <= i < 2^q: at least half of what it holds precedes i
  std::vector<PrefixPoints> prefixes;
  std::vector<std::unique_ptr<PrefixTree<DIM>>> trees;
  std::size_t q_first = 0;
  while ((std::size_t(1) << (q_first + 1)) <= brute) ++q_first;
  prefixes.reserve(64);
  for (std::size_t q = q_first + 1;; ++q) {
    const std::size_t size = std::min(n, std::size_t(1) << q);
    prefixes.push_back(PrefixPoints{coords.data(), dim, size});
    if (size == n || (std::size_t(1) << q) >= n) break;
  }
  trees.resize(prefixes.size());
  std::exception_ptr failure;
  const int threads = max_threads();
  {
    // the trees are independent: the largest first, each on a thread
    const long long count = static_cast<long long>(prefixes.size());
    const int team = static_cast<int>(std::min<long long>(
        count, team_size(static_cast<double>(n), 65536.0, threads)));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) default(none) \
    shared(trees, prefixes, failure) firstprivate(count, dim)
    for (long long tt = 0; tt < count; ++tt) {
      const std::size_t t = static_cast<std::size_t>(count - 1 - tt);
      try {
        trees[t].reset(new PrefixTree<DIM>(static_cast<int>(dim), prefixes[t],
                                           nanoflann::KDTreeSingleIndexAdaptorParams(16)));
      } catch (...) {
#pragma omp critical(tavo_vecchia_failure)
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    poll();
  }
  const long long block = 16384;
  for (long long begin = static_cast<long long>(brute); begin < static_cast<long long>(n);
       begin += block) {
    const long long end = std::min(static_cast<long long>(n), begin + block);
    // some 2048 points per thread at least
    const int team = team_size(static_cast<double>(end - begin), 2048.0, threads);
#pragma omp parallel num_threads(team) default(none) shared(trees, prefixes, coords, out, failure) \
    firstprivate(begin, end, dim, n, m, q_first)
    {
      std::vector<unsigned> index;
      std::vector<double> dist;
#pragma omp for schedule(dynamic, 256)
      for (long long ii = begin; ii < end; ++ii) {
        try {
          const std::size_t i = static_cast<std::size_t>(ii);
          std::size_t q = 0;
          while ((std::size_t(1) << (q + 1)) <= i) ++q;  // 2^q <= i < 2^(q+1)
          const std::size_t t = std::min(prefixes.size() - 1, q - q_first);
          const std::size_t size = prefixes[t].count;
          std::size_t want = std::min(size, 2 * m + 8), found = 0;
          while (true) {
            if (index.size() < want) {
              index.resize(want);
              dist.resize(want);
            }
            const std::size_t got =
                trees[t]->knnSearch(&coords[i * dim], want, index.data(), dist.data());
            found = 0;
            for (std::size_t a = 0; a < got && found < m; ++a)
              if (index[a] < i) out[i + (found++) * n] = static_cast<int>(index[a] + 1);
            if (found == m || want >= size) break;
            want = std::min(size, 2 * want);
          }
        } catch (...) {
#pragma omp critical(tavo_vecchia_failure)
          if (!failure) failure = std::current_exception();
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    poll();
  }
  return out;
}

// ---- the per-observation terms -----------------------------------------------

// The covariance of two points without the nugget, and with its derivatives
// with respect to every parameter but the nugget, in the model's parameter
// order (the catalogue's).
class CovarianceGradient {
 public:
  explicit CovarianceGradient(const CovModel& model)
      : model_(model), count_(cov_parameter_names(model).size() - 1),
        exponential_(model.structures.size() == 1 && model.structures[0].is_exponential &&
                     !model.structures[0].anisotropic),
        metric_(is_metric_exponential(model)) {
    if (exponential_ || metric_) {
      euclidean_ = model.distance == DistanceKind::euclidean;
      sill_ = model.structures[0].sill;
      range_ = model.structures[0].range;
      stani_ = model.structures[0].stani;
    }
  }

  std::size_t count() const { return count_; }
  // the one isotropic exponential of Euclidean distance, and its parameters
  bool plain_exponential() const { return exponential_ && euclidean_; }
  // the space-time metric model of one exponential on the joint lag
  // (GpGp's exponential_spacetime): parameters sill, range, stani
  bool metric_exponential() const { return metric_; }
  double sill() const { return sill_; }
  double range() const { return range_; }
  double stani() const { return stani_; }

  // The one isotropic exponential, the commonest large fit, written out so
  // that it inlines (the same numbers as the catalogue's: 0 below the
  // smallest normal number, as the engine's kernel gives it).
  double operator()(const double* a, std::size_t sa, const double* b, std::size_t sb,
                    std::size_t d, double* gradient) const {
    if (exponential_) {
      const double h = distance(a, sa, b, sb, d);
      const double c = exponential(h);
      gradient[0] = c / sill_;
      gradient[1] = h == 0 || std::isinf(h) ? 0.0 : c * h / (range_ * range_);
      return c;
    }
    return cov_between_gradient(model_, a, sa, b, sb, d, gradient);
  }

  double value(const double* a, std::size_t sa, const double* b, std::size_t sb,
               std::size_t d) const {
    if (exponential_) return exponential(distance(a, sa, b, sb, d));
    return cov_between(model_, a, sa, b, sb, d);
  }

 private:
  double distance(const double* a, std::size_t sa, const double* b, std::size_t sb,
                  std::size_t d) const {
    if (!euclidean_) return cov_distance(model_, a, sa, b, sb, d);
    double s = 0;
    for (std::size_t k = 0; k < d; ++k) {
      const double diff = a[k * sa] - b[k * sb];
      s += diff * diff;
    }
    return std::sqrt(s);
  }

  double exponential(double h) const {
    const double x = -h / range_;
    return x < kLogDblMin ? 0.0 : std::exp(x) * sill_;
  }

  static bool is_metric_exponential(const CovModel& model) {
    if (!model.spacetime() || model.structures.size() != 1 || model.terms.size() != 1) return false;
    const CovStructure& s = model.structures[0];
    return s.lag == CovLag::joint && s.exponential_correlation && !s.anisotropic &&
           !model.terms[0].scaled && model.terms[0].scale == 1;
  }

  const CovModel& model_;
  std::size_t count_;
  bool exponential_, metric_, euclidean_ = false;
  double sill_ = 1, range_ = 1, stani_ = 1;
};

// The layout of one chunk's sums in a flat vector.
struct SumLayout {
  std::size_t p, P;
  std::size_t log_det() const { return 0; }
  std::size_t yy() const { return 1; }
  std::size_t Xy() const { return 2; }
  std::size_t XX() const { return 2 + p; }
  std::size_t d_log_det() const { return 2 + p + p * p; }
  std::size_t d_yy() const { return d_log_det() + P; }
  std::size_t d_Xy() const { return d_yy() + P; }            // p x P
  std::size_t d_XX() const { return d_Xy() + p * P; }         // p x p x P
  std::size_t fisher() const { return d_XX() + p * p * P; }   // P x P
  std::size_t size() const { return fisher() + P * P; }
};

struct TermsWorkspace {
  std::vector<std::size_t> index;
  std::vector<double> S, dS, w, yN, XN, eX, grad, r, dw, dv, de_y, de_X, products, Aw, h,
      u, c, xy;
  // the same terms for several observations at once
  VecchiaLanes lanes;
  std::vector<std::size_t> lane_index;  // K x lanes
  TermsWorkspace(std::size_t m, std::size_t p, std::size_t P, std::size_t all, std::size_t d)
      : index(m + 1), S((m + 1) * (m + 1)), dS((m + 1) * (m + 1) * P), w(m), yN(m),
        XN(m * p), eX(p), grad(all + 1), r(m * P), dw(m * P), dv(P), de_y(P), de_X(p * P),
        products(P * P), Aw(m), h(m + 1), u(m + 1), c(m + 1), xy((m + 1) * d),
        lanes(m + 1, p, P, d), lane_index((m + 1) * lanes.width) {}
};

class TermsComputation {
 public:
  TermsComputation(const CovModel& model, const arma::mat& points, const arma::vec& y,
                   const arma::mat& X, const int* neighbours, std::size_t m,
                   const std::vector<std::size_t>& free)
      : model_(model), gradient_(model), points_(points), y_(y), X_(X), nb_(neighbours), m_(m),
        free_(free), layout_{X.n_cols, free.size()} {
    all_ = gradient_.count();  // the nugget's index
    if (gradient_.plain_exponential() || gradient_.metric_exponential()) {
      exponential_.sill = gradient_.sill();
      exponential_.range = gradient_.range();
      exponential_.stani = gradient_.stani();
      exponential_.nugget = model.nugget;
      exponential_.metric = gradient_.metric_exponential();
      exponential_.dimension = points.n_cols;
      for (std::size_t j : free)
        exponential_.free.push_back(j == 0      ? LaneParameter::sill
                                    : j == 1    ? LaneParameter::range
                                    : j == all_ ? LaneParameter::nugget
                                                : LaneParameter::stani);
      assembles_exponential_ = true;
    }
  }

  const SumLayout& layout() const { return layout_; }
  std::size_t parameters() const { return all_; }
  std::size_t dimension() const { return points_.n_cols; }

  // Adds the terms of position i to `sums`; false when its system is not
  // positive definite.
  bool add(std::size_t i, TermsWorkspace& ws, double* sums) const {
    const std::size_t k = gather_neighbours(i, ws), K = k + 1;
    if (gradient_.plain_exponential() || gradient_.metric_exponential())
      assemble_exponential(K, ws, gradient_.metric_exponential());
    else
      assemble(K, ws);
    if (!cholesky_small(ws.S.data(), K)) return false;
    const double sqrt_v = ws.S[k + k * K], v = sqrt_v * sqrt_v;
    const double e_y = residuals(i, k, ws);
    add_terms(e_y, v, ws.eX.data(), 1, sums);
    if (free_.empty()) return true;
    differentiate(k, ws);
    fisher_products(k, ws);
    add_derivative_terms(e_y, v, ws.eX.data(), ws.dv.data(), ws.de_y.data(), ws.de_X.data(),
                         ws.products.data(), 1, sums);
    return true;
  }

  // Whether the `width` positions from `first` all have m neighbours, as
  // the lanes need.
  bool lanes_apply(std::size_t first, std::size_t width) const {
    const std::size_t n = points_.n_rows;
    if (m_ == 0 || first + width > n) return false;
    for (std::size_t l = 0; l < width; ++l)
      if (nb_[first + l + (m_ - 1) * n] == 0) return false;
    return true;
  }

  // add() of the lanes' width of positions from `first` at once; false, with
  // `sums` untouched, when one of their systems is not positive definite.
  bool add_lanes(std::size_t first, TermsWorkspace& ws, double* sums) const {
    const std::size_t L = ws.lanes.width, n = points_.n_rows, d = points_.n_cols, K = m_ + 1;
    const std::size_t p = X_.n_cols, P = free_.size();
    VecchiaLanes& z = ws.lanes;
    std::size_t* index = ws.lane_index.data();
    for (std::size_t l = 0; l < L; ++l) {
      const std::size_t i = first + l;
      for (std::size_t a = 0; a < m_; ++a)
        index[a * L + l] = static_cast<std::size_t>(nb_[i + a * n] - 1);
      index[m_ * L + l] = i;
    }
    for (std::size_t e = 0; e < K * L; ++e) {
      const std::size_t g = index[e];
      z.y[e] = y_[g];
      for (std::size_t c = 0; c < p; ++c) z.X[e + c * K * L] = X_(g, c);
    }
    if (assembles_exponential_) {
      const double* xs = points_.memptr();
      for (std::size_t s = 0; s < d; ++s)
        for (std::size_t e = 0; e < K * L; ++e) z.xy[e + s * K * L] = xs[index[e] + s * n];
    } else {
      assemble_lanes(K, ws);
    }
    if (!vecchia_lane_terms(z, assembles_exponential_ ? &exponential_ : nullptr)) return false;
    for (std::size_t l = 0; l < L; ++l) {
      add_terms(z.e_y[l], z.v[l], z.e_X + l, L, sums);
      if (P > 0)
        add_derivative_terms(z.e_y[l], z.v[l], z.e_X + l, z.dv + l, z.de_y + l, z.de_X + l,
                             z.products + l, L, sums);
    }
    return true;
  }

 private:
  const CovModel& model_;
  const CovarianceGradient gradient_;
  const arma::mat& points_;
  const arma::vec& y_;
  const arma::mat& X_;
  const int* nb_;
  std::size_t m_, all_ = 0;
  const std::vector<std::size_t>& free_;
  SumLayout layout_;
  LaneExponential exponential_;
  bool assembles_exponential_ = false;

  // assemble() into the lanes' interleaved arrays, from the catalogue.
  void assemble_lanes(std::size_t K, TermsWorkspace& ws) const {
    const std::size_t L = ws.lanes.width, n = points_.n_rows, d = points_.n_cols, P = free_.size();
    VecchiaLanes& z = ws.lanes;
    const std::size_t* index = ws.lane_index.data();
    const double* xs = points_.memptr();
    double* grad = ws.grad.data();
    for (std::size_t a = 0; a < K; ++a)
      for (std::size_t b = a; b < K; ++b)
        for (std::size_t l = 0; l < L; ++l) {
          const std::size_t ga = index[a * L + l], gb = index[b * L + l];
          const double nugget = a == b ? model_.nugget : 0.0;
          double* S = z.S + z.packed(b, a) * L + l;
          if (P == 0) {
            *S = gradient_.value(xs + ga, n, xs + gb, n, d) + nugget;
            continue;
          }
          *S = gradient_(xs + ga, n, xs + gb, n, d, grad) + nugget;
          grad[all_] = a == b ? 1.0 : 0.0;
          for (std::size_t j = 0; j < P; ++j)
            z.dS[(j * K * (K + 1) / 2 + z.packed(b, a)) * L + l] = grad[free_[j]];
        }
  }

  // ws.index <- the neighbours of i (0-based), then i; returns their number.
  std::size_t gather_neighbours(std::size_t i, TermsWorkspace& ws) const {
    const std::size_t n = points_.n_rows;
    std::size_t k = 0;
    while (k < m_ && nb_[i + k * n] != 0) {
      ws.index[k] = static_cast<std::size_t>(nb_[i + k * n] - 1);
      ++k;
    }
    ws.index[k] = i;
    return k;
  }

  // ws.S (K x K, lower triangle) <- the covariance of the K points of
  // ws.index, the nugget on its diagonal; ws.dS <- its derivatives in the
  // free parameters, K x K each.
  void assemble(std::size_t K, TermsWorkspace& ws) const {
    const std::size_t n = points_.n_rows, d = points_.n_cols, P = free_.size();
    double* S = ws.S.data();
    double* dS = ws.dS.data();
    const double* xs = points_.memptr();
    double* grad = ws.grad.data();
    for (std::size_t a = 0; a < K; ++a) {
      const std::size_t ga = ws.index[a];
      for (std::size_t b = a; b < K; ++b) {
        const std::size_t gb = ws.index[b];
        if (P == 0) {
          S[b + a * K] = gradient_.value(xs + ga, n, xs + gb, n, d) + (a == b ? model_.nugget : 0.0);
          continue;
        }
        const double c = gradient_(xs + ga, n, xs + gb, n, d, grad);
        grad[all_] = a == b ? 1.0 : 0.0;  // the nugget
        S[b + a * K] = c + (a == b ? model_.nugget : 0.0);
        // both triangles, so that dA w runs down columns
        for (std::size_t j = 0; j < P; ++j)
          dS[b + a * K + j * K * K] = dS[a + b * K + j * K * K] = grad[free_[j]];
      }
    }
  }

  // assemble() for the one isotropic exponential of Euclidean distance and
  // for the metric exponential in space and time (`metric`), with
  // CovarianceGradient's numbers: the K points' coordinates gathered once,
  // then per column its distances and exponents in loops the compiler may
  // vectorise and the exponentials in one pass. The metric lag is formed as
  // the catalogue forms it (h from the spatial coordinates, then
  // sqrt(h^2 + (stani u)^2)), so the covariances are its numbers.
  void assemble_exponential(std::size_t K, TermsWorkspace& ws, bool metric) const {
    const std::size_t n = points_.n_rows, d = points_.n_cols, P = free_.size();
    const std::size_t space = metric ? d - 1 : d, nugget = gradient_.count();
    const double sill = gradient_.sill(), range = gradient_.range(), range2 = range * range;
    const double stani = gradient_.stani();
    const double* xs = points_.memptr();
    double* xy = ws.xy.data();
    double* h = ws.h.data();
    double* u = ws.u.data();
    double* c = ws.c.data();
    double* S = ws.S.data();
    double* dS = ws.dS.data();
    for (std::size_t k = 0; k < d; ++k)
      for (std::size_t a = 0; a < K; ++a) xy[a + k * K] = xs[ws.index[a] + k * n];
    const double* time = metric ? xy + (d - 1) * K : nullptr;
    for (std::size_t a = 0; a < K; ++a) {
      std::fill(h + a, h + K, 0.0);
      for (std::size_t k = 0; k < space; ++k) {
        const double* column = xy + k * K;
        const double x = column[a];
#pragma omp simd
        for (std::size_t b = a; b < K; ++b) {
          const double diff = x - column[b];
          h[b] += diff * diff;
        }
      }
      if (metric) {
        const double t = time[a];
#pragma omp simd
        for (std::size_t b = a; b < K; ++b) {
          const double spatial = std::sqrt(h[b]);
          u[b] = stani * std::fabs(t - time[b]);
          h[b] = std::sqrt(spatial * spatial + u[b] * u[b]);
          c[b] = -h[b] / range;
        }
      } else {
#pragma omp simd
        for (std::size_t b = a; b < K; ++b) {
          h[b] = std::sqrt(h[b]);
          c[b] = -h[b] / range;
        }
      }
      for (std::size_t b = a; b < K; ++b) c[b] = c[b] < kLogDblMin ? 0.0 : std::exp(c[b]) * sill;
      for (std::size_t b = a; b < K; ++b) S[b + a * K] = c[b] + (a == b ? model_.nugget : 0.0);
      for (std::size_t j = 0; j < P; ++j) {
        double* D = dS + j * K * K;
        const std::size_t which = free_[j];
        for (std::size_t b = a; b < K; ++b) {
          const bool flat = h[b] == 0 || std::isinf(h[b]);
          // d/d stani of sqrt(h^2 + (stani u)^2) is stani u^2 / L, with
          // u[b] = stani u
          const double g = which == 0        ? c[b] / sill
                           : which == 1      ? (flat ? 0.0 : c[b] * h[b] / range2)
                           : which == nugget ? (a == b ? 1.0 : 0.0)
                                             : (flat ? 0.0 : -c[b] * u[b] * u[b] / (stani * range * h[b]));
          D[b + a * K] = D[a + b * K] = g;
        }
      }
    }
  }

  // From the factor L in ws.S: the weights w = A^-1 b = L_A^-T (last row of
  // L) in ws.w, the neighbours' values in ws.yN and ws.XN, and the residuals
  // of position i on them, e_X in ws.eX and e_y returned.
  double residuals(std::size_t i, std::size_t k, TermsWorkspace& ws) const {
    const std::size_t K = k + 1, p = X_.n_cols;
    const double* S = ws.S.data();
    double* w = ws.w.data();
    for (std::size_t a = 0; a < k; ++a) w[a] = S[k + a * K];
    backward_small(S, k, K, w);
    double e_y = y_[i];
    for (std::size_t a = 0; a < k; ++a) {
      ws.yN[a] = y_[ws.index[a]];
      e_y -= w[a] * ws.yN[a];
    }
    for (std::size_t c = 0; c < p; ++c) {
      double e = X_(i, c);
      for (std::size_t a = 0; a < k; ++a) {
        ws.XN[a + c * k] = X_(ws.index[a], c);
        e -= w[a] * ws.XN[a + c * k];
      }
      ws.eX[c] = e;
    }
    return e_y;
  }

  // The terms of one position into `sums`; its vectors' entries `stride`
  // apart (1, or the lanes' width).
  void add_terms(double e_y, double v, const double* eX, std::size_t stride, double* sums) const {
    const std::size_t p = X_.n_cols;
    sums[layout_.log_det()] += std::log(v);
    sums[layout_.yy()] += e_y * e_y / v;
    for (std::size_t c = 0; c < p; ++c) {
      const double ec = eX[c * stride];
      sums[layout_.Xy() + c] += ec * e_y / v;
      for (std::size_t c2 = 0; c2 < p; ++c2)
        sums[layout_.XX() + c + c2 * p] += ec * eX[c2 * stride] / v;
    }
  }

  // Per free parameter j, from its dA, db and dv in ws.dS: r_j = db - dA w,
  // the derivative dv_j of the conditional variance, dw_j = A^-1 r_j, and the
  // derivatives of the residuals (de_y, de_X).
  void differentiate(std::size_t k, TermsWorkspace& ws) const {
    const std::size_t K = k + 1, p = X_.n_cols, P = free_.size();
    const double* S = ws.S.data();
    const double* w = ws.w.data();
    for (std::size_t j = 0; j < P; ++j) {
      const double* D = ws.dS.data() + j * K * K;
      double* r = ws.r.data() + j * k;
      double* dw = ws.dw.data() + j * k;
      // r = db - dA w, dA w as a sum of the columns of the symmetric dA
      double* Aw = ws.Aw.data();
      std::fill(Aw, Aw + k, 0.0);
      for (std::size_t b = 0; b < k; ++b) {
        const double* column = D + b * K;
        const double wb = w[b];
#pragma omp simd
        for (std::size_t a = 0; a < k; ++a) Aw[a] += column[a] * wb;
      }
      double bw = 0, wAw = 0;
      for (std::size_t a = 0; a < k; ++a) {
        const double db = D[k + a * K];
        r[a] = db - Aw[a];
        bw += db * w[a];
        wAw += w[a] * Aw[a];
      }
      ws.dv[j] = D[k + k * K] - 2 * bw + wAw;
      for (std::size_t a = 0; a < k; ++a) dw[a] = r[a];
      forward_small(S, k, K, dw);
      backward_small(S, k, K, dw);
      double de = 0;
      for (std::size_t a = 0; a < k; ++a) de -= dw[a] * ws.yN[a];
      ws.de_y[j] = de;
      for (std::size_t c = 0; c < p; ++c) {
        double s = 0;
        for (std::size_t a = 0; a < k; ++a) s -= dw[a] * ws.XN[a + c * k];
        ws.de_X[c + j * p] = s;
      }
    }
  }

  // The products dw_j' r_l of the Fisher information, into ws.products.
  void fisher_products(std::size_t k, TermsWorkspace& ws) const {
    const std::size_t P = free_.size();
    for (std::size_t j = 0; j < P; ++j) {
      const double* dwj = ws.dw.data() + j * k;
      for (std::size_t l = 0; l < P; ++l) {
        const double* rl = ws.r.data() + l * k;
        double s = 0;
        for (std::size_t a = 0; a < k; ++a) s += dwj[a] * rl[a];
        ws.products[j + l * P] = s;
      }
    }
  }

  // The derivatives of the terms, and the Fisher information's; entries
  // `stride` apart, as add_terms().
  void add_derivative_terms(double e_y, double v, const double* eX, const double* dv_,
                            const double* de_y, const double* de_X, const double* products,
                            std::size_t stride, double* sums) const {
    const std::size_t p = X_.n_cols, P = free_.size();
    const double v2 = v * v;
    for (std::size_t j = 0; j < P; ++j) {
      const double dv = dv_[j * stride], de = de_y[j * stride];
      const double* deX = de_X + j * p * stride;
      sums[layout_.d_log_det() + j] += dv / v;
      sums[layout_.d_yy() + j] += 2 * e_y * de / v - e_y * e_y * dv / v2;
      for (std::size_t c = 0; c < p; ++c) {
        const double ec = eX[c * stride], dec = deX[c * stride];
        sums[layout_.d_Xy() + c + j * p] += (dec * e_y + ec * de) / v - ec * e_y * dv / v2;
        for (std::size_t c2 = 0; c2 < p; ++c2) {
          const double ec2 = eX[c2 * stride], dec2 = deX[c2 * stride];
          sums[layout_.d_XX() + c + c2 * p + j * p * p] +=
              (dec * ec2 + ec * dec2) / v - ec * ec2 * dv / v2;
        }
      }
      for (std::size_t l = 0; l < P; ++l)
        sums[layout_.fisher() + j + l * P] +=
            0.5 * dv * dv_[l * stride] / v2 + products[(j + l * P) * stride] / v;
    }
  }
};

// The points' search coordinates (see neighbourhood.h), once they are seen
// to be coordinates the model can measure.
std::vector<double> checked_search_coordinates(const CovModel& model, const arma::mat& points) {
  if (points.n_cols == 0) throw std::invalid_argument("the points need at least one coordinate column");
  check_point_columns(model, points.n_cols, points.n_cols);
  if (!points.is_finite()) throw std::invalid_argument("the coordinates must be finite");
  return search_coordinates(model, points);
}

void check_free(const CovModel& model, const std::vector<std::size_t>& free) {
  const std::size_t count = vecchia_parameter_count(model);
  for (std::size_t j : free)
    if (j >= count) {
      std::ostringstream message;
      message << "the parameters to differentiate must be from 1 to " << count;
      throw std::invalid_argument(message.str());
    }
}

// each row: 1-based predecessors first, then zeros
void check_neighbour_table(const int* neighbours, std::size_t n, std::size_t m) {
  for (std::size_t i = 0; i < n; ++i) {
    bool ended = false;
    for (std::size_t a = 0; a < m; ++a) {
      const int v = neighbours[i + a * n];
      if (v == 0) {
        ended = true;
        continue;
      }
      if (ended || v < 1 || static_cast<std::size_t>(v) > i) {
        std::ostringstream message;
        message << "the neighbours of position " << i + 1
                << " must be earlier positions (1 to " << i << "), then zeros";
        throw std::invalid_argument(message.str());
      }
    }
  }
}

// The positions are summed in chunks of a size fixed by the neighbours
// alone, the chunks' sums added in order, so that the sums do not depend on
// the threads; blocks of chunks between polls, some 16384 observations of 30
// neighbours' work each (a few hundredths of a second on all threads), and
// enough chunks for every thread.
struct Chunks {
  std::size_t size = 0, count = 0, per_block = 0;
};

Chunks chunks_for(std::size_t n, std::size_t m, int threads) {
  const double work = std::pow(31.0 / double(m + 1), 3);  // per observation, relative to m = 30
  Chunks chunks;
  // (small chunks, so that a thread the machine holds back delays the others
  // little)
  chunks.size = static_cast<std::size_t>(std::max(8.0, std::min(64.0, 64.0 * work)));
  chunks.size =  // whole lanes
      (chunks.size + kVecchiaMostLanes - 1) / kVecchiaMostLanes * kVecchiaMostLanes;
  chunks.count = (n + chunks.size - 1) / chunks.size;
  chunks.per_block = std::max<std::size_t>(
      2 * static_cast<std::size_t>(threads),
      static_cast<std::size_t>(std::min(256.0, 16384.0 * work / double(chunks.size))));
  return chunks;
}

// The sums of the chunks [f, last) of `chunk` positions each, into
// `partial` (the layout's width per chunk), a thread per chunk at most, so
// that a small fit stays on few threads. Returns the first position whose
// system is not positive definite, or -1.
long long sum_chunks(const TermsComputation& computation, std::size_t n, std::size_t m,
                     std::size_t chunk, long long f, long long last, int threads,
                     std::vector<double>& partial) {
  const SumLayout& layout = computation.layout();
  const std::size_t p = layout.p, P = layout.P, all = computation.parameters(), width = layout.size();
  const std::size_t d = computation.dimension();
  std::fill(partial.begin(), partial.end(), 0.0);
  std::exception_ptr failure;
  long long failed = -1;
  const int team = static_cast<int>(std::min<long long>(threads, last - f));
#pragma omp parallel num_threads(team) default(none) \
    shared(computation, partial, failure, failed) \
    firstprivate(f, last, chunk, n, m, p, P, all, width, d)
  {
    TermsWorkspace ws(m, p, P, all, d);
#pragma omp for schedule(dynamic, 1)
    for (long long c = f; c < last; ++c) {
      try {
        double* sums = partial.data() + (c - f) * width;
        const std::size_t begin = static_cast<std::size_t>(c) * chunk;
        const std::size_t end = std::min(n, begin + chunk);
        std::size_t i = begin;
        bool ok = true;
        while (ok && i < end) {
          std::size_t stop = i + 1;
          const std::size_t width = ws.lanes.width;
          if (i + width <= end && computation.lanes_apply(i, width)) {
            if (computation.add_lanes(i, ws, sums)) {
              i += width;
              continue;
            }
            stop = i + width;  // one of them failed: which, one by one
          }
          for (; ok && i < stop; ++i)
            if (!computation.add(i, ws, sums)) {
              ok = false;
#pragma omp critical(tavo_vecchia_failed)
              if (failed < 0 || static_cast<long long>(i) < failed) failed = static_cast<long long>(i);
            }
        }
      } catch (...) {
#pragma omp critical(tavo_vecchia_failure)
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return failed;
}

VecchiaTerms terms_from_sums(const SumLayout& layout, const std::vector<double>& total) {
  const std::size_t p = layout.p, P = layout.P;
  const double* t = total.data();
  VecchiaTerms out;
  out.log_det = t[layout.log_det()];
  out.yy = t[layout.yy()];
  out.Xy = arma::vec(t + layout.Xy(), p);
  out.XX = arma::mat(t + layout.XX(), p, p);
  out.d_log_det = arma::vec(t + layout.d_log_det(), P);
  out.d_yy = arma::vec(t + layout.d_yy(), P);
  out.d_Xy = arma::mat(t + layout.d_Xy(), p, P);
  out.d_XX = arma::cube(t + layout.d_XX(), p, p, P);
  out.fisher = arma::mat(t + layout.fisher(), P, P);
  return out;
}

}  // namespace

std::vector<std::size_t> maximin_order(const CovModel& model, const arma::mat& points,
                                       const Poll& poll) {
  const std::size_t n = points.n_rows;
  if (n == 0) return {};
  const std::vector<double> coords = checked_search_coordinates(model, points);
  const std::size_t dim = search_dim(model, points.n_cols);
  if (n > kExactMaximinUpTo && dim <= 3) return grid_levels_order(coords, dim, n, poll);
  switch (dim) {
    case 1: return maximin_in<1>(coords, dim, n, poll);
    case 2: return maximin_in<2>(coords, dim, n, poll);
    case 3: return maximin_in<3>(coords, dim, n, poll);
    default: return maximin_in<-1>(coords, dim, n, poll);
  }
}

std::vector<int> ordered_neighbours(const CovModel& model, const arma::mat& points,
                                    std::size_t m, const Poll& poll) {
  const std::size_t n = points.n_rows;
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::invalid_argument("too many points for the table of neighbours");
  const std::vector<double> coords = checked_search_coordinates(model, points);
  switch (const std::size_t dim = search_dim(model, points.n_cols)) {
    case 1: return neighbours_in<1>(coords, dim, n, m, poll);
    case 2: return neighbours_in<2>(coords, dim, n, m, poll);
    case 3: return neighbours_in<3>(coords, dim, n, m, poll);
    default: return neighbours_in<-1>(coords, dim, n, m, poll);
  }
}

std::size_t vecchia_parameter_count(const CovModel& model) {
  return CovarianceGradient(model).count() + 1;
}

VecchiaTerms vecchia_terms(const CovModel& model, const arma::mat& points, const arma::vec& y,
                           const arma::mat& X, const int* neighbours, std::size_t m,
                           const std::vector<std::size_t>& free, const Poll& poll) {
  const std::size_t n = points.n_rows;
  if (y.n_elem != n || X.n_rows != n)
    throw std::invalid_argument("the points, values and trend rows differ in number");
  check_point_columns(model, points.n_cols, points.n_cols);
  check_free(model, free);
  check_neighbour_table(neighbours, n, m);
  const TermsComputation computation(model, points, y, X, neighbours, m, free);
  const std::size_t width = computation.layout().size();
  const int threads = max_threads();
  const Chunks chunks = chunks_for(n, m, threads);
  std::vector<double> total(width, 0.0), partial(chunks.per_block * width);
  for (std::size_t first = 0; first < chunks.count; first += chunks.per_block) {
    const long long f = static_cast<long long>(first);
    const long long last = static_cast<long long>(std::min(chunks.count, first + chunks.per_block));
    const long long failed = sum_chunks(computation, n, m, chunks.size, f, last, threads, partial);
    if (failed >= 0) {
      VecchiaTerms out;
      out.positive_definite = false;
      out.failed = static_cast<std::size_t>(failed);
      return out;
    }
    for (long long c = f; c < last; ++c) {
      const double* sums = partial.data() + (c - f) * width;
      for (std::size_t s = 0; s < width; ++s) total[s] += sums[s];
    }
    poll();
  }
  return terms_from_sums(computation.layout(), total);
}

}  // namespace tavo
