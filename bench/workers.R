# Draws, cross-validation, cokriging and space-time kriging on the workers of
# a future plan against one session: the time of each on 1 thread and on
# every core in this session, and on multisession workers of 1 thread each
# (and as many workers times threads as there are cores), the results
# checked identical to the session's. Every figure is measured in this run;
# repeats give medians.
#
# Usage: R_LIBS=$PWD/.lib Rscript bench/workers.R
#   TAVO_BENCH_REPS sets the repeats (default 3); TAVO_BENCH_WORKERS the
#   workers (default 4).
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
})
stopifnot(requireNamespace("future"), requireNamespace("future.apply"))
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
workers <- as.integer(Sys.getenv("TAVO_BENCH_WORKERS", "4"))
cores <- parallel::detectCores()
cat(sprintf("cores: %d; repeats: %d; workers: %d; load average: %s\n", cores, reps, workers,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat(sprintf("BLAS: %s\n\n", sessionInfo()$BLAS))

timed <- function(expr) unname(system.time(expr)[["elapsed"]])

data(meuse, package = "sp")
data(meuse.grid, package = "sp")
meuse_fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, ~ x + y)
set.seed(1)
n_cv <- 2e5
field <- data.frame(x = runif(n_cv), y = runif(n_cv))
field$z <- sin(8 * field$x) + cos(5 * field$y) + rnorm(n_cv, sd = 0.2)
cv_fit <- tavo_fit(z ~ 1, field, ~ x + y, fixed = c(sill = 0.5, range = 0.1, nugget = 0.05))
two <- local({
  d <- field[1:600, ]
  d$b <- 2 * d$z + rnorm(600, sd = 0.3)
  d$b[seq(1, 600, by = 2)] <- NA
  S <- function(m) matrix(m, 2, dimnames = list(c("z", "b"), c("z", "b")))
  tavo_fit(cbind(z, b) ~ 1, d, ~ x + y, cov = tavo_cov("exponential", sill = S(c(0.5, 1, 1, 2.5)),
                                                      range = 0.1),
           nugget = S(c(0.05, 0, 0, 0.1)), fixed = TRUE)
})
cells <- expand.grid(x = seq(0, 1, length.out = 150), y = seq(0, 1, length.out = 150))
st <- local({
  d <- expand.grid(site = 1:250, t = 1:8)
  d$x <- field$x[d$site]
  d$y <- field$y[d$site]
  d$z <- field$z[d$site] + 0.2 * d$t + rnorm(nrow(d), sd = 0.2)
  cov <- tavo_cov("exponential", 1, 0.2, on = "space") * tavo_cov("exponential", 1, 3, on = "time")
  tavo_fit(z ~ 1, d, coords = ~ x + y, time = ~ t, cov = cov, fixed = TRUE)
})
st_cells <- cbind(cells[rep(seq_len(nrow(cells)), 2), ], t = rep(c(4.5, 9), each = nrow(cells)))

jobs <- list(
  "simulate local: meuse.grid, 200 draws, nmax 30" = function() {
    simulate(meuse_fit, 200, seed = 1, newdata = meuse.grid, method = "local", nmax = 30)
  },
  "simulate circulant: meuse.grid, 2000 draws, global conditioning" = function() {
    simulate(meuse_fit, 2000, seed = 1, newdata = meuse.grid, method = "circulant")
  },
  "simulate exact: 1500 cells of meuse.grid, 2000 draws" = function() {
    simulate(meuse_fit, 2000, seed = 1, newdata = meuse.grid[1:1500, ], method = "exact")
  },
  "tavo_cv local: 2e5 observations, nmax 32" = function() tavo_cv(cv_fit, nmax = 32),
  "cokriging: 600 observations of 2 variables, 22500 points, chunk 1000" = function() {
    predict(two, cells, chunk = 1000, covariances = TRUE)
  },
  "space-time kriging: 2000 observations, 45000 points, chunk 2500" = function() {
    predict(st, st_cells, chunk = 2500)
  })

# the systems that all blocks share, computed before any timing
invisible(predict(meuse_fit, meuse.grid[1:2, ]))
invisible(predict(two, cells[1:2, ]))
invisible(predict(st, st_cells[1:2, ]))

settings <- list(
  list(label = "session, 1 thread", threads = 1L, plan = NULL),
  list(label = sprintf("session, %d threads", cores), threads = cores, plan = NULL),
  list(label = sprintf("%d workers x 1 thread", workers), threads = 1L, worker_threads = 1L),
  list(label = sprintf("%d workers x %d threads", workers, cores %/% workers), threads = 1L,
       worker_threads = cores %/% workers))

results <- list()
for (setting in settings) {
  tavo_threads(setting$threads)
  if (!is.null(setting$worker_threads)) {
    future::plan(future::multisession, workers = workers,
                 rscript_envs = c(OMP_NUM_THREADS = as.character(setting$worker_threads)))
    # the workers started, outside the timing
    invisible(future::value(lapply(seq_len(workers), function(i) future::future(i))))
  } else {
    future::plan(future::sequential)
  }
  for (name in names(jobs)) {
    times <- numeric(reps)
    for (r in seq_len(reps)) {
      times[r] <- timed(value <- jobs[[name]]())
    }
    if (is.null(results[[name]])) {
      results[[name]] <- list(reference = value, times = list())
    } else if (!identical(value, results[[name]]$reference)) {
      stop(sprintf("%s under %s differs from one session", name, setting$label))
    }
    results[[name]]$times[[setting$label]] <- median(times)
  }
}
future::plan(future::sequential)
tavo_threads(NULL)

for (name in names(jobs)) {
  times <- unlist(results[[name]]$times)
  cat(name, "\n")
  cat(sprintf("   %-26s %7.2f s  (%.2f of one thread)\n", names(times), times, times / times[1]),
      sep = "")
}
cat("\nevery result identical to the session's (checked)\n")
