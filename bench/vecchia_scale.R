# Vecchia's likelihood at 10^7 points: the fit (exponential + nugget, 30
# neighbours, ML) with its time, peak memory and estimates against the truth,
# and predict() with standard errors at 10^6 cells from it; the order and the
# neighbour table at 10^5 and 10^6 points; thread scaling at 1, 2, 4, 8 and
# all cores of the order, the neighbours, one evaluation of the terms with
# derivatives (10^6 points) and the local prediction of 10^5 cells.
# Goals: the fit in at most 15 minutes and 8 GB; 10^6 points ordered in at
# most 2 s; the local prediction at least 10 times one thread on 15 cores.
#
# The field is drawn exactly on a 3163 x 3163 grid of the unit square
# (10^7 points, sill 1, range 0.05) by circulant embedding on a torus twice
# as wide, the nugget added, in a process of its own; the fit runs in another
# so that its peak memory (VmHWM) is its own. The machine is shared: the load
# (uptime) is printed beside every part.
#   make lib && R_LIBS=.lib Rscript bench/vecchia_scale.R
#   TAVO_BENCH_PARTS: a subset of "fit,order,threads" (default all);
#   TAVO_BENCH_REPS: repeats of the cheap parts (default 3, medians).
suppressPackageStartupMessages(library(TAVO))
stopifnot(requireNamespace("callr"))
args <- commandArgs(trailingOnly = TRUE)
parts <- strsplit(Sys.getenv("TAVO_BENCH_PARTS", "fit,order,threads"), ",")[[1]]
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
cores <- parallel::detectCores()
truth <- c(sill = 1, range = 0.05, nugget = 0.1)
load <- function() trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))
cat(sprintf("cores: %d; default threads: %d; repeats: %d; load average: %s\n", cores,
            tavo_threads(), reps, load()))
timed <- function(expr) unname(system.time(expr)[["elapsed"]])
median_time <- function(f, n = reps) median(vapply(seq_len(n), function(i) timed(f()), 0))
libpath <- c(dirname(system.file(package = "TAVO")), .libPaths())

# ---- the data: an exact draw on a grid ------------------------------------------
grid_field <- function(side, file, seed) {
  callr::r(function(side, file, seed, truth) {
    set.seed(seed)
    h <- 1 / side
    M <- 2 * side + 74  # a torus twice as wide, a size with small factors
    lag <- pmin(0:(M - 1), M - 0:(M - 1)) * h
    base <- truth[["sill"]] * exp(-sqrt(outer(lag^2, lag^2, "+")) / truth[["range"]])
    lambda <- Re(stats::fft(base))
    rm(base)
    lambda <- sqrt(pmax(lambda, 0) / M^2)
    z <- stats::fft(lambda * complex(real = rnorm(M^2), imaginary = rnorm(M^2)))
    field <- Re(z)[seq_len(side), seq_len(side)]
    rm(z, lambda)
    x <- (seq_len(side) - 1) * h
    data <- data.frame(x = rep(x, side), y = rep(x, each = side),
                       z = as.vector(field) + sqrt(truth[["nugget"]]) * rnorm(side^2))
    saveRDS(data, file, compress = FALSE)
    nrow(data)
  }, args = list(side, file, seed, truth), libpath = libpath)
}

# ---- 1. the fit of 10^7 points and the prediction at 10^6 cells -------------------
fit_child <- function(file, cells_side) {
  callr::r(function(file, cells_side) {
    library(TAVO)
    peak <- function() {
      s <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", s, value = TRUE))) * 1024
    }
    data <- readRDS(file)
    gc(reset = TRUE)
    fit_time <- system.time(
      fit <- tavo_fit(z ~ 1, data, ~ x + y, cov = tavo_cov("exponential"), method = "ml",
                      likelihood = "vecchia", neighbours = 30))[["elapsed"]]
    fit_peak <- peak()
    fit_gc <- sum(gc()[, 6]) * 1024^2  # "max used" in MB
    g <- (seq_len(cells_side) - 0.5) / cells_side
    cells <- data.frame(x = rep(g, cells_side), y = rep(g, each = cells_side))
    predict_time <- system.time(map <- predict(fit, cells, se = TRUE))[["elapsed"]]
    list(fit = fit_time, peak = fit_peak, gc = fit_gc, coef = coef(fit),
         counts = fit$optim$counts, iterations = fit$optim$iterations,
         predict = predict_time, cells = nrow(cells), se = range(map$se),
         pred_na = sum(is.na(map$pred)), peak_all = peak(), threads = tavo_threads())
  }, args = list(file, cells_side), libpath = libpath)
}

