test_that("no function of TAVO masks one of base R, stats, gstat, sp, sf or fields", {
  skip_if_not_installed("callr")
  peers <- c("gstat", "sp", "sf", "fields")
  for (peer in peers) skip_if_not_installed(peer)
  # in a child process, so that the packages attached stay out of the other tests
  clashes <- callr::r(function(peers) {
    for (peer in peers) suppressPackageStartupMessages(library(peer, character.only = TRUE))
    suppressPackageStartupMessages(library(TAVO))
    conflicts(detail = TRUE)[["package:TAVO"]]
  }, args = list(peers), libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(clashes, NULL)
})

test_that("with base alone attached, the namespace finds the generics and functions it calls", {
  skip_if_not_installed("callr")
  # Rscript started with R_DEFAULT_PACKAGES=NULL attaches base only: a
  # generic or function of stats or utils that the namespace does not import
  # is then not found
  result <- callr::r(function() {
    library(TAVO)
    set.seed(1)
    d <- data.frame(x = stats::runif(60), y = stats::runif(60))
    # noise enough for a nugget within its search, so that confint() bounds it
    d$z <- sin(4 * d$x) + d$y + 0.3 * stats::rnorm(60)
    fit <- tavo_fit(z ~ y, d, ~ x + y, method = "ml")
    new <- data.frame(x = c(0.2, 0.7), y = c(0.4, 0.5))
    # the session's own calls name stats' generics, as such a session must
    list(search = search(), coef = unclass(stats::coef(fit)),
         loglik = as.numeric(stats::logLik(fit)), vcov = stats::vcov(fit),
         confint = stats::confint(fit), pred = stats::predict(fit, new)$pred,
         draws = dim(as.matrix(stats::simulate(fit, nsim = 2, seed = 1, newdata = new)[, -(1:2)])),
         summary = utils::capture.output(print(summary(fit))),
         cv = nrow(tavo_cv(fit, nfold = 5)))
  }, env = c(callr::rcmd_safe_env(), R_DEFAULT_PACKAGES = "NULL"),
  libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_false("package:stats" %in% result$search)
  expect_identical(names(result$coef), c("sill", "range", "nugget"))
  expect_true(is.finite(result$loglik))
  expect_identical(dim(result$vcov), c(3L, 3L))
  expect_true(all(result$confint[, 1] < result$coef & result$coef < result$confint[, 2]))
  expect_true(all(is.finite(result$pred)))
  expect_identical(result$cv, 60L)
  expect_identical(result$draws, c(2L, 2L))
  expect_true(any(grepl("std.error|Std. Error|standard error", result$summary, ignore.case = TRUE)))
})

test_that("src/Makevars makes the objects depend on every header in src/", {
  # R's make rules know no header dependencies, and a portable Makevars has no
  # wildcard: a header left out of the list leaves stale objects after a change
  src <- test_path("..", "..", "src")
  skip_if_not(file.exists(file.path(src, "Makevars")), "the sources are not beside the tests")
  makevars <- paste(readLines(file.path(src, "Makevars")), collapse = "\n")
  listed <- strsplit(sub("(?s).*\\nHEADERS = (.*?[^\\\\])\\n.*", "\\1", makevars, perl = TRUE),
                     "[\\s\\\\]+", perl = TRUE)[[1]]
  expect_setequal(listed[nzchar(listed)], list.files(src, pattern = "\\.h$"))
})

test_that("the R sources hold no control characters", {
  # "\beta" or "\frac" typed in a double-quoted string and pasted back into a
  # roxygen comment become a backspace or a form feed, which garble the help
  r_dir <- test_path("..", "..", "R")
  skip_if_not(dir.exists(r_dir), "the sources are not beside the tests")
  files <- list.files(r_dir, pattern = "\\.R$", full.names = TRUE)
  bad <- Filter(function(f) any(grepl("[\x01-\x08\x0b-\x1f]", readLines(f, warn = FALSE), perl = TRUE)),
                files)
  expect_identical(basename(bad), character())
})

test_that("no two R files define the same function", {
  # the files are collated into one namespace, where a second definition of
  # a name silently replaces the first
  r_dir <- test_path("..", "..", "R")
  skip_if_not(dir.exists(r_dir), "the sources are not beside the tests")
  defined <- unlist(lapply(list.files(r_dir, pattern = "\\.R$", full.names = TRUE), function(f) {
    names <- vapply(parse(f, keep.source = FALSE), function(e) {
      if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]])) as.character(e[[2]])
      else NA_character_
    }, "")
    stats::setNames(names[!is.na(names)], rep(basename(f), sum(!is.na(names))))
  }))
  twice <- defined[defined %in% defined[duplicated(defined)]]
  expect_identical(sprintf("%s in %s", twice, names(twice)), character())
})
