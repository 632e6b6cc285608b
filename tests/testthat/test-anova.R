gauss <- function(x, y) gaussian_kernel(x - y, 1, 0.5)
poly <- function(x, y) 1 + x * y

test_that("each row integrates its kernel over its own interval, names read as labels", {
  with_global_functions(list(tavo_gauss = gauss, tavo_poly = poly), {
    # The third column of points and the fifth of the table are not read.
    points <- cbind(c(0.1, 0.5, 0.9), c(2, 3, 4), 99)
    expected <- list(
      integral = cbind(vector_integrate_kernel(gauss, points[, 1], 0, 1, 5),
                       vector_integrate_kernel(poly, points[, 2], 1, 3, 3.5)),
      alpha = rbind(integrate_kernel(gauss, 0, 1, 5), integrate_kernel(poly, 1, 3, 3.5))
    )
    kernel_names <- list(
      character = c("tavo_gauss", "tavo_poly"),
      factor = factor(c("tavo_gauss", "tavo_poly"), levels = c("tavo_poly", "tavo_gauss"))
    )
    for (type in names(kernel_names)) {
      table <- data.frame(kernel = kernel_names[[type]], lower = c(FALSE, TRUE), upper = c(1L, 3L),
                          nodes = c(5, 3.5), note = "ignored")
      expect_identical(list_integrate_kernel(table, points), expected, info = type)
    }
  })
})

test_that("rows run one after the other, single integrals before the double integral", {
  log <- NULL
  logging <- function(tag) function(x, y) {
    log <<- rbind(log, data.frame(tag = tag, x = x, y = y))
    1
  }
  with_global_functions(list(tavo_a = logging("a"), tavo_b = logging("b")), {
    table <- data.frame(kernel = c("tavo_a", "tavo_b"), lower = 0, upper = 1, nodes = 2)
    list_integrate_kernel(table, cbind(c(100, 200), c(300, 400)))
  })
  pairs <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1))
  expected <- rbind(data.frame(tag = "a", x = c(100, 100, 200, 200), y = c(0, 1, 0, 1)),
                    data.frame(tag = "a", pairs),
                    data.frame(tag = "b", x = c(300, 300, 400, 400), y = c(0, 1, 0, 1)),
                    data.frame(tag = "b", pairs))
  expect_identical(log, expected)
})

test_that("every row looks its kernel up afresh", {
  # The first call rebinds the name; the handle of row 1 keeps the original.
  redefining <- function(x, y) {
    assign("tavo_k", function(x, y) 2, envir = globalenv())
    1
  }
  with_global_functions(list(tavo_k = redefining), {
    table <- data.frame(kernel = c("tavo_k", "tavo_k"), lower = 0, upper = 1, nodes = 2)
    result <- list_integrate_kernel(table, cbind(0.5, 0.5))
  })
  expect_identical(result$alpha, rbind(4, 8))
  expect_identical(result$integral, cbind(2, 4))
})

test_that("empty tables, no points and rows without nodes", {
  rec <- recording_kernel()
  with_global_functions(list(tavo_rec = rec$kernel), {
    empty <- data.frame(kernel = character(0), lower = numeric(0), upper = numeric(0),
                        nodes = numeric(0))
    expect_identical(list_integrate_kernel(empty, matrix(1, 3, 2)),
                     list(integral = matrix(0, 3, 0), alpha = matrix(0, 0, 1)))
    expect_identical(rec$count(), 0L)

    table <- data.frame(kernel = "tavo_rec", lower = 0, upper = 1, nodes = c(3, 2))
    result <- list_integrate_kernel(table, matrix(0, 0, 2))
    expect_identical(result$integral, matrix(0, 0, 2))
    expect_identical(result$alpha, rbind(integrate_kernel(rec$kernel, 0, 1, 3),
                                         integrate_kernel(rec$kernel, 0, 1, 2)))
    expect_identical(rec$count(), 2L * (9L + 4L))

    rec <- recording_kernel()
    table <- data.frame(kernel = "tavo_rec", lower = 0, upper = 1, nodes = c(0, NaN, -1))
    expect_identical(list_integrate_kernel(table, matrix(1, 2, 3)),
                     list(integral = matrix(0, 2, 3), alpha = matrix(0, 3, 1)))
    expect_identical(rec$count(), 0L)
  })
  zero_nodes <- data.frame(kernel = "tavo_nowhere", lower = 0, upper = 1, nodes = 0)
  expect_error(list_integrate_kernel(zero_nodes, matrix(1)), 'could not find function "tavo_nowhere"',
               fixed = TRUE)
})

