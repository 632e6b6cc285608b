// The .Call entry points of local kriging, for the routine table in entry.cpp.
#ifndef TAVO_ENTRY_LOCAL_H
#define TAVO_ENTRY_LOCAL_H

#include <Rinternals.h>

extern "C" {
SEXP _TAVO_local_predict(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP cells,
                         SEXP cell_trend, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP se,
                         SEXP noise_free);
SEXP _TAVO_local_cv(SEXP params, SEXP points, SEXP values, SEXP trend, SEXP mean, SEXP fold,
                    SEXP rows, SEXP nmax, SEXP maxdist, SEXP nmin, SEXP noise_free);
}

#endif
