// The catalogue of covariance models (its rows at kCatalogue below), whole
// models built from them, their derivatives, and the assembly of whole
// matrices over OpenMP threads in blocks, polling for interrupts between them.
// See cov_models.h for what a row holds and how to add one.
#include "cov_models.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gsl/gsl_sf_bessel.h>
#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_psi.h>

#include "bessel.h"
#include "linalg_checks.h"
#include "tavo.h"
#include "threads.h"

namespace tavo {
namespace {

constexpr double kLn2 = 0.69314718055994530942;
constexpr double kLn10 = 2.30258509299404568402;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLogDblMin = std::log(std::numeric_limits<double>::min());

[[noreturn]] void bad_parameter(const std::string& name, const std::string& what) {
  throw std::invalid_argument("tavo_cov(): " + name + " must be " + what);
}

bool positive_finite(double x) { return std::isfinite(x) && x > 0; }

// ---- correlations of the scaled distance t and their derivatives ------------
// Each takes t >= 0 (possibly Inf) and the smoothness nu (ignored by the
// models without one); a NaN t is caught before.

// The Matérn correlation t^nu K_nu(t) / (2^(nu - 1) Gamma(nu)). t^nu
// underflows where K_nu(t) overflows, and Gamma(nu) overflows past nu = 171:
// there the same formula in logarithms, with K_nu(t) = e^-t val 10^e10 from a
// recurrence that cannot overflow.
double matern_rho(double t, double nu) {
  if (t == 0) return 1.0;
  if (std::isinf(t)) return 0.0;
  if (nu < 170 && nu * std::log(0.5 * t) > -600) {
    const double value =
        std::pow(t, nu) * gsl_sf_bessel_Knu(nu, t) / (std::exp2(nu - 1.0) * gsl_sf_gamma(nu));
    if (std::isfinite(value) && value <= 1.0) return value;
  }
  gsl_sf_result_e10 k;
  gsl_sf_bessel_Knu_scaled_e10_e(nu, t, &k);
  const double log_value = nu * std::log(t) - (nu - 1.0) * kLn2 - gsl_sf_lngamma(nu) - t +
                           std::log(k.val) + k.e10 * kLn10;
  return std::min(1.0, std::exp(log_value));
}

// d/dt t^nu K_nu(t) = -t^nu K_(nu - 1)(t), and K_(-a) = K_a: GSL's form,
// where the quadrature of bessel.h does not reach.
double matern_rho_dt_gsl(double t, double nu) {
  const double log_value = nu * std::log(t) + gsl_sf_bessel_lnKnu(std::fabs(nu - 1.0), t) -
                           (nu - 1.0) * kLn2 - gsl_sf_lngamma(nu);
  return -std::exp(log_value);
}

// The derivative in the smoothness of a correlation without a closed form of
// it: central differences of step nu / 1000 and half that, combined by
// Richardson's extrapolation (error of order 1e-12; rounding some 1e-13).
double numeric_dnu(double (*rho)(double, double), double t, double nu) {
  if (t == 0 || std::isinf(t)) return 0.0;
  const double step = 1e-3 * nu;
  auto central = [&](double s) { return (rho(t, nu + s) - rho(t, nu - s)) / (2.0 * s); };
  return (4.0 * central(0.5 * step) - central(step)) / 3.0;
}

// The Matérn correlation's derivatives in t and in nu at 0 < t < Inf, both
// from one quadrature of K_nu, K_(nu-1) and dK_nu/dnu (bessel.h): with
// c(nu) = 2^(nu - 1) Gamma(nu), d rho / d nu = rho (log(t / 2) - psi(nu)) +
// t^nu (dK_nu/dnu)(t) / c(nu). A gradient asks for both at the same pair in
// turn: the last pair's are kept per thread, and so are the constants of the
// last smoothness (the smoothness is one value over a fit).
struct MaternDerivatives {
  double t = kNaN, nu = kNaN, dt = 0, dnu = 0;
};

const MaternDerivatives& matern_derivatives(double t, double nu) {
  thread_local MaternDerivatives last;
  thread_local double constants_nu = kNaN, log_c = 0, digamma = 0;
  if (last.t == t && last.nu == nu) return last;
  double log_scale, sums[3];
  if (bessel_k_order_sums(nu, t, log_scale, sums)) {
    if (constants_nu != nu) {
      log_c = (nu - 1.0) * kLn2 + gsl_sf_lngamma(nu);
      digamma = gsl_sf_psi(nu);
      constants_nu = nu;
    }
    const double log_t = std::log(t);
    const double scale = std::exp(nu * log_t - log_c + log_scale);
    last.dt = -scale * sums[2];
    last.dnu = scale * (sums[0] * (log_t - kLn2 - digamma) + sums[1]);
  } else {
    last.dt = matern_rho_dt_gsl(t, nu);
    last.dnu = numeric_dnu(matern_rho, t, nu);
  }
  last.t = t;
  last.nu = nu;
  return last;
}

double matern_rho_dt(double t, double nu) {
  if (std::isinf(t)) return 0.0;
  if (t == 0) return nu > 0.5 ? 0.0 : (nu == 0.5 ? -1.0 : -kInf);
  return matern_derivatives(t, nu).dt;
}

double matern_rho_dnu(double t, double nu) {
  if (t == 0 || std::isinf(t)) return 0.0;
  return matern_derivatives(t, nu).dnu;
}

// Stein's parametrisation of the Matérn (gstat's "Ste"): the Matérn of
// u = 2 sqrt(nu) t, whose range stays comparable across smoothness values;
// du / dnu = t / sqrt(nu).
double stein_rho(double t, double nu) { return matern_rho(2.0 * std::sqrt(nu) * t, nu); }
double stein_rho_dt(double t, double nu) {
  const double c = 2.0 * std::sqrt(nu);
  return c * matern_rho_dt(c * t, nu);
}
double stein_rho_dnu(double t, double nu) {
  if (t == 0 || std::isinf(t)) return 0.0;
  const double root = std::sqrt(nu);
  const MaternDerivatives& d = matern_derivatives(2.0 * root * t, nu);
  return d.dnu + d.dt * t / root;
}

double exponential_rho(double t, double) { return std::exp(-t); }
double exponential_rho_dt(double t, double) { return -std::exp(-t); }

double gaussian_rho(double t, double) { return std::exp(-t * t); }
double gaussian_rho_dt(double t, double) { return std::isinf(t) ? 0.0 : -2.0 * t * std::exp(-t * t); }

double spherical_rho(double t, double) { return t < 1 ? 1.0 - t * (1.5 - 0.5 * t * t) : 0.0; }
double spherical_rho_dt(double t, double) { return t < 1 ? -1.5 * (1.0 - t * t) : 0.0; }

double circular_rho(double t, double) {
  return t < 1 ? 1.0 - (2.0 / kPi) * (t * std::sqrt(1.0 - t * t) + std::asin(t)) : 0.0;
}
double circular_rho_dt(double t, double) {
  return t < 1 ? -(4.0 / kPi) * std::sqrt(1.0 - t * t) : 0.0;
}

double pentaspherical_rho(double t, double) {
  const double t2 = t * t;
  return t < 1 ? 1.0 - t * (1.875 - t2 * (1.25 - 0.375 * t2)) : 0.0;
}
double pentaspherical_rho_dt(double t, double) {
  const double u = 1.0 - t * t;
  return t < 1 ? -1.875 * u * u : 0.0;
}

// sin(pi t) / (pi t), gstat's wave (hole effect) model.
double wave_rho(double t, double) {
  if (t == 0) return 1.0;
  if (std::isinf(t)) return 0.0;
  const double x = kPi * t;
  return std::sin(x) / x;
}
double wave_rho_dt(double t, double) {
  if (std::isinf(t)) return 0.0;
  const double x = kPi * t;
  // the series below 1e-4, where the difference of the two terms cancels
  if (x < 1e-4) return -kPi * x / 3.0;
  return kPi * (std::cos(x) - std::sin(x) / x) / x;
}

// sin(t) / t, gstat's hole effect model ("Hol").
double hole_effect_rho(double t, double) {
  if (t == 0) return 1.0;
  if (std::isinf(t)) return 0.0;
  return std::sin(t) / t;
}
// (cos t - sin(t) / t) / t; below 0.1, where the two terms cancel, its
// series -t/3 + t^3/30 - t^5/840 + t^7/45360 - t^9/3991680 (the next term
// is below 1e-18 of the value there).
double hole_effect_rho_dt(double t, double) {
  if (std::isinf(t)) return 0.0;
  if (t < 0.1) {
    const double u = t * t;
    return t * (-1.0 / 3.0 + u * (1.0 / 30.0 + u * (-1.0 / 840.0 +
                                                   u * (1.0 / 45360.0 - u / 3991680.0))));
  }
  return (std::cos(t) - std::sin(t) / t) / t;
}

// t K_1(t), whose derivative is -t K_0(t); the scaled Bessel functions keep
// large t from underflowing before the product.
double bessel_rho(double t, double) {
  if (t == 0) return 1.0;
  if (std::isinf(t)) return 0.0;
  return t * gsl_sf_bessel_K1_scaled(t) * std::exp(-t);
}
double bessel_rho_dt(double t, double) {
  if (t == 0 || std::isinf(t)) return 0.0;
  return -t * gsl_sf_bessel_K0_scaled(t) * std::exp(-t);
}

// exp(-t^kappa), kappa in (0, 2] (gstat's "Exc").
double power_exponential_rho(double t, double nu) { return std::exp(-std::pow(t, nu)); }
double power_exponential_rho_dt(double t, double nu) {
  if (std::isinf(t)) return 0.0;
  if (t == 0) return nu > 1 ? 0.0 : (nu == 1 ? -1.0 : -kInf);
  const double p = std::pow(t, nu);
  return -nu * p / t * std::exp(-p);
}
double power_exponential_rho_dnu(double t, double nu) {
  if (t == 0 || std::isinf(t)) return 0.0;
  const double p = std::pow(t, nu);
  return -p * std::log(t) * std::exp(-p);
}

// (1 + t^2)^-nu, the Cauchy model (which gstat lacks).
double cauchy_rho(double t, double nu) { return std::isinf(t) ? 0.0 : std::pow(1.0 + t * t, -nu); }
double cauchy_rho_dt(double t, double nu) {
  return std::isinf(t) ? 0.0 : -2.0 * nu * t * std::pow(1.0 + t * t, -nu - 1.0);
}
double cauchy_rho_dnu(double t, double nu) {
  if (t == 0 || std::isinf(t)) return 0.0;
  return -std::log1p(t * t) * std::pow(1.0 + t * t, -nu);
}

// 1 at lag 0, else 0: gstat's nugget ("Nug"), which has no range.
double nugget_rho(double t, double) { return t == 0 ? 1.0 : 0.0; }
double nugget_rho_dt(double, double) { return 0.0; }

// ---- the covariance of a structure, sill * rho(h / range) ---------------------

// exp_kernel(h, sill, range) inlined: gsl_sf_exp(x) is exp(x) but below the
// smallest normal number, where it is 0.
inline double exponential_cov(const CovStructure& s, double h) {
  const double a = (-h) / s.range;
  return a < kLogDblMin ? 0.0 : std::exp(a) * s.sill;
}
double gaussian_cov(const CovStructure& s, double h) {
  return gaussian_kernel(h, s.sill, s.squared_range);
}
double spherical_cov(const CovStructure& s, double h) {
  // a range whose cube underflows would give the kernel's h^3 / range^3 = 0 / 0
  if (!(s.range * s.range * s.range > 0))
    return h < s.range ? s.sill * spherical_rho(h / s.range, 0) : 0.0;
  return spherical_kernel(h, s.sill, s.range);
}
double matern_cov(const CovStructure& s, double h) {
  if (h == 0) return s.sill;
  if (std::isinf(h)) return 0.0;
  const double t = h / s.range;
  switch (s.matern_closed_form) {
    case 1:
      return s.sill * std::exp(-t);
    case 3:
      return s.sill * (1.0 + t) * std::exp(-t);
    case 5:
      return s.sill * (1.0 + t + t * t / 3.0) * std::exp(-t);
    default:
      // matern_kernel() where its product neither underflows nor overflows
      if (s.smoothness < 170 && s.smoothness * std::log(0.5 * t) > -600) {
        const double value = matern_kernel(h, s.smoothness, s.matern_sigma, s.matern_range);
        if (std::isfinite(value) && value <= s.sill) return value;
      }
      return s.sill * matern_rho(t, s.smoothness);
  }
}
// the other models: the sill times the correlation
template <double (*rho)(double, double)>
double scaled_cov(const CovStructure& s, double h) {
  return s.sill * rho(h / s.range, s.smoothness);
}

constexpr double kNoBound = std::numeric_limits<double>::quiet_NaN();

// The smoothness of a model: at most `upper`, searched over [search_lower,
// search_upper].
constexpr CovParameterInfo smoothness_within(double upper, double search_lower,
                                             double search_upper) {
  return {"smoothness", kSlotSmoothness, CovPresence::with_smoothness, 0, upper, true,
          search_lower, search_upper};
}
constexpr CovParameterInfo kNoSmoothness = smoothness_within(kInf, kNoBound, kNoBound);
constexpr CovParameterInfo kPositiveSmoothness = smoothness_within(kInf, 0.05, 10);

// The catalogue: one row per model. The row's position is its code (from 1)
// in the numeric vector of a model; append new rows at the end. A row:
// name, gstat's name, whether it has a smoothness and its bounds; rho, its
// derivatives in t and in the smoothness; the covariance; the cost;
// whether circulant embedding is safe; the help's covariance and how it is
// computed.
const std::vector<CovModelInfo> kCatalogue = {
    {"exponential", "Exp", false, kNoSmoothness, exponential_rho, exponential_rho_dt, nullptr,
     exponential_cov, 20, true,
     R"rd(\eqn{s e^{-h/a}}{s exp(-h/a)})rd", R"rd(\code{exp_kernel(h, s, a)})rd"},
    {"gaussian", "Gau", false, kNoSmoothness, gaussian_rho, gaussian_rho_dt, nullptr, gaussian_cov,
     20, true,
     R"rd(\eqn{s e^{-(h/a)^2}}{s exp(-(h/a)^2)})rd", R"rd(\code{gaussian_kernel(h, s, a^2)})rd"},
    {"spherical", "Sph", false, kNoSmoothness, spherical_rho, spherical_rho_dt, nullptr,
     spherical_cov, 20, true,
     R"rd(\eqn{s (1 - 1.5 h/a + 0.5 (h/a)^3)} for \eqn{h < a}, else 0)rd",
     R"rd(\code{spherical_kernel(h, s, a)})rd"},
    {"matern", "Mat", true, kPositiveSmoothness, matern_rho, matern_rho_dt, matern_rho_dnu,
     matern_cov, 320, true,
     R"rd(\eqn{s \frac{(h/a)^\nu K_\nu(h/a)}{2^{\nu - 1}\Gamma(\nu)}}{s (h/a)^nu K_nu(h/a) / (2^(nu - 1) Gamma(nu))})rd",
     R"rd(\code{matern_kernel(h, nu, sqrt(s), 2 * a * sqrt(nu))})rd"},
    {"stein", "Ste", true, kPositiveSmoothness, stein_rho, stein_rho_dt, stein_rho_dnu,
     scaled_cov<stein_rho>, 320, true,
     R"rd(the Matern form at \eqn{u = 2\sqrt{\nu}\,t}{u = 2 sqrt(nu) t} in place of \eqn{t} (Stein's parametrisation))rd",
     R"rd(GSL's \eqn{K_\nu}{K_nu})rd"},
    {"circular", "Cir", false, kNoSmoothness, circular_rho, circular_rho_dt, nullptr,
     scaled_cov<circular_rho>, 30, true,
     R"rd(\eqn{s (1 - \frac{2}{\pi}(t\sqrt{1 - t^2} + \arcsin t))}{s (1 - 2/pi (t sqrt(1 - t^2) + asin(t)))} for \eqn{t < 1}, else 0)rd",
     "closed form"},
    {"pentaspherical", "Pen", false, kNoSmoothness, pentaspherical_rho, pentaspherical_rho_dt,
     nullptr, scaled_cov<pentaspherical_rho>, 20, true,
     R"rd(\eqn{s (1 - \frac{15}{8}t + \frac54 t^3 - \frac38 t^5)}{s (1 - 15/8 t + 5/4 t^3 - 3/8 t^5)} for \eqn{t < 1}, else 0)rd",
     "closed form"},
    {"wave", "Wav", false, kNoSmoothness, wave_rho, wave_rho_dt, nullptr, scaled_cov<wave_rho>,
     30, false,
     R"rd(\eqn{s \sin(\pi t) / (\pi t)}{s sin(pi t) / (pi t)})rd", "closed form"},
    {"bessel", "Bes", false, kNoSmoothness, bessel_rho, bessel_rho_dt, nullptr,
     scaled_cov<bessel_rho>, 60, true,
     R"rd(\eqn{s\, t K_1(t)}{s t K_1(t)})rd", R"rd(GSL's \eqn{K_1}{K_1})rd"},
    {"power_exponential", "Exc", true, smoothness_within(2, 0.05, 2), power_exponential_rho,
     power_exponential_rho_dt, power_exponential_rho_dnu, scaled_cov<power_exponential_rho>, 40,
     true,
     R"rd(\eqn{s e^{-t^\nu}}{s exp(-t^nu)}, \eqn{0 < \nu \le 2}{0 < nu <= 2})rd", "closed form"},
    {"cauchy", "", true, kPositiveSmoothness, cauchy_rho, cauchy_rho_dt, cauchy_rho_dnu,
     scaled_cov<cauchy_rho>, 40, true,
     R"rd(\eqn{s (1 + t^2)^{-\nu}}{s (1 + t^2)^(-nu)})rd", "closed form"},
    {"hole_effect", "Hol", false, kNoSmoothness, hole_effect_rho, hole_effect_rho_dt, nullptr,
     scaled_cov<hole_effect_rho>, 30, false,
     R"rd(\eqn{s \sin(t) / t}{s sin(t) / t})rd", "closed form"},
    {"nugget", "Nug", false, kNoSmoothness, nugget_rho, nugget_rho_dt, nullptr,
     scaled_cov<nugget_rho>, 5, true,
     R"rd(\eqn{s} at \eqn{h = 0}, else 0 (no range; in space, time or the joint lag))rd",
     "closed form", false},
};

}  // namespace

const CovParameterInfo kSillInfo = {"sill", kSlotSill, CovPresence::always, 0, kInf, true,
                                    kNoBound, kNoBound};
const CovParameterInfo kRangeInfo = {"range", kSlotRange, CovPresence::with_range, 0, kInf, true,
                                     kNoBound, kNoBound};
const CovParameterInfo kSmoothnessInfo = kNoSmoothness;
const CovParameterInfo kAngleInfo = {"angle", kSlotAngle, CovPresence::when_anisotropic, -kInf,
                                     kInf, false, kNoBound, kNoBound};
const CovParameterInfo kRatioInfo = {"ratio", kSlotRatio, CovPresence::when_anisotropic, 0, 1,
                                     true, kNoBound, kNoBound};
const CovParameterInfo kStaniInfo = {"stani", static_cast<CovSlot>(kSlotStani),
                                     CovPresence::when_joint, 0, kInf, true, kNoBound, kNoBound};
// a term's scale has no slot of a structure (CovTermSlot)
const CovParameterInfo kScaleInfo = {"scale", kSlotModel, CovPresence::always, 0, kInf, true,
                                     kNoBound, kNoBound};

const std::vector<CovModelInfo>& cov_catalogue() { return kCatalogue; }

int cov_catalogue_index(const std::string& name) {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    if (name == kCatalogue[i].name) return static_cast<int>(i);
  return -1;
}

const std::vector<const CovParameterInfo*>& cov_parameter_table() {
  static const std::vector<const CovParameterInfo*> table = {
      &kSillInfo, &kRangeInfo, &kSmoothnessInfo, &kAngleInfo, &kRatioInfo, &kStaniInfo};
  return table;
}

const std::vector<const char*>& cov_spacetime_slot_names() {
  static const std::vector<const char*> names = {"lag", "stani", "component", "scale", "scaled",
                                                 "components", "terms"};
  return names;
}

const std::vector<const char*>& cov_slot_names() {
  static const std::vector<const char*> names = {
      "family", "sill", "range", "smoothness", "anisotropic", "angle", "ratio", "distance",
      "nugget"};
  return names;
}

std::vector<const CovParameterInfo*> structure_parameters(const CovStructure& s) {
  std::vector<const CovParameterInfo*> parameters;
  for (const CovParameterInfo* p : cov_parameter_table()) {
    if (p->presence == CovPresence::with_smoothness && !s.info->has_smoothness) continue;
    if (p->presence == CovPresence::when_anisotropic && !s.anisotropic) continue;
    if (p->presence == CovPresence::with_range && !s.info->has_range) continue;
    // the joint nugget is the same at any stani
    if (p->presence == CovPresence::when_joint && (s.lag != CovLag::joint || !s.info->has_range))
      continue;
    parameters.push_back(p->presence == CovPresence::with_smoothness ? &s.info->smoothness : p);
  }
  return parameters;
}

// ---- whole models --------------------------------------------------------------

namespace {

// The first kStructureSlots numbers of a structure, checked.
void read_structure(const double* q, DistanceKind distance, CovStructure& s) {
  const double models = static_cast<double>(kCatalogue.size());
  const double code = q[kSlotModel];
  if (!(code >= 1 && code <= models && code == std::floor(code))) {
    std::ostringstream what;
    what << "one of the model codes 1 to " << kCatalogue.size();
    bad_parameter("model", what.str());
  }
  s.model = static_cast<int>(code) - 1;
  s.info = &kCatalogue[s.model];
  s.sill = q[kSlotSill];
  s.range = q[kSlotRange];
  s.smoothness = q[kSlotSmoothness];
  if (!positive_finite(s.sill)) bad_parameter("sill", "one positive finite number");
  if (!positive_finite(s.range)) bad_parameter("range", "one positive finite number");
  if (!positive_finite(s.smoothness)) bad_parameter("smoothness", "one positive finite number");
  if (s.info->has_smoothness && s.smoothness > s.info->smoothness.upper) {
    std::ostringstream what;
    what << "at most " << s.info->smoothness.upper << " for the " << s.info->name << " model";
    bad_parameter("smoothness", what.str());
  }
  s.anisotropic = q[kSlotAnisotropic] != 0;
  if (s.anisotropic) {
    s.angle = q[kSlotAngle];
    s.ratio = q[kSlotRatio];
    if (!std::isfinite(s.angle)) bad_parameter("the anisotropy angle", "a finite number");
    if (!(s.ratio > 0 && s.ratio <= 1)) bad_parameter("the anisotropy ratio", "in (0, 1]");
    if (distance == DistanceKind::great_circle)
      throw std::invalid_argument(
          "tavo_cov(): anisotropy and the great_circle distance cannot be combined");
    s.sin_angle = std::sin(s.angle * kDegree);
    s.cos_angle = std::cos(s.angle * kDegree);
  }
  s.squared_range = s.range * s.range;
  s.matern_sigma = std::sqrt(s.sill);
  s.matern_range = 2.0 * s.range * std::sqrt(s.smoothness);
  if (s.info->covariance == matern_cov) {
    if (s.smoothness == 0.5) s.matern_closed_form = 1;
    if (s.smoothness == 1.5) s.matern_closed_form = 3;
    if (s.smoothness == 2.5) s.matern_closed_form = 5;
  }
  s.is_exponential = distance != DistanceKind::spacetime && s.info->covariance == exponential_cov;
  s.exponential_correlation = s.info->covariance == exponential_cov;
}

// Once the structures are complete: the number of parameters of each, which
// the gradients step over per pair of points.
void count_parameters(CovModel& m) {
  for (CovStructure& s : m.structures) s.parameter_count = structure_parameters(s).size();
}

[[noreturn]] void bad_spacetime_layout(std::size_t n) {
  std::ostringstream message;
  message << "tavo_cov(): a space-time model has " << int(kSpaceTimeStructureSlots)
          << " numbers per structure, " << int(kTermSlots) << " per term and "
          << kSpaceTimeTrailingSlots << " more, not " << n;
  throw std::invalid_argument(message.str());
}

// sum over terms of scale * prod of components, from the components' values.
double spacetime_sum(const CovModel& model, const double* g) {
  double sum = 0;
  for (const CovTerm& t : model.terms) {
    double product = t.scale;
    for (int c = 0; c < model.components; ++c)
      if (t.components >> c & 1UL) product *= g[c];
    sum += product;
  }
  return sum;
}

// The covariance at lag 0 of a space-time model's terms.
double spacetime_sill(const CovModel& m) {
  std::vector<double> g(m.components, 0.0);
  for (const CovStructure& s : m.structures) g[s.component] += s.sill;
  return spacetime_sum(m, g.data());
}

void read_spacetime(const double* p, std::size_t n, CovModel& m) {
  const double terms = p[n - 3];
  if (!(terms >= 1 && terms == std::floor(terms)) ||
      n < std::size_t(3 + kTermSlots * terms + kSpaceTimeStructureSlots))
    bad_spacetime_layout(n);
  const std::size_t T = static_cast<std::size_t>(terms);
  const std::size_t rest = n - kSpaceTimeTrailingSlots - T * kTermSlots;
  if (rest % kSpaceTimeStructureSlots != 0) bad_spacetime_layout(n);
  const std::size_t k = rest / kSpaceTimeStructureSlots;
  m.structures.resize(k);
  m.components = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const double* q = p + i * kSpaceTimeStructureSlots;
    CovStructure& s = m.structures[i];
    read_structure(q, m.distance, s);
    const double lag = q[kSlotLag], component = q[kSlotComponent];
    if (!(lag == 1 || lag == 2 || lag == 3)) bad_parameter("on", "space, time or joint");
    s.lag = static_cast<CovLag>(int(lag));
    if (s.lag == CovLag::joint) {
      s.stani = q[kSlotStani];
      if (!positive_finite(s.stani)) bad_parameter("stani", "one positive finite number");
    }
    if (s.anisotropic && s.lag == CovLag::time)
      throw std::invalid_argument("tavo_cov(): anisotropy is spatial: a structure on time cannot have it");
    if (!(component >= 1 && component <= kMaxComponents && component == std::floor(component)))
      bad_parameter("the component of a structure", "a number from 1 to 30");
    s.component = static_cast<int>(component) - 1;
    m.components = std::max(m.components, s.component + 1);
  }
  const double* t = p + k * kSpaceTimeStructureSlots;
  const double all = std::ldexp(1.0, m.components);
  m.terms.resize(T);
  for (std::size_t j = 0; j < T; ++j, t += kTermSlots) {
    CovTerm& term = m.terms[j];
    term.scale = t[kTermScale];
    term.scaled = t[kTermScaled] != 0;
    const double mask = t[kTermComponents];
    if (!positive_finite(term.scale)) bad_parameter("scale", "one positive finite number");
    if (!(mask >= 1 && mask < all && mask == std::floor(mask)))
      bad_parameter("the components of a term", "a set of the model's components");
    term.components = static_cast<unsigned long>(mask);
  }
  m.sill = spacetime_sill(m);
  m.shared_distance = false;
}

}  // namespace