test_that("a badly shaped or typed table fails before any kernel call", {
  rec <- recording_kernel()
  good <- data.frame(kernel = "tavo_rec", lower = 0, upper = 1, nodes = 2)
  tables <- list(
    list(good[, 1:3], paste("list_integrate_kernel(): kernel_table needs 4 columns (kernel name,",
                            "lower end, upper end, number of nodes), not 3")),
    list(transform(good, upper = "1"),
         "Not compatible with requested type: [type=character; target=double]."),
    list(transform(good, nodes = I(list(2))),
         "Not compatible with requested type: [type=list; target=double]."),
    list(transform(good, kernel = I(list("tavo_rec"))), "Not compatible with STRSXP: [type=list]."),
    # The numeric columns are converted first.
    list(transform(good, kernel = I(list("tavo_rec")), nodes = "2"),
         "Not compatible with requested type: [type=character; target=double]."),
    list(structure(list(kernel = "tavo_rec", lower = 0, upper = c(1, 1, 1), nodes = c(2, 2, 2)),
                   row.names = c(NA, -3L), class = "data.frame"),
         "list_integrate_kernel(): kernel_table declares 3 rows but its column 2 has length 1")
  )
  with_global_functions(list(tavo_rec = rec$kernel), {
    for (case in tables) {
      expect_error(list_integrate_kernel(case[[1]], matrix(0.5, 3, 1)), case[[2]], fixed = TRUE)
    }
  })
  expect_identical(rec$count(), 0L)
})

test_that("an unknown name or a missing column of points ends the call at its row", {
  rec <- recording_kernel()
  with_global_functions(list(tavo_rec = rec$kernel), {
    table <- data.frame(kernel = c("tavo_rec", "tavo_nope", "tavo_rec"), lower = 0, upper = 1,
                        nodes = 2)
    expect_error(list_integrate_kernel(table, matrix(0.5, 2, 3)), 'could not find function "tavo_nope"',
                 fixed = TRUE)
    expect_identical(rec$count(), 8L)

    table$kernel <- "tavo_rec"
    expect_error(silently(list_integrate_kernel(table, matrix(0.5, 2, 2))),
                 "Mat::col(): index out of bounds", fixed = TRUE)
    expect_identical(rec$count(), 8L + 16L)
  })
})

test_that("Kanova builds the zero-mean kernel matrices and their ANOVA product", {
  with_global_functions(list(tavo_gauss = gauss, tavo_poly = poly), {
    table <- data.frame(kernel = c("tavo_gauss", "tavo_poly"), lower = c(0, -1), upper = 1,
                        nodes = c(9, 7))
    points <- cbind(c(0.1, 0.4, 0.8, 0.95), c(-0.5, 0, 0.3, 0.9), 7)
    integrals <- list_integrate_kernel(table, points)
    result <- Kanova(table, integrals, points)
  })
  zero_mean <- function(m, k) {
    single <- integrals$integral[, m]
    outer(points[, m], points[, m], Vectorize(k)) - outer(single, single) / integrals$alpha[m]
  }
  gamma1 <- zero_mean(1, gauss)
  gamma2 <- zero_mean(2, poly)
  expect_identical(names(result), c("Gamma", "Kanova"))
  expect_equal(result$Gamma, array(c(gamma1, gamma2), c(4, 4, 2)))
  expect_equal(result$Kanova, (1 + gamma1) * (1 + gamma2))
})

test_that("only the upper triangle is evaluated, smaller index first, and mirrored", {
  rec <- recording_kernel(function(x, y) x + 10 * y)
  with_global_functions(list(tavo_rec = rec$kernel), {
    integrals <- list(integral = matrix(1:3), alpha = 2L)  # integers are read as doubles
    result <- Kanova(data.frame(kernel = factor("tavo_rec")), integrals, matrix(c(1, 2, 3)))
  })
  expect_identical(rec$calls(), cbind(c(1, 1, 1, 2, 2, 3), c(1, 2, 3, 2, 3, 3)))
  upper <- outer(1:3, 1:3, function(i, j) pmin(i, j) + 10 * pmax(i, j)) - outer(1:3, 1:3) / 2
  expect_identical(result$Gamma, array(upper, c(3, 3, 1)))
  expect_identical(result$Kanova, 1 + upper)
})

test_that("no dimensions or no points give empty or all-one results", {
  rec <- recording_kernel()
  no_rows <- data.frame(kernel = character(0))
  expect_identical(Kanova(no_rows, list(matrix(0, 3, 0), numeric(0)), matrix(1, 3, 2)),
                   list(Gamma = array(0, c(3, 3, 0)), Kanova = matrix(1, 3, 3)))
  expect_error(Kanova(no_rows, list(numeric(0), numeric(0)), matrix(1, 3, 2)), "Not a matrix.",
               fixed = TRUE)

  with_global_functions(list(tavo_rec = rec$kernel), {
    expect_identical(Kanova(data.frame(kernel = c("tavo_rec", "tavo_rec")),
                            list(matrix(0, 0, 2), c(1, 1)), matrix(0, 0, 2)),
                     list(Gamma = array(0, c(0, 0, 2)), Kanova = matrix(0, 0, 0)))
    expect_error(Kanova(data.frame(kernel = c("tavo_rec", "tavo_nope")),
                        list(matrix(0, 0, 2), c(1, 1)), matrix(0, 0, 2)),
                 'could not find function "tavo_nope"', fixed = TRUE)
  })
  expect_identical(rec$count(), 0L)
})

