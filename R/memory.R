# The one memory rule: a job that allocates much estimates its bytes before it
# allocates and is refused when they exceed the memory available, with one
# message form. The estimates mirror what the compiled code allocates; they
# are counted in doubles, as the integer counts of cells or observations
# overflow when multiplied.

# Refuses a job of `bytes` beyond the memory available: "[fun: ]<job> needs
# about <bytes> of memory, more than the <available> available[; <hint>]".
# `hint` says what to try; a function of the bytes available where the advice
# depends on them. Returns the bytes, invisibly, when the job fits.
.check_memory <- function(bytes, job, hint = NULL, fun = NULL) {
  available <- .memory_available()
  if (is.na(available) || bytes <= available) return(invisible(bytes))
  if (is.function(hint)) hint <- hint(available)
  .fail(fun, sprintf("%s needs about %s of memory, more than the %s available%s", job,
                     .format_bytes(bytes), .format_bytes(available),
                     if (is.null(hint)) "" else paste0("; ", hint)))
}

# Bytes of memory available: the option tavo.memory_limit when set, else
# MemAvailable of /proc/meminfo (Linux), else NA (no check).
.memory_available <- function() {
  limit <- getOption("tavo.memory_limit")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
      shown <- if (is.character(limit) && length(limit) == 1L) paste0("\"", limit, "\"") else
        paste(deparse(limit), collapse = " ")
      .fail(NULL, sprintf(paste0("the option tavo.memory_limit must be one positive number of bytes, ",
                                 "such as 8e9, or NULL for the memory available; not %s"), shown))
    }
    return(as.numeric(limit))
  }
  if (file.exists("/proc/meminfo")) {
    info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
    line <- grep("^MemAvailable:", info, value = TRUE)
    if (length(line) == 1L) {
      kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
      if (!is.na(kb)) return(kb * 1024)
    }
  }
  NA_real_
}

.format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  # three figures, never in exponent form ("1000 bytes", not "1e+03 bytes")
  sprintf("%s %s", format(signif(bytes / 1024^power, 3), scientific = FALSE), units[power + 1])
}

# The OpenMP threads a computation may use, for the memory estimate: the
# one thread setting.
.thread_count <- function() tavo_threads()

# ---- predictions and cross-validations ----------------------------------------

# The peak memory of a prediction at m cells of d coordinates and p trend
# columns from the n observations of `object`, in bytes: the results and
# their copies on the way to R, and either one block of the global system
# (the n x n factor when it is not cached yet, the n x block cross
# covariance and its solved copy) or the local systems of every thread.
.predict_memory <- function(object, m, d, p, block, se, local, nmax = Inf, threads = 1) {
  double <- 8
  n <- as.numeric(object$n)
  m <- as.numeric(m)
  out <- m * double * (if (se) 2 else 1) * 3  # C++ result, R vectors, the output object
  cells <- m * (d + p) * double
  if (local) {
    # maxdist alone bounds no neighbourhood in advance: its systems grow as met
    k <- if (is.finite(nmax)) min(nmax, n) else 0
    tree <- n * (d + 1) * double * 2
    return(out + cells + tree + threads * (k * k + k * (p + 4)) * double +
             .local_gls_memory(object))
  }
  factor <- if (.system_cached(object)) 0 else 2 * n * n * double
  per_block <- min(block, m) * n * double * (if (se) 2 else 1)
  out + cells + factor + per_block
}

# What to try when a prediction is refused: for the global system, the
# largest `chunk` that fits in the memory `available`, if any does.
.predict_memory_hint <- function(object, m, d, p, se, local) {
  if (local) return("try a smaller `nmax`, or predict fewer cells at a time")
  function(available) {
    fixed <- .predict_memory(object, m, d, p, 0, se, FALSE)
    per_cell <- as.numeric(object$n) * 8 * (if (se) 2 else 1)
    fits <- floor((available - fixed) / per_cell)
    if (fits >= 1) {
      sprintf("try a smaller `chunk` (%d cells or fewer) or local neighbourhoods (`nmax = 32`, say)",
              as.integer(min(fits, .Machine$integer.max)))
    } else {
      "try local neighbourhoods (`nmax = 32`, say), which never form the global covariance matrix"
    }
  }
}

# The peak memory of a cross-validation of `fit` with the fold labels `fold`,
# in bytes. Local neighbourhoods take what a prediction at every observation
# takes. A global one takes the factor when it is not cached, the trend's
# n x p terms, and either the columns of the factor's inverse that each
# thread forms (folds of one observation) or the whole inverse factor.
.cv_memory <- function(fit, fold, local, nmax = Inf, threads = 1) {
  if (local) {
    return(.predict_memory(fit, fit$n, ncol(fit$points), ncol(fit$X), 0, TRUE, TRUE, nmax,
                           threads))
  }
  double <- 8
  n <- as.numeric(fit$n)
  p <- ncol(fit$X)
  factor <- if (.system_cached(fit)) 0 else 2 * n * n * double
  singletons <- !anyDuplicated(fold)
  inverse <- if (singletons) threads * n * 64 * double else n * n * double
  out <- n * double * 12  # residuals, variances and the data frame returned
  factor + inverse + 3 * n * p * double + out
}
