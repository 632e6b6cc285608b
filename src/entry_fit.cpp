// Entry points of model fitting: the binned semivariogram and one evaluation
// of the likelihood terms. Conversions only; the computations are in
// empirical_variogram.cpp and fit.cpp.
#include <stdexcept>

#include "callback.h"
#include "entry.h"
#include "fit.h"
#include "spacetime_variogram.h"

using namespace tavo::entry;

namespace {

// The arguments both semivariograms take first, in their order: the points
// and values, the cutoff and bin width, and the distance (1 Euclidean, 2
// great circle), which the model of the bins measures.
class BinArguments {
 public:
  BinArguments(SEXP points, SEXP values, SEXP cutoff, SEXP width, SEXP distance)
      : points_(points), values_(values), cutoff_(Rcpp::as<double>(cutoff)),
        width_(Rcpp::as<double>(width)), distance_(Rcpp::as<double>(distance)) {}
  BinArguments(const BinArguments&) = delete;
  BinArguments& operator=(const BinArguments&) = delete;

  tavo::VariogramBins bins() {
    return tavo::variogram_bins(model(), points_, values_, cutoff_, width_, tavo::check_interrupt);
  }
  tavo::VariogramBins bins(const tavo::VariogramDirections& directions) {
    return tavo::variogram_bins(model(), points_, values_, cutoff_, width_, directions,
                                tavo::check_interrupt);
  }

 private:
  tavo::CovModel model() const {
    const arma::vec params = {1, 1, 1, 0.5, 0, 0, 1, distance_, 0};
    return cov_model_of(params);
  }

  In<const arma::mat&> points_;
  In<const arma::vec&> values_;
  const double cutoff_, width_, distance_;
};

// The terms of one factorisation of the data covariance, as R reads them.
Rcpp::List terms_list(bool positive_definite, const tavo::LikelihoodTerms& t) {
  return Rcpp::List::create(
      Rcpp::Named("positive_definite") = positive_definite, Rcpp::Named("log_det") = t.log_det,
      Rcpp::Named("quad") = t.quad, Rcpp::Named("log_det_gls") = t.log_det_gls,
      Rcpp::Named("beta") = plain(t.beta), Rcpp::Named("rcond") = t.rcond);
}

}  // namespace

extern "C" {

// points: n x d; values: n; cutoff, width: numbers; distance: 1 (Euclidean)
// or 2 (great circle). list(np, dist, gamma) per bin, empty bins included.
SEXP _TAVO_variogram_bins(SEXP points, SEXP values, SEXP cutoff, SEXP width, SEXP distance) {
  return run_entry([&] {
    BinArguments sample(points, values, cutoff, width, distance);
    const tavo::VariogramBins bins = sample.bins();
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("np") = Rcpp::wrap(bins.count),
                                         Rcpp::Named("dist_sum") = Rcpp::wrap(bins.dist_sum),
                                         Rcpp::Named("sq_sum") = Rcpp::wrap(bins.sq_sum)));
  });
}

// As _TAVO_variogram_bins, per horizontal direction: alpha holds the angles
// in degrees clockwise from north, tol_hor the tolerance in degrees.
// list(np, dist_sum, sq_sum), each a bins x directions matrix.
SEXP _TAVO_variogram_directions(SEXP points, SEXP values, SEXP cutoff, SEXP width, SEXP distance,
                                SEXP alpha, SEXP tol_hor) {
  return run_entry([&] {
    BinArguments sample(points, values, cutoff, width, distance);
    tavo::VariogramDirections directions;
    directions.angles = Rcpp::as<std::vector<double>>(alpha);
    directions.tolerance = Rcpp::as<double>(tol_hor);
    if (directions.angles.empty())
      throw std::invalid_argument("variogram: alpha must hold at least one direction");
    const tavo::VariogramBins bins = sample.bins(directions);
    const arma::uword dirs = directions.angles.size(), per = bins.count.n_elem / dirs;
    auto shaped = [&](const arma::vec& v) { return Rcpp::wrap(arma::mat(v.memptr(), per, dirs)); };
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("np") = shaped(bins.count),
                                         Rcpp::Named("dist_sum") = shaped(bins.dist_sum),
                                         Rcpp::Named("sq_sum") = shaped(bins.sq_sum)));
  });
}

