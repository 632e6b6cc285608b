// One evaluation of the likelihood terms: the covariance assembled natively
// and factorised once; R composes the ML or REML log-likelihood from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

void check_directions(const CovModel& model, const std::vector<int>& directions) {
  const std::size_t parameters = cov_parameter_names(model).size();
  const int nugget = static_cast<int>(parameters) - 1;
  for (int direction : directions)
    if (direction < 0 || direction > nugget)
      throw std::invalid_argument("likelihood: the model has no parameter " +
                                  std::to_string(direction + 1) + " (it has " +
                                  std::to_string(parameters) + ")");
}

// a = V^-1 (y - F beta) = P y, from the factor L of V.
arma::vec projected_data(const arma::mat& L, const arma::vec& y, const arma::mat& F,
                         const arma::vec& beta) {
  arma::vec a = y;
  if (F.n_cols > 0) a -= F * beta;
  solve_lower(L, a, false);
  solve_lower(L, a, true);
  return a;
}

// B' (p x n) with B B' = V^-1 F M^-1 F' V^-1, M = F' V^-1 F: the part of P
// that the trend's estimation takes away (REML), from the factor L of V.
arma::mat trend_part(const arma::mat& L, const arma::mat& F) {
  const arma::uword n = L.n_rows, p = F.n_cols;
  arma::mat Q = F;
  solve_lower(L, Q, false, 0, p);
  arma::mat M = Q.t() * Q;
  solve_lower(L, Q, true, 0, p);  // V^-1 F
  if (!cholesky_lower(M))
    throw std::runtime_error("the trend columns are linearly dependent at the data points");
  arma::mat Bt = Q.t();
  solve_lower(M, Bt, false, 0, n);  // M's factor^-1 F' V^-1
  return Bt;
}

// P = V^-1 - B B' (REML with a trend), else V^-1, from the lower triangle
// of V^-1 (held by the caller's matrix, once inverted) and B'.
class Projection {
 public:
  explicit Projection(const arma::mat& inverse) : Vinv_(inverse) {}
  void set_trend(arma::mat Bt) {
    Bt_ = std::move(Bt);
    B_ = Bt_.t();
    trend_ = true;
  }

  // P(i, j) for i >= j
  double at(arma::uword i, arma::uword j) const {
    double pij = Vinv_(i, j);
    if (trend_) {
      const double *bi = Bt_.colptr(i), *bj = Bt_.colptr(j);
      for (arma::uword c = 0; c < Bt_.n_rows; ++c) pij -= bi[c] * bj[c];
    }
    return pij;
  }
  // P X, from the lower triangle of V^-1 without forming the whole
  arma::mat times(const arma::mat& X) const {
    arma::mat out_x(X.n_rows, X.n_cols);
    symmetric_times(Vinv_, X, out_x);
    if (trend_) out_x -= B_ * (Bt_ * X);
    return out_x;
  }
  arma::mat full() const {
    arma::mat P = arma::symmatl(Vinv_);
    if (trend_) P -= B_ * B_.t();
    return P;
  }

 private:
  const arma::mat& Vinv_;
  arma::mat B_, Bt_;
  bool trend_ = false;
};

// The derivatives of the covariance of the points i and j in the directions
// asked for, from the catalogue's gradient; the nugget's is the identity.
// The pairs are visited in blocks of 32 columns (or rows), a block a task.
class PairDerivatives {
 public:
  PairDerivatives(const CovModel& model, const arma::mat& points,
                  const std::vector<int>& directions)
      : model_(model), xs_(points.memptr()), n_(points.n_rows), d_(points.n_cols),
        directions_(directions), parameters_(cov_parameter_names(model).size()),
        nugget_(static_cast<int>(parameters_) - 1) {}

  arma::uword points() const { return n_; }
  std::size_t count() const { return directions_.size(); }
  std::size_t parameters() const { return parameters_; }
  long long blocks() const { return static_cast<long long>((n_ + 31) / 32); }
  // the points of block b: [first, last)
  arma::uword first(long long b) const { return static_cast<arma::uword>(b) * 32; }
  arma::uword last(long long b) const { return std::min(n_, first(b) + 32); }
  // the work of one pass over the pairs i >= j
  double pass_flops() const { return 0.5 * double(n_) * double(n_) * 60.0 * double(parameters_); }

  // value[l] for direction l; `gradient` holds parameters() - 1 numbers
  void at(arma::uword i, arma::uword j, double* gradient, double* value) const {
    cov_between_gradient(model_, xs_ + i, n_, xs_ + j, n_, d_, gradient);
    for (std::size_t l = 0; l < directions_.size(); ++l)
      value[l] = directions_[l] == nugget_ ? (i == j ? 1.0 : 0.0) : gradient[directions_[l]];
  }

 private:
  const CovModel& model_;
  const double* xs_;
  arma::uword n_, d_;
  const std::vector<int>& directions_;
  std::size_t parameters_;
  int nugget_;
};

