# The modelling layer against gstat, side by side in one run, medians of
# repeated runs (the machine is shared and noisy).
#  1. The whole meuse job: a REML fit of an exponential model with a nugget
#     (universal, log(zinc) ~ sqrt(dist)), prediction with standard errors on
#     the 3103 cells of meuse.grid, leave-one-out; against gstat's variogram()
#     + fit.variogram() + krige() + krige.cv(). Goal: no slower than gstat.
#  2. 2000 points, 10^5 cells, prediction with standard errors: against
#     gstat's global krige(), timed on a subset of cells and scaled to 10^5.
#     Goals: at least 10x faster; peak memory under 1 GB (measured in a fresh
#     R process, the resident high-water mark).
#   make install && R_LIBS=.lib Rscript bench/model.R
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
  library(gstat)
})
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "5"))
threads <- Sys.getenv("OMP_NUM_THREADS", "")
cat(sprintf("threads: %s; cores: %d; repetitions: %d\n",
            if (nzchar(threads)) threads else "OpenMP default (one per core)",
            parallel::detectCores(), reps))

# 1. meuse
data(meuse, package = "sp")
data(meuse.grid, package = "sp")
sites <- meuse
grid <- meuse.grid
coordinates(sites) <- ~ x + y
coordinates(grid) <- ~ x + y

steps <- matrix(NA_real_, 0, 3, dimnames = list(NULL, c("fit", "predict", "cv")))
with_tavo <- function() {
  t_fit <- system.time(
    fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y, method = "reml"))
  t_map <- system.time(map <- predict(fit, meuse.grid))
  t_cv <- system.time(cv <- tavo_cv(fit))
  steps <<- rbind(steps, c(t_fit[["elapsed"]], t_map[["elapsed"]], t_cv[["elapsed"]]))
  list(fit = fit, map = map, cv = cv)
}
with_gstat <- function() {
  v <- variogram(log(zinc) ~ sqrt(dist), sites)
  model <- fit.variogram(v, vgm(0.2, "Exp", 300, 0.05))
  map <- krige(log(zinc) ~ sqrt(dist), sites, grid, model, debug.level = 0)
  cv <- krige.cv(log(zinc) ~ sqrt(dist), sites, model, verbose = FALSE, debug.level = 0)
  list(model = model, map = map, cv = cv)
}
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("TAVO", "gstat")))
for (i in seq_len(reps)) {
  times[i, "TAVO"] <- system.time(ours <- with_tavo())[["elapsed"]]
  times[i, "gstat"] <- system.time(theirs <- with_gstat())[["elapsed"]]
}
med <- apply(times, 2, median)
cat("\n1. meuse: REML fit + prediction with se on 3103 cells + leave-one-out\n")
cat(sprintf("   TAVO %.3f s   gstat (fit.variogram + krige + krige.cv) %.3f s   ratio TAVO / gstat %.2f (goal <= 1)\n",
            med[["TAVO"]], med[["gstat"]], med[["TAVO"]] / med[["gstat"]]))
step <- apply(steps, 2, median)
cat(sprintf("   TAVO's steps: tavo_fit %.3f s, predict %.3f s, tavo_cv %.3f s\n", step[["fit"]],
            step[["predict"]], step[["cv"]]))
cat(sprintf("   RMSE of leave-one-out: TAVO (REML) %.4f, gstat (WLS) %.4f\n",
            summary(ours$cv)$rmse, sqrt(mean(theirs$cv$residual^2))))

# 2. 2000 points, 10^5 cells
set.seed(1)
n <- 2000
m <- 1e5
m_gstat <- as.integer(Sys.getenv("TAVO_BENCH_GSTAT_CELLS", "2000"))
points <- data.frame(x = runif(n), y = runif(n))
points$z <- sin(4 * points$x) + points$y + rnorm(n, sd = 0.1)
cells <- data.frame(x = runif(m), y = runif(m))
model_pars <- c(sill = 1, range = 0.2, nugget = 0.01)
new_fit <- function() {
  tavo_fit(z ~ 1, points, coords = ~ x + y, fixed = model_pars)
}
gstat_points <- points
coordinates(gstat_points) <- ~ x + y
gstat_cells <- cells[seq_len(m_gstat), ]
coordinates(gstat_cells) <- ~ x + y
vg <- vgm(model_pars[["sill"]], "Exp", model_pars[["range"]], model_pars[["nugget"]])

big <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("TAVO", "gstat_scaled")))
for (i in seq_len(reps)) {
  big[i, "TAVO"] <- system.time(ours <- predict(new_fit(), cells))[["elapsed"]]
  if (i <= min(reps, 3)) {
    big[i, "gstat_scaled"] <- system.time(
      theirs <- krige(z ~ 1, gstat_points, gstat_cells, vg, debug.level = 0))[["elapsed"]] *
      m / m_gstat
  }
}
agree <- max(abs(ours$pred[seq_len(m_gstat)] - theirs$var1.pred))
med <- apply(big, 2, median, na.rm = TRUE)
cat(sprintf("\n2. n = %d, %d cells, prediction with se (the factorisation included)\n", n, m))
cat(sprintf("   TAVO %.2f s   gstat %.2f s (timed on %d cells, scaled)   speed-up %.1fx (goal >= 10)\n",
            med[["TAVO"]], med[["gstat_scaled"]], m_gstat, med[["gstat_scaled"]] / med[["TAVO"]]))
cat(sprintf("   largest difference of the predictions from gstat's: %.2g\n", agree))

peak <- callr::r(function(points, cells, pars) {
  suppressPackageStartupMessages(library(TAVO))
  fit <- tavo_fit(z ~ 1, points, coords = ~ x + y, fixed = pars)
  out <- predict(fit, cells)
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}, args = list(points, cells, model_pars),
libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
cat(sprintf("   peak resident memory of a fresh R process doing it: %.0f MB (goal < 1024)\n", peak))
