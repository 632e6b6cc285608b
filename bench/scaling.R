# Thread scaling of the package's heavy kernels, side by side in one run,
# beside the machine's arithmetic limit:
#   - the machine's dpotrf rate of the tiles' BLAS (called directly from a
#     small C program, order 4000, on each number of threads) and R's chol()
#     (R's own BLAS, one core);
#   - at 1, 2, 4, 8 and all threads (tavo.threads): the exact ML fit of 2000
#     points, one tiled likelihood evaluation at 4000 points, a Vecchia fit of
#     10^5 points (exponential + nugget, 30 neighbours) and one evaluation
#     of its kernel (the terms with their derivatives), local kriging (nmax
#     32, with se) of 10^5 cells from 10^4 data, the symmetric Kov() of 4000
#     points; each one's time, its speed-up over 1 thread and, where the
#     flops are countable, its GFLOP/s beside the dpotrf rate;
#   - the threads, the cores and the load average before and after (the
#     machine may be shared).
# Times are medians of TAVO_BENCH_REPS repeats (default 3).
#
#   make lib && R_LIBS=.lib Rscript bench/scaling.R
# Smaller sizes through TAVO_BENCH_EXACT_N (2000), TAVO_BENCH_TERMS_N (4000),
# TAVO_BENCH_VECCHIA_N (1e5), TAVO_BENCH_LOCAL_DATA (1e4),
# TAVO_BENCH_LOCAL_CELLS (1e5), TAVO_BENCH_KOV_N (4000), TAVO_BENCH_CHOL_N
# (2000: R's chol() of 4000 takes over 10 s on the reference BLAS);
# TAVO_BENCH_PARTS, a subset of "exact,terms,vecchia,kernel,local,kov"
# (default all). TAVO_VECTOR_UNITS ("avx2", "baseline") caps the vector
# units of the Vecchia kernel, to see each copy's rate.
suppressPackageStartupMessages(library(TAVO))

size <- function(name, default) as.integer(as.numeric(Sys.getenv(name, default)))
reps <- size("TAVO_BENCH_REPS", 3)
sizes <- c(exact = size("TAVO_BENCH_EXACT_N", 2000), terms = size("TAVO_BENCH_TERMS_N", 4000),
           vecchia = size("TAVO_BENCH_VECCHIA_N", 1e5), local_data = size("TAVO_BENCH_LOCAL_DATA", 1e4),
           local_cells = size("TAVO_BENCH_LOCAL_CELLS", 1e5), kov = size("TAVO_BENCH_KOV_N", 4000),
           chol = size("TAVO_BENCH_CHOL_N", 2000))
parts <- strsplit(Sys.getenv("TAVO_BENCH_PARTS", "exact,terms,vecchia,kernel,local,kov"), ",")[[1]]
cores <- parallel::detectCores()
# TAVO_BENCH_THREADS replaces the counts, e.g. "1,2,4,8,14,15" to see what
# one core taken by another process does to a team of all cores
thread_counts <- unique(c(1L, as.integer(strsplit(Sys.getenv("TAVO_BENCH_THREADS",
                                                       paste(c(1, 2, 4, 8, cores), collapse = ",")),
                                            ",")[[1]])))  # 1 first: the base of the speed-ups
load <- function() trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))
load_before <- load()
started <- Sys.time()
cat(sprintf("%s; cores: %d; default threads (tavo_threads()): %d; threads measured: %s; repeats: %d\n",
            format(started, tz = "UTC", usetz = TRUE), cores, tavo_threads(),
            paste(thread_counts, collapse = ", "), reps))
cat(sprintf("load average (1, 5, 15 min) before: %s\n", load_before))
cat(sprintf("sizes: %s\n", paste(names(sizes), sizes, sep = " ", collapse = ", ")))
cat(sprintf("R's BLAS: %s\n", extSoftVersion()[["BLAS"]]))

median_time <- function(f, n = reps) {
  median(vapply(seq_len(n), function(i) system.time(f())[["elapsed"]], 0))
}

# ---- the machine's dpotrf rate ------------------------------------------------------
source("bench/dpotrf_rate.R")
dpotrf <- vapply(thread_counts, machine_rate, 0, reps = reps)
names(dpotrf) <- thread_counts
set.seed(1)
n <- sizes[["chol"]]
P <- matrix(runif(2 * n), n)
C <- Kov(P, P, tavo_cov("exponential", 1, 0.2), TRUE) + diag(0.1, n)
chol_time <- median_time(function() chol(C))
chol_rate <- n^3 / 3 / chol_time / 1e9
rm(C, P)
cat(sprintf("\nthe tiles' BLAS: %s\n", if (is.na(tiles_library)) "absent (R's BLAS)" else tiles_library))
cat(sprintf("dpotrf of order 4000, that library called directly, GFLOP/s: %s\n",
            paste(sprintf("%.1f on %d", dpotrf, thread_counts), collapse = ", ")))
