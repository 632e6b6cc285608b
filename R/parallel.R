# Work spread over future workers and progress through progressr.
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
      # a worker that died (or lost its connection) fails every later call
      # under the same plan, until the plan starts new workers
      .fail(NULL, sprintf("a worker failed while computing the %s: %s%s", what, conditionMessage(e),
                          if (inherits(e, "FutureError")) {
                            paste0("; a worker that has stopped fails every later call under this ",
                                   "plan: set the plan again to start new workers (such as ",
                                   "future::plan(future::multisession)), or compute in this session ",
                                   "with future::plan(\"sequential\")")
                          } else ""))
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