CovModel CovModel::from_params(const double* p, std::size_t n) {
  CovModel m;
  if (n >= std::size_t(kSpaceTimeTrailingSlots) &&
      p[n - 2] == static_cast<double>(DistanceKind::spacetime)) {
    m.distance = DistanceKind::spacetime;
    m.nugget = p[n - 1];
    if (!(std::isfinite(m.nugget) && m.nugget >= 0))
      bad_parameter("nugget", "one non-negative finite number");
    read_spacetime(p, n, m);
    count_parameters(m);
    return m;
  }
  if (n < std::size_t(kStructureSlots + kTrailingSlots) ||
      (n - kTrailingSlots) % kStructureSlots != 0) {
    std::ostringstream message;
    message << "tavo_cov(): a model has " << int(kStructureSlots) << " parameters per structure and "
            << kTrailingSlots << " more (" << int(kStructureSlots + kTrailingSlots)
            << " for one structure), not " << n;
    throw std::invalid_argument(message.str());
  }
  const double* tail = p + (n - kTrailingSlots);
  const double distance = tail[0];
  if (!(distance == 1 || distance == 2)) bad_parameter("distance", "code 1 or 2");
  m.distance = static_cast<DistanceKind>(int(distance));
  m.nugget = tail[1];
  if (!(std::isfinite(m.nugget) && m.nugget >= 0))
    bad_parameter("nugget", "one non-negative finite number");
  const std::size_t k = (n - kTrailingSlots) / kStructureSlots;
  m.structures.resize(k);
  m.sill = 0;
  for (std::size_t i = 0; i < k; ++i) {
    read_structure(p + i * kStructureSlots, m.distance, m.structures[i]);
    m.sill += m.structures[i].sill;
  }
  const CovStructure& first = m.structures[0];
  m.anisotropic = first.anisotropic;
  m.angle = first.angle;
  m.ratio = first.ratio;
  m.sin_angle = first.sin_angle;
  m.cos_angle = first.cos_angle;
  for (const CovStructure& s : m.structures)
    if (s.anisotropic != first.anisotropic ||
        (s.anisotropic && (s.angle != first.angle || s.ratio != first.ratio)))
      m.shared_distance = false;
  count_parameters(m);
  return m;
}