// stations: ns x d; station, time_step: n integers from 1; values: n;
// boundaries: from 0; lags: time lags in steps. list(np, dist_sum, sq_sum),
// each (distance classes) x (lags).
SEXP _TAVO_spacetime_variogram_bins(SEXP stations, SEXP station, SEXP time_step, SEXP values,
                                    SEXP boundaries, SEXP lags) {
  return run_entry([&] {
    In<const arma::mat&> stations_(stations);
    const std::vector<int> station_ = Rcpp::as<std::vector<int>>(station);
    const std::vector<int> time_step_ = Rcpp::as<std::vector<int>>(time_step);
    In<const arma::vec&> values_(values);
    const std::vector<double> boundaries_ = Rcpp::as<std::vector<double>>(boundaries);
    const std::vector<int> lags_ = Rcpp::as<std::vector<int>>(lags);
    const tavo::SpaceTimeBins bins = tavo::spacetime_variogram_bins(
        stations_, station_, time_step_, values_, boundaries_, lags_, tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("np") = Rcpp::wrap(bins.count),
                                         Rcpp::Named("dist_sum") = Rcpp::wrap(bins.dist_sum),
                                         Rcpp::Named("sq_sum") = Rcpp::wrap(bins.sq_sum)));
  });
}

// points: n x d in time order; values: n (NA missing); gaps: n - 1 time
// differences; window: successors paired; boundaries, lags: class limits.
// list(np, dist_sum, sq_sum, sq_count), each (distance classes) x (time
// classes).
SEXP _TAVO_spacetime_variogram_irregular(SEXP points, SEXP values, SEXP gaps, SEXP window,
                                         SEXP boundaries, SEXP lags) {
  return run_entry([&] {
    In<const arma::mat&> points_(points);
    In<const arma::vec&> values_(values);
    In<const arma::vec&> gaps_(gaps);
    const int window_ = Rcpp::as<int>(window);
    const std::vector<double> boundaries_ = Rcpp::as<std::vector<double>>(boundaries);
    const std::vector<double> lags_ = Rcpp::as<std::vector<double>>(lags);
    const tavo::IrregularTimeBins bins = tavo::spacetime_variogram_irregular(
        points_, values_, gaps_, window_, boundaries_, lags_, tavo::check_interrupt);
    return Rcpp::wrap(Rcpp::List::create(Rcpp::Named("np") = Rcpp::wrap(bins.count),
                                         Rcpp::Named("dist_sum") = Rcpp::wrap(bins.dist_sum),
                                         Rcpp::Named("sq_sum") = Rcpp::wrap(bins.sq_sum),
                                         Rcpp::Named("sq_count") = Rcpp::wrap(bins.sq_count)));
  });
}

// params: the 9 model parameters (.cov_params()); points: n x d; y: n;
// trend: n x p. The terms of one factorisation of the data covariance.
SEXP _TAVO_likelihood_terms(SEXP params, SEXP points, SEXP y, SEXP trend) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    In<const arma::mat&> points_(points);
    In<const arma::vec&> y_(y);
    In<const arma::mat&> trend_(trend);
    const tavo::CovModel model = cov_model_of(params_);
    const tavo::LikelihoodEvaluation e =
        tavo::likelihood_at(model, points_, y_, trend_, tavo::check_interrupt);
    return Rcpp::wrap(terms_list(e.positive_definite, e.terms));
  });
}

// params, points, y, trend as for _TAVO_likelihood_terms; directions: the
// positions (from 1) of the parameters in the model's coef() order, the
// nugget last; reml: logical; information: 0 none, 1 (or TRUE) the expected
// information tr(P D_k P D_l), 2 the average information b_k' P b_l,
// b_k = D_k P y. The terms, per direction tr(P D) and a' D a, and the
// information as `fisher`.
SEXP _TAVO_likelihood_derivatives(SEXP params, SEXP points, SEXP y, SEXP trend, SEXP directions,
                                  SEXP reml, SEXP fisher) {
  return run_entry([&] {
    In<const arma::vec&> params_(params);
    In<const arma::mat&> points_(points);
    In<const arma::vec&> y_(y);
    In<const arma::mat&> trend_(trend);
    const std::vector<int> directions_ = zero_based(directions);
    const bool reml_ = by_value<bool>(reml);
    const int code = by_value<int>(fisher);
    if (code < 0 || code > 2)
      throw std::invalid_argument("likelihood: information must be 0, 1 or 2, not " +
                                  std::to_string(code));
    const tavo::Information information = static_cast<tavo::Information>(code);
    const tavo::CovModel model = cov_model_of(params_);
    const tavo::LikelihoodDerivatives d = tavo::likelihood_derivatives(
        model, points_, y_, trend_, directions_, reml_, information, tavo::check_interrupt);
    Rcpp::List out = terms_list(d.evaluation.positive_definite, d.evaluation.terms);
    out["trace"] = plain(d.trace);
    out["quad_derivative"] = plain(d.quad);
    out["fisher"] = d.fisher;
    return Rcpp::wrap(out);
  });
}

}  // extern "C"
