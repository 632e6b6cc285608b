/*
 * Input is checked, the data neighbours of each cell are found once, and the draws then run in
 * parallel over that shared, read-only result. Each draw shuffles the cells and, cell by cell,
 * merges the stored data neighbours with cells it has already filled, solves one cokriging system
 * and writes the cell's values into its own column of the output. Later cells read those values
 * back from the same column, so the visiting order within a draw is sequential and parallelism
 * exists only across draws. Cells and data are told apart by a row offset when merged.
 */
#include "cosimulation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "parallel_region.h"

namespace tavo {
namespace {

// Apart from the labels of simulation.cpp's streams.
constexpr std::uint64_t kCosimulationPathLabel = 8;
constexpr std::uint64_t kCosimulationNoiseLabel = 9;

// A point of a column-major matrix: its first coordinate and the stride.
struct Place {
  const double* x;
  std::size_t stride;
};

// Left squared because callers only rank distances or test for exactly 0, which marks two points
// as the same place.
double squared_distance(Place a, Place b, std::size_t d) {
  double s = 0.0;
  for (std::size_t c = 0; c < d; ++c) {
    const double u = a.x[c * a.stride] - b.x[c * b.stride];
    s += u * u;
  }
  return s;
}

// The nugget enters only at distance exactly 0, so it also links two different variables at one
// place when its off-diagonal entry is nonzero.
double lmc_cov(const Coregionalisation& lmc, Place a, int va, Place b, int vb, std::size_t d) {
  double value = 0.0;
  for (std::size_t s = 0; s < lmc.correlations.size(); ++s) {
    const double w = lmc.sills[s](va, vb);
    if (w != 0.0) value += w * cov_between(lmc.correlations[s], a.x, a.stride, b.x, b.stride, d);
  }
  if (lmc.nugget(va, vb) != 0.0 && squared_distance(a, b, d) == 0.0) value += lmc.nugget(va, vb);
  return value;
}

using Candidate = std::pair<double, std::size_t>;  // squared distance, row

// The nmax nearest of `candidates`, nearest first.
void keep_nearest(std::vector<Candidate>& candidates, std::size_t nmax) {
  // Pairs compare by distance and then row, so ties resolve the same way whatever order the
  // candidates arrived in.
  if (candidates.size() > nmax) {
    std::nth_element(candidates.begin(), candidates.begin() + nmax, candidates.end());
    candidates.resize(nmax);
  }
  std::sort(candidates.begin(), candidates.end());
}

// The cells drawn so far in buckets of a square grid over the cells' box,
// about two cells a bucket, searched in rings around a cell: what makes a
// step's neighbours cost about nmax, not the count of cells drawn before.
// Two coordinates only (else every step scans the cells drawn before).
class DrawnCells {
 public:
  DrawnCells(const arma::mat& cells) : cells_(cells), m_(cells.n_rows) {
    // Returning early leaves the buckets empty, which gridded() reports and draw() answers with a
    // plain scan.
    if (cells.n_cols != 2 || m_ < 64) return;
    x0_ = cells.col(0).min();
    y0_ = cells.col(1).min();
    const double wx = cells.col(0).max() - x0_, wy = cells.col(1).max() - y0_;
    // The second term keeps the area positive for cells on a line. With 100 cells along a length
    // of 10 the box area is 0, so 10 * 10 / 100 = 1 is used, the side is sqrt(0.02) = 0.141 and
    // the line gets 71 buckets.
    const double area = std::max(wx * wy, std::max(wx, wy) * std::max(wx, wy) / double(m_));
    side_ = std::sqrt(2.0 * area / double(m_));
    if (!(side_ > 0) || !std::isfinite(side_)) return;
    nx_ = static_cast<std::size_t>(wx / side_) + 1;
    ny_ = static_cast<std::size_t>(wy / side_) + 1;
    buckets_.assign(nx_ * ny_, {});
  }

  bool gridded() const { return !buckets_.empty(); }

  void clear() {
    for (auto& b : buckets_) b.clear();
  }

  void add(std::size_t c) {
    if (gridded()) buckets_[bucket(c)].push_back(c);
  }