// tr(P D_k) and a' D_k a in one pass over the pairs i >= j; sums per column,
// added in order, so that the result does not depend on the threads. With
// `b` (n x k), the same pass gathers b_k = D_k a for the average
// information: each block of columns its own share of the rows from its
// first on, the shares added in block order.
void add_traces_and_quads(const PairDerivatives& pairs, const Projection& P, const arma::vec& a,
                          const Poll& poll, LikelihoodDerivatives& out, arma::mat* b = nullptr) {
  const arma::uword n = pairs.points();
  const std::size_t k = pairs.count();
  arma::mat trace_by_column(k, n, arma::fill::zeros), quad_by_column(k, n, arma::fill::zeros);
  std::vector<arma::mat> shares(b ? pairs.blocks() : 0);
  over_threads(pairs.blocks(), pairs.pass_flops(), [&](long long blk) {
    std::vector<double> gradient(pairs.parameters()), value(k);
    const arma::uword first = pairs.first(blk);
    double* share = nullptr;
    if (b) {
      shares[blk].zeros(n - first, k);
      share = shares[blk].memptr();
    }
    const arma::uword rows = n - first;
    for (arma::uword j = first; j < pairs.last(blk); ++j) {
      for (arma::uword i = j; i < n; ++i) {
        const double pij = P.at(i, j);
        const double twice = i == j ? 1.0 : 2.0;
        pairs.at(i, j, gradient.data(), value.data());
        for (std::size_t l = 0; l < k; ++l) {
          trace_by_column(l, j) += twice * pij * value[l];
          quad_by_column(l, j) += twice * a[i] * a[j] * value[l];
        }
        if (share) {
          for (std::size_t l = 0; l < k; ++l) {
            share[l * rows + (i - first)] += value[l] * a[j];
            if (i != j) share[l * rows + (j - first)] += value[l] * a[i];
          }
        }
      }
    }
  }, poll);
  out.trace = arma::sum(trace_by_column, 1);
  out.quad = arma::sum(quad_by_column, 1);
  if (!b) return;
  b->zeros(n, k);
  for (long long blk = 0; blk < pairs.blocks(); ++blk) {
    const arma::uword first = pairs.first(blk);
    b->rows(first, n - 1) += shares[blk];
    shares[blk].reset();
  }
}

// b_k' P b_l with b_k = D_k a (from add_traces_and_quads).
arma::mat average_information(const Projection& P, const arma::mat& b) {
  arma::mat fisher = b.t() * P.times(b);
  fisher = (fisher + fisher.t()) / 2;
  return fisher;
}

// tr(W_l W_m) with W_l = P D_l, from the full P.
arma::mat expected_information(const PairDerivatives& pairs, const Projection& projection,
                               const Poll& poll) {
  const arma::uword n = pairs.points();
  const std::size_t k = pairs.count();
  const arma::mat P = projection.full();
  std::vector<arma::mat> D(k, arma::mat(n, n));
  over_threads(pairs.blocks(), pairs.pass_flops(), [&](long long b) {
    std::vector<double> gradient(pairs.parameters()), value(k);
    for (arma::uword j = pairs.first(b); j < pairs.last(b); ++j)
      for (arma::uword i = j; i < n; ++i) {
        pairs.at(i, j, gradient.data(), value.data());
        for (std::size_t l = 0; l < k; ++l) D[l](i, j) = D[l](j, i) = value[l];
      }
  }, poll);
  std::vector<arma::mat> W(k);
  for (std::size_t l = 0; l < k; ++l) {
    product_tiled(P, D[l], W[l], poll);
    D[l].reset();
  }
  arma::mat fisher(k, k);
  for (std::size_t l = 0; l < k; ++l)
    for (std::size_t m = l; m < k; ++m) {
      // tr(W_l W_m) = sum_ij W_l(i, j) W_m(j, i)
      double s = 0;
      for (arma::uword j = 0; j < n; ++j)
        for (arma::uword i = 0; i < n; ++i) s += W[l](i, j) * W[m](j, i);
      fisher(l, m) = fisher(m, l) = s;
    }
  return fisher;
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
  check_directions(model, directions);
  if (y.n_elem != n || F.n_rows != n)
    throw std::invalid_argument("likelihood: the points, values and trend rows differ in number");
  check_point_columns(model, d, d);
  LikelihoodDerivatives out;
  arma::mat C(n, n);
  out.evaluation = factorised(model, points, y, F, C, poll);
  if (!out.evaluation.positive_definite) return out;
  const arma::vec a = projected_data(C, y, F, out.evaluation.terms.beta);
  Projection projection(C);
  if (reml && p > 0) projection.set_trend(trend_part(C, F));
  inverse_from_lower_tiled(C, poll);  // C now holds V^-1, lower triangle

  const PairDerivatives pairs(model, points, directions);
  arma::mat b;
  add_traces_and_quads(pairs, projection, a, poll, out,
                       information == Information::average ? &b : nullptr);
  switch (information) {
    case Information::none:
      break;
    case Information::average:
      out.fisher = average_information(projection, b);
      break;
    case Information::expected:
      out.fisher = expected_information(pairs, projection, poll);
      break;
  }
  return out;
}

}  // namespace tavo