std::vector<double> CovModel::to_params() const {
  std::vector<double> p;
  const bool st = spacetime();
  p.reserve(structures.size() * kSpaceTimeStructureSlots + terms.size() * kTermSlots +
            kSpaceTimeTrailingSlots);
  for (const CovStructure& s : structures) {
    p.insert(p.end(), {double(s.model + 1), s.sill, s.range, s.smoothness,
                       s.anisotropic ? 1.0 : 0.0, s.angle, s.ratio});
    if (st) p.insert(p.end(), {double(static_cast<int>(s.lag)), s.stani, double(s.component + 1)});
  }
  for (const CovTerm& t : terms)
    p.insert(p.end(), {t.scale, t.scaled ? 1.0 : 0.0, double(t.components)});
  if (st) p.push_back(double(terms.size()));
  p.push_back(static_cast<double>(static_cast<int>(distance)));
  p.push_back(nugget);
  return p;
}

std::size_t CovModel::required_columns() const {
  for (const CovStructure& s : structures)
    if (s.anisotropic) return spacetime() ? 3 : 2;
  return distance == DistanceKind::great_circle ? 2 : 0;
}

namespace {

// The positions of the model's parameters in its numeric vector (to_params()),
// in the order of coef(), the nugget last, and their names.
struct ParameterSlot {
  std::string name;
  std::size_t position;
};

const char* lag_name(CovLag lag) {
  switch (lag) {
    case CovLag::space: return "_space";
    case CovLag::time: return "_time";
    case CovLag::joint: return "_joint";
    default: return "";
  }
}

std::vector<ParameterSlot> parameter_slots(const CovModel& model) {
  std::vector<ParameterSlot> slots;
  const bool st = model.spacetime();
  const std::size_t width = st ? int(kSpaceTimeStructureSlots) : int(kStructureSlots);
  const bool numbered = model.structures.size() > 1;
  for (std::size_t i = 0; i < model.structures.size(); ++i) {
    const CovStructure& s = model.structures[i];
    const std::string suffix = numbered ? std::to_string(i + 1) : "";
    for (const CovParameterInfo* q : structure_parameters(s)) {
      std::string name = q->name + suffix;
      if (st && q == &kRangeInfo) name += lag_name(s.lag);
      slots.push_back({name, i * width + q->slot});
    }
  }
  const std::size_t terms_at = model.structures.size() * width;
  std::size_t scaled = 0;
  for (const CovTerm& t : model.terms) scaled += t.scaled;
  for (std::size_t j = 0; j < model.terms.size(); ++j)
    if (model.terms[j].scaled)
      slots.push_back({std::string("scale") + (scaled > 1 ? std::to_string(j + 1) : ""),
                       terms_at + j * kTermSlots + kTermScale});
  const std::size_t n = terms_at + model.terms.size() * kTermSlots +
                        (st ? kSpaceTimeTrailingSlots : kTrailingSlots);
  slots.push_back({"nugget", n - 1});
  return slots;
}

}  // namespace

