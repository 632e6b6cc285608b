/*
 * Rejects each call by throwing std::logic_error, before any argument is read.
 */
#include "tavo.h"

Rcpp::List variogram(const arma::mat& values, const arma::mat& coordinates,
                     const tavo::PointFunction& distance_fn) {
  throw std::logic_error("variogram() is not built yet");
}
