// One evaluation of the likelihood terms: the covariance assembled natively
// and factorised once; R composes the ML or REML log-likelihood from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fit.h"

namespace tavo {

LikelihoodEvaluation likelihood_at(const CovModel& model, const arma::mat& points,
                                   const arma::vec& y, const arma::mat& F, const Poll& poll) {
  const arma::uword n = points.n_rows;
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  arma::mat C(n, n);
  cov_matrix_fill(model, points, points, true, C.memptr(), poll);
  LikelihoodEvaluation out;
  // A failed factorisation is an answer here (the caller reports it in the
  // user's terms, or steps away from it while optimising), not an error.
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

namespace {

// The derivative of the covariance between two points in one direction of a
// model parameter: central differences of models a step either side, or one
// side where the other leaves the parameter's domain.
struct PairDerivative {
  CovModel plus, minus;
  double step = 1;  // the distance between the two models' parameter values
};

PairDerivative pair_derivative(const arma::vec& params, int index) {
  if (index != kParRange && index != kParSmoothness && index != kParAngle && index != kParRatio)
    throw std::invalid_argument("likelihood: direction " + std::to_string(index) +
                                " is none of the range, smoothness, anisotropy angle or ratio");
  const double value = params[index];
  const double h = index == kParAngle ? 1e-4 : 1e-5 * std::max(std::fabs(value), 1e-8);
  arma::vec up = params, down = params;
  up[index] = value + h;
  down[index] = value - h;
  PairDerivative d;
  d.step = 2 * h;
  if (index == kParRatio && value + h > 1) {
    up[index] = value;
    d.step = h;
  }
  d.plus = CovModel::from_params(up.memptr(), up.n_elem);
  d.minus = CovModel::from_params(down.memptr(), down.n_elem);
  return d;
}

}  // namespace

LikelihoodDerivatives likelihood_derivatives(const arma::vec& params, const arma::mat& points,
                                             const arma::vec& y, const arma::mat& F,
                                             const std::vector<int>& directions, bool reml,
                                             bool fisher, const Poll& poll) {
  const CovModel model = CovModel::from_params(params.memptr(), params.n_elem);
  const arma::uword n = points.n_rows, p = F.n_cols, d = points.n_cols;
  const std::size_t k = directions.size();
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  check_point_columns(model, d, d);
  LikelihoodDerivatives out;
  arma::mat C(n, n);
  cov_matrix_fill(model, points, points, true, C.memptr(), poll);
  if (!C.is_finite()) {
    out.evaluation.positive_definite = false;
    return out;
  }
  try {
    out.evaluation.terms = likelihood_terms(C, y, F, poll);
  } catch (std::runtime_error& e) {
    if (std::strcmp(e.what(), "the covariance matrix is not positive definite") != 0) throw;
    out.evaluation.positive_definite = false;
    return out;
  }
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

  std::vector<PairDerivative> derivative(k);
  for (std::size_t l = 0; l < k; ++l)
    if (directions[l] >= 0) derivative[l] = pair_derivative(params, directions[l]);
  const double* xs = points.memptr();
  auto direction_value = [&](std::size_t l, arma::uword i, arma::uword j) {
    switch (directions[l]) {
      case kDirectionIdentity:
        return i == j ? 1.0 : 0.0;
      case kDirectionCorrelation:
        return cov_between(model, xs + i, n, xs + j, n, d);
      default: {
        const PairDerivative& pd = derivative[l];
        return (cov_between(pd.plus, xs + i, n, xs + j, n, d) -
                cov_between(pd.minus, xs + i, n, xs + j, n, d)) / pd.step;
      }
    }
  };

  // one pass over the pairs i >= j; sums per column, added in order, so that
  // the result does not depend on the threads
  arma::mat trace_by_column(k, n, arma::fill::zeros), quad_by_column(k, n, arma::fill::zeros);
  const long long column_blocks = static_cast<long long>((n + 31) / 32);
  // some 50 flops a covariance, two per derivative
  const double pair_flops = 0.5 * double(n) * double(n) * 50.0 * double(2 * k + 1);
  over_threads(column_blocks, pair_flops, [&](long long b) {
    const arma::uword first = static_cast<arma::uword>(b) * 32, last = std::min(n, first + 32);
    std::vector<double> value(k);
    for (arma::uword j = first; j < last; ++j) {
      for (arma::uword i = j; i < n; ++i) {
        double pij = Vinv(i, j);
        if (reml && p > 0) {
          const double *bi = Bt.colptr(i), *bj = Bt.colptr(j);
          for (arma::uword c = 0; c < p; ++c) pij -= bi[c] * bj[c];
        }
        const double twice = i == j ? 1.0 : 2.0;
        for (std::size_t l = 0; l < k; ++l) {
          value[l] = direction_value(l, i, j);
          trace_by_column(l, j) += twice * pij * value[l];
          quad_by_column(l, j) += twice * a[i] * a[j] * value[l];
        }
      }
    }
  }, poll);
  out.trace = arma::sum(trace_by_column, 1);
  out.quad = arma::sum(quad_by_column, 1);
  if (!fisher) return out;

  // the full P, then W_k = P D_k and tr(W_k W_l)
  arma::mat P = arma::symmatl(Vinv);
  if (reml && p > 0) P -= B * B.t();
  std::vector<arma::mat> W(k);
  for (std::size_t l = 0; l < k; ++l) {
    arma::mat Dl(n, n);
    over_threads(column_blocks, pair_flops / double(k), [&](long long b) {
      const arma::uword first = static_cast<arma::uword>(b) * 32, last = std::min(n, first + 32);
      for (arma::uword j = first; j < last; ++j)
        for (arma::uword i = j; i < n; ++i) Dl(i, j) = Dl(j, i) = direction_value(l, i, j);
    }, poll);
    product_tiled(P, Dl, W[l], poll);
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
