// One-dimensional integrals of the package's stationary kernels over an
// interval, the zero-mean kernels built from them, the means of their
// products and the weighted ANOVA kernel matrix. Nothing here knows about R.
//
// A kernel of one input is k(x, t) = kappa(|x - t| / l) with range l (the
// parametrisation of tavo_cov()). Over [a, b], L = b - a:
//   I(x)    = integral_a^b k(x, t) dt = l Phi((x - a) / l) + l Phi((b - x) / l)
//   alpha   = integral_a^b I(x) dx    = 2 l^2 Psi(L / l)
//   Gamma(x, y) = k(x, y) - I(x) I(y) / alpha, which integrates to zero in
//   either argument,
// with Phi(z) = integral_0^z kappa and Psi(Z) = integral_0^Z Phi.
#ifndef TAVO_ANOVA_INTEGRALS_H
#define TAVO_ANOVA_INTEGRALS_H

#include <RcppArmadillo.h>

#include <functional>
#include <vector>

namespace tavo {

enum class AnovaKernel : int { gaussian = 1, exponential = 2, matern3_2 = 3, matern5_2 = 4 };

// The kernels' names, in the order of their codes (from 1).
const std::vector<const char*>& anova_kernel_names();

// Throws std::invalid_argument unless code is one of the kernel codes.
AnovaKernel anova_kernel_from_code(double code);

// kappa(u), and -u kappa'(u) = l d/dl kappa(h / l) (the derivative in log l).
double anova_kappa(AnovaKernel kernel, double u);
double anova_kappa_dlog(AnovaKernel kernel, double u);

// One input of the ANOVA kernel: its kernel, range l, weight theta and box.
struct AnovaInput {
  AnovaKernel kernel = AnovaKernel::gaussian;
  double range = 1, weight = 1, lower = 0, upper = 1;
};

// The threads worth starting for `work` kernel evaluations: one per 200000
// (about a millisecond), as team_size() decides.
int anova_threads(double work);

// Checks range and weight (positive, non-negative, finite) and the box
// (finite, lower < upper); throws std::invalid_argument naming the input.
void check_anova_input(const AnovaInput& input, arma::uword index);

// I at the points and alpha, with their derivatives in log l. `quadrature`
// computes I and alpha by Gauss-Legendre (25 panels of 8 nodes) instead of
// the closed forms; the derivatives are always closed forms.
struct KernelIntegrals {
  arma::vec integral, d_integral;
  double alpha = 0, d_alpha = 0;
};
KernelIntegrals kernel_integrals(const AnovaInput& input, const arma::vec& x, bool quadrature);

// Gamma(x, y) and its derivative in log l, from the integrals at x and y.
double zero_mean_kernel(const AnovaInput& input, double x, double y, double ix, double iy,
                        double alpha);
double zero_mean_kernel_dlog(const AnovaInput& input, double x, double y, double ix, double iy,
                             double dix, double diy, double alpha, double d_alpha);

// Sigma(i, j) = mean over t in [a, b] of Gamma(x_i, t) Gamma(x_j, t), by
// Gauss-Legendre on 25 equal panels of 8 nodes, the panels also split at the
// points for kernels that are not smooth at distance 0. OpenMP over columns.
arma::mat centred_product_means(const AnovaInput& input, const arma::vec& x);

// R(i, j) = prod_m (1 + theta_m Gamma_m(y_im, x_jm)), n_y x n_x; symmetric
// when y is x (only the upper triangle computed). OpenMP, polled between blocks.
arma::mat anova_kernel_matrix(const std::vector<AnovaInput>& inputs, const arma::mat& x,
                              const arma::mat& y, bool symmetric,
                              const std::function<void()>& poll);

}  // namespace tavo

#endif
