# Faults that the hardening tests show in source files being mended elsewhere.
# A test that shows one of them is skipped while it is listed here; remove the
# entry together with the fix.
pending_faults <- character()

skip_if_pending <- function(fault) {
  if (fault %in% names(pending_faults)) skip(paste("pending fix:", pending_faults[[fault]]))
}

# The R memory cells (Ncells, Vcells) that `code` leaves in use when it runs
# `times` times, its errors and interrupts ignored and the linear-algebra
# library's messages kept off the console. A call that leaks even one cell
# gains `times` of them. R allocates a few things once, on first use, so the
# runs are measured in two windows and the smaller gain counts.
cells_gained <- function(code, times = 250) {
  code <- substitute(code)
  env <- parent.frame()
  console <- file(nullfile(), open = "w")
  sink(console, type = "message")
  on.exit({
    sink(type = "message")
    close(console)
  })
  window <- function() {
    before <- gc()[, 1]
    for (i in seq_len(times)) {
      tryCatch(eval(code, env), error = function(e) NULL, interrupt = function(i) NULL)
    }
    gc()[, 1] - before
  }
  pmin(window(), window())
}

# A function `.tavo_tripwire()` and an active binding `.tavo_trip_symbol` in the
# global environment, where R resolves the names of a call it evaluates; the
# value returned counts how often either ran. Both go when the test ends.
local_tripwire <- function(env = parent.frame()) {
  hits <- 0
  trip <- function(...) {
    hits <<- hits + 1
    1
  }
  assign(".tavo_tripwire", trip, envir = globalenv())
  makeActiveBinding(".tavo_trip_symbol", trip, globalenv())
  withr::defer(rm(list = c(".tavo_tripwire", ".tavo_trip_symbol"), envir = globalenv()),
               envir = env)
  function() hits
}

bytes_string <- function(text = "caf\xe9") {
  Encoding(text) <- "bytes"
  text
}
