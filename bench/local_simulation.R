# How far local (sequential) draws stray from the kriging distribution, TAVO
# beside gstat's sequential simulation at the same nmax and model:
# for each cell, z = (mean of the draws - global kriging prediction) /
# (global kriging se / sqrt(nsim)); exact draws give z ~ N(0, 1), so the sd
# of z over the cells (and its mean) measure the local method's error in the
# mean as a multiple of the Monte Carlo error. Also the ratio of the draws'
# variance to the kriging variance (1 for exact draws), and the times.
# 1. meuse, log(zinc) ~ sqrt(dist), a fixed exponential model, meuse.grid,
#    256 draws, nmax = 30;
# 2. the same with 2000 draws and nmax = 40;
# 3. gstat's walker sample, V ~ X + Y, a 5 m grid (3120 cells), 2000 draws,
#    nmax = 40.
# Goal: TAVO's sd of z at most gstat's, its mean near 0, and the same draws
# on any number of threads.
#   make lib && R_LIBS=.lib Rscript bench/local_simulation.R
#   (TAVO_BENCH_DRAWS=500 shortens parts 2 and 3)
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
  library(gstat)
})

cores <- parallel::detectCores()
threads <- tavo_threads()
many <- as.integer(Sys.getenv("TAVO_BENCH_DRAWS", "2000"))
cat(sprintf("cores: %d; TAVO threads: %d (gstat: 1)\n", cores, threads))

# z-scores of the cells' means, and the variance ratio, against the global
# kriging `ref` (gstat's krige without nmax: columns var1.pred, var1.var)
z_scores <- function(draws, ref) {
  draws <- as.matrix(draws)
  ok <- ref$var1.var > 1e-10
  z <- (rowMeans(draws) - ref$var1.pred) / sqrt(ref$var1.var / ncol(draws))
  c(sd = sd(z[ok]), mean = mean(z[ok]),
    var_ratio = mean(apply(draws, 1, var)[ok] / ref$var1.var[ok]))
}

compare <- function(label, formula, sites, grid, model, tavo_fit_, nsim, nmax) {
  ref <- krige(formula, sites, grid, model = model, debug.level = 0)@data
  set.seed(1)
  gstat_time <- system.time(
    g <- krige(formula, sites, grid, model = model, nsim = nsim, nmax = nmax,
               debug.level = 0)@data)[["elapsed"]]
  tavo_time <- system.time(
    t <- simulate(tavo_fit_, nsim = nsim, seed = 1, newdata = as.data.frame(grid),
                  nmax = nmax))[["elapsed"]]
  tavo <- z_scores(t[paste0("sim", seq_len(nsim))], ref)
  local <- c(sd = NA, mean = NA, var_ratio = NA)
  local_time <- NA
  if ("trend" %in% names(formals(TAVO:::simulate.tavo_fit))) {
    local_time <- system.time(
      tl <- simulate(tavo_fit_, nsim = nsim, seed = 1, newdata = as.data.frame(grid),
                     nmax = nmax, trend = "local"))[["elapsed"]]
    local <- z_scores(tl[paste0("sim", seq_len(nsim))], ref)
  }
  gs <- z_scores(g, ref)
  cat(sprintf("\n%s: %d cells, %d draws, nmax = %d\n", label, nrow(ref), nsim, nmax))
  cat(sprintf("  %-22s sd(z) %5.2f  mean(z) %6.2f  var ratio %5.3f  time %6.2f s\n",
              c("gstat", "TAVO (global trend)", "TAVO (trend = local)"),
              c(gs[["sd"]], tavo[["sd"]], local[["sd"]]),
              c(gs[["mean"]], tavo[["mean"]], local[["mean"]]),
              c(gs[["var_ratio"]], tavo[["var_ratio"]], local[["var_ratio"]]),
              c(gstat_time, tavo_time, local_time)), sep = "")
  invisible(t)
}

# ---- meuse ---------------------------------------------------------------------
data(meuse, package = "sp")
data(meuse.grid, package = "sp")
sites <- meuse
coordinates(sites) <- ~ x + y
grid <- meuse.grid
coordinates(grid) <- ~ x + y
model <- vgm(0.35, "Exp", 400, 0.05)
fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y,
                cov = tavo_cov("exponential", 0.35, 400),
                fixed = c(sill = 0.35, range = 400, nugget = 0.05))
compare("meuse", log(zinc) ~ sqrt(dist), sites, grid, model, fit, 256, 30)
draws <- compare("meuse", log(zinc) ~ sqrt(dist), sites, grid, model, fit, many, 40)

# the same draws on one thread
one <- local({
  old <- tavo_threads(1)
  on.exit(tavo_threads(old))
  simulate(fit, nsim = 64, seed = 1, newdata = meuse.grid, nmax = 40)
})
cat(sprintf("\n  64 draws on 1 thread identical to %d threads: %s\n", threads,
            identical(one[paste0("sim", 1:64)],
                      simulate(fit, nsim = 64, seed = 1, newdata = meuse.grid,
                               nmax = 40)[paste0("sim", 1:64)])))

# ---- walker ----------------------------------------------------------------------
data(walker, package = "gstat")
wgrid <- expand.grid(X = seq(2.5, 257.5, by = 5), Y = seq(2.5, 297.5, by = 5))
wsites <- as.data.frame(walker)[c("X", "Y", "V")]
wmodel <- vgm(60000, "Sph", 40, 30000)
wfit <- tavo_fit(V ~ X + Y, wsites, coords = ~ X + Y, cov = tavo_cov("spherical", 60000, 40),
                 fixed = c(sill = 60000, range = 40, nugget = 30000))
wgrid_sp <- wgrid
coordinates(wgrid_sp) <- ~ X + Y
wsites_sp <- wsites
coordinates(wsites_sp) <- ~ X + Y
compare("walker", V ~ X + Y, wsites_sp, wgrid_sp, wmodel, wfit, many, 40)

# ---- the output of many draws ------------------------------------------------------
# 16,000 draws at 5 cells: the data frame is built at once (column by column
# it took seconds, quadratic in nsim)
few <- meuse.grid[1:5, ]
cat(sprintf("\n16000 exact draws at 5 cells: TAVO %.2f s",
            system.time(simulate(fit, nsim = 16000, seed = 1, newdata = few))[["elapsed"]]))
few_sp <- few
coordinates(few_sp) <- ~ x + y
cat(sprintf(", gstat %.2f s\n", system.time(
  krige(log(zinc) ~ sqrt(dist), sites, few_sp, model = model, nsim = 16000, nmax = 30,
        debug.level = 0))[["elapsed"]]))
