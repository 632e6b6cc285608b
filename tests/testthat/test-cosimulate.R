# Cosimulation of several variables: exact, sequential and circulant draws,
# their moments against the model's covariances and the cokriging.

cosim_named <- function(m, v = c("A", "B")) matrix(m, length(v), dimnames = list(v, v))

cosim_cov <- function() {
  tavo_cov("spherical", sill = cosim_named(c(1, 0.6, 0.6, 0.8)), range = 0.5) +
    tavo_cov("exponential", sill = cosim_named(c(0.5, -0.5, -0.5, 0.5)), range = 0.15)
}

# Heterotopic data on the nodes of a 0.1 lattice (B at half the sites, its
# own trend in x), a singular sill matrix, and cells on the lattice: a 3 x 3
# block, a site where only A was measured, and a repeat of the first cell.
cosim_fixture <- function() {
  set.seed(11)
  nodes <- expand.grid(x = seq(0, 2, by = 0.1), y = seq(0, 2, by = 0.1))
  d <- nodes[sample(nrow(nodes), 24), ]
  d$A <- rnorm(24)
  d$B <- rnorm(24) + d$x
  d$B[1:12] <- NA
  fit <- tavo_fit(list(A ~ 1, B ~ x), d, ~ x + y, cov = cosim_cov(),
                  nugget = cosim_named(c(0.1, 0.05, 0.05, 0.2)), fixed = TRUE)
  cells <- expand.grid(x = c(0.9, 1, 1.1), y = c(0.9, 1, 1.1))
  cells <- rbind(cells, d[1, c("x", "y")], cells[1, ])
  rownames(cells) <- NULL
  list(fit = fit, data = d, cells = cells)
}

draws_of <- function(sims, v) as.matrix(sims[grep(paste0("^", v, "\\.sim"), names(sims))])

test_that("every method draws the model's direct and cross covariances, and given the data the cokriging's moments", {
  f <- cosim_fixture()
  fit <- f$fit
  cells <- f$cells[1:10, ]
  model <- TAVO:::.lmc_matrix(fit$lmc, as.matrix(cells[c(1:10, 1:10), ]), rep(1:2, each = 10))
  scale <- sqrt(outer(diag(model), diag(model)))
  system <- TAVO:::.cokriging_system(fit)
  mean <- c(rep(system$beta[1], 10), system$beta[2] + system$beta[3] * cells$x)
  pred <- predict(fit, cells, covariances = TRUE)
  for (method in c("exact", "local", "circulant")) {
    nmax <- if (method == "local") 100
    free <- simulate(fit, 4000, seed = 1, newdata = cells, conditional = FALSE, method = method,
                     nmax = nmax)
    draws <- rbind(draws_of(free, "A"), draws_of(free, "B"))
    # 4000 draws: standardised covariances within 4 of their standard errors
    # (at most sqrt(2 / 4000)), means within 4 of theirs (1 / sqrt(4000))
    expect_lt(max(abs(stats::cov(t(draws)) - model) / scale), 0.09, label = method)
    expect_lt(max(abs(rowMeans(draws) - mean) / sqrt(diag(model))), 0.07, label = method)

    cond <- simulate(fit, 4000, seed = 2, newdata = cells, method = method, nmax = nmax)
    a <- draws_of(cond, "A")
    b <- draws_of(cond, "B")
    # at the site where only A was measured every draw of A is the datum (to
    # the 1e-10 of the diagonal of the exact factor, the lattice's
    # interpolation at the sites), B is drawn
    expect_lt(max(abs(a[10, ] - f$data$A[1])), 1e-4, label = method)
    expect_gt(stats::sd(b[10, ]), 0.5)
    free_a <- pred$A.se > 1e-6
    free_b <- pred$B.se > 1e-6
    expect_lt(max(abs(rowMeans(a) - pred$A.pred)[free_a] / pred$A.se[free_a]), 0.07, label = method)
    expect_lt(max(abs(rowMeans(b) - pred$B.pred)[free_b] / pred$B.se[free_b]), 0.07, label = method)
    expect_lt(max(abs(apply(a, 1, stats::sd)[free_a] / pred$A.se[free_a] - 1)), 0.05, label = method)
    expect_lt(max(abs(apply(b, 1, stats::sd)[free_b] / pred$B.se[free_b] - 1)), 0.05, label = method)
    both <- which(free_a & free_b)
    cross <- vapply(both, function(i) stats::cov(a[i, ], b[i, ]), 0)
    expect_lt(max(abs(cross - pred$cov.A.B[both]) / (pred$A.se * pred$B.se)[both]), 0.09,
              label = method)
  }
})

test_that("with known means the draws are about them, given the data those of simple cokriging", {
  f <- cosim_fixture()
  fit <- tavo_fit(cbind(A, B) ~ 1, f$data, ~ x + y, cov = cosim_cov(),
                  nugget = cosim_named(c(0.1, 0.05, 0.05, 0.2)), mean = c(A = 2, B = -1),
                  fixed = TRUE)
  cells <- f$cells[1:9, ]
  pred <- predict(fit, cells)
  free_a <- pred$A.se > 1e-6
  for (method in c("exact", "local", "circulant")) {
    free <- simulate(fit, 2000, seed = 3, newdata = cells, conditional = FALSE, method = method)
    # 2000 draws: within 4 standard errors of the mean (1 / sqrt(2000) of
    # the standard deviation, at most sqrt(1.85))
    expect_lt(max(abs(rowMeans(draws_of(free, "A")) - 2)), 0.13, label = method)
    expect_lt(max(abs(rowMeans(draws_of(free, "B")) + 1)), 0.13, label = method)
    cond <- simulate(fit, 2000, seed = 4, newdata = cells, method = method)
    a <- draws_of(cond, "A")
    expect_lt(max(abs(rowMeans(a) - pred$A.pred)[free_a] / pred$A.se[free_a]), 0.09, label = method)
    free_b <- pred$B.se > 1e-6
    expect_lt(max(abs(rowMeans(draws_of(cond, "B")) - pred$B.pred)[free_b] / pred$B.se[free_b]),
              0.09, label = method)
  }
})

