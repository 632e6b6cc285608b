// Global cokriging in blocks of cells over the threads, and the products of
// the covariance's derivatives with a vector that the likelihood's scoring
// steps need. Nothing here knows about R.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "coregionalisation.h"
#include "small_systems.h"
#include "tile_kernels.h"
#include "tiled_cholesky.h"

namespace tavo {
namespace {

// The message is built at each call, whether or not the test holds, so these checks belong before
// the loops over cells and not inside them.
void size_check(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("cokriging: " + what);
}

// The column of pair a <= b among the p (p + 1) / 2 pairs, row by row.
std::size_t pair_column(std::size_t a, std::size_t b, std::size_t p) {
  // With p = 3 the pairs (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) get columns 0 to 5: for (1,2), 3
  // - 0 + 1 = 4. For a = 0 the unsigned a - 1 wraps round, but it is multiplied by zero. The
  // caller must keep a <= b.
  return a * p - a * (a - 1) / 2 + (b - a);
}

}  // namespace

// The caller supplies pred with m p doubles and, with `variances`, variance with m p (p + 1) / 2;
// without it variance is not touched. The sizes of these two buffers cannot be checked here.
void cokrige(const CokrigingInput& in, const arma::mat& targets, const arma::mat& target_trend,
             const arma::vec& offset, bool variances, double* pred, double* variance,
             const Poll& poll) {
  const Coregionalisation& lmc = in.lmc;
  const std::size_t n = in.points.n_rows, d = in.points.n_cols, m = targets.n_rows;
  const std::size_t p = lmc.variables, k = lmc.correlations.size(), q = in.Xw.n_cols;
  check_point_columns(lmc.correlations[0], targets.n_cols, d);
  check_variables(in.var, p, n, "the observations");
  size_check(in.factor.n_rows == n && in.factor.n_cols == n, "the factor must be n x n");
  size_check(in.z.n_elem == n && in.Xw.n_rows == n, "the whitened values and trend need n rows");
  size_check(in.trend_factor.n_rows == q && in.trend_factor.n_cols == q && in.beta.n_elem == q,
             "the trend's factor and coefficients must match its columns");
  size_check(target_trend.n_rows == m * p && target_trend.n_cols == q,
             "the targets' trend must have a row per target and variable");
  size_check(offset.n_elem == p, "the offsets must be one per variable");
  if (m == 0) return;
  // The covariance between the variables at one and the same site, where every correlation is 1
  // and the nugget counts: the starting value of each error covariance below.
  arma::mat total = lmc.nugget;
  for (std::size_t s = 0; s < k; ++s) total += lmc.sills[s];
  const std::size_t width = 32;  // cells per task
  // Rounded up, so the last task may be short: m = 70 gives 3 tasks of 32, 32 and 6 cells.
  const long long tasks = static_cast<long long>((m + width - 1) / width);
  const double* xs = in.points.memptr();
  const double* ts = targets.memptr();
  tile::prepare();
  over_threads(tasks, double(n) * double(n) * double(m * p), [&](long long task) {
    const std::size_t first = static_cast<std::size_t>(task) * width;
    const std::size_t cells = std::min(width, m - first);
    // column a * cells + c: the covariances of the observations with
    // variable a at cell first + c, whitened in place
    arma::mat B(n, cells * p);
    std::vector<double> rho(k);
    for (std::size_t c = 0; c < cells; ++c) {
      const double* t = ts + first + c;
      for (std::size_t i = 0; i < n; ++i) {
        // The correlations depend on the two sites but not on the variables, so they are computed
        // once per observation and cell and then weighted by the sills of all p variables.
        for (std::size_t s = 0; s < k; ++s)
          rho[s] = cov_between(lmc.correlations[s], xs + i, n, t, m, d);
        // The nugget enters only where the coordinates are exactly equal; a target that is merely
        // close to an observation gets none of it.
        const bool same = same_point(xs + i, n, t, m, d);
        const int vi = in.var[i];
        for (std::size_t a = 0; a < p; ++a) {
          double value = same ? lmc.nugget(vi, a) : 0.0;
          for (std::size_t s = 0; s < k; ++s) value += lmc.sills[s](vi, a) * rho[s];
          B(i, a * cells + c) = value;
        }
      }
    }
    solve_lower_tiled(in.factor, B, 0, B.n_cols);
    // the trend's part: u = T^-1 (x0 - Xw' w) for each column, T T' = Xw' Xw
    arma::mat U(q, cells * p);
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t c = 0; c < cells; ++c) {
        // Two layouts meet here: B and U are numbered within the task, target_trend over all
        // targets. With m = 70, the last task (first = 64, cells = 6), a = 1 and c = 3, col is 9
        // and row is 137.
        const std::size_t col = a * cells + c, row = a * m + first + c;
        const double* w = B.colptr(col);
        double value = offset[a];
        // With w = L^-1 c and z = L^-1 (y - X beta), w'z equals c' C^-1 (y - X beta), so the
        // kriging weights themselves and a backward solve are not needed.
        for (std::size_t i = 0; i < n; ++i) value += w[i] * in.z[i];
        for (std::size_t j = 0; j < q; ++j) {
          value += target_trend(row, j) * in.beta[j];
          double u = target_trend(row, j);
          const double* x = in.Xw.colptr(j);
          for (std::size_t i = 0; i < n; ++i) u -= x[i] * w[i];
          U(j, col) = u;
        }
        if (q) forward_small(in.trend_factor.memptr(), q, U.colptr(col));
        // Each task writes the entries of its own cells, here and in variance, so the threads need
        // no lock.
        pred[first + c + a * m] = value;
      }
    // Leaves this task alone; its predictions are already written.
    if (!variances) return;
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = a; b < p; ++b) {
        const std::size_t out = pair_column(a, b, p);
        for (std::size_t c = 0; c < cells; ++c) {
          const double* wa = B.colptr(a * cells + c);
          const double* wb = B.colptr(b * cells + c);
          // The error covariance is C_ab(0) - wa'wb + ua'ub: the part explained by the
          // observations comes off, and the last term adds what estimating the trend's
          // coefficients costs.
          double value = total(a, b);
          for (std::size_t i = 0; i < n; ++i) value -= wa[i] * wb[i];
          // without a trend U has no rows, and no memory to point into
          if (q) {
            const double* ua = U.colptr(a * cells + c);
            const double* ub = U.colptr(b * cells + c);
            for (std::size_t j = 0; j < q; ++j) value += ua[j] * ub[j];
          }
          variance[first + c + out * m] = value;
        }
      }
  }, poll);
}

}  // namespace tavo

