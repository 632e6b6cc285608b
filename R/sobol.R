#' Sobol indices of a kriging emulator, exact from the kernel ANOVA
#'
#' Fits a kriging emulator with a weighted ANOVA kernel to a design and its
#' responses, and returns the variance-based (Sobol) sensitivity indices of
#' the emulator's mean in closed form, without Monte Carlo. The inputs are
#' taken as independent and uniform on the box `bounds`.
#'
#' The kernel is built from one one-dimensional kernel \eqn{k_m} per input,
#' made to integrate to zero over its interval \eqn{[a_m, b_m]} as in
#' [Kanova()]: \eqn{\Gamma_m(x, y) = k_m(x, y) - I_m(x) I_m(y) / \alpha_m}{Gamma_m(x, y) = k_m(x, y) - I_m(x) I_m(y) / alpha_m},
#' and weighted per input:
#' \deqn{K(x, x') = \sigma^2 \prod_m \bigl(1 + \theta_m \Gamma_m(x_m, x'_m)\bigr).}{K(x, x') = sigma2 prod_m (1 + theta_m Gamma_m(x_m, x'_m)).}
#' Its parameters (a range \eqn{l_m} and a weight \eqn{\theta_m} per input;
#' \eqn{\sigma^2} and the constant mean profiled out) are fitted by maximum
#' likelihood: `starts` random points of the box of log-parameters, and 20
#' points where every input has the same range and weight (a small weight
#' makes the kernel nearly additive, which random points in many dimensions
#' almost never give), are screened by their likelihood, and the best
#' `optimise` of them are optimised by L-BFGS-B with the analytic gradient. A nugget of `nugget`
#' times the mean diagonal of the kernel matrix keeps it positive definite;
#' it is raised a hundredfold (up to 1e-4) when the data need more. The
#' random starts (and the design of the function form) draw on R's random
#' numbers: [set.seed()] makes the result reproducible.
#'
#' Expanding the product, the emulator's mean \eqn{\mu + \sum_i w_i K(x, x_i)}
#' splits into one term per set of inputs \eqn{S}, each of zero mean in every
#' input of \eqn{S} and orthogonal to the others: it is the Sobol-Hoeffding
#' decomposition of the mean. With \eqn{A_m = \theta_m^2 \Sigma_m},
#' \eqn{\Sigma_m(i, j)} the mean over \eqn{[a_m, b_m]} of
#' \eqn{\Gamma_m(x_{im}, t) \Gamma_m(x_{jm}, t)}{Gamma_m(x[i, m], t) Gamma_m(x[j, m], t)},
#' the variance of the term of \eqn{S} is \eqn{w^\top (\odot_{m \in S} A_m) w}{w' (product of the A_m, m in S) w}
#' (\eqn{\odot}{prod} the entrywise product), and the total variance is
#' \eqn{D = w^\top Q w}{D = w' Q w} with \eqn{Q = \odot_m (1 + A_m) - 1}{Q = prod_m (1 + A_m) - 1},
#' accumulated without cancellation as \eqn{Q_m = Q_{m-1} \odot (1 + A_m) + A_m}{Q_m = Q_(m-1) (1 + A_m) + A_m}.
#' So the first-order index of input \eqn{m} is \eqn{w^\top A_m w / D}{w' A_m w / D},
#' its total index \eqn{w^\top (A_m \odot_{k \ne m} (1 + A_k)) w / D}{w' (A_m times the product of the (1 + A_k), k != m) w / D},
#' and the second-order index of the pair \eqn{(m, k)} is
#' \eqn{w^\top (A_m \odot A_k) w / D}{w' (A_m A_k) w / D}.
#'
#' The one-dimensional integrals \eqn{I_m}, \eqn{\alpha_m} are closed forms;
#' \eqn{\Sigma_m} is computed by Gauss-Legendre quadrature (25 panels of 8
#' nodes, the panels also split at the design points for the kernels that are
#' not smooth at distance 0), accurate to about 1e-13.
#'
#' The indices are those of the emulator, so they are as good as the
#' emulator: the leave-one-out \eqn{Q^2}{Q2} (from the residuals
#' \eqn{(C^{-1} r)_i / (C^{-1})_{ii}}{(C^-1 r)_i / (C^-1)_ii}) is printed as
#' the accuracy to expect; an error of the indices of the order of
#' \eqn{1 - Q^2}{1 - Q2} is typical. A warning says when \eqn{Q^2}{Q2} is
#' below 0.8, and when the design has fewer points than inputs.
#'
#' @param X the design: a numeric matrix or data frame of \eqn{n} points, one
#'   column per input (its column names name the inputs). For the function
#'   form, the function `f` itself.
#' @param y the responses, one number per row of `X`.
#' @param bounds the box of the inputs: a 2 x d matrix (lower ends in row 1,
#'   upper ends in row 2) or a list of d ranges `c(lower, upper)`.
#' @param n the number of points of the design of the function form: a Latin
#'   hypercube (maximin, from the lhs package) scaled to `bounds`.
#' @param order 1 for the first-order and total indices, 2 (the default) for
#'   the second-order indices too.
#' @param kernel the one-dimensional kernel (the families of `tavo_cov()`,
#'   with \eqn{u = h / l}): `"gaussian"` \eqn{e^{-u^2}}{exp(-u^2)},
#'   `"matern5_2"` \eqn{(1 + u + u^2/3) e^{-u}}{(1 + u + u^2/3) exp(-u)},
#'   `"matern3_2"` \eqn{(1 + u) e^{-u}}{(1 + u) exp(-u)}, `"exponential"`
#'   \eqn{e^{-u}}{exp(-u)}; `"auto"` (the default) fits the Gaussian and the
#'   Matérn 5/2 kernels and keeps the one of better leave-one-out \eqn{Q^2}{Q2}.
#' @param nugget the nugget relative to the mean diagonal of the kernel matrix.
#' @param starts,optimise the number of random starting points screened
#'   (by default 10 per input, at least 30), and of the best of them
#'   optimised.
#' @param ... passed on from the function form to the default method.
#' @return An object of class `"tavo_sobol"`, a list with
#'   \describe{
#'   \item{`first`, `total`}{the first-order and total indices, named by input;}
#'   \item{`second`}{the second-order indices, a symmetric d x d matrix with a
#'     zero diagonal (`NULL` when `order = 1`);}
#'   \item{`variance`}{the variance of the emulator's mean over the box;}
#'   \item{`q2`}{the leave-one-out \eqn{Q^2}{Q2} of the chosen kernel, and
#'     `q2_kernels` that of every kernel fitted;}
#'   \item{`kernel`, `range`, `weight`, `sigma2`, `nugget`, `beta`,
#'     `loglik`}{the fitted emulator: kernel, \eqn{l_m}, \eqn{\theta_m},
#'     \eqn{\sigma^2}, the absolute nugget of the correlation matrix, the
#'     constant mean and the maximised log-likelihood;}
#'   \item{`X`, `y`, `bounds`, `weights`}{the design, the responses, the box
#'     (a 2 x d matrix) and \eqn{w}.}
#'   }
#'   [predict()] gives the emulator's mean at new points; [print()] and
#'   [plot()] (a bar chart of the first-order and total indices) show it.
#' @section Errors:
#' All raised before any fitting, naming the argument: an `order` other than
#' 1 or 2; `bounds` of the wrong shape, not finite, or of an input whose upper
#' end does not exceed its lower end ("tavo_sobol(): bounds of input 2 (x2)
#' have width 0: the upper end must exceed the lower end"); `NA` in `X` or `y`
#' (naming the row); a design point outside `bounds` (naming the row and the
#' input); `y` of another length than the rows of `X`, or constant; an `f`
#' that does not return one finite number per point of the design.
#' @seealso [Kanova()] and [Tavoidx()] for the kernel-norm shares of a given
#'   interpolant, which are not variance shares.
#' @examples
#' ishigami <- function(x) sin(x[, 1]) + 7 * sin(x[, 2])^2 + 0.1 * x[, 3]^4 * sin(x[, 1])
#' set.seed(1)
#' \donttest{
#' s <- tavo_sobol(ishigami, bounds = matrix(c(-pi, pi), 2, 3), n = 150)
#' s
#' plot(s)
#' }
#' # a design and responses of your own
#' X <- matrix(runif(60), 30)
#' s2 <- tavo_sobol(X, X[, 1] + 2 * X[, 2]^2, bounds = list(c(0, 1), c(0, 1)),
#'                  kernel = "gaussian", order = 1)
#' s2$first
#' @export
tavo_sobol <- function(X, ...) UseMethod("tavo_sobol")

