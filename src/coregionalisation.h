// The linear model of coregionalisation (LMC) of several variables, built on
// the catalogue's rows: the covariance between variable a at site x and
// variable b at site y is
//   C_ab(x, y) = sum_k S_k[a, b] rho_k(x, y) + N[a, b] [x == y],
// rho_k the correlation (sill 1) of structure k of a catalogue model, S_k its
// p x p sill matrix and N the nugget matrix. An observation is a row of
// points with the variable it measures (from 0), so that data measured at
// different sites (heterotopic data) are the plain case.
//
// Nothing here knows about R.
#ifndef TAVO_COREGIONALISATION_H
#define TAVO_COREGIONALISATION_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "cov_models.h"

namespace tavo {

struct Coregionalisation {
  // one model per structure, of that structure alone with sill 1 and the
  // distance of the whole model
  std::vector<CovModel> correlations;
  std::vector<arma::mat> sills;  // p x p each
  arma::mat nugget;              // p x p
  std::size_t variables = 0;

  // From the numeric vector of a catalogue model (its sills ignored), the
  // p x p x k sill matrices and the p x p nugget matrix; checked (throws
  // std::invalid_argument naming what is wrong).
  static Coregionalisation from(const double* params, std::size_t n, const arma::cube& sills,
                                const arma::mat& nugget);
};

// Whether the points a and b (d coordinates, strides sa and sb) coincide.
inline bool same_point(const double* a, std::size_t sa, const double* b, std::size_t sb,
                       std::size_t d) {
  for (std::size_t c = 0; c < d; ++c)
    if (a[c * sa] != b[c * sb]) return false;
  return true;
}

// The covariance of variable va at the point a with variable vb at b: the
// structures' sills times their correlations, the nugget where they coincide.
inline double lmc_covariance(const Coregionalisation& lmc, const double* a, std::size_t sa,
                             std::size_t va, const double* b, std::size_t sb, std::size_t vb,
                             std::size_t d) {
  double value = 0.0;
  for (std::size_t s = 0; s < lmc.correlations.size(); ++s) {
    const double weight = lmc.sills[s](va, vb);
    if (weight != 0.0) value += weight * cov_between(lmc.correlations[s], a, sa, b, sb, d);
  }
  if (lmc.nugget(va, vb) != 0.0 && same_point(a, sa, b, sb, d)) value += lmc.nugget(va, vb);
  return value;
}

// The variables of observations, from 0, checked against p: throws
// std::invalid_argument naming the first that is out of range.
void check_variables(const std::vector<int>& variables, std::size_t p, std::size_t rows,
                     const char* what);

// Fills `out` (rows of y x rows of x, column-major) with the covariance
// between observation j of x (variable x_var[j]) and observation i of y.
// Symmetric: x and y the same observations, i <= j computed and mirrored.
void lmc_matrix_fill(const Coregionalisation& lmc, const arma::mat& x, const std::vector<int>& x_var,
                     const arma::mat& y, const std::vector<int>& y_var, bool symmetric, double* out,
                     const Poll& poll);

// The derivatives of sum_ij W_ij C(i, j) over the n observations (W n x n,
// symmetric): with respect to the sills (written to sill_gradient, p x p x k:
// the derivative by S_k[a, b] = S_k[b, a] is G[a, b] + G[b, a] for a != b
// and G[a, a] on the diagonal, and likewise for the nugget), the range
// of every structure (range_gradient) and every nugget entry N[a, b]
// (nugget_gradient). With W = (alpha alpha' - C^-1) / 2 these are the
// log-likelihood's derivatives.
void lmc_gradient(const Coregionalisation& lmc, const arma::mat& points,
                  const std::vector<int>& var, const arma::mat& weights, arma::cube& sill_gradient,
                  arma::vec& range_gradient, arma::mat& nugget_gradient, const Poll& poll);

// The products with a vector v (n) of the derivatives of the n x n
// covariance, in pieces that any parametrisation of the matrices combines:
// for every structure s, variable b and observation i,
//   correlation(i, b, s) = sum over j measuring b of rho_s(i, j) v_j,
// so that the derivative by S_s[a, b] alone (not mirrored) times v is
// [var_i = a] correlation(i, b, s); range(i, s) = sum_j S_s[var_i, var_j]
// d rho_s(i, j) / d range_s v_j; nugget(i, b) = the sum of v_j over the
// observations j of b at the point of i.
void lmc_products(const Coregionalisation& lmc, const arma::mat& points,
                  const std::vector<int>& var, const arma::vec& v, arma::cube& correlation,
                  arma::mat& range, arma::mat& nugget, const Poll& poll);

// B <- L^-1 B (L lower triangular, n x n; B n x m) over the OpenMP threads,
// in blocks of columns, polling between rounds: the solves of cokriging.
void lmc_solve_lower(const arma::mat& L, arma::mat& B, const Poll& poll);

// The inverse of L L' (lower factor L) as a full symmetric matrix, in
// tiles over the threads: the likelihood's gradient needs all of it.
arma::mat lmc_inverse(arma::mat L, const Poll& poll);

// What cokriging needs of the observations' system: C = L L' (`factor`),
// z = L^-1 (y - X beta), Xw = L^-1 X and the lower factor T of Xw' Xw
// (q x q, q = 0 for simple cokriging).
struct CokrigingInput {
  const Coregionalisation& lmc;
  const arma::mat& points;
  const std::vector<int>& var;
  const arma::mat& factor;
  const arma::vec& z;
  const arma::mat& Xw;
  const arma::mat& trend_factor;
  const arma::vec& beta;
};

// Cokriging of every variable at the m targets: pred (m x p) and, with
// `variances`, the covariances of the errors (m x p (p + 1) / 2, the pairs
// a <= b row by row). target_trend holds the trend of variable a at target
// c in row a m + c; offset[a] is added to variable a (the known means).
// Blocks of cells go to the threads, each with its own cross-covariances,
// their triangular solves and the p x p covariances of every cell.
void cokrige(const CokrigingInput& in, const arma::mat& targets, const arma::mat& target_trend,
             const arma::vec& offset, bool variances, double* pred, double* variance,
             const Poll& poll);

// Local cokriging: each target from the nmax nearest observations of every
// variable (Euclidean distance, ties to the earlier observation), the GLS
// trend of the local observations (X n x q, values centred by any known
// means), outputs as cokrige() gives them with the variances always.
// Returns the first target (from 1) whose local system is not positive
// definite, its outputs left unset, or 0.
std::size_t cokrige_local(const Coregionalisation& lmc, const arma::mat& points,
                          const std::vector<int>& var, const arma::vec& values,
                          const arma::mat& X, const arma::mat& targets,
                          const arma::mat& target_trend, const arma::vec& offset,
                          std::size_t nmax, double* pred, double* variance, const Poll& poll);

}  // namespace tavo

#endif