if ("fit" %in% parts) {
  file <- tempfile(fileext = ".rds")
  side <- 3163L
  sim <- timed(n <- grid_field(side, file, seed = 7))
  cat(sprintf("\n1. drew %d points (exact, circulant embedding) in %.0f s; load %s\n", n, sim,
              load()))
  r <- fit_child(file, 1000L)
  unlink(file)
  cat(sprintf(paste0("   fit of %d points, %d threads: %.0f s (goal 900 s); %d evaluations, ",
                     "%d scoring steps (first %d, final %d)\n"),
              n, r$threads, r$fit, r$counts[[1]], r$counts[[2]], r$iterations[["first"]],
              r$iterations[["final"]]))
  cat(sprintf("   peak memory of the process %s (VmHWM, goal 8 GB), R's gc max used %s\n",
              TAVO:::.format_bytes(r$peak), TAVO:::.format_bytes(r$gc)))
  print(rbind(truth = truth, estimate = r$coef[names(truth)],
              ratio = r$coef[names(truth)] / truth), digits = 4)
  cat(sprintf(paste0("   predict() with se at %d cells (100 neighbours): %.1f s, se from %.3f ",
                     "to %.3f, %d NA; peak memory %s; load %s\n"),
              r$cells, r$predict, r$se[1], r$se[2], r$pred_na, TAVO:::.format_bytes(r$peak_all),
              load()))
}

# ---- 2. the order and the neighbour table --------------------------------------------
params <- TAVO:::.cov_params(tavo_cov("exponential", 1, 0.05), 0.1)
order_of <- function(P) .Call(TAVO:::`_TAVO_vecchia_order`, params, P)
neighbours_of <- function(P, m = 30) .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, P, m)
uniform <- function(n, seed) {
  set.seed(seed)
  matrix(runif(2 * n), n)
}
if ("order" %in% parts) {
  cat(sprintf("\n2. order and neighbours (30), %d threads; load %s\n", tavo_threads(), load()))
  for (n in c(1e5, 1e6)) {
    P <- uniform(n, 1)
    t_order <- median_time(function() order_of(P))
    Po <- P[order_of(P), ]
    t_nb <- median_time(function() neighbours_of(Po))
    cat(sprintf("   n = %7d: order %.3f s (goal at 10^6: 2 s), neighbours %.3f s (medians of %d)\n",
                n, t_order, t_nb, reps))
  }
}

# ---- 3. thread scaling ---------------------------------------------------------------
if ("threads" %in% parts) {
  n <- 1e6
  P <- uniform(n, 2)
  o <- order_of(P)
  Po <- P[o, ]
  nb <- neighbours_of(Po)
  y <- rnorm(n)
  X <- matrix(1, n, 1)
  terms <- function() .Call(TAVO:::`_TAVO_vecchia_terms`, params, Po, y, X, nb, 1:3)
  data <- data.frame(x = P[1:1e5, 1], y = P[1:1e5, 2], z = y[1:1e5])
  fit <- tavo_fit(z ~ 1, data, ~ x + y, cov = tavo_cov("exponential"),
                  fixed = c(sill = 1, range = 0.05, nugget = 0.1))
  cells <- as.data.frame(uniform(1e5, 3))
  names(cells) <- c("x", "y")
  counts <- unique(c(1L, 2L, 4L, 8L, cores))
  cat(sprintf("\n3. thread scaling (medians of %d); load %s\n", reps, load()))
  cat("   threads  order(10^6)  neighbours(10^6)  terms+derivatives(10^6)  local predict(10^5 cells, nmax 30, se)\n")
  base <- NULL
  for (k in counts) {
    old <- options(tavo.threads = k)
    row <- c(median_time(function() order_of(P)), median_time(function() neighbours_of(Po)),
             median_time(function() terms()),
             median_time(function() predict(fit, cells, nmax = 30, se = TRUE)))
    options(old)
    if (is.null(base)) base <- row
    cat(sprintf("   %7d  %s\n", k, paste(sprintf("%6.2f s (x%5.2f)", row, base / row),
                                         collapse = "  ")))
  }
  # per observation (K = 31): the factor K^3 / 3, the weights' solve k^2, and
  # per parameter dA w and two solves, 4 k^2; the exponentials not counted
  flops <- 31^3 / 3 + 30^2 + 3 * 4 * 30^2
  cat(sprintf("   the terms' kernel on one thread: %.2f GFLOP/s (%.0f flops per observation)\n",
              n * flops / base[[3]] / 1e9, flops))
  cat(sprintf("   load %s\n", load()))
}
