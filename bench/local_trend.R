# Local prediction of a large Vecchia fit, scored on gaps as satellite data
# are: a Gaussian field with a trend in lon and lat on a 500 x 300 grid,
# cloud-shaped gaps and one large block without data, about 10^5 training
# values; tavo_fit(y ~ lon + lat) by Vecchia's likelihood, then predict() with
# its defaults and with other neighbourhoods and trends, each scored on the
# gaps by MAE, RMSE, CRPS, the 95 % interval score and coverage.
#
# The published best on the real land-surface temperatures (a comparison of
# large-data methods) are RMSE 1.53, CRPS 0.83 and coverage 0.93 to 0.97. A
# simulated field has its own scale, so the truth-based oracle is printed
# beside them: universal kriging with the true covariance from the 400
# nearest observations, on a subset of the gaps.
#
# Then fields' CO2 (simulated satellite retrievals of CO2 on the globe, with
# the true field on a grid), scored against the true field where there is no
# retrieval, with the noise-free predictions.
#
# Run: R_LIBS=.lib Rscript bench/local_trend.R   (NX, NY, NMAX in the
# environment change the grid and the neighbourhoods compared; OMP_NUM_THREADS
# the threads)
library(TAVO)
options(width = 160)

nx <- as.integer(Sys.getenv("NX", "500"))
ny <- as.integer(Sys.getenv("NY", "300"))
nmax_values <- as.numeric(strsplit(Sys.getenv("NMAX", "30,60,100,200"), ",")[[1]])
set.seed(2019)

# A stationary field on the grid by circulant embedding of the exponential
# covariance on the doubled torus (negative eigenvalues, if any, set to 0).
circulant_field <- function(nx, ny, sill, range) {
  mx <- 2 * nx
  my <- 2 * ny
  dx <- pmin(0:(mx - 1), mx - 0:(mx - 1))
  dy <- pmin(0:(my - 1), my - 0:(my - 1))
  base <- sill * exp(-sqrt(outer(dx^2, dy^2, "+")) / range)
  lambda <- pmax(Re(stats::fft(base)), 0)
  noise <- matrix(complex(real = stats::rnorm(mx * my), imaginary = stats::rnorm(mx * my)), mx, my)
  field <- Re(stats::fft(sqrt(lambda / (mx * my)) * noise, inverse = TRUE))
  field[seq_len(nx), seq_len(ny)]
}

truth <- list(sill = 9, range = 20, nugget = 0.2, beta = c(38, 0.012, -0.02))
grid <- expand.grid(lon = seq_len(nx), lat = seq_len(ny))
field <- as.vector(circulant_field(nx, ny, truth$sill, truth$range))
grid$y <- truth$beta[1] + truth$beta[2] * grid$lon + truth$beta[3] * grid$lat + field +
  stats::rnorm(nrow(grid), sd = sqrt(truth$nugget))
# clouds: where a smooth field of long range is high; one block without data
clouds <- as.vector(circulant_field(nx, ny, 1, 40)) > stats::qnorm(0.8)
block <- grid$lon > 0.6 * nx & grid$lon <= 0.8 * nx & grid$lat > 0.4 * ny & grid$lat <= 0.65 * ny
gap <- clouds | block
train <- grid[!gap, ]
test <- grid[gap, ]
cat(sprintf("grid %d x %d: %d training values, %d in the gaps (%d in the block)\n", nx, ny,
            nrow(train), nrow(test), sum(block)))
cat(sprintf("threads: %d of %d cores\n", tavo_threads(), parallel::detectCores()))

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

fit <- timed(tavo_fit(y ~ lon + lat, train, coords = ~ lon + lat, likelihood = "vecchia"))
cat(sprintf("fit (Vecchia, %d neighbours): %.1f s\n", fit$value$vecchia$neighbours, fit$seconds))
print(coef(fit$value))
fit <- fit$value

