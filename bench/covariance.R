# Covariance matrices of a tavo_cov() model built by Kov() in compiled code,
# measured side by side with what a user would do instead, in one run:
#
#   R_LIBS=.lib Rscript bench/covariance.R [repetitions]
#
# 1. symmetric Kov() of 5000 points in the plane, exponential model, against
#    s * exp(-as.matrix(dist(P)) / r); with the default threads here, and with
#    OMP_NUM_THREADS=1 in a child R process (both sides in the child)
#    goal: >= 4 with the default threads, >= 1 with one thread
# 2. the same model through the compiled path and through the callback path
#    (the model called from R for each pair), symmetric, 1000 points
#    goal: >= 200
# 3. general mode, 2000 data points x 50000 cells (10^8 entries), against
#    filling a preallocated matrix of that size with a constant (k[] <- 0.5)
#    goal: Kov / fill <= 2
# 4. peak memory of case 3 in a fresh child process: the growth of the
#    process's peak resident size (VmHWM) against the size of the result
#    goal: only the result, about 1.0
# 5. symmetric Kov() against kernlab's kernelMatrix() of the same kernel
#    (gaussian against rbfdot, exponential against laplacedot), 1000, 2000
#    and 5000 points, with the default threads and with OMP_NUM_THREADS=1 in a
#    child R process (both sides in the child)
#    goal: Kov / kernelMatrix <= 0.7
#
# Each ratio is the median over the repetitions of the ratio within one
# repetition, whose timings run back to back, so that a change of the load of
# the (shared) machine between repetitions cancels out.
library(TAVO)

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 5L

elapsed <- function(run) {
  gc()
  start <- Sys.time()
  run()
  as.numeric(Sys.time() - start, units = "secs")
}

# Both sides of benchmark 1, the paired ratios and the medians.
symmetric_5000 <- function(repetitions) {
  library(TAVO)
  elapsed <- function(run) {
    gc()
    start <- Sys.time()
    run()
    as.numeric(Sys.time() - start, units = "secs")
  }
  set.seed(1)
  P <- matrix(runif(2 * 5000, 0, 1000), ncol = 2)
  s <- 0.7
  r <- 450
  model <- tavo_cov("exponential", s, r)
  native <- function() Kov(P, P, model, symmetric = TRUE)
  base_r <- function() s * exp(-as.matrix(dist(P)) / r)
  stopifnot(isTRUE(all.equal(unname(base_r()), native(), tolerance = 1e-13)))
  times <- replicate(repetitions, c(native = elapsed(native), base_r = elapsed(base_r)))
  list(threads = Sys.getenv("OMP_NUM_THREADS", "default"), median = apply(times, 1, median),
       ratio = median(times["base_r", ] / times["native", ]))
}

cores <- parallel::detectCores()
threads <- Sys.getenv("OMP_NUM_THREADS", "")
cat(sprintf("cores: %d; threads: %s; OMP_WAIT_POLICY: %s; repetitions: %d\n", cores,
            if (nzchar(threads)) threads else sprintf("OpenMP default (%d)", cores),
            Sys.getenv("OMP_WAIT_POLICY", "unset"), repetitions))
cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

# 1. symmetric, 5000 points
here <- symmetric_5000(repetitions)
cat("\n1. symmetric Kov(), 5000 points, exponential model, against s * exp(-as.matrix(dist(P)) / r)\n")
cat(sprintf("   default threads: Kov %.3f s, base R %.3f s, base R / Kov = %.2f  (goal >= 4)\n",
            here$median[["native"]], here$median[["base_r"]], here$ratio))