std::vector<std::string> cov_parameter_names(const CovModel& model) {
  std::vector<std::string> names;
  for (const ParameterSlot& s : parameter_slots(model)) names.push_back(s.name);
  return names;
}

std::vector<double> cov_parameter_values(const CovModel& model) {
  const std::vector<double> p = model.to_params();
  std::vector<double> values;
  for (const ParameterSlot& s : parameter_slots(model)) values.push_back(p[s.position]);
  return values;
}

CovModel cov_with_parameters(const CovModel& model, const double* values, std::size_t n) {
  const std::vector<ParameterSlot> slots = parameter_slots(model);
  if (n != slots.size()) {
    std::ostringstream message;
    message << "tavo_cov(): the model has " << slots.size() << " parameters, not " << n;
    throw std::invalid_argument(message.str());
  }
  std::vector<double> p = model.to_params();
  for (std::size_t v = 0; v < n; ++v) p[slots[v].position] = values[v];
  return CovModel::from_params(p.data(), p.size());
}

CovModel cov_with_parameters(const CovModel& model, const std::vector<double>& values) {
  return cov_with_parameters(model, values.data(), values.size());
}

void check_point_columns(const CovModel& model, std::size_t x_cols, std::size_t y_cols) {
  const std::size_t needed = model.required_columns();
  std::ostringstream message;
  if (model.spacetime()) {
    if (x_cols != y_cols) {
      message << "the model needs points of the same number of columns, not " << x_cols << " and "
              << y_cols;
    } else if (needed != 0 && x_cols != needed) {
      message << "spatial anisotropy in a space-time model needs points of 3 columns (x, y, time), not "
              << x_cols;
    } else if (x_cols < 2) {
      message << "a space-time model needs points of the space coordinates and then the time, "
                 "at least 2 columns, not " << x_cols;
    } else {
      return;
    }
    throw std::invalid_argument(message.str());
  }
  if (needed != 0 && (x_cols != needed || y_cols != needed)) {
    message << (model.distance == DistanceKind::euclidean
                    ? "anisotropy needs points of 2 columns (x, y)"
                    : "the great_circle distance needs points of 2 columns "
                      "(longitude, latitude)")
            << ", not " << x_cols;
    if (y_cols != x_cols) message << " and " << y_cols;
    throw std::invalid_argument(message.str());
  }
  if (x_cols != y_cols) {
    message << "the model needs points of the same number of columns, not " << x_cols << " and "
            << y_cols;
    throw std::invalid_argument(message.str());
  }
}

