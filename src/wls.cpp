// The weighted least squares fit of wls.h. The problems are small (tens of
// classes, a few structures): plain loops on std::vector, no allocation in
// the inner loops but the model's own, no threads.
#include "wls.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "small_systems.h"

namespace tavo {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A column-major matrix of a few columns.
struct Columns {
  std::size_t rows = 0, cols = 0;
  std::vector<double> v;
  Columns() = default;
  Columns(std::size_t r, std::size_t c, double fill = 0) : rows(r), cols(c), v(r * c, fill) {}
  // r x c zeros, in the storage held
  void zeros(std::size_t r, std::size_t c) {
    rows = r;
    cols = c;
    v.assign(r * c, 0.0);
  }
  double& operator()(std::size_t i, std::size_t j) { return v[i + j * rows]; }
  double operator()(std::size_t i, std::size_t j) const { return v[i + j * rows]; }
  const double* column(std::size_t j) const { return v.data() + j * rows; }
};

// Solves the k x k system A x = b (A column-major, overwritten by its LU
// factors) by Gaussian elimination with partial pivoting; false where A is
// singular to working precision (the reciprocal 1-norm condition below the
// machine epsilon, as R's solve() refuses it). `work` holds k numbers,
// `pivot` k positions.
bool solve_small(double* A, double* b, std::size_t k, double* work, std::size_t* pivot) {
  if (k == 0) return true;
  if (k == 1) {
    if (!(A[0] != 0) || !std::isfinite(A[0])) return false;
    b[0] /= A[0];
    return true;
  }
  if (k == 2) {
    // the inverse in closed form, and with it the exact condition
    const double a = A[0], c = A[1], d = A[2], e = A[3];
    const double det = a * e - d * c;
    if (!(det != 0) || !std::isfinite(det)) return false;
    const double norm = std::max(std::fabs(a) + std::fabs(c), std::fabs(d) + std::fabs(e));
    const double inverse_norm =
        std::max(std::fabs(e) + std::fabs(c), std::fabs(d) + std::fabs(a)) / std::fabs(det);
    if (!(1.0 / (norm * inverse_norm) >= DBL_EPSILON)) return false;
    const double x0 = (e * b[0] - d * b[1]) / det, x1 = (a * b[1] - c * b[0]) / det;
    b[0] = x0;
    b[1] = x1;
    return true;
  }
  double norm = 0;
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0;
    for (std::size_t i = 0; i < k; ++i) s += std::fabs(A[i + j * k]);
    norm = std::max(norm, s);
  }
  for (std::size_t j = 0; j < k; ++j) {
    std::size_t p = j;
    for (std::size_t i = j + 1; i < k; ++i)
      if (std::fabs(A[i + j * k]) > std::fabs(A[p + j * k])) p = i;
    pivot[j] = p;
    if (!(A[p + j * k] != 0) || !std::isfinite(A[p + j * k])) return false;
    if (p != j)
      for (std::size_t c = 0; c < k; ++c) std::swap(A[j + c * k], A[p + c * k]);
    for (std::size_t i = j + 1; i < k; ++i) {
      const double f = A[i + j * k] / A[j + j * k];
      A[i + j * k] = f;
      for (std::size_t c = j + 1; c < k; ++c) A[i + c * k] -= f * A[j + c * k];
    }
  }
  auto lu_solve = [&](double* x) {
    for (std::size_t j = 0; j < k; ++j) std::swap(x[j], x[pivot[j]]);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t l = 0; l < i; ++l) x[i] -= A[i + l * k] * x[l];
    for (std::size_t i = k; i-- > 0;) {
      for (std::size_t l = i + 1; l < k; ++l) x[i] -= A[i + l * k] * x[l];
      x[i] /= A[i + i * k];
    }
  };
  // the 1-norm of the inverse, column by column (k is at most a few)
  double inverse_norm = 0;
  for (std::size_t j = 0; j < k; ++j) {
    std::fill(work, work + k, 0.0);
    work[j] = 1;
    lu_solve(work);
    double s = 0;
    for (std::size_t i = 0; i < k; ++i) s += std::fabs(work[i]);
    inverse_norm = std::max(inverse_norm, s);
  }
  if (!(1.0 / (norm * inverse_norm) >= DBL_EPSILON)) return false;
  lu_solve(b);
  return true;
}

// Solves the symmetric positive definite k x k system A x = b (A
// column-major, overwritten by its Cholesky factor) in place of b; false
// where A is not positive definite to working precision (a pivot below the
// machine epsilon of its diagonal entry).
bool solve_positive(double* A, double* b, std::size_t k) {
  if (!cholesky_small(A, k, k, DBL_EPSILON)) return false;
  forward_small(A, k, b);
  backward_small(A, k, b);
  return true;
}