if (requireNamespace("callr", quietly = TRUE)) {
  one <- callr::r(symmetric_5000, args = list(repetitions),
                  env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"), libpath = .libPaths())
  cat(sprintf("   one thread:      Kov %.3f s, base R %.3f s, base R / Kov = %.2f  (goal >= 1)\n",
              one$median[["native"]], one$median[["base_r"]], one$ratio))
} else {
  cat("   one thread: needs the callr package\n")
}

# 2. compiled against callback, 1000 points
set.seed(2)
X <- matrix(runif(2 * 1000, 0, 1000), ncol = 2)
model <- tavo_cov("exponential", 0.7, 450)
native <- function() Kov(X, X, model, symmetric = TRUE)
callback <- function() .Call(TAVO:::`_TAVO_Kov`, X, X, model, TRUE)
stopifnot(identical(native(), callback()))
reps_callback <- max(3L, repetitions %/% 2L)
times <- replicate(reps_callback, {
  # the compiled path takes milliseconds: the median of many runs
  t_native <- median(replicate(31L, elapsed(native)))
  c(native = t_native, callback = elapsed(callback))
})
cat("\n2. symmetric Kov(), 1000 points, the same model compiled and through the callback path\n")
cat(sprintf("   compiled %.5f s, callback %.3f s, callback / compiled = %.0f  (goal >= 200)\n",
            median(times["native", ]), median(times["callback", ]),
            median(times["callback", ] / times["native", ])))

# 3. general mode, 10^8 entries
set.seed(3)
data_points <- matrix(runif(2 * 2000, 0, 1000), ncol = 2)
cells <- matrix(runif(2 * 50000, 0, 1000), ncol = 2)
k <- matrix(0, 2000, 50000)
# at top level, so that k is filled in place rather than copied first
times <- matrix(0, 2, repetitions, dimnames = list(c("native", "fill"), NULL))
for (rep in seq_len(repetitions)) {
  K <- NULL
  gc()
  start <- Sys.time()
  K <- Kov(cells, data_points, model)
  times["native", rep] <- as.numeric(Sys.time() - start, units = "secs")
  K <- NULL
  gc()
  start <- Sys.time()
  k[] <- 0.5
  times["fill", rep] <- as.numeric(Sys.time() - start, units = "secs")
}
rm(k)
cat("\n3. general Kov(), 2000 data points x 50000 cells (10^8 entries), against k[] <- 0.5\n")
cat(sprintf("   Kov %.3f s, fill %.3f s, Kov / fill = %.2f  (goal <= 2)\n",
            median(times["native", ]), median(times["fill", ]),
            median(times["native", ] / times["fill", ])))

# 4. peak memory in a fresh process
peak <- function() {
  library(TAVO)
  high_water_mb <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
  }
  set.seed(3)
  data_points <- matrix(runif(2 * 2000, 0, 1000), ncol = 2)
  cells <- matrix(runif(2 * 50000, 0, 1000), ncol = 2)
  model <- tavo_cov("exponential", 0.7, 450)
  Kov(cells[1:10, ], data_points[1:10, ], model)  # everything loaded
  gc(reset = TRUE)
  before <- high_water_mb()
  K <- Kov(cells, data_points, model)
  after <- high_water_mb()
  vcells <- gc()["Vcells", "max used"] * 8 / 2^20
  c(result_mb = as.numeric(object.size(K)) / 2^20, peak_growth_mb = after - before,
    r_vector_max_mb = vcells)
}
if (requireNamespace("callr", quietly = TRUE) && file.exists("/proc/self/status")) {
  memory <- callr::r(peak, libpath = .libPaths())
  cat("\n4. peak memory of the general Kov() of benchmark 3, in a fresh process\n")
  cat(sprintf("   result %.1f MB, growth of the peak resident size %.1f MB, ratio %.3f  (goal about 1)\n",
              memory[["result_mb"]], memory[["peak_growth_mb"]],
              memory[["peak_growth_mb"]] / memory[["result_mb"]]))
  cat(sprintf("   R's vector heap at its peak: %.1f MB\n", memory[["r_vector_max_mb"]]))
}
# 5. symmetric Kov() against kernlab's kernelMatrix(), paired ratios
# (`elapsed` passed in: the function also runs in a child process)
against_kernlab <- function(repetitions, elapsed) {
  library(TAVO)
  sigma <- 2
  kernels <- list(
    gaussian = list(model = tavo_cov("gaussian", 1, 1 / sqrt(sigma)),
                    kernel = kernlab::rbfdot(sigma = sigma)),
    exponential = list(model = tavo_cov("exponential", 1, 1 / sigma),
                       kernel = kernlab::laplacedot(sigma = sigma)))
  rows <- list()
  for (n in c(1000, 2000, 5000)) {
    set.seed(n)
    P <- matrix(runif(2 * n), ncol = 2)
    for (name in names(kernels)) {
      k <- kernels[[name]]
      ours <- function() Kov(P, P, k$model, symmetric = TRUE)
      theirs <- function() kernlab::kernelMatrix(k$kernel, P)
      # kernlab squares distances through a cross product: equal to rounding
      stopifnot(max(abs(ours() - theirs()@.Data)) < 1e-5)
      times <- replicate(repetitions, c(ours = elapsed(ours), theirs = elapsed(theirs)))
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, kernel = name, kov = median(times["ours", ]), kernlab = median(times["theirs", ]),
        ratio = median(times["ours", ] / times["theirs", ]))
    }
  }
  do.call(rbind, rows)
}
if (requireNamespace("kernlab", quietly = TRUE)) {
  cat("\n5. symmetric Kov() against kernlab's kernelMatrix() (gaussian: rbfdot, exponential: laplacedot)\n")
  show <- function(label, table) {
    for (i in seq_len(nrow(table))) {
      cat(sprintf("   %-16s n %4d %-11s Kov %.4f s, kernelMatrix %.4f s, Kov / kernelMatrix = %.2f\n",
                  label, table$n[i], table$kernel[i], table$kov[i], table$kernlab[i],
                  table$ratio[i]))
    }
    cat(sprintf("   %-16s median %.2f, max %.2f  (goal <= 0.7)\n", label, median(table$ratio),
                max(table$ratio)))
  }
  show("default threads:", against_kernlab(repetitions, elapsed))
  if (requireNamespace("callr", quietly = TRUE)) {
    show("one thread:", callr::r(against_kernlab, args = list(repetitions, elapsed),
                                 env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"),
                                 libpath = .libPaths()))
  }
} else {
  cat("\n5. symmetric Kov() against kernlab: needs the kernlab package\n")
}

cat(sprintf("\nload average at end: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
