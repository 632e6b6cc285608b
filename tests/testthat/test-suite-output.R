# A test run reads as passing: the lines that the matrix library prints to
# R's error console when a test provokes one of its failures are captured in
# that test (expect_arma_error(), silently()), and none reaches the output of
# tests/run-tests.R. A small suite, run as `make test` runs the whole one, in
# a child process, shows it: one file captures its lines, another leaves one
# out, and only that one is seen.

test_that("error-console lines provoked by a test stay inside it", {
  runner <- test_path("..", "run-tests.R")
  skip_if_not(file.exists(runner), "tests/run-tests.R is not part of the built package")
  skip_if_not_installed("callr")
  suite <- withr::local_tempdir("suite")
  file.copy(list.files(test_path(), "^helper-.*[.]R$", full.names = TRUE), suite)
  writeLines(c(
    'test_that("captured", {',
    '  expect_arma_error(Tavo(matrix(1, 2), matrix(1, 2, 2), matrix(1, 2), matrix(0, 0, 0),',
    '                         matrix(0, 0, 0), "simple", "inv"), "inv(): matrix seems singular")',
    '  expect_error(silently(Tavoidx(1, 2, matrix(0, 1, 1), array(1, c(1, 1, 1)))),',
    '               "Cube::slice(): index out of bounds", fixed = TRUE)',
    '})'), file.path(suite, "test-captured.R"))
  writeLines(c(
    'test_that("not captured", {',
    '  expect_error(linear_kernel(1:2, 1:3, 1), "as_scalar(): incompatible dimensions", fixed = TRUE)',
    '})'), file.path(suite, "test-leaking.R"))

  output <- withr::local_tempfile(fileext = ".txt")
  run <- callr::rscript(runner, cmdargs = suite, stdout = output, stderr = "2>&1",
                        libpath = c(dirname(system.file(package = "TAVO")), .libPaths()),
                        fail_on_status = FALSE, show = FALSE)
  lines <- readLines(output, warn = FALSE)
  expect_identical(run$status, 0L, info = paste(lines, collapse = "\n"))
  expect_identical(grep("error:", lines, value = TRUE),
                   "error: as_scalar(): incompatible dimensions")
  expect_identical(tail(lines, 1), "5 passed, 0 failed")
  # not at a terminal: no spinner, no carriage returns, one line per file
  expect_false(any(grepl("[\r\u2800-\u28ff]", lines)))
  expect_length(grep("| captured", lines, fixed = TRUE), 1)
})
