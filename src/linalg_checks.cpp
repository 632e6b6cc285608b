#include "linalg_checks.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tavo {

namespace {

void report(const std::string& message) {
  arma::get_cerr_stream() << "\nerror: " << message << std::endl;
}

}  // namespace

void fail_logic(const std::string& message) {
  report(message);
  throw std::logic_error(message);
}

void fail_runtime(const std::string& message) {
  report(message);
  throw std::runtime_error(message);
}

void require_element_count(arma::uword rows, arma::uword cols) {
  if (std::uint64_t(rows) * std::uint64_t(cols) > std::numeric_limits<arma::uword>::max())
    fail_logic("Mat::init(): requested size is too large");
}

void require_product(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                     arma::uword b_cols) {
  if (a_cols == b_rows) return;
  std::ostringstream message;
  message << "matrix multiplication: incompatible matrix dimensions: " << a_rows << 'x' << a_cols
          << " and " << b_rows << 'x' << b_cols;
  fail_logic(message.str());
}

}  // namespace tavo