#' @rdname tavo_sobol
#' @export
tavo_sobol.default <- function(X, y, bounds, order = 2,
                               kernel = c("auto", "gaussian", "matern5_2", "matern3_2",
                                          "exponential"),
                               nugget = 1e-8, starts = NULL, optimise = 3, ...) {
  # a misspelt argument would otherwise be dropped without a word
  if (...length()) {
    extra <- names(list(...))
    if (is.null(extra)) extra <- rep("", ...length())
    .fail("tavo_sobol()", "unknown argument", if (length(extra) > 1) "s", ": ",
                          paste(ifelse(extra == "", "(unnamed)", extra), collapse = ", "))
  }
  order <- .sobol_order(order)
  kernel <- .sobol_kernel(kernel)
  X <- .sobol_design(X)
  box <- .sobol_bounds(bounds, ncol(X), colnames(X))
  colnames(X) <- colnames(box)
  .sobol_check_design(X, box)
  y <- .sobol_responses(y, nrow(X))
  if (!(is.numeric(nugget) && length(nugget) == 1 && is.finite(nugget) && nugget >= 0))
    .fail("tavo_sobol()", "nugget must be one non-negative finite number")
  # the search grows with the dimension: 2 d log-parameters to find
  if (is.null(starts)) starts <- max(30, 10 * ncol(X))
  for (arg in c("starts", "optimise")) {
    value <- get(arg)
    if (!(is.numeric(value) && length(value) == 1 && is.finite(value) && value >= 1 &&
          value == round(value)))
      .fail("tavo_sobol()", arg, " must be one whole number of at least 1")
  }
  optimise <- min(optimise, starts)

  kernels <- if (kernel == "auto") c("gaussian", "matern5_2") else kernel
  fits <- lapply(kernels, function(k) .sobol_fit(X, y, box, k, nugget, starts, optimise))
  names(fits) <- kernels
  q2 <- vapply(fits, `[[`, numeric(1), "q2")
  fit <- fits[[which.max(q2)]]
  if (nrow(X) < ncol(X)) {
    .warn("tavo_sobol()",
          sprintf(paste0("%d design points for %d inputs: with fewer points than inputs the ",
                         "emulator cannot tell the inputs apart; use more points than inputs ",
                         "(10 per input is common)"), nrow(X), ncol(X)))
  }
  if (!(fit$q2 >= .sobol_poor_q2)) {
    .warn("tavo_sobol()",
          sprintf(paste0("the emulator's leave-one-out Q2 is %s (%s kernel), below %s: its ",
                         "indices may be far from the function's; use more design points, or ",
                         "more starts"), format(round(fit$q2, 3)), fit$kernel,
                  format(.sobol_poor_q2)))
  }

  s <- .Call(`_TAVO_anova_sobol`, .anova_kernel_code(fit$kernel), fit$range, fit$weight, box[1, ],
             box[2, ], X, fit$weights)
  inputs <- colnames(X)
  second <- NULL
  if (order >= 2) {
    second <- s$second
    dimnames(second) <- list(inputs, inputs)
  }
  structure(c(list(first = stats::setNames(s$first, inputs),
                   total = stats::setNames(s$total, inputs),
                   second = second, variance = s$variance, q2_kernels = q2, order = order),
              fit, list(X = X, y = y, bounds = box)),
            class = "tavo_sobol")
}

