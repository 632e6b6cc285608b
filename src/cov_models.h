// The catalogue of covariance models, and whole models built from its rows.
//
// A row of the catalogue (kCatalogue in cov_models.cpp) is one model: its name,
// gstat's name for it, its parameters (sill, range and, for some, smoothness)
// with their bounds and scale, its correlation rho(t) as a function of the
// scaled distance t = h / range (and the smoothness), the derivatives of rho
// with respect to t and to the smoothness, its properties (what it may be
// used for) and its line in the help's table of models. Everything else asks
// the catalogue: the R view (R reads the whole table once: model names,
// gstat names, parameters with their slots and bounds, properties, help
// lines), the checks of a model's values, the gradients, the printing.
//
// Adding a model is one catalogue entry and its test row: write its
// correlation and derivatives beside the others in cov_models.cpp, append one
// row to kCatalogue, and one row to the table of models compared with their
// definition (or with gstat) in tests/testthat/test-cov_models.R; `make docs`
// then writes its line into the help (man/tavo_cov.Rd).
//
// A CovModel is a sum of structures (rows of the catalogue with their values,
// each with its own geometric anisotropy), a nugget, and one distance
// (Euclidean or great circle) for the whole model.
//
// Nothing here knows about R: the entry layer builds a CovModel from the
// numeric vector that tavo_cov() keeps (its layout is CovSlot below).
#ifndef TAVO_COV_MODELS_H
#define TAVO_COV_MODELS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <string>
#include <vector>

#include "threads.h"

