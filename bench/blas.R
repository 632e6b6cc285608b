# The engine's low-level prediction, Tavo() with 2000 points and 10^4 cells
# (ordinary kriging, "syminv"), timed with whatever BLAS this R process
# loaded: run it once as it is, and once with another BLAS for this process
# only (see the README's section on speed). The covariance matrices are made
# natively beforehand and not timed.
#
# Usage: R_LIBS=.lib Rscript bench/blas.R
suppressPackageStartupMessages(library(TAVO))
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
cat(sprintf("BLAS: %s\nLAPACK: %s\ncores: %d; OPENBLAS_NUM_THREADS=%s; OMP_NUM_THREADS=%s\n",
            sessionInfo()$BLAS, sessionInfo()$LAPACK, parallel::detectCores(),
            Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), Sys.getenv("OMP_NUM_THREADS", "(unset)")))
set.seed(1)
n <- 2000
m <- 1e4
sites <- matrix(runif(2 * n), n)
cells <- matrix(runif(2 * m), m)
params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2), nugget = 0.01)
K <- TAVO:::.cov_matrix(params, sites, sites, TRUE)
k <- TAVO:::.cov_matrix(params, cells, sites)
z <- matrix(sin(6 * sites[, 1]) + rnorm(n, sd = 0.1))
none <- matrix(0, 0, 0)
times <- vapply(seq_len(reps), function(i) {
  unname(system.time(Tavo(z, K, k, none, none, "ordinary", "syminv"))[["elapsed"]])
}, 0)
cat(sprintf("Tavo(), %d points, %d cells: median %.2f s over %d runs (%s)\n", n, m, median(times),
            reps, paste(sprintf("%.2f", times), collapse = ", ")))