#' @rdname tavo_sobol
#' @export
tavo_sobol.function <- function(X, bounds, n, order = 2, ...) {
  f <- X
  order <- .sobol_order(order)
  if (missing(bounds)) .fail("tavo_sobol()", "bounds is missing: give the box of the inputs")
  box <- .sobol_bounds(bounds, NULL, NULL)
  if (missing(n) || !(is.numeric(n) && length(n) == 1 && is.finite(n) && n >= 3 && n == round(n)))
    .fail("tavo_sobol()", "n must be one whole number of at least 3, the number of design points")
  if (!requireNamespace("lhs", quietly = TRUE))
    .fail("tavo_sobol()", "the function form needs the lhs package for its design: install it ",
                          "(Debian: r-cran-lhs), or pass a design and its responses")
  unit <- lhs::maximinLHS(n, ncol(box))
  design <- sweep(sweep(unit, 2, box[2, ] - box[1, ], `*`), 2, box[1, ], `+`)
  colnames(design) <- colnames(box)
  values <- f(design)
  if (is.matrix(values) && ncol(values) == 1) values <- drop(values)
  if (!is.numeric(values) || !is.null(dim(values)) || length(values) != n)
    .fail("tavo_sobol()", "f must return one number per point of the design (a matrix of ", n,
                          " rows): it returned ", .sobol_describe(values))
  bad <- which(!is.finite(values))
  if (length(bad))
    .fail("tavo_sobol()", "f returned ", values[bad[1]], " at row ", bad[1], " of the design")
  tavo_sobol.default(design, unname(values), box, order = order, ...)
}