test_that("cells at one place draw one value; the draws depend on the seed, not on the threads", {
  f <- cosim_fixture()
  for (method in c("exact", "local", "circulant")) {
    sims <- simulate(f$fit, 4, seed = 5, newdata = f$cells, method = method)
    expect_identical(unlist(sims[11, -(1:2)]), unlist(sims[1, -(1:2)]), label = method)
    one <- withr::with_options(list(tavo.threads = 1),
                               simulate(f$fit, 4, seed = 5, newdata = f$cells, method = method))
    expect_identical(one, sims, label = method)
    expect_false(identical(simulate(f$fit, 4, seed = 6, newdata = f$cells, method = method), sims))
  }
  # "auto": exact for few values, local with nmax; beyond 2000 values
  # circulant on a grid, unless a structure oscillates
  expect_identical(simulate(f$fit, 3, seed = 1, newdata = f$cells),
                   simulate(f$fit, 3, seed = 1, newdata = f$cells, method = "exact"))
  expect_identical(simulate(f$fit, 3, seed = 1, newdata = f$cells, nmax = 8),
                   simulate(f$fit, 3, seed = 1, newdata = f$cells, method = "local", nmax = 8))
  grid <- expand.grid(x = seq(0, 1.55, by = 0.05), y = seq(0, 1.55, by = 0.05))
  expect_identical(simulate(f$fit, 2, seed = 1, newdata = grid),
                   simulate(f$fit, 2, seed = 1, newdata = grid, method = "circulant"))
  wave <- tavo_fit(list(A ~ 1, B ~ x), f$data, ~ x + y,
                   cov = tavo_cov("wave", sill = cosim_named(c(1, 0.5, 0.5, 1)), range = 0.3),
                   nugget = cosim_named(c(0.1, 0, 0, 0.1)), fixed = TRUE)
  expect_identical(simulate(wave, 2, seed = 1, newdata = grid),
                   simulate(wave, 2, seed = 1, newdata = grid, method = "local"))
})

test_that("local draws of many cells find the neighbours a scan of every cell drawn before finds", {
  # in two coordinates the cells drawn before are searched in buckets; a
  # third coordinate of 0 gives the same distances and scans them all
  f <- cosim_fixture()
  d <- f$data
  d$z <- 0
  fit3 <- tavo_fit(list(A ~ 1, B ~ x), d, ~ x + y + z, cov = cosim_cov(),
                   nugget = f$fit$lmc$nugget, fixed = TRUE)
  set.seed(2)
  cells <- expand.grid(x = seq(0.05, 1.95, length.out = 12), y = seq(0.05, 1.95, length.out = 12))
  cells <- cells + runif(288, -0.01, 0.01)
  cells$z <- 0
  for (conditional in c(TRUE, FALSE)) {
    two <- simulate(f$fit, 4, seed = 1, newdata = cells[c("x", "y")], method = "local", nmax = 3,
                    conditional = conditional)
    three <- simulate(fit3, 4, seed = 1, newdata = cells, method = "local", nmax = 3,
                      conditional = conditional)
    expect_identical(unname(as.matrix(two[-(1:2)])), unname(as.matrix(three[-(1:3)])))
  }
})

test_that("cosimulation refuses in words what it cannot do", {
  f <- cosim_fixture()
  wave <- tavo_fit(list(A ~ 1, B ~ x), f$data, ~ x + y,
                   cov = tavo_cov("wave", sill = cosim_named(c(1, 0.5, 0.5, 1)), range = 0.3),
                   nugget = cosim_named(c(0.1, 0, 0, 0.1)), fixed = TRUE)
  scattered <- data.frame(x = c(0.13, 0.5, 1.71), y = c(0.2, 0.91, 1.3))
  cases <- list(
    list(quote(simulate(wave, 2, newdata = f$cells, method = "circulant")),
         paste0("method = \"circulant\" needs structures whose circulant embedding is positive ",
                "definite; structure 1 (\"wave\") oscillates: use method = \"exact\" or \"local\"")),
    list(quote(simulate(f$fit, 2, newdata = f$cells, method = "circulant", nmax = 5)),
         paste0("method = \"circulant\" conditions its draws by global cokriging; drop `nmax`, ",
                "or use method = \"local\"")),
    list(quote(simulate(f$fit, 2, newdata = scattered, method = "circulant")),
         paste0("method = \"circulant\" needs cells on a regular grid of two projected ",
                "coordinates; these are not: use method = \"exact\" or \"local\"")),
    list(quote(simulate(f$fit, 2, newdata = f$cells, method = "exact", nmax = 5)),
         "`nmax` serves method = \"local\" of several variables, not \"exact\""),
    list(quote(simulate(f$fit, 2, newdata = f$cells, nmax = 0)),
         "`nmax` must be NULL or a number of at least 1, not 0"),
    list(quote(simulate(f$fit, 2, newdata = f$cells, method = "sequential")),
         "`method` must be one of \"auto\", \"exact\", \"local\", \"circulant\", not \"sequential\""),
    list(quote(simulate(f$fit, 2, newdata = f$cells, noise_free = TRUE)),
         paste0("simulate() takes no argument `noise_free`; its arguments are: nsim, seed, newdata, ",
                "conditional, nmax, method")))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