namespace {

// gstat's anis = c(angle, ratio): the principal direction at `angle` degrees
// clockwise from the y axis keeps the range, the direction perpendicular to
// it has range * ratio. The components along and across, the latter
// stretched by 1 / ratio.
inline void anisotropic_components(double sin_angle, double cos_angle, double ratio,
                                   const double* a, std::size_t sa, const double* b,
                                   std::size_t sb, double& along, double& across) {
  const double dx = a[0] - b[0], dy = a[sa] - b[sb];
  along = dx * sin_angle + dy * cos_angle;
  across = (dx * cos_angle - dy * sin_angle) / ratio;
}

inline double euclidean_distance(const double* a, std::size_t sa, const double* b,
                                 std::size_t sb, std::size_t d) {
  double sum = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double diff = a[k * sa] - b[k * sb];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

// haversine on a sphere; a and b are (longitude, latitude) in degrees
inline double great_circle_distance(const double* a, std::size_t sa, const double* b,
                                    std::size_t sb) {
  const double lat1 = a[sa] * kDegree, lat2 = b[sb] * kDegree;
  const double dlat = lat2 - lat1, dlon = (b[0] - a[0]) * kDegree;
  const double s1 = std::sin(0.5 * dlat), s2 = std::sin(0.5 * dlon);
  const double q = s1 * s1 + std::cos(lat1) * std::cos(lat2) * (s2 * s2);
  // rounding can take q just past 1 for antipodes; written so that a NaN
  // coordinate stays NaN (std::min would turn it into 1)
  return 2.0 * kEarthRadiusKm * std::asin(std::sqrt(q > 1.0 ? 1.0 : q));
}

// The distance a structure measures.
inline double structure_distance(const CovModel& model, const CovStructure& s, const double* a,
                                 std::size_t sa, const double* b, std::size_t sb,
                                 std::size_t d) {
  if (model.distance == DistanceKind::great_circle) return great_circle_distance(a, sa, b, sb);
  if (s.anisotropic) {
    double along, across;
    anisotropic_components(s.sin_angle, s.cos_angle, s.ratio, a, sa, b, sb, along, across);
    return std::sqrt(along * along + across * across);
  }
  return euclidean_distance(a, sa, b, sb, d);
}

}  // namespace

namespace {

// The spatial lag of a structure of a space-time model (the first d - 1
// coordinates) and the temporal lag (the last).
inline void spacetime_lags(const CovStructure& s, const double* a, std::size_t sa, const double* b,
                           std::size_t sb, std::size_t d, double& h, double& u, double& along,
                           double& across) {
  if (s.anisotropic) {
    anisotropic_components(s.sin_angle, s.cos_angle, s.ratio, a, sa, b, sb, along, across);
    h = std::sqrt(along * along + across * across);
  } else {
    h = euclidean_distance(a, sa, b, sb, d - 1);
  }
  u = std::fabs(a[(d - 1) * sa] - b[(d - 1) * sb]);
}

// The lag a structure acts on, and dL/dh.
inline double structure_lag(const CovStructure& s, double h, double u, double& dlag_dh) {
  switch (s.lag) {
    case CovLag::time:
      dlag_dh = 0;
      return u;
    case CovLag::joint: {
      const double su = s.stani * u;
      const double r = std::sqrt(h * h + su * su);
      dlag_dh = r > 0 ? h / r : 0.0;
      return r;
    }
    default:
      dlag_dh = 1;
      return h;
  }
}

// The first structure on the joint lag, whose anisotropy scales time in the
// distance of a space-time model; 1 without one.
double metric_stani(const CovModel& model) {
  for (const CovStructure& s : model.structures)
    if (s.lag == CovLag::joint) return s.stani;
  return 1.0;
}

double spacetime_cov(const CovModel& model, const double* a, std::size_t sa, const double* b,
                     std::size_t sb, std::size_t d) {
  double g[kMaxComponents] = {0};
  for (const CovStructure& s : model.structures) {
    double h, u, along, across, dlag_dh;
    spacetime_lags(s, a, sa, b, sb, d, h, u, along, across);
    g[s.component] += structure_cov(s, structure_lag(s, h, u, dlag_dh));
  }
  return spacetime_sum(model, g);
}

}  // namespace

double cov_distance(const CovModel& model, const double* a, std::size_t sa, const double* b,
                    std::size_t sb, std::size_t d) {
  if (model.spacetime()) {
    // the joint metric sqrt(h^2 + (stani u)^2), the first structure's anisotropy in space
    double h, u, along, across;
    spacetime_lags(model.structures[0], a, sa, b, sb, d, h, u, along, across);
    const double su = metric_stani(model) * u;
    return std::sqrt(h * h + su * su);
  }
  return structure_distance(model, model.structures[0], a, sa, b, sb, d);
}

double structure_cov(const CovStructure& s, double h) {
  if (std::isnan(h)) return kNaN;
  if (s.is_exponential) return exponential_cov(s, h);
  return s.info->covariance(s, h);
}

double cov_at_distance(const CovModel& model, double h) {
  if (std::isnan(h)) return kNaN;
  if (model.spacetime()) {
    // at the spatial lag h and the temporal lag 0
    const double origin[3] = {0, 0, 0}, at[3] = {h, 0, 0};
    return spacetime_cov(model, origin, 1, at, 1, 3);
  }
  const std::size_t k = model.structures.size();
  double sum = structure_cov(model.structures[0], h);
  for (std::size_t i = 1; i < k; ++i) sum += structure_cov(model.structures[i], h);
  return sum;
}

double cov_between(const CovModel& model, const double* a, std::size_t sa, const double* b,
                   std::size_t sb, std::size_t d) {
  if (model.spacetime()) return spacetime_cov(model, a, sa, b, sb, d);
  if (model.shared_distance) return cov_at_distance(model, cov_distance(model, a, sa, b, sb, d));
  double sum = 0.0;
  for (const CovStructure& s : model.structures)
    sum += structure_cov(s, structure_distance(model, s, a, sa, b, sb, d));
  return sum;
}

namespace {

// The derivatives of one structure's covariance C(L) in its parameters (in
// the order of structure_parameters()), L its lag of the spatial lag h and
// the temporal lag u, each times `factor` (the product rule's other
// factors); returns C.
double structure_gradient(const CovStructure& s, double h, double u, double along, double across,
                          double factor, double* gradient) {
  double dlag_dh;
  const double lag = structure_lag(s, h, u, dlag_dh);
  const double value = structure_cov(s, lag);
  // no derivative but the sill's where the lag is 0 or infinite (a NaN lag
  // gives NaN throughout)
  const bool flat = lag == 0 || std::isinf(lag);
  std::size_t g = 0;
  gradient[g++] = factor * value / s.sill;
  const double t = lag / s.range;
  const double dc_dlag = flat ? 0.0 : s.sill * s.info->d_correlation_dt(t, s.smoothness) / s.range;
  if (s.info->has_range) gradient[g++] = flat ? 0.0 : -factor * dc_dlag * t;
  if (s.info->has_smoothness)
    gradient[g++] = flat ? 0.0 : factor * s.sill * s.info->d_correlation_dnu(t, s.smoothness);
  if (s.anisotropic) {
    // h^2 = along^2 + across^2; d along / d angle = ratio * across, d across
    // / d angle = -along / ratio (radians), d across / d ratio = -across / ratio
    const double dc_dh = dc_dlag * dlag_dh;
    const bool still = flat || h == 0;
    gradient[g++] = still ? 0.0
                          : factor * dc_dh * along * across * (s.ratio - 1.0 / s.ratio) / h * kDegree;
    gradient[g++] = still ? 0.0 : -factor * dc_dh * across * across / (s.ratio * h);
  }
  // L^2 = h^2 + (stani u)^2
  if (s.lag == CovLag::joint && s.info->has_range) gradient[g++] = flat ? 0.0 : factor * dc_dlag * s.stani * u * u / lag;
  return value;
}

double spacetime_gradient(const CovModel& model, const double* a, std::size_t sa, const double* b,
                          std::size_t sb, std::size_t d, double* gradient) {
  const int C = model.components;
  double g[kMaxComponents] = {0};
  struct Lags { double h, u, along, across; };
  // on the stack for the models one writes, so that a pair allocates nothing
  const std::size_t count = model.structures.size();
  Lags few[16];
  std::vector<Lags> many(count > 16 ? count : 0);
  Lags* lags = count > 16 ? many.data() : few;
  for (std::size_t i = 0; i < model.structures.size(); ++i) {
    const CovStructure& s = model.structures[i];
    Lags& l = lags[i];
    l.along = l.across = 0;
    spacetime_lags(s, a, sa, b, sb, d, l.h, l.u, l.along, l.across);
    double dlag_dh;
    g[s.component] += structure_cov(s, structure_lag(s, l.h, l.u, dlag_dh));
  }
  // the product rule: d/dG_c of the sum of the terms
  double outer[kMaxComponents] = {0};
  for (const CovTerm& t : model.terms)
    for (int c = 0; c < C; ++c) {
      if (!(t.components >> c & 1UL)) continue;
      double product = t.scale;
      for (int e = 0; e < C; ++e)
        if (e != c && (t.components >> e & 1UL)) product *= g[e];
      outer[c] += product;
    }
  std::size_t k = 0;
  for (std::size_t i = 0; i < model.structures.size(); ++i) {
    const CovStructure& s = model.structures[i];
    const Lags& l = lags[i];
    structure_gradient(s, l.h, l.u, l.along, l.across, outer[s.component], gradient + k);
    k += s.parameter_count;
  }
  for (const CovTerm& t : model.terms) {
    if (!t.scaled) continue;
    double product = 1;
    for (int c = 0; c < C; ++c)
      if (t.components >> c & 1UL) product *= g[c];
    gradient[k++] = product;
  }
  return spacetime_sum(model, g);
}

}  // namespace

double cov_between_gradient(const CovModel& model, const double* a, std::size_t sa,
                            const double* b, std::size_t sb, std::size_t d, double* gradient) {
  if (model.spacetime()) return spacetime_gradient(model, a, sa, b, sb, d, gradient);
  double sum = 0.0;
  std::size_t g = 0;
  for (const CovStructure& s : model.structures) {
    double h, along = 0, across = 0;
    if (s.anisotropic) {
      anisotropic_components(s.sin_angle, s.cos_angle, s.ratio, a, sa, b, sb, along, across);
      h = std::sqrt(along * along + across * across);
    } else {
      h = structure_distance(model, s, a, sa, b, sb, d);
    }
    sum += structure_gradient(s, h, 0.0, along, across, 1.0, gradient + g);
    g += s.parameter_count;
  }
  return sum;
}

namespace {

// Columns [begin, end) of the general mode's result. One parallel region per
// block: on a loaded machine every region waits for its slowest thread.
// `entry(a, sa, b, sb, d, h)` is the covariance of two points and sets h to
// cov_distance() of them.
template <typename Entry>
void fill_block(const Entry& entry, const arma::mat& x, const arma::mat& y, double nugget,
                double* out, arma::uword begin, arma::uword end, long long chunk, int team) {
  const arma::uword nY = y.n_rows, d = y.n_cols;
  const std::size_t sx = x.n_rows, sy = y.n_rows;
  const double* xs = x.memptr();
  const double* ys = y.memptr();
  const long long b = static_cast<long long>(begin), e = static_cast<long long>(end);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, chunk) default(none) \
    shared(entry, out, xs, ys) firstprivate(b, e, nY, d, sx, sy, nugget, chunk)
  for (long long jj = b; jj < e; ++jj) {
    const arma::uword j = static_cast<arma::uword>(jj);
    double* column = out + static_cast<std::size_t>(j) * nY;
    for (arma::uword i = 0; i < nY; ++i) {
      // the point of x_points first, as the callback path passes them
      double h;
      double value = entry(xs + j, sx, ys + i, sy, d, h);
      if (nugget != 0 && h == 0) value += nugget;
      column[i] = value;
    }
  }
}

double entry_cost(const CovModel& model, std::size_t d) {
  double cost = static_cast<double>(d);
  for (const CovStructure& s : model.structures) {
    cost += s.info->cost;
    if (s.matern_closed_form != 0) cost -= s.info->cost - 20.0;
  }
  if (model.distance == DistanceKind::great_circle) cost += 60.0;
  if (!model.shared_distance) cost += 10.0 * static_cast<double>(model.structures.size());
  return cost;
}

// The symmetric mode's columns [begin, end) (begin a multiple of kTile) by
// tiles of kTile x kTile: the entries i <= j of column j in each tile above
// the diagonal, each stored at once at [i, j] and [j, i]. One loop over the
// tiles, without the barrier between computing and mirroring that a
// descheduled thread would hold up on a loaded machine; a tile's mirrored
// entries are kTile rows of kTile columns, which stay in cache.
constexpr long long kTile = 64;

template <typename Entry>
void fill_symmetric_block(const Entry& entry, const arma::mat& x, const arma::mat& y,
                          double nugget, double* out, arma::uword begin, arma::uword end,
                          int team) {
  const std::size_t d = y.n_cols, sx = x.n_rows, sy = y.n_rows;
  const double* xs = x.memptr();
  const double* ys = y.memptr();
  const long long n = static_cast<long long>(y.n_rows);
  const long long first = static_cast<long long>(begin) / kTile;
  const long long last = (static_cast<long long>(end) + kTile - 1) / kTile;
  // the tiles (I, J), I <= J, of the block's tile columns J, as one index
  std::vector<long long> tile_row, tile_column;
  for (long long J = first; J < last; ++J)
    for (long long I = 0; I <= J; ++I) {
      tile_row.push_back(I);
      tile_column.push_back(J);
    }
  const long long tasks = static_cast<long long>(tile_row.size());
  const long long* rows_of = tile_row.data();
  const long long* columns_of = tile_column.data();
  const long long e = static_cast<long long>(end);
#pragma omp parallel for if (team > 1) num_threads(team) schedule(dynamic, 1) default(none) \
    shared(entry, out, xs, ys, rows_of, columns_of) firstprivate(tasks, e, n, d, sx, sy, nugget)
  for (long long task = 0; task < tasks; ++task) {
    const long long I = rows_of[task], J = columns_of[task];
    const long long c0 = J * kTile, c1 = std::min(c0 + kTile, e);
    const long long r0 = I * kTile;
    for (long long j = c0; j < c1; ++j) {
      double* column = out + j * n;
      const long long r1 = std::min(r0 + kTile, j + 1);
      for (long long i = r0; i < r1; ++i) {
        double h;
        double value = entry(xs + i, sx, ys + j, sy, d, h);
        if (nugget != 0 && i == j) value += nugget;
        column[i] = value;
        out[j + i * n] = value;
      }
    }
  }
}

template <typename Entry>
void fill_blocks(const Entry& entry, const CovModel& model, const arma::mat& x_points,
                 const arma::mat& y_points, bool symmetric, double* out, const Poll& poll) {
  const arma::uword nX = x_points.n_rows, nY = y_points.n_rows;
  const int threads = max_threads();
  // Columns per block: some 2^23 cost units per thread (about 20 ms), so that
  // an interrupt is seen well within a second whatever the kernel and the
  // dimension, and at least two columns per thread so that all of them work.
  const double column_cost = static_cast<double>(nY) * entry_cost(model, y_points.n_cols);
  const double budget = static_cast<double>(threads) * double(1 << 23);
  const arma::uword columns = symmetric ? nY : nX;
  const arma::uword per_block = static_cast<arma::uword>(std::min<double>(
      columns, std::max<double>(2.0 * threads, std::floor(budget / column_cost))));
  const long long chunk = std::max<long long>(1, per_block / (8LL * threads));
  // Threads are started only for work that pays for them, some 2^20 cost
  // units (2 ms) each: a model called once per pair from R (the callback
  // path) stays on the calling thread, and the small matrices of a fit do not
  // wait for a whole team on a busy machine.
  const double block_cost = double(per_block) * column_cost * (symmetric ? 0.5 : 1.0);
  const int team = team_size(block_cost, double(1 << 20), threads);
  if (symmetric) {
    const arma::uword step = (per_block + kTile - 1) / kTile * kTile;
    for (arma::uword begin = 0; begin < columns; begin += step) {
      const arma::uword end = std::min(columns, begin + step);
      fill_symmetric_block(entry, x_points, y_points, model.nugget, out, begin, end, team);
      poll();
    }
    return;
  }
  for (arma::uword begin = 0; begin < columns; begin += per_block) {
    const arma::uword end = std::min(columns, begin + per_block);
    fill_block(entry, x_points, y_points, model.nugget, out, begin, end, chunk, team);
    poll();
  }
}

}  // namespace