# Below this leave-one-out Q2 the emulator is too poor for its indices to be
# trusted (their error is typically of the order of 1 - Q2).
.sobol_poor_q2 <- 0.8

# The compiled code's number of an ANOVA kernel, from its table of names.
.anova_kernel_code <- function(kernel) match(kernel, .cov_catalogue()$anova_kernels)

.sobol_describe <- function(x) {
  if (is.numeric(x) && is.null(dim(x))) return(sprintf("%d numbers", length(x)))
  if (is.matrix(x)) return(sprintf("a %d x %d matrix", nrow(x), ncol(x)))
  sprintf("an object of class \"%s\"", class(x)[1])
}

.sobol_order <- function(order) {
  if (!(is.numeric(order) && length(order) == 1 && order %in% c(1, 2)))
    .fail("tavo_sobol()", "order must be 1 or 2, not ", paste(format(order), collapse = ", "))
  order
}

.sobol_kernel <- function(kernel) {
  choices <- c("auto", "gaussian", "matern5_2", "matern3_2", "exponential")
  if (identical(kernel, eval(formals(tavo_sobol.default)$kernel))) return("auto")
  if (!(is.character(kernel) && length(kernel) == 1 && kernel %in% choices))
    .fail("tavo_sobol()", "kernel must be one of ", paste0("\"", choices, "\"", collapse = ", "))
  kernel
}

.sobol_design <- function(X) {
  if (is.data.frame(X)) {
    if (!all(vapply(X, is.numeric, logical(1))))
      .fail("tavo_sobol()", "X must be a numeric matrix or a data frame of numeric columns")
    X <- as.matrix(X)
  }
  if (is.numeric(X) && is.null(dim(X))) X <- matrix(X, ncol = 1)
  if (!(is.matrix(X) && is.numeric(X)))
    .fail("tavo_sobol()", "X must be a numeric matrix or a data frame of numeric columns")
  storage.mode(X) <- "double"
  if (ncol(X) == 0) .fail("tavo_sobol()", "X has no columns: it needs one column per input")
  if (nrow(X) < 3) .fail("tavo_sobol()", "X needs at least 3 points, not ", nrow(X))
  X
}

# bounds as a 2 x d matrix with the inputs' names.
.sobol_bounds <- function(bounds, d, names) {
  shape <- paste0("bounds must be a 2 x d matrix (lower ends in row 1, upper ends in row 2) ",
                  "or a list of d ranges c(lower, upper)")
  if (is.list(bounds) && !is.data.frame(bounds)) {
    if (!length(bounds) || !all(vapply(bounds, function(r) is.numeric(r) && length(r) == 2,
                                       logical(1))))
      .fail("tavo_sobol()", shape)
    box <- matrix(unlist(bounds, use.names = FALSE), 2)
    colnames(box) <- names(bounds)
  } else if ((is.matrix(bounds) || is.data.frame(bounds)) && nrow(bounds) == 2 &&
             ncol(bounds) > 0 && all(vapply(as.data.frame(bounds), is.numeric, logical(1)))) {
    box <- as.matrix(bounds)
    rownames(box) <- NULL
  } else {
    .fail("tavo_sobol()", shape)
  }
  storage.mode(box) <- "double"
  if (!is.null(d) && ncol(box) != d)
    .fail("tavo_sobol()", "bounds has ", ncol(box), " inputs but X has ", d, " columns")
  if (!is.null(names)) colnames(box) <- names
  if (is.null(colnames(box)) || any(is.na(colnames(box)) | colnames(box) == ""))
    colnames(box) <- paste0("x", seq_len(ncol(box)))
  for (m in seq_len(ncol(box))) {
    label <- sprintf("bounds of input %d (%s)", m, colnames(box)[m])
    if (!all(is.finite(box[, m]))) .fail("tavo_sobol()", label, " must be finite numbers")
    width <- box[2, m] - box[1, m]
    if (width <= 0)
      .fail("tavo_sobol()", label, " have width ", format(width),
            ": the upper end must exceed the lower end")
  }
  box
}

