/*
 * Builds a covariance model of several variables from a catalogue model and evaluates it over all
 * pairs of observations, as a matrix or as sums of its derivatives. The parameter vector is first
 * split into one model per structure with sill 1, so that the pair loops get plain correlations
 * and apply the sill matrices themselves. These loops check their input, then run blocks of
 * columns over the threads and poll between blocks. The triangular solve and the inverse at the
 * end work on a lower factor that the caller has already computed, and leave the arithmetic to the
 * shared tiled and blocked routines.
 */
#include "coregionalisation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "tiled_cholesky.h"
#include "threads.h"

namespace tavo {
namespace {

// The length of the buffers handed to cov_between_gradient; a structure with more parameters would
// need it raised.
constexpr std::size_t kGradientSlots = 8;  // a structure's parameters, at most

// Columns per block between two polls, and whether threads pay.
std::size_t columns_per_block(std::size_t rows, std::size_t structures, std::size_t d,
                              int threads) {
  // With 1000 rows, 2 structures, d = 2 and 4 threads a column costs 1000 * 2 * 22 = 44000, the
  // budget is 4 * 2^23 = 33554432, and a block has 762 columns. Expensive columns still come at
  // least two per thread, which also keeps the step of the callers' loops above zero.
  const double column_cost = double(rows) * double(structures) * (double(d) + 20.0);
  const double budget = double(threads) * double(1 << 23);
  return static_cast<std::size_t>(
      std::max<double>(2.0 * threads, std::floor(budget / std::max(column_cost, 1.0))));
}

// column(j) for j in [0, count) over the threads in blocks, polling
// between them; `cost` weighs a column's work of rows x structures.
template <typename Column>
void over_columns(std::size_t count, std::size_t rows, std::size_t structures, std::size_t d,
                  double cost, const Poll& poll, Column column) {
  const int threads = max_threads();
  const std::size_t per_block = columns_per_block(rows, structures, d, threads);
  for (std::size_t begin = 0; begin < count; begin += per_block) {
    const long long b = static_cast<long long>(begin);
    const long long e = static_cast<long long>(std::min(count, begin + per_block));
    // The team is sized from the work of this block, so a short last block may run on fewer
    // threads.
    const int team = team_size(double(e - b) * double(rows) * double(structures) * cost,
                               double(1 << 20), threads);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1)
    // `column` must write to places of its own j and must not throw: an exception that leaves an
    // OpenMP loop ends the program.
    for (long long j = b; j < e; ++j) column(static_cast<std::size_t>(j));
    // Called outside the parallel region, on the calling thread, so an exception from poll can
    // unwind to the caller. The output is then only partly filled.
    poll();
  }
}

}  // namespace

Coregionalisation Coregionalisation::from(const double* params, std::size_t n,
                                          const arma::cube& sills, const arma::mat& nugget) {
  const CovModel model = CovModel::from_params(params, n);
  const std::size_t k = model.structures.size();
  // The nugget matrix sets the number of variables, and the sills are checked against it.
  const std::size_t p = nugget.n_rows;
  if (nugget.n_cols != p || p == 0)
    throw std::invalid_argument("the nugget matrix must be square, p x p for p variables");
  if (sills.n_rows != p || sills.n_cols != p || sills.n_slices != k)
    throw std::invalid_argument("the sill matrices must be " + std::to_string(p) + " x " +
                                std::to_string(p) + " x " + std::to_string(k) +
                                " (one p x p matrix per structure)");
  if (!sills.is_finite() || !nugget.is_finite())
    throw std::invalid_argument("the sill and nugget matrices must be finite");
  Coregionalisation lmc;
  lmc.variables = p;
  lmc.nugget = nugget;
  const std::vector<double> all = model.to_params();
  const std::size_t slots = kStructureSlots;
  for (std::size_t s = 0; s < k; ++s) {
    // The s-th run of `slots` numbers is one structure. The distance code follows the last run, at
    // index k * slots.
    std::vector<double> one(all.begin() + s * slots, all.begin() + (s + 1) * slots);
    // With sill 1 the model's covariance is the correlation, so the sill matrices can weight it
    // without counting a sill twice.
    one[kSlotSill] = 1.0;
    one.push_back(all[k * slots]);  // the distance code
    one.push_back(0.0);             // no nugget
    // Every one of these models has the same distance code, which is why the routines below check
    // the point columns against the first one alone.
    lmc.correlations.push_back(CovModel::from_params(one.data(), one.size()));
    lmc.sills.push_back(sills.slice(s));
  }
  return lmc;
}

