// The computations of TAVO, one line each. Only entry.cpp converts R objects;
// the callback-driven computations see R functions as plain C++ callables.
#ifndef TAVO_TAVO_H
#define TAVO_TAVO_H

#include <RcppArmadillo.h>
#include <functional>
#include <string>
#include <vector>

namespace tavo {
// A kernel or distance of two points (1 x d rows), written in R.
using PointFunction = std::function<double(const arma::rowvec&, const arma::rowvec&)>;
// A kernel of two numbers, written in R.
using NumberFunction = std::function<double(double, double)>;
}  // namespace tavo

// Kernels and the weighted power distance (kernels.cpp)
double linear_kernel(const arma::colvec& x, const arma::colvec& y, const double& scale);
double polynomial_kernel(const arma::colvec& x, const arma::colvec& y, const double& scale,
                         const double& offset, const double& degree);
double square_kernel(const double& h, const double& scale);
double triangular_kernel(const double& h, const double& scale, const double& range);
double exp_kernel(const double& h, const double& scale, const double& range);
double gaussian_kernel(const double& h, const double& scale, const double& range);
double spherical_kernel(const double& h, const double& scale, const double& range);
double matern_kernel(const double& h, const double& smoothness, const double& sigma,
                     const double& range);
double multilog_kernel(const double& h, const double& shift);
double nat_cubic_spline_kernel(const double& h, const double& shift);
double thin_plate_kernel(const double& h, const double& shift);
namespace tavo {
// The nine kernels of a distance over n distances: kernel 1 square, 2 triangular,
// 3 exp, 4 gaussian, 5 spherical, 6 matern, 7 multilog, 8 nat_cubic_spline,
// 9 thin_plate; params[] are the single-number form's arguments after h (the
// unused ones ignored). Each value is bit for bit the single-number form's.
// Their names, in the order of their codes (from 1).
const std::vector<const char*>& distance_kernel_names();
void distance_kernel_values(int kernel, const double* h, std::size_t n, const double params[3],
                            double* out, const std::function<void()>& poll);
}  // namespace tavo
double weight_pow_dist(const arma::colvec& x, const arma::colvec& y, const arma::colvec& w,
                       const arma::colvec& p);

// Covariance assembly (kov.cpp)
namespace tavo {
// Symmetric mode: x_points may not have more rows than y_points (unless y_points has none).
void check_symmetric_shape(const arma::mat& x_points, const arma::mat& y_points);
}  // namespace tavo
arma::mat Kov(const arma::mat& x_points, const arma::mat& y_points,
              const tavo::PointFunction& kernel, bool symmetric);

// Cumulative variogram (cumulative_variogram.cpp)
Rcpp::List variogram(const arma::mat& values, const arma::mat& coordinates,
                     const tavo::PointFunction& distance_fn);

// Prediction engine (blup.cpp)
Rcpp::List Tavo(const arma::mat& data_values, const arma::mat& data_cov,
                const arma::mat& cross_cov, const arma::mat& data_trend,
                const arma::mat& pred_trend, std::string type, std::string inv_method);

// Prediction variance and index (variance.cpp)
double Tavoidx(arma::colvec weights, arma::colvec slice_index, arma::mat points,
               arma::cube cov_cube);
double Tavovar(arma::colvec weights, arma::cube cov_cube);

// Integration and the kernel ANOVA (integrate.cpp)
double integrate_kernel(const tavo::NumberFunction& kernel, const double& lower,
                        const double& upper, const double& nodes);
arma::colvec vector_integrate_kernel(const tavo::NumberFunction& kernel, arma::colvec points,
                                     const double& lower, const double& upper,
                                     const double& nodes);
Rcpp::List list_integrate_kernel(const Rcpp::DataFrame& kernel_table, const arma::mat& points);
Rcpp::List Kanova(const Rcpp::DataFrame& kernel_table, const Rcpp::List& integrals,
                  const arma::mat& points);

#endif
