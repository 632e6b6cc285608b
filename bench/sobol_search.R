# The search of tavo_sobol() in many dimensions: an additive function of 20
# inputs whose first-order indices are 0.464 and 0.489 for two inputs and
# 0.0026 for each of the other 18, from 100 evaluations, over 8 seeds. The
# default search (10 random starts per input and the starts shared by every
# input) against 30 random starts with the shared ones, side by side in this
# one process: how many seeds find the two large indices within 0.01, and the
# median time of a whole tavo_sobol().
#   make lib && R_LIBS=.lib Rscript bench/sobol_search.R
library(TAVO)

f <- function(x) 2 * x[, 1] + 2.054 * x[, 2] + 0.15 * rowSums(x[, 3:20])
shares <- c(4, 2.054^2, rep(0.0225, 18)) / 12
exact <- (shares / sum(shares))[1:2]
box <- matrix(c(0, 1), 2, 20)
seeds <- 1:8

run <- function(...) {
  out <- vapply(seeds, function(seed) {
    set.seed(seed)
    time <- system.time(s <- suppressWarnings(tavo_sobol(f, bounds = box, n = 100, order = 1, ...)))
    c(found = max(abs(s$first[1:2] - exact)) < 0.01, time = time[["elapsed"]], q2 = s$q2)
  }, numeric(3))
  list(found = sum(out["found", ]), time = median(out["time", ]), q2 = median(out["q2", ]))
}
default <- run()
few <- run(starts = 30)

threads <- Sys.getenv("OMP_NUM_THREADS", unset = "")
cat(sprintf("cores: %d   OMP_NUM_THREADS: %s\n", parallel::detectCores(),
            if (nzchar(threads)) threads else "(unset: one per core)"))
cat(sprintf("20 inputs, 100 points, %d seeds\n", length(seeds)))
cat(sprintf("  default search (200 random starts): found %d of %d, median %.2f s, median Q2 %.4f\n",
            default$found, length(seeds), default$time, default$q2))
cat(sprintf("  starts = 30:                        found %d of %d, median %.2f s, median Q2 %.4f\n",
            few$found, length(seeds), few$time, few$q2))
cat(sprintf("  time ratio default / starts = 30:   %.2f\n", default$time / few$time))
