# How computations call R functions back, seen through Kov(): each callback
# gets two fresh one-row matrices, runs in the global environment, and its
# value is read as one double.

one_point <- matrix(0, 1, 1)
value_of <- function(value) Kov(one_point, one_point, function(x, y) value)

test_that("a callback's value is read as one double", {
  cases <- list(
    list(3.5, 3.5), list(TRUE, 1), list(FALSE, 0), list(2L, 2), list(NA, NA_real_),
    list(NA_integer_, NA_real_), list(NaN, NaN), list(as.raw(7), 7),
    list(complex(real = 2, imaginary = 0), 2), list(matrix(5, 1, 1), 5),
    list(c(named = 4), 4), list(structure(6, class = "classed"), 6))
  for (case in cases) {
    expect_identical(value_of(case[[1]]), matrix(case[[2]], 1, 1), info = deparse(case[[1]]))
  }
  # R's own coercion warns when it drops an imaginary part
  expect_warning(v <- value_of(2 + 3i), "imaginary parts discarded in coercion")
  expect_identical(v, matrix(2, 1, 1))
})

test_that("a value that is not one number ends the computation with its message", {
  cases <- list(
    list(NULL, "Expecting a single value: [extent=0]."),
    list(numeric(0), "Expecting a single value: [extent=0]."),
    list(1:3, "Expecting a single value: [extent=3]."),
    list("1", "Not compatible with requested type: [type=character; target=double]."),
    list(list(1), "Not compatible with requested type: [type=list; target=double]."),
    list(quote(x), "Not compatible with requested type: [type=symbol; target=double]."),
    list(mean, "Not compatible with requested type: [type=closure; target=double]."),
    # a condition that is not an error is an ordinary value (a list of two)
    list(simpleWarning("careful"), "Expecting a single value: [extent=2]."),
    # an error condition counts whether it was signalled or returned
    list(simpleError("returned, not signalled"), "Evaluation error: returned, not signalled."))
  for (case in cases) {
    expect_error(value_of(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("a returned interrupt condition ends the computation as an interrupt", {
  interrupt <- structure(list(), class = c("interrupt", "condition"))
  outcome <- tryCatch(value_of(interrupt), interrupt = function(e) class(e),
                      error = function(e) "error")
  expect_identical(outcome, c("interrupt", "condition"))
})

test_that("an interrupt during a callback comes back to R as an interrupt", {
  skip_on_os("windows")
  calls <- 0
  kernel <- function(x, y) {
    calls <<- calls + 1
    if (calls == 2) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(0.5)
    }
    1
  }
  outcome <- tryCatch(Kov(diag(3), diag(3), kernel), interrupt = function(e) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(calls, 2)
  expect_identical(Kov(diag(2), diag(2), function(x, y) 1), matrix(1, 2, 2))
})

test_that("a primitive is accepted as a callback", {
  X <- rbind(c(1, 7), c(3, 2))
  Y <- rbind(c(5, 0))
  expect_identical(Kov(X, Y, max), matrix(c(7, 5), 1))
})

test_that("a callback that is not a function is refused before any computation", {
  message <- "Cannot convert object to a function: [type=%s; target=CLOSXP, SPECIALSXP, or BUILTINSXP]."
  for (case in list(list(3, "double"), list("max", "character"), list(NULL, "NULL"),
                    list(list(max), "list"))) {
    expect_error(Kov(diag(2), diag(2), case[[1]]), sprintf(message, case[[2]]), fixed = TRUE)
  }
  # callbacks are converted last: a bad flag is reported first
  expect_error(Kov(diag(2), diag(2), 3, c(TRUE, FALSE)), "Expecting a single value: [extent=2].",
               fixed = TRUE)
})

test_that("points arrive as fresh one-row double matrices", {
  X <- rbind(c(1, 2, 3), c(4, 5, 6))
  Y <- matrix(1:2, 1)
  seen <- list()
  kernel <- function(x, y) {
    seen[[length(seen) + 1]] <<- list(x, y)
    x[] <- 99     # a callback's changes stay its own
    x[, 1:2, drop = FALSE] %*% t(y)   # a 1 x 1 matrix is one number
  }
  K <- Kov(X, Y, kernel)
  expect_identical(seen, list(list(matrix(c(1, 2, 3), 1), matrix(c(1, 2), 1)),
                              list(matrix(c(4, 5, 6), 1), matrix(c(1, 2), 1))))
  expect_identical(attributes(seen[[1]][[1]]), list(dim = c(1L, 3L)))
  expect_identical(K, matrix(c(99 * 3, 99 * 3), 1))
  expect_identical(X, rbind(c(1, 2, 3), c(4, 5, 6)))
})

test_that("callbacks run in the global environment", {
  caller <- NULL
  kernel <- function(x, y) {
    caller <<- parent.frame()
    1
  }
  Kov(one_point, one_point, kernel)
  expect_identical(caller, globalenv())
})

test_that("an R error is reported as an evaluation error with the wrapper's call", {
  calls <- 0
  kernel <- function(x, y) {
    calls <<- calls + 1
    if (calls == 5) stop("bad point")
    1
  }
  e <- tryCatch(Kov(diag(3), diag(3), kernel), error = identity)
  expect_identical(conditionMessage(e), "Evaluation error: bad point.")
  expect_identical(class(e), c("Rcpp::eval_error", "C++Error", "error", "condition"))
  expect_identical(conditionCall(e), quote(Kov(diag(3), diag(3), kernel)))
  expect_identical(calls, 5)

  # other failures carry the call too
  e <- tryCatch(cumulative_variogram(matrix(1), matrix(1), function(x, y) "far"), error = identity)
  expect_identical(tail(class(e), 2), c("error", "condition"))
  expect_identical(conditionCall(e), quote(cumulative_variogram(matrix(1), matrix(1), function(x, y) "far")))

  # and the next call works normally
  expect_identical(Kov(diag(2), diag(2), function(x, y) 1), matrix(1, 2, 2))
})

test_that("warnings pass through and the computation goes on", {
  kernel <- function(x, y) {
    warning("careful")
    2
  }
  warnings <- 0
  K <- withCallingHandlers(Kov(diag(2), diag(2), kernel), warning = function(w) {
    expect_identical(conditionMessage(w), "careful")
    warnings <<- warnings + 1
    invokeRestart("muffleWarning")
  })
  expect_identical(K, matrix(2, 2, 2))
  expect_identical(warnings, 4)
})

test_that("a callback may call entry points again", {
  inner <- function(a, b) sum(a * b)
  kernel <- function(x, y) Kov(x, y, inner)[1, 1] + gaussian_kernel(0, 1, 1)
  expect_identical(Kov(diag(2), diag(2), kernel), diag(2) + 1)

  distance <- function(x, y) cumulative_variogram(matrix(0), x, function(a, b) sum(abs(a - y)))$distance[1]
  expect_identical(Kov(diag(2), diag(2), distance), matrix(c(0, 2, 2, 0), 2))

  # a nested failure caught inside the callback leaves the outer computation going
  failing <- function(x, y) Kov(x, y, function(a, b) stop("inner"))
  caught <- function(x, y) tryCatch(failing(x, y), error = function(e) -1)
  expect_identical(Kov(diag(2), diag(2), caught), matrix(-1, 2, 2))
  # uncaught, it ends the outer one
  expect_error(Kov(diag(2), diag(2), failing), "Evaluation error: Evaluation error: inner..",
               fixed = TRUE)
})

test_that("the garbage collector may run during any callback", {
  kernel <- function(x, y) {
    gc()
    sum(x * y)
  }
  X <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  expect_identical(Kov(X, X, kernel, TRUE), X %*% t(X))
  v <- cumulative_variogram(matrix(1:3), X, function(x, y) {
    gc()
    sum(abs(x - y))
  })
  expect_identical(v$distance, matrix(c(0, 2, 4, 0, 2, 0)))
})

test_that("a jump out of a callback leaves the package working", {
  calls <- 0
  kernel <- function(x, y) {
    calls <<- calls + 1
    if (calls == 3) invokeRestart("give_up", "gave up")
    1
  }
  expect_identical(withRestarts(Kov(diag(3), diag(3), kernel), give_up = function(v) v), "gave up")
  expect_identical(calls, 3)
  # a jump through a nested computation
  nested <- function(x, y) Kov(x, y, function(a, b) invokeRestart("give_up", "from inside"))
  expect_identical(withRestarts(Kov(diag(2), diag(2), nested), give_up = function(v) v),
                   "from inside")
  expect_identical(callCC(function(k) Kov(diag(2), diag(2), function(x, y) k("escaped"))), "escaped")
  expect_identical(Kov(diag(2), diag(2), function(x, y) 1), matrix(1, 2, 2))
})

test_that("failed calls leave nothing behind", {
  kernels <- list(function(x, y) stop("no"), function(x, y) 1:2, function(x, y) simpleError("r"),
                  function(x, y) invokeRestart("out"), function(x, y) "1")
  run_all <- function() {
    for (kernel in kernels) {
      withRestarts(tryCatch(Kov(diag(2), diag(2), kernel), error = identity), out = function() NULL)
    }
    tryCatch(Kov(matrix(0, 0, 1), diag(2), max, TRUE), error = identity)
    tryCatch(cumulative_variogram(matrix(1), matrix(0, 0, 1), max), error = identity)
  }
  cells_in_use <- function() {
    gc()
    gc()[1, 1]
  }
  console <- file(nullfile(), "w")
  sink(console, type = "message")   # Armadillo's own lines about its errors
  run_all()
  before <- cells_in_use()
  for (i in 1:300) run_all()
  after <- cells_in_use()
  sink(type = "message")
  close(console)
  # a single cell kept per failed call would be 2100
  expect_lt(after - before, 300)
})

test_that("callbacks survive a garbage collection at every allocation", {
  # Compiling the kernels under torture would take minutes
  jit <- compiler::enableJIT(0)
  on.exit({
    gctorture(FALSE)
    compiler::enableJIT(jit)
  })
  gctorture(TRUE)
  K <- Kov(diag(2), diag(2), function(x, y) sum(x * y), TRUE)
  v <- cumulative_variogram(matrix(c(1, 3)), matrix(c(0, 2)), function(x, y) abs(x - y)[1])
  error <- tryCatch(Kov(diag(2), diag(2), function(x, y) stop("bad")), error = conditionMessage)
  returned <- tryCatch(value_of(simpleError("returned")), error = conditionMessage)
  extent <- tryCatch(value_of(1:2), error = conditionMessage)
  gctorture(FALSE)
  expect_identical(K, diag(2))
  expect_identical(v$variogram, matrix(c(0, 0, 2 / 3)))
  expect_identical(error, "Evaluation error: bad.")
  expect_identical(returned, "Evaluation error: returned.")
  expect_identical(extent, "Expecting a single value: [extent=2].")
})

test_that("an interrupt met while interrupts are suspended never passes for a result", {
  skip_if_not_installed("callr")
  # In a child process: R delivers the suspended interrupt later, at a moment
  # that depends on how R runs, so either sign of it is accepted.
  outcome <- callr::r(function() {
    library(TAVO)
    X <- matrix(1:4, 2)
    interrupt <- structure(list(), class = c("interrupt", "condition"))
    value <- "no value"
    seen <- character()
    tryCatch({
      tryCatch(value <- suspendInterrupts(Kov(X, X, function(a, b) interrupt)),
               error = function(e) seen <<- c(seen, conditionMessage(e)))
      Sys.sleep(0.05)
    }, interrupt = function(e) seen <<- c(seen, "interrupt"))
    list(value = value, seen = seen)
  }, libpath = .libPaths())
  expect_identical(outcome$value, "no value")
  expect_true(length(outcome$seen) > 0)
  expect_true(all(outcome$seen %in% c("the computation was interrupted", "interrupt")))
})
