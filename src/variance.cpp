#include "tavo.h"

double Tavoidx(arma::colvec weights, arma::colvec slice_index, arma::mat points,
               arma::cube cov_cube) {
  throw std::logic_error("Tavoidx() is not built yet");
}

double Tavovar(arma::colvec weights, arma::cube cov_cube) {
  throw std::logic_error("Tavovar() is not built yet");
}
