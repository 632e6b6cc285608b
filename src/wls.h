// Weighted least squares of a covariance model's semivariogram on the
// classes of an empirical variogram, the whole search in compiled code: the
// sills and the nugget solved exactly at each set of ranges (nonnegative
// weighted linear least squares), the ranges and smoothnesses by damped
// Gauss-Newton steps on the catalogue's derivatives (variable projection),
// and Cressie's weights, which depend on the model, by Levenberg-Marquardt on
// the ranges and the sills jointly.
#ifndef TAVO_WLS_H
#define TAVO_WLS_H

#include <cstddef>
#include <vector>

#include "cov_models.h"

namespace tavo {

// gstat's fit.method 7, 1, 2 and 6, as tavo_fit()'s weights name them.
enum class WlsWeights : int { npairs_h2 = 1, npairs = 2, cressie = 3, ols = 4 };

// The classes at positive distances: pairs, mean distance, semivariance and
// direction (degrees clockwise from north, read for anisotropic models).
struct WlsClasses {
  std::vector<double> np, dist, gamma, angle;
};

struct WlsFit {
  std::vector<double> estimate;  // in the order of cov_parameter_names()
  double value;                  // the weighted sum of squares at it
};

// `model` holds the start; free, lower and upper are per parameter in the
// order of cov_parameter_names() (the bounds, on the natural scale, are read
// for the free ranges and smoothnesses, which are searched; the other free
// parameters are the sills and the nugget, solved for; angle and ratio stay
// at the start). Spatial models only.
WlsFit wls_fit(const CovModel& model, const WlsClasses& classes, WlsWeights weights,
               const std::vector<bool>& free, const std::vector<double>& lower,
               const std::vector<double>& upper);

}  // namespace tavo

#endif