// Brent's minimisation of f over [a, b] to the tolerance tol (golden
// sections and parabolic steps); the minimum and f there.
std::pair<double, double> brent_minimum(double a, double b, const std::function<double(double)>& f,
                                        double tol) {
  const double golden = (3.0 - std::sqrt(5.0)) * 0.5;
  const double eps = std::sqrt(DBL_EPSILON);
  double v = a + golden * (b - a), w = v, x = v;
  double d = 0, e = 0;
  double fx = f(x), fv = fx, fw = fx;
  const double tol3 = tol / 3.0;
  for (;;) {
    const double middle = (a + b) * 0.5;
    const double tol1 = eps * std::fabs(x) + tol3, tol2 = 2.0 * tol1;
    if (std::fabs(x - middle) <= tol2 - (b - a) * 0.5) break;
    double p = 0, q = 0, r = 0;
    if (std::fabs(e) > tol1) {
      r = (x - w) * (fx - fv);
      q = (x - v) * (fx - fw);
      p = (x - v) * q - (x - w) * r;
      q = (q - r) * 2.0;
      if (q > 0) p = -p; else q = -q;
      r = e;
      e = d;
    }
    double u;
    if (std::fabs(p) >= std::fabs(q * 0.5 * r) || p <= q * (a - x) || p >= q * (b - x)) {
      e = x < middle ? b - x : a - x;
      d = golden * e;
    } else {
      d = p / q;
      u = x + d;
      if (u - a < tol2 || b - u < tol2) d = x >= middle ? -tol1 : tol1;
    }
    if (std::fabs(d) >= tol1) u = x + d;
    else u = d > 0 ? x + tol1 : x - tol1;
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x) b = x; else a = x;
      v = w; fv = fw;
      w = x; fw = fx;
      x = u; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  return {x, fx};
}

// Residuals and their Jacobian at a point of a search; `admissible` false
// where the model cannot be evaluated there.
struct Residuals {
  bool admissible = true;
  std::vector<double> r;
  Columns J;
  double sum() const {
    if (!admissible) return kInfinity;
    double s = 0;
    for (double x : r) s += x * x;
    return s;
  }
};
// fills its second argument, reusing its storage
using ResidualFunction = std::function<void(const std::vector<double>&, Residuals&)>;

// Called with the iterations done, whether the search has ended, the point
// and its sum of squares; true stops the search.
using Watch = std::function<bool(int, bool, const std::vector<double>&, double)>;

// Levenberg-Marquardt from x within [lower, upper]: J's first columns those
// of x, any further ones those of coefficients the residuals solve for
// themselves (the step is the joint one's in x); steps are taken only where
// they lower the sum of squares. `watch`, where given, sees every iteration
// and the end; `final_value`, where given, receives the sum at the end.
std::vector<double> levenberg(std::vector<double> x, const ResidualFunction& residuals,
                              const std::vector<double>& lower, const std::vector<double>& upper,
                              int iterations = 100, const Watch& watch = nullptr,
                              double* final_value = nullptr) {
  Residuals current, trial, line;
  residuals(x, current);
  double value = current.sum();
  double lambda = 1e-3;
  const std::size_t n_x = x.size();
  // the workspaces of the steps
  std::vector<double> H, grad, system, solved, trial_x, line_x;
  std::vector<std::size_t> move;
  int it = 0;
  for (; it < iterations; ++it) {
    if (watch && it > 0 && watch(it, false, x, value)) break;
    const Columns& J = current.J;
    const std::size_t q = J.cols, n = J.rows;
    H.assign(q * q, 0.0);
    grad.assign(q, 0.0);
    for (std::size_t a = 0; a < q; ++a) {
      const double* ja = J.column(a);
      double s = 0;
      for (std::size_t i = 0; i < n; ++i) s += ja[i] * current.r[i];
      grad[a] = s;
      for (std::size_t b = 0; b <= a; ++b) {
        const double* jb = J.column(b);
        double t = 0;
        for (std::size_t i = 0; i < n; ++i) t += ja[i] * jb[i];
        H[a + b * q] = H[b + a * q] = t;
      }
    }
    double largest = 0;
    for (std::size_t a = 0; a < q; ++a) largest = std::max(largest, H[a + a * q]);
    // variables on a bound that the gradient pushes out of it stay there, and
    // so do those the residuals hardly depend on (the range of a sill at 0)
    move.clear();
    for (std::size_t a = 0; a < q; ++a) {
      bool held = !(H[a + a * q] > 1e-10 * largest);
      if (a < n_x)
        held = held || (x[a] <= lower[a] && grad[a] > 0) || (x[a] >= upper[a] && grad[a] < 0);
      if (!held) move.push_back(a);
    }
    const std::size_t m = move.size();
    if (m == 0) break;
    system.assign(m * m, 0.0);
    solved.assign(m, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = 0; b < m; ++b) system[a + b * m] = H[move[a] + move[b] * q];
      system[a + a * m] += lambda * H[move[a] + move[a] * q];
      solved[a] = -grad[move[a]];
    }
    // (damped normal equations: positive definite unless degenerate)
    bool ok = solve_positive(system.data(), solved.data(), m);
    for (double s : solved) ok = ok && std::isfinite(s);
    if (!ok) {
      lambda *= 10;
      if (lambda > 1e12) break;
      continue;
    }
    // stop where the model of the sum promises no decrease worth a step
    double promised = 0;
    for (std::size_t a = 0; a < m; ++a) promised += -grad[move[a]] * solved[a];
    if (promised <= 1e-12 * value) break;
    trial_x = x;
    bool moved = false;
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t j = move[a];
      if (j >= n_x) continue;
      trial_x[j] = std::min(std::max(x[j] + solved[a], lower[j]), upper[j]);
    }
    for (std::size_t j = 0; j < n_x; ++j) moved = moved || trial_x[j] != x[j];
    if (!moved) break;
    residuals(trial_x, trial);
    double trial_value = trial.sum();
    // Gauss-Newton's model misjudges the curvature where the residuals are
    // large (its steps then overshoot and the iterates oscillate about the
    // optimum): the parabola through the sum and its slope at x and the sum
    // at the trial places the step along the same line
    double slope = 0;
    for (std::size_t j = 0; j < n_x; ++j) slope += 2 * grad[j] * (trial_x[j] - x[j]);
    const double curvature = trial_value - value - slope;
    if (trial_value < value && slope < 0 && curvature > 0) {
      const double along = std::max(-slope / (2 * curvature), 0.1);
      if (along < 0.8) {
        line_x = x;
        for (std::size_t j = 0; j < n_x; ++j)
          line_x[j] = std::min(std::max(x[j] + along * (trial_x[j] - x[j]), lower[j]), upper[j]);
        residuals(line_x, line);
        const double line_value = line.sum();
        if (line_value < trial_value) {
          std::swap(trial_x, line_x);
          std::swap(trial, line);
          trial_value = line_value;
        }
      }
    }
    if (trial_value < value) {
      const bool done = value - trial_value <= 1e-13 * value;
      std::swap(x, trial_x);
      std::swap(current, trial);
      value = trial_value;
      lambda = std::max(lambda / 3, 1e-12);
      if (done) break;
    } else {
      lambda *= 10;
      if (lambda > 1e12) break;
    }
  }
  if (watch) watch(it, true, x, value);
  if (final_value) *final_value = value;
  return x;
}

