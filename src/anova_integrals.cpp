// One-dimensional kernel integrals in closed form or by Gauss-Legendre, the
// means of products of zero-mean kernels, and the weighted ANOVA kernel matrix.
#include "anova_integrals.h"

#include "linalg_checks.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavo {
namespace {

// Gauss-Legendre, 8 nodes on [-1, 1]: exact for polynomials of degree 15.
constexpr int kNodes = 8;
constexpr double kGLNode[kNodes] = {-0.9602898564975362316835609, -0.7966664774136267395915539,
                                    -0.5255324099163289858177390, -0.1834346424956498049394761,
                                    0.1834346424956498049394761,  0.5255324099163289858177390,
                                    0.7966664774136267395915539,  0.9602898564975362316835609};
// The weights sum to 2, the length of [-1, 1], so callers scale them by half the panel width. Node
// k and weight k belong together, and both tables must keep the same order.
constexpr double kGLWeight[kNodes] = {0.1012285362903762591525314, 0.2223810344533744705443560,
                                      0.3137066458778872873379622, 0.3626837833783619829651504,
                                      0.3626837833783619829651504, 0.3137066458778872873379622,
                                      0.2223810344533744705443560, 0.1012285362903762591525314};
constexpr int kPanels = 25;
constexpr double kSqrtPi = 1.7724538509055160272981675;

// integral_lo^hi f on kPanels equal panels.
template <typename F>
double gauss_legendre(F&& f, double lo, double hi) {
  // An empty range gives width 0 and so a sum of exactly 0; phi_signed() meets this case at a
  // point lying on an end of the interval.
  const double width = (hi - lo) / kPanels;
  double sum = 0.0;
  for (int p = 0; p < kPanels; ++p) {
    const double mid = lo + (p + 0.5) * width, half = 0.5 * width;
    double panel = 0.0;
    for (int k = 0; k < kNodes; ++k) panel += kGLWeight[k] * f(mid + half * kGLNode[k]);
    sum += panel * half;
  }
  return sum;
}

// Phi(z) = integral_0^z kappa, z >= 0.
double phi_closed(AnovaKernel kernel, double z) {
  const double e = std::exp(-z);
  switch (kernel) {
    case AnovaKernel::gaussian:
      return 0.5 * kSqrtPi * std::erf(z);
    case AnovaKernel::exponential:
      // expm1 keeps the digits that 1 - exp(-z) would lose for small z.
      return -std::expm1(-z);
    case AnovaKernel::matern3_2:
      return 2.0 - (2.0 + z) * e;
    case AnovaKernel::matern5_2:
      return (8.0 - (8.0 + z * (5.0 + z)) * e) / 3.0;
  }
  // Reached only by a value outside the four enumerators; the NaN then carries through the sums
  // and products instead of raising an error.
  return NAN;
}

// Psi(Z) = integral_0^Z Phi, Z >= 0. Below Z = 1 the closed forms lose digits
// to cancellation; the quadrature of integral_0^Z (Z - u) kappa(u) du does not.
double psi(AnovaKernel kernel, double z, bool quadrature) {
  // The integrand comes from swapping the order of the double integral. Psi(z) is near z^2 / 2 for
  // small z: at z = 0.001 the matern3_2 form below would subtract terms near 3 to leave about
  // 5e-7, losing some seven digits.
  if (quadrature || z < 1.0)
    return gauss_legendre([&](double u) { return (z - u) * anova_kappa(kernel, u); }, 0.0, z);
  const double e = std::exp(-z);
  switch (kernel) {
    case AnovaKernel::gaussian:
      return 0.5 * kSqrtPi * z * std::erf(z) + 0.5 * std::expm1(-z * z);
    case AnovaKernel::exponential:
      return z + std::expm1(-z);
    case AnovaKernel::matern3_2:
      return 2.0 * z - 3.0 + (3.0 + z) * e;
    case AnovaKernel::matern5_2:
      return (8.0 * z - 15.0 + (15.0 + z * (7.0 + z)) * e) / 3.0;
  }
  return NAN;
}

// 2 Psi(Z) - Z Phi(Z) = integral_0^Z (Z - 2u) kappa(u) du: l^2 times it is the
// derivative of alpha / 2 in log l.
double psi_dlog(AnovaKernel kernel, double z) {
  // For small z both 2 Psi(z) and z Phi(z) approach z^2, so their difference cancels even more
  // strongly than Psi itself. From z = 1 on, the call to psi() below takes its closed form.
  if (z < 1.0)
    return gauss_legendre([&](double u) { return (z - 2.0 * u) * anova_kappa(kernel, u); }, 0.0,
                          z);
  return 2.0 * psi(kernel, z, false) - z * phi_closed(kernel, z);
}

// Phi extended as an odd function, so that l (Phi((x - a)/l) + Phi((b - x)/l))
// is the integral over [a, b] for points outside the interval too.
double phi_signed(AnovaKernel kernel, double z, bool quadrature) {
  const double s = std::fabs(z);
  const double value =
      quadrature ? gauss_legendre([&](double u) { return anova_kappa(kernel, u); }, 0.0, s)
                 : phi_closed(kernel, s);
  // The closed forms hold for z >= 0 only, hence the sign put back here. With a = 0, b = 1, l = 1
  // and x = 2 the two arguments are 2 and -1, and Phi(2) - Phi(1) is the integral of kappa over
  // distances 1 to 2.
  return z < 0 ? -value : value;
}

// Phi(z) - z kappa(z), odd: l times it is the derivative of l Phi(s / l) in log l.
double phi_dlog_signed(AnovaKernel kernel, double z) {
  const double s = std::fabs(z);
  const double value = phi_closed(kernel, s) - s * anova_kappa(kernel, s);
  return z < 0 ? -value : value;
}

// The index counts from 0 and the message from 1: index 0 is reported as "input 1".
[[noreturn]] void bad_input(arma::uword index, const std::string& what) {
  std::ostringstream message;
  message << "input " << index + 1 << ": " << what;
  throw std::invalid_argument(message.str());
}

}  // namespace

