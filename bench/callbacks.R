# Cost of an R callback made by the compiled core, measured on Kov in general
# mode against the same kernel called from plain R code, in one run.
#
#   R_LIBS=.lib Rscript bench/callbacks.R [repetitions]
#
# Prints the median time of each of the three ways of making the same
# n^2 = 40000 kernel calls, and two ratios:
#   callback / bare call  = Kov / (for (k in seq_len(N)) f(a, b))
#   Kov / R double loop   = Kov / (K[i, j] <- f(X[j, , drop = FALSE], X[i, , drop = FALSE]))
# Each ratio is the median over the repetitions of the ratio within one
# repetition, whose three timings run back to back: a change of the machine's
# load between repetitions then cancels out.
library(TAVO)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 31L

f <- function(x, y) exp(-sum((x - y)^2))
n <- 200L
N <- n * n
set.seed(1)
X <- matrix(runif(2 * n), n, 2)
a <- X[1, , drop = FALSE]
b <- X[2, , drop = FALSE]

bare_calls <- function() {
  for (k in seq_len(N)) f(a, b)
  invisible(NULL)
}
r_double_loop <- function() {
  K <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(n)) K[i, j] <- f(X[j, , drop = FALSE], X[i, , drop = FALSE])
  K
}
kov_general <- function() Kov(X, X, f, FALSE)

stopifnot(isTRUE(all.equal(kov_general(), r_double_loop())))

elapsed <- function(run) {
  start <- Sys.time()
  run()
  as.numeric(Sys.time() - start, units = "secs")
}

# Warm up (byte-compilation of f and the loops), then interleave the three so
# that a change of machine load touches all of them alike.
for (run in list(bare_calls, r_double_loop, kov_general)) run()
times <- replicate(repetitions, c(bare = elapsed(bare_calls), loop = elapsed(r_double_loop),
                                  kov = elapsed(kov_general)))
med <- apply(times, 1, median)

cat(sprintf("%d kernel calls, median of %d repetitions\n", N, repetitions))
ways <- c(bare = "bare R calls", loop = "R double loop", kov = "Kov, general mode")
for (key in names(ways)) {
  cat(sprintf("  %-18s %.4f s  (%.3f us per call)\n", ways[[key]], med[[key]], 1e6 * med[[key]] / N))
}
cat(sprintf("callback / bare call  = %.3f  (goal <= 1.30)\n", median(times["kov", ] / times["bare", ])))
cat(sprintf("Kov / R double loop   = %.3f  (goal <= 0.75)\n", median(times["kov", ] / times["loop", ])))
