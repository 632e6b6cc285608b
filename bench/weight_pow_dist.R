# The weighted power distance of 2e7 coordinates against the same sum in R,
# sum(w * abs(x - y)^p), both timed in this run (median of a few repetitions).
# Run after `make lib` with: R_LIBS=.lib Rscript bench/weight_pow_dist.R
library(TAVO)

n <- 2e7
repetitions <- 5
set.seed(1)
x <- runif(n, -1, 1); y <- runif(n, -1, 1); w <- runif(n); p <- runif(n, 0.5, 2.5)

median_seconds <- function(run) {
  run()  # warm-up: page faults, the OpenMP runtime's threads
  median(vapply(seq_len(repetitions), function(i) system.time(run())[["elapsed"]], numeric(1)))
}

tavo <- median_seconds(function() weight_pow_dist(x, y, w, p))
base_r <- median_seconds(function() sum(w * abs(x - y)^p))
stopifnot(isTRUE(all.equal(weight_pow_dist(x, y, w, p), sum(w * abs(x - y)^p))))

cores <- parallel::detectCores()
threads <- Sys.getenv("OMP_NUM_THREADS", unset = "")
cat(sprintf("coordinates:      %.0e\n", n))
cat(sprintf("cores:            %d\n", cores))
cat(sprintf("OMP_NUM_THREADS:  %s\n", if (nzchar(threads)) threads else "(unset: one per core)"))
cat(sprintf("weight_pow_dist:  %.3f s (median of %d)\n", tavo, repetitions))
cat(sprintf("R sum(...):       %.3f s (median of %d)\n", base_r, repetitions))
cat(sprintf("ratio R / TAVO:   %.2f (goal: at least %.1f)\n", base_r / tavo, cores / 2))
