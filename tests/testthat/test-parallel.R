# Work spread over future workers (blocks of predict(), cross-validation),
# progress through progressr, and the memory refusal.

parallel_fit <- function(formula = log(zinc) ~ sqrt(dist)) {
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  tavo_fit(formula, meuse, ~ x + y, fixed = c(sill = 0.6, range = 300, nugget = 0.05))
}

parallel_grid <- function() {
  meuse.grid <- NULL
  data(meuse.grid, package = "sp", envir = environment())
  meuse.grid
}

# Runs `code` under each of `plans` and returns the values, the plan reset
# after. batchtools_local runs each task as a job of its own (about a second
# each), so it gets small work.
under_plans <- function(code, plans = c("sequential", "multisession", "cluster")) {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("parallelly")
  if ("batchtools" %in% plans) {
    skip_if_not_installed("future.batchtools")
    # the jobs start in their registry's directory: this session's libraries by absolute paths
    withr::local_envvar(R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep))
  }
  old <- future::plan()
  withr::defer(future::plan(old))
  # the jobs' registries in a temporary directory, not in the working one
  withr::local_options(future.cache.path = withr::local_tempdir())
  code <- substitute(code)
  env <- parent.frame()
  setters <- list(
    sequential = function() future::plan(future::sequential),
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() {
      cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths(), verbose = FALSE)
      future::plan(future::cluster, workers = cl)
      cl
    },
    batchtools = function() future::plan(future.batchtools::batchtools_local))
  lapply(setters[plans], function(set) {
    cl <- set()
    if (inherits(cl, "cluster")) on.exit(parallel::stopCluster(cl))
    eval(code, env)
  })
}

test_that("blocks and cross-validation on future workers give the sequential results exactly", {
  skip_if_not_installed("sp")
  fit <- parallel_fit()
  grid <- parallel_grid()[1:1000, ]
  values <- under_plans(list(
    map = predict(fit, grid, chunk = 150),
    local_cv = tavo_cv(fit, nmax = 12),
    global_loo = tavo_cv(fit),
    global_folds = tavo_cv(fit, nfold = c(rep_len(1:6, 154), 7)),
    ordinary_cv = tavo_cv(parallel_fit(log(zinc) ~ 1), nfold = rep_len(1:5, 155), nmax = 20)))
  expect_identical(values$multisession, values$sequential)
  expect_identical(values$cluster, values$sequential)
  # one block or many: the same numbers
  expect_equal(values$sequential$map$pred, predict(fit, grid, chunk = 1e6)$pred, tolerance = 1e-13)
})

# 30 sites with a trend in x, a 6 x 6 grid of cells (one on a site); fits
# with given parameters.
parallel_sites <- function() {
  set.seed(21)
  sites <- data.frame(x = c(runif(29), 0.5), y = c(runif(29), 0.5))
  sites$z <- sin(3 * sites$x) + cos(2 * sites$y) + sites$x + rnorm(30, sd = 0.2)
  list(sites = sites, cells = expand.grid(x = seq(0, 1, by = 0.2), y = seq(0, 1, by = 0.2)))
}

# Two variables measured at 40 sites, b at every other one only.
parallel_two_variables <- function() {
  set.seed(22)
  d <- data.frame(x = runif(40), y = runif(40))
  d$a <- sin(3 * d$x) + rnorm(40, sd = 0.2)
  d$b <- 2 * d$a + cos(2 * d$y) + rnorm(40, sd = 0.3)
  d$b[seq(1, 40, by = 2)] <- NA
  S <- function(m) matrix(m, 2, dimnames = list(c("a", "b"), c("a", "b")))
  tavo_fit(cbind(a, b) ~ 1, d, ~ x + y, cov = tavo_cov("exponential", sill = S(c(0.5, 0.8, 0.8, 2)),
                                                      range = 0.3),
           nugget = S(c(0.05, 0, 0, 0.1)), fixed = TRUE)
}

