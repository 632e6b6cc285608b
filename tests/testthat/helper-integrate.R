# Kernel tables name their kernels, and names are looked up from the global
# environment: `with_global_functions()` binds the functions there while
# `code` runs and removes them afterwards.
with_global_functions <- function(functions, code) {
  list2env(functions, globalenv())
  on.exit(rm(list = names(functions), envir = globalenv()))
  code
}

# A kernel of two numbers that records every call (the recorder of
# helper-callbacks.R); `calls()` gives the arguments, one call per row.
recording_kernel <- function(value = function(x, y) x + 10 * y) {
  rec <- recorder(value)
  list(kernel = rec$kernel, calls = function() unname(rec$calls()), count = rec$count)
}

# A kernel that signals an interrupt, as a user pressing Ctrl-C would.
# It waits in R's evaluator rather than in Sys.sleep(), whose select() can
# leave R's own SIGINT handler stale when the signal arrives inside it.
interrupting_kernel <- function(x, y) {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  deadline <- proc.time()[["elapsed"]] + 5
  while (proc.time()[["elapsed"]] < deadline) NULL
  1
}

catch_interrupt <- function(code) tryCatch(code, interrupt = function(e) "interrupted")

# Armadillo writes its failures to the error console before raising them;
# keep that out of the test output.
silently <- function(code) {
  utils::capture.output(value <- code, type = "message")
  value
}
