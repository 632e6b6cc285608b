# Work spread over future workers, progress through progressr, and the memory
# check made before a prediction allocates anything large.
#
# The future framework is optional (Suggests): without future.apply, or with
# the sequential plan, the blocks run with lapply() in this session. Either
# way the results are the same, in the same order.

# lapply(tasks, fun, ...) on the workers of the current future::plan(), with
# one progressr step per task. A task that fails stops the whole call with
# the error of the first failed task (in task order), named by `label(i)`;
# nothing is returned until every task has succeeded, so no result is ever
# half-written.
.map_tasks <- function(tasks, fun, ..., label = function(i) sprintf("block %d", i),
                       what = "blocks") {
  n <- length(tasks)
  step <- .progress_steps(n, what)
  indices <- seq_len(n)
  args <- list(...)
  if (n > 1L && .use_future()) {
    results <- .future_tasks(tasks, fun, step, args, what)
  } else {
    results <- lapply(indices, function(i) .run_task(i, tasks[[i]], fun, step, args))
  }
  failed <- which(vapply(results, inherits, logical(1), "tavo_task_failure"))
  if (length(failed)) {
    first <- failed[1]
    .fail(NULL, sprintf("%s failed: %s", label(first), results[[first]]$message))
  }
  results
}

# One future per task, launched as workers come free. An interrupt stops the
# tasks that are running (each worker on this machine gets an interrupt of
# its own) and waits for their workers to come back, so that no worker goes
# on computing an abandoned task and the next call finds them free; the
# interrupt then goes on as usual.
.future_tasks <- function(tasks, fun, step, args, what) {
  futures <- list()
  withCallingHandlers(
    tryCatch({
      for (i in seq_along(tasks)) {
        # quoted: `task` exists only among the future's globals
        futures[[i]] <- future::future(
          quote(.run_task(i, task, fun, step, args, worker = TRUE)), substitute = FALSE,
          globals = list(.run_task = .run_task, i = i, task = tasks[[i]], fun = fun, step = step,
                         args = args),
          packages = "TAVO", seed = NULL, lazy = FALSE)
      }
      future::value(futures)
    }, error = function(e) {
      if (.worker_start_failure(e)) {
        .fail(NULL, sprintf(paste0("the workers of the future plan could not be started for the %s (%s); ",
                                   "check the workers and the Rscript of future::plan(), or compute ",
                                   "in this session with future::plan(\"sequential\")"), what,
                            conditionMessage(e)))
      }
      .fail(NULL, sprintf("a worker failed while computing the %s: %s", what, conditionMessage(e)))
    }),
    interrupt = function(i) .stop_futures(futures))
}

# Interrupts the running futures whose workers are processes on this machine,
# then collects every launched future (their values dropped), waiting at most
# `patience` seconds.
.stop_futures <- function(futures, patience = 30) {
  running <- Filter(function(f) !is.null(f) && !isTRUE(tryCatch(future::resolved(f),
                                                                error = function(e) TRUE)),
                    futures)
  local_hosts <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  for (f in running) {
    pid <- tryCatch({
      node <- f$workers[[f$node]]
      if (node$host %in% local_hosts) node$session_info$process$pid else NULL
    }, error = function(e) NULL)
    if (is.numeric(pid) && length(pid) == 1L && !is.na(pid) && pid != Sys.getpid()) {
      tools::pskill(pid, tools::SIGINT)
    }
  }
  deadline <- Sys.time() + patience
  done <- function(f) isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
  for (f in Filter(Negate(is.null), futures)) {
    while (!done(f) && Sys.time() < deadline) Sys.sleep(0.02)
    if (done(f)) tryCatch(future::result(f), error = function(e) NULL)
  }
  invisible()
}

# An error of the future framework that says its workers never started: the
# command launching them failed (system()'s "cmdError"), or parallelly could
# not launch or connect to them.
.worker_start_failure <- function(e) {
  inherits(e, "cmdError") ||
    grepl("Failed to launch|Cluster setup failed|Failed to create the cluster", conditionMessage(e))
}

# The number of tasks to cut `n` items into: one in this session, a few per
# worker under a future plan (so that a slow worker does not hold the rest).
.task_count <- function(n) {
  if (n < 2L || !.use_future()) return(1L)
  as.integer(min(n, 4L * max(1L, future::nbrOfWorkers())))
}

# What runs on a worker: defined at the top level of the package, so that
# only its arguments travel (a closure would carry the frame it was made in).
# On a worker an interrupt (sent by .stop_futures()) ends the task with a
# value, so that the future resolves and its worker is free again.
.run_task <- function(i, task, fun, step, args, worker = FALSE) {
  if (worker) {
    value <- tryCatch(do.call(fun, c(list(task), args)), error = function(e) .task_failure(e),
                      interrupt = function(e) .task_failure(simpleError("interrupted")))
  } else {
    value <- tryCatch(do.call(fun, c(list(task), args)), error = function(e) .task_failure(e))
  }
  step()
  value
}

