// The empirical space-time semivariogram of observations at stations and
// time steps, binned as gstat's variogramST() bins STFDF and STSDF data: for
// each time lag L and each time t, the pairs of observations at t and t + L
// (at L = 0 the pairs of distinct observations at t), by the distance of
// their stations; at L > 0 a station paired with itself goes to a class of
// its own, at distance 0. Tasks (L, t) run over OpenMP threads, each into
// its own sums, added in task order so that any number of threads gives the
// same numbers.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "spacetime_variogram.h"
#include "threads.h"

namespace tavo {

SpaceTimeBins spacetime_variogram_bins(const arma::mat& stations, const std::vector<int>& station,
                                       const std::vector<int>& time_step, const arma::vec& values,
                                       const std::vector<double>& boundaries,
                                       const std::vector<int>& lags, const Poll& poll) {
  const std::size_t n = values.n_elem;
  if (station.size() != n || time_step.size() != n)
    throw std::invalid_argument("variogram: the stations, times and values differ in number");
  if (boundaries.size() < 2 || boundaries[0] != 0)
    throw std::invalid_argument("variogram: the boundaries must start at 0 and have two or more values");
  for (std::size_t k = 1; k < boundaries.size(); ++k)
    if (!(boundaries[k] > boundaries[k - 1]) || !std::isfinite(boundaries[k]))
      throw std::invalid_argument("variogram: the boundaries must increase and be finite");
  int steps = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (station[i] < 1 || station[i] > int(stations.n_rows) || time_step[i] < 1)
      throw std::invalid_argument("variogram: a station or time index is out of range");
    steps = std::max(steps, time_step[i]);
  }
  for (int l : lags)
    if (l < 0) throw std::invalid_argument("variogram: time lags must be non-negative");
  const std::size_t bins = boundaries.size();  // the class at distance 0, then one per interval
  const std::size_t d = stations.n_cols, ns = stations.n_rows;
  const std::size_t L = lags.size();
  const std::size_t tasks = L * std::size_t(steps);
  if (double(L) * double(steps) * double(bins) * 3 > double(1 << 26))
    throw std::invalid_argument("variogram: too many time steps, lags and distance classes");
  // the observations of each time step, in their order
  std::vector<std::size_t> start(steps + 1, 0), order(n);
  for (std::size_t i = 0; i < n; ++i) ++start[time_step[i]];
  for (int t = 0; t < steps; ++t) start[t + 1] += start[t];
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[next[time_step[i] - 1]++] = i;
  }
  std::vector<double> partial(tasks * bins * 3, 0.0);
  const double* xs = stations.memptr();
  const double* z = values.memptr();
  const double* b = boundaries.data();
  const double cutoff = boundaries.back();
  double pairs = 0;
  for (int t = 0; t < steps; ++t) {
    const double here = double(start[t + 1] - start[t]);
    pairs += here * here * double(L);
  }
  const int team = team_size(pairs, double(1 << 17));
  const long long total = static_cast<long long>(tasks);
  // batches of tasks between two polls
  const long long per_batch = std::max<long long>(1, static_cast<long long>(
      double(total) * double(1 << 24) / std::max(pairs, 1.0)));
  for (long long first = 0; first < total; first += per_batch) {
    const long long e = std::min(total, first + per_batch);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1) default(none) \
    shared(partial, xs, z, b, start, order, station, lags) \
    firstprivate(first, e, steps, bins, d, ns, cutoff)
    for (long long task = first; task < e; ++task) {
      const int lag = lags[std::size_t(task) / std::size_t(steps)];
      const int t = int(std::size_t(task) % std::size_t(steps));
      if (lag >= steps - t) continue;
      double* acc = partial.data() + std::size_t(task) * bins * 3;
      const std::size_t a0 = start[t], a1 = start[t + 1];
      const std::size_t b0 = start[t + lag], b1 = start[t + lag + 1];
      for (std::size_t p = a0; p < a1; ++p) {
        const std::size_t i = order[p];
        const std::size_t si = std::size_t(station[i] - 1);
        for (std::size_t q = (lag == 0 ? p + 1 : b0); q < b1; ++q) {
          const std::size_t j = order[q];
          const std::size_t sj = std::size_t(station[j] - 1);
          double sum = 0;
          for (std::size_t k = 0; k < d; ++k) {
            const double diff = xs[si + k * ns] - xs[sj + k * ns];
            sum += diff * diff;
          }
          const double h = std::sqrt(sum);
          if (!(h <= cutoff)) continue;
          // class k > 0 holds (b[k - 1], b[k]], the first one 0 too when the
          // time lag is 0; a station with itself in time is class 0
          std::size_t k;
          if (h == 0 && lag > 0) {
            k = 0;
          } else {
            k = std::size_t(std::lower_bound(b, b + bins, h) - b);
            if (k == 0) k = 1;
          }
          const double diff = z[i] - z[j];
          acc[3 * k] += 1.0;
          acc[3 * k + 1] += h;
          acc[3 * k + 2] += diff * diff;
        }
      }
    }
    poll();
  }
  SpaceTimeBins out;
  out.count.zeros(bins, L);
  out.dist_sum.zeros(bins, L);
  out.sq_sum.zeros(bins, L);
  for (std::size_t task = 0; task < tasks; ++task) {
    const std::size_t l = task / std::size_t(steps);
    const double* acc = partial.data() + task * bins * 3;
    for (std::size_t k = 0; k < bins; ++k) {
      out.count(k, l) += acc[3 * k];
      out.dist_sum(k, l) += acc[3 * k + 1];
      out.sq_sum(k, l) += acc[3 * k + 2];
    }
  }
  return out;
}

}  // namespace tavo

