// Vecchia's per-observation terms for several observations at once: their
// small systems side by side, entry e of lane l at [e * width + l],
// so that every operation of the factorisation and the solves is one vector
// operation over the lanes whatever the number of neighbours. The kernel is
// compiled for the vector units the processor reports (AVX-512, AVX2 with
// FMA, or the baseline) and chosen at run time (the environment variable
// TAVO_VECTOR_UNITS, "avx2" or "baseline", caps the choice). Nothing here allocates
// after construction or knows about R, so it runs inside OpenMP regions.
#ifndef TAVO_VECCHIA_LANES_H
#define TAVO_VECCHIA_LANES_H

#include <cstddef>
#include <vector>

namespace tavo {

// The most observations the kernel takes at once (AVX-512: 8; AVX2: 4;
// the baseline: 2), a multiple of each copy's width.
constexpr std::size_t kVecchiaMostLanes = 8;

// The observations the kernel takes at once on this processor.
std::size_t vecchia_lane_width();

// What the kernel differentiates with respect to, per free parameter, when it
// assembles the covariances of an exponential itself.
enum class LaneParameter { sill, range, stani, nugget };

// The one exponential the kernel assembles without the catalogue: of the
// Euclidean distance in space or, with `metric`, of the joint space-time lag
// sqrt(h^2 + (stani u)^2), time in the last coordinate.
struct LaneExponential {
  double sill = 1, range = 1, stani = 1, nugget = 0;
  bool metric = false;
  std::size_t dimension = 0;
  std::vector<LaneParameter> free;
};

// A thread's arrays for `width` (vecchia_lane_width()) observations of
// k = K - 1 neighbours each, p trend columns and P free parameters. The
// caller fills the inputs, the neighbours first and the observation itself
// last (index K - 1).
class VecchiaLanes {
 public:
  VecchiaLanes(std::size_t K, std::size_t p, std::size_t P, std::size_t dimension);
  // (its pointers are into its own storage)
  VecchiaLanes(const VecchiaLanes&) = delete;
  VecchiaLanes& operator=(const VecchiaLanes&) = delete;

  std::size_t K, p, P, width;
  // inputs: the coordinates (dimension x K, when the kernel assembles),
  // else the covariance S (packed lower triangle, column-major, the nugget
  // included) and its derivatives dS (P packed lower triangles); the values y
  // (K) and trend rows X (K x p)
  double *xy, *S, *dS, *y, *X;
  // outputs per lane: the conditional variance v, the residuals e_y and e_X
  // (p) of the observation on its neighbours and, per free parameter j,
  // dv (P), de_y (P), de_X (p x P) and the products dw_j' r_l (P x P) of the
  // Fisher information
  double *v, *e_y, *e_X, *dv, *de_y, *de_X, *products;

  // the packed position of entry (i, j), i >= j, of a K x K lower triangle
  std::size_t packed(std::size_t i, std::size_t j) const { return offset[j] + i - j; }

  // the kernel's own: the columns' packed offsets, and its scratch (the
  // inverse of the factor's diagonal, the weights, dA w, per parameter
  // r = db - dA w and dw = A^-1 r, and the exponential's lags and values)
  std::vector<std::size_t> offset;
  double *inverse, *w, *Aw, *r, *dw, *h, *u, *c;

 private:
  std::vector<double> storage_;
};

// The terms of the lanes from the inputs, with the covariances assembled
// first when `exponential` is given. False when a lane's system is not
// positive definite (a pivot not above 1e-12 of its diagonal entry, or not
// finite); the outputs are then undefined.
bool vecchia_lane_terms(VecchiaLanes& lanes, const LaneExponential* exponential);

}  // namespace tavo

#endif
