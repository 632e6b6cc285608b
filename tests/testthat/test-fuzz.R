# Every entry point, called with R objects of every kind, must return or raise
# an R error: never crash the session, never leak, never run its arguments as
# code, and leave the next call working. The calls run in a child R process so
# that a crash fails this test instead of ending the test run.
#
# The seed is fixed, so that a failure comes back on the next run, and printed;
# TAVO_FUZZ_SEED chooses another (`make fuzz` takes one from the clock).
# TAVO_FUZZ_ROUNDS sets the number of rounds of random calls. The pool leaves
# out the entries of faults listed in `pending_faults`.

test_that("no entry point crashes, leaks or evaluates its arguments, whatever it is given", {
  skip_if_not_installed("callr")
  seed <- as.integer(Sys.getenv("TAVO_FUZZ_SEED", "20261221"))
  rounds <- as.integer(Sys.getenv("TAVO_FUZZ_ROUNDS", "5"))
  replay <- sprintf("fuzz seed %d (replay with TAVO_FUZZ_SEED=%d)", seed, seed)
  message(replay)
  child_errors <- tempfile("fuzz-stderr")
  withr::defer(unlink(child_errors))

  figures <- tryCatch(
    callr::r(function(driver, seed, rounds, pending) {
      source(driver)
      fuzz_entry_points(seed, rounds = rounds, pending = pending)
    }, args = list(normalizePath(test_path("fuzz-driver.R")), seed, rounds, names(pending_faults)),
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
  expect_identical(figures$evaluated, character(0), info = replay)
  expect_identical(figures$broken, character(0), info = replay)

  # Memory in use after the first sweep and after each round of random calls:
  # leaking on a path that the calls take often shows as steady growth.
  memory <- figures$memory
  growth <- memory[nrow(memory), ] - memory[1, ]
  expect_lt(growth$ncells, 2000, label = paste("R cells gained,", replay))
  expect_lt(growth$vcells, 50000, label = paste("R vector cells gained,", replay))
  # AddressSanitizer keeps freed memory in quarantine, which the process's
  # resident size then includes.
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    expect_lt(growth$rss_mb, 16, label = paste("resident MB gained,", replay))
  }

  # R's warnings of an unbalanced protection stack, and the sanitizers' reports
  # when the package is built with them
  log <- readLines(child_errors, warn = FALSE)
  found <- grep("stack imbalance|runtime error:|ERROR: AddressSanitizer", log)
  reports <- vapply(found, function(i) paste(log[i:min(length(log), i + 8)], collapse = "\n"), "")
  expect_identical(reports, character(0), info = replay)
})

# The modelling layer: fits, copies and edited copies of them, new points
# with NA and Inf, CRS pairs and other classes, and arguments good and bad.
test_that("predict() and tavo_cv() return or refuse, whatever fit, copy, edit or new points", {
  skip_if_not_installed("callr")
  seed <- as.integer(Sys.getenv("TAVO_FUZZ_SEED", "20261221"))
  rounds <- as.integer(Sys.getenv("TAVO_FUZZ_ROUNDS", "5"))
  replay <- sprintf("fuzz seed %d (replay with TAVO_FUZZ_SEED=%d)", seed, seed)
  figures <- callr::r(function(driver, seed, calls, pending) {
    source(driver)
    fuzz_modelling(seed, calls = calls, pending = pending)
  }, args = list(normalizePath(test_path("fuzz-driver.R")), seed, 60 * rounds,
                 names(pending_faults)),
  libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_equal(sum(figures$outcomes), 60 * rounds, info = replay)
  expect_gt(figures$outcomes[["value"]], 0)
  expect_gt(figures$outcomes[["error"]], 0)
  expect_identical(figures$wrong, character(0), info = replay)
  expect_identical(figures$changed, character(0), info = replay)
})

test_that("an infinite coordinate or covariate in newdata gives no finite prediction", {
  skip_if_pending("inf_newdata")
  sites <- data.frame(x = c(0.1, 0.9, 0.5, 0.2), y = c(0.1, 0.2, 0.5, 0.8), z = c(1, 2, 1.5, 0.5))
  fit <- tavo_fit(z ~ x, sites, ~ x + y, fixed = c(sill = 1, range = 0.3, nugget = 0.1))
  for (cells in list(data.frame(x = c(0.3, Inf), y = 0.5), data.frame(x = 0.3, y = c(-Inf, 1)))) {
    value <- tryCatch(predict(fit, cells)$pred, error = function(e) NA_real_)
    expect_false(is.finite(value[2]))
  }
})