namespace tavo {

namespace {

// The class of x among the increasing limits [l0, l1), [l1, l2), ...; -1
// outside them (NaN included).
inline long class_of(const std::vector<double>& limits, double x) {
  if (!(x >= limits.front() && x < limits.back())) return -1;
  return long(std::upper_bound(limits.begin(), limits.end(), x) - limits.begin()) - 1;
}

void check_limits(const std::vector<double>& limits, const char* message) {
  if (limits.size() < 2) throw std::invalid_argument(message);
  for (std::size_t k = 0; k < limits.size(); ++k)
    if (!std::isfinite(limits[k]) || (k > 0 && !(limits[k] > limits[k - 1])))
      throw std::invalid_argument(message);
}

}  // namespace

// Each observation i is paired with its `window` successors i + 1, ..., i +
// window; the time lag of (i, i + k) is the running sum of the gaps between,
// accumulated in long double as R's cumsum() accumulates them, so that a lag
// falls in the same class as in gstat's variogramST() of an STIDF. Blocks
// of observations run over OpenMP threads, each into its own sums, added in
// block order: any number of threads gives the same numbers.
IrregularTimeBins spacetime_variogram_irregular(const arma::mat& points, const arma::vec& values,
                                                const arma::vec& gaps, int window,
                                                const std::vector<double>& boundaries,
                                                const std::vector<double>& lags, const Poll& poll) {
  const std::size_t n = values.n_elem, d = points.n_cols;
  if (points.n_rows != n || gaps.n_elem + 1 != std::max<std::size_t>(n, 1))
    throw std::invalid_argument("variogram: the points, values and time gaps differ in number");
  for (std::size_t i = 0; i < gaps.n_elem; ++i)
    if (!std::isfinite(gaps[i])) throw std::invalid_argument("variogram: the time gaps must be finite");
  if (window < 0) throw std::invalid_argument("variogram: the time window must be non-negative");
  check_limits(boundaries, "variogram: the boundaries must be two or more increasing finite values");
  check_limits(lags, "variogram: the time lags must be two or more increasing finite values");
  const std::size_t ns = boundaries.size() - 1, nt = lags.size() - 1, bins = ns * nt;
  const std::size_t blocks = std::min<std::size_t>(std::max<std::size_t>(n, 1), 256);
  if (double(blocks) * double(bins) * 4 > double(1 << 26))
    throw std::invalid_argument("variogram: too many distance and time classes");
  const std::size_t reach = std::min<std::size_t>(std::size_t(window), n);
  const double pairs = double(n) * double(reach);
  const int team = team_size(pairs, double(1 << 17));
  std::vector<double> partial(blocks * bins * 4, 0.0);
  const double* x = points.memptr();
  const double* z = values.memptr();
  const double* g = gaps.memptr();
  const long long total = static_cast<long long>(blocks);
  const long long per_batch = std::max<long long>(
      1, static_cast<long long>(double(total) * double(1 << 24) / std::max(pairs, 1.0)));
  for (long long first = 0; first < total; first += per_batch) {
    const long long e = std::min(total, first + per_batch);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1) default(none) \
    shared(partial, x, z, g, boundaries, lags) firstprivate(first, e, n, d, reach, blocks, bins, ns)
    for (long long block = first; block < e; ++block) {
      double* acc = partial.data() + std::size_t(block) * bins * 4;
      const std::size_t i0 = n * std::size_t(block) / blocks, i1 = n * std::size_t(block + 1) / blocks;
      for (std::size_t i = i0; i < i1; ++i) {
        long double elapsed = 0;
        const std::size_t last = std::min(n - 1, i + reach);
        for (std::size_t j = i + 1; j <= last; ++j) {
          elapsed += g[j - 1];
          const long t = class_of(lags, double(elapsed));
          if (t < 0) continue;
          double sum = 0;
          for (std::size_t k = 0; k < d; ++k) {
            const double diff = x[i + k * n] - x[j + k * n];
            sum += diff * diff;
          }
          const double h = std::sqrt(sum);
          const long s = class_of(boundaries, h);
          if (s < 0) continue;
          double* bin = acc + 4 * (std::size_t(t) * ns + std::size_t(s));
          bin[0] += 1.0;
          bin[1] += h;
          const double diff = z[i] - z[j];
          if (!std::isnan(diff)) {
            bin[2] += diff * diff;
            bin[3] += 1.0;
          }
        }
      }
    }
    poll();
  }
  IrregularTimeBins out;
  out.count.zeros(ns, nt);
  out.dist_sum.zeros(ns, nt);
  out.sq_sum.zeros(ns, nt);
  out.sq_count.zeros(ns, nt);
  for (std::size_t block = 0; block < blocks; ++block) {
    const double* acc = partial.data() + block * bins * 4;
    for (std::size_t b = 0; b < bins; ++b) {
      out.count[b] += acc[4 * b];
      out.dist_sum[b] += acc[4 * b + 1];
      out.sq_sum[b] += acc[4 * b + 2];
      out.sq_count[b] += acc[4 * b + 3];
    }
  }
  return out;
}

}  // namespace tavo
