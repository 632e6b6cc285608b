# A failed call leaves nothing behind and the next call works; no argument is
# ever run as code; nothing a user can pass or define crashes the session.

points <- matrix(c(0.2, 0.6))

test_that("a call or symbol passed as a kernel table or as integrals is data, never code", {
  hits <- local_tripwire()
  table <- data.frame(kernel = "exp_kernel")
  refused <- "Could not convert using R function: as.data.frame."
  cases <- list(
    list(quote(list_integrate_kernel(quote(.tavo_tripwire()), points)), refused),
    list(quote(list_integrate_kernel(as.name(".tavo_trip_symbol"), points)), refused),
    list(quote(Kanova(quote(.tavo_tripwire()(1)), list(), points)), refused),
    list(quote(Kanova(y ~ .tavo_tripwire(), list(), points)), refused),
    # as.data.frame() of a list would evaluate the calls that the list holds
    list(quote(list_integrate_kernel(list(quote(.tavo_tripwire()), 0, 1, 2), points)), refused),
    list(quote(Kanova(list(list(as.name(".tavo_trip_symbol"))), list(), points)), refused),
    list(quote(list_integrate_kernel(
      structure(list(quote(.tavo_tripwire()), 0, 1, 2), class = "data.frame", row.names = 1L),
      points)), "Not compatible with STRSXP: [type=language]."),
    list(quote(Kanova(table, quote(.tavo_tripwire(1, 2)), points)),
         "Not compatible with requested type: [type=symbol; target=double]."),
    list(quote(Kanova(table, as.name(".tavo_trip_symbol"), points)),
         "Kanova(): integrals needs 2 elements (the single integrals, then the double integrals), not 1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_identical(hits(), 0)

  # a list without code still converts as a data frame
  with_global_functions(list(tavo_kernel = function(x, y) x * y), {
    listed <- list(kernel = "tavo_kernel", lower = 0, upper = 1, nodes = 3)
    expect_identical(list_integrate_kernel(listed, points),
                     list_integrate_kernel(as.data.frame(listed), points))
  })
})

test_that("an R error while the failure's condition is built is passed on, not a crash", {
  skip_if_not_installed("callr")
  # Finding the caller's call evaluates sys.calls() by name from the global
  # environment; a masked one used to end the process with an uncaught C++
  # exception.
  outcome <- callr::r(function() {
    library(TAVO)
    assign("sys.calls", function() stop("masked sys.calls"), envir = globalenv())
    failed <- tryCatch(square_kernel("a", 1), error = conditionMessage)
    rm("sys.calls", envir = globalenv())
    list(failed = failed, error_after = tryCatch(square_kernel("a", 1), error = conditionMessage),
         value_after = square_kernel(3, 2))
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(outcome, list(
    failed = "masked sys.calls",
    error_after = "Not compatible with requested type: [type=character; target=double].",
    value_after = 18))
})

test_that("failed calls leave no R object behind, whatever failed", {
  m <- matrix(1, 1, 1)
  interrupt <- structure(list(), class = c("interrupt", "condition"))
  cases <- list(
    not_a_matrix = quote(Kov(1, m, sum, FALSE)),
    not_a_single_value = quote(exp_kernel(1:2, 1, 1)),
    not_a_function = quote(integrate_kernel(3, 0, 1, 2)),
    library_check = quote(linear_kernel(1:2, 1:3, 1)),
    callback_error = quote(Kov(m, m, function(a, b) stop("kernel broke"), FALSE)),
    callback_value = quote(integrate_kernel(function(a, b) list(1), 0, 1, 2)),
    returned_error = quote(integrate_kernel(function(a, b) simpleError("returned"), 0, 1, 2)),
    returned_interrupt = quote(integrate_kernel(function(a, b) interrupt, 0, 1, 2)),
    signalled_interrupt = quote(Kov(m, m, function(a, b) signalCondition(interrupt), TRUE)),
    nested_failure = quote(integrate_kernel(function(a, b) Kov(1, 1, sum, FALSE), 0, 1, 2)),
    as_data_frame = quote(Kanova(new.env(), list(), m)),
    unknown_kernel = quote(list_integrate_kernel(
      data.frame(k = "tavo_no_such_kernel", a = 0, b = 1, n = 2), m)),
    bad_column = quote(list_integrate_kernel(data.frame(k = "exp_kernel", a = "0", b = 1, n = 2), m)),
    bounds = quote(Kanova(data.frame(k = "exp_kernel"), list(matrix(1, 0, 0), 1), m))
  )
  for (name in names(cases)) {
    gained <- eval(bquote(cells_gained(.(cases[[name]]))))
    expect_lt(gained[["Ncells"]], 150, label = paste(name, "Ncells gained"))
    expect_lt(gained[["Vcells"]], 150, label = paste(name, "Vcells gained"))
  }
})

test_that("a kernel name that R cannot make a symbol of fails cleanly", {
  m <- matrix(1, 1, 1)
  empty <- data.frame(k = "", a = 0, b = 1, n = 2)
  overlong <- data.frame(k = strrep("k", 10001), a = 0, b = 1, n = 2)
  expect_error(list_integrate_kernel(empty, m),
               "Evaluation error: attempt to use zero-length variable name.", fixed = TRUE)
  expect_error(Kanova(overlong, list(m, 1), m),
               "Evaluation error: variable names are limited to 10000 bytes.", fixed = TRUE)
  skip_if_pending("name_outside_protection")
  expect_lt(cells_gained(list_integrate_kernel(empty, m))[["Ncells"]], 150)
  expect_lt(cells_gained(Kanova(overlong, list(m, 1), m))[["Ncells"]], 150)
})

test_that("a condition that is a call is not evaluated for its message", {
  skip_if_pending("condition_code")
  hits <- local_tripwire()
  code <- structure(quote(.tavo_tripwire()), class = c("error", "condition"))
  expect_error(integrate_kernel(function(a, b) code, 0, 1, 2), "Evaluation error: .", fixed = TRUE)
  expect_error(Kov(points, points, function(a, b) stop(code), FALSE), "Evaluation error: .",
               fixed = TRUE)
  expect_identical(hits(), 0)
})

test_that("an error message in bytes encoding leaves nothing behind, and is the call's error", {
  condition <- structure(list(message = bytes_string(), call = NULL), class = c("error", "condition"))
  kernels <- list(returns = function(a, b) condition, signals = function(a, b) stop(condition))
  for (kernel in kernels) {
    expect_lt(cells_gained(integrate_kernel(kernel, 0, 1, 2))[["Ncells"]], 150)
  }
  skip_if_pending("bytes_message")
  for (kernel in kernels) {
    e <- tryCatch(integrate_kernel(kernel, 0, 1, 2), error = identity)
    expect_identical(class(e), c("Rcpp::eval_error", "C++Error", "error", "condition"))
    expect_true(startsWith(conditionMessage(e), "Evaluation error: "))
  }
})

test_that("a random-number state that R cannot store fails the call, which keeps nothing", {
  withr::local_seed(1)
  lockBinding(".Random.seed", globalenv())
  withr::defer(unlockBinding(".Random.seed", globalenv()))
  m <- matrix(1, 10, 10)
  expect_error(Kov(m, m, function(a, b) 1, FALSE),
               "cannot change value of locked binding for '.Random.seed'", fixed = TRUE)
  expect_lt(cells_gained(Kov(m, m, function(a, b) 1, FALSE))[["Vcells"]], 150)
  # R signals that failure at once, so it also replaces a failure of the call
  expect_error(square_kernel("a", 1),
               "cannot change value of locked binding for '.Random.seed'", fixed = TRUE)
  expect_lt(cells_gained(integrate_kernel(function(a, b) stop("kernel broke"), 0, 1, 2))[["Ncells"]],
            150)
})

test_that("a call reads and stores R's random-number state: a missing one is made, a kernel's draws advance it", {
  withr::local_seed(3)
  rm(".Random.seed", envir = globalenv())
  expect_identical(square_kernel(3, 2), 18)
  expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  set.seed(3)
  Kov(matrix(1:2), matrix(1:2), function(a, b) runif(1), FALSE)
  after <- runif(1)
  set.seed(3)
  expect_identical(after, runif(5)[5])
})

test_that("a kernel table with corrupt compact row names is refused before any callback", {
  calls <- 0
  assign("counting_kernel", function(x, y) { calls <<- calls + 1; 1 }, envir = globalenv())
  on.exit(rm("counting_kernel", envir = globalenv()))
  table <- structure(list(k = "counting_kernel", a = 0, b = 1, n = 2), class = "data.frame",
                     row.names = c(NA_integer_, NA_integer_))
  expect_error(list_integrate_kernel(table, matrix(0, 1, 1)), "kernel_table has corrupt row names",
               fixed = TRUE)
  expect_error(Kanova(table, list(matrix(1), 1), matrix(0, 1, 1)),
               "kernel_table has corrupt row names", fixed = TRUE)
  expect_identical(calls, 0)
})

test_that("points without rows still need a column per kernel", {
  assign("one_kernel", function(x, y) 1, envir = globalenv())
  on.exit(rm("one_kernel", envir = globalenv()))
  table <- data.frame(k = c("one_kernel", "one_kernel"), a = 0, b = 1, n = 2)
  result <- list_integrate_kernel(table, matrix(0, 0, 2))
  expect_identical(dim(result$integral), c(0L, 2L))
  expect_equal(result$alpha, matrix(c(4, 4)))
  expect_arma_error(list_integrate_kernel(table, matrix(0, 0, 1)), "Mat::col(): index out of bounds")
})
