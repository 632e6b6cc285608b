# A space-time Vecchia fit of 10^5 points: an exponential metric model
# (sill 1, range 0.05 on the unit square, stani 0.025 per day, so a range in
# time of 2 days) with a nugget of 0.1, at 2500 sites of an 80 x 80 grid
# observed on 40 days; tavo_fit(method = "ml", likelihood = "vecchia",
# neighbours = 30) from a start far from the truth (sill 1, range 0.2,
# stani 0.1), at 4 threads and at all cores (and 1 with --one-thread), each
# in its own R process (OMP_NUM_THREADS set there). Goals: the estimates of
# the sill and the ranges (in space, and in time range / stani) within 5 %
# of the truth; the time at most GpGp's fit_model(..., "exponential_spacetime")
# on the same data (GpGp is not in Debian: its time is not measured here).
#
# The field is an exact draw: the metric exponential is an isotropic
# exponential of (x, y, stani t), drawn on the whole grid of 80 x 80 x 40
# nodes by circulant embedding on a torus twice as large (3-D FFT; the
# smallest eigenvalue is printed, and must not be negative), then read at
# the sites.
#   make lib && R_LIBS=.lib Rscript bench/spacetime_vecchia.R [--one-thread]
library(TAVO)
source("bench/vecchia_field.R")  # peak_memory()

args <- commandArgs(trailingOnly = TRUE)
truth <- c(sill = 1, range_joint = 0.05, stani = 0.025, nugget = 0.1)
start <- tavo_cov("exponential", 1, 0.2, on = "joint", stani = 0.1)

# The metric exponential on the grid of side x side nodes at (i - 0.5) / side
# and days 1, ..., days: the base of the circulant matrix of the torus of
# twice the size, its eigenvalues by FFT, and the real part of one complex
# draw (an exact draw where no eigenvalue is negative).
metric_field <- function(side, days, seed) {
  set.seed(seed)
  M <- c(2 * side, 2 * side, 2 * days)
  lag <- function(m, step) pmin(0:(m - 1), m - 0:(m - 1)) * step
  h2 <- outer(lag(M[1], 1 / side)^2, lag(M[2], 1 / side)^2, "+")
  u2 <- (truth[["stani"]] * lag(M[3], 1))^2
  base <- array(0, M)
  for (k in seq_len(M[3])) base[, , k] <- truth[["sill"]] * exp(-sqrt(h2 + u2[k]) / truth[["range_joint"]])
  lambda <- Re(fft(base))
  N <- prod(M)
  draw <- fft(sqrt(pmax(lambda, 0) / N) * array(complex(real = rnorm(N), imaginary = rnorm(N)), M))
  list(field = Re(draw)[seq_len(side), seq_len(side), seq_len(days)],
       smallest = min(lambda) / max(lambda))
}

simulate_data <- function(side = 80, days = 40, sites = 2500, seed = 1) {
  g <- metric_field(side, days, seed)
  if (g$smallest < 0) stop("the circulant embedding is not positive definite")
  at <- sort(sample(side^2, sites))
  i <- (at - 1) %% side + 1
  j <- (at - 1) %/% side + 1
  d <- data.frame(x = rep((i - 0.5) / side, days), y = rep((j - 0.5) / side, days),
                  t = rep(seq_len(days), each = sites))
  d$z <- g$field[cbind(rep(i, days), rep(j, days), d$t)] + sqrt(truth[["nugget"]]) * rnorm(nrow(d))
  attr(d, "smallest") <- g$smallest
  d
}

if (length(args) >= 1 && args[[1]] == "--child") {
  data <- readRDS(args[[2]])
  reps <- as.integer(args[[3]])
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    times[r] <- system.time(
      fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = start, method = "ml",
                      likelihood = "vecchia", neighbours = 30))[["elapsed"]]
  }
  saveRDS(list(fit = median(times), fits = times, coef = coef(fit), counts = fit$optim$counts,
               rounds = fit$optim$rounds, loglik = as.numeric(logLik(fit)), memory = peak_memory()),
          args[[4]])
  quit(save = "no")
}

run_child <- function(data_file, threads, reps) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/spacetime_vecchia.R", "--child", data_file, reps, out),
                    env = c(sprintf("OMP_NUM_THREADS=%d", threads),
                            sprintf("R_LIBS=%s", Sys.getenv("R_LIBS"))))
  if (status != 0) stop("the child process failed")
  readRDS(out)
}

cores <- parallel::detectCores()
threads <- unique(c(cores, 4L, if ("--one-thread" %in% args) 1L))
cat(sprintf("cores: %d; threads per run: OMP_NUM_THREADS = %s\n", cores, paste(threads, collapse = ", ")))
sim_time <- system.time(data <- simulate_data())[["elapsed"]]
cat(sprintf(paste0("simulated %d points (%d sites x %d days) in %.1f s: circulant embedding of ",
                   "80 x 80 x 40 nodes, smallest eigenvalue / largest %.2g\n"),
            nrow(data), length(unique(paste(data$x, data$y))), length(unique(data$t)), sim_time,
            attr(data, "smallest")))
data_file <- tempfile(fileext = ".rds")
saveRDS(data, data_file)

results <- list()
for (k in threads) {
  reps <- if (k == 1L) 1L else 3L
  results[[as.character(k)]] <- r <- run_child(data_file, k, reps)
  cat(sprintf(paste0("threads %2d: fit %6.2f s (median of %d: %s; %d evaluations, %d scoring steps, ",
                     "%d searches with all neighbours); peak memory %s\n"),
              k, r$fit, reps, paste(sprintf("%.2f", r$fits), collapse = ", "), r$counts[[1]],
              r$counts[[2]], r$rounds, TAVO:::.format_bytes(r$memory)))
}
all <- results[[as.character(cores)]]
ranges <- function(v) c(v[c("sill", "range_joint")], range_time = v[["range_joint"]] / v[["stani"]],
                        v[c("stani", "nugget")])
est <- ranges(all$coef)
cat("estimates (all cores) against the truth:\n")
print(rbind(truth = ranges(truth), estimate = est, ratio = est / ranges(truth)))
worst <- max(abs(est[c("sill", "range_joint", "range_time")] / ranges(truth)[c("sill", "range_joint", "range_time")] - 1))
cat(sprintf("goal: sill and ranges within 5 %% of the truth: worst %.1f %% (%s)\n", 100 * worst,
            if (worst <= 0.05) "met" else "not met"))
if ("1" %in% names(results)) {
  cat(sprintf("speed-up over 1 thread: 4 threads %.2f, %d threads %.2f\n",
              results[["1"]]$fit / results[["4"]]$fit, cores, results[["1"]]$fit / all$fit))
}
cat("GpGp's fit_model(..., \"exponential_spacetime\") on these data: not available (GpGp is not in Debian)\n")
