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

rows <- list()
score <- function(label, prediction, seconds, observed = test$y) {
  s <- tavo_scores(observed, prediction$pred, prediction$se)
  rows[[length(rows) + 1]] <<- data.frame(method = label, s, seconds = seconds)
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
oracle_rows <- sort(sample(nrow(test), min(5000, nrow(test))))
oracle <- tavo_fit(y ~ lon + lat, train, coords = ~ lon + lat, likelihood = "vecchia",
                   fixed = c(sill = truth$sill, range = truth$range, nugget = truth$nugget))
p <- timed(predict(oracle, test[oracle_rows, ], nmax = 400))
s <- tavo_scores(test$y[oracle_rows], p$value$pred, p$value$se)
rows[[length(rows) + 1]] <- data.frame(method = sprintf("oracle (true model, %d cells)",
                                                        length(oracle_rows)), s,
                                       seconds = p$seconds)

results <- do.call(rbind, rows)
results$n <- NULL
print(format(results, digits = 3), row.names = FALSE)
cat("published best on the real data: RMSE 1.53, CRPS 0.83, coverage 0.93-0.97\n")
