# Work spread over future workers and progress through progressr.
#
# The future framework is optional (Suggests): without future.apply, or with
# the sequential plan, the blocks run with lapply() in this session. Either
# way the results are the same, in the same order.

# lapply(tasks, fun, ...) on the workers of the current future::plan(), with
# one progressr step per task. Under a plan even a single task goes to a
# worker: the plan says where the work is done (a host or a scheduler's node
# with the memory), not only how it is shared. A task that fails stops the
# whole call with the error of the first failed task (in task order), named
# by `label(i)` (or its message alone for `label = NULL`, when the message
# names its place itself); nothing is returned until every task has
# succeeded, so no result is ever half-written.
.map_tasks <- function(tasks, fun, ..., label = function(i) sprintf("block %d", i),
                       what = "blocks") {
  n <- length(tasks)
  step <- .progress_steps(n, what)
  indices <- seq_len(n)
  args <- list(...)
  if (n > 0L && .use_future()) {
    results <- .future_tasks(tasks, fun, step, args, what)
  } else {
    results <- lapply(indices, function(i) .run_task(i, tasks[[i]], fun, step, args))
  }
  failed <- which(vapply(results, inherits, logical(1), "tavo_task_failure"))
  if (length(failed)) {
    first <- failed[1]
    if (is.null(label)) .fail(NULL, results[[first]]$message)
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
.task_count <- function(n, per_worker = 4L) {
  if (n < 2L || !.use_future()) return(1L)
  as.integer(min(n, per_worker * max(1L, future::nbrOfWorkers())))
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

# ---- draws on the workers ------------------------------------------------------------

# The draws of simulate() in blocks, one task each: `draw(block, input)`
# gives the m x block$count matrix of the draws block$first + 1, ...,
# block$first + block$count (or a list holding it as `draws`, with what else
# the method reports). `draw` is a function of the package's top level, so
# that only a block and `input` travel to a worker. Every random number is
# keyed by the seed's four words and the index of its draw (of its pair of
# draws, of its lattice column), never by the block, so the blocks, however
# many and wherever computed, give the draws of one session. The blocks
# start at multiples of `multiple` (draws that share a path or a transform
# in pairs). In this session there are about 20 blocks (steps of progress and
# of interrupts); under a plan `per_worker` per worker (one where `input`
# is large beside a block's work, so that it travels once per worker).
# Returns the draws and each block's value.
.draw_tasks <- function(m, nsim, draw, input, multiple = 1L, per_worker = 4L) {
  blocks <- .draw_block_list(nsim, multiple, .use_future(), per_worker)
  parts <- .map_tasks(blocks, draw, input = input, what = "simulated draws", label = NULL)
  values <- matrix(0, m, nsim)
  for (b in seq_along(blocks)) {
    part <- parts[[b]]
    values[, blocks[[b]]$first + seq_len(blocks[[b]]$count)] <- if (is.list(part)) part$draws else part
  }
  list(values = values, parts = parts)
}

.draw_block_list <- function(nsim, multiple, workers, per_worker = 4L) {
  units <- ceiling(nsim / multiple)
  size <- if (workers) ceiling(units / .task_count(units, per_worker)) * multiple else
    ceiling(max(1L, ceiling(nsim / 20)) / multiple) * multiple
  starts <- seq(0L, nsim - 1L, by = size)
  lapply(starts, function(first) list(first = first, count = min(size, nsim - first)))
}

.exact_draw_task <- function(block, input) {
  .simulation_call(.Call(`_TAVO_simulate_exact_draws`, input$mean, input$upper, input$key,
                         as.double(block$first), as.double(block$count)))
}

.local_draw_task <- function(block, input) {
  .simulation_call(.Call(`_TAVO_simulate_local`, input$params, input$data_points, input$values,
                         input$X, input$mean, input$points, input$trend, input$cell_mean,
                         input$nmax, input$conditional, input$noise_free, input$key,
                         as.double(block$first), as.double(block$count), input$factor))
}

# Unconditional lattice draws (in space, or in space and time), with the
# values at the data sites that their conditioning kriges afterwards.
.circulant_draw_task <- function(block, input) {
  part <- .simulation_call(.lattice_draws(input$params, input$lattice, input$sites, input$noise_free,
                                          input$key, block$first, block$count))
  repeats <- input$repeats
  if (nrow(repeats)) part$cells[repeats[, 2], ] <- part$cells[repeats[, 1], ]
  list(draws = if (input$conditional) part$cells else part$cells + input$cell_mean,
       at_data = part$data, columns = block$first + seq_len(block$count), clipped = part$clipped)
}

# ---- cokriging on the workers --------------------------------------------------------

# Cokriging at the rows of `points` (trends: each variable's trend rows
# there) on the workers of a plan: in chunks of `chunk` points, each point
# independent of the others in its chunk, so the numbers are those of this
# session. The pieces go to a few tasks per worker, each task sent the
# fit once (for global cokriging with the factor of the observations'
# covariance, computed once here). Returns one list(pred, variance) per
# task, in the points' order.
.cokrige_tasks <- function(object, points, trends, chunk, nmax, variances) {
  m <- nrow(points)
  if (m == 0L) return(list())
  local <- is.finite(nmax)
  piece <- (seq_len(m) - 1L) %/% chunk + 1L
  pieces <- piece[m]
  task <- ceiling(seq_len(pieces) * .task_count(pieces) / pieces)
  parts <- lapply(unname(split(seq_len(m), task[piece])), function(i) {
    list(points = points[i, , drop = FALSE], trends = lapply(trends, function(X) X[i, , drop = FALSE]),
         piece = piece[i])
  })
  .map_tasks(parts, .cokrige_task, fit = .cokriging_fit(object, global = !local), nmax = nmax,
             variances = variances, what = "cokriging blocks", label = NULL)
}

.cokrige_task <- function(part, fit, nmax, variances) {
  system <- if (!is.finite(nmax)) .cokriging_system(fit)
  pieces <- lapply(split(seq_len(nrow(part$points)), part$piece), function(i) {
    points <- part$points[i, , drop = FALSE]
    trends <- lapply(part$trends, function(X) X[i, , drop = FALSE])
    if (is.null(system)) return(.cokrige_local(fit, points, trends, nmax))
    .cokrige_cells(fit, system, points, trends, variances)
  })
  list(pred = do.call(rbind, lapply(pieces, `[[`, "pred")),
       variance = do.call(rbind, lapply(pieces, `[[`, "variance")))
}

# The fit of several variables with what cokriging reads: the observations
# without their formulas' terms (whose environments would travel too), and
# for global cokriging the factor of their covariance, computed here once.
.cokriging_fit <- function(object, global) {
  md <- object$data
  cache <- new.env(parent = emptyenv())
  if (global) cache$system <- .cokriging_system(object)
  list(data = md[c("y", "var", "site", "points", "X")], lmc = object$lmc,
       variables = object$variables, mean = object$mean, n = object$n, cache = cache)
}
