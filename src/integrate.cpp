#include "callback.h"
#include "tavo.h"

double integrate_kernel(const tavo::NumberFunction& kernel, const double& lower,
                        const double& upper, const double& nodes) {
  throw std::logic_error("integrate_kernel() is not built yet");
}

arma::colvec vector_integrate_kernel(const tavo::NumberFunction& kernel, arma::colvec points,
                                     const double& lower, const double& upper,
                                     const double& nodes) {
  throw std::logic_error("vector_integrate_kernel() is not built yet");
}

Rcpp::List list_integrate_kernel(const Rcpp::DataFrame& kernel_table, const arma::mat& points) {
  throw std::logic_error("list_integrate_kernel() is not built yet");
}

Rcpp::List Kanova(const Rcpp::DataFrame& kernel_table, const Rcpp::List& integrals,
                  const arma::mat& points) {
  throw std::logic_error("Kanova() is not built yet");
}