// The name of code c sits at position c - 1, so a new kernel must be added at the same place here,
// in the enum and in the message of anova_kernel_from_code(). The list is built once, and the
// reference stays valid between calls.
const std::vector<const char*>& anova_kernel_names() {
  static const std::vector<const char*> names = {"gaussian", "exponential", "matern3_2",
                                                 "matern5_2"};
  return names;
}

AnovaKernel anova_kernel_from_code(double code) {
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused too;
  // the floor test refuses fractions such as 2.5.
  if (!(code >= 1 && code <= 4 && code == std::floor(code))) {
    std::ostringstream message;
    message << "the kernel code must be 1 (gaussian), 2 (exponential), 3 (matern3_2) or 4 "
               "(matern5_2), not "
            << code;
    throw std::invalid_argument(message.str());
  }
  return static_cast<AnovaKernel>(static_cast<int>(code));
}

int anova_threads(double work) { return team_size(work, 200000.0); }

// u is a distance over the range and must not be negative, which is why callers pass an absolute
// value. Every kernel is 1 at u = 0.
double anova_kappa(AnovaKernel kernel, double u) {
  switch (kernel) {
    case AnovaKernel::gaussian:
      return std::exp(-u * u);
    case AnovaKernel::exponential:
      return std::exp(-u);
    case AnovaKernel::matern3_2:
      return (1.0 + u) * std::exp(-u);
    case AnovaKernel::matern5_2:
      return (1.0 + u + u * u / 3.0) * std::exp(-u);
  }
  return NAN;
}

double anova_kappa_dlog(AnovaKernel kernel, double u) {
  switch (kernel) {
    case AnovaKernel::gaussian:
      return 2.0 * u * u * std::exp(-u * u);
    case AnovaKernel::exponential:
      return u * std::exp(-u);
    case AnovaKernel::matern3_2:
      return u * u * std::exp(-u);
    case AnovaKernel::matern5_2:
      return u * u * (1.0 + u) * std::exp(-u) / 3.0;
  }
  return NAN;
}

// The integrals divide by the range and the zero-mean kernel by alpha, which is 0 on an interval
// of no length; these bounds keep both divisors above 0. A weight of 0 is allowed: it makes the
// input's factor 1 and drops it from the product.
void check_anova_input(const AnovaInput& input, arma::uword index) {
  if (!(std::isfinite(input.range) && input.range > 0))
    bad_input(index, "the range must be one positive finite number");
  if (!(std::isfinite(input.weight) && input.weight >= 0))
    bad_input(index, "the weight must be one non-negative finite number");
  if (!(std::isfinite(input.lower) && std::isfinite(input.upper) && input.lower < input.upper))
    bad_input(index, "the interval needs finite ends, lower below upper");
}

