# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed" (counting expectations); the exit status is
# non-zero when anything failed. An argument names another directory of test
# files to run.
#
# At a terminal the progress line of each file is animated in place; into a
# file or a pipe each file gets one line when it is done, without a spinner.
library(testthat)
library(TAVO)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
reporter <- if (isatty(stdout())) {
  ProgressReporter$new(show_praise = FALSE)
} else {
  ProgressReporter$new(show_praise = FALSE, update_interval = Inf)
}
results <- as.data.frame(test_dir(dir, package = "TAVO", load_package = "installed",
                                  reporter = reporter, stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
