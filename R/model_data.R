# The data of a model: the values, the trend matrix and the points that a
# formula gives on spatial data (rows with NA refused by name or dropped),
# the sites that coincide, and the trend at new points on a well-conditioned
# basis.

# Rows of a long list, for messages: the first ten, then how many in all.
.rows_label <- function(rows) {
  shown <- paste(utils::head(rows, 10), collapse = ", ")
  if (length(rows) > 10) shown <- sprintf("%s, ... (%d rows in all)", shown, length(rows))
  shown
}

.na_action_drops <- function(na.action, fun) {
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude)) return(TRUE)
  if (identical(na.action, stats::na.fail)) return(FALSE)
  .fail(fun, "na.action must be na.fail or na.omit")
}

# The response, the trend matrix and the points of `formula` on the data of
# .spatial_input(), rows with NA refused (named) or dropped.
.model_data <- function(formula, input, na.action, fun) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    .fail(fun, "formula must have the values on its left, such as log(zinc) ~ 1")
  }
  df <- input$df
  env <- environment(formula)
  unknown <- Filter(function(v) !exists(v, envir = env), setdiff(all.vars(formula), names(df)))
  if (length(unknown)) {
    .fail(fun, sprintf("formula uses %s that the data do not have: %s; the columns are: %s",
                       if (length(unknown) == 1L) "a variable" else "variables",
                       paste(unknown, collapse = ", "), paste(names(df), collapse = ", ")))
  }
  drops <- .na_action_drops(na.action, fun)
  # levels that no row has are dropped, as lm() drops them: they would give
  # trend columns of zeros
  frame <- stats::model.frame(formula, df, na.action = stats::na.pass, drop.unused.levels = TRUE)
  # the response is the frame's first column (model.response() would name
  # its values by the row names, costly for a million rows)
  y <- frame[[1L]]
  # an indicator, I(zinc < 500) ~ 1, is taken as 0 and 1
  if (is.logical(y) && !is.matrix(y)) y <- as.vector(y, "double")
  if (!is.numeric(y) || is.matrix(y)) {
    .fail(fun, sprintf("the values (the left side of formula) must be numeric or logical, not %s",
                       .class_label(y)))
  }
  y <- as.vector(y, "double")
  terms <- stats::terms(frame)
  X <- stats::model.matrix(terms, frame)
  points <- input$points
  bad_values <- which(!is.finite(y) | rowSums(!is.finite(X)) > 0)
  bad_coords <- which(rowSums(!is.finite(points)) > 0)
  bad <- sort(union(bad_values, bad_coords))
  dropped <- integer(0)
  if (length(bad)) {
    if (!drops) {
      what <- if (length(bad_values)) {
        sprintf("the values or the trend have NA at rows %s", .rows_label(bad_values))
      } else {
        sprintf("the coordinates have NA at rows %s", .rows_label(bad_coords))
      }
      .fail(fun, sprintf("%s of the data; drop those rows with na.action = na.omit", what))
    }
    message(sprintf("%s: dropped %d %s with NA in the values, trend or coordinates", fun,
                    length(bad), if (length(bad) == 1L) "row" else "rows"))
    keep <- -bad
    y <- y[keep]
    X <- X[keep, , drop = FALSE]
    points <- points[keep, , drop = FALSE]
    dropped <- bad
  }
  if (length(y) == 0L) {
    .fail(fun, sprintf("the data have no observations%s",
                       if (length(dropped)) " left once the rows with NA are dropped" else ""))
  }
  contrasts <- attr(X, "contrasts")
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  list(y = y, X = X, points = points, terms = stats::delete.response(terms),
       xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts, dropped = dropped)
}

# Pairs of rows at the same location, found by sorting: the first few.
.duplicated_pairs <- function(points) {
  if (nrow(points) < 2L) return(matrix(integer(0), 0, 2))
  o <- do.call(order, unname(as.data.frame(points)))
  sorted <- points[o, , drop = FALSE]
  same <- c(FALSE, rowSums(sorted[-1, , drop = FALSE] != sorted[-nrow(sorted), , drop = FALSE]) == 0)
  # each repeat paired with the first row at its place (order() keeps ties
  # in row order)
  group <- cumsum(!same)
  first <- o[match(group, group)]
  pairs <- cbind(first[same], o[same])
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

# ---- the trend ---------------------------------------------------------------

# The m x p trend matrix at new points: the columns of the fit's X. A known
# mean (p = 0) gives an m x 0 matrix.
.trend_at <- function(fit, newdf) {
  m <- nrow(newdf)
  if (ncol(fit$X) == 0L) return(matrix(0, m, 0))
  frame <- stats::model.frame(fit$terms, newdf, na.action = stats::na.pass, xlev = fit$xlevels)
  X <- stats::model.matrix(fit$terms, frame, contrasts.arg = fit$contrasts)
  missing <- setdiff(colnames(fit$X), colnames(X))
  if (length(missing)) {
    .fail(NULL, sprintf("the trend at the new points lacks the columns %s of the fitted trend",
                        paste(missing, collapse = ", ")))
  }
  X <- X[, colnames(fit$X), drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# A p x p matrix A of full rank with orthogonal columns X A (of norm
# sqrt(n)). The trend's solves and its tests of conditioning run on X A and
# the trend at new points on T A, with beta = A beta_A: a trend on raw or
# offset coordinates (x + 1e7) is then as well posed as one on centred and
# scaled columns. Columns that are dependent, or not finite, are left as they
# are, for the solver's own refusal.
.trend_basis <- function(X) {
  p <- ncol(X)
  if (p == 0L || !all(is.finite(X))) return(diag(1, p))
  q <- qr(X)
  if (q$rank < p) return(diag(1, p))
  A <- matrix(0, p, p)
  A[q$pivot, ] <- backsolve(qr.R(q), diag(sqrt(nrow(X)), p))
  A
}
