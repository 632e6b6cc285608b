# One REML log-likelihood of an exponential model with a nugget at n = 2000
# points, as tavo_fit() evaluates it (the covariance assembled and factorised
# in one native call, the terms composed in R), against the same computation
# written in R: the covariance from the distance matrix, chol(), backsolve()
# and the log-determinant from the factor's diagonal, on the same BLAS.
# Both run in this one process, alternately; the ratio is taken per
# repetition and its median reported, with the threads and the cores.
# Goal: at most 1.1 times R's time. Then a whole ML fit of 2000 points against chol(),
# and the fits of three peer data sets against fields.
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

# ---- an exact ML fit of 2000 points against chol() of the same matrix --------
# The whole of tavo_fit(method = "ml") (exponential with a nugget, sill, range
# and nugget estimated) timed beside R's chol() of the 2000 x 2000 covariance
# at the true parameters, alternately in this process; the median of the
# paired ratios and the factorisations the fit made. Goal: at most 6 times
# chol(), at a log-likelihood at least that of the true parameters.
set.seed(2)
n2 <- 2000
pts <- matrix(runif(2 * n2), n2)
C_true <- Kov(pts, pts, tavo_cov("exponential", 1, 0.2), TRUE) + diag(0.1, n2)
d2 <- data.frame(x = pts[, 1], y = pts[, 2], z = drop(t(chol(C_true)) %*% rnorm(n2)))
fit_reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
fit_times <- matrix(NA_real_, fit_reps, 2, dimnames = list(NULL, c("fit", "chol")))
for (i in seq_len(fit_reps)) {
  fit_times[i, "fit"] <- system.time(fit2 <- tavo_fit(z ~ 1, d2, c("x", "y"), method = "ml"))[["elapsed"]]
  fit_times[i, "chol"] <- system.time(chol(C_true))[["elapsed"]]
}
at_truth <- logLik(tavo_fit(z ~ 1, d2, c("x", "y"), method = "ml",
                            fixed = c(sill = 1, range = 0.2, nugget = 0.1)))
med2 <- apply(fit_times, 2, median)
cat(sprintf("\nExact ML fit, exponential + nugget, n = %d, median of %d runs\n", n2, fit_reps))
cat(sprintf("  tavo_fit: %.2f s   chol(): %.2f s   ratio: %.2f (median of the paired ratios %.2f; goal <= 6)\n",
            med2[["fit"]], med2[["chol"]], med2[["fit"]] / med2[["chol"]],
            median(fit_times[, "fit"] / fit_times[, "chol"])))
cat(sprintf("  factorisations: %d (%d with the gradient); log-likelihood %.3f, at the truth %.3f\n",
            fit2$optim$factorisations, fit2$optim$counts[["gradient"]], fit2$loglik,
            as.numeric(at_truth)))

# ---- peers' data: meuse (REML), sic2004 and coalash (ML) against fields -------------
# The same model (exponential, i.e. fields' Matern of smoothness 0.5, with a
# nugget; fields' polynomial trend cut to the constant, m = 1, the formula's
# other columns as its Z) fitted by tavo_fit() and fields::spatialProcess(),
# each once per repetition; times are medians, with tavo's factorisations
# and both log-likelihoods (fields' profile likelihood of the same model;
# its REML may differ from tavo's by a constant, log|X'X| / 2).
peers <- list()
if (requireNamespace("sp", quietly = TRUE)) {
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  peers$meuse <- list(data = meuse, formula = log(zinc) ~ sqrt(dist), method = "reml",
                      z = function(d) log(d$zinc), Z = function(d) sqrt(d$dist))
}
if (requireNamespace("gstat", quietly = TRUE)) {
  sic.test <- coalash <- NULL
  data(sic2004, package = "gstat", envir = environment())
  data(coalash, package = "gstat", envir = environment())
  peers$sic2004 <- list(data = sic.test, formula = dayx ~ 1, method = "ml",
                        z = function(d) d$dayx, Z = function(d) NULL)
  peers$coalash <- list(data = coalash, formula = coalash ~ x, method = "ml",
                        z = function(d) d$coalash, Z = function(d) d$x)
}
has_fields <- requireNamespace("fields", quietly = TRUE)
# spatialProcess() finds its covariance functions on the search path
if (has_fields) suppressPackageStartupMessages(library(fields))
peer_reps <- 3
for (name in names(peers)) {
  peer <- peers[[name]]
  d <- peer$data
  t_tavo <- t_fields <- numeric(peer_reps)
  for (i in seq_len(peer_reps)) {
    t_tavo[i] <- system.time(fit <- tavo_fit(peer$formula, d, ~ x + y, method = peer$method))[["elapsed"]]
    if (has_fields) {
      t_fields[i] <- system.time(sp_fit <- suppressWarnings(fields::spatialProcess(
        as.matrix(d[, c("x", "y")]), peer$z(d), Z = peer$Z(d),
        cov.args = list(Covariance = "Matern", smoothness = 0.5), mKrig.args = list(m = 1),
        REML = peer$method == "reml")))[["elapsed"]]
    }
  }
  fields_ll <- if (has_fields) {
    sp_fit$summary[[if (peer$method == "reml") "lnProfileREML.FULL" else "lnProfileLike.FULL"]]
  } else NA
  cat(sprintf("%-8s n = %4d %-4s tavo %.3f s (%d factorisations, log-likelihood %.3f)   fields %s\n",
              name, nrow(d), toupper(peer$method), median(t_tavo), fit$optim$factorisations,
              fit$loglik, if (has_fields) sprintf("%.3f s (log-likelihood %.3f)", median(t_fields),
                                                  fields_ll) else "not installed"))
}
