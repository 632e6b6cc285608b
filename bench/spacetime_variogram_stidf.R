# The space-time variogram of an STIDF (DE_RB_2005's year of daily PM10 at 69
# stations as 25000 irregular observations): TAVO on one thread and on all,
# and gstat's variogramST() on the first ten days (its pairs' distances are
# computed one by one in R), the same classes.
# Run from the package root: R_LIBS=.lib Rscript bench/spacetime_variogram_stidf.R
suppressPackageStartupMessages({
  library(TAVO)
  library(spacetime)
})
data("DE_RB_2005", package = "gstat")
year <- methods::as(DE_RB_2005, "STIDF")
year@sp <- methods::as(year@sp, "SpatialPoints")
days <- year[year@endTime <= min(year@endTime) + 10 * 86400, ]
args <- list(formula = PM10 ~ 1, tlags = c(0, 0.5, 1.5, 2.5, 3.5), cutoff = 3e5, width = 3e4, tunit = "days")
median_time <- function(f, times = 3) stats::median(replicate(times, system.time(f())[["elapsed"]]))
one <- median_time(function() withr::with_options(list(tavo.threads = 1),
                                                    do.call(tavo_variogram, c(args, list(data = year)))))
all <- median_time(function() do.call(tavo_variogram, c(args, list(data = year))))
ours_days <- median_time(function() do.call(tavo_variogram, c(args, list(data = days))))
theirs_days <- system.time(theirs <- do.call(gstat::variogramST, c(args, list(data = days, progress = FALSE))))[["elapsed"]]
ours <- do.call(tavo_variogram, c(args, list(data = days)))
cat(sprintf("year (%d observations): TAVO %.3f s on 1 thread, %.3f s on all %d cores\n", nrow(year@data), one,
            all, parallel::detectCores()))
cat(sprintf("ten days (%d observations): TAVO %.4f s, gstat %.1f s; np identical: %s, max |gamma diff| %.2g\n",
            nrow(days@data), ours_days, theirs_days, identical(ours$np, theirs$np),
            max(abs(ours$gamma - theirs$gamma), na.rm = TRUE)))
