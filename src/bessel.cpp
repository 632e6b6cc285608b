// The order-derivative of K_nu by the trapezoidal rule (see bessel.h).
#include "bessel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tavo {
namespace {

// The step of level j is kStep / 2^j, fine enough while sqrt(x^2 + nu^2) <=
// kReach 4^j: the integrand near its peak is a Gaussian of width
// (x^2 + nu^2)^(-1/4), and the rule's error exp(-2 pi^2 width^2 / step^2)
// stays below 1e-16 for step <= 0.73 width.
constexpr double kStep = 0.14;
constexpr double kReach = 25.0;
constexpr int kLevels = 7;
// Nodes reach u = 45 on the coarsest level (the peak asinh(nu / x) of a
// small x lies far out), u = 8 on the finer ones (large x or nu: a narrow
// peak near the origin).
constexpr double kExtent[kLevels] = {45, 8, 8, 8, 8, 8, 8};
// A sum stops where the terms of all three fall below this part of theirs.
constexpr double kCut = 1e-18;

struct Level {
  std::vector<double> cosh_minus_1;  // cosh(u) - 1, shared by every order
  // The order's factors over exp(p u), p = max(nu, 1 - nu) the larger order
  // of K_nu and K_(nu-1): of cosh(nu u), of u sinh(nu u) and of
  // cosh((nu - 1) u), none above 1 for u >= 0.
  std::vector<double> even, derivative, lower;
  double order = std::numeric_limits<double>::quiet_NaN();
};

struct Tables {
  Level levels[kLevels];
};

const Level& level_for(double nu, int j) {
  thread_local Tables tables;
  Level& level = tables.levels[j];
  if (level.order == nu) return level;
  const double step = kStep / std::ldexp(1.0, j);
  const double p = std::max(nu, 1.0 - nu);
  const std::size_t nodes = static_cast<std::size_t>(kExtent[j] / step) + 1;
  level.cosh_minus_1.resize(nodes);
  level.even.resize(nodes);
  level.derivative.resize(nodes);
  level.lower.resize(nodes);
  for (std::size_t k = 0; k < nodes; ++k) {
    const double u = static_cast<double>(k) * step;
    const double s = std::sinh(0.5 * u);
    level.cosh_minus_1[k] = 2.0 * s * s;
    const double up = std::exp((nu - p) * u), down = std::exp((-nu - p) * u);
    level.even[k] = 0.5 * (up + down);
    level.derivative[k] = 0.5 * u * (up - down);
    level.lower[k] = 0.5 * (std::exp((nu - 1.0 - p) * u) + std::exp((1.0 - nu - p) * u));
  }
  // the trapezoidal rule's half weight at the origin
  level.even[0] *= 0.5;
  level.derivative[0] *= 0.5;
  level.lower[0] *= 0.5;
  level.order = nu;
  return level;
}

}  // namespace

bool bessel_k_order_sums(double nu, double x, double& log_scale, double sums[3]) {
  if (!(x > 0) || !(nu > 0) || !std::isfinite(x) || !std::isfinite(nu)) return false;
  const double p = std::max(nu, 1.0 - nu);
  const double reach = std::hypot(x, p);
  int j = 0;
  for (double limit = kReach; reach > limit; limit *= 4.0)
    if (++j == kLevels) return false;
  const Level& level = level_for(nu, j);
  const double step = kStep / std::ldexp(1.0, j);
  // the exponent p u - x (cosh u - 1) of the terms peaks at u = asinh(p / x)
  const double peak = std::asinh(p / x);
  const double top = p * peak - (reach - x);
  const long long nodes = static_cast<long long>(level.even.size());
  const long long centre = static_cast<long long>(peak / step);
  if (centre + 1 >= nodes) return false;
  double a = 0, b = 0, c = 0;
  // adds the terms of node k; true where all three are negligible
  auto add = [&](long long k) {
    const double w =
        std::exp(p * static_cast<double>(k) * step - x * level.cosh_minus_1[k] - top);
    const double ta = w * level.even[k], tb = w * level.derivative[k], tc = w * level.lower[k];
    a += ta;
    b += tb;
    c += tc;
    return ta <= kCut * a && tb <= kCut * b && tc <= kCut * c;
  };
  for (long long k = centre; k >= 0; --k)
    if (add(k)) break;
  long long k = centre + 1;
  for (; k < nodes; ++k)
    if (add(k)) break;
  if (k == nodes) return false;
  log_scale = top - x + std::log(step);
  sums[0] = a;
  sums[1] = b;
  sums[2] = c;
  return true;
}

}  // namespace tavo
