// The binned classical semivariogram, in all directions or per horizontal
// direction: pairs counted and summed per distance class over OpenMP
// threads, without any R call.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "fit.h"
#include "threads.h"

namespace tavo {

namespace {

// gstat converts directions to radians with pi to 11 decimals; the same
// rounding puts a pair that lies on a direction's boundary (common on
// grids) on the same side as gstat does.
constexpr double direction_pi = 3.14159265359;

}  // namespace

VariogramBins variogram_bins(const CovModel& model, const arma::mat& points,
                             const arma::vec& values, double cutoff, double width,
                             const Poll& poll) {
  return variogram_bins(model, points, values, cutoff, width, VariogramDirections(), poll);
}

VariogramBins variogram_bins(const CovModel& model, const arma::mat& points,
                             const arma::vec& values, double cutoff, double width,
                             const VariogramDirections& directions, const Poll& poll) {
  const arma::uword n = points.n_rows, d = points.n_cols;
  if (values.n_elem != n)
    throw std::invalid_argument("variogram: the values and the points differ in number");
  if (!(std::isfinite(cutoff) && cutoff > 0) || !(std::isfinite(width) && width > 0))
    throw std::invalid_argument("variogram: cutoff and width must be positive finite numbers");
  check_point_columns(model, d, d);
  const bool directional = !directions.angles.empty();
  if (directional) {
    if (d < 2 || d > 3)
      throw std::invalid_argument("variogram: directions need points of 2 or 3 columns");
    if (model.distance != DistanceKind::euclidean)
      throw std::invalid_argument("variogram: directions need Euclidean distances");
    if (!(std::isfinite(directions.tolerance) && directions.tolerance > 0))
      throw std::invalid_argument("variogram: the direction tolerance must be a positive finite number");
    for (double a : directions.angles)
      if (!std::isfinite(a)) throw std::invalid_argument("variogram: direction angles must be finite");
  }
  const arma::uword dirs = directional ? directions.angles.size() : 1;
  std::vector<double> dir_sin(dirs, 0.0), dir_cos(dirs, 1.0);
  for (arma::uword q = 0; directional && q < dirs; ++q) {
    const double a = directions.angles[q] * direction_pi / 180.0;
    dir_sin[q] = std::sin(a);
    dir_cos[q] = std::cos(a);
  }
  const double cos_tolerance = std::cos(directions.tolerance * direction_pi / 180.0);
  const double bins_real = std::ceil(cutoff / width);
  if (bins_real > 1e7) throw std::invalid_argument("variogram: cutoff / width gives too many bins");
  const arma::uword bins = std::max<arma::uword>(1, static_cast<arma::uword>(bins_real));
  if (bins_real * double(dirs) > 1e7)
    throw std::invalid_argument("variogram: cutoff / width and the directions give too many bins");
  const arma::uword slots = bins * dirs;

  // Chunks of rows holding about the same number of pairs; a fixed count so
  // that the order of the additions is the same on any number of threads.
  // Fewer chunks when there are many bins, so that their sums stay within
  // some 2^24 numbers (128 MB).
  const arma::uword chunk_limit =
      std::max<arma::uword>(1, std::min<arma::uword>(256, (arma::uword(1) << 24) / (3 * slots)));
  const arma::uword chunk_count = std::min<arma::uword>(std::max<arma::uword>(n, 1), chunk_limit);
  std::vector<arma::uword> starts(chunk_count + 1, n);
  {
    const double total = 0.5 * double(n) * double(n > 0 ? n - 1 : 0);
    double seen = 0;
    arma::uword c = 0;
    starts[0] = 0;
    for (arma::uword i = 0; i < n && c + 1 < chunk_count; ++i) {
      seen += double(n - 1 - i);
      if (seen >= total * double(c + 1) / double(chunk_count)) starts[++c] = i + 1;
    }
    for (arma::uword k = c + 1; k <= chunk_count; ++k) starts[k] = n;
  }
  std::vector<double> partial(static_cast<std::size_t>(chunk_count) * slots * 3, 0.0);
  const double* xs = points.memptr();
  const double* z = values.memptr();
  const double* ds = dir_sin.data();
  const double* dc = dir_cos.data();
  // Threads only where they pay: a few hundred thousand pairs take about a
  // millisecond, less than starting threads costs on a loaded machine. The
  // batches between two polls hold some 2^24 pairs (tens of milliseconds).
  const double pairs = 0.5 * double(n) * double(n > 0 ? n - 1 : 0);
  const int team = team_size(pairs, double(1 << 17));
  const arma::uword per_batch = std::max<arma::uword>(
      1, static_cast<arma::uword>(double(chunk_count) * double(1 << 24) / std::max(pairs, 1.0)));
  for (arma::uword first = 0; first < chunk_count; first += per_batch) {
    const long long b = static_cast<long long>(first);
    const long long e = static_cast<long long>(std::min(chunk_count, first + per_batch));
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1) default(none) \
    shared(model, starts, partial, xs, z, ds, dc)                                              \
    firstprivate(b, e, n, d, bins, dirs, slots, cutoff, width, directional, cos_tolerance)
    for (long long c = b; c < e; ++c) {
      double* acc = partial.data() + static_cast<std::size_t>(c) * slots * 3;
      for (arma::uword i = starts[c]; i < starts[c + 1]; ++i) {
        for (arma::uword j = i + 1; j < n; ++j) {
          const double h = cov_distance(model, xs + i, n, xs + j, n, d);
          if (!(h <= cutoff)) continue;
          // class k holds (k w, (k + 1) w], the first one 0 too; the
          // boundaries compared as products k * w, as they are written
          arma::uword k = static_cast<arma::uword>(h / width);
          if (k > 0 && h <= double(k) * width) --k;
          if (h > double(k + 1) * width) ++k;
          if (k >= bins) k = bins - 1;
          const double diff = z[i] - z[j];
          if (!directional) {
            acc[3 * k] += 1.0;
            acc[3 * k + 1] += h;
            acc[3 * k + 2] += diff * diff;
            continue;
          }
          // |cos| of the angle between the pair's horizontal vector and the
          // direction, against the cosine of the tolerance
          const double dx = xs[i] - xs[j], dy = xs[i + n] - xs[j + n];
          const double flat = std::sqrt(dx * dx + dy * dy);
          for (arma::uword q = 0; q < dirs; ++q) {
            if (flat > 0 && !(std::fabs(dx * ds[q] + dy * dc[q]) / flat >= cos_tolerance)) continue;
            const std::size_t s = 3 * (q * bins + k);
            acc[s] += 1.0;
            acc[s + 1] += h;
            acc[s + 2] += diff * diff;
          }
        }
      }
    }
    poll();
  }
  VariogramBins out;
  out.count.zeros(slots);
  out.dist_sum.zeros(slots);
  out.sq_sum.zeros(slots);
  for (arma::uword c = 0; c < chunk_count; ++c) {
    const double* acc = partial.data() + static_cast<std::size_t>(c) * slots * 3;
    for (arma::uword k = 0; k < slots; ++k) {
      out.count[k] += acc[3 * k];
      out.dist_sum[k] += acc[3 * k + 1];
      out.sq_sum[k] += acc[3 * k + 2];
    }
  }
  return out;
}

}  // namespace tavo