namespace tavo {

// spacetime: the first columns of a point are its Euclidean coordinates in
// space, the last its time; the structures act on the spatial lag, the
// temporal lag or the joint lag (CovLag) and combine in sums of products.
enum class DistanceKind : int { euclidean = 1, great_circle = 2, spacetime = 3 };

// Layout of the numeric vector shared with R (R/cov_models.R, .cov_params()):
// kStructureSlots numbers per structure, then the distance code and the
// nugget, so 7 k + 2 numbers for k structures (one structure: 9).
enum CovSlot : int {
  kSlotModel = 0,   // the row of the catalogue, from 1
  kSlotSill,
  kSlotRange,
  kSlotSmoothness,  // read only by models that have a smoothness
  kSlotAnisotropic,  // 0 or 1
  kSlotAngle,        // degrees, clockwise from north (the y axis)
  kSlotRatio,        // minor range / major range, in (0, 1]
  kStructureSlots
};
constexpr int kTrailingSlots = 2;  // distance code, nugget

// A space-time model (distance code 3) has three more numbers per structure
// and a list of terms: 10 k numbers for k structures, 3 per term (CovTermSlot),
// then the number of terms T, the distance code and the nugget, so
// 10 k + 3 T + 3 numbers. Its covariance is
//   sum over terms t of scale_t * prod over the components c of t of G_c,
// where the component G_c is the sum of the structures whose component is c:
// gstat's separable, product-sum and metric models are such sums of products.
enum CovSpaceTimeSlot : int {
  kSlotLag = kStructureSlots,  // CovLag: 1 space, 2 time, 3 joint
  kSlotStani,                  // the joint lag's space-time anisotropy (space units per time unit)
  kSlotComponent,              // from 1
  kSpaceTimeStructureSlots
};
enum CovTermSlot : int {
  kTermScale = 0,
  kTermScaled,      // 1 where the scale is a parameter of the model
  kTermComponents,  // the sum of 2^(c - 1) over its components c
  kTermSlots
};
constexpr int kSpaceTimeTrailingSlots = 3;  // number of terms, distance code, nugget
constexpr int kMaxComponents = 30;

// The lag a structure acts on: every coordinate (spatial models), the
// spatial lag h, the temporal lag u, or the joint lag sqrt(h^2 + (stani u)^2).
enum class CovLag : int { all = 0, space = 1, time = 2, joint = 3 };

// Mean Earth radius in km, for the great-circle distance.
constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Which structures have a parameter: all, those whose model has a
// smoothness, the anisotropic ones, those whose model has a range (all but
// the nugget), the structures on the joint lag.
enum class CovPresence : int { always, with_smoothness, when_anisotropic, with_range, when_joint };

// One named parameter, in `slot` of its structure: its values lie in
// (lower, upper], or (lower, upper) when upper is infinite; `log_scale` says
// that it is searched on the log scale. `search_lower` and `search_upper`
// bound the search of a parameter without a unit (NaN where the data set the
// bounds: range and sill).
struct CovParameterInfo {
  const char* name;
  CovSlot slot;
  CovPresence presence;
  double lower, upper;
  bool log_scale;
  double search_lower, search_upper;
};

struct CovStructure;

// One row of the catalogue.
struct CovModelInfo {
  const char* name;   // as tavo_cov() takes it
  const char* gstat;  // as gstat's vgm() names it, "" where gstat lacks it
  bool has_smoothness;
  CovParameterInfo smoothness;  // read when has_smoothness
  // rho(t; nu), rho's derivative in t and in nu (t >= 0, finite or Inf)
  double (*correlation)(double t, double nu);
  double (*d_correlation_dt)(double t, double nu);
  double (*d_correlation_dnu)(double t, double nu);  // nullptr without smoothness
  // The covariance sill * rho(h / range) of a structure, written as the
  // package's kernels write it where one exists, so that the values are the
  // engine's to the bit.
  double (*covariance)(const CovStructure& s, double h);
  // Rough cost of one evaluation, in units of one coordinate of a Euclidean
  // distance (about 2 ns), to size the blocks between two polls.
  double cost;
  // What the model may be used for. circulant_safe: the circulant embedding
  // of its covariance on a torus a few ranges wide is positive definite; not
  // so for a correlation that oscillates and decays as slowly as 1 / t,
  // whose spectrum the torus cuts into negative parts (simulate() then
  // warns).
  bool circulant_safe;
  // Its line in the help's table of models (Rd, with s the sill, a the
  // range, nu the smoothness, h the distance and t = h / a): the covariance
  // C(h), and how it is computed.
  const char* help_formula;
  const char* help_computed;
  // Whether its covariance depends on a range (not so for the nugget,
  // sill * [lag == 0], whose range slot is not read).
  bool has_range = true;
};

// The catalogue's rows, and the row of a name (or -1).
const std::vector<CovModelInfo>& cov_catalogue();
int cov_catalogue_index(const std::string& name);

// The parameters every structure has, the smoothness (its bounds those of
// the models without their own), and those of an anisotropic structure.
// the space-time anisotropy of a structure on the joint lag, and the scale of
// a term of a space-time model.
extern const CovParameterInfo kSillInfo, kRangeInfo, kSmoothnessInfo, kAngleInfo, kRatioInfo,
    kStaniInfo, kScaleInfo;

// All of them but the scale, in the order of coef(), and the names of the
// slots of a model's numeric vector (a structure's, then the trailing ones),
// as R names them; those of a space-time model's structure beyond them, of a
// term and its trailing ones.
const std::vector<const CovParameterInfo*>& cov_parameter_table();
const std::vector<const char*>& cov_slot_names();
const std::vector<const char*>& cov_spacetime_slot_names();

struct CovStructure {
  int model = 0;  // the row of the catalogue, from 0
  const CovModelInfo* info = nullptr;
  double sill = 1, range = 1, smoothness = 0.5;
  bool anisotropic = false;
  double angle = 0, ratio = 1;
  // derived once
  double sin_angle = 0, cos_angle = 1;
  double squared_range = 1;                   // gaussian
  double matern_sigma = 1, matern_range = 1;  // matern_kernel()'s own parameters
  int matern_closed_form = 0;  // 1, 3, 5 for smoothness 0.5, 1.5, 2.5; else 0
  bool is_exponential = false;
  bool exponential_correlation = false;  // rho(t) = exp(-t), whatever the lag
  std::size_t parameter_count = 0;       // structure_parameters(s).size()
  // in a space-time model
  CovLag lag = CovLag::all;
  double stani = 1;
  int component = 0;  // from 0
};

// A term of a space-time model: scale times the product of its components.
struct CovTerm {
  double scale = 1;
  bool scaled = false;
  unsigned long components = 0;  // bit c for the component c (from 0)
};

struct CovModel {
  std::vector<CovStructure> structures;
  double nugget = 0;
  DistanceKind distance = DistanceKind::euclidean;
  // derived once
  double sill = 1;  // the sum of the structures' sills: the covariance at distance 0
  // The anisotropy of cov_distance(), the first structure's (the distance of
  // neighbourhood searches and of the binned variogram).
  bool anisotropic = false;
  double angle = 0, ratio = 1, sin_angle = 0, cos_angle = 1;
  // Every structure measures the distance of cov_distance() (no anisotropy,
  // or the same for all): then the covariance is cov_at_distance() of it.
  bool shared_distance = true;
  // a space-time model's terms and the number of its components
  std::vector<CovTerm> terms;
  int components = 0;