  // The drawn cells around cell c (squared distance, cell), at least `need`
  // of each variable a that `usable(cell, a)` admits among those nearest,
  // found ring by ring of buckets.
  template <typename Usable>
  void around(std::size_t c, std::size_t need, std::size_t p, const Usable& usable,
              std::vector<Candidate>& out) const {
    out.clear();
    const long ix = static_cast<long>(column(c)), iy = static_cast<long>(row(c));
    // This many rings cover the whole grid from any bucket, so when fewer than `need` usable cells
    // exist the loop ends with every drawn cell in `out`.
    const long most = static_cast<long>(std::max(nx_, ny_));
    for (long r = 0; r <= most; ++r) {
      for (long dx = -r; dx <= r; ++dx) {
        for (long dy = -r; dy <= r; ++dy) {
          // Only the border of the square is visited, as inner buckets were read in earlier rings;
          // at r = 1 that is 8 of the 9 buckets, and no cell is listed twice.
          if (std::max(std::labs(dx), std::labs(dy)) != r) continue;
          const long bx = ix + dx, by = iy + dy;
          if (bx < 0 || by < 0 || bx >= static_cast<long>(nx_) || by >= static_cast<long>(ny_))
            continue;
          for (std::size_t q : buckets_[static_cast<std::size_t>(bx) + nx_ * by])
            out.emplace_back(distance2(c, q), q);
        }
      }
      // a cell outside the rings searched is at least r bucket sides away
      const double reach = double(r) * side_;
      // Cells beyond `reach` may already be in `out` but do not count, because a closer one could
      // still lie in the next ring. The result can therefore exceed `need` and is trimmed later by
      // keep_nearest().
      bool enough = true;
      for (std::size_t a = 0; a < p && enough; ++a) {
        std::size_t within = 0;
        for (const Candidate& e : out)
          if (e.first <= reach * reach && usable(e.second, a)) ++within;
        enough = within >= need;
      }
      if (enough) return;
    }
  }

 private:
  std::size_t column(std::size_t c) const {
    // The clamp keeps a cell on the upper edge in the last bucket should rounding push the
    // quotient past it.
    return std::min(nx_ - 1, static_cast<std::size_t>((cells_(c, 0) - x0_) / side_));
  }
  std::size_t row(std::size_t c) const {
    return std::min(ny_ - 1, static_cast<std::size_t>((cells_(c, 1) - y0_) / side_));
  }
  std::size_t bucket(std::size_t c) const { return column(c) + nx_ * row(c); }
  double distance2(std::size_t a, std::size_t b) const {
    const double u = cells_(a, 0) - cells_(b, 0), v = cells_(a, 1) - cells_(b, 1);
    return u * u + v * v;
  }

  const arma::mat& cells_;
  const std::size_t m_;
  double x0_ = 0, y0_ = 0, side_ = 0;
  std::size_t nx_ = 0, ny_ = 0;
  std::vector<std::vector<std::size_t>> buckets_;
};

// Holds what all draws share. draw() is const and keeps its working storage local, so several
// threads can call it on one object as long as each has its own `out`.
class Cosimulation {
 public:
  Cosimulation(const CosimulationInput& in)
      : in_(in), n_(in.points.n_rows), m_(in.cells.n_rows), p_(in.lmc.variables),
        d_(in.cells.n_cols), near_(m_ * p_), copies_(m_ * p_, 0) {
    // The covariance of a cell's variables with no neighbours. It matches lmc_cov() at distance 0
    // only if each correlation is 1 there.
    C0_.zeros(p_, p_);
    for (const arma::mat& S : in.lmc.sills) C0_ += S;
    C0_ += in.lmc.nugget;
    // the nearest data of each variable, the same for every draw; a cell at
    // a datum's place copies it and is no neighbour for that variable
    const long long m = static_cast<long long>(m_);
    const int team = team_size(double(m_) * double(n_) * 10.0, 1e6);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    // Each iteration writes only the slots c * p_ + a of its own cell, so no locking is needed.
    // copies_ holds char because the packed bits of a vector<bool> could not be written by several
    // threads at once.
    for (long long cc = 0; cc < m; ++cc) {
      const std::size_t c = static_cast<std::size_t>(cc);
      std::vector<std::vector<Candidate>> own(p_);
      for (std::size_t i = 0; i < n_; ++i) {
        const double h = squared_distance(cell(c), datum(i), d_);
        own[in_.var[i]].emplace_back(h, i);
        if (h == 0.0) copies_[c * p_ + in_.var[i]] = 1;
      }
      for (std::size_t a = 0; a < p_; ++a) {
        keep_nearest(own[a], in_.nmax);
        near_[c * p_ + a] = std::move(own[a]);
      }
    }
  }

