# simulate() against the simulators a user would pick instead, side by side
# in one process, alternately, medians of repeats:
# 1. 100 conditional draws on meuse.grid (3103 cells) from the 30 nearest,
#    against gstat's krige(nsim = 100, nmax = 30) of the same model.
#    Goal: at most half gstat's time.
# 2. One unconditional draw on a regular 1000 x 1000 grid, circulant
#    embedding against RandomFields' RFsimulate() on the same grid.
#    Goal: at most RandomFields' time.
#   make lib && R_LIBS=.lib Rscript bench/simulate.R
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
  library(gstat)
})
have_rf <- requireNamespace("RandomFields", quietly = TRUE)

reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "5"))
cores <- parallel::detectCores()
threads <- Sys.getenv("OMP_NUM_THREADS", "")
cat(sprintf("cores: %d; OpenMP threads: %s; repeats: %d\n", cores,
            if (nzchar(threads)) threads else sprintf("default (%d)", cores), reps))

side_by_side <- function(first, second, names) {
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names))
  for (i in seq_len(reps)) {
    times[i, 1] <- system.time(first())[["elapsed"]]
    times[i, 2] <- system.time(second())[["elapsed"]]
  }
  apply(times, 2, median)
}

# ---- 1. conditional draws on meuse.grid --------------------------------------
data(meuse, package = "sp")
data(meuse.grid, package = "sp")
model <- vgm(0.59, "Sph", 897, 0.05)
fit <- tavo_fit(log(zinc) ~ 1, meuse, coords = ~ x + y, cov = tavo_cov("spherical", 0.59, 897),
                fixed = c(sill = 0.59, range = 897, nugget = 0.05))
sites <- meuse
coordinates(sites) <- ~ x + y
grid <- meuse.grid
coordinates(grid) <- ~ x + y

tavo_draws <- function() simulate(fit, nsim = 100, newdata = meuse.grid, nmax = 30)
gstat_draws <- function() {
  krige(log(zinc) ~ 1, sites, grid, model = model, nsim = 100, nmax = 30, debug.level = 0)
}
# the moments agree (Monte Carlo error aside)
set.seed(1)
a <- as.matrix(tavo_draws()[paste0("sim", 1:100)])
b <- as.matrix(gstat_draws()@data)
cat(sprintf("  mean of the cell means: TAVO %.3f, gstat %.3f; mean of the cell sds: TAVO %.3f, gstat %.3f\n",
            mean(rowMeans(a)), mean(rowMeans(b)), mean(apply(a, 1, sd)), mean(apply(b, 1, sd))))
med <- side_by_side(tavo_draws, gstat_draws, c("TAVO", "gstat"))
cat(sprintf("100 conditional draws, meuse.grid (%d cells), nmax = 30, median of %d runs\n",
            nrow(meuse.grid), reps))
cat(sprintf("  TAVO: %.3f s   gstat: %.3f s   ratio TAVO / gstat: %.2f (goal <= 0.5)\n",
            med[["TAVO"]], med[["gstat"]], med[["TAVO"]] / med[["gstat"]]))

# ---- 2. one unconditional draw on a 1000 x 1000 grid ---------------------------
if (have_rf) {
  side <- 1000
  axis <- seq(0, 1, length.out = side)
  cells <- expand.grid(x = axis, y = axis)
  lattice_fit <- tavo_fit(z ~ 1, data.frame(x = c(0.2, 0.5, 0.8), y = c(0.3, 0.6, 0.4), z = 0),
                          coords = ~ x + y, cov = tavo_cov("exponential", 1, 0.1), mean = 0,
                          fixed = c(sill = 1, range = 0.1, nugget = 0))
  RandomFields::RFoptions(spConform = FALSE, install = "no", printlevel = 0, cPrintlevel = 0)
  rf_model <- RandomFields::RMexp(var = 1, scale = 0.1)
  tavo_lattice <- function() {
    simulate(lattice_fit, nsim = 1, newdata = cells, conditional = FALSE, method = "circulant")
  }
  rf_lattice <- function() RandomFields::RFsimulate(rf_model, x = axis, y = axis, grid = TRUE)
  u <- tavo_lattice()$sim1
  v <- as.vector(rf_lattice())
  cat(sprintf("  variance of the draw: TAVO %.3f, RandomFields %.3f (model: 1)\n", var(u), var(v)))
  med <- side_by_side(tavo_lattice, rf_lattice, c("TAVO", "RandomFields"))
  cat(sprintf("one unconditional draw, %d x %d grid, exponential range 0.1, median of %d runs\n",
              side, side, reps))
  cat(sprintf("  TAVO: %.3f s   RandomFields: %.3f s   ratio TAVO / RandomFields: %.2f (goal <= 1)\n",
              med[["TAVO"]], med[["RandomFields"]], med[["TAVO"]] / med[["RandomFields"]]))
} else {
  cat("RandomFields is not installed: the lattice comparison is skipped\n")
}
