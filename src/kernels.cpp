// The closed-form kernels and the weighted power distance. Each formula keeps
// its operations in the order written, so results are reproducible to the bit.
#include <gsl/gsl_sf_bessel.h>
#include <gsl/gsl_sf_exp.h>
#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_log.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "tavo.h"
#include "threads.h"

// Evaluates closed-form kernels on a dot product or a distance, maps the distance ones over whole
// arrays, and sums a weighted power distance between two vectors. For an array,
// distance_kernel_values picks the formula by its code, binds the parameters in a lambda and
// passes it to kernel_values, which divides the elements among OpenMP threads. The kernels keep no
// state and each output element is written by one thread, so that path needs no locking.
// weight_pow_dist instead gives each thread a private partial sum and merges it into one shared
// total through atomic_add.
double linear_kernel(const arma::colvec& x, const arma::colvec& y, const double& scale) {
  // as_scalar checks the sizes with the library's own message.
  double t = arma::as_scalar(x.t() * y);
  return t * scale;
}

double polynomial_kernel(const arma::colvec& x, const arma::colvec& y, const double& scale,
                         const double& offset, const double& degree) {
  double t = arma::as_scalar(x.t() * y);
  // std::pow returns NaN for a negative base with a fractional degree, so the base may go below
  // zero only when degree is whole.
  return std::pow(offset + scale * t, degree);
}

double square_kernel(const double& h, const double& scale) { return h * (scale * h); }

// A straight ramp, not normalised by range: scale 2, range 5 and h 3 give 4, and h = 0 gives scale
// * range.
double triangular_kernel(const double& h, const double& scale, const double& range) {
  double t = range - h;
  return (t > 0 ? t : 0.0) * scale;
}

double exp_kernel(const double& h, const double& scale, const double& range) {
  double a = (-h) / range;
  // Unlike std::exp, GSL reports underflow through its error handler, which happens once h exceeds
  // roughly 708 ranges.
  return gsl_sf_exp(a) * scale;
}

double gaussian_kernel(const double& h, const double& scale, const double& range) {
  // Since h is squared and range is not, range is in squared distance units: h = 3 with range 9
  // gives exp(-1).
  double a = ((-h) * h) / range;
  return gsl_sf_exp(a) * scale;
}

double spherical_kernel(const double& h, const double& scale, const double& range) {
  // At h = range the polynomial is 1 - 1.5 + 0.5 = 0, so the cut-off leaves no jump. For h = 2 and
  // range 4 the terms are 0.25 and 0.0625, giving 0.3125 * scale.
  if (h < range) {
    double t1 = 1.0 - (1.5 * h) / range;
    double t2 = (h * ((0.5 * h) * h)) / (range * (range * range));
    return (t2 + t1) * scale;
  }
  return 0.0;
}

double matern_kernel(const double& h, const double& smoothness, const double& sigma,
                     const double& range) {
  double t = std::sqrt(smoothness);
  double u = (t * h) / range;
  if (!(u > 0)) return 1.0;
  double p = std::pow(u, smoothness);
  // The Matern factor 2^(1 - smoothness) * (2u)^smoothness reduces to 2 * u^smoothness. Hence
  // sigma squared is doubled here and the power takes u, while the Bessel function still takes 2u.
  double q = sigma * sigma + sigma * sigma;
  q = q * p;
  q = q * gsl_sf_bessel_Knu(smoothness, u + u);
  return q / gsl_sf_gamma(smoothness);
}

double multilog_kernel(const double& h, const double& shift) {
  // The logarithm needs a positive argument, so shift must be nonzero wherever h can be 0;
  // thin_plate_kernel has the same condition.
  double a = h * h + shift * shift;
  return gsl_sf_log(a);
}

double nat_cubic_spline_kernel(const double& h, const double& shift) {
  double a = h * h + shift * shift;
  return std::pow(a, 0.6666666666666666);
}

double thin_plate_kernel(const double& h, const double& shift) {
  double a = h * h + shift * shift;
  return gsl_sf_log(a) * a;
}

namespace {

// out[i] = f(h[i]) in blocks of some 2^20 values per thread (tens of
// milliseconds; `heavy` for the Bessel function), polling between them. Few
// large blocks, since on a loaded machine every parallel region waits for its
// slowest thread. The values do not depend on the threads.
template <typename F>
void kernel_values(F f, const double* h, std::size_t n, double* out,
                   const std::function<void()>& poll, bool heavy = false) {
  const int most = tavo::max_threads();
  const std::size_t threads = static_cast<std::size_t>(most);
  // With 8 threads a block holds 8388608 values, or 262144 when heavy.
  const std::size_t block = threads * ((std::size_t(1) << 20) >> (heavy ? 5 : 0));
  for (std::size_t begin = 0; begin < n; begin += block) {
    const long long b = static_cast<long long>(begin);
    const long long e = static_cast<long long>(std::min(n, begin + block));
    // a thread for every 4096 values (256 of the Bessel function's)
    const int team = tavo::team_size(double(e - b), heavy ? 256.0 : 4096.0, most);
#pragma omp parallel for schedule(dynamic, 2048) if (team > 1) num_threads(team) \
    default(none) shared(f, h, out) firstprivate(b, e)
    // f runs on several threads at once and must not throw, since an exception may not leave an
    // OpenMP region.
    for (long long i = b; i < e; ++i) out[i] = f(h[i]);
    // Called outside the parallel region, so poll may throw. Input that fits in one block is never
    // polled.
    if (e < static_cast<long long>(n)) poll();
  }
}

}  // namespace

