# Starts of space-time fits: a model given without numbers, fitted from the
# starts of the empirical space-time variogram (the default) and from its
# own values (every sill, range and stani 1; option
# tavo.spacetime_variogram_start = FALSE), scored on held-out data: RMSE and
# CRPS of the predictions at stations left out of DE_RB_2005 (daily PM10),
# and at sites left out of a simulated sum-metric field.
# Run from the package root: R_LIBS=.lib Rscript bench/spacetime_start.R
suppressPackageStartupMessages({
  library(TAVO)
  library(spacetime)
})
crps_normal <- function(y, mu, sd) {
  z <- (y - mu) / sd
  mean(sd * (z * (2 * stats::pnorm(z) - 1) + 2 * stats::dnorm(z) - 1 / sqrt(pi)))
}
models <- list(
  separable = tavo_cov("exponential", on = "space") * tavo_cov("exponential", on = "time"),
  `sum-metric` = tavo_cov("exponential", on = "space") + tavo_cov("exponential", on = "time") +
    tavo_cov("exponential", on = "joint"),
  metric = tavo_cov("exponential", on = "joint"))


# DE_RB_2005: 15 days; 14 stations held out (every fifth), their days predicted
data("DE_RB_2005", package = "gstat")
days <- DE_RB_2005[, 1:15]
full <- methods::as(days, "STFDF")
out <- seq(1, length(full@sp), by = 5)
test <- full[out, ]
de <- local({
  rows <- list()
  for (name in names(models)) for (method in c("ml", "wls")) for (start in c("variogram", "given")) {
    options(tavo.spacetime_variogram_start = start == "variogram")
    seconds <- system.time(fit <- tryCatch(
      tavo_fit(PM10 ~ 1, full[-out, ], cov = models[[name]], method = method, tlags = 0:6, cutoff = 3e5,
               width = 3e4, na.action = stats::na.omit),
      error = function(e) conditionMessage(e)))[["elapsed"]]
    if (is.character(fit)) {
      cat("DE_RB_2005", name, method, start, "failed:", fit, "\n")
      next
    }
    p <- predict(fit, test)@data
    ok <- !is.na(test@data$PM10)
    rows[[length(rows) + 1L]] <- data.frame(data = "DE_RB_2005", model = name, method = method, start = start,
      loglik = if (method == "ml") as.numeric(logLik(fit)) else NA,
      rmse = sqrt(mean((test@data$PM10[ok] - p$pred[ok])^2)),
      crps = crps_normal(test@data$PM10[ok], p$pred[ok], p$se[ok]), seconds = seconds)
  }
  options(tavo.spacetime_variogram_start = TRUE)
  do.call(rbind, rows)
})
print(de, digits = 4)

# Simulated: 60 sites x 12 times of a sum-metric model with a nugget, in
# units far from 1 (metres, hours); 12 sites held out
set.seed(7)
sites <- cbind(runif(60, 0, 5e4), runif(60, 0, 5e4))
grid <- cbind(sites[rep(1:60, 12), ], rep(0:11 * 6, each = 60))
truth <- tavo_cov("exponential", 2, 8000, on = "space") + tavo_cov("exponential", 1, 12, on = "time") +
  tavo_cov("exponential", 3, 15000, on = "joint", stani = 1000)
K <- Kov(grid, grid, truth) + diag(0.3, nrow(grid))
sim <- data.frame(x = grid[, 1], y = grid[, 2], t = grid[, 3], z = drop(t(chol(K)) %*% rnorm(nrow(grid))))
held <- rep(1:60, 12) %in% 1:12
rows <- list()
for (name in names(models)) for (start in c("variogram", "given")) {
  options(tavo.spacetime_variogram_start = start == "variogram")
  seconds <- system.time(fit <- tavo_fit(z ~ 1, sim[!held, ], coords = ~ x + y, time = ~ t,
                                         cov = models[[name]], method = "ml"))[["elapsed"]]
  p <- predict(fit, sim[held, c("x", "y", "t")])
  rows[[length(rows) + 1L]] <- data.frame(data = "simulated", model = name, method = "ml", start = start,
    loglik = as.numeric(logLik(fit)), rmse = sqrt(mean((sim$z[held] - p$pred)^2)),
    crps = crps_normal(sim$z[held], p$pred, p$se), seconds = seconds)
}
options(tavo.spacetime_variogram_start = TRUE)
print(do.call(rbind, rows), digits = 4)
cat(sprintf("threads: %s; cores: %d\n", getOption("tavo.threads", "all"), parallel::detectCores()))
