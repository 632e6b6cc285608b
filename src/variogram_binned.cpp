// The binned classical semivariogram: pairs counted and summed per distance
// class over OpenMP threads, without any R call.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "fit.h"
#include "threads.h"

namespace tavo {

VariogramBins variogram_bins(const CovModel& model, const arma::mat& points,
                             const arma::vec& values, double cutoff, double width,
                             const Poll& poll) {
  const arma::uword n = points.n_rows, d = points.n_cols;
  if (values.n_elem != n)
    throw std::invalid_argument("variogram: the values and the points differ in number");
  if (!(std::isfinite(cutoff) && cutoff > 0) || !(std::isfinite(width) && width > 0))
    throw std::invalid_argument("variogram: cutoff and width must be positive finite numbers");
  check_point_columns(model, d, d);
  const double bins_real = std::ceil(cutoff / width);
  if (bins_real > 1e7) throw std::invalid_argument("variogram: cutoff / width gives too many bins");
  const arma::uword bins = std::max<arma::uword>(1, static_cast<arma::uword>(bins_real));

  // Chunks of rows holding about the same number of pairs; a fixed count so
  // that the order of the additions is the same on any number of threads.
  const arma::uword chunk_count = std::min<arma::uword>(std::max<arma::uword>(n, 1), 256);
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
  std::vector<double> partial(static_cast<std::size_t>(chunk_count) * bins * 3, 0.0);
  const double* xs = points.memptr();
  const double* z = values.memptr();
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
    shared(model, starts, partial, xs, z) firstprivate(b, e, n, d, bins, cutoff, width)
    for (long long c = b; c < e; ++c) {
      double* acc = partial.data() + static_cast<std::size_t>(c) * bins * 3;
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
          acc[3 * k] += 1.0;
          acc[3 * k + 1] += h;
          acc[3 * k + 2] += diff * diff;
        }
      }
    }
    poll();
  }
  VariogramBins out;
  out.count.zeros(bins);
  out.dist_sum.zeros(bins);
  out.sq_sum.zeros(bins);
  for (arma::uword c = 0; c < chunk_count; ++c) {
    const double* acc = partial.data() + static_cast<std::size_t>(c) * bins * 3;
    for (arma::uword k = 0; k < bins; ++k) {
      out.count[k] += acc[3 * k];
      out.dist_sum[k] += acc[3 * k + 1];
      out.sq_sum[k] += acc[3 * k + 2];
    }
  }
  return out;
}

}  // namespace tavo
