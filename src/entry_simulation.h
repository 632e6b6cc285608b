// The .Call entry points of simulation, for the routine table in entry.cpp.
#ifndef TAVO_ENTRY_SIMULATION_H
#define TAVO_ENTRY_SIMULATION_H

#include <Rinternals.h>

extern "C" {
// Declares the C-linkage routines R reaches through .Call, each taking and returning SEXP values.
// Exact simulation needs two calls, the first giving the mean and upper matrix that the second
// turns into draws; the other routines finish in one call.
SEXP _TAVO_simulate_exact(SEXP params, SEXP points, SEXP factor, SEXP weights, SEXP trend,
                          SEXP beta, SEXP offset, SEXP cells, SEXP cell_trend, SEXP cell_mean,
                          SEXP conditional, SEXP noise_free);
SEXP _TAVO_simulate_exact_draws(SEXP mean, SEXP upper, SEXP key, SEXP first_draw, SEXP nsim);
SEXP _TAVO_simulate_local(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean,
                          SEXP cells, SEXP cell_trend, SEXP cell_mean, SEXP nmax,
                          SEXP conditional, SEXP noise_free, SEXP key, SEXP first_draw,
                          SEXP nsim, SEXP trend_factor);
// Here values is a matrix with one column per field to krige and comes last, unlike the vector of
// _TAVO_simulate_local.
SEXP _TAVO_simulate_condition(SEXP params, SEXP points, SEXP trend, SEXP mean, SEXP cells,
                              SEXP cell_trend, SEXP nmax, SEXP noise_free, SEXP values);
SEXP _TAVO_simulate_circulant(SEXP params, SEXP lattice, SEXP cell_i, SEXP cell_j,
                              SEXP data_points, SEXP noise_free, SEXP key, SEXP first_draw,
                              SEXP nsim);
}

#endif
