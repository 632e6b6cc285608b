# Thread scaling of local kriging (nmax 32, with standard errors): 10^5
# random cells from 10^4 random data, exponential + nugget, as bench/scaling.R's
# `local` workload, and a fine grid over few data (many cells with the same
# neighbours). At 1, 2, 4, 8, 14 and 15 threads (tavo.threads): the median
# time of TAVO_BENCH_REPS repeats (default 5), the speed-up over 1 thread, the
# threads and cores, the load average before and after (the machine may be
# shared) and how the cells' systems were formed: the share of cells whose
# factor was the previous cell's, and the share of covariance entries copied
# from the previous cell's system rather than computed. Beside them, the
# machine's own scaling on a shared host: the symmetric Kov() of a Matérn
# model at 3000 points (independent pairs, no serial part), at the same
# threads.
#
#   make lib && R_LIBS=.lib Rscript bench/local_scaling.R
# TAVO_BENCH_LOCAL_DATA (1e4), TAVO_BENCH_LOCAL_CELLS (1e5) and
# TAVO_BENCH_THREADS ("1,2,4,8,14,15") change the sizes and the threads.
suppressPackageStartupMessages(library(TAVO))

size <- function(name, default) as.integer(as.numeric(Sys.getenv(name, default)))
reps <- size("TAVO_BENCH_REPS", 5)
n <- size("TAVO_BENCH_LOCAL_DATA", 1e4)
m <- size("TAVO_BENCH_LOCAL_CELLS", 1e5)
cores <- parallel::detectCores()
thread_counts <- unique(c(1L, as.integer(strsplit(Sys.getenv("TAVO_BENCH_THREADS", "1,2,4,8,14,15"),
                                                  ",")[[1]])))
load <- function() trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))
cat(sprintf("%s; cores: %d; threads measured: %s; repeats: %d\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE), cores, paste(thread_counts, collapse = ", "),
            reps))
cat(sprintf("load average (1, 5, 15 min) before: %s\n", load()))

set.seed(4)
random_data <- data.frame(x = runif(n), y = runif(n), z = rnorm(n))
model <- function(data) {
  tavo_fit(z ~ 1, data, ~ x + y, cov = tavo_cov("exponential"),
           fixed = c(sill = 1, range = 0.05, nugget = 0.1))
}
side <- ceiling(sqrt(m))
few <- data.frame(x = runif(200), y = runif(200), z = rnorm(200))
workloads <- list(
  random = list(label = sprintf("%d random cells from %d random data", m, n), fit = model(random_data),
                cells = data.frame(x = runif(m), y = runif(m))),
  grid = list(label = sprintf("a %d x %d grid over 200 random data", side, side), fit = model(few),
              cells = expand.grid(x = seq(0, 1, length.out = side), y = seq(0, 1, length.out = side))))

for (w in workloads) {
  cat(sprintf("\nlocal kriging, nmax 32, se: %s\n", w$label))
  stats <- attr(TAVO:::.predict_local(w$fit, as.matrix(w$cells), matrix(1, nrow(w$cells), 1), 32, Inf,
                                      0, TRUE, FALSE), "sharing")
  cat(sprintf("cells whose factor was the previous cell's: %.1f %%; covariance entries copied: %.1f %%\n",
              100 * stats[["reused"]] / nrow(w$cells), 100 * stats[["copied"]] / stats[["entries"]]))
  times <- vapply(thread_counts, function(threads) {
    old <- options(tavo.threads = threads)
    on.exit(options(old))
    predict(w$fit, w$cells, nmax = 32, se = TRUE)  # warm-up
    median(vapply(seq_len(reps), function(i) {
      system.time(predict(w$fit, w$cells, nmax = 32, se = TRUE))[["elapsed"]]
    }, 0))
  }, 0)
  print(data.frame(threads = thread_counts, seconds = round(times, 3),
                   speedup = round(times[1] / times, 2),
                   per_thread = round(times[1] / times / thread_counts, 2)), row.names = FALSE)
}
P <- matrix(runif(6000), ncol = 2)
matern <- tavo_cov("matern", 1, 0.2, smoothness = 1.3)
kov <- vapply(thread_counts, function(threads) {
  old <- options(tavo.threads = threads)
  on.exit(options(old))
  median(vapply(seq_len(reps), function(i) system.time(Kov(P, P, matern, symmetric = TRUE))[["elapsed"]], 0))
}, 0)
cat("\nthe machine's scaling: symmetric Kov() of a Matérn model, 3000 points\n")
print(data.frame(threads = thread_counts, seconds = round(kov, 3), speedup = round(kov[1] / kov, 2)),
      row.names = FALSE)
cat(sprintf("\nload average (1, 5, 15 min) after: %s\n", load()))
