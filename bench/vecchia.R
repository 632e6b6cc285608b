# Vecchia's likelihood at scale: 10^5 simulated points (exponential + nugget,
# sill 1, range 0.05, nugget 0.1 on the unit square), tavo_fit(method = "ml",
# likelihood = "vecchia", neighbours = 30), then predict() of 10^5 grid cells
# with standard errors from that fit (local kriging from 30 neighbours), at 1,
# 4 and all cores, each in its own R process (OMP_NUM_THREADS set there).
# Goals: the fit in at most 36 s on 15 cores (aim: 18 s), the estimates near
# the truth; the prediction in at most 15 s. With `--million`, one fit of 10^6
# points too (goal: 10 minutes and 4 GB; the peak memory of the process is
# reported).
#
# The data are drawn once, sequentially in a maximin order, each point from
# its 60 nearest predecessors (a Vecchia-type draw: far cheaper than a
# Cholesky factor of 10^5 x 10^5, and as near the exact field as 60
# neighbours make it), and shared with the processes through a file.
#   make lib && R_LIBS=.lib Rscript bench/vecchia.R [--million]
library(TAVO)

args <- commandArgs(trailingOnly = TRUE)
truth <- c(sill = 1, range = 0.05, nugget = 0.1)

source("bench/vecchia_field.R")
simulate_field <- function(n, seed) {
  cov <- tavo_cov("exponential", truth[["sill"]], truth[["range"]])
  vecchia_field(n, seed, cov, truth[["sill"]], truth[["nugget"]])
}

if (length(args) >= 1 && args[[1]] == "--child") {
  data <- readRDS(args[[2]])
  reps <- as.integer(args[[3]])
  grid_side <- as.integer(args[[4]])
  fit_times <- numeric(reps)
  for (r in seq_len(reps)) {
    fit_times[r] <- system.time(
      fit <- tavo_fit(z ~ 1, data, ~ x + y, method = "ml", likelihood = "vecchia",
                      neighbours = 30))[["elapsed"]]
  }
  grid <- expand.grid(x = (seq_len(grid_side) - 0.5) / grid_side,
                      y = (seq_len(grid_side) - 0.5) / grid_side)
  predict_times <- numeric(reps)
  for (r in seq_len(reps)) {
    predict_times[r] <- system.time(map <- predict(fit, grid, se = TRUE))[["elapsed"]]
  }
  saveRDS(list(fit = median(fit_times), fits = fit_times, predict = median(predict_times),
               coef = coef(fit), loglik = as.numeric(logLik(fit)), counts = fit$optim$counts,
               cells = nrow(grid), se_range = range(map$se), memory = peak_memory()),
          args[[5]])
  quit(save = "no")
}

run_child <- function(data_file, threads, reps, grid_side) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/vecchia.R", "--child", data_file, reps, grid_side, out),
                    env = c(sprintf("OMP_NUM_THREADS=%d", threads),
                            sprintf("R_LIBS=%s", Sys.getenv("R_LIBS"))))
  if (status != 0) stop("the child process failed")
  readRDS(out)
}

cores <- parallel::detectCores()
cat(sprintf("cores: %d; threads per run: OMP_NUM_THREADS = 1, 4, %d\n", cores, cores))
n <- 1e5
sim_time <- system.time(data <- simulate_field(n, seed = 1))[["elapsed"]]
cat(sprintf("simulated %d points in %.1f s (sequential draw, 60 neighbours)\n", n, sim_time))
data_file <- tempfile(fileext = ".rds")
saveRDS(data, data_file)

results <- list()
for (threads in unique(c(cores, 4L, 1L))) {
  reps <- if (threads == 1L) 1L else 3L
  results[[as.character(threads)]] <- r <- run_child(data_file, threads, reps, 317L)
  cat(sprintf(paste0("threads %2d: fit %6.2f s (median of %d: %s; %d evaluations, %d scoring ",
                     "steps); predict %d cells with se %5.2f s; peak memory %s\n"),
              threads, r$fit, reps, paste(sprintf("%.2f", r$fits), collapse = ", "),
              r$counts[[1]], r$counts[[2]], r$cells, r$predict, TAVO:::.format_bytes(r$memory)))
}
all <- results[[as.character(cores)]]
cat("estimates (all cores) against the truth:\n")
print(rbind(truth = truth, estimate = all$coef[names(truth)],
            ratio = all$coef[names(truth)] / truth))
cat(sprintf("speed-up: 4 threads %.2f, %d threads %.2f (per core %.2f)\n",
            results[["1"]]$fit / results[["4"]]$fit, cores, results[["1"]]$fit / all$fit,
            results[["1"]]$fit / all$fit / cores))
cat(sprintf("goal: fit <= 36 s on 15 cores (aim 18 s): %.2f s; predict <= 15 s: %.2f s\n",
            all$fit, all$predict))

if ("--million" %in% args) {
  big <- 1e6
  sim_time <- system.time(data <- simulate_field(big, seed = 2))[["elapsed"]]
  cat(sprintf("simulated %d points in %.1f s\n", big, sim_time))
  saveRDS(data, data_file)
  rm(data)
  r <- run_child(data_file, cores, 1L, 100L)
  cat(sprintf("10^6 points, %d threads: fit %.1f s, peak memory of the process %s (goal: 600 s, 4 GB)\n",
              cores, r$fit, TAVO:::.format_bytes(r$memory)))
  print(rbind(truth = truth, estimate = r$coef[names(truth)]))
}