.task_failure <- function(e) {
  structure(list(message = conditionMessage(e)), class = "tavo_task_failure")
}

# The future plan is used when future.apply is installed and the plan is
# anything but sequential.
.use_future <- function() {
  requireNamespace("future.apply", quietly = TRUE) && requireNamespace("future", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

# A progressr progressor of n steps, or a function doing nothing without
# progressr. Silent unless the user has set progressr::handlers().
.progress_steps <- function(n, what, envir = parent.frame()) {
  if (n < 1L || !requireNamespace("progressr", quietly = TRUE)) return(function(...) invisible())
  progressr::progressor(steps = n, message = what, envir = envir)
}

# ---- memory ------------------------------------------------------------------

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

# The peak memory of a prediction at m cells of d coordinates and p trend
# columns from the n observations of `object`, in bytes: the results and
# their copies on the way to R, and either one block of the global system
# (the n x n factor when it is not cached yet, the n x block cross
# covariance and its solved copy) or the local systems of every thread.
.predict_memory <- function(object, m, d, p, block, se, local, nmax = Inf, threads = 1) {
  double <- 8
  n <- object$n
  out <- m * double * (if (se) 2 else 1) * 3  # C++ result, R vectors, the output object
  cells <- m * (d + p) * double
  if (local) {
    # maxdist alone bounds no neighbourhood in advance: its systems grow as met
    k <- if (is.finite(nmax)) min(nmax, n) else 0
    tree <- n * (d + 1) * double * 2
    return(out + cells + tree + threads * (k * k + k * (p + 4)) * double)
  }
  factor <- if (.system_cached(object)) 0 else 2 * n * n * double
  per_block <- min(block, m) * n * double * (if (se) 2 else 1)
  out + cells + factor + per_block
}

# The OpenMP threads a computation may use, for the memory estimate: the
# one thread setting.
.thread_count <- function() tavo_threads()

# Refuses a prediction that needs more memory than there is, before it
# allocates: the error gives the need and what to try.
.check_memory <- function(object, m, d, p, block, se, local, nmax = Inf, threads = 1) {
  need <- .predict_memory(object, m, d, p, block, se, local, nmax, threads)
  available <- .memory_available()
  if (is.na(available) || need <= available) return(invisible(need))
  hint <- if (local) {
    "try a smaller `nmax`, or predict fewer cells at a time"
  } else {
    fixed <- .predict_memory(object, m, d, p, 0, se, FALSE)
    per_cell <- object$n * 8 * (if (se) 2 else 1)
    fits <- floor((available - fixed) / per_cell)
    if (fits >= 1) {
      sprintf("try a smaller `chunk` (%d cells or fewer) or local neighbourhoods (`nmax = 32`, say)",
              as.integer(min(fits, .Machine$integer.max)))
    } else {
      "try local neighbourhoods (`nmax = 32`, say), which never form the global covariance matrix"
    }
  }
  .fail(NULL, sprintf("the prediction needs about %s of memory, more than the %s available; %s",
                      .format_bytes(need), .format_bytes(available), hint))
}

# The peak memory of a global cross-validation of `fit` with the fold labels
# `fold`, in bytes: the factor when it is not cached, the trend's n x p
# terms, and either the columns of the factor's inverse that each thread
# forms (folds of one observation) or the whole inverse factor.
.cv_memory <- function(fit, fold, threads = 1) {
  double <- 8
  n <- as.numeric(fit$n)
  p <- ncol(fit$X)
  factor <- if (.system_cached(fit)) 0 else 2 * n * n * double
  singletons <- !anyDuplicated(fold)
  inverse <- if (singletons) threads * n * 64 * double else n * n * double
  out <- n * double * 12  # residuals, variances and the data frame returned
  factor + inverse + 3 * n * p * double + out
}

# Refuses a cross-validation beyond the memory available, before it
# allocates; local neighbourhoods are checked as predict() checks them.
.check_cv_memory <- function(fit, fold, local, nmax = Inf, threads = 1) {
  available <- .memory_available()
  if (local) {
    need <- .predict_memory(fit, fit$n, ncol(fit$points), ncol(fit$X), 0, TRUE, TRUE, nmax,
                            threads)
    hint <- "try a smaller `nmax`"
  } else {
    need <- .cv_memory(fit, fold, threads)
    hint <- paste("try local neighbourhoods (`nmax = 32`, say), which never form the global",
                  "covariance matrix")
  }
  if (is.na(available) || need <= available) return(invisible(need))
  .fail(NULL, sprintf("the cross-validation needs about %s of memory, more than the %s available; %s",
                      .format_bytes(need), .format_bytes(available), hint))
}