.sobol_check_design <- function(X, box) {
  missing <- which(is.na(X), arr.ind = TRUE)
  if (nrow(missing)) {
    first <- missing[order(missing[, 1], missing[, 2])[1], ]
    .fail("tavo_sobol()", "X has NA at row ", first[1], ", input ", first[2], " (",
          colnames(X)[first[2]], ")")
  }
  outside <- which(sweep(X, 2, box[1, ], `<`) | sweep(X, 2, box[2, ], `>`), arr.ind = TRUE)
  if (nrow(outside)) {
    first <- outside[order(outside[, 1], outside[, 2])[1], ]
    i <- first[1]
    m <- first[2]
    .fail("tavo_sobol()", "row ", i, " of X lies outside bounds in input ", m, " (", colnames(X)[m],
          " = ", format(X[i, m]), ", bounds [", format(box[1, m]), ", ", format(box[2, m]), "])")
  }
}

.sobol_responses <- function(y, n) {
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (!(is.numeric(y) && is.null(dim(y))))
    .fail("tavo_sobol()", "y must be a numeric vector, one value per row of X")
  if (length(y) != n)
    .fail("tavo_sobol()", "y must have one value per row of X (", n, " rows, ", length(y),
          " values)")
  bad <- which(is.na(y))
  if (length(bad)) .fail("tavo_sobol()", "y has NA at row ", bad[1])
  bad <- which(!is.finite(y))
  if (length(bad)) .fail("tavo_sobol()", "y has ", y[bad[1]], " at row ", bad[1])
  if (diff(range(y)) == 0) .fail("tavo_sobol()", "y is constant: there is no variance to split")
  as.double(y)
}

# Maximum likelihood for one kernel: screening, then L-BFGS-B from the best.
.sobol_fit <- function(X, y, box, kernel, nugget, starts, optimise, race = 12) {
  d <- ncol(X)
  code <- .anova_kernel_code(kernel)
  width <- box[2, ] - box[1, ]
  lower <- c(log(width / 50), rep(log(1e-4), d))
  upper <- c(log(width * 10), rep(log(1e4), d))
  lik <- function(p, gradient, details = FALSE)
    .Call(`_TAVO_anova_likelihood`, code, exp(p[seq_len(d)]), exp(p[d + seq_len(d)]), box[1, ],
          box[2, ], X, y, nugget, gradient, details)

  # a factor singular to working precision (a repeated design point without
  # a nugget) counts as none: rounding alone made it positive definite
  factorised <- function(r) r$positive_definite && r$rcond >= .Machine$double.eps
  candidates <- matrix(stats::runif(starts * 2 * d, rep(lower, each = starts),
                                    rep(upper, each = starts)), starts)
  # Starts shared by every input: a range and a weight the same for all. In
  # many dimensions random starts almost never give every input a small
  # weight, where the product kernel is nearly additive; these do.
  shared <- expand.grid(range = c(0.1, 0.3, 1, 3), weight = 10^c(-3, -2, -1, 0, 1))
  candidates <- rbind(candidates, t(apply(shared, 1, function(s) {
    c(log(s[["range"]] * width), rep(log(s[["weight"]]), d))
  })))
  repeat {
    screened <- apply(candidates, 1, function(p) {
      r <- lik(p, FALSE)
      if (factorised(r)) r$value else Inf
    })
    if (any(is.finite(screened)) || nugget >= 1e-4) break
    nugget <- min(1e-4, max(nugget, 1e-10) * 100)
  }
  if (!any(is.finite(screened)))
    .fail("tavo_sobol()", "the kernel matrix of the ", kernel, " kernel is not positive definite ",
          "at any starting point, even with a nugget of ", format(nugget), ": try a larger nugget")
  worst <- max(screened[is.finite(screened)])

  # fn and gr are called at the same points in turn: one evaluation serves both
  last <- NULL
  evaluate <- function(p) {
    if (is.null(last) || !identical(last$p, p)) {
      r <- lik(p, TRUE)
      if (!factorised(r)) r <- list(value = worst + 1e3 * (1 + abs(worst)),
                                          gradient = numeric(2 * d))
      last <<- list(p = p, r = r)
    }
    last$r
  }
  # The best starts are optimised a few steps each; the best of them is then
  # optimised to convergence.
  runs <- list()
  for (k in order(screened)[seq_len(optimise)]) {
    if (!is.finite(screened[k])) next
    runs[[length(runs) + 1]] <- stats::optim(
      candidates[k, ], function(p) evaluate(p)$value, function(p) evaluate(p)$gradient,
      method = "L-BFGS-B", lower = lower, upper = upper,
      control = list(factr = 1e11, maxit = if (optimise > 1) race else 200))
  }
  best <- runs[[which.min(vapply(runs, `[[`, numeric(1), "value"))]]
  if (optimise > 1 && best$convergence == 1)
    best <- stats::optim(best$par, function(p) evaluate(p)$value,
                         function(p) evaluate(p)$gradient, method = "L-BFGS-B",
                         lower = lower, upper = upper, control = list(factr = 1e11, maxit = 200))
  r <- lik(best$par, FALSE, TRUE)
  if (!factorised(r))
    .fail("tavo_sobol()", "the kernel matrix of the ", kernel, " kernel lost positive definiteness ",
          "at its fitted parameters: try a larger nugget")
  n <- length(y)
  list(kernel = kernel, q2 = 1 - sum(r$loo^2) / sum((y - mean(y))^2),
       range = stats::setNames(exp(best$par[seq_len(d)]), colnames(X)),
       weight = stats::setNames(exp(best$par[d + seq_len(d)]), colnames(X)),
       sigma2 = r$sigma2, nugget = r$nugget, beta = r$beta,
       loglik = -0.5 * (r$value + n * (1 + log(2 * pi))), weights = r$weights)
}

