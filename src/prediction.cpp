/*
 * Throws std::logic_error on every call, without reading any of the matrices or strings passed in.
 */
#include "tavo.h"

Rcpp::List Tavo(const arma::mat& data_values, const arma::mat& data_cov,
                const arma::mat& cross_cov, const arma::mat& data_trend,
                const arma::mat& pred_trend, std::string type, std::string inv_method) {
  throw std::logic_error("Tavo() is not built yet");
}