void check_variables(const std::vector<int>& variables, std::size_t p, std::size_t rows,
                     const char* what) {
  // The length comes first, since the loop below indexes by row.
  if (variables.size() != rows)
    throw std::invalid_argument(std::string("the variables of ") + what + " must be one per row (" +
                                std::to_string(rows) + "), not " +
                                std::to_string(variables.size()));
  for (std::size_t i = 0; i < rows; ++i)
    if (variables[i] < 0 || static_cast<std::size_t>(variables[i]) >= p)
      throw std::invalid_argument(std::string("the variable of row ") + std::to_string(i + 1) +
                                  " of " + what + " must be from 1 to " + std::to_string(p));
}

void lmc_matrix_fill(const Coregionalisation& lmc, const arma::mat& x, const std::vector<int>& x_var,
                     const arma::mat& y, const std::vector<int>& y_var, bool symmetric, double* out,
                     const Poll& poll) {
  check_point_columns(lmc.correlations[0], x.n_cols, y.n_cols);
  check_variables(x_var, lmc.variables, x.n_rows, "x");
  check_variables(y_var, lmc.variables, y.n_rows, "y");
  // Only the number of rows is compared. That x and y hold the same observations in the same order
  // is up to the caller, because half of the matrix is copied and not computed.
  if (symmetric && (x.n_rows != y.n_rows))
    throw std::invalid_argument("a symmetric matrix needs the same observations in x and y");
  const std::size_t nX = x.n_rows, nY = y.n_rows, d = x.n_cols, k = lmc.correlations.size();
  if (nX == 0 || nY == 0) return;
  const double* xs = x.memptr();
  const double* ys = y.memptr();
  over_columns(nX, nY, k, d, 30.0, poll, [&](std::size_t j) {
    // In the symmetric case column j stops at the diagonal, so later columns cost more; the
    // dynamic schedule evens that out.
    const std::size_t rows = symmetric ? j + 1 : nY;
    for (std::size_t i = 0; i < rows; ++i)
      out[i + j * nY] = lmc_covariance(lmc, ys + i, nY, y_var[i], xs + j, nX, x_var[j], d);
  });
  // Runs after all columns are done, as it reads the upper triangle. With nY = 3, entry (2, 0) at
  // index 2 is copied from (0, 2) at index 6.
  if (symmetric)
    for (std::size_t j = 0; j < nX; ++j)
      for (std::size_t i = j + 1; i < nY; ++i) out[i + j * nY] = out[j + i * nY];
}

void lmc_gradient(const Coregionalisation& lmc, const arma::mat& points,
                  const std::vector<int>& var, const arma::mat& weights, arma::cube& sill_gradient,
                  arma::vec& range_gradient, arma::mat& nugget_gradient, const Poll& poll) {
  const std::size_t n = points.n_rows, d = points.n_cols, k = lmc.correlations.size();
  const std::size_t p = lmc.variables;
  check_point_columns(lmc.correlations[0], d, d);
  check_variables(var, p, n, "the points");
  if (weights.n_rows != n || weights.n_cols != n)
    throw std::invalid_argument("the weights must be n x n for the n observations, " +
                                std::to_string(n) + " x " + std::to_string(n));
  // The outputs are resized and cleared here, so earlier contents are lost and the blocks below
  // can add to them.
  sill_gradient.zeros(p, p, k);
  range_gradient.zeros(k);
  nugget_gradient.zeros(p, p);
  if (n == 0) return;
  const int threads = max_threads();
  // Column j has j + 1 pairs, about n / 2 on average, so that is the length used to size a block.
  const std::size_t per_block = columns_per_block(n / 2 + 1, k, d, threads);
  const double* xs = points.memptr();
  // each thread's sums, added up after every block in a fixed order so that
  // the result does not depend on the number of threads
  const std::size_t width = k * p * p + k + p * p;
  for (std::size_t begin = 0; begin < n; begin += per_block) {
    const std::size_t end = std::min(n, begin + per_block);
    // One column of sums per observation j, so no two iterations write to the same one. It holds
    // the k sill matrices, then the k ranges, then the nugget: for k = 2 and p = 2 these are
    // entries 0 to 7, 8 to 9 and 10 to 13.
    arma::mat columns(width, end - begin, arma::fill::zeros);
    const long long b = static_cast<long long>(begin), e = static_cast<long long>(end);
    const int team = team_size(double(e - b) * double(n) * double(k) * 40.0, double(1 << 20),
                               threads);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1)
    for (long long jj = b; jj < e; ++jj) {
      const std::size_t j = static_cast<std::size_t>(jj);
      double* sums = columns.colptr(j - begin);
      double gradient[kGradientSlots];
      const int bj = var[j];
      for (std::size_t i = 0; i <= j; ++i) {
        // the lower triangle twice, the diagonal once
        const double w = (i == j ? 1.0 : 2.0) * weights(i, j);
        // Pairs without weight skip the correlation, the costly part.
        if (w == 0.0) continue;
        const int ai = var[i];
        for (std::size_t s = 0; s < k; ++s) {
          const double rho =
              cov_between_gradient(lmc.correlations[s], xs + j, n, xs + i, n, d, gradient);
          // A pair goes to [ai, bj] alone, with its doubled weight. For W = 0.5, rho = 0.8 and
          // variables 0 and 1, entry [0, 1] gets 0.8 and [1, 0] nothing, so the derivative by a
          // shared off-diagonal sill is the sum of the two entries.
          sums[s * p * p + ai + bj * p] += w * rho;
          // The correlation's derivative by the range needs the sill as a factor, because the
          // model was built with sill 1.
          sums[k * p * p + s] += w * lmc.sills[s](ai, bj) * gradient[1];
        }
        // The covariance's derivative by the nugget is 1 where the sites coincide, which includes
        // the diagonal and repeated sites, and 0 elsewhere.
        if (same_point(xs + j, n, xs + i, n, d)) sums[k * p * p + k + ai + bj * p] += w;
      }
    }
    const arma::vec total = arma::sum(columns, 1);
    for (std::size_t s = 0; s < k; ++s)
      for (std::size_t c = 0; c < p * p; ++c) sill_gradient.slice(s)(c) += total(s * p * p + c);
    for (std::size_t s = 0; s < k; ++s) range_gradient(s) += total(k * p * p + s);
    for (std::size_t c = 0; c < p * p; ++c) nugget_gradient(c) += total(k * p * p + k + c);
    poll();
  }
}

