// The profiled likelihood of the ANOVA kernel with its analytic gradient, and
// the closed-form Sobol indices of the kriging mean.
#include "sobol.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "likelihood.h"
#include "parallel_region.h"
#include "tiled_cholesky.h"

namespace tavo {
namespace {

void check_shapes(const std::vector<AnovaInput>& inputs, const arma::mat& x, arma::uword values,
                  const char* what) {
  if (inputs.empty()) throw std::invalid_argument("the ANOVA kernel needs at least one input");
  for (arma::uword m = 0; m < inputs.size(); ++m) check_anova_input(inputs[m], m);
  if (x.n_cols != inputs.size()) {
    std::ostringstream message;
    message << "the points need one column per input (" << inputs.size() << "), not " << x.n_cols;
    throw std::invalid_argument(message.str());
  }
  if (values != x.n_rows) {
    std::ostringstream message;
    message << "the points and " << what << " differ in length (" << x.n_rows << " and " << values
            << ")";
    throw std::invalid_argument(message.str());
  }
}

// The integrals of every input at the points.
struct PointIntegrals {
  arma::mat integral, d_integral;
  arma::vec alpha, d_alpha;
};

PointIntegrals point_integrals(const std::vector<AnovaInput>& inputs, const arma::mat& x) {
  const arma::uword d = inputs.size();
  PointIntegrals p{arma::mat(x.n_rows, d), arma::mat(x.n_rows, d), arma::vec(d), arma::vec(d)};
  for (arma::uword m = 0; m < d; ++m) {
    const KernelIntegrals k = kernel_integrals(inputs[m], x.col(m), false);
    p.integral.col(m) = k.integral;
    p.d_integral.col(m) = k.d_integral;
    p.alpha(m) = k.alpha;
    p.d_alpha(m) = k.d_alpha;
  }
  return p;
}

// C^-1 from its lower Cholesky factor, both triangles filled.
arma::mat inverse_from_factor(arma::mat factor) {
  if (!inverse_from_lower(factor))
    throw std::runtime_error("the covariance matrix is not positive definite");
  return arma::symmatl(factor);
}

}  // namespace

AnovaLikelihood anova_likelihood(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                                 const arma::vec& y, double nugget, bool gradient, bool details,
                                 const std::function<void()>& poll) {
  check_shapes(inputs, x, y.n_elem, "the responses");
  if (!(std::isfinite(nugget) && nugget >= 0))
    throw std::invalid_argument("the nugget must be one non-negative finite number");
  const arma::uword n = x.n_rows, d = inputs.size();
  if (n == 0) throw std::invalid_argument("the likelihood needs at least one point");
  AnovaLikelihood out;
  arma::mat C = anova_kernel_matrix(inputs, x, x, true, poll);
  out.nugget = nugget * arma::mean(C.diag());
  C.diag() += out.nugget;
  const arma::mat ones(n, 1, arma::fill::ones);
  LikelihoodTerms terms;
  try {
    terms = likelihood_terms(C, y, ones);
  } catch (std::runtime_error&) {
    return out;  // not positive definite: the caller chooses what to do
  }
  out.positive_definite = true;
  out.rcond = terms.rcond;
  out.beta = terms.beta(0);
  out.sigma2 = terms.quad / n;
  out.value = n * std::log(out.sigma2) + terms.log_det;
  if (!gradient && !details) return out;

  arma::vec v = y - out.beta;  // C^-1 r by the two triangular solves
  solve_lower(C, v, false);
  solve_lower(C, v, true);
  poll();
  const arma::mat inverse = inverse_from_factor(C);
  poll();
  if (details) {
    out.weights = v;
    out.loo = v / inverse.diag();
  }
  if (!gradient) return out;

  // d value = tr(C^-1 dC) - v' dC v / sigma2, summed over the pairs i <= j.
  const PointIntegrals p = point_integrals(inputs, x);
  const double scale = 1.0 / out.sigma2;
  const long long nn = static_cast<long long>(n);
  // Column j's sums go to column j of `sums` (gradient, then the diagonal's
  // trace), added up in order afterwards: the same result for any threads.
  arma::mat sums(4 * d, n, arma::fill::zeros);
  const int threads = anova_threads(double(n) * n * d);
  RegionFailure failure;  // a scratch allocation that fails, rethrown after the region
#pragma omp parallel num_threads(threads) default(none) \
    shared(inputs, x, p, inverse, v, sums, failure) firstprivate(nn, d, scale)
  {
    std::vector<double> g, dg, f, before, after;
    failure.run([&] {
      g.resize(d);
      dg.resize(d);
      f.resize(d);
      before.resize(d + 1);
      after.resize(d + 1);
    });
#pragma omp for schedule(dynamic, 4)
    for (long long jj = 0; jj < nn; ++jj) {
      if (failure.failed()) continue;
      const arma::uword j = static_cast<arma::uword>(jj);
      double* my_grad = sums.colptr(j);
      double* my_trace = my_grad + 2 * d;
      for (arma::uword i = 0; i <= j; ++i) {
        for (arma::uword m = 0; m < d; ++m) {
          const AnovaInput& in = inputs[m];
          g[m] = zero_mean_kernel(in, x(i, m), x(j, m), p.integral(i, m), p.integral(j, m),
                                  p.alpha(m));
          dg[m] = zero_mean_kernel_dlog(in, x(i, m), x(j, m), p.integral(i, m), p.integral(j, m),
                                        p.d_integral(i, m), p.d_integral(j, m), p.alpha(m),
                                        p.d_alpha(m));
          f[m] = 1.0 + in.weight * g[m];
        }
        // products of the other factors, without dividing by a factor that may be 0
        before[0] = 1.0;
        for (arma::uword m = 0; m < d; ++m) before[m + 1] = before[m] * f[m];
        after[d] = 1.0;
        for (arma::uword m = d; m-- > 0;) after[m] = after[m + 1] * f[m];
        const double c =
            (i == j ? 1.0 : 2.0) * (inverse(i, j) - scale * v(i) * v(j));
        for (arma::uword m = 0; m < d; ++m) {
          const double others = before[m] * after[m + 1] * inputs[m].weight;
          const double d_range = others * dg[m], d_weight = others * g[m];
          my_grad[m] += c * d_range;
          my_grad[d + m] += c * d_weight;
          if (i == j) {
            my_trace[m] += d_range;
            my_trace[d + m] += d_weight;
          }
        }
      }
    }
  }
  failure.rethrow();
  const arma::vec summed = arma::sum(sums, 1);
  const arma::vec grad = summed.head(2 * d), trace = summed.tail(2 * d);
  // the nugget follows the mean of the diagonal
  const double nugget_term =
      nugget / n * (arma::trace(inverse) - scale * arma::dot(v, v));
  out.gradient = grad + nugget_term * trace;
  return out;
}

SobolIndices sobol_indices(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                           const arma::vec& w, const std::function<void()>& poll) {
  check_shapes(inputs, x, w.n_elem, "the weights");
  const arma::uword n = x.n_rows, d = inputs.size();
  std::vector<arma::mat> a(d);
  for (arma::uword m = 0; m < d; ++m) {
    a[m] = centred_product_means(inputs[m], x.col(m)) * (inputs[m].weight * inputs[m].weight);
    poll();
  }
  // Sums over all pairs (i, j) of w_i w_j times the entrywise terms.
  // Column j's sums (variance, first, total, second) go to column j of `sums`,
  // added up in order afterwards: the same result for any threads.
  const arma::uword rows = 1 + 2 * d + d * d;
  arma::mat sums(rows, n, arma::fill::zeros);
  const long long nn = static_cast<long long>(n);
  const int threads = anova_threads(0.5 * double(n) * n * d * d);
  RegionFailure failure;  // a scratch allocation that fails, rethrown after the region
#pragma omp parallel num_threads(threads) default(none) shared(a, w, sums, failure) \
    firstprivate(nn, d)
  {
    std::vector<double> am, before, after;
    failure.run([&] {
      am.resize(d);
      before.resize(d + 1);
      after.resize(d + 1);
    });
#pragma omp for schedule(dynamic, 4)
    for (long long jj = 0; jj < nn; ++jj) {
      if (failure.failed()) continue;
      const arma::uword j = static_cast<arma::uword>(jj);
      double* my_variance = sums.colptr(j);
      double* my_first = my_variance + 1;
      double* my_total = my_first + d;
      double* my_second = my_total + d;  // d x d, column-major
      for (arma::uword i = 0; i <= j; ++i) {
        const double ww = (i == j ? 1.0 : 2.0) * w(i) * w(j);
        double q = 0;
        for (arma::uword m = 0; m < d; ++m) {
          am[m] = a[m](i, j);
          q = q * (1.0 + am[m]) + am[m];
        }
        before[0] = 1.0;
        for (arma::uword m = 0; m < d; ++m) before[m + 1] = before[m] * (1.0 + am[m]);
        after[d] = 1.0;
        for (arma::uword m = d; m-- > 0;) after[m] = after[m + 1] * (1.0 + am[m]);
        *my_variance += ww * q;
        for (arma::uword m = 0; m < d; ++m) {
          my_first[m] += ww * am[m];
          my_total[m] += ww * am[m] * before[m] * after[m + 1];
          for (arma::uword k = m + 1; k < d; ++k) my_second[m + k * d] += ww * am[m] * am[k];
        }
      }
    }
  }
  failure.rethrow();
  const arma::vec summed = arma::sum(sums, 1);
  const double variance = summed(0);
  const arma::vec first = summed.subvec(1, d), total = summed.subvec(d + 1, 2 * d);
  const arma::mat second = arma::reshape(summed.tail(d * d), d, d);
  SobolIndices out;
  out.variance = variance;
  out.first = first / variance;
  out.total = total / variance;
  out.second = arma::symmatu(second) / variance;
  out.second.diag().zeros();
  return out;
}

}  // namespace tavo
