// Global kriging from one Cholesky factor L of C = K + nugget I. With
// w = C^-1 (y - X beta), Q = L^-1 X and M = Q'Q = R R':
//   prediction  = offset + t' beta + k' w
//   variance    = c0 - ||L^-1 k||^2 + ||R^-1 (t - Q' L^-1 k)||^2
// (the last term is the GLS trend's, absent for simple kriging). The n x m
// cross covariance of a block is solved in place, column sub-blocks on
// separate threads: each thread's triangular solve is a level-3 BLAS call of
// its own, so even the reference BLAS keeps every core busy.
#include "kriging.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "linalg_checks.h"
#include "threads.h"
#include "tiled_cholesky.h"


namespace tavo {
namespace {

const char* const kTrendDependent =
    "the trend cannot be estimated: its columns are linearly dependent at the data points; "
    "drop a term of the formula";

const char* const kRemedy =
    ": observations at the same place or too close together for this model; add a nugget "
    "(nugget = TRUE), average the duplicated sites, or try a shorter range";

[[noreturn]] void size_mismatch(const char* what, arma::uword got, arma::uword want) {
  std::ostringstream message;
  message << "kriging: " << what << " has " << got << ", not " << want;
  throw std::invalid_argument(message.str());
}

// Lower triangular R, in place: u <- R^-1 u (p small).
void forward_solve(const arma::mat& R, double* u) {
  const arma::uword p = R.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    double s = u[k];
    for (arma::uword l = 0; l < k; ++l) s -= R(k, l) * u[l];
    u[k] = s / R(k, k);
  }
}

// Runs body(first, count) over column sub-blocks of `columns` columns on the
// OpenMP threads, one round of sub-blocks per thread at a time, polling on
// the main thread between rounds. An exception in a thread (an allocation
// failure) is rethrown after the round, never across the parallel region.
// A round of a few million flops stays on the calling thread: waking a
// team of threads costs more than it saves there, much more on a loaded
// machine.
template <typename Body>
void over_column_blocks(arma::uword columns, arma::uword width, double flops_per_column,
                        const Poll& poll, Body&& body) {
  const int threads = max_threads();
  const arma::uword per_round = width * static_cast<arma::uword>(threads);
  for (arma::uword start = 0; start < columns; start += per_round) {
    const arma::uword stop = std::min(columns, start + per_round);
    const long long blocks = static_cast<long long>((stop - start + width - 1) / width);
    std::string failure;
    // some 2e6 flops (a millisecond) per thread
    const int team = team_size(flops_per_column * double(stop - start), 2e6, threads);
#pragma omp parallel for schedule(dynamic, 1) if (team > 1) num_threads(team)
    for (long long b = 0; b < blocks; ++b) {
      const arma::uword first = start + static_cast<arma::uword>(b) * width;
      const arma::uword count = std::min(width, stop - first);
      try {
        body(first, count);
      } catch (std::exception& e) {
#pragma omp critical(tavo_kriging_failure)
        if (failure.empty()) failure = e.what();
      }
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    poll();
  }
}

// Columns per sub-block: wide enough for a level-3 solve, narrow enough that
// every thread gets some.
arma::uword sub_block_width(arma::uword columns) {
  const arma::uword threads = static_cast<arma::uword>(max_threads());
  return std::max<arma::uword>(8, std::min<arma::uword>(256, (columns + threads - 1) / threads));
}

// Lower Cholesky factor of M = Q'Q, or false when the trend is not estimable.
bool trend_factor(const arma::mat& Q, arma::mat& R) {
  R = Q.t() * Q;
  double rcond = 0;
  return cholesky_lower(R, &rcond) && rcond >= std::numeric_limits<double>::epsilon();
}

// out (rows n - a, columns count) <- columns [a, a + count) of L^-1 from row
// a down: the trailing triangle of L solved against the identity's columns
// (the rows above a are zero).
void inverse_columns(const arma::mat& L, arma::uword a, arma::uword count, arma::mat& out) {
  const int n = static_cast<int>(L.n_rows);
  const int rows = n - static_cast<int>(a), cols = static_cast<int>(count);
  out.zeros(rows, cols);
  for (int j = 0; j < cols; ++j) out(j, j) = 1.0;
  solve_lower_block(rows, cols, L.memptr() + a + a * L.n_rows, n, out.memptr(), rows);
}

}  // namespace

KrigingSystem kriging_system(const CovModel& model, const arma::mat& points, const arma::vec& y,
                             const arma::mat& X, const Poll& poll) {
  const arma::uword n = points.n_rows, p = X.n_cols;
  if (y.n_elem != n) size_mismatch("the vector of values", y.n_elem, n);
  if (X.n_rows != n) size_mismatch("the trend matrix's row count", X.n_rows, n);
  check_point_columns(model, points.n_cols, points.n_cols);
  if (!points.is_finite() || !y.is_finite() || !X.is_finite())
    throw std::invalid_argument("kriging: the data hold missing or infinite values");
  KrigingSystem system;
  system.factor.set_size(n, n);
  cov_matrix_fill(model, points, points, true, system.factor.memptr(), poll);
  arma::mat& L = system.factor;
  if (!cholesky_lower(L, &system.rcond, poll))
    throw std::runtime_error(
        std::string("the data covariance matrix is not positive definite to working precision") +
        kRemedy);
  // C is built again only when the factor's estimate is small
  double rcond = system.rcond;
  if (rcond < std::sqrt(std::numeric_limits<double>::epsilon())) {
    arma::mat C(n, n);
    cov_matrix_fill(model, points, points, true, C.memptr(), poll);
    rcond = std::min(rcond, working_rcond(C, rcond));
  }
  if (singular_to_working_precision(rcond)) {
    char figures[96];
    std::snprintf(figures, sizeof figures, " (reciprocal condition number %.3g, below %.3g)",
                  rcond, std::numeric_limits<double>::epsilon());
    throw std::runtime_error(
        std::string("the data covariance matrix is singular to working precision") + figures +
        kRemedy);
  }
  arma::vec z = y;
  solve_lower(L, z, false);
  if (p > 0) {
    arma::mat Q = X;
    solve_lower(L, Q, false, 0, p);
    arma::mat R;
    if (!trend_factor(Q, R))
      throw std::runtime_error(kTrendDependent);
    arma::vec beta = Q.t() * z;
    forward_solve(R, beta.memptr());
    solve_lower(R, beta, true);
    system.beta = beta;
    z -= Q * beta;
  } else {
    system.beta.set_size(0);
  }
  solve_lower(L, z, true);
  system.weights = z;
  return system;
}

namespace {

// Shared by point and block predictions: K (n x m) holds the covariances
// between the data and the m targets, c0[j] the variance of target j. K is
// solved in place for the standard errors.
void predict_from_cross(const KrigingInput& in, arma::mat& K, const arma::vec& c0,
                        const arma::mat& T, bool se, double* pred, double* se_out,
                        const Poll& poll) {
  const arma::uword n = in.points.n_rows, m = K.n_cols, p = in.X.n_cols;
  const arma::vec kw = K.t() * in.weights;
  const arma::vec trend = T * in.beta;
  for (arma::uword j = 0; j < m; ++j) pred[j] = in.offset + trend[j] + kw[j];
  if (!se) return;

  arma::mat Q = in.X, R;
  if (p > 0) {
    solve_lower(in.factor, Q, false, 0, p);
    if (!trend_factor(Q, R))
      throw std::runtime_error(kTrendDependent);
  }
  const arma::mat& L = in.factor;
  const double flops = double(n) * double(n + 2 * p);
  over_column_blocks(m, sub_block_width(m), flops, poll, [&](arma::uword first, arma::uword count) {
    solve_lower_tiled(L, K, first, count);
    std::vector<double> u(p);
    for (arma::uword j = first; j < first + count; ++j) {
      const double* v = K.colptr(j);
      double variance = c0[j];
      for (arma::uword i = 0; i < n; ++i) variance -= v[i] * v[i];
      if (p > 0) {
        for (arma::uword k = 0; k < p; ++k) {
          const double* q = Q.colptr(k);
          double s = T(j, k);
          for (arma::uword i = 0; i < n; ++i) s -= q[i] * v[i];
          u[k] = s;
        }
        forward_solve(R, u.data());
        for (arma::uword k = 0; k < p; ++k) variance += u[k] * u[k];
      }
      // rounding leaves about -1e-16 where the variance is 0 (a data point)
      se_out[j] = std::isnan(variance) ? variance : std::sqrt(std::max(variance, 0.0));
    }
  });
}

void check_input(const KrigingInput& in, const arma::mat& T, arma::uword m) {
  const arma::uword n = in.points.n_rows, p = in.X.n_cols;
  if (in.factor.n_rows != n || in.factor.n_cols != n)
    size_mismatch("the factor's row or column count", in.factor.n_rows, n);
  if (in.weights.n_elem != n) size_mismatch("the weights vector", in.weights.n_elem, n);
  if (in.X.n_rows != n) size_mismatch("the trend matrix's row count", in.X.n_rows, n);
  if (in.beta.n_elem != p) size_mismatch("the trend coefficients vector", in.beta.n_elem, p);
  if (T.n_rows != m) size_mismatch("the new points' trend matrix's row count", T.n_rows, m);
  if (T.n_cols != p) size_mismatch("the new points' trend matrix's column count", T.n_cols, p);
}

}  // namespace

void predict_block(const KrigingInput& in, const arma::mat& new_points, const arma::mat& T,
                   bool se, bool noise_free, double* pred, double* se_out, const Poll& poll) {
  const arma::uword n = in.points.n_rows, m = new_points.n_rows;
  check_input(in, T, m);
  check_point_columns(in.model, new_points.n_cols, in.points.n_cols);
  if (m == 0) return;

  CovModel cross = in.model;
  if (noise_free) cross.nugget = 0;
  arma::mat K(n, m);
  cov_matrix_fill(cross, new_points, in.points, false, K.memptr(), poll);
  const double c0 = cov_at_distance(in.model, 0.0) + (noise_free ? 0.0 : in.model.nugget);
  predict_from_cross(in, K, arma::vec(m, arma::fill::value(c0)), T, se, pred, se_out, poll);
}

void predict_block_means(const KrigingInput& in, const BlockSupport& blocks, const arma::mat& T,
                         bool se, double* pred, double* se_out, const Poll& poll) {
  const arma::uword n = in.points.n_rows, d = in.points.n_cols;
  const arma::mat& P = blocks.points;
  const arma::vec& w = blocks.weights;
  const std::vector<arma::uword>& start = blocks.start;
  if (start.empty() || start.front() != 0)
    throw std::invalid_argument("kriging: the first block must start at point 0");
  const arma::uword m = start.size() - 1;
  check_input(in, T, m);
  check_point_columns(in.model, P.n_cols, d);
  if (P.n_cols != d) size_mismatch("the block points' column count", P.n_cols, d);
  if (start.back() != P.n_rows) size_mismatch("the end of the last block", start.back(), P.n_rows);
  if (w.n_elem != P.n_rows) size_mismatch("the block weights vector", w.n_elem, P.n_rows);
  for (arma::uword b = 0; b < m; ++b)
    if (start[b + 1] <= start[b])
      throw std::invalid_argument("kriging: block " + std::to_string(b + 1) + " has no points");
  if (!P.is_finite() || !w.is_finite())
    throw std::invalid_argument("kriging: the block points or weights hold missing or infinite values");
  if (m == 0) return;

  // Average covariances over each block's points, weighted: with the data
  // (point to block) and within the block (block to block). The nugget is a
  // variance of single points, so it enters neither average.
  arma::mat K(n, m);
  arma::vec c0(m);
  const double* x = in.points.memptr();
  const double* p = P.memptr();
  const std::size_t sx = n, sp = P.n_rows;
  const double flops = double(n) * 16 + 256;  // per block, for a 4 x 4 discretisation
  const arma::uword width = std::max<arma::uword>(1, std::min<arma::uword>(256, m / max_threads() + 1));
  over_column_blocks(m, width, flops * 50, poll, [&](arma::uword first, arma::uword count) {
    for (arma::uword b = first; b < first + count; ++b) {
      double* k = K.colptr(b);
      for (arma::uword i = 0; i < n; ++i) k[i] = 0;
      double within = 0;
      for (arma::uword j = start[b]; j < start[b + 1]; ++j) {
        for (arma::uword i = 0; i < n; ++i) k[i] += w[j] * cov_between(in.model, x + i, sx, p + j, sp, d);
        double row = 0;
        for (arma::uword l = start[b]; l < start[b + 1]; ++l)
          row += w[l] * cov_between(in.model, p + j, sp, p + l, sp, d);
        within += w[j] * row;
      }
      c0[b] = within;
    }
  });
  predict_from_cross(in, K, c0, T, se, pred, se_out, poll);
}

void kriging_cv(const arma::mat& L, const arma::vec& weights, const arma::mat& X,
                const std::vector<std::vector<arma::uword>>& groups,
                const std::vector<int>& fold_labels, double* residual, double* variance,
                const Poll& poll) {
  const arma::uword n = L.n_rows, p = X.n_cols;
  if (L.n_cols != n) size_mismatch("the factor's column count", L.n_cols, n);
  if (weights.n_elem != n) size_mismatch("the weights vector", weights.n_elem, n);
  if (X.n_rows != n) size_mismatch("the trend matrix's row count", X.n_rows, n);
  if (fold_labels.size() != groups.size())
    size_mismatch("the list of fold labels", fold_labels.size(), groups.size());
  // H H' = C^-1 X M^-1 X' C^-1: the part of P = C^-1 - C^-1 X M^-1 X' C^-1
  // that re-estimating the trend takes away.
  arma::mat H(n, p);
  if (p > 0) {
    arma::mat Q = X, R;
    solve_lower(L, Q, false, 0, p);
    if (!trend_factor(Q, R))
      throw std::runtime_error(kTrendDependent);
    solve_lower(L, Q, true, 0, p);  // C^-1 X
    arma::mat Ht = Q.t();
    for (arma::uword i = 0; i < n; ++i) forward_solve(R, Ht.colptr(i));
    H = Ht.t();
  }
  auto fold_failure = [&](std::size_t g) {
    std::ostringstream message;
    message << "fold " << fold_labels[g]
            << ": the observations left in cannot estimate the trend; use more folds";
    throw std::runtime_error(message.str());
  };
  const double eps = std::numeric_limits<double>::epsilon();
  bool singletons = true;
  for (const auto& g : groups) singletons = singletons && g.size() == 1;
  const arma::uword width = 64;

  if (singletons) {
    // diag(C^-1) from the column norms of L^-1; nothing n x n kept
    arma::vec cinv(n);
    over_column_blocks(n, width, double(n) * double(n) / 2, poll, [&](arma::uword first, arma::uword count) {
      arma::mat columns;
      inverse_columns(L, first, count, columns);
      for (arma::uword j = 0; j < count; ++j) cinv[first + j] = arma::dot(columns.col(j), columns.col(j));
    });
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const arma::uword i = groups[g][0];
      const double h = p > 0 ? arma::dot(H.row(i), H.row(i)) : 0.0;
      const double pii = cinv[i] - h;
      if (!(pii > static_cast<double>(n) * eps * cinv[i])) fold_failure(g);
      residual[i] = weights[i] / pii;
      variance[i] = 1.0 / pii;
    }
    return;
  }

  arma::mat Linv(n, n, arma::fill::zeros);
  over_column_blocks(n, width, double(n) * double(n) / 2, poll, [&](arma::uword first, arma::uword count) {
    arma::mat columns;
    inverse_columns(L, first, count, columns);
    Linv.submat(first, first, n - 1, first + count - 1) = columns;
  });
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const arma::uvec F(groups[g]);
    const arma::mat LF = Linv.cols(F);
    arma::mat A = LF.t() * LF;
    if (p > 0) A -= H.rows(F) * H.rows(F).t();
    double rcond = 0;
    if (!cholesky_lower(A, &rcond) || !(rcond >= eps)) fold_failure(g);
    arma::vec e = weights.elem(F);
    solve_lower(A, e, false);
    solve_lower(A, e, true);
    // diag(A^-1) = column norms of (its factor)^-1
    arma::mat inv = arma::eye(F.n_elem, F.n_elem);
    solve_lower(A, inv, false, 0, F.n_elem);
    for (arma::uword k = 0; k < F.n_elem; ++k) {
      residual[F[k]] = e[k];
      variance[F[k]] = arma::dot(inv.col(k), inv.col(k));
    }
    poll();
  }
}

}  // namespace tavo