  // Fills `out`, m_ * p_ numbers with variable a of cell c at a * m_ + c, from column `column` of
  // the data values. `index` names the random streams and is separate from `column`.
  void draw(const StreamKey& key, std::size_t index, std::size_t column, double* out) const {
    Stream path_stream(key, kCosimulationPathLabel, index);
    Stream noise(key, kCosimulationNoiseLabel, index);
    std::vector<std::size_t> path(m_);
    for (std::size_t i = 0; i < m_; ++i) path[i] = i;
    // A Fisher-Yates shuffle from the end; the min keeps the index valid if the product rounds up
    // to i.
    for (std::size_t i = m_; i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(path_stream.uniform() * double(i));
      std::swap(path[i - 1], path[std::min(j, i - 1)]);
    }
    const double* data = in_.values.colptr(column);
    std::vector<Candidate> drawn, own;
    std::vector<Place> places;
    std::vector<int> vars;
    std::vector<double> values;
    DrawnCells grid(in_.cells);
    const auto usable = [&](std::size_t cell_row, std::size_t a) {
      return !copies_[cell_row * p_ + a];
    };
    for (std::size_t t = 0; t < m_; ++t) {
      const std::size_t c = path[t];
      if (grid.gridded()) {
        grid.around(c, in_.nmax, p_, usable, drawn);
      } else {
        drawn.clear();
        for (std::size_t r = 0; r < t; ++r)
          drawn.emplace_back(squared_distance(cell(c), cell(path[r]), d_), path[r]);
      }
      places.clear();
      vars.clear();
      values.clear();
      for (std::size_t a = 0; a < p_; ++a) {
        own.clear();
        for (const Candidate& e : near_[c * p_ + a]) own.push_back(e);
        // A drawn cell that copies a datum is left out for that variable, since the datum itself
        // already stands for that place and both together would give K two equal rows. The offset
        // n_ marks cells: with 5 data, cell 2 becomes row 7.
        for (const Candidate& e : drawn)
          if (!copies_[e.second * p_ + a]) own.emplace_back(e.first, n_ + e.second);
        keep_nearest(own, in_.nmax);
        // A cell's value is read from `out`, which is filled already because only cells earlier on
        // the path are candidates.
        for (const Candidate& e : own) {
          const bool is_datum = e.second < n_;
          places.push_back(is_datum ? datum(e.second) : cell(e.second - n_));
          vars.push_back(static_cast<int>(a));
          values.push_back(is_datum ? data[e.second] : out[a * m_ + (e.second - n_)]);
        }
      }
      draw_cell(c, places, vars, values, noise, out);
      // Added only after its values exist; earlier, the cell would be found as its own neighbour
      // at distance 0 with nothing drawn.
      grid.add(c);
    }
  }

  std::size_t cells() const { return m_; }
  std::size_t variables() const { return p_; }

 private:
  Place cell(std::size_t c) const { return {in_.cells.memptr() + c, m_}; }
  Place datum(std::size_t i) const { return {in_.points.memptr() + i, n_}; }

