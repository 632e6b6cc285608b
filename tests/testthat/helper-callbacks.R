# A kernel that records the first coordinate of each of its two arguments, in
# call order (one row per call), and returns value(x, y).
recorder <- function(value = function(x, y) 0) {
  seen <- matrix(numeric(0), 0, 2, dimnames = list(NULL, c("x", "y")))
  list(
    kernel = function(x, y) {
      seen <<- rbind(seen, c(x[1], y[1]))
      value(x, y)
    },
    calls = function() seen,
    count = function() nrow(seen)
  )
}

# n points whose first coordinate is their number, 1 to n.
numbered_points <- function(n, d = 2) cbind(seq_len(n), matrix(0, n, d - 1))

# The calls as rows of (first coordinate of x, first coordinate of y).
calls_of <- function(...) {
  pairs <- rbind(...)
  dimnames(pairs) <- list(NULL, c("x", "y"))
  storage.mode(pairs) <- "double"
  pairs
}

# A failure of one of Armadillo's checks: its condition message, and the line
# that Armadillo writes to R's error console before failing.
expect_arma_error <- function(expr, message, info = NULL) {
  printed <- capture.output(failure <- tryCatch(expr, error = identity), type = "message")
  expect_s3_class(failure, "error")
  expect_identical(conditionMessage(failure), message, info = info)
  expect_identical(printed, c("", paste("error:", message)), info = info)
}