# 15 sites observed at 4 times.
parallel_spacetime <- function() {
  set.seed(23)
  d <- expand.grid(site = 1:15, t = 1:4)
  xy <- matrix(runif(30), 15)
  d$x <- xy[d$site, 1]
  d$y <- xy[d$site, 2]
  d$z <- sin(3 * d$x) + 0.3 * d$t + rnorm(nrow(d), sd = 0.3)
  cov <- tavo_cov("exponential", 1, 0.4, on = "space") * tavo_cov("exponential", 1, 2, on = "time")
  tavo_fit(z ~ 1, d, coords = ~ x + y, time = ~ t, cov = cov, fixed = TRUE)
}

test_that("draws on future workers are the draws of one session, by every method", {
  f <- parallel_sites()
  fixed <- c(sill = 1, range = 0.3, nugget = 0.1)
  universal <- tavo_fit(z ~ x, f$sites, ~ x + y, fixed = fixed)
  simple <- tavo_fit(z ~ 1, f$sites, ~ x + y, fixed = fixed, mean = 1)
  # 7 draws: blocks of pairs with an odd one at the end
  draw <- function(fit, ...) simulate(fit, 7, seed = 5, newdata = f$cells, ...)
  values <- under_plans(list(
    exact = draw(universal, method = "exact"),
    exact_free = draw(universal, method = "exact", conditional = FALSE, noise_free = TRUE),
    local = draw(universal, method = "local", nmax = 8),
    local_trend = draw(universal, method = "local", nmax = 12, trend = "local"),
    local_free = draw(simple, method = "local", nmax = 8, conditional = FALSE),
    circulant = draw(universal, method = "circulant"),
    circulant_local = draw(universal, method = "circulant", nmax = 10),
    circulant_free = draw(simple, method = "circulant", conditional = FALSE)),
    plans = c("sequential", "multisession"))
  expect_identical(values$multisession, values$sequential)
  draws <- as.matrix(values$sequential$circulant[paste0("sim", 1:7)])
  expect_true(all(is.finite(draws)) && all(apply(draws, 1, stats::sd) > 0 | f$cells$x == 0.5))
  # an error in a block on a worker reads as in this session
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_error(draw(universal, nmax = 1, trend = "local"),
               "the trend cannot be estimated from the 1 neighbours of cell", fixed = TRUE)
})

test_that("cokriging, space-time kriging and space-time draws on future workers give the sequential results", {
  two <- parallel_two_variables()
  st <- parallel_spacetime()
  f <- parallel_sites()
  st_cells <- cbind(f$cells, t = rep(c(1.5, 4), each = 18))
  values <- under_plans(list(
    global = predict(two, f$cells, chunk = 4, covariances = TRUE),
    local = predict(two, f$cells, nmax = 6),
    spacetime = predict(st, st_cells, chunk = 10),
    spacetime_cv = tavo_cv(st, nfold = rep_len(1:3, 60)),
    spacetime_local = predict(st, st_cells, nmax = 8, stAni = 0.5),
    spacetime_draws = simulate(st, 5, seed = 3, newdata = st_cells, method = "circulant"),
    spacetime_local_draws = simulate(st, 5, seed = 3, newdata = st_cells, method = "local", nmax = 8)),
    plans = c("sequential", "multisession"))
  expect_identical(values$multisession, values$sequential)
  expect_equal(values$sequential$global, predict(two, f$cells, covariances = TRUE), tolerance = 1e-12)
})

