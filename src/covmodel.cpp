// Covariance models: distance, then kernel, then the assembly of whole
// matrices over OpenMP threads in blocks, polling for interrupts between them.
#include "covmodel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <gsl/gsl_sf_bessel.h>
#include <gsl/gsl_sf_gamma.h>

#include "linalg_checks.h"
#include "tavo.h"

namespace tavo {
namespace {

constexpr double kLn2 = 0.69314718055994530942;
constexpr double kLn10 = 2.30258509299404568402;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void bad_parameter(const std::string& name, const std::string& what) {
  throw std::invalid_argument("tavo_cov(): " + name + " must be " + what);
}

bool positive_finite(double x) { return std::isfinite(x) && x > 0; }

}  // namespace

CovModel CovModel::from_params(const double* p, std::size_t n) {
  if (n != kParCount) {
    std::ostringstream message;
    message << "tavo_cov(): a model has " << int(kParCount) << " parameters, not " << n;
    throw std::invalid_argument(message.str());
  }
  CovModel m;
  const double family = p[kParFamily], distance = p[kParDistance];
  if (!(family >= 1 && family <= 4 && family == std::floor(family)))
    bad_parameter("model", "one of the model codes 1 to 4");
  m.family = static_cast<CovFamily>(int(family));
  if (!(distance == 1 || distance == 2)) bad_parameter("distance", "code 1 or 2");
  m.distance = static_cast<DistanceKind>(int(distance));
  m.sill = p[kParSill];
  m.range = p[kParRange];
  m.smoothness = p[kParSmoothness];
  m.nugget = p[kParNugget];
  if (!positive_finite(m.sill)) bad_parameter("sill", "one positive finite number");
  if (!positive_finite(m.range)) bad_parameter("range", "one positive finite number");
  if (!positive_finite(m.smoothness)) bad_parameter("smoothness", "one positive finite number");
  if (!(std::isfinite(m.nugget) && m.nugget >= 0))
    bad_parameter("nugget", "one non-negative finite number");
  m.anisotropic = p[kParAnisotropic] != 0;
  if (m.anisotropic) {
    m.angle = p[kParAngle];
    m.ratio = p[kParRatio];
    if (!std::isfinite(m.angle)) bad_parameter("the anisotropy angle", "a finite number");
    if (!(m.ratio > 0 && m.ratio <= 1)) bad_parameter("the anisotropy ratio", "in (0, 1]");
    if (m.distance == DistanceKind::great_circle)
      throw std::invalid_argument(
          "tavo_cov(): anisotropy and the great_circle distance cannot be combined");
    m.sin_angle = std::sin(m.angle * kDegree);
    m.cos_angle = std::cos(m.angle * kDegree);
  }
  m.squared_range = m.range * m.range;
  m.matern_sigma = std::sqrt(m.sill);
  m.matern_range = 2.0 * m.range * std::sqrt(m.smoothness);
  if (m.family == CovFamily::matern) {
    if (m.smoothness == 0.5) m.matern_closed_form = 1;
    if (m.smoothness == 1.5) m.matern_closed_form = 3;
    if (m.smoothness == 2.5) m.matern_closed_form = 5;
  }
  return m;
}

std::size_t CovModel::required_columns() const {
  return (anisotropic || distance == DistanceKind::great_circle) ? 2 : 0;
}

void check_point_columns(const CovModel& model, std::size_t x_cols, std::size_t y_cols) {
  const std::size_t needed = model.required_columns();
  std::ostringstream message;
  if (needed != 0 && (x_cols != needed || y_cols != needed)) {
    message << (model.anisotropic ? "anisotropy needs points of 2 columns (x, y)"
                                  : "the great_circle distance needs points of 2 columns "
                                    "(longitude, latitude)")
            << ", not " << x_cols;
    if (y_cols != x_cols) message << " and " << y_cols;
    throw std::invalid_argument(message.str());
  }
  if (x_cols != y_cols) {
    message << "the model needs points of the same number of columns, not " << x_cols << " and "
            << y_cols;
    throw std::invalid_argument(message.str());
  }
}

double cov_distance(const CovModel& model, const double* a, std::size_t sa, const double* b,
                    std::size_t sb, std::size_t d) {
  if (model.distance == DistanceKind::great_circle) {
    // haversine on a sphere; a and b are (longitude, latitude) in degrees
    const double lat1 = a[sa] * kDegree, lat2 = b[sb] * kDegree;
    const double dlat = lat2 - lat1, dlon = (b[0] - a[0]) * kDegree;
    const double s1 = std::sin(0.5 * dlat), s2 = std::sin(0.5 * dlon);
    const double q = s1 * s1 + std::cos(lat1) * std::cos(lat2) * (s2 * s2);
    // rounding can take q just past 1 for antipodes; written so that a NaN
    // coordinate stays NaN (std::min would turn it into 1)
    return 2.0 * kEarthRadiusKm * std::asin(std::sqrt(q > 1.0 ? 1.0 : q));
  }
  if (model.anisotropic) {
    // gstat's anis = c(angle, ratio): the principal direction at `angle`
    // degrees clockwise from the y axis keeps the range, the direction
    // perpendicular to it has range * ratio.
    const double dx = a[0] - b[0], dy = a[sa] - b[sb];
    const double along = dx * model.sin_angle + dy * model.cos_angle;
    const double across = (dx * model.cos_angle - dy * model.sin_angle) / model.ratio;
    return std::sqrt(along * along + across * across);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double diff = a[k * sa] - b[k * sb];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

double cov_at_distance(const CovModel& m, double h) {
  if (std::isnan(h)) return kNaN;
  switch (m.family) {
    case CovFamily::exponential:
      return exp_kernel(h, m.sill, m.range);
    case CovFamily::gaussian:
      return gaussian_kernel(h, m.sill, m.squared_range);
    case CovFamily::spherical:
      return spherical_kernel(h, m.sill, m.range);
    case CovFamily::matern: {
      if (h == 0) return m.sill;
      if (std::isinf(h)) return 0.0;
      const double t = h / m.range;
      switch (m.matern_closed_form) {
        case 1:
          return m.sill * std::exp(-t);
        case 3:
          return m.sill * (1.0 + t) * std::exp(-t);
        case 5:
          return m.sill * (1.0 + t + t * t / 3.0) * std::exp(-t);
        default: {
          // matern_kernel() multiplies t^nu, which underflows, by K_nu(t),
          // which overflows, and divides by Gamma(nu), which overflows past
          // nu = 171: for a large smoothness or a small distance that gives
          // 0, Inf or NaN where the covariance is near the sill. The same
          // formula in logarithms there.
          if (m.smoothness < 170 && m.smoothness * std::log(0.5 * t) > -600) {
            const double value = matern_kernel(h, m.smoothness, m.matern_sigma, m.matern_range);
            if (std::isfinite(value) && value <= m.sill) return value;
          }
          // K_nu(t) = e^-t * val * 10^e10, by a recurrence that cannot overflow
          gsl_sf_result_e10 k;
          gsl_sf_bessel_Knu_scaled_e10_e(m.smoothness, t, &k);
          const double nu = m.smoothness;
          const double log_value = std::log(m.sill) + nu * std::log(t) - (nu - 1.0) * kLn2 -
                                   gsl_sf_lngamma(nu) - t + std::log(k.val) + k.e10 * kLn10;
          return std::min(m.sill, std::exp(log_value));
        }
      }
    }
  }
  return kNaN;
}

double cov_between(const CovModel& model, const double* a, std::size_t sa, const double* b,
                   std::size_t sb, std::size_t d) {
  return cov_at_distance(model, cov_distance(model, a, sa, b, sb, d));
}

namespace {

// Columns [begin, end) of the result; in the symmetric mode rows 0..j of
// column j, then rows [begin, end) of the lower triangle mirrored from them:
// K(r, c) = K(c, r) for c < r, in tiles so that the strided side stays in
// cache. One parallel region per block: on a loaded machine every region
// waits for its slowest thread.
void fill_block(const CovModel& model, const arma::mat& x, const arma::mat& y, bool symmetric,
                double* out, arma::uword begin, arma::uword end, long long chunk, int team) {
  const arma::uword nY = y.n_rows, d = y.n_cols;
  const std::size_t sx = x.n_rows, sy = y.n_rows;
  const double* xs = x.memptr();
  const double* ys = y.memptr();
  const double nugget = model.nugget;
  const long long b = static_cast<long long>(begin), e = static_cast<long long>(end);
  const long long n = static_cast<long long>(nY);
  const long long tile = 64;
  const long long tiles = (e + tile - 1) / tile;  // tiles of the columns c in [0, e)
#pragma omp parallel if (team > 1) num_threads(team) default(none) shared(model, out, xs, ys) \
    firstprivate(b, e, n, nY, d, sx, sy, symmetric, nugget, chunk, tile, tiles)
  {
#pragma omp for schedule(dynamic, chunk)
    for (long long jj = b; jj < e; ++jj) {
      const arma::uword j = static_cast<arma::uword>(jj);
      double* column = out + static_cast<std::size_t>(j) * nY;
      const arma::uword rows = symmetric ? j + 1 : nY;
      for (arma::uword i = 0; i < rows; ++i) {
        // the point of x_points first, as the callback path passes them: x_j
        // and y_i in the general mode, x_i and y_j above the diagonal
        const double h = symmetric ? cov_distance(model, xs + i, sx, ys + j, sy, d)
                                   : cov_distance(model, xs + j, sx, ys + i, sy, d);
        double value = cov_at_distance(model, h);
        if (nugget != 0 && (symmetric ? i == j : h == 0)) value += nugget;
        column[i] = value;
      }
    }
    if (symmetric) {
#pragma omp for schedule(dynamic, 1)
      for (long long tc = 0; tc < tiles; ++tc) {
        const long long c0 = tc * tile, c1 = std::min(c0 + tile, e);
        for (long long r0 = std::max(b, c0); r0 < e; r0 += tile) {
          const long long r1 = std::min(r0 + tile, e);
          for (long long c = c0; c < c1; ++c)
            for (long long r = std::max(r0, c + 1); r < r1; ++r) out[r + c * n] = out[c + r * n];
        }
      }
    }
  }
}

// Rough cost of one entry, in units of one coordinate of a Euclidean
// distance (about 2 ns), to size the blocks between two polls.
double entry_cost(const CovModel& model, std::size_t d) {
  double cost = static_cast<double>(d) + 20.0;
  if (model.distance == DistanceKind::great_circle) cost += 60.0;
  if (model.family == CovFamily::matern && model.matern_closed_form == 0) cost += 300.0;
  return cost;
}

}  // namespace

void cov_matrix_fill(const CovModel& model, const arma::mat& x_points, const arma::mat& y_points,
                     bool symmetric, double* out, const Poll& poll) {
  const arma::uword nX = x_points.n_rows, nY = y_points.n_rows;
  check_point_columns(model, x_points.n_cols, y_points.n_cols);
  if (symmetric) {
    check_symmetric_shape(x_points, y_points);
    // where the callback path would run out of points of x_points
    if (nY > 0 && nX == 0) fail_logic("Mat::row(): index out of bounds");
    if (nX < nY) fail_logic("Mat::operator(): index out of bounds");
  }
  if (nX == 0 || nY == 0) return;
  int threads = 1;
#ifdef _OPENMP
  threads = std::max(1, omp_get_max_threads());
#endif
  // Columns per block: some 2^23 cost units per thread (about 20 ms), so that
  // an interrupt is seen well within a second whatever the kernel and the
  // dimension, and at least two columns per thread so that all of them work.
  const double column_cost = static_cast<double>(nY) * entry_cost(model, y_points.n_cols);
  const double budget = static_cast<double>(threads) * double(1 << 23);
  const arma::uword columns = symmetric ? nY : nX;
  const arma::uword per_block = static_cast<arma::uword>(std::min<double>(
      columns, std::max<double>(2.0 * threads, std::floor(budget / column_cost))));
  const long long chunk = std::max<long long>(1, per_block / (8LL * threads));
  // Threads are started only for work that pays for them, some 2^20 cost
  // units (2 ms) each: a model called once per pair from R (the callback
  // path) stays on the calling thread, and the small matrices of a fit do not
  // wait for a whole team on a busy machine.
  const double block_cost = double(per_block) * column_cost * (symmetric ? 0.5 : 1.0);
  const int team = static_cast<int>(std::max(1.0, std::min<double>(threads, block_cost / double(1 << 20))));
  for (arma::uword begin = 0; begin < columns; begin += per_block) {
    const arma::uword end = std::min(columns, begin + per_block);
    fill_block(model, x_points, y_points, symmetric, out, begin, end, chunk, team);
    poll();
  }
}

}  // namespace tavo