KernelIntegrals kernel_integrals(const AnovaInput& input, const arma::vec& x, bool quadrature) {
  const double l = input.range, a = input.lower, b = input.upper;
  KernelIntegrals out;
  out.integral.set_size(x.n_elem);
  out.d_integral.set_size(x.n_elem);
  for (arma::uword i = 0; i < x.n_elem; ++i) {
    // The point splits the interval into two one-sided distances. For [0, 1], l = 0.5 and x = 0.25
    // they are 0.5 and 1.5, giving I = 0.5 (Phi(0.5) + Phi(1.5)).
    const double z1 = (x(i) - a) / l, z2 = (b - x(i)) / l;
    out.integral(i) =
        l * (phi_signed(input.kernel, z1, quadrature) + phi_signed(input.kernel, z2, quadrature));
    out.d_integral(i) = l * (phi_dlog_signed(input.kernel, z1) + phi_dlog_signed(input.kernel, z2));
  }
  const double z = (b - a) / l;
  // alpha depends on the input alone, so it is set even when x is empty.
  out.alpha = 2.0 * l * l * psi(input.kernel, z, quadrature);
  out.d_alpha = 2.0 * l * l * psi_dlog(input.kernel, z);
  return out;
}

// ix, iy and alpha must come from kernel_integrals() for this same input; otherwise the result no
// longer integrates to zero.
double zero_mean_kernel(const AnovaInput& input, double x, double y, double ix, double iy,
                        double alpha) {
  return anova_kappa(input.kernel, std::fabs(x - y) / input.range) - ix * iy / alpha;
}

double zero_mean_kernel_dlog(const AnovaInput& input, double x, double y, double ix, double iy,
                             double dix, double diy, double alpha, double d_alpha) {
  // The product and quotient rules applied to ix iy / alpha: the middle term differentiates the
  // two integrals, the last one alpha.
  return anova_kappa_dlog(input.kernel, std::fabs(x - y) / input.range) -
         (dix * iy + ix * diy) / alpha + ix * iy * d_alpha / (alpha * alpha);
}

arma::mat centred_product_means(const AnovaInput& input, const arma::vec& x) {
  require_element_count(x.n_elem, x.n_elem);
  const double a = input.lower, b = input.upper, width = b - a;
  // Panel ends: the equal panels, and the points inside the interval where
  // the kernel has a kink at distance 0.
  std::vector<double> ends;
  for (int p = 0; p <= kPanels; ++p) ends.push_back(a + width * p / kPanels);
  // Rounding can leave a + width slightly off b, so the last end is set exactly.
  ends.back() = b;
  if (input.kernel != AnovaKernel::gaussian)
    for (double xi : x)
      if (xi > a && xi < b) ends.push_back(xi);
  std::sort(ends.begin(), ends.end());
  // Repeated points, or points on a panel end, would add panels of zero width. On [0, 1] the equal
  // ends are 0, 0.04, ..., 1; a point at 0.5 falls between two of them and makes 26 panels, so q =
  // 208.
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());

  const arma::uword panels = ends.size() - 1, q = panels * kNodes, n = x.n_elem;
  require_element_count(q, n);
  arma::vec nodes(q), weights(q);
  for (arma::uword p = 0; p < panels; ++p) {
    const double mid = 0.5 * (ends[p] + ends[p + 1]), half = 0.5 * (ends[p + 1] - ends[p]);
    for (int k = 0; k < kNodes; ++k) {
      nodes(p * kNodes + k) = mid + half * kGLNode[k];
      // Dividing by the interval's width turns the integral into a mean: the weights sum to 1 over
      // all panels.
      weights(p * kNodes + k) = kGLWeight[k] * half / width;
    }
  }
  const KernelIntegrals at_nodes = kernel_integrals(input, nodes, false);
  const KernelIntegrals at_points = kernel_integrals(input, x, false);
  const double alpha = at_points.alpha;

  // Column i: sqrt(weight) * Gamma(x_i, t) at the nodes, so Sigma = G' G.
  arma::mat g(q, n);
  const long long nn = static_cast<long long>(n);
  const int fill_threads = anova_threads(double(n) * q);
  // About n^2 / 2 pairs of q multiply-adds each, with eight of them counted as one kernel
  // evaluation.
  const int sum_threads = anova_threads(0.5 * double(n) * n * q / 8);
