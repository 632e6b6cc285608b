// One evaluation of the likelihood terms: the covariance assembled natively
// and factorised once; R composes the ML or REML log-likelihood from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fit.h"
#include "tiled_cholesky.h"

namespace tavo {

namespace {

// C (n x n) assembled from the model and overwritten by its factor; the
// terms. A failed factorisation is an answer here (the caller reports it in
// the user's terms, or steps away from it while optimising), not an error.
LikelihoodEvaluation factorised(const CovModel& model, const arma::mat& points,
                                const arma::vec& y, const arma::mat& F, arma::mat& C,
                                const Poll& poll) {
  cov_matrix_fill(model, points, points, true, C.memptr(), poll);
  LikelihoodEvaluation out;
  if (!C.is_finite()) {
    out.positive_definite = false;
    return out;
  }
  try {
    out.terms = likelihood_terms(C, y, F, poll);
  } catch (std::runtime_error& e) {
    if (std::strcmp(e.what(), "the covariance matrix is not positive definite") != 0) throw;
    out.positive_definite = false;
  }
  return out;
}

}  // namespace

LikelihoodEvaluation likelihood_at(const CovModel& model, const arma::mat& points,
                                   const arma::vec& y, const arma::mat& F, const Poll& poll) {
  const arma::uword n = points.n_rows;
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  arma::mat C(n, n);
  return factorised(model, points, y, F, C, poll);
}

LikelihoodDerivatives likelihood_derivatives(const CovModel& model, const arma::mat& points,
                                             const arma::vec& y, const arma::mat& F,
                                             const std::vector<int>& directions, bool reml,
                                             Information information, const Poll& poll) {
  const arma::uword n = points.n_rows, p = F.n_cols, d = points.n_cols;
  const std::size_t k = directions.size();
  const std::size_t parameters = cov_parameter_names(model).size();
  const int nugget = static_cast<int>(parameters) - 1;
  for (int direction : directions)
    if (direction < 0 || direction > nugget)
      throw std::invalid_argument("likelihood: the model has no parameter " +
                                  std::to_string(direction + 1) + " (it has " +
                                  std::to_string(parameters) + ")");
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  check_point_columns(model, d, d);
  LikelihoodDerivatives out;
  arma::mat C(n, n);
  out.evaluation = factorised(model, points, y, F, C, poll);
  if (!out.evaluation.positive_definite) return out;
  const arma::mat& L = C;
  // a = V^-1 (y - F beta) = P y
  arma::vec a = y;
  if (p > 0) a -= F * out.evaluation.terms.beta;
  solve_lower(L, a, false);
  solve_lower(L, a, true);
  // B with B B' = V^-1 F M^-1 F' V^-1, M = F' V^-1 F: the part of P that the
  // trend's estimation takes away (REML only)
  arma::mat B, Bt;
  if (reml && p > 0) {
    arma::mat Q = F;
    solve_lower(L, Q, false, 0, p);
    arma::mat M = Q.t() * Q;
    solve_lower(L, Q, true, 0, p);  // V^-1 F
    if (!cholesky_lower(M))
      throw std::runtime_error("the trend columns are linearly dependent at the data points");
    Bt = Q.t();
    solve_lower(M, Bt, false, 0, n);  // M's factor^-1 F' V^-1
    B = Bt.t();
  }
  inverse_from_lower_tiled(C, poll);  // C now holds V^-1, lower triangle
  const arma::mat& Vinv = C;

  const double* xs = points.memptr();
  // the derivatives of the covariance of the points i and j in the
  // directions asked for, from the catalogue's gradient (`gradient` holds
  // parameters - 1 numbers); the nugget's is the identity
  auto pair_values = [&](arma::uword i, arma::uword j, double* gradient, double* value) {
    cov_between_gradient(model, xs + i, n, xs + j, n, d, gradient);
    for (std::size_t l = 0; l < k; ++l)
      value[l] = directions[l] == nugget ? (i == j ? 1.0 : 0.0) : gradient[directions[l]];
  };

  // one pass over the pairs i >= j; sums per column, added in order, so that
  // the result does not depend on the threads
  arma::mat trace_by_column(k, n, arma::fill::zeros), quad_by_column(k, n, arma::fill::zeros);
  const long long column_blocks = static_cast<long long>((n + 31) / 32);
  const double pair_flops = 0.5 * double(n) * double(n) * 60.0 * double(parameters);
  over_threads(column_blocks, pair_flops, [&](long long b) {
    const arma::uword first = static_cast<arma::uword>(b) * 32, last = std::min(n, first + 32);
    std::vector<double> gradient(parameters), value(k);
    for (arma::uword j = first; j < last; ++j) {
      for (arma::uword i = j; i < n; ++i) {
        double pij = Vinv(i, j);
        if (reml && p > 0) {
          const double *bi = Bt.colptr(i), *bj = Bt.colptr(j);
          for (arma::uword c = 0; c < p; ++c) pij -= bi[c] * bj[c];
        }
        const double twice = i == j ? 1.0 : 2.0;
        pair_values(i, j, gradient.data(), value.data());
        for (std::size_t l = 0; l < k; ++l) {
          trace_by_column(l, j) += twice * pij * value[l];
          quad_by_column(l, j) += twice * a[i] * a[j] * value[l];
        }
      }
    }
  }, poll);
  out.trace = arma::sum(trace_by_column, 1);
  out.quad = arma::sum(quad_by_column, 1);
  if (information == Information::none) return out;

  // P x for the symmetric P, from the lower triangle of V^-1 and B
  auto apply_p = [&](const arma::vec& x) {
    arma::vec out_x = arma::symmatl(Vinv) * x;
    if (reml && p > 0) out_x -= B * (Bt * x);
    return out_x;
  };
  if (information == Information::average) {
    // b_k = D_k a, row by row over every j (each pair met twice, so that
    // every sum runs in one order whatever the threads); then b_k' P b_l
    arma::mat b(n, k, arma::fill::zeros);
    const long long row_blocks = column_blocks;
    over_threads(row_blocks, 2 * pair_flops, [&](long long blk) {
      const arma::uword first = static_cast<arma::uword>(blk) * 32, last = std::min(n, first + 32);
      std::vector<double> gradient(parameters), value(k);
      for (arma::uword i = first; i < last; ++i)
        for (arma::uword j = 0; j < n; ++j) {
          pair_values(std::max(i, j), std::min(i, j), gradient.data(), value.data());
          for (std::size_t l = 0; l < k; ++l) b(i, l) += value[l] * a[j];
        }
    }, poll);
    arma::mat Pb(n, k);
    for (std::size_t l = 0; l < k; ++l) Pb.col(l) = apply_p(b.col(l));
    out.fisher = b.t() * Pb;
    out.fisher = (out.fisher + out.fisher.t()) / 2;
    return out;
  }

  // the full P, then W_l = P D_l and tr(W_l W_m)
  (void)apply_p;
  arma::mat P = arma::symmatl(Vinv);
  if (reml && p > 0) P -= B * B.t();
  std::vector<arma::mat> D(k, arma::mat(n, n));
  over_threads(column_blocks, pair_flops, [&](long long b) {
    const arma::uword first = static_cast<arma::uword>(b) * 32, last = std::min(n, first + 32);
    std::vector<double> gradient(parameters), value(k);
    for (arma::uword j = first; j < last; ++j)
      for (arma::uword i = j; i < n; ++i) {
        pair_values(i, j, gradient.data(), value.data());
        for (std::size_t l = 0; l < k; ++l) D[l](i, j) = D[l](j, i) = value[l];
      }
  }, poll);
  std::vector<arma::mat> W(k);
  for (std::size_t l = 0; l < k; ++l) {
    product_tiled(P, D[l], W[l], poll);
    D[l].reset();
  }
  out.fisher.set_size(k, k);
  for (std::size_t l = 0; l < k; ++l)
    for (std::size_t m = l; m < k; ++m) {
      // tr(W_l W_m) = sum_ij W_l(i, j) W_m(j, i)
      double s = 0;
      for (arma::uword j = 0; j < n; ++j)
        for (arma::uword i = 0; i < n; ++i) s += W[l](i, j) * W[m](j, i);
      out.fisher(l, m) = out.fisher(m, l) = s;
    }
  return out;
}

}  // namespace tavo
