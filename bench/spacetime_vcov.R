# The standard errors of vcov() for a space-time fit by ML against the
# spread of the estimates over fits of simulated data sets from one model
# (separable exponential in space and time with a nugget, 30 sites x 8
# times, the temporal sill held at 1).
# Run from the package root: R_LIBS=.lib Rscript bench/spacetime_vcov.R [replicates]
suppressPackageStartupMessages(library(TAVO))
replicates <- as.integer(commandArgs(TRUE)[1])
if (is.na(replicates)) replicates <- 100L
set.seed(5)
sites <- cbind(runif(30, 0, 10), runif(30, 0, 10))
points <- cbind(sites[rep(1:30, 8), ], rep(0:7, each = 30))
truth <- tavo_cov("exponential", 2, 3, on = "space") * tavo_cov("exponential", 1, 2, on = "time")
L <- t(chol(Kov(points, points, truth) + diag(0.2, nrow(points))))
estimates <- list()
errors <- list()
seconds <- system.time(for (r in seq_len(replicates)) {
  data <- data.frame(x = points[, 1], y = points[, 2], t = points[, 3], z = drop(L %*% rnorm(nrow(points))))
  fit <- tavo_fit(z ~ 1, data, coords = ~ x + y, time = ~ t, cov = truth, method = "ml",
                  fixed = c(sill2 = 1))
  V <- tryCatch(vcov(fit), error = function(e) NULL)
  if (is.null(V)) next
  estimates[[length(estimates) + 1L]] <- unclass(coef(fit))[rownames(V)]
  errors[[length(errors) + 1L]] <- sqrt(diag(V))
})[["elapsed"]]
estimates <- do.call(rbind, estimates)
errors <- do.call(rbind, errors)
print(rbind(truth = c(sill1 = 2, range1_space = 3, range2_time = 2, nugget = 0.2)[colnames(estimates)],
            `mean estimate` = colMeans(estimates), `sd of estimates` = apply(estimates, 2, stats::sd),
            `median se of vcov()` = apply(errors, 2, stats::median)), digits = 3)
cat(sprintf("%d of %d fits with a covariance; %.1f s; threads: %s; cores: %d\n", nrow(estimates), replicates,
            seconds, getOption("tavo.threads", "all"), parallel::detectCores()))