test_that("future.batchtools' jobs give the sequential results", {
  f <- parallel_sites()
  fit <- tavo_fit(z ~ x, f$sites, ~ x + y, fixed = c(sill = 1, range = 0.3, nugget = 0.1))
  two <- parallel_two_variables()
  st <- parallel_spacetime()
  # few jobs (each is an R session of its own): one each, two for the local draws
  draw <- function(nsim, ...) simulate(fit, nsim, seed = 5, newdata = f$cells, ...)
  values <- under_plans(list(
    exact = draw(1, method = "exact"),
    local = draw(4, method = "local", nmax = 8),
    circulant = draw(2, method = "circulant"),
    cokriging = predict(two, f$cells),
    spacetime = predict(st, cbind(f$cells, t = 2.5)),
    loo = tavo_cv(fit),
    worker = TAVO:::.map_tasks(list(1), function(task) Sys.getpid())[[1]]),
    plans = c("sequential", "batchtools"))
  # a plan's one task runs on its worker too
  expect_false(values$batchtools$worker == values$sequential$worker)
  values <- lapply(values, function(v) v[names(v) != "worker"])
  expect_identical(values$batchtools, values$sequential)
})

test_that("the first failed block stops the work with its error, naming it", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  failing <- function(task) if (task >= 2) stop("task ", task, " cannot be done") else task
  label <- function(i) sprintf("block %d of 4", i)
  run <- function() TAVO:::.map_tasks(as.list(1:4), failing, label = label)
  expect_error(run(), "block 2 of 4 failed: task 2 cannot be done", fixed = TRUE)
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_error(run(), "block 2 of 4 failed: task 2 cannot be done", fixed = TRUE)
  # a worker that dies: the future's own error, said to come from a worker
  dying <- function(task) if (task == 3) tools::pskill(Sys.getpid()) else task
  expect_error(TAVO:::.map_tasks(as.list(1:4), dying),
               "^a worker failed while computing the blocks: ")
})

