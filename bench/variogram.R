# Directional binned variograms: tavo_variogram(alpha =) against gstat's
# variogram(alpha =) on the same points, side by side in one run. Prints
# medians of repeated runs and their ratio, with the threads and cores.
# Run from the package root: R_LIBS=$PWD/.lib Rscript bench/variogram.R
suppressPackageStartupMessages({
  library(TAVO)
  library(gstat)
})
repeats <- 5L
threads <- Sys.getenv("OMP_NUM_THREADS", unset = "all")
cat(sprintf("cores %d, OMP_NUM_THREADS %s, %d repeats (medians)\n", parallel::detectCores(), threads,
            repeats))
time_of <- function(f) {
  stats::median(vapply(seq_len(repeats), function(i) system.time(f())[["elapsed"]], 0))
}
set.seed(1)
for (n in c(2000L, 8000L)) {
  d <- data.frame(x = runif(n, 0, 1000), y = runif(n, 0, 1000))
  d$z <- sin(d$x / 100) + cos(d$y / 150) + rnorm(n, sd = 0.3)
  alpha <- c(0, 45, 90, 135)
  ours <- time_of(function() tavo_variogram(z ~ 1, d, c("x", "y"), alpha = alpha))
  theirs <- time_of(function() gstat::variogram(z ~ 1, ~ x + y, d, alpha = alpha))
  cat(sprintf("n %5d, 4 directions: tavo %.3f s, gstat %.3f s, gstat / tavo %.1f\n", n, ours, theirs,
              theirs / ours))
}
