# gstat's space-time pipeline on its DE_RB_2005 (daily PM10 at 69 rural
# stations, 2005, an STSDF) beside TAVO's, in one run: the empirical
# space-time variogram (tlags 0:6, cutoff 300 km, width 30 km), a
# sum-metric model fitted to it by weighted least squares (fit.method 1, np
# weights, from the same start), and global kriging with standard errors
# onto 400 cells x 5 days from 17 days of data, then local kriging from the
# 50 nearest in sqrt(h^2 + (stAni u)^2) (gstat's bufferNmax = 1, the trend
# from the neighbours as krigeST() estimates it), on all threads and on one,
# at 0.3 day past the same days: at a day of the data, a station's data of
# the day before and the day after are equally near, and the two packages
# break such ties differently.
# Prints medians of repeats (gstat's steps take minutes: GSTAT_REPEATS, 1 by
# default), the ratios, the threads and the cores.
# Run from the package root: R_LIBS=$PWD/.lib Rscript bench/spacetime.R
suppressPackageStartupMessages({
  library(TAVO)
  library(gstat)
  library(spacetime)
  library(sp)
})
repeats <- as.integer(Sys.getenv("TAVO_REPEATS", "3"))
gstat_repeats <- as.integer(Sys.getenv("GSTAT_REPEATS", "1"))
cat(sprintf("cores %d, TAVO threads %d, OMP_NUM_THREADS %s; medians of %d (TAVO) and %d (gstat) runs\n",
            parallel::detectCores(), tavo_threads(), Sys.getenv("OMP_NUM_THREADS", unset = "unset"),
            repeats, gstat_repeats))
time_of <- function(f, n) {
  value <- NULL
  times <- vapply(seq_len(n), function(i) system.time(value <<- f())[["elapsed"]], 0)
  list(time = stats::median(times), value = value)
}
data("DE_RB_2005", package = "gstat")
start <- vgmST("sumMetric", space = vgm(20, "Sph", 150000, 1), time = vgm(10, "Exp", 2, 0.5),
               joint = vgm(80, "Exp", 1500000, 2.5), stAni = 120000)
attr(start, "temporal unit") <- "days"

report <- function(step, ours, theirs) {
  cat(sprintf("%-34s TAVO %8.3f s   gstat %8.3f s   TAVO / gstat %.4f\n", step, ours$time, theirs$time,
              ours$time / theirs$time))
}

# the variogram
v_ours <- time_of(function() tavo_variogram(PM10 ~ 1, DE_RB_2005, tlags = 0:6, cutoff = 300000,
                                            width = 30000), repeats)
v_gstat <- time_of(function() variogramST(PM10 ~ 1, DE_RB_2005, tlags = 0:6, cutoff = 300000,
                                          width = 30000, progress = FALSE), gstat_repeats)
report("variogramST, 365 days", v_ours, v_gstat)
cat(sprintf("  same np: %s; largest gamma difference %.2g\n", identical(v_ours$value$np, v_gstat$value$np),
            max(abs(v_ours$value$gamma - v_gstat$value$gamma), na.rm = TRUE)))

# the sum-metric fit
f_ours <- time_of(function() {
  tavo_fit(PM10 ~ 1, DE_RB_2005, cov = tavo_cov(start), method = "wls", weights = "npairs",
           nugget = FALSE, tlags = 0:6, cutoff = 300000, width = 30000)
}, repeats)
# gstat's default lower bound of the time range is 0 here (a twentieth of the
# smallest distance at a time lag above 0, which is 0), which vgm() refuses
lower <- c(0, 100, 0, 0, 0.01, 0, 0, 100, 0, 1)
f_gstat <- time_of(function() suppressWarnings(fit.StVariogram(v_gstat$value, start, fit.method = 1,
                                                               lower = lower)),
                   gstat_repeats)