const std::vector<const char*>& tavo::distance_kernel_names() {
  // The order is tied to the switch in distance_kernel_values: the name at index i has code i + 1,
  // so "square" is 1 and "thin_plate" is 9.
  static const std::vector<const char*> names = {
      "square", "triangular", "exp", "gaussian", "spherical", "matern", "multilog",
      "nat_cubic_spline", "thin_plate"};
  return names;
}

void tavo::distance_kernel_values(int kernel, const double* h, std::size_t n,
                                  const double params[3], double* out,
                                  const std::function<void()>& poll) {
  // All three entries are read whatever the kernel, so params must hold three values even when
  // just one is used.
  const double a = params[0], b = params[1], c = params[2];
  switch (kernel) {
    case 1:
      return kernel_values([a](double x) { return square_kernel(x, a); }, h, n, out, poll);
    case 2:
      return kernel_values([a, b](double x) { return triangular_kernel(x, a, b); }, h, n, out,
                           poll);
    case 3:
      return kernel_values([a, b](double x) { return exp_kernel(x, a, b); }, h, n, out, poll);
    case 4:
      return kernel_values([a, b](double x) { return gaussian_kernel(x, a, b); }, h, n, out,
                           poll);
    case 5:
      return kernel_values([a, b](double x) { return spherical_kernel(x, a, b); }, h, n, out,
                           poll);
    case 6:
      // Here the parameters run smoothness, sigma, range, not scale first as in the kernels above.
      return kernel_values([a, b, c](double x) { return matern_kernel(x, a, b, c); }, h, n, out,
                           poll, true);
    case 7:
      return kernel_values([a](double x) { return multilog_kernel(x, a); }, h, n, out, poll);
    case 8:
      return kernel_values([a](double x) { return nat_cubic_spline_kernel(x, a); }, h, n, out,
                           poll);
    case 9:
      return kernel_values([a](double x) { return thin_plate_kernel(x, a); }, h, n, out, poll);
    default: {
      std::ostringstream message;
      message << "distance kernel code must be 1 to 9, not " << kernel;
      throw std::invalid_argument(message.str());
    }
  }
}

namespace {

// total += partial, as one compare-and-swap on the bit pattern of the total.
void atomic_add(std::uint64_t* total_bits, double partial) {
  std::uint64_t seen = __atomic_load_n(total_bits, __ATOMIC_RELAXED);
  for (;;) {
    double total;
    std::memcpy(&total, &seen, sizeof total);
    double sum = total + partial;
    std::uint64_t wanted;
    std::memcpy(&wanted, &sum, sizeof wanted);
    // A failed exchange reloads seen with the current bits, so the next pass adds partial to the
    // fresh total. Comparing bits rather than doubles also lets the loop finish when the total is
    // NaN.
    if (__atomic_compare_exchange_n(total_bits, &seen, wanted, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return;
  }
}

}  // namespace

double weight_pow_dist(const arma::colvec& x, const arma::colvec& y, const arma::colvec& w,
                       const arma::colvec& p) {
  const std::int64_t n = x.n_elem;
  if (y.n_elem != x.n_elem || w.n_elem != x.n_elem || p.n_elem != x.n_elem) {
    // A zero here would pass a caller's mistake off as a distance.
    std::ostringstream message;
    message << "weight_pow_dist(): x, y, w and p must have the same length (lengths "
            << x.n_elem << ", " << y.n_elem << ", " << w.n_elem << " and " << p.n_elem << ")";
    throw std::invalid_argument(message.str());
  }
  if (n == 0) return 0.0;

  // The loop below reads through raw pointers without bounds checks and relies on the length test
  // above.
  const double* xs = x.memptr();
  const double* ys = y.memptr();
  const double* ws = w.memptr();
  const double* ps = p.memptr();
  double total = 0.0;
  std::uint64_t total_bits;
  std::memcpy(&total_bits, &total, sizeof total_bits);

  const int team = tavo::max_threads();
#pragma omp parallel num_threads(team) default(none) shared(xs, ys, ws, ps, total_bits) firstprivate(n)
  {
    std::int64_t threads = 1, thread = 0;
#ifdef _OPENMP
    // The runtime may grant fewer threads than requested, so the blocks are cut from the actual
    // team size; otherwise some elements would be left out.
    threads = omp_get_num_threads();
    thread = omp_get_thread_num();
#endif
    // Contiguous static blocks: the first n % threads threads take one more.
    std::int64_t block = n / threads, rem = n % threads, offset = rem;
    if (thread < rem) {
      block += 1;
      offset = 0;
    }
    // For n = 10 and 4 threads, block is 2 and rem is 2: the ranges are 0-3, 3-6, 6-8 and 8-10,
    // ends excluded. With fewer elements than threads the surplus threads get empty ranges and add
    // 0.
    std::int64_t start = thread * block + offset, end = start + block;
    double partial = 0.0;
    for (std::int64_t i = start; i < end; ++i) {
      // No root is taken of the sum. As pow(0, 0) is 1, equal coordinates with power 0 still add
      // their full weight.
      double term = std::pow(std::fabs(xs[i] - ys[i]), ps[i]) * ws[i];
      partial = partial + term;
    }
    atomic_add(&total_bits, partial);
  }

  // The parallel region ends with a barrier, so every partial sum is in by now and a plain read is
  // enough.
  std::memcpy(&total, &total_bits, sizeof total);
  return total;
}
