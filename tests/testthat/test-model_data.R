# The model data of a formula on spatial data: rows with NA refused by name
# or dropped, and sites that coincide.

test_that("rows with NA are refused by name, or dropped with a message", {
  d <- data.frame(x = c(1, 2, 3, 4, 5, 6, 7, NA), y = c(1, 3, 2, 5, 4, 6, 8, 7),
                  z = c(1, NA, 2, 3, 2, NA, 4, 5), w = 1:8)
  expect_error(tavo_fit(z ~ 1, d, c("x", "y")),
               "tavo_fit(): the values or the trend have NA at rows 2, 6 of the data; drop those rows with na.action = na.omit",
               fixed = TRUE)
  d$z[c(2, 6)] <- 1
  expect_error(tavo_fit(z ~ w, d, c("x", "y")),
               "tavo_fit(): the coordinates have NA at rows 8 of the data; drop those rows with na.action = na.omit",
               fixed = TRUE)
  expect_error(tavo_variogram(z ~ 1, d, c("x", "y")),
               "tavo_variogram(): the coordinates have NA at rows 8 of the data; drop those rows with na.action = na.omit",
               fixed = TRUE)
  d$z[c(2, 6)] <- NA
  expect_message(fit <- tavo_fit(z ~ 1, d, c("x", "y"), na.action = na.omit, method = "wls",
                                 fixed = c(range = 2), cutoff = 10, width = 2),
                 "tavo_fit(): dropped 3 rows with NA in the values, trend or coordinates", fixed = TRUE)
  expect_identical(fit$n, 5L)
  expect_identical(fit$y, c(1, 2, 3, 2, 4))
  many <- data.frame(x = 1:30, y = 0, z = c(rep(NA, 12), 1:18))
  expect_error(tavo_fit(z ~ 1, many, c("x", "y")),
               "tavo_fit(): the values or the trend have NA at rows 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ... (12 rows in all) of the data; drop those rows with na.action = na.omit",
               fixed = TRUE)
})

test_that("duplicated sites without a nugget are refused, naming the first pairs", {
  d <- data.frame(x = c(0, 1, 0, 2, 1, 3, 4, 0, 2), y = c(0, 1, 0, 2, 1, 3, 5, 0, 2), z = 1:9)
  msg <- paste0("tavo_fit(): rows 1 and 3, 1 and 8, 2 and 5 (and 1 more pairs) have the same coordinates ",
                "and there is no nugget, so the covariance matrix is singular; use nugget = TRUE, or ",
                "average the values at each location")
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), nugget = FALSE), msg, fixed = TRUE)
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), fixed = c(nugget = 0)), msg, fixed = TRUE)
  expect_error(tavo_fit(z ~ 1, d[c(1:3, 6, 7), ], c("x", "y"), nugget = FALSE),
               paste0("tavo_fit(): rows 1 and 3 have the same coordinates and there is no nugget, so the ",
                      "covariance matrix is singular; use nugget = TRUE, or average the values at each location"),
               fixed = TRUE)
  # weighted least squares may put the nugget asked for at 0
  expect_error(tavo_fit(z ~ 1, d, c("x", "y"), method = "wls", cutoff = 6, width = 1),
               paste0("tavo_fit(): the covariance matrix of the data is not positive definite at sill 7.385, ",
                      "range 0.7417, nugget 0 (the nugget estimated as 0); hold a nugget with ",
                      "fixed = c(nugget = ...), or use method = \"reml\" or \"ml\""), fixed = TRUE)
  # with a nugget the same data fit
  expect_s3_class(suppressWarnings(tavo_fit(z ~ 1, d, c("x", "y"), method = "ml", cutoff = 6, width = 1)),
                  "tavo_fit")
})