  bool spacetime() const { return distance == DistanceKind::spacetime; }

  // Reads the 7 k + 2 numbers of the layout above; checks the values (throws
  // std::invalid_argument naming the parameter).
  static CovModel from_params(const double* params, std::size_t n);
  // The numbers of that layout.
  std::vector<double> to_params() const;
  // The number of point columns the model needs: 2, or 0 for any; a
  // space-time model with an anisotropic structure 3, else at least 2.
  std::size_t required_columns() const;
};

// The parameters of one structure, those of cov_parameter_table() that it
// has, its model's own smoothness in place of kSmoothnessInfo (the space-time
// anisotropy only on the joint lag).
std::vector<const CovParameterInfo*> structure_parameters(const CovStructure& s);

// The names of the model's parameters in the order of coef(): for each
// structure sill, range, smoothness (when its model has one), angle and ratio
// (when it is anisotropic), numbered sill1, range1, ... when there are
// several structures; the nugget last. In a space-time model the range is
// named by its lag (range_space, range2_time, range3_joint), the joint
// lag's anisotropy stani, and the scale of each term whose scale is a
// parameter scale (numbered by term where there are several terms).
std::vector<std::string> cov_parameter_names(const CovModel& model);

// The values in that order, nugget last.
std::vector<double> cov_parameter_values(const CovModel& model);

// The same model with new parameter values, in the order of
// cov_parameter_names(), nugget last; checked as from_params() checks them.
CovModel cov_with_parameters(const CovModel& model, const std::vector<double>& values);
CovModel cov_with_parameters(const CovModel& model, const double* values, std::size_t n);

// Distance between the points a and b (d coordinates each, read with the given
// strides so that rows of column-major matrices can be passed in place), with
// the model's distance and the first structure's anisotropy.
double cov_distance(const CovModel& model, const double* a, std::size_t stride_a,
                    const double* b, std::size_t stride_b, std::size_t d);

// The model's covariance at distance h, without the nugget: the sill at 0.
// For a model whose structures measure distances differently
// (!shared_distance) only h = 0 has a meaning; use cov_between().
double cov_at_distance(const CovModel& model, double h);

// The covariance of one structure at its own distance h.
double structure_cov(const CovStructure& s, double h);

// The model's covariance between the points a and b (read as cov_distance
// reads them), without the nugget.
double cov_between(const CovModel& model, const double* a, std::size_t stride_a,
                   const double* b, std::size_t stride_b, std::size_t d);

// The same covariance, returned, with its derivatives with respect to every
// parameter but the nugget written to gradient[0 .. names - 1), in the order
// of cov_parameter_names(), each on the natural scale of coef() (the angle in
// degrees). At a distance of 0 the derivatives but the sills' are 0.
double cov_between_gradient(const CovModel& model, const double* a, std::size_t stride_a,
                            const double* b, std::size_t stride_b, std::size_t d,
                            double* gradient);

// The number of columns of points the model can take, checked: throws
// std::invalid_argument naming both numbers.
void check_point_columns(const CovModel& model, std::size_t x_cols, std::size_t y_cols);

// Fills `out` (nY x nX, column-major) with K(i, j) = C(x_j, y_i), as Kov() does.
// Symmetric: only i <= j computed, mirrored; the nugget goes on the diagonal.
// General: the nugget is added where the points coincide. NaN coordinates
// give NaN entries. Runs over OpenMP threads, polling between blocks.
void cov_matrix_fill(const CovModel& model, const arma::mat& x_points,
                     const arma::mat& y_points, bool symmetric, double* out, const Poll& poll);

}  // namespace tavo

#endif