cat(sprintf("R's chol() of order %d (R's BLAS, 1 core): %.2f s, %.2f GFLOP/s\n", n, chol_time,
            chol_rate))

# ---- the workloads --------------------------------------------------------------------
# each: `setup` (untimed, once), `run` (timed) and `flops` (NULL where not
# countable) from the setup's state after a run
workloads <- list()

if ("exact" %in% parts) {
  # the likelihood with its factorisations (n^3 / 3 each) and, for each
  # gradient, the inverse (2 n^3 / 3): a lower bound of the fit's flops
  workloads$exact <- list(
    label = sprintf("exact ML fit, %d points", sizes[["exact"]]),
    setup = function() {
      n <- sizes[["exact"]]
      set.seed(2)
      pts <- matrix(runif(2 * n), n)
      C <- Kov(pts, pts, tavo_cov("exponential", 1, 0.2), TRUE) + diag(0.1, n)
      data <- data.frame(x = pts[, 1], y = pts[, 2], z = drop(crossprod(chol(C), rnorm(n))))
      env <- environment()
      list(run = function() {
        env$fit <- tavo_fit(z ~ 1, data, c("x", "y"), method = "ml", likelihood = "exact")
      }, flops = function() {
        n^3 / 3 * env$fit$optim$factorisations + 2 * n^3 / 3 * env$fit$optim$counts[["gradient"]]
      }, note = function() sprintf("%d factorisations, %d gradients", env$fit$optim$factorisations,
                                   env$fit$optim$counts[["gradient"]]))
    })
}

if ("terms" %in% parts) {
  # one evaluation of the likelihood's terms: the covariance's assembly and
  # its tiled Cholesky factor, n^3 / 3 counted
  workloads$terms <- list(
    label = sprintf("tiled likelihood evaluation, %d points", sizes[["terms"]]),
    setup = function() {
      n <- sizes[["terms"]]
      set.seed(1)
      pts <- matrix(runif(2 * n), n)
      y <- rnorm(n)
      one <- matrix(1, n, 1)
      params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.2), 0.1)
      list(run = function() .Call(TAVO:::`_TAVO_likelihood_terms`, params, pts, y, one),
           flops = function() n^3 / 3, note = function() "n^3 / 3 (assembly included in the time)")
    })
}

if ("vecchia" %in% parts) {
  # per observation and evaluation (K = 31): the factor K^3 / 3, the weights'
  # solve k^2 and, per parameter, dA w and two solves, 4 k^2; the exponentials
  # and the order and neighbour search not counted
  workloads$vecchia <- list(
    label = sprintf("Vecchia fit, %d points, 30 neighbours", sizes[["vecchia"]]),
    setup = function() {
      source("bench/vecchia_field.R", local = TRUE)
      n <- sizes[["vecchia"]]
      drawn <- system.time(data <- vecchia_field(n, 3, tavo_cov("exponential", 1, 0.05), 1, 0.1))
      cat(sprintf("  (drew the Vecchia fit's %d points in %.1f s)\n", n, drawn[["elapsed"]]))
      env <- environment()
      list(run = function() {
        env$fit <- tavo_fit(z ~ 1, data, ~ x + y, cov = tavo_cov("exponential"), method = "ml",
                            likelihood = "vecchia", neighbours = 30)
      }, flops = function() {
        env$fit$optim$counts[[1]] * n * (31^3 / 3 + 30^2 + 3 * 4 * 30^2)
      }, note = function() sprintf("%d evaluations; estimates %s (truth 1, 0.05, 0.1)",
                                   env$fit$optim$counts[[1]],
                                   paste(sprintf("%.3f", coef(env$fit)[c("sill", "range", "nugget")]),
                                         collapse = ", ")))
    })
}

