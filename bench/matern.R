# A Matérn fit with the smoothness estimated at scale: 10^5 simulated points
# (Matérn sill 1, range 0.02, smoothness 1.2, nugget 0.1 on the unit square),
# tavo_fit(method = "ml", likelihood = "vecchia", neighbours = 30,
# fit_smoothness = TRUE) on all cores: time (median of repeats), likelihood
# evaluations and scoring steps, the estimates against the truth and the
# log-likelihood reached. GpGp's fit_model(covfun_name = "matern_isotropic")
# is timed beside it where GpGp is installed (it is not in Debian: the issue
# that set the goal measured it at 187-239 s on this machine for 10^5
# points). Goal: at most 0.2 of GpGp's time, i.e. about 40 s.
#
# The data are drawn once, sequentially in a maximin order, each point from
# its 60 nearest predecessors (a Vecchia-type draw, bench/vecchia_field.R).
#   make lib && R_LIBS=.lib Rscript bench/matern.R [n] [repeats]
library(TAVO)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e5
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
truth <- c(sill = 1, range = 0.02, smoothness = 1.2, nugget = 0.1)

source("bench/vecchia_field.R")
simulate_field <- function(n, seed) {
  cov <- tavo_cov("matern", truth[["sill"]], truth[["range"]], smoothness = truth[["smoothness"]])
  vecchia_field(n, seed, cov, truth[["sill"]], truth[["nugget"]])
}

cores <- parallel::detectCores()
cat(sprintf("cores: %d; OMP_NUM_THREADS = %s; load (uptime): %s\n", cores,
            Sys.getenv("OMP_NUM_THREADS", "unset"), trimws(system("uptime", intern = TRUE))))
sim_time <- system.time(data <- simulate_field(n, seed = 1))[["elapsed"]]
cat(sprintf("simulated %d points in %.1f s (sequential draw, 60 neighbours)\n", n, sim_time))

start <- tavo_cov("matern", 0.8, 0.03, smoothness = 0.8)
times <- numeric(reps)
for (r in seq_len(reps)) {
  times[r] <- system.time(
    fit <- tavo_fit(z ~ 1, data, ~ x + y, cov = start, method = "ml", likelihood = "vecchia",
                    neighbours = 30, fit_smoothness = TRUE))[["elapsed"]]
}
cat(sprintf("TAVO: fit %.2f s (median of %d: %s); %d evaluations, %d scoring steps; loglik %.4f\n",
            median(times), reps, paste(sprintf("%.2f", times), collapse = ", "),
            fit$optim$counts[[1]], fit$optim$counts[[2]], as.numeric(logLik(fit))))
print(rbind(truth = truth, estimate = coef(fit)[names(truth)],
            ratio = coef(fit)[names(truth)] / truth))
if (requireNamespace("GpGp", quietly = TRUE)) {
  locs <- as.matrix(data[, c("x", "y")])
  gp_time <- system.time(gp <- GpGp::fit_model(data$z, locs, covfun_name = "matern_isotropic",
                                               silent = TRUE))[["elapsed"]]
  cat(sprintf("GpGp: fit %.2f s, loglik %.4f; ratio TAVO / GpGp %.2f (goal <= 0.2)\n", gp_time,
              gp$loglik, median(times) / gp_time))
} else {
  cat(sprintf(paste0("GpGp is not installed: against the 187-239 s measured for it at 10^5 ",
                     "points, ratio %.2f-%.2f (goal <= 0.2)\n"),
              median(times) / 239, median(times) / 187))
}
cat(sprintf("load after (uptime): %s\n", trimws(system("uptime", intern = TRUE))))