void lmc_products(const Coregionalisation& lmc, const arma::mat& points,
                  const std::vector<int>& var, const arma::vec& v, arma::cube& correlation,
                  arma::mat& range, arma::mat& nugget, const Poll& poll) {
  const std::size_t n = points.n_rows, d = points.n_cols, k = lmc.correlations.size();
  const std::size_t p = lmc.variables;
  check_point_columns(lmc.correlations[0], d, d);
  check_variables(var, p, n, "the points");
  if (v.n_elem != n)
    throw std::invalid_argument("the vector must have one entry per observation, " +
                                std::to_string(n));
  correlation.zeros(n, p, k);
  range.zeros(n, k);
  nugget.zeros(n, p);
  if (n == 0) return;
  const double* xs = points.memptr();
  // Each row runs over all n observations, so a pair is evaluated twice, but a row depends on no
  // other and needs no adding up across threads.
  over_columns(n, n, k, d, 40.0, poll, [&](std::size_t i) {
    double gradient[kGradientSlots];
    // row i's sums held here and written once: rows of different threads
    // share cache lines
    std::vector<double> by_variable(p * (k + 1), 0.0), by_range(k, 0.0);
    const int ai = var[i];
    for (std::size_t j = 0; j < n; ++j) {
      const int bj = var[j];
      for (std::size_t s = 0; s < k; ++s) {
        const double rho =
            cov_between_gradient(lmc.correlations[s], xs + j, n, xs + i, n, d, gradient);
        // No sill is applied here, since this is the derivative by the sill. The last p entries of
        // by_variable are the nugget's: with p = 2 and k = 1, an observation of variable 1 at the
        // same site adds to entries 1 and 3.
        by_variable[s * p + bj] += rho * v[j];
        by_range[s] += lmc.sills[s](ai, bj) * gradient[1] * v[j];
      }
      if (same_point(xs + j, n, xs + i, n, d)) by_variable[k * p + bj] += v[j];
    }
    for (std::size_t s = 0; s < k; ++s) {
      range(i, s) = by_range[s];
      for (std::size_t b = 0; b < p; ++b) correlation(i, b, s) = by_variable[s * p + b];
    }
    for (std::size_t b = 0; b < p; ++b) nugget(i, b) = by_variable[k * p + b];
  });
}

void lmc_solve_lower(const arma::mat& L, arma::mat& B, const Poll& poll) {
  const arma::uword n = L.n_rows;
  if (L.n_cols != n || B.n_rows != n)
    throw std::invalid_argument("the factor must be n x n and the right-hand sides n x m, n = " +
                                std::to_string(n));
  const arma::uword width = 64;
  // Rounded up: 150 columns make 3 blocks of 64, 64 and 22. The columns are independent and L is
  // only read, so the blocks can run in any order.
  const long long blocks = static_cast<long long>((B.n_cols + width - 1) / width);
  const double flops = double(n) * double(n) * double(B.n_cols);
  over_threads(blocks, flops, [&](long long b) {
    const arma::uword first = static_cast<arma::uword>(b) * width;
    solve_lower(L, B, false, first, std::min(width, B.n_cols - first));
  }, poll);
}

// L is taken by value because it serves as the workspace; a caller who passes a named matrix keeps
// the factor.
arma::mat lmc_inverse(arma::mat L, const Poll& poll) {
  if (L.n_cols != L.n_rows) throw std::invalid_argument("the factor must be square");
  inverse_from_lower_tiled(L, poll);
  // Copies the lower triangle onto the upper, so whatever the upper one held before has no effect
  // on the result.
  return arma::symmatl(L);
}

}  // namespace tavo
