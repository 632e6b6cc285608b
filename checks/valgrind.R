# Every entry point on its main and failure paths, then a round of random
# calls from the fuzz test's pool, for running under valgrind (make
# check-valgrind). Run from the package root.
suppressPackageStartupMessages(library(TAVO))
source("checks/entry-paths.R")
source("tests/testthat/helper-hardening.R")
source("tests/testthat/fuzz-driver.R")
define_path_functions()
results <- run_entry_paths(entry_paths(names(pending_faults)))
cat(sprintf("entry paths: %d calls\n", length(results)))

seed <- as.integer(Sys.getenv("TAVO_FUZZ_SEED", "20240607"))
calls <- as.integer(Sys.getenv("TAVO_FUZZ_CALLS", "1500"))
figures <- fuzz_entry_points(seed, rounds = 1, calls_per_round = calls, sweep = FALSE,
                             pending = names(pending_faults), time_limit = 2)
print(colSums(figures$outcomes))
stopifnot(length(figures$evaluated) == 0, length(figures$broken) == 0)
cat(sprintf("fuzz: %d random calls, seed %d\n", sum(figures$outcomes), seed))
cat("valgrind script completed\n")
