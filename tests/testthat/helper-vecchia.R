# Shared by the tests of Vecchia's likelihood in space and in space and time.
# The exact Gaussian log-likelihood with the GLS trend, written out in R.
exact_loglik <- function(C, y, X, kind) {
  U <- chol(C)
  ty <- backsolve(U, y, transpose = TRUE)
  tX <- backsolve(U, X, transpose = TRUE)
  p <- ncol(X)
  r <- if (p) ty - tX %*% solve(crossprod(tX), crossprod(tX, ty)) else ty
  log_det <- 2 * sum(log(diag(U)))
  if (kind == "ml") return(-(length(y) * log(2 * pi) + log_det + sum(r^2)) / 2)
  gls <- determinant(crossprod(tX))$modulus[[1]]
  -((length(y) - p) * log(2 * pi) + log_det + gls + sum(r^2)) / 2
}
