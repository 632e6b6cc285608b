# Large data and large grids: local neighbourhoods against gstat, the memory
# of a global prediction on a million cells, future workers against one
# session, and how local prediction grows with the data. Every figure is
# measured in this run; repeated measurements give medians.
#
# Usage: R_LIBS=.lib Rscript bench/scale.R
#   TAVO_BENCH_REPS sets the repeats (default 3; the workers comparison runs
#   max(1, repeats - 1) pairs, each several minutes with the reference BLAS);
#   TAVO_BENCH_PARTS a subset of the parts, such as "1,4".
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
  library(gstat)
})
stopifnot(requireNamespace("callr"), requireNamespace("future"),
          requireNamespace("future.apply"))
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
parts <- as.integer(strsplit(Sys.getenv("TAVO_BENCH_PARTS", "1,2,3,4"), ",")[[1]])
cores <- parallel::detectCores()
threads <- Sys.getenv("OMP_NUM_THREADS", "")
cat(sprintf("cores: %d; OpenMP threads: %s; repeats: %d\n", cores,
            if (nzchar(threads)) threads else sprintf("default (%d)", cores), reps))
cat(sprintf("BLAS: %s\n\n", sessionInfo()$BLAS))

timed <- function(expr) unname(system.time(expr)[["elapsed"]])
median_time <- function(f, n = reps) median(vapply(seq_len(n), function(i) timed(f()), 0))

# A field on the unit square with an exponential covariance of range 0.05.
simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n), y = runif(n))
  d$z <- sin(8 * d$x) * cos(5 * d$y) + rnorm(n, sd = 0.1)
  d
}
cells_of <- function(m, seed) {
  set.seed(seed)
  data.frame(x = runif(m), y = runif(m))
}
fixed_fit <- function(d) {
  tavo_fit(z ~ 1, d, ~ x + y, cov = tavo_cov("exponential"),
           fixed = c(sill = 0.5, range = 0.05, nugget = 0.01))
}

# ---- 1. local kriging, nmax = 32: TAVO against gstat -------------------------
cells <- cells_of(1e5, 2)
if (1 %in% parts) {
n <- 1e5
data <- simulate(n, 1)
fit <- fixed_fit(data)
tavo_local <- median_time(function() predict(fit, cells, nmax = 32))
sp_data <- data
coordinates(sp_data) <- ~ x + y
sp_cells <- cells[1:1e4, ]
coordinates(sp_cells) <- ~ x + y
model <- vgm(0.5, "Exp", 0.05, 0.01)
gstat_1e4 <- median_time(function() krige(z ~ 1, sp_data, sp_cells, model, nmax = 32,
                                          debug.level = 0))
gstat_scaled <- gstat_1e4 * 10
check <- predict(fit, cells[1:1e4, ], nmax = 32)
g <- krige(z ~ 1, sp_data, sp_cells, model, nmax = 32, debug.level = 0)
cat("1. local kriging, 1e5 observations, 1e5 cells, nmax = 32, exponential\n")
cat(sprintf("   TAVO predict(nmax = 32):             %7.2f s (goal <= 20 s)\n", tavo_local))
cat(sprintf("   gstat krige(nmax = 32), 1e4 cells:   %7.2f s, scaled to 1e5: %.1f s\n", gstat_1e4,
            gstat_scaled))
cat(sprintf("   gstat / TAVO:                        %7.1fx (goal >= 20x)\n", gstat_scaled / tavo_local))
cat(sprintf("   largest difference to gstat on the 1e4 cells: pred %.2g, variance %.2g\n\n",
            max(abs(check$pred - g$var1.pred)), max(abs(check$se^2 - g$var1.var))))
}

# ---- 2. global prediction with standard errors of 1e6 cells from 2000 ----------
# In a fresh process, so that its peak resident memory (VmHWM) is its own.
global_run <- function(n_obs, m, lib) {
  .libPaths(lib)
  library(TAVO)
  set.seed(3)
  d <- data.frame(x = runif(n_obs), y = runif(n_obs))
  d$z <- sin(8 * d$x) + rnorm(n_obs, sd = 0.1)
  fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 0.5, range = 0.05, nugget = 0.01))
  set.seed(4)
  cells <- data.frame(x = runif(m), y = runif(m))
  gc()
  base <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)))
  t <- system.time(map <- predict(fit, cells))[["elapsed"]]
  peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
  list(time = t, peak_mb = peak / 1024, before_mb = base / 1024, finite = all(is.finite(map$se)))
}
if (2 %in% parts) {
global <- callr::r(global_run, list(2000, 1e6, .libPaths()))
cat("2. global prediction with standard errors, 2000 observations, 1e6 cells (one run)\n")
cat(sprintf("   time %.1f s; peak memory of the process %.0f MB (%.0f MB before predict()); goal <= 1536 MB\n\n",
            global$time, global$peak_mb, global$before_mb))
}

# ---- 3. one thread per process: 4 future workers against one session ----------
workers_run <- function(workers, lib) {
  .libPaths(lib)
  library(TAVO)
  set.seed(3)
  d <- data.frame(x = runif(2000), y = runif(2000))
  d$z <- sin(8 * d$x) + rnorm(2000, sd = 0.1)
  fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 0.5, range = 0.05, nugget = 0.01))
  set.seed(4)
  cells <- data.frame(x = runif(1e5), y = runif(1e5))
  predict(fit, cells[1:10, ])  # the factor, outside the timing
  if (workers > 1) {
    future::plan(future::multisession, workers = workers)
    on.exit(future::plan(future::sequential))
  }
  t <- system.time(map <- predict(fit, cells, chunk = 5000))[["elapsed"]]
  list(time = t, pred = map$pred, se = map$se)
}
one_thread <- c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
if (3 %in% parts) {
seq_times <- par_times <- numeric(0)
for (i in seq_len(max(1, reps - 1))) {
  s <- callr::r(workers_run, list(1, .libPaths()), env = one_thread)
  p <- callr::r(workers_run, list(4, .libPaths()), env = one_thread)
  stopifnot(identical(s$pred, p$pred), identical(s$se, p$se))
  seq_times <- c(seq_times, s$time)
  par_times <- c(par_times, p$time)
}
cat("3. OMP_NUM_THREADS=1, 2000 observations, 1e5 cells with standard errors\n")
cat(sprintf("   sequential %.1f s, plan(multisession, workers = 4) %.1f s (medians of %d)\n",
            median(seq_times), median(par_times), length(seq_times)))
cat(sprintf("   ratio %.2f (goal <= 0.35); results identical\n\n",
            median(par_times / seq_times)))
}

# ---- 4. local prediction time as the data grow --------------------------------
if (4 %in% parts) {
cat("4. local prediction (nmax = 32) at 1e5 cells\n")
for (n_obs in c(1e4, 1e5, 1e6)) {
  d <- simulate(n_obs, 5)
  fit_time <- timed(f <- fixed_fit(d))
  t <- median_time(function() predict(f, cells, nmax = 32))
  cat(sprintf("   %7d observations: fit (reading) %.2f s, prediction %.2f s\n", n_obs, fit_time, t))
}
}
