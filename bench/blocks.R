# Block kriging of meuse: means over 40 m x 40 m blocks at the 3103 cells of
# meuse.grid, universal kriging on sqrt(dist), timed against gstat's
# krige(block = c(40, 40)) on the same model, alternately in this one
# process; the medians are compared, with the threads and the cores.
#   make lib && R_LIBS=.lib Rscript bench/blocks.R
library(TAVO)
suppressPackageStartupMessages(library(sp))
data(meuse)
data(meuse.grid)
fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
cf <- coef(fit)
model <- gstat::vgm(cf[["sill"]], "Exp", cf[["range"]], cf[["nugget"]])
sites <- meuse
grid <- meuse.grid
coordinates(sites) <- ~ x + y
coordinates(grid) <- ~ x + y

ours <- function() predict(fit, meuse.grid, block = c(40, 40))
theirs <- function() gstat::krige(log(zinc) ~ sqrt(dist), sites, grid, model, block = c(40, 40),
                                  debug.level = 0)
a <- ours()
b <- theirs()
stopifnot(isTRUE(all.equal(a$pred, b$var1.pred, tolerance = 1e-6)),
          isTRUE(all.equal(a$se^2, b$var1.var, tolerance = 1e-6)))

reps <- 7
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("TAVO", "gstat")))
for (i in seq_len(reps)) {
  times[i, "TAVO"] <- system.time(ours())[["elapsed"]]
  times[i, "gstat"] <- system.time(theirs())[["elapsed"]]
}
med <- apply(times, 2, median)
threads <- Sys.getenv("OMP_NUM_THREADS", "unset")
cat(sprintf("block kriging, 155 sites, 3103 blocks of 16 points, median of %d runs\n", reps))
cat(sprintf("  OMP_NUM_THREADS %s, %d cores\n", threads, parallel::detectCores()))
cat(sprintf("  TAVO: %.3f s   gstat: %.3f s   ratio TAVO / gstat: %.2f\n",
            med[["TAVO"]], med[["gstat"]], med[["TAVO"]] / med[["gstat"]]))
