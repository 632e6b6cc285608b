// The modified Bessel function of the second kind K_nu(x) of one order over
// many arguments, with its neighbour K_(nu-1) and its derivative in the order,
// for the Matérn rows of the catalogue (whose gradient needs all three at
// every pair while the smoothness stays one value over a fit).
//
// From K_a(x) = int_0^Inf cosh(a u) exp(-x cosh u) du, whose derivative in a
// is int_0^Inf u sinh(a u) exp(-x cosh u) du: the trapezoidal rule on these
// integrands, which are analytic and decay doubly exponentially, converges
// geometrically, and its nodes' factors that depend on the order are the same
// for every x: they are tabulated once per order and per thread.
#ifndef TAVO_BESSEL_H
#define TAVO_BESSEL_H

namespace tavo {

// The three integrals at order nu > 0 and x > 0, each as exp(log_scale) times
// sums[i]: sums[0] for K_nu(x), sums[1] for dK_nu(x)/dnu, sums[2] for
// K_(nu-1)(x) (relative error some 1e-15, none overflows). False where x or
// nu lies beyond the tables (x below about 1e-18 or the order and x past
// about 10^5): the caller falls back on another form.
bool bessel_k_order_sums(double nu, double x, double& log_scale, double sums[3]);

}  // namespace tavo

#endif
