// Covariance models computed natively: a distance (Euclidean, gstat's
// two-dimensional geometric anisotropy, or great circle) followed by a
// closed-form kernel of that distance, in gstat's vgm() parametrisation.
// Nothing here knows about R; the entry layer builds a CovModel from the
// numeric parameter vector that the R function tavo_cov() keeps.
#ifndef TAVO_COVMODEL_H
#define TAVO_COVMODEL_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <functional>

namespace tavo {

enum class CovFamily : int { exponential = 1, gaussian = 2, spherical = 3, matern = 4 };
enum class DistanceKind : int { euclidean = 1, great_circle = 2 };

// Layout of the parameter vector shared with R (R/covmodel.R, .cov_params()).
enum CovParam : int {
  kParFamily = 0,
  kParSill,
  kParRange,
  kParSmoothness,
  kParAnisotropic,  // 0 or 1
  kParAngle,        // degrees, clockwise from north (the y axis)
  kParRatio,        // minor range / major range, in (0, 1]
  kParDistance,
  kParNugget,  // variance added on the diagonal (symmetric) or at distance 0
  kParCount
};

// Mean Earth radius in km, for the great-circle distance.
constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

struct CovModel {
  CovFamily family = CovFamily::exponential;
  double sill = 1, range = 1, smoothness = 0.5, nugget = 0;
  bool anisotropic = false;
  double angle = 0, ratio = 1;
  DistanceKind distance = DistanceKind::euclidean;
  // derived once
  double sin_angle = 0, cos_angle = 1;
  double squared_range = 1;          // gaussian
  double matern_sigma = 1, matern_range = 1;  // matern_kernel()'s own parameters
  int matern_closed_form = 0;        // 1, 3, 5 for smoothness 0.5, 1.5, 2.5; else 0

  // Checks the values (throws std::invalid_argument naming the parameter).
  static CovModel from_params(const double* params, std::size_t n);
  // The number of point columns the model needs: 2, or 0 for any.
  std::size_t required_columns() const;
};

// Distance between the points a and b (d coordinates each, read with the given
// strides so that rows of column-major matrices can be passed in place).
double cov_distance(const CovModel& model, const double* a, std::size_t stride_a,
                    const double* b, std::size_t stride_b, std::size_t d);

// The model's covariance at distance h, without the nugget: the sill at 0.
double cov_at_distance(const CovModel& model, double h);

// The model's covariance between the points a and b (read as cov_distance
// reads them), without the nugget.
double cov_between(const CovModel& model, const double* a, std::size_t stride_a,
                   const double* b, std::size_t stride_b, std::size_t d);

// The number of columns of points the model can take, checked: throws
// std::invalid_argument naming both numbers.
void check_point_columns(const CovModel& model, std::size_t x_cols, std::size_t y_cols);

// Called between blocks of a long computation, on the main thread; throws to
// stop it (the entry layer passes tavo::check_interrupt).
using Poll = std::function<void()>;

// Fills `out` (nY x nX, column-major) with K(i, j) = C(x_j, y_i), as Kov() does.
// Symmetric: only i <= j computed, mirrored; the nugget goes on the diagonal.
// General: the nugget is added where the distance is exactly 0. NaN
// coordinates give NaN entries. Runs over OpenMP threads, polling between
// blocks.
void cov_matrix_fill(const CovModel& model, const arma::mat& x_points,
                     const arma::mat& y_points, bool symmetric, double* out, const Poll& poll);

}  // namespace tavo

#endif
