# Ordinary kriging with "syminv" on 1200 data points and 400 prediction points,
# timed against the same results computed in R (chol2inv(chol(K)), %*% and
# the column sums that the all-ones products reduce to) on the same BLAS.
# Both run in this one process, alternately; the medians are compared.
# Goal: Tavo takes at most 1.15 times as long as R.
#   make lib && R_LIBS=.lib Rscript bench/prediction.R
library(TAVO)

set.seed(1)
n <- 1200
m <- 400
X <- matrix(runif(2 * n), n)
X0 <- matrix(runif(2 * m), m)
C <- exp(-unname(as.matrix(dist(rbind(X, X0)))) / 0.3)
K <- C[seq_len(n), seq_len(n)]
k <- C[seq_len(n), n + seq_len(m)]
Y <- matrix(rnorm(n))
none <- matrix(0, 0, 0)

with_tavo <- function() Tavo(Y, K, k, none, none, "ordinary", "syminv")

in_r <- function() {
  J <- chol2inv(chol(K))
  Jk <- J %*% k
  alpha <- 1 / sum(J)
  t_row <- 1 - colSums(Jk)
  L <- Jk + alpha * outer(rowSums(J), t_row)
  list(Z = crossprod(L, Y), L = L, J = J, alpha = alpha,
       tau = matrix(t_row, n, m, byrow = TRUE))
}

a <- with_tavo()
b <- in_r()
stopifnot(isTRUE(all.equal(a, b, tolerance = 1e-6)))  # tau is 1 minus a sum near 1

reps <- 7
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("Tavo", "R")))
for (i in seq_len(reps)) {
  times[i, "Tavo"] <- system.time(with_tavo())[["elapsed"]]
  times[i, "R"] <- system.time(in_r())[["elapsed"]]
}
med <- apply(times, 2, median)
cat(sprintf("ordinary kriging, n = %d, m = %d, median of %d runs\n", n, m, reps))
cat(sprintf("  Tavo: %.3f s   R: %.3f s   ratio Tavo / R: %.2f (goal <= 1.15)\n",
            med[["Tavo"]], med[["R"]], med[["Tavo"]] / med[["R"]]))