// Levenberg-Marquardt from each start, the first of the best ends kept. A
// start whose first 8 steps lead next to an end found before (within 5 % of
// `scale`, per variable) goes there too, and is not followed further; nor is
// one that comes next to such an end at any step with a sum of squares no
// lower than the end's.
std::vector<double> best_of_starts(const std::vector<std::vector<double>>& starts,
                                   const ResidualFunction& residuals,
                                   const std::vector<double>& lower,
                                   const std::vector<double>& upper,
                                   const std::function<double(std::size_t, double)>& scale) {
  constexpr int kFirstSteps = 8;
  std::vector<std::vector<double>> ends;
  std::vector<double> end_values, best_end;
  double best = kInfinity;
  bool known = false;
  // on the way: next to a known end after the first steps, or at any step
  // no lower than it
  const Watch next_to_known = [&](int done, bool ended, const std::vector<double>& x,
                                  double value) {
    const bool first_steps = done == kFirstSteps || (ended && done < kFirstSteps);
    for (std::size_t e = 0; e < ends.size() && !known; ++e) {
      if (!first_steps && value < end_values[e]) continue;
      bool near = true;
      for (std::size_t j = 0; j < x.size() && near; ++j)
        near = std::fabs(x[j] - ends[e][j]) <= 0.05 * scale(j, ends[e][j]);
      known = near;
    }
    return known;
  };
  for (const std::vector<double>& start : starts) {
    known = false;
    double value;
    const std::vector<double> x = levenberg(start, residuals, lower, upper, 100,
                                            ends.empty() ? nullptr : next_to_known, &value);
    if (known) continue;
    if (best_end.empty() || value < best) {
      best = value;
      best_end = x;
    }
    ends.push_back(x);
    end_values.push_back(value);
  }
  return best_end;
}

// A parameter searched on the log scale: its structure, its slot in the
// structure's numbers, its place in the structure's gradient, whether it is
// a range.
struct Searched {
  std::size_t structure, slot, gradient;
  bool range;
};

