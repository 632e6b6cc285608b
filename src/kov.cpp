// Covariance assembly: one kernel call per pair of points, K(i, j) pairing
// point i of y_points (row) with point j of x_points (column).
#include <sstream>

#include "tavo.h"

namespace tavo {

// In symmetric mode the columns past nY would never be computed. With no
// row at all there is nothing left uncomputed: the result is simply empty.
void check_symmetric_shape(const arma::mat& x_points, const arma::mat& y_points) {
  if (x_points.n_rows > y_points.n_rows && y_points.n_rows > 0) {
    std::ostringstream message;
    message << "Kov(): in symmetric mode x_points (" << x_points.n_rows
            << " rows) may not have more rows than y_points (" << y_points.n_rows << " rows)";
    throw std::invalid_argument(message.str());
  }
}

}  // namespace tavo

arma::mat Kov(const arma::mat& x_points, const arma::mat& y_points,
              const tavo::PointFunction& kernel, bool symmetric) {
  const arma::uword nX = x_points.n_rows, nY = y_points.n_rows;
  if (symmetric) tavo::check_symmetric_shape(x_points, y_points);
  arma::mat K(nY, nX);
  arma::rowvec first(x_points.n_cols), second(y_points.n_cols);

  if (!symmetric) {
    for (arma::uword i = 0; i < nY; ++i) {
      second = y_points.row(i);
      for (arma::uword j = 0; j < nX; ++j) {
        first = x_points.row(j);
        K(i, j) = kernel(first, second);
      }
    }
    return K;
  }

  // Upper triangle row by row, the point of smaller index first, mirrored.
  for (arma::uword i = 0; i < nY; ++i) {
    first = x_points.row(i);
    for (arma::uword j = i; j < nY; ++j) {
      second = y_points.row(j);
      double& entry = K(i, j);  // bounds-checked before the kernel is called
      entry = kernel(first, second);
      if (i < j) K(j, i) = entry;
    }
  }
  return K;
}
