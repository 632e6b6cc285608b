// The .Call entry points of Vecchia's likelihood, for the routine table in
// entry.cpp.
#ifndef TAVO_ENTRY_VECCHIA_H
#define TAVO_ENTRY_VECCHIA_H

#include <Rinternals.h>

extern "C" {
SEXP _TAVO_vecchia_order(SEXP params, SEXP points);
SEXP _TAVO_vecchia_neighbours(SEXP params, SEXP points, SEXP m);
SEXP _TAVO_vecchia_terms(SEXP params, SEXP points, SEXP y, SEXP trend, SEXP neighbours,
                         SEXP free);
}

#endif