#' @rdname tavo_sobol
#' @param x,object a `"tavo_sobol"` object.
#' @param digits the number of decimal places printed.
#' @export
print.tavo_sobol <- function(x, digits = 4, ...) {
  d <- length(x$first)
  cat(sprintf("Sobol indices of a kriging emulator's mean: %d points, %d input%s\n",
              nrow(x$X), d, if (d == 1) "" else "s"))
  others <- setdiff(names(x$q2_kernels), x$kernel)
  # near 1, Q2 is shown by its distance from 1, which is what matters
  q2 <- function(q) if (is.finite(q) && q > 0.999 && q < 1) sprintf("1 - %s", format(1 - q, digits = 2))
                    else format(round(q, digits))
  cat(sprintf("kernel %s, leave-one-out Q2 = %s%s\n", x$kernel, q2(x$q2),
              if (length(others)) sprintf(" (%s: %s)", others, q2(x$q2_kernels[[others]])) else ""))
  print(round(cbind(first = x$first, total = x$total), digits))
  if (!is.null(x$second) && d >= 2) {
    pairs <- utils::combn(d, 2)
    values <- x$second[t(pairs)]
    labels <- paste(names(x$first)[pairs[1, ]], names(x$first)[pairs[2, ]], sep = ":")
    cat("second order:\n")
    print(round(stats::setNames(values, labels), digits))
  }
  invisible(x)
}

#' @rdname tavo_sobol
#' @export
plot.tavo_sobol <- function(x, ...) {
  heights <- rbind(first = x$first, total = x$total)
  graphics::barplot(heights, beside = TRUE, ylim = c(0, max(1, heights)), ylab = "index",
                    legend.text = c("first order", "total"), main = "Sobol indices", ...)
  invisible(x)
}

#' @rdname tavo_sobol
#' @param newdata points at which to predict the emulator's mean: a matrix or
#'   data frame with the columns of the design.
#' @export
predict.tavo_sobol <- function(object, newdata, ...) {
  X <- .sobol_design_new(newdata, object$X)
  K <- .Call(`_TAVO_anova_kernel_matrix`, .anova_kernel_code(object$kernel), object$range,
             object$weight, object$bounds[1, ], object$bounds[2, ], object$X, X)
  drop(object$beta + K %*% object$weights)
}

.sobol_design_new <- function(newdata, design) {
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (is.numeric(newdata) && is.null(dim(newdata)) && ncol(design) == 1)
    newdata <- matrix(newdata, ncol = 1)
  if (!(is.matrix(newdata) && is.numeric(newdata) && ncol(newdata) == ncol(design)))
    .fail("predict()", "newdata must be a numeric matrix or data frame of ", ncol(design),
                       " columns, one per input")
  storage.mode(newdata) <- "double"
  newdata
}
