# A Gaussian field with a nugget at n uniform points of the unit square,
# drawn sequentially in a maximin order, each point from its m nearest
# predecessors (a Vecchia-type draw: far cheaper than a Cholesky factor of
# n x n, and as near the exact field as m neighbours make it); and the peak
# memory of the process. Sourced by the benches of Vecchia fits.
vecchia_field <- function(n, seed, cov, sill, nugget, m = 60) {
  set.seed(seed)
  points <- matrix(runif(2 * n), n)
  params <- TAVO:::.cov_params(cov, 0)
  order <- .Call(TAVO:::`_TAVO_vecchia_order`, params, points)
  ordered <- points[order, , drop = FALSE]
  table <- .Call(TAVO:::`_TAVO_vecchia_neighbours`, params, ordered, as.double(m))
  field <- numeric(n)
  z <- rnorm(n)
  for (i in seq_len(n)) {
    nb <- table[i, ]
    nb <- nb[nb > 0]
    if (length(nb) == 0L) {
      field[i] <- sqrt(sill) * z[i]
      next
    }
    K <- Kov(ordered[c(nb, i), , drop = FALSE], ordered[c(nb, i), , drop = FALSE], cov,
             symmetric = TRUE)
    k <- length(nb)
    w <- solve(K[seq_len(k), seq_len(k)], K[seq_len(k), k + 1])
    v <- K[k + 1, k + 1] - sum(w * K[seq_len(k), k + 1])
    field[i] <- sum(w * field[nb]) + sqrt(max(v, 0)) * z[i]
  }
  values <- numeric(n)
  values[order] <- field + sqrt(nugget) * rnorm(n)
  data.frame(x = points[, 1], y = points[, 2], z = values)
}

# The peak resident memory of this process, in bytes.
peak_memory <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
  kb * 1024
}