test_that("bad tables and integrals fail before any kernel call", {
  rec <- recording_kernel()
  table <- data.frame(kernel = "tavo_rec")
  points <- matrix(0.5, 2, 1)
  good <- list(matrix(1, 2, 1), 1)
  cases <- list(
    list(data.frame(row.names = 1:2), good,
         "Kanova(): kernel_table has no columns; column 1 must name the kernels"),
    list(table, good[1],
         "Kanova(): integrals needs 2 elements (the single integrals, then the double integrals), not 1"),
    list(table, list(c(1, 1), 1), "Not a matrix."),
    list(table, list(matrix("1", 2, 1), 1),
         "Not compatible with requested type: [type=character; target=double]."),
    list(table, list(matrix(1, 2, 1), list(1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(data.frame(kernel = I(list("tavo_rec"))), good, "Not compatible with STRSXP: [type=list]."),
    list(structure(list(kernel = "tavo_rec"), row.names = c(NA, -2L), class = "data.frame"), good,
         "Kanova(): kernel_table declares 2 rows but its column 1 has length 1")
  )
  with_global_functions(list(tavo_rec = rec$kernel), {
    for (case in cases) {
      expect_error(Kanova(case[[1]], case[[2]], points), case[[3]], fixed = TRUE)
    }
  })
  expect_identical(rec$count(), 0L)
})

test_that("missing columns and short integrals fail where they are first needed", {
  calls <- 0
  counting <- function(x, y) {
    calls <<- calls + 1
    1
  }
  one <- data.frame(kernel = "tavo_count")
  two <- data.frame(kernel = c("tavo_count", "tavo_count"))
  cases <- list(
    points_lack_column_2 = list(two, list(matrix(1, 2, 2), c(1, 1)), matrix(1, 2, 1), 3),
    integrals_lack_column_2 = list(two, list(matrix(1, 2, 1), c(1, 1)), matrix(1, 2, 2), 4),
    alpha_lacks_entry_2 = list(two, list(matrix(1, 2, 2), 1), matrix(1, 2, 2), 4),
    integrals_lack_row_3 = list(one, list(matrix(1, 2, 1), 1), matrix(1, 3, 1), 3)
  )
  with_global_functions(list(tavo_count = counting), {
    for (name in names(cases)) {
      case <- cases[[name]]
      calls <- 0
      expect_error(silently(Kanova(case[[1]], case[[2]], case[[3]])),
                   "Mat::operator(): index out of bounds", fixed = TRUE, info = name)
      expect_identical(calls, case[[4]], info = name)
    }
    # The name of a dimension is looked up before its column is read.
    calls <- 0
    expect_error(Kanova(data.frame(kernel = c("tavo_count", "tavo_nope")),
                        list(matrix(1, 2, 2), c(1, 1)), matrix(1, 2, 1)),
                 'could not find function "tavo_nope"', fixed = TRUE)
    expect_identical(calls, 3)
  })
})

test_that("kernel errors and interrupts end the table computations cleanly", {
  calls <- 0
  failing <- function(x, y) {
    calls <<- calls + 1
    if (calls == 2) stop("bad point")
    1
  }
  table <- data.frame(kernel = "tavo_kernel", lower = 0, upper = 1, nodes = 3)
  points <- matrix(c(0.2, 0.6))
  integrals <- list(matrix(1, 2, 1), 1)
  with_global_functions(list(tavo_kernel = failing), {
    expect_error(list_integrate_kernel(table, points), "Evaluation error: bad point.", fixed = TRUE)
    expect_identical(calls, 2)
    calls <- 0
    expect_error(Kanova(table, integrals, points), "Evaluation error: bad point.", fixed = TRUE)
    expect_identical(calls, 2)
  })
  with_global_functions(list(tavo_kernel = interrupting_kernel), {
    expect_identical(catch_interrupt(list_integrate_kernel(table, points)), "interrupted")
    expect_identical(catch_interrupt(Kanova(table, integrals, points)), "interrupted")
  })
  with_global_functions(list(tavo_kernel = function(x, y) 1), {
    expect_identical(list_integrate_kernel(table, points)$alpha, matrix(2.25))
    expect_identical(Kanova(table, integrals, points)$Kanova, matrix(1, 2, 2))
  })
})

test_that("Tavovar of the Gamma cube is the quadratic form of Kanova minus one", {
  with_global_functions(list(tavo_gauss = gauss, tavo_poly = poly), {
    table <- data.frame(kernel = c("tavo_gauss", "tavo_poly", "tavo_gauss"), lower = 0, upper = 1,
                        nodes = 11)
    points <- matrix(c(0.1, 0.5, 0.9, 0.2, 0.4, 0.6, 0.7, 0.3, 0.5), 3, byrow = TRUE)
    result <- Kanova(table, list_integrate_kernel(table, points), points)
  })
  weights <- c(0.5, -1, 2)
  variance <- tryCatch(Tavovar(weights, result$Gamma), error = function(e) e)
  if (inherits(variance, "error") && grepl("not built yet", conditionMessage(variance))) {
    skip("Tavovar() is not built yet")
  }
  expect_equal(variance, drop(t(weights) %*% (result$Kanova - 1) %*% weights))
})