void cov_matrix_fill(const CovModel& model, const arma::mat& x_points, const arma::mat& y_points,
                     bool symmetric, double* out, const Poll& poll) {
  const arma::uword nX = x_points.n_rows, nY = y_points.n_rows;
  check_point_columns(model, x_points.n_cols, y_points.n_cols);
  if (symmetric) {
    check_symmetric_shape(x_points, y_points);
    // where the callback path would run out of points of x_points
    if (nY > 0 && nX == 0) fail_logic("Mat::row(): index out of bounds");
    if (nX < nY) fail_logic("Mat::operator(): index out of bounds");
  }
  if (nX == 0 || nY == 0) return;
  const CovStructure& first = model.structures[0];
  if (model.structures.size() == 1 && first.is_exponential && !first.anisotropic &&
      model.distance == DistanceKind::euclidean) {
    // the common case written out, so that it inlines
    const auto entry = [&first](const double* a, std::size_t sa, const double* b, std::size_t sb,
                                std::size_t d, double& h) {
      h = euclidean_distance(a, sa, b, sb, d);
      return std::isnan(h) ? kNaN : exponential_cov(first, h);
    };
    return fill_blocks(entry, model, x_points, y_points, symmetric, out, poll);
  }
  if (model.structures.size() == 1 && first.info->covariance == gaussian_cov &&
      !first.anisotropic && model.distance == DistanceKind::euclidean) {
    // gaussian_kernel() inlined as exponential_cov() inlines exp_kernel()
    const auto entry = [&first](const double* a, std::size_t sa, const double* b, std::size_t sb,
                                std::size_t d, double& h) {
      h = euclidean_distance(a, sa, b, sb, d);
      const double t = ((-h) * h) / first.squared_range;
      return t < kLogDblMin ? 0.0 : std::exp(t) * first.sill;
    };
    return fill_blocks(entry, model, x_points, y_points, symmetric, out, poll);
  }
  if (model.shared_distance) {
    const auto entry = [&model](const double* a, std::size_t sa, const double* b, std::size_t sb,
                                std::size_t d, double& h) {
      h = cov_distance(model, a, sa, b, sb, d);
      return cov_at_distance(model, h);
    };
    return fill_blocks(entry, model, x_points, y_points, symmetric, out, poll);
  }
  const auto entry = [&model](const double* a, std::size_t sa, const double* b, std::size_t sb,
                              std::size_t d, double& h) {
    h = cov_distance(model, a, sa, b, sb, d);
    return cov_between(model, a, sa, b, sb, d);
  };
  fill_blocks(entry, model, x_points, y_points, symmetric, out, poll);
}

}  // namespace tavo
