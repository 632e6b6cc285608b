# Every entry point, called with R objects of every kind, must return or raise
# an R error: never crash the session, never leak, never run its arguments as
# code, and leave the next call working. The calls run in a child R process so
# that a crash fails this test instead of ending the test run.
#
# The seed is drawn afresh each run and printed; set TAVO_FUZZ_SEED to replay
# it. TAVO_FUZZ_ROUNDS sets the number of rounds of random calls.

test_that("no entry point crashes, leaks or evaluates its arguments, whatever it is given", {
  skip_if_not_installed("callr")
  seed <- as.integer(Sys.getenv("TAVO_FUZZ_SEED", sample.int(.Machine$integer.max, 1)))
  rounds <- as.integer(Sys.getenv("TAVO_FUZZ_ROUNDS", "5"))
  replay <- sprintf("fuzz seed %d (replay with TAVO_FUZZ_SEED=%d)", seed, seed)
  message(replay)
  child_errors <- tempfile("fuzz-stderr")
  on.exit(unlink(child_errors))

  figures <- tryCatch(
    callr::r(function(driver, seed, rounds) {
      source(driver)
      fuzz_entry_points(seed, rounds = rounds)
    }, args = list(normalizePath(test_path("fuzz-driver.R")), seed, rounds),
    libpath = c(dirname(system.file(package = "TAVO")), .libPaths()), stderr = child_errors),
    error = function(e) {
      log <- if (file.exists(child_errors)) readLines(child_errors, warn = FALSE) else character(0)
      log <- log[!grepl("^(error: .*)?$", log)]  # the linear-algebra library's own messages
      stop(replay, ": the child R process failed: ", conditionMessage(e), "\n",
           paste(tail(log, 20), collapse = "\n"), call. = FALSE)
    })

  outcomes <- colSums(figures$outcomes)
  expect_equal(sum(outcomes), figures$swept + rounds * 600, info = replay)
  # every entry point was reached, and returned for some arguments
  expect_true(all(rowSums(figures$outcomes) > 0), info = replay)
  expect_gt(outcomes[["value"]], 0)
  evaluated <- figures$evaluated
  if ("condition_code" %in% names(pending_faults)) {
    # a callback's own condition objects; test-hardening.R shows that fault
    evaluated <- evaluated[!grepl("evaluated ((returned|signalled) condition(, )?)+$", evaluated)]
  }
  expect_identical(evaluated, character(0), info = replay)
  expect_identical(figures$broken, character(0), info = replay)

  # Memory in use after the first sweep and after each round of random calls:
  # leaking on a path that the calls take often shows as steady growth.
  memory <- figures$memory
  growth <- memory[nrow(memory), ] - memory[1, ]
  expect_lt(growth$ncells, 2000, label = paste("R cells gained,", replay))
  expect_lt(growth$vcells, 50000, label = paste("R vector cells gained,", replay))
  expect_lt(growth$rss_mb, 16, label = paste("resident MB gained,", replay))

  imbalance <- grep("stack imbalance", readLines(child_errors, warn = FALSE), value = TRUE)
  expect_identical(imbalance, character(0), info = replay)
})