# each prediction scored on all the gaps, on the block alone and on the
# oracle's cells
oracle_rows <- sort(sample(nrow(test), min(5000, nrow(test))))
in_block <- block[gap]
rows <- list()
score <- function(label, prediction, seconds, cells = seq_len(nrow(test))) {
  at <- function(keep) {
    i <- match(intersect(cells, which(keep)), cells)
    tavo_scores(test$y[cells[i]], prediction$pred[i], prediction$se[i])
  }
  all <- at(rep(TRUE, nrow(test)))
  blk <- at(in_block)
  sub <- at(seq_len(nrow(test)) %in% oracle_rows)
  rows[[length(rows) + 1]] <<- data.frame(
    method = label, all[c("mae", "rmse", "crps", "interval_score", "coverage")],
    block_rmse = blk$rmse, block_coverage = blk$coverage, oracle_cells_rmse = sub$rmse,
    oracle_cells_crps = sub$crps, seconds = seconds)
}

defaults <- timed(predict(fit, test))
score("defaults", defaults$value, defaults$seconds)
for (trend in c("global", "local")) {
  for (nmax in nmax_values) {
    p <- timed(suppressWarnings(predict(fit, test, nmax = nmax, trend = trend)))
    score(sprintf("nmax = %g, trend = \"%s\"", nmax, trend), p$value, p$seconds)
  }
}

# the oracle: the true covariance, universal kriging from the 400 nearest
oracle <- tavo_fit(y ~ lon + lat, train, coords = ~ lon + lat, likelihood = "vecchia",
                   fixed = c(sill = truth$sill, range = truth$range, nugget = truth$nugget))
p <- timed(predict(oracle, test[oracle_rows, ], nmax = 400))
score(sprintf("oracle (true model, %d cells)", length(oracle_rows)), p$value, p$seconds,
      cells = oracle_rows)

print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
cat("published best on the real data: RMSE 1.53, CRPS 0.83, coverage 0.93-0.97\n")

# ---- fields' CO2: satellite-style retrievals on the globe, the true field given
if (requireNamespace("fields", quietly = TRUE)) {
  CO2 <- NULL
  data(CO2, package = "fields", envir = environment())
  obs <- data.frame(lon = CO2$lon.lat[, 1], lat = CO2$lon.lat[, 2], y = CO2$y)
  cells <- expand.grid(lon = CO2.true$x, lat = CO2.true$y)
  cells$truth <- as.vector(CO2.true$z)
  # the cells with no retrieval within half a cell are scored
  key <- function(lon, lat) paste(round(lon, 3), round(lat, 3))
  cells <- cells[!key(cells$lon, cells$lat) %in% key(obs$lon, obs$lat), ]
  cells <- cells[sort(sample(nrow(cells), min(20000, nrow(cells)))), ]
  cat(sprintf("\nfields' CO2: %d retrievals, %d cells without one scored against the true field\n",
              nrow(obs), nrow(cells)))
  co2 <- timed(tavo_fit(y ~ lat, obs, coords = ~ lon + lat, likelihood = "vecchia",
                        cov = tavo_cov("exponential", distance = "great_circle")))
  cat(sprintf("fit (Vecchia, %d neighbours, great circle): %.1f s\n",
              co2$value$vecchia$neighbours, co2$seconds))
  print(coef(co2$value))
  co2_rows <- list()
  for (trend in c("global", "local")) {
    for (nmax in c(NA, nmax_values)) {
      p <- timed(suppressWarnings(
        if (is.na(nmax)) predict(co2$value, cells, noise_free = TRUE, trend = trend) else
          predict(co2$value, cells, nmax = nmax, noise_free = TRUE, trend = trend)))
      label <- sprintf("nmax = %s, trend = \"%s\"", if (is.na(nmax)) "default" else nmax, trend)
      co2_rows[[length(co2_rows) + 1]] <- data.frame(
        method = label, tavo_scores(cells$truth, p$value$pred, p$value$se)[-1],
        seconds = p$seconds)
    }
  }
  print(format(do.call(rbind, co2_rows), digits = 3), row.names = FALSE)
}