report("sum-metric WLS fit (variogram incl.)", f_ours, f_gstat)
cat(sprintf("  weighted MSE: TAVO %.6g, gstat %.6g\n", f_ours$value$optim$weighted_mse,
            attr(f_gstat$value, "optim.output")$value))

# kriging onto 400 cells x 5 days from 17 days
model <- f_gstat$value
data17 <- DE_RB_2005[, 100:116]
box <- bbox(DE_RB_2005@sp)
cells <- SpatialPoints(expand.grid(x = seq(box[1, 1], box[1, 2], length.out = 20),
                                   y = seq(box[2, 1], box[2, 2], length.out = 20)),
                       proj4string = DE_RB_2005@sp@proj4string)
target <- STF(cells, index(data17@time)[c(4, 7, 10, 13, 16)])
fixed_fit <- tavo_fit(PM10 ~ 1, data17, cov = tavo_cov(model), fixed = TRUE, nugget = FALSE)
k_ours <- time_of(function() suppressWarnings(predict(fixed_fit, target)), repeats)
k_gstat <- time_of(function() suppressWarnings(krigeST(PM10 ~ 1, data17, target, model, computeVar = TRUE)),
                   gstat_repeats)
report("krigeST global, 400 x 5 from 17 days", k_ours, k_gstat)
cat(sprintf("  largest differences: pred %.2g, var %.2g\n",
            max(abs(k_ours$value@data$pred - k_gstat$value@data$var1.pred)),
            max(abs(k_ours$value@data$se^2 - k_gstat$value@data$var1.var))))
# gstat's own stAni is in metres per second of POSIXct time; TAVO's per day
untied <- STF(cells, index(target@time) + 0.3 * 86400)
l_gstat <- time_of(function() suppressWarnings(krigeST(PM10 ~ 1, data17, untied, model, nmax = 50,
                                                        stAni = model$stAni / 86400, bufferNmax = 1,
                                                        computeVar = TRUE, progress = FALSE)),
                   gstat_repeats)
local_ours <- function() predict(fixed_fit, untied, nmax = 50, trend = "local", stAni = model$stAni)
l_ours <- time_of(local_ours, repeats)
report("krigeST nmax = 50", l_ours, l_gstat)
cat(sprintf("  largest differences: pred %.2g, var %.2g\n",
            max(abs(l_ours$value@data$pred - l_gstat$value@data$var1.pred)),
            max(abs(l_ours$value@data$se^2 - l_gstat$value@data$var1.var))))
threads <- tavo_threads()
tavo_threads(1)
l_one <- time_of(local_ours, repeats)
tavo_threads(NULL)
cat(sprintf("  TAVO on 1 thread %.3f s, on %d %.3f s; the same numbers: %s\n", l_one$time, threads,
            l_ours$time, identical(l_one$value@data, l_ours$value@data)))
# a larger job for TAVO alone: the year's data onto 400 cells x 50 days
year_fit <- suppressWarnings(tavo_fit(PM10 ~ 1, DE_RB_2005, cov = tavo_cov(model), fixed = TRUE,
                                      nugget = FALSE))
days50 <- STF(cells, index(DE_RB_2005@time)[round(seq(10, 350, length.out = 50))] + 0.3 * 86400)
year_local <- function() predict(year_fit, days50, nmax = 50, trend = "local", stAni = model$stAni)
y_all <- time_of(year_local, repeats)
tavo_threads(1)
y_one <- time_of(year_local, repeats)
tavo_threads(NULL)
cat(sprintf("TAVO nmax = 50, 400 x 50 from the year's %d data: 1 thread %.3f s, %d threads %.3f s\n",
            year_fit$n, y_one$time, threads, y_all$time))

ours <- v_ours$time + f_ours$time + k_ours$time + l_ours$time
theirs <- v_gstat$time + f_gstat$time + k_gstat$time + l_gstat$time
cat(sprintf("pipeline with local kriging: TAVO %.2f s, gstat %.2f s, TAVO / gstat %.4f\n", ours, theirs,
            ours / theirs))
