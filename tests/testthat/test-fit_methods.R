# The methods of a fit: the printed numbers and coef().

test_that("the printed fit gives its numbers in fixed notation, four significant digits", {
  d <- data.frame(x = c(0, 1, 3, 4, 7), y = c(0, 2, 1, 5, 3), z = c(1, 3, 2, 5, 4))
  fit <- tavo_fit(z ~ x, d, ~ x + y, fixed = c(sill = 0.4701718, range = 300, nugget = 4.701718e-07))
  words <- function(line) strsplit(trimws(line), " +")[[1]]
  out <- capture.output(print(fit))
  at <- grep("^ +sill", out)
  expect_identical(words(out[at]), c("sill", "range", "nugget"))
  expect_identical(words(out[at + 1]), c("0.4702", "300.0", "0.0000004702"))
  # the trend coefficients too, once computed
  fit$beta <- c(`(Intercept)` = 2.14113, x = 0.251)
  expect_identical(words(capture.output(print(fit))[4]), c("2.141", "0.2510"))
})

test_that("coef() prints in fixed notation and is a plain vector once subset or unclassed", {
  d <- data.frame(x = c(0, 1, 3, 4, 7), y = c(0, 2, 1, 5, 3), z = c(1, 3, 2, 5, 4))
  fit <- tavo_fit(z ~ 1, d, ~ x + y, fixed = c(sill = 0.4701718, range = 300, nugget = 4.701718e-07))
  cf <- coef(fit)
  expect_identical(trimws(capture.output(print(cf))),
                   c("sill        range       nugget", "0.4702        300.0 0.0000004702"))
  expect_identical(cf[["range"]], 300)
  expect_identical(cf[c("sill", "range")], c(sill = 0.4701718, range = 300))
  expect_identical(unclass(cf), c(sill = 0.4701718, range = 300, nugget = 4.701718e-07))
  # the coefficients of one fit fix another
  again <- tavo_fit(z ~ 1, d, ~ x + y, fixed = cf)
  expect_identical(unclass(coef(again)), unclass(cf))
})

test_that("summary() prints the estimates as coef() does, the standard errors alike", {
  d <- gaussian_field(tavo_cov("exponential", 1, 0.3, anisotropy = c(30, 0.4)), 100,
                      nugget = 0.1, seed = 4)
  fit <- tavo_fit(z ~ 1, d, c("x", "y"), method = "ml", fit_anisotropy = TRUE)
  words <- function(line) strsplit(trimws(line), " +")[[1]]
  out <- capture.output(print(summary(fit)))
  rows <- vapply(names(coef(fit)), function(name) grep(paste0("^", name, " "), out), 0L)
  table <- lapply(out[rows], words)
  # the anisotropy's ratio was printed 6.913433e-01 beside fixed notation
  expect_identical(vapply(table, `[`, "", 2), unname(TAVO:::.format_fixed(coef(fit))))
  expect_identical(vapply(table, `[`, "", 3),
                   unname(TAVO:::.format_fixed(sqrt(diag(vcov(fit)))[names(coef(fit))])))
  expect_false(any(grepl("e[-+][0-9]", out[rows])))
})