namespace tavo {

// Unlike cokrige(), this takes raw values and trend rows and builds, factorises and solves a new
// system of at most nmax p observations for each target, so the trend's coefficients differ from
// target to target.
std::size_t cokrige_local(const Coregionalisation& lmc, const arma::mat& points,
                          const std::vector<int>& var, const arma::vec& values,
                          const arma::mat& X, const arma::mat& targets,
                          const arma::mat& target_trend, const arma::vec& offset,
                          std::size_t nmax, double* pred, double* variance, const Poll& poll) {
  const std::size_t n = points.n_rows, d = points.n_cols, m = targets.n_rows;
  const std::size_t p = lmc.variables, q = X.n_cols;
  check_point_columns(lmc.correlations[0], targets.n_cols, d);
  check_variables(var, p, n, "the observations");
  size_check(values.n_elem == n && X.n_rows == n, "the values and the trend need n rows");
  size_check(target_trend.n_rows == m * p && target_trend.n_cols == q,
             "the targets' trend must have a row per target and variable");
  size_check(offset.n_elem == p, "the offsets must be one per variable");
  size_check(nmax >= 1, "nmax must be at least 1");
  if (m == 0) return 0;
  std::vector<std::vector<std::size_t>> of_variable(p);
  // The variables were checked above, so they can index the lists. Each list is in ascending order
  // of observation.
  for (std::size_t i = 0; i < n; ++i) of_variable[var[i]].push_back(i);
  arma::mat total = lmc.nugget;
  for (const arma::mat& S : lmc.sills) total += S;
  const double* xs = points.memptr();
  const double* ts = targets.memptr();
  std::size_t first_failure = 0;  // 1-based, 0 for none
  const std::size_t width = 16;  // cells per task
  const long long tasks = static_cast<long long>((m + width - 1) / width);
  // An upper bound on the size of a local system, used only to estimate the work: n = 1000, nmax =
  // 20 and p = 2 give 40.
  const double local = double(std::min(n, nmax * p));
  over_threads(tasks, double(m) * (double(n) * 8.0 + local * local * local), [&](long long task) {
    std::vector<double> h(n);
    std::vector<std::size_t> rows, order;
    for (std::size_t c = static_cast<std::size_t>(task) * width;
         c < std::min(m, static_cast<std::size_t>(task + 1) * width); ++c) {
      const double* t = ts + c;
      for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
          const double e = xs[i + j * n] - t[j * m];
          s += e * e;
        }
        // The squared distance orders the observations as the distance does, so no root is taken.
        h[i] = s;
      }
      // each variable's nmax nearest, ties to the earlier observation
      rows.clear();
      for (std::size_t a = 0; a < p; ++a) {
        // A copy, because the sort reorders it while other threads read the shared list.
        order = of_variable[a];
        // A variable with fewer than nmax observations contributes all it has, and one without
        // observations contributes none.
        const std::size_t keep = std::min(nmax, order.size());
        std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                          [&](std::size_t u, std::size_t v) {
                            // Comparing the index on equal distances leaves no two observations
                            // equivalent, so the choice is unique. For squared distances 4, 1, 1,
                            // 0 and nmax = 2 it keeps observation 3, then 1.
                            return h[u] < h[v] || (h[u] == h[v] && u < v);
                          });
        rows.insert(rows.end(), order.begin(), order.begin() + keep);
      }
      const std::size_t k = rows.size();
      // Only the lower triangle is filled, so the small factorisation and solves must not rely on
      // the upper one.
      arma::mat L(k, k);
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = j; i < k; ++i)
          L(i, j) = lmc_covariance(lmc, xs + rows[i], n, var[rows[i]], xs + rows[j], n,
                                   var[rows[j]], d);
      // Two observations of one variable at the same site have identical rows, as the nugget
      // counts between them too, and make this matrix singular.
      bool ok = cholesky_small(L.memptr(), k);
      arma::vec z(k);
      arma::mat Xw(k, q), T(q, q, arma::fill::zeros);
      arma::vec beta(q, arma::fill::zeros);
      if (ok) {
        for (std::size_t i = 0; i < k; ++i) z[i] = values[rows[i]];
        forward_small(L.memptr(), k, z.memptr());
        for (std::size_t j = 0; j < q; ++j) {
          for (std::size_t i = 0; i < k; ++i) Xw(i, j) = X(rows[i], j);
          forward_small(L.memptr(), k, Xw.colptr(j));
        }
        if (q) {
          // T is first Xw' Xw and then its factor. It is singular when the local observations
          // cannot determine the trend, for example 2 observations for q = 3 columns.
          T = Xw.t() * Xw;
          beta = Xw.t() * z;
          ok = cholesky_small(T.memptr(), q);
          if (ok) {
            forward_small(T.memptr(), q, beta.memptr());
            backward_small(T.memptr(), q, beta.memptr());
            // From here z holds the whitened residuals. This must come after beta, which is
            // computed from the whitened values.
            z -= Xw * beta;
          }
        }
      }
      if (!ok) {
#pragma omp critical(tavo_cokrige_local_failure)
        // Several threads may fail at once, and the smallest target wins whatever their order:
        // failures at cells 40 and 12 give 13. The other targets are still computed.
        if (first_failure == 0 || c + 1 < first_failure) first_failure = c + 1;
        continue;
      }
      arma::mat W(k, p), U(q, p);
      for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t i = 0; i < k; ++i)
          W(i, a) = lmc_covariance(lmc, xs + rows[i], n, var[rows[i]], t, m, a, d);
        forward_small(L.memptr(), k, W.colptr(a));
        const std::size_t row = a * m + c;
        // z is already free of the trend, so the target's own trend is added back in the loop
        // below.
        double value = offset[a] + arma::dot(W.col(a), z);
        for (std::size_t j = 0; j < q; ++j) {
          value += target_trend(row, j) * beta[j];
          U(j, a) = target_trend(row, j) - arma::dot(Xw.col(j), W.col(a));
        }
        if (q) forward_small(T.memptr(), q, U.colptr(a));
        pred[c + a * m] = value;
      }
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a; b < p; ++b)
          variance[c + pair_column(a, b, p) * m] =
              total(a, b) - arma::dot(W.col(a), W.col(b)) +
              (q ? arma::dot(U.col(a), U.col(b)) : 0.0);  // U has no rows without a trend
    }
  }, poll);
  return first_failure;
}

}  // namespace tavo