if ("kernel" %in% parts) {
  # one evaluation of the Vecchia terms with the derivatives in sill, range
  # and nugget, the order and the neighbours found once before; the flops
  # counted as for the fit above
  workloads$kernel <- list(
    label = sprintf("Vecchia kernel, one evaluation with derivatives, %d points, 30 neighbours",
                    sizes[["vecchia"]]),
    setup = function() {
      n <- sizes[["vecchia"]]
      set.seed(3)
      pts <- matrix(runif(2 * n), n)
      params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.05), 0.1)
      pts <- pts[.Call(TAVO:::`_TAVO_vecchia_order`, params, pts), ]
      table <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, pts, 30)
      y <- rnorm(n)
      one <- matrix(1, n, 1)
      list(run = function() .Call(TAVO:::`_TAVO_vecchia_terms`, params, pts, y, one, table, 1:3),
           flops = function() n * (31^3 / 3 + 30^2 + 3 * 4 * 30^2),
           note = function() sprintf("vector units capped at: %s",
                                     Sys.getenv("TAVO_VECTOR_UNITS", "none (the best there is)")))
    })
}

if ("local" %in% parts) {
  # per cell: the factor of the neighbours' covariance k^3 / 3 and two
  # solves 2 k^2 (k = 32); the covariances and the search not counted (most
  # covariances are copied from the cell before: bench/local_scaling.R shows
  # how many, and the scaling at 14 and 15 threads)
  workloads$local <- list(
    label = sprintf("local kriging, nmax 32, se, %d cells from %d data", sizes[["local_cells"]],
                    sizes[["local_data"]]),
    setup = function() {
      set.seed(4)
      n <- sizes[["local_data"]]
      data <- data.frame(x = runif(n), y = runif(n), z = rnorm(n))
      fit <- tavo_fit(z ~ 1, data, ~ x + y, cov = tavo_cov("exponential"),
                      fixed = c(sill = 1, range = 0.05, nugget = 0.1))
      m <- sizes[["local_cells"]]
      cells <- data.frame(x = runif(m), y = runif(m))
      list(run = function() predict(fit, cells, nmax = 32, se = TRUE),
           flops = function() m * (32^3 / 3 + 2 * 32^2),
           note = function() "k^3 / 3 + 2 k^2 per cell, k = 32")
    })
}

if ("kov" %in% parts) {
  workloads$kov <- list(
    label = sprintf("symmetric Kov(), %d points, exponential", sizes[["kov"]]),
    setup = function() {
      set.seed(5)
      n <- sizes[["kov"]]
      pts <- matrix(runif(2 * n), n)
      model <- tavo_cov("exponential", 1, 0.2)
      list(run = function() Kov(pts, pts, model, symmetric = TRUE), flops = NULL,
           note = function() sprintf("%.0f pairs, memory-bound: no flop count", n * (n + 1) / 2))
    })
}

cat(sprintf(paste0("\nthread scaling, medians of %d; GFLOP/s of the counted flops beside dpotrf ",
                   "on as many threads\n"), reps))
summary <- list()
for (name in names(workloads)) {
  w <- workloads[[name]]
  cat(sprintf("\n%s\n", w$label))
  state <- w$setup()
  base <- NA_real_
  for (threads in thread_counts) {
    t <- with_threads(threads, median_time(state$run))
    if (threads == 1L) base <- t
    rate <- if (is.null(state$flops)) NA_real_ else state$flops() / t / 1e9
    # beside dpotrf measured on as many threads and, since a loaded machine
    # can bring a whole team of the library's down, one thread's rate times
    # the threads
    limit <- dpotrf[[as.character(threads)]]
    cat(sprintf("  %2d threads: %8.3f s  x%5.2f%s  load %s\n", threads, t, base / t,
                if (is.na(rate)) "" else {
                  sprintf("  %6.2f GFLOP/s (%5.1f%% of dpotrf on %d, %5.1f%% of %d x 1 thread's)",
                          rate, 100 * rate / limit, threads, 100 * rate / (threads * dpotrf[[1]]),
                          threads)
                },
                load()))
    summary[[length(summary) + 1L]] <- data.frame(workload = name, threads = threads, seconds = t,
                                                  speedup = base / t, gflops = rate)
  }
  cat(sprintf("  (%s)\n", state$note()))
  rm(state)
  invisible(gc())
}

summary <- do.call(rbind, summary)
cat("\nsummary: seconds (speed-up over 1 thread)\n")
wide <- sapply(split(summary, summary$workload)[names(workloads)], function(s) {
  sprintf("%.3f (x%.1f)", s$seconds, s$speedup)
})
rownames(wide) <- paste(thread_counts, "threads")
print(noquote(wide))
cat(sprintf("\ntotal %.0f s; cores: %d; load average before: %s; after: %s\n",
            as.numeric(Sys.time() - started, units = "secs"), cores, load_before, load()))