class WlsProblem {
 public:
  WlsProblem(const CovModel& model, const WlsClasses& classes, WlsWeights weights,
             const std::vector<bool>& free, const std::vector<double>& lower,
             const std::vector<double>& upper)
      : weights_(weights), h_(classes.dist), g_(classes.gamma), np_(classes.np) {
    if (model.spacetime()) throw std::invalid_argument("wls: a spatial model is needed");
    const std::size_t K = model.structures.size();
    const std::size_t q = cov_parameter_names(model).size();
    if (free.size() != q || lower.size() != q || upper.size() != q)
      throw std::invalid_argument("wls: free and the bounds need one value per parameter");
    n_ = h_.size();
    if (classes.gamma.size() != n_ || classes.np.size() != n_ || classes.angle.size() != n_)
      throw std::invalid_argument("wls: the classes' columns differ in length");
    max_g_ = -kInfinity;
    for (double x : g_) max_g_ = std::max(max_g_, x);
    // the parameters: sills and nugget solved for, ranges and smoothnesses
    // searched
    std::size_t p = 0;
    linear_value_.assign(K + 1, 0.0);
    linear_free_.assign(K + 1, false);
    const std::vector<double> values = cov_parameter_values(model);
    bool anisotropic = false;
    for (std::size_t k = 0; k < K; ++k) {
      const CovStructure& s = model.structures[k];
      anisotropic = anisotropic || s.anisotropic;
      const std::vector<const CovParameterInfo*> parameters = structure_parameters(s);
      for (std::size_t j = 0; j < parameters.size(); ++j, ++p) {
        const CovParameterInfo* info = parameters[j];
        if (info == &kSillInfo) {
          linear_value_[k] = values[p];
          linear_free_[k] = free[p];
          linear_position_.push_back(p);
        } else if (free[p] && (info == &kRangeInfo || info == &s.info->smoothness)) {
          if (!(lower[p] > 0 && lower[p] <= upper[p] && std::isfinite(upper[p])))
            throw std::invalid_argument(
                "wls: a searched parameter needs bounds 0 < lower <= upper < Inf");
          searched_.push_back({k, static_cast<std::size_t>(info->slot), j, info == &kRangeInfo});
          searched_position_.push_back(p);
          start_.push_back(std::log(values[p]));
          lower_.push_back(std::log(lower[p]));
          upper_.push_back(std::log(upper[p]));
        }
      }
    }
    linear_value_[K] = values[p];
    linear_free_[K] = free[p];
    linear_position_.push_back(p);
    estimate_ = values;
    // each structure alone with sill 1, no nugget, Euclidean on the lags
    const std::vector<double> all = model.to_params();
    for (std::size_t k = 0; k < K; ++k) {
      std::vector<double> unit(all.begin() + k * kStructureSlots,
                               all.begin() + (k + 1) * kStructureSlots);
      unit[kSlotSill] = 1;
      unit.push_back(static_cast<double>(DistanceKind::euclidean));
      unit.push_back(0);
      units_.push_back(unit);
      gradient_size_.push_back(structure_parameters(model.structures[k]).size());
    }
    for (std::size_t j = 0; j <= K; ++j)
      if (linear_free_[j]) free_idx_.push_back(j);
    // the lags as points: along each class's direction for an anisotropic
    // model, else the distances alone
    dimension_ = anisotropic ? 2 : 1;
    origin_.assign(dimension_, 0.0);
    lags_.assign(n_ * dimension_, 0.0);
    for (std::size_t i = 0; i < n_; ++i) {
      if (anisotropic) {
        const double rad = classes.angle[i] * kPi / 180.0;
        lags_[i] = h_[i] * std::sin(rad);
        lags_[i + n_] = h_[i] * std::cos(rad);
      } else {
        lags_[i] = h_[i];
      }
    }
    fixed_w_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      switch (weights_) {
        case WlsWeights::npairs_h2: fixed_w_[i] = np_[i] / (h_[i] * h_[i]); break;
        case WlsWeights::npairs: fixed_w_[i] = np_[i]; break;
        case WlsWeights::ols: fixed_w_[i] = 1; break;
        case WlsWeights::cressie: {
          const double gi = std::max(g_[i], DBL_MIN);
          fixed_w_[i] = np_[i] / (gi * gi);
          break;
        }
      }
    }
  }

  WlsFit fit() {
    const Objective cressie_sum = [this](const std::vector<double>& m) { return cressie(m); };
    const Objective sse_of = [this](const std::vector<double>& m) { return sse(m); };
    std::vector<double> t =
        search(fixed_w_, weights_ == WlsWeights::cressie ? cressie_sum : sse_of);
    Solved final = solved_at(t, fixed_w_, false);
    if (weights_ == WlsWeights::cressie) cressie_search(t, final);
    WlsFit out;
    out.estimate = estimate_;
    for (std::size_t m = 0; m < searched_.size(); ++m)
      out.estimate[searched_position_[m]] = std::exp(t[m]);
    for (std::size_t l = 0; l < linear_position_.size(); ++l)
      out.estimate[linear_position_[l]] = final.coef[l];
    out.value = sse(model_values(design_at(t, false).A, final.coef));
    return out;
  }

 private:
  using Objective = std::function<double(const std::vector<double>&)>;

  struct Design {
    Columns A;  // 1 - rho_k per structure, then ones for the nugget
    Columns J;  // each searched parameter's column's derivative in its log
  };
  struct Solved {
    std::vector<double> coef, m;
  };

  std::size_t structures() const { return units_.size(); }

  // The columns at t, in a workspace reused from call to call (the searches
  // evaluate them some hundred times): valid until the next call.
  const Design& design_at(const std::vector<double>& t, bool derivatives) const {
    const std::size_t K = structures();
    Design& out = design_;
    out.A.rows = n_;
    out.A.cols = K + 1;
    out.A.v.assign(n_ * (K + 1), 1.0);
    out.J.rows = n_;
    out.J.cols = derivatives ? searched_.size() : 0;
    out.J.v.assign(n_ * out.J.cols, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      std::vector<double>& unit = unit_;
      unit = units_[k];
      for (std::size_t m = 0; m < searched_.size(); ++m)
        if (searched_[m].structure == k) unit[searched_[m].slot] = std::exp(t[m]);
      const CovModel model = CovModel::from_params(unit.data(), unit.size());
      double* column = &out.A(0, k);
      if (!derivatives) {
        // an isotropic structure's covariance at the class distance itself
        const CovStructure& s = model.structures[0];
        if (dimension_ == 1)
          for (std::size_t i = 0; i < n_; ++i) column[i] = 1 - structure_cov(s, h_[i]);
        else
          for (std::size_t i = 0; i < n_; ++i)
            column[i] = 1 - cov_between(model, lags_.data() + i, n_, origin_.data(), 1, dimension_);
        continue;
      }
      gradient_.resize(gradient_size_[k]);
      for (std::size_t i = 0; i < n_; ++i) {
        column[i] = 1 - cov_between_gradient(model, lags_.data() + i, n_, origin_.data(), 1,
                                             dimension_, gradient_.data());
        for (std::size_t m = 0; m < searched_.size(); ++m)
          if (searched_[m].structure == k)
            out.J(i, m) = -gradient_[searched_[m].gradient] * unit[searched_[m].slot];
      }
    }
    return out;
  }

  void model_values(const Columns& A, const std::vector<double>& coef,
                    std::vector<double>& m) const {
    m.assign(n_, 0.0);
    for (std::size_t j = 0; j < A.cols; ++j)
      for (std::size_t i = 0; i < n_; ++i) m[i] += A(i, j) * coef[j];
  }
  std::vector<double> model_values(const Columns& A, const std::vector<double>& coef) const {
    std::vector<double> m;
    model_values(A, coef, m);
    return m;
  }

  double sse(const std::vector<double>& m) const {
    double s = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double d = g_[i] - m[i];
      switch (weights_) {
        case WlsWeights::npairs_h2: s += np_[i] / (h_[i] * h_[i]) * d * d; break;
        case WlsWeights::npairs: s += np_[i] * d * d; break;
        case WlsWeights::ols: s += d * d; break;
        case WlsWeights::cressie: {
          const double e = g_[i] / m[i] - 1;
          s += np_[i] * e * e;
          break;
        }
      }
    }
    return s;
  }

  double cressie(const std::vector<double>& m) const {
    double s = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double e = g_[i] / m[i] - 1;
      s += np_[i] * e * e;
    }
    return s;
  }

  // Weighted linear least squares of g on the columns of A with every free
  // coefficient >= 0, the others at their value: the unconstrained fit where
  // it is feasible (the problem is convex), else the best of the fits on each
  // subset of the free coefficients, the others at 0. A sill at 0 is set to
  // a tiny positive value.
  // (into `best`, reusing the workspaces)
  void linear(const Columns& A, const std::vector<double>& w, std::vector<double>& best) const {
    const std::size_t c = A.cols;
    std::vector<double>& r = residual_;
    r = g_;
    for (std::size_t j = 0; j < c; ++j)
      if (!linear_free_[j])
        for (std::size_t i = 0; i < n_; ++i) r[i] -= A(i, j) * linear_value_[j];
    // the normal equations of all the free coefficients, once: those of a
    // subset are their rows and columns
    const std::size_t F = free_idx_.size();
    std::vector<double>& all_XtX = all_normal_;
    std::vector<double>& all_Xtr = all_right_;
    all_XtX.resize(F * F);
    all_Xtr.resize(F);
    for (std::size_t a = 0; a < F; ++a) {
      const double* ca = A.column(free_idx_[a]);
      double s = 0;
      for (std::size_t i = 0; i < n_; ++i) s += w[i] * ca[i] * r[i];
      all_Xtr[a] = s;
      for (std::size_t b = 0; b <= a; ++b) {
        const double* cb = A.column(free_idx_[b]);
        double t = 0;
        for (std::size_t i = 0; i < n_; ++i) t += w[i] * ca[i] * cb[i];
        all_XtX[a + b * F] = all_XtX[b + a * F] = t;
      }
    }
    std::vector<double>& XtX = normal_;
    std::vector<double>& Xtr = right_;
    // `at`: the positions in free_idx_ of the subset's k coefficients
    auto fit_on = [&](const std::size_t* at, std::size_t k, std::vector<double>& coef) {
      coef = linear_value_;
      for (std::size_t j : free_idx_) coef[j] = 0;
      if (!k) return true;
      XtX.resize(k * k);
      Xtr.resize(k);
      for (std::size_t a = 0; a < k; ++a) {
        Xtr[a] = all_Xtr[at[a]];
        for (std::size_t b = 0; b < k; ++b) XtX[a + b * k] = all_XtX[at[a] + at[b] * F];
      }
      work_.resize(k);
      pivot_.resize(k);
      if (!solve_small(XtX.data(), Xtr.data(), k, work_.data(), pivot_.data())) return false;
      for (std::size_t a = 0; a < k; ++a)
        if (!std::isfinite(Xtr[a]) || Xtr[a] < 0) return false;
      for (std::size_t a = 0; a < k; ++a) coef[free_idx_[at[a]]] = Xtr[a];
      return true;
    };
    std::vector<std::size_t>& every = subset_at_;
    every.resize(F);
    std::iota(every.begin(), every.end(), std::size_t(0));
    if (!fit_on(every.data(), F, best)) {
      double best_sse = kInfinity;
      std::vector<double>& coef = subset_coef_;
      std::vector<std::size_t>& at = subset_at_;
      for (std::size_t bits = 0; bits + 1 < (std::size_t(1) << F); ++bits) {
        at.clear();
        for (std::size_t a = 0; a < F; ++a)
          if (bits >> a & 1) at.push_back(a);
        if (!fit_on(at.data(), at.size(), coef)) continue;
        double s = 0;
        for (std::size_t i = 0; i < n_; ++i) {
          double e = r[i];
          for (std::size_t a : at) e -= A(i, free_idx_[a]) * coef[free_idx_[a]];
          s += w[i] * e * e;
        }
        if (s < best_sse) {
          best = coef;
          best_sse = s;
        }
      }
    }
    for (std::size_t j = 0; j + 1 < c; ++j)
      if (best[j] <= 0) best[j] = 1e-8 * max_g_;
  }

  // The columns at t and the coefficients solved there, in a workspace:
  // valid until the next call.
  const Solved& solved_at(const std::vector<double>& t, const std::vector<double>& w,
                          bool derivatives) const {
    Solved& s = solved_;
    design_at(t, derivatives);
    linear(design_.A, w, s.coef);
    model_values(design_.A, s.coef, s.m);
    return s;
  }

  // The residuals sqrt(w) (g - m) in t, the sills solved at each t, with the
  // Jacobian of t and of the positive free coefficients jointly (its step in
  // t is the variable projection's Gauss-Newton step).
  ResidualFunction projected(const std::vector<double>& w) const {
    return [this, &w](const std::vector<double>& t, Residuals& out) {
      const Solved& s = solved_at(t, w, true);
      const Design& design = design_;
      std::vector<std::size_t>& active = active_;
      active.clear();
      for (std::size_t j = 0; j < s.coef.size(); ++j)
        if (linear_free_[j] && s.coef[j] > 1e-8 * max_g_) active.push_back(j);
      const std::size_t p = searched_.size();
      out.admissible = true;
      out.r.resize(n_);
      out.J.zeros(n_, p + active.size());
      for (std::size_t i = 0; i < n_; ++i) {
        const double root = std::sqrt(w[i]);
        out.r[i] = root * (g_[i] - s.m[i]);
        for (std::size_t m = 0; m < p; ++m)
          out.J(i, m) = -root * design.J(i, m) * s.coef[searched_[m].structure];
        for (std::size_t a = 0; a < active.size(); ++a)
          out.J(i, p + a) = -root * design.A(i, active[a]);
      }
    };
  }

  double projected_sum(const std::vector<double>& t, const std::vector<double>& w) const {
    const Solved& s = solved_at(t, w, false);
    double sum = 0;
    for (std::size_t i = 0; i < n_; ++i) sum += w[i] * (g_[i] - s.m[i]) * (g_[i] - s.m[i]);
    return sum;
  }

  // The starts of a search over several ranges (log scale): the given one,
  // and, for a nested model, its ranges spread over the classes' distances
  // from short to long in every order of the structures (a nested model
  // given without numbers has every range at 1, where the structures
  // collapse into the nugget).
  std::vector<std::vector<double>> range_starts(const std::vector<double>& par) const {
    std::vector<std::size_t> ranges;
    for (std::size_t m = 0; m < searched_.size(); ++m)
      if (searched_[m].range) ranges.push_back(m);
    std::vector<std::vector<double>> starts{par};
    const std::size_t k = ranges.size();
    if (k < 2) return starts;
    const double low = std::log(*std::min_element(h_.begin(), h_.end()));
    const double high = std::log(3 * *std::max_element(h_.begin(), h_.end()));
    const std::size_t points = k <= 3 ? 6 : k;
    std::vector<double> grid(points);
    for (std::size_t i = 0; i < points; ++i)
      grid[i] = std::log(std::exp(low + (high - low) * double(i) / double(points - 1)));
    std::vector<std::vector<double>> spread;
    if (k <= 3) {
      // every tuple of distinct grid values, the first range varying fastest
      std::size_t total = 1;
      for (std::size_t j = 0; j < k; ++j) total *= points;
      for (std::size_t code = 0; code < total; ++code) {
        std::vector<std::size_t> index(k);
        std::size_t rest = code;
        for (std::size_t j = 0; j < k; ++j, rest /= points) index[j] = rest % points;
        bool distinct = true;
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t b = 0; b < a; ++b) distinct = distinct && index[a] != index[b];
        if (!distinct) continue;
        std::vector<double> row(k);
        for (std::size_t j = 0; j < k; ++j) row[j] = grid[index[j]];
        spread.push_back(row);
      }
    } else {
      spread.push_back(grid);
      spread.emplace_back(grid.rbegin(), grid.rend());
    }
    for (const std::vector<double>& row : spread) {
      std::vector<double> start = par;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t m = ranges[j];
        start[m] = std::min(std::max(row[j], lower_[m]), upper_[m]);
      }
      starts.push_back(start);
    }
    return starts;
  }

  // The searched values t (logarithms) for the weights w, the sills solved
  // exactly at each t; `objective` of the model's semivariances rates the
  // grid of a single range.
  std::vector<double> search(const std::vector<double>& w, const Objective& objective) const {
    const std::size_t p = searched_.size();
    if (!p) return {};
    std::vector<double> t;
    if (p == 1 && searched_[0].range) {
      // a grid over the bounds, its best refined in its cell
      // (its columns kept for the next search: Cressie's fit searches twice)
      const int points = 60;
      std::vector<double> grid(points), values(points), coef, m;
      const bool cached = !grid_designs_.empty();
      for (int i = 0; i < points; ++i) {
        grid[i] = lower_[0] + (upper_[0] - lower_[0]) * double(i) / double(points - 1);
        if (!cached) grid_designs_.push_back(design_at({grid[i]}, false).A);
        linear(grid_designs_[i], w, coef);
        model_values(grid_designs_[i], coef, m);
        values[i] = objective(m);
      }
      const int i = static_cast<int>(std::min_element(values.begin(), values.end()) -
                                     values.begin());
      const auto f = [&](double x) { return objective(solved_at({x}, w, false).m); };
      const std::pair<double, double> opt =
          brent_minimum(grid[std::max(0, i - 1)], grid[std::min(points - 1, i + 1)], f, 1e-3);
      t = {values[i] < opt.second ? grid[i] : opt.first};
    } else {
      std::vector<double> par = start_;
      // one structure: the range started at the median class distance
      if (structures() == 1)
        for (std::size_t m = 0; m < p; ++m)
          if (searched_[m].range) par[m] = std::log(median(h_));
      for (std::size_t m = 0; m < p; ++m) par[m] = std::min(std::max(par[m], lower_[m]), upper_[m]);
      // the given start, and the three best of the others by their sum of
      // squares, each searched; the best end kept
      const std::vector<std::vector<double>> starts = range_starts(par);
      std::vector<double> screened(starts.size());
      for (std::size_t s = 0; s < starts.size(); ++s) screened[s] = projected_sum(starts[s], w);
      std::vector<std::size_t> order(starts.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return screened[a] < screened[b]; });
      std::vector<std::size_t> chosen{0};
      for (std::size_t s = 0; s < std::min<std::size_t>(3, order.size()); ++s)
        if (order[s] != 0) chosen.push_back(order[s]);
      std::vector<std::vector<double>> followed;
      for (std::size_t s : chosen) followed.push_back(starts[s]);
      t = best_of_starts(followed, projected(w), lower_, upper_,
                         [](std::size_t, double) { return 1.0; });
    }
    // damped Gauss-Newton steps from there, taken where they lower the sum
    return levenberg(t, projected(w), lower_, upper_);
  }

  static double median(std::vector<double> x) {
    const std::size_t n = x.size();
    std::sort(x.begin(), x.end());
    return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
  }

  // Cressie's weights depend on the model: from the fits with the classes'
  // own semivariances and with N_h / h^2 as fixed weights,
  // Levenberg-Marquardt on the residuals sqrt(N_h) (g / m - 1) in t and the
  // free coefficients jointly.
  void cressie_search(std::vector<double>& t, Solved& final) const {
    std::vector<std::size_t> free_idx;
    for (std::size_t j = 0; j < linear_free_.size(); ++j)
      if (linear_free_[j]) free_idx.push_back(j);
    if (free_idx.empty()) return;
    const std::size_t nugget = linear_free_.size() - 1, n_t = t.size();
    std::vector<double> floor(free_idx.size());
    for (std::size_t a = 0; a < free_idx.size(); ++a)
      floor[a] = free_idx[a] == nugget ? 0 : 1e-8 * max_g_;
    std::vector<double> coef, at, m;
    const ResidualFunction joint = [&](const std::vector<double>& x, Residuals& out) {
      coef = linear_value_;
      for (std::size_t a = 0; a < free_idx.size(); ++a) coef[free_idx[a]] = x[n_t + a];
      at.assign(x.begin(), x.begin() + n_t);
      const Design& design = design_at(at, true);
      model_values(design.A, coef, m);
      out.admissible = true;
      for (double mi : m)
        if (!(mi > 0)) {
          out.admissible = false;
          return;
        }
      out.r.resize(n_);
      out.J.zeros(n_, n_t + free_idx.size());
      for (std::size_t i = 0; i < n_; ++i) {
        const double root = std::sqrt(np_[i]);
        const double scale = -root * g_[i] / (m[i] * m[i]);
        out.r[i] = root * (g_[i] / m[i] - 1);
        for (std::size_t k = 0; k < n_t; ++k)
          out.J(i, k) = scale * design.J(i, k) * coef[searched_[k].structure];
        for (std::size_t a = 0; a < free_idx.size(); ++a)
          out.J(i, n_t + a) = scale * design.A(i, free_idx[a]);
      }
    };
    std::vector<double> h2_w(n_);
    for (std::size_t i = 0; i < n_; ++i) h2_w[i] = np_[i] / (h_[i] * h_[i]);
    const Objective cressie_sum = [this](const std::vector<double>& m) { return cressie(m); };
    const std::vector<double> t_h2 = search(h2_w, cressie_sum);
    auto start_from = [&](const std::vector<double>& at, const std::vector<double>& coef) {
      std::vector<double> x = at;
      for (std::size_t a = 0; a < free_idx.size(); ++a)
        x.push_back(std::max(coef[free_idx[a]], floor[a]));
      return x;
    };
    std::vector<std::vector<double>> starts{
        start_from(t, final.coef), start_from(t, solved_at(t, h2_w, false).coef),
        start_from(t_h2, solved_at(t_h2, h2_w, false).coef)};
    // and, for several structures, from each free sill at its floor
    if (structures() > 1)
      for (std::size_t a = 0; a < free_idx.size(); ++a) {
        if (free_idx[a] == nugget) continue;
        std::vector<double> x = starts[0];
        x[n_t + a] = floor[a];
        starts.push_back(x);
      }
    std::vector<double> lower = lower_, upper = upper_;
    lower.insert(lower.end(), floor.begin(), floor.end());
    upper.insert(upper.end(), free_idx.size(), kInfinity);
    const double tiny = 1e-3 * max_g_;
    const std::vector<double> x =
        best_of_starts(starts, joint, lower, upper, [n_t, tiny](std::size_t j, double at) {
          return j < n_t ? 1.0 : std::max(std::fabs(at), tiny);
        });
    t.assign(x.begin(), x.begin() + n_t);
    for (std::size_t a = 0; a < free_idx.size(); ++a) final.coef[free_idx[a]] = x[n_t + a];
  }

  WlsWeights weights_;
  std::vector<double> h_, g_, np_, fixed_w_, lags_;
  std::size_t n_ = 0, dimension_ = 1;
  double max_g_ = 0;
  std::vector<std::vector<double>> units_;
  std::vector<Searched> searched_;
  std::vector<std::size_t> searched_position_, linear_position_;
  std::vector<double> start_, lower_, upper_, linear_value_, estimate_;
  std::vector<bool> linear_free_;
  std::vector<std::size_t> free_idx_, gradient_size_;
  std::vector<double> origin_;
  // workspaces of design_at(), linear() and solved_at()
  mutable Design design_;
  mutable std::vector<Columns> grid_designs_;
  mutable Solved solved_;
  mutable std::vector<double> unit_, gradient_, residual_, all_normal_, all_right_, normal_, right_,
      work_, subset_coef_;
  mutable std::vector<std::size_t> pivot_, subset_at_, active_;
};

}  // namespace

WlsFit wls_fit(const CovModel& model, const WlsClasses& classes, WlsWeights weights,
               const std::vector<bool>& free, const std::vector<double>& lower,
               const std::vector<double>& upper) {
  if (classes.dist.empty()) throw std::invalid_argument("wls: no class at a positive distance");
  WlsProblem problem(model, classes, weights, free, lower, upper);
  return problem.fit();
}

}  // namespace tavo
