// The draws a simulation's entry point is asked for, read the same way by
// every one of them: the seed's four words, the first draw's index and the
// count of draws. Entry layer only (it converts SEXP).
#ifndef TAVO_ENTRY_DRAWS_H
#define TAVO_ENTRY_DRAWS_H

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry.h"
#include "simulation.h"

namespace tavo {
namespace entry {

// A count of draws or the first draw's index, from a double.
inline std::size_t count_of(SEXP x, const char* what) {
  const double v = by_value<double>(x);
  if (!(v >= 0) || v != std::floor(v) || v > 4503599627370496.0)
    throw std::invalid_argument(std::string(what) + " must be a whole number of at least 0");
  return static_cast<std::size_t>(v);
}

// The draws to make: the seed's stream, the first draw's index, their count.
struct Draws {
  Draws(SEXP seed, SEXP first_draw, SEXP nsim)
      : key(key_of(seed)), first(count_of(first_draw, "the first draw")),
        count(count_of(nsim, "nsim")) {}

  static tavo::StreamKey key_of(SEXP seed) {
    const std::vector<double> words = by_value<std::vector<double>>(seed);
    if (words.size() != 4) throw std::invalid_argument("the seed must be four words");
    return tavo::stream_key(words.data(), words.size());
  }

  const tavo::StreamKey key;
  const std::size_t first, count;
};

}  // namespace entry
}  // namespace tavo

#endif
