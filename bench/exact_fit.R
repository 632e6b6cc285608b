# Exact ML fits at 2000, 5000 and 10^4 points in units of one R chol() of
# the same matrix, with their factorisation counts; the thread scaling of the
# fit at 2000; the tiled factorisation's and inverse's GFLOP/s beside the
# machine's dpotrf rate (the tiles' optimised library called directly, on one
# core and on all), at 1, 2, 4, 8 and all threads. R's chol() runs on R's own
# BLAS, on one core; the fit on the tiles' library over the package's
# threads. Times are medians of repeats; the threads, the cores and the load
# (uptime) are printed, for the machine may be shared.
#
#   make lib && R_LIBS=.lib Rscript bench/exact_fit.R
# TAVO_BENCH_SIZES=2000,5000 leaves out 10^4 (whose chol() alone takes
# minutes on the reference BLAS); TAVO_BENCH_REPS sets the repeats at 2000.
suppressPackageStartupMessages(library(TAVO))

sizes <- as.integer(strsplit(Sys.getenv("TAVO_BENCH_SIZES", "2000,5000,10000"), ",")[[1]])
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
cores <- parallel::detectCores()
load <- function() trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))
cat(sprintf("%s; cores: %d; threads: %s; load (1, 5, 15 min): %s\n", format(Sys.time(), tz = "UTC",
            usetz = TRUE), cores, Sys.getenv("OMP_NUM_THREADS", "all cores"), load()))
cat(sprintf("R's BLAS: %s; R's LAPACK: %s\n", extSoftVersion()[["BLAS"]], La_library()))

median_time <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

# ---- the machine's dpotrf rate ------------------------------------------------
# the median of 3 calls of dpotrf of order 4000 after a first one, on one
# thread and on all
source("bench/dpotrf_rate.R")

thread_counts <- unique(c(1L, 2L, 4L, 8L, cores))
dpotrf_one <- machine_rate(1)
dpotrf_all <- machine_rate(cores)
cat(sprintf(paste0("\nthe machine's dpotrf, order 4000, the tiles' library (%s) called directly, ",
                   "median of 3: %.1f GFLOP/s on 1 core, %.1f on %d\n"),
            if (is.na(tiles_library)) "absent" else tiles_library, dpotrf_one, dpotrf_all, cores))

# ---- the tiled kernels at 1, 2, 4, 8 and all threads -------------------------------
# the factorisation: one evaluation of the likelihood terms less the assembly
# of the covariance (Kov() of the same points); the inverse with one pass
# over the pairs: a derivative evaluation in the nugget's direction less the
# terms. n^3 / 3 and 2 n^3 / 3 flops.
set.seed(1)
n_kernel <- 4000
pts <- matrix(runif(2 * n_kernel), n_kernel)
y <- rnorm(n_kernel)
one <- matrix(1, n_kernel, 1)
cov <- tavo_cov("exponential", 1, 0.2)
params <- TAVO:::.cov_params(cov, 0.1)
terms <- .Call(TAVO:::`_TAVO_likelihood_terms`, params, pts, y, one)
on_tiles_library <- any(grepl("libopenblas64", readLines("/proc/self/maps")))
cat(sprintf("the tiles' BLAS in this process: %s\n", if (on_tiles_library) tiles_library else "R's"))
cat(sprintf("\ntiled kernels, order %d, median of 3 (GFLOP/s; dpotrf %.1f on 1 core, %.1f on %d)\n",
            n_kernel, dpotrf_one, dpotrf_all, cores))
for (threads in thread_counts) {
  with_threads(threads, {
    assembly <- median_time(Kov(pts, pts, cov, TRUE), 3)
    factor <- median_time(.Call(TAVO:::`_TAVO_likelihood_terms`, params, pts, y, one), 3)
    inverse <- median_time(.Call(TAVO:::`_TAVO_likelihood_derivatives`, params, pts, y, one, 3L,
                                 FALSE, 0L), 3) - factor
  })
  factor_rate <- n_kernel^3 / 3 / max(factor - assembly, 1e-3) / 1e9
  cat(sprintf(paste0("  %2d threads: factor %.3f s (%.1f GFLOP/s, %.0f%% of dpotrf on as many cores), ",
                     "inverse and a pass %.3f s (%.1f GFLOP/s); load %s\n"),
              threads, factor - assembly, factor_rate,
              100 * factor_rate / (dpotrf_one * threads), inverse,
              2 * n_kernel^3 / 3 / max(inverse, 1e-3) / 1e9, load()))
}

# ---- exact ML fits in chol() units ---------------------------------------------------
# exponential + nugget, sill, range and nugget estimated, data drawn from the
# model; chol() of the true covariance matrix, R's BLAS, timed in turn
fit_data <- function(n) {
  set.seed(2)
  pts <- matrix(runif(2 * n), n)
  C <- Kov(pts, pts, tavo_cov("exponential", 1, 0.2), TRUE) + diag(0.1, n)
  list(C = C, data = data.frame(x = pts[, 1], y = pts[, 2],
                                z = drop(crossprod(chol(C), rnorm(n)))))
}
cat("\nexact ML fits (exponential + nugget, 3 parameters; likelihood = \"exact\"), medians\n")
for (n in sizes) {
  fd <- fit_data(n)
  repeats <- if (n <= 2000) reps else if (n <= 5000) 2L else 1L
  times <- matrix(NA_real_, repeats, 2, dimnames = list(NULL, c("fit", "chol")))
  for (i in seq_len(repeats)) {
    times[i, "fit"] <- system.time(fit <- tavo_fit(z ~ 1, fd$data, c("x", "y"),
                                                   method = "ml", likelihood = "exact"))[["elapsed"]]
    times[i, "chol"] <- system.time(chol(fd$C))[["elapsed"]]
  }
  med <- apply(times, 2, median)
  cat(sprintf(paste0("  n = %5d: fit %.2f s, chol() %.2f s: %.2f chol (paired median %.2f; ",
                     "goal <= 1 at 10^4); %d factorisations (%d with derivatives); ",
                     "%d repeats; load %s\n"),
              n, med[["fit"]], med[["chol"]], med[["fit"]] / med[["chol"]],
              median(times[, "fit"] / times[, "chol"]), fit$optim$factorisations,
              fit$optim$counts[["gradient"]], repeats, load()))
  cat(sprintf("           estimates: %s (truth sill 1, range 0.2, nugget 0.1)\n",
              paste(sprintf("%s %.3f", names(coef(fit)), coef(fit)), collapse = ", ")))
  rm(fd)
  invisible(gc())
}

# ---- thread scaling of the fit at 2000 ------------------------------------------------
fd <- fit_data(2000)
cat(sprintf("\nexact ML fit of 2000 points by threads, median of %d (goal <= 1 s on %d cores)\n",
            reps, cores))
base <- NA_real_
for (threads in thread_counts) {
  t <- with_threads(threads, median_time(tavo_fit(z ~ 1, fd$data, c("x", "y"), method = "ml",
                                                  likelihood = "exact"), reps))
  if (threads == 1L) base <- t
  cat(sprintf("  %2d threads: %.2f s (%.1f times 1 thread); load %s\n", threads, t, base / t,
              load()))
}
