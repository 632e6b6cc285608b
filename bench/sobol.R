# Sobol indices of the Ishigami function from 300 evaluations: tavo_sobol()
# (a maximin Latin hypercube, the ML fit of the ANOVA kernel, the closed-form
# indices of the emulator's mean) against Jansen's Monte Carlo estimators on
# the function itself from the same budget (60 base points, d + 2 = 5
# evaluations each). Both in this one process; medians over repetitions.
# Goals: the whole tavo_sobol() in at most 5 s, the indices after the fit in
# at most 0.2 s, and a largest error on the first-order and total indices at
# least 20 times smaller than Jansen's.
#   make install && R_LIBS=.lib Rscript bench/sobol.R
library(TAVO)

ishigami <- function(x) sin(x[, 1]) + 7 * sin(x[, 2])^2 + 0.1 * x[, 3]^4 * sin(x[, 1])
exact_first <- c(0.3139, 0.4424, 0)
exact_total <- c(0.5576, 0.4424, 0.2437)
bounds <- matrix(c(-pi, pi), 2, 3)
largest_error <- function(first, total)
  max(abs(first - exact_first), abs(total - exact_total))

jansen <- function(f, N, d = 3) {
  A <- matrix(runif(N * d, -pi, pi), N)
  B <- matrix(runif(N * d, -pi, pi), N)
  fA <- f(A)
  fB <- f(B)
  V <- var(c(fA, fB))
  first <- total <- numeric(d)
  for (m in seq_len(d)) {
    AB <- A
    AB[, m] <- B[, m]
    fAB <- f(AB)
    first[m] <- 1 - mean((fB - fAB)^2) / (2 * V)
    total[m] <- mean((fA - fAB)^2) / (2 * V)
  }
  list(first = first, total = total)
}

reps <- 5
whole <- emulator_error <- numeric(reps)
fits <- vector("list", reps)
for (i in seq_len(reps)) {
  set.seed(i)
  whole[i] <- system.time(fits[[i]] <- tavo_sobol(ishigami, bounds, n = 300))[["elapsed"]]
  emulator_error[i] <- largest_error(fits[[i]]$first, fits[[i]]$total)
}

# the indices from a fitted emulator: the one native call that tavo_sobol() makes
s <- fits[[1]]
code <- c(gaussian = 1, exponential = 2, matern3_2 = 3, matern5_2 = 4)[[s$kernel]]
indices <- function() .Call("_TAVO_anova_sobol", code, s$range, s$weight, s$bounds[1, ],
                            s$bounds[2, ], s$X, s$weights)
stopifnot(isTRUE(all.equal(indices()$first, unname(s$first))))
after_fit <- vapply(seq_len(21), function(i) system.time(indices())[["elapsed"]], numeric(1))

set.seed(100)
mc_reps <- 200
mc_error <- vapply(seq_len(mc_reps), function(i) {
  r <- jansen(ishigami, 60)
  largest_error(r$first, r$total)
}, numeric(1))

threads <- Sys.getenv("OMP_NUM_THREADS", unset = "")
cat(sprintf("cores: %d   OMP_NUM_THREADS: %s\n", parallel::detectCores(),
            if (nzchar(threads)) threads else "(unset: one per core)"))
cat(sprintf("Ishigami, 300 evaluations; tavo_sobol() median of %d runs (kernels chosen: %s)\n",
            reps, paste(vapply(fits, `[[`, "", "kernel"), collapse = ", ")))
cat(sprintf("  whole tavo_sobol():        %.2f s (goal <= 5)\n", median(whole)))
cat(sprintf("  indices after the fit:     %.4f s (goal <= 0.2), median of 21\n", median(after_fit)))
cat(sprintf("  largest error, emulator:   %.5f (runs: %s)\n", median(emulator_error),
            paste(sprintf("%.5f", emulator_error), collapse = " ")))
cat(sprintf("  largest error, Jansen MC:  %.4f (median of %d runs of 60 x 5 evaluations)\n",
            median(mc_error), mc_reps))
cat(sprintf("  ratio Jansen / emulator:   %.0f (goal >= 20)\n",
            median(mc_error) / median(emulator_error)))