#pragma omp parallel for schedule(static) num_threads(fill_threads) default(none) \
    shared(g, x, nodes, weights, at_nodes, at_points, input) firstprivate(nn, q, alpha)
  for (long long ii = 0; ii < nn; ++ii) {
    const arma::uword i = static_cast<arma::uword>(ii);
    for (arma::uword k = 0; k < q; ++k)
      g(k, i) = std::sqrt(weights(k)) * zero_mean_kernel(input, x(i), nodes(k), at_points.integral(i),
                                                         at_nodes.integral(k), alpha);
  }
  arma::mat sigma(n, n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(sum_threads) default(none) \
    shared(g, sigma) firstprivate(nn, q)
  // Column j needs j + 1 sums, so columns are handed out one at a time to balance the threads.
  // Each pair i <= j belongs to one column, so no two threads write the same cell, mirrored ones
  // included.
  for (long long jj = 0; jj < nn; ++jj) {
    const arma::uword j = static_cast<arma::uword>(jj);
    const double* gj = g.colptr(j);
    for (arma::uword i = 0; i <= j; ++i) {
      const double* gi = g.colptr(i);
      double sum = 0.0;
      for (arma::uword k = 0; k < q; ++k) sum += gi[k] * gj[k];
      sigma(i, j) = sum;
      sigma(j, i) = sum;
    }
  }
  return sigma;
}

arma::mat anova_kernel_matrix(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                              const arma::mat& y, bool symmetric,
                              const std::function<void()>& poll) {
  const arma::uword d = inputs.size(), nx = x.n_rows, ny = y.n_rows;
  if (d == 0) throw std::invalid_argument("the ANOVA kernel needs at least one input");
  if (x.n_cols != d || y.n_cols != d) {
    std::ostringstream message;
    message << "the points need one column per input (" << d << "), not " << x.n_cols;
    if (y.n_cols != x.n_cols) message << " and " << y.n_cols;
    throw std::invalid_argument(message.str());
  }
  // Only the row counts are compared. The caller must pass equal points, since the integrals of x
  // then stand in for those of y.
  if (symmetric && nx != ny)
    throw std::invalid_argument("a symmetric kernel matrix needs the same points twice");
  require_element_count(ny, nx);
  arma::mat ix(nx, d), iy(ny, d);
  arma::vec alpha(d);
  for (arma::uword m = 0; m < d; ++m) {
    const KernelIntegrals kx = kernel_integrals(inputs[m], x.col(m), false);
    ix.col(m) = kx.integral;
    alpha(m) = kx.alpha;
    iy.col(m) = symmetric ? kx.integral : kernel_integrals(inputs[m], y.col(m), false).integral;
  }
  arma::mat out(ny, nx);
  // Leaves before the block size below, which divides by ny.
  if (nx == 0 || ny == 0) return out;
  // at least 64 columns a block, so that the threads have columns to share
  const arma::uword per_block = std::max<arma::uword>(64, (arma::uword(1) << 18) / (ny * d));
  // Blocks hold about 2^18 kernel evaluations: with ny = 1000 and d = 2 that is 131 columns, while
  // ny = 10000 and d = 5 falls back to the minimum of 64.
  for (arma::uword begin = 0; begin < nx; begin += per_block) {
    const long long b0 = static_cast<long long>(begin);
    const long long b1 = static_cast<long long>(std::min(nx, begin + per_block));
    const int threads = anova_threads(double(b1 - b0) * ny * d * (symmetric ? 0.5 : 1.0));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) default(none) \
    shared(inputs, x, y, ix, iy, alpha, out) firstprivate(b0, b1, ny, d, symmetric)
    for (long long jj = b0; jj < b1; ++jj) {
      const arma::uword j = static_cast<arma::uword>(jj);
      const arma::uword rows = symmetric ? j + 1 : ny;
      for (arma::uword i = 0; i < rows; ++i) {
        double product = 1.0;
        for (arma::uword m = 0; m < d; ++m)
          product *= 1.0 + inputs[m].weight * zero_mean_kernel(inputs[m], y(i, m), x(j, m),
                                                               iy(i, m), ix(j, m), alpha(m));
        out(i, j) = product;
        // Row j of column i lies below the diagonal, where column i's own loop never writes, so
        // threads do not collide.
        if (symmetric) out(j, i) = product;
      }
    }
    // Called outside the parallel region, so an exception from it can leave the function normally;
    // one must not cross the edge of an OpenMP region.
    poll();
  }
  return out;
}

}  // namespace tavo