test_that("after a worker dies the error says to start new workers, and the restarted plan works", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("callr")
  skip_on_os("windows")
  # in a child, which the dead worker's connections leave with their warnings
  outcome <- callr::r(function() {
    future::plan(future::multisession, workers = 2)
    pids <- unlist(TAVO:::.map_tasks(as.list(1:4), function(task) Sys.getpid()))
    tools::pskill(pids[1], tools::SIGKILL)
    failed <- vapply(1:2, function(attempt) {
      tryCatch(TAVO:::.map_tasks(as.list(1:4), identity), error = conditionMessage)
    }, "")
    future::plan(future::multisession, workers = 2)
    list(failed = failed, again = TAVO:::.map_tasks(as.list(1:4), identity))
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  hint <- paste0("; a worker that has stopped fails every later call under this plan: set the ",
                 "plan again to start new workers (such as future::plan(future::multisession)), ",
                 "or compute in this session with future::plan(\"sequential\")")
  for (message in outcome$failed) {
    expect_match(message, "^a worker failed while computing the blocks: ")
    expect_true(endsWith(message, hint), label = message)
  }
  expect_identical(outcome$again, as.list(1:4))
})

test_that("an interrupt under a future plan stops the workers' tasks, and the next call finds them free", {
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_os("windows")
  result <- callr::r(function() {
    library(TAVO)
    future::plan(future::multisession, workers = 2)
    invisible(TAVO:::.map_tasks(as.list(1:2), function(t) t))
    # an interrupt of this session two seconds into six tasks of 15 s each
    system(sprintf("(sleep 2; kill -INT %d) &", Sys.getpid()))
    outcome <- tryCatch(TAVO:::.map_tasks(as.list(1:6), function(t) {
      Sys.sleep(15)
      t
    }), interrupt = function(i) "interrupted")
    started <- Sys.time()
    afterwards <- unlist(TAVO:::.map_tasks(as.list(1:4), function(t) 10 * t))
    list(outcome = outcome, afterwards = afterwards,
         waited = as.numeric(difftime(Sys.time(), started, units = "secs")))
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()), timeout = 120)
  expect_identical(result$outcome, "interrupted")
  expect_identical(result$afterwards, c(10, 20, 30, 40))
  # the abandoned tasks would hold the workers for another 13 s
  expect_lt(result$waited, 6)
})

test_that("progress is reported per block and per fold, and nothing is said without handlers", {
  skip_if_not_installed("sp")
  skip_if_not_installed("progressr")
  fit <- parallel_fit()
  grid <- parallel_grid()[1:600, ]
  count <- function(code) {
    steps <- 0
    progressr::with_progress(withCallingHandlers(code, progression = function(p) {
      if (identical(p$type, "update")) steps <<- steps + p$amount
    }), handlers = progressr::handler_void(), enable = TRUE)
    steps
  }
  expect_equal(count(predict(fit, grid, chunk = 100)), 6)
  expect_equal(count(tavo_cv(fit, nmax = 10)), 1)
  meuse <- NULL
  data(meuse, package = "sp", envir = environment())
  expect_equal(count(tavo_fit(log(zinc) ~ 1, meuse, ~ x + y, cov = tavo_cov("exponential", 0.6, 300),
                              method = "ml")), 100)
  expect_silent(predict(fit, grid, chunk = 100))
})

test_that("a prediction that needs more memory than there is gets refused before it starts", {
  skip_if_not_installed("sp")
  fit <- parallel_fit()
  grid <- parallel_grid()
  withr::local_options(tavo.memory_limit = 1e6)
  message <- tryCatch(predict(fit, grid), error = conditionMessage)
  expect_match(message, paste0(
    "^the prediction needs about [0-9.]+ MB of memory, more than the 977 kB available; try a ",
    "smaller `chunk` \\([0-9]+ cells or fewer\\) or local neighbourhoods \\(`nmax = 32`, say\\)$"))
  # the block it suggests fits, and predicts the same
  fits <- as.numeric(sub(".*`chunk` \\(([0-9]+) cells.*", "\\1", message))
  expect_equal(predict(fit, grid, chunk = fits)$pred, {
    withr::local_options(tavo.memory_limit = NULL)
    predict(fit, grid)$pred
  }, tolerance = 1e-13)
  expect_true(TAVO:::.system_cached(fit))
  withr::local_options(tavo.memory_limit = 1e4)
  expect_error(predict(fit, grid, nmax = 20),
               paste("^the prediction needs about [0-9.]+ kB of memory, more than the 9.77 kB",
                     "available; try a smaller `nmax`, or predict fewer cells at a time$"))
})

test_that("the memory actually available is read, and a global system beyond it refused", {
  skip_on_os(c("windows", "mac", "solaris"))
  info <- readLines("/proc/meminfo")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^MemAvailable:", info, value = TRUE)))
  expect_equal(TAVO:::.memory_available(), kb * 1024, tolerance = 0.05)
  # a million observations: the fixed fit only reads them, local prediction
  # works, and the global one (a 16 TB factor) is refused before it starts
  set.seed(1)
  n <- 1e6
  big <- data.frame(x = runif(n), y = runif(n))
  big$z <- sin(6 * big$x) + rnorm(n, sd = 0.1)
  fit <- tavo_fit(z ~ 1, big, ~ x + y, fixed = c(sill = 1, range = 0.1, nugget = 0.01))
  cells <- data.frame(x = c(0.25, 0.5), y = c(0.5, 0.75))
  expect_lt(max(abs(predict(fit, cells, nmax = 16)$pred - sin(6 * cells$x))), 0.15)
  # (a fit of this size takes Vecchia's likelihood, whose predictions are
  # local unless the global form is asked for)
  expect_error(predict(fit, cells, nmax = Inf),
               paste("^the prediction needs about 1[0-9.]+ TB of memory, more than the [0-9.]+ GB",
                     "available; try local neighbourhoods \\(`nmax = 32`, say\\), which never",
                     "form the global covariance matrix$"))
  # the local prediction's GLS trend came from Vecchia's approximation: no factor
  expect_identical(setdiff(ls(fit$cache), c("gls", "gls_inputs")), character(0))
})

test_that("a cross-validation beyond the memory is refused before it allocates, as a prediction is", {
  skip_if_not_installed("sp")
  fit <- parallel_fit()
  withr::local_options(tavo.memory_limit = 1e5)
  refused <- paste("^the cross-validation needs about [0-9.]+ [kM]B of memory, more than the 97.7 kB",
                   "available; try local neighbourhoods \\(`nmax = 32`, say\\), which never form",
                   "the global covariance matrix$")
  expect_error(tavo_cv(fit), refused)
  expect_error(tavo_cv(fit, nfold = 5), refused)
  expect_false(TAVO:::.system_cached(fit))
  withr::local_options(tavo.memory_limit = 1e3)
  expect_error(tavo_cv(fit, nmax = 20), paste(
    "^the cross-validation needs about [0-9.]+ kB of memory, more than the 1000 bytes available;",
    "try a smaller `nmax`$"))
  # sixty thousand observations: a 54 GB global system, refused at once
  withr::local_options(tavo.memory_limit = 16e9)
  n <- 60000
  big <- data.frame(x = runif(n), y = runif(n), z = 0)
  big$z <- rnorm(n)
  big_fit <- tavo_fit(z ~ 1, big, ~ x + y, fixed = c(sill = 1, range = 0.1, nugget = 0.1))
  # (a fit of this size takes Vecchia's likelihood, cross-validated locally
  # unless the global form is asked for)
  expect_error(tavo_cv(big_fit, nmax = Inf), paste(
    "^the cross-validation needs about 5[0-9.]+ GB of memory, more than the 14.9 GB available;"))
})

test_that("the memory estimates count in doubles, where counts of integers would overflow", {
  # ten million observations with 1000 neighbours; 50000 draws at 50000 cells
  vecchia <- TAVO:::.vecchia_memory(1e7L, 2L, 1L, 1000L, 4L)
  expect_equal(vecchia, TAVO:::.vecchia_memory(1e7, 2, 1, 1000, 4))
  expect_gt(vecchia, 8e10)
  simulation <- TAVO:::.simulation_memory(list(n = 10L), "local", 50000L, 50000L, NULL, FALSE, 4L)
  expect_gt(simulation, 6e10)
  expect_error(withr::with_options(list(tavo.memory_limit = 1e9), TAVO:::.check_memory(
    simulation, "the simulation", "try fewer cells or draws at a time")),
    "^the simulation needs about 55.9 GB of memory, more than the 954 MB available; try fewer")
})

test_that("a memory option that is no number of bytes is refused, naming it", {
  skip_if_not_installed("sp")
  fit <- parallel_fit()
  for (limit in list("abc", -1, c(1e9, 2e9), NA)) {
    withr::local_options(tavo.memory_limit = limit)
    shown <- if (is.character(limit)) "\"abc\"" else paste(deparse(limit), collapse = " ")
    expect_error(predict(fit, parallel_grid()[1:3, ]), paste0(
      "the option tavo.memory_limit must be one positive number of bytes, such as 8e9, or NULL ",
      "for the memory available; not ", shown), fixed = TRUE)
  }
})

test_that("workers that cannot start are said to be so, with what to try", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("callr")
  skip_on_os(c("windows", "mac", "solaris"))
  # in a child, whose console takes the shell's complaint about the command
  message <- callr::r(function() {
    suppressWarnings(try(future::plan(future::cluster, workers = 2,
                                      rscript = "/nonexistent/Rscript"), silent = TRUE))
    tryCatch(suppressWarnings(TAVO:::.map_tasks(as.list(1:3), identity)),
             error = conditionMessage)
  }, libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_match(message, paste(
    "^the workers of the future plan could not be started for the blocks \\(.+\\); check the",
    "workers and the Rscript of future::plan\\(\\), or compute in this session with",
    "future::plan\\(\"sequential\"\\)$"))
})
