# simulate() of a space-time fit, by method, on 1, 4 and all threads (medians
# of repeats; the machine may be shared, so the figures move):
# 1. circulant, unconditional: a 100 x 100 x 50 lattice (5 * 10^5 cells),
#    10 draws (RandomFields' RFsimulate() of this separable model on this
#    grid aborts with "double free or corruption" in Debian 12's build, so
#    it stands out of the comparison);
# 2. circulant given 2000 data scattered in space and time (global kriging of
#    the residuals), a 60 x 60 x 20 lattice, 10 draws;
# 3. local, 32 neighbours in the scaled metric, given 2000 data, 20000 cells
#    scattered in space and time, 4 draws;
# 4. exact, given 2000 data, 1500 cells, 100 draws.
#   make lib && R_LIBS=.lib Rscript bench/simulate_spacetime.R
suppressPackageStartupMessages(library(TAVO))
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
cores <- parallel::detectCores()
all_threads <- as.integer(Sys.getenv("TAVO_BENCH_THREADS", cores))
cat(sprintf("cores: %d; repeats: %d\n", cores, reps))

timed <- function(code, threads) {
  tavo_threads(threads)
  median(replicate(reps, system.time(code())[["elapsed"]]))
}
by_threads <- function(name, code) {
  times <- vapply(unique(c(1L, 4L, all_threads)), function(k) timed(code, k), 0)
  cat(sprintf("%-46s %s\n", name, paste(sprintf("%d threads %.2f s", unique(c(1L, 4L, all_threads)),
                                                 times), collapse = ", ")))
}

separable <- tavo_cov("exponential", 1, 20, on = "space") * tavo_cov("exponential", 1, 5, on = "time")
metric <- tavo_cov("exponential", 1, 20, on = "joint", stani = 4) + tavo_cov("nugget", 0.05, on = "joint")
set.seed(1)
data <- data.frame(x = runif(2000, 0, 100), y = runif(2000, 0, 100), t = runif(2000, 0, 20))
data$z <- sin(data$x / 10) + data$t / 10 + rnorm(2000)
fit_of <- function(cov) tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = cov, fixed = TRUE,
                                 nugget = FALSE)

big <- expand.grid(x = 1:100, y = 1:100, t = 1:50)
free <- fit_of(separable)
by_threads("circulant, 5e5 cells, 10 draws", function() {
  simulate(free, 10, seed = 1, newdata = big, conditional = FALSE, method = "circulant")
})

given <- fit_of(metric)
lattice <- expand.grid(x = seq(1, 100, length.out = 60), y = seq(1, 100, length.out = 60), t = 1:20)
by_threads("circulant given 2000 data, 72000 cells, 10 draws", function() {
  simulate(given, 10, seed = 1, newdata = lattice, method = "circulant")
})
scattered <- data.frame(x = runif(20000, 0, 100), y = runif(20000, 0, 100), t = runif(20000, 0, 20))
by_threads("local (32) given 2000 data, 20000 cells, 4 draws", function() {
  simulate(given, 4, seed = 1, newdata = scattered, method = "local", nmax = 32)
})
by_threads("exact given 2000 data, 1500 cells, 100 draws", function() {
  simulate(given, 100, seed = 1, newdata = scattered[1:1500, ], method = "exact")
})
