# The fitted model: its constructor and the trend at new points.

# Every element of a tavo_fit is named here, so that predict(), tavo_cv() and
# the local neighbourhoods read one shape.
new_tavo_fit <- function(call, formula, terms, xlevels, contrasts, coords, points, y, X, mean,
                         cov, nugget, params, beta, method, loglik, df, optim, fixed, input) {
  stopifnot(is.matrix(points), is.numeric(y), is.matrix(X), nrow(points) == length(y),
            nrow(X) == length(y), is.numeric(nugget), length(nugget) == 1L, nugget >= 0)
  structure(
    list(call = call, formula = formula, terms = terms, xlevels = xlevels, contrasts = contrasts,
         coords = coords, points = points, y = y, X = X, mean = mean, cov = cov, nugget = nugget,
         params = params, beta = beta, method = method, loglik = loglik, df = df, optim = optim,
         fixed = fixed, input = input, n = length(y), cache = new.env(parent = emptyenv())),
    class = "tavo_fit")
}

# The m x p trend matrix at new points: the columns of the fit's X. A known
# mean (p = 0) gives an m x 0 matrix.
.trend_at <- function(fit, newdf) {
  m <- nrow(newdf)
  if (ncol(fit$X) == 0L) return(matrix(0, m, 0))
  frame <- stats::model.frame(fit$terms, newdf, na.action = stats::na.pass, xlev = fit$xlevels)
  X <- stats::model.matrix(fit$terms, frame, contrasts.arg = fit$contrasts)
  missing <- setdiff(colnames(fit$X), colnames(X))
  if (length(missing)) {
    stop(sprintf("the trend at the new points lacks the columns %s of the fitted trend",
                 paste(missing, collapse = ", ")), call. = FALSE)
  }
  X <- X[, colnames(fit$X), drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}
