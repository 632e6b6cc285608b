one <- function(x, y) 1

test_that("end nodes carry the full weight", {
  expect_identical(integrate_kernel(one, 0, 1, 3), 2.25)
  expect_identical(vector_integrate_kernel(one, c(0.2, 0.7), 0, 1, 3), matrix(1.5, 2, 1))
})

test_that("the kernel is called once per pair of nodes, first argument fastest", {
  # nodes: the expected nodes x_j; step: the weight of each.
  cases <- list(
    two_nodes = list(lower = 0, upper = 1, nodes = 2, x = c(0, 1), step = 1),
    fractional = list(lower = 0, upper = 1, nodes = 2.5, x = c(0, 1, 2) / 1.5, step = 1 / 1.5),
    reversed = list(lower = 1, upper = 0, nodes = 3, x = c(1, 0.5, 0), step = -0.5),
    empty_interval = list(lower = 0.3, upper = 0.3, nodes = 3, x = rep(0.3, 3), step = 0)
  )
  points <- c(5, 7)
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- case$x
    n <- length(x)
    k <- function(s, t) s + 10 * t

    double <- recording_kernel(k)
    value <- integrate_kernel(double$kernel, case$lower, case$upper, case$nodes)
    expect_equal(double$calls(), cbind(rep(x, n), rep(x, each = n)), info = name)
    expect_equal(value, sum(outer(x, x, k)) * case$step^2, info = name)

    single <- recording_kernel(k)
    values <- vector_integrate_kernel(single$kernel, points, case$lower, case$upper, case$nodes)
    expect_equal(single$calls(), cbind(rep(points, each = n), rep(x, 2)), info = name)
    expect_equal(values, matrix(c(sum(k(5, x)), sum(k(7, x))) * case$step), info = name)
  }
})

test_that("a reversed interval changes the sign of the single integrals only", {
  expect_identical(integrate_kernel(one, 1, 0, 3), 2.25)
  expect_identical(vector_integrate_kernel(one, 0.5, 1, 0, 3), matrix(-1.5))
})

test_that("one node gives one call at a node that is not a number", {
  double <- recording_kernel(one)
  expect_identical(integrate_kernel(double$kernel, 0, 1, 1), Inf)
  expect_identical(double$calls(), matrix(c(NaN, NaN), 1))

  single <- recording_kernel(one)
  expect_identical(vector_integrate_kernel(single$kernel, c(2, 3), 0, 1, 1), matrix(Inf, 2, 1))
  expect_identical(single$calls(), cbind(c(2, 3), NaN))

  expect_identical(integrate_kernel(one, 0.5, 0.5, 1), NaN)
})

test_that("no nodes when the node count is not positive or not a number", {
  for (nodes in list(0, -2, 0.0 / 0.0, NA_real_, NA, -Inf)) {
    kernel <- recording_kernel()
    expect_identical(integrate_kernel(kernel$kernel, 0, 1, nodes), 0, info = format(nodes))
    expect_identical(vector_integrate_kernel(kernel$kernel, c(1, 2, 3), 0, 1, nodes),
                     matrix(0, 3, 1), info = format(nodes))
    expect_identical(kernel$count(), 0L, info = format(nodes))
  }
})

test_that("an empty points vector gives a 0 x 1 matrix without calls", {
  kernel <- recording_kernel()
  expect_identical(vector_integrate_kernel(kernel$kernel, numeric(0), 0, 1, 3), matrix(0, 0, 1))
  expect_identical(kernel$count(), 0L)
})

test_that("kernel errors and interrupts end the integration cleanly", {
  calls <- 0
  failing <- function(x, y) {
    calls <<- calls + 1
    if (calls == 3) stop("bad point")
    1
  }
  e <- expect_error(integrate_kernel(failing, 0, 1, 3), "Evaluation error: bad point.", fixed = TRUE)
  expect_identical(tail(class(e), 2), c("error", "condition"))
  expect_identical(calls, 3)
  calls <- 0
  expect_error(vector_integrate_kernel(failing, 1:4, 0, 1, 3), "Evaluation error: bad point.",
               fixed = TRUE)
  expect_identical(calls, 3)

  expect_identical(catch_interrupt(integrate_kernel(interrupting_kernel, 0, 1, 3)), "interrupted")
  expect_identical(catch_interrupt(vector_integrate_kernel(interrupting_kernel, 1, 0, 1, 3)),
                   "interrupted")

  expect_identical(integrate_kernel(one, 0, 1, 3), 2.25)
  expect_identical(vector_integrate_kernel(one, 1, 0, 1, 3), matrix(1.5))
})

test_that("the numbers are converted before the kernel", {
  expect_error(integrate_kernel(3, 0, 1, c(2, 3)), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  expect_error(vector_integrate_kernel(3, 1, 0, "1", 2),
               "Not compatible with requested type: [type=character; target=double].",
               fixed = TRUE)
})
