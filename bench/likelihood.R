# One REML log-likelihood of an exponential model with a nugget at n = 2000
# points, as tavo_fit() evaluates it (the covariance assembled and factorised
# in one native call, the terms composed in R), against the same computation
# written in R: the covariance from the distance matrix, chol(), backsolve()
# and the log-determinant from the factor's diagonal, on the same BLAS.
# Both run in this one process, alternately; the ratio is taken per
# repetition and its median reported, with the threads and the cores.
# Goal: at most 1.1 times R's time.
#   make install && R_LIBS=.lib Rscript bench/likelihood.R
library(TAVO)

set.seed(1)
n <- 2000
points <- matrix(runif(2 * n), n)
X <- cbind(1, points[, 1])
y <- drop(X %*% c(1, 2)) + rnorm(n)
range <- 0.2
ratio <- 0.1  # nugget / sill
cov <- tavo_cov("exponential", 1, range)
p <- ncol(X)

reml_of <- function(log_det, quad, log_det_gls) {
  m <- n - p
  -m / 2 * (log(2 * pi * quad / m) + 1) - log_det / 2 - log_det_gls / 2
}

with_tavo <- function() {
  terms <- .Call(TAVO:::`_TAVO_likelihood_terms`, TAVO:::.cov_params(cov, ratio), points, y, X)
  reml_of(terms$log_det, terms$quad, terms$log_det_gls)
}

in_r <- function() {
  C <- exp(-as.matrix(dist(points)) / range)
  diag(C) <- diag(C) + ratio
  U <- chol(C)
  ty <- backsolve(U, y, transpose = TRUE)
  tX <- backsolve(U, X, transpose = TRUE)
  M <- crossprod(tX)
  beta <- solve(M, crossprod(tX, ty))
  r <- ty - tX %*% beta
  reml_of(2 * sum(log(diag(U))), sum(r^2), determinant(M, logarithm = TRUE)$modulus[[1]])
}

stopifnot(isTRUE(all.equal(with_tavo(), in_r(), tolerance = 1e-10)))

threads <- Sys.getenv("OMP_NUM_THREADS", "(unset: all cores)")
cat(sprintf("threads: OMP_NUM_THREADS = %s; cores: %d\n", threads, parallel::detectCores()))
reps <- 9
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("tavo", "R")))
for (i in seq_len(reps)) {
  times[i, "tavo"] <- system.time(with_tavo())[["elapsed"]]
  times[i, "R"] <- system.time(in_r())[["elapsed"]]
}
med <- apply(times, 2, median)
cat(sprintf("REML log-likelihood, exponential + nugget, n = %d, median of %d runs\n", n, reps))
cat(sprintf("  tavo: %.3f s   R: %.3f s   ratio tavo / R: %.2f (median of the paired ratios %.2f; goal <= 1.1)\n",
            med[["tavo"]], med[["R"]], med[["tavo"]] / med[["R"]],
            median(times[, "tavo"] / times[, "R"])))