  // The cell's p values from their simple cokriging from the neighbours:
  // the prediction plus the psd square root of the cokriging covariance
  // (singular where a value copies a datum) times normal numbers.
  void draw_cell(std::size_t c, const std::vector<Place>& places, const std::vector<int>& vars,
                 const std::vector<double>& values, Stream& noise, double* out) const {
    const std::size_t k = places.size();
    arma::vec mean(p_, arma::fill::zeros);
    arma::mat cov = C0_;
    // Without data, the first cell on the path has no neighbours and is drawn from mean 0 and
    // covariance C0_.
    if (k > 0) {
      arma::mat K(k, k), k0(k, p_);
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i <= j; ++i)
          K(i, j) = K(j, i) = lmc_cov(in_.lmc, places[i], vars[i], places[j], vars[j], d_);
        for (std::size_t a = 0; a < p_; ++a)
          k0(j, a) = lmc_cov(in_.lmc, places[j], vars[j], cell(c), static_cast<int>(a), d_);
      }
      arma::mat L;
      // On failure the diagonal is raised slightly and tried once more; a largest entry of 2 adds
      // 2e-10 to each.
      if (!arma::chol(L, K, "lower")) {
        // repeated data of a variable at one place
        K.diag() += 1e-10 * K.diag().max();
        if (!arma::chol(L, K, "lower"))
          throw std::runtime_error("the covariance of the neighbours of cell " +
                                   std::to_string(c + 1) +
                                   " is not positive definite; check the sill and nugget "
                                   "matrices, or add a nugget");
      }
      // With K = L L', V' z equals k0' K^-1 values and V' V equals k0' K^-1 k0, so one factor
      // serves both the prediction and the variance reduction.
      const arma::mat V = arma::solve(arma::trimatl(L), k0);
      const arma::vec z = arma::solve(arma::trimatl(L), arma::vec(values));
      mean = V.t() * z;
      cov -= V.t() * V;
    }
    arma::vec eigenvalues;
    arma::mat eigenvectors;
    // Averaging with the transpose removes rounding asymmetry. Eigenvalues that should be 0 can
    // come out slightly negative, hence the clamp before the square root.
    arma::eig_sym(eigenvalues, eigenvectors, 0.5 * (cov + cov.t()));
    arma::vec u(p_);
    // Every cell takes p_ normals, even where its covariance is singular, so the stream's position
    // depends only on the step along the path.
    for (std::size_t a = 0; a < p_; ++a) u[a] = noise.normal();
    const arma::vec value =
        mean + eigenvectors * (arma::sqrt(arma::clamp(eigenvalues, 0.0, arma::datum::inf)) % u);
    for (std::size_t a = 0; a < p_; ++a) out[a * m_ + c] = value[a];
  }

  const CosimulationInput& in_;
  // These must stay declared before near_ and copies_, whose sizes are computed from them during
  // construction.
  const std::size_t n_, m_, p_, d_;
  arma::mat C0_;
  std::vector<std::vector<Candidate>> near_;
  std::vector<char> copies_;
};

}  // namespace

void lmc_sequential_draws(const CosimulationInput& input, const StreamKey& key,
                          std::size_t first_draw, std::size_t nsim, double* out,
                          const Poll& poll) {
  const std::size_t p = input.lmc.variables, n = input.points.n_rows;
  check_point_columns(input.lmc.correlations[0], input.cells.n_cols, input.cells.n_cols);
  if (n > 0) check_point_columns(input.lmc.correlations[0], input.points.n_cols, input.cells.n_cols);
  check_variables(input.var, p, n, "the data");
  if (input.values.n_rows != n || input.values.n_cols != nsim)
    throw std::invalid_argument("the data values must be n x nsim, " + std::to_string(n) + " x " +
                                std::to_string(nsim));
  if (input.nmax < 1) throw std::invalid_argument("nmax must be at least 1");
  // A NaN distance would break the ordering that the sorts rely on, and a non-finite coordinate
  // has no bucket index.
  if (!input.cells.is_finite() || !input.points.is_finite())
    throw std::invalid_argument("the coordinates of the cells and the data must be finite");
  // Built after the checks because the constructor indexes by input.var unchecked. It keeps a
  // reference to `input`, which must outlive it.
  const Cosimulation cosimulation(input);
  poll();
  const std::size_t m = input.cells.n_rows, rows = m * p;
  const double neighbours = double(std::min(input.nmax, n + m)) * double(p);
  // Per cell, a scan of points plus building and factoring the system: nmax 20 with 2 variables
  // gives 40 neighbours and 1600 * (40 / 3 + 10), about 37333 units.
  const double work = double(m) * (double(n + m) + neighbours * neighbours * (neighbours / 3 + 10));
  const int team = team_size(work * double(nsim), 1e6, static_cast<int>(std::max<std::size_t>(nsim, 1)));
  RegionFailure failure;
  const long long count = static_cast<long long>(nsim);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long long kk = 0; kk < count; ++kk) {
    const std::size_t k = static_cast<std::size_t>(kk);
    // Streams follow first_draw + k while data and output columns follow k: with first_draw 100, k
    // = 3 uses stream 103 and column 3. Splitting a run into batches thus keeps each draw's random
    // numbers. Exceptions must not leave an OpenMP region, so they surface at rethrow() after the
    // loop.
    failure.run([&] { cosimulation.draw(key, first_draw + k, k, out + k * rows); });
  }
  failure.rethrow();
  poll();
}

}  // namespace tavo
