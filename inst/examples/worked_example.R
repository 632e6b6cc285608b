# Worked example: ordinary and universal kriging of zinc in the Meuse
# floodplain (data shipped by the sp package; coordinates in metres).
#
# Run with `make example`. The plots are written as PNG files into the folder
# named by the environment variable TAVO_EXAMPLE_DIR (default: example-output).
library(TAVO)
data(meuse, package = "sp")
data(meuse.grid, package = "sp")

started <- proc.time()[["elapsed"]]
out_dir <- Sys.getenv("TAVO_EXAMPLE_DIR", "example-output")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

sites <- as.matrix(meuse[, c("x", "y")])
cells <- as.matrix(meuse.grid[, c("x", "y")])
z <- matrix(log(meuse$zinc))
n <- nrow(sites)
m <- nrow(cells)

# 1. The cumulative empirical semivariogram, Euclidean distance.
euclid <- function(a, b) sqrt(sum((a - b)^2))
vg <- cumulative_variogram(z, sites, euclid)
sorted_distance <- vg$distance[vg$sort + 1]

# 2. An exponential covariance, scale * exp(-h / range). The cumulative
# semivariogram levels off near 0.54, a little above the variance of log(zinc)
# (0.52), from about 1200 m on; the exponential model with scale 0.55 and range
# 300 m, averaged over the same pairs, follows its rise up to about 500 m.
scale <- 0.55
range <- 300
cov_fn <- function(a, b) exp_kernel(sqrt(sum((a - b)^2)), scale, range)

png(file.path(out_dir, "variogram.png"), width = 900, height = 650, res = 120)
plot(sorted_distance, vg$variogram, type = "l", lwd = 2,
     xlab = "distance (m)", ylab = "cumulative semivariance",
     main = "Cumulative semivariogram of log(zinc)")
# The model's own cumulative curve: its semivariance averaged over the same pairs.
model <- scale * (1 - exp(-sorted_distance / range))
lines(sorted_distance, cumsum(model) / seq_along(model), lty = 2, col = "firebrick")
abline(h = var(z), col = "grey50", lty = 3)
legend("bottomright", c("cumulative semivariogram", "exponential model (scale 0.55, range 300 m), cumulated",
                        "variance of log(zinc)"),
       lty = c(1, 2, 3), col = c("black", "firebrick", "grey50"), bty = "n")
invisible(dev.off())

# 3. Covariance among the sites and between sites and grid cells (n x m).
K <- Kov(sites, sites, cov_fn, TRUE)
k <- Kov(cells, sites, cov_fn)

# 4. Ordinary kriging on all grid cells; universal kriging with the trend
# 1 + sqrt(dist) (distance to the river).
no_trend <- matrix(0, 0, 0)
ok <- Tavo(z, K, k, no_trend, no_trend, "ordinary", "syminv")
G <- rbind(1, sqrt(meuse$dist))
g <- rbind(1, sqrt(meuse.grid$dist))
uk <- Tavo(z, K, k, G, g, "universal", "syminv")

# 5. Prediction standard error at each cell from the weights L:
# c(0) - 2 L'k0 + L'KL, with k0 the cell's column of the cross covariance.
kriging_se <- function(L) {
  variance <- scale - 2 * colSums(L * k) + colSums(L * (K %*% L))
  sqrt(pmax(variance, 0))
}
ok_se <- kriging_se(ok$L)
uk_se <- kriging_se(uk$L)

# 6. Maps on the grid with a colour scale and the data sites on top.
draw_map <- function(file, values, title) {
  xs <- sort(unique(cells[, 1]))
  ys <- sort(unique(cells[, 2]))
  grid <- matrix(NA_real_, length(xs), length(ys))
  grid[cbind(match(cells[, 1], xs), match(cells[, 2], ys))] <- values
  colours <- hcl.colors(64, "YlOrRd", rev = TRUE)
  breaks <- seq(min(values), max(values), length.out = 65)
  png(file, width = 800, height = 900, res = 120)
  layout(matrix(1:2, 1), widths = c(5, 1))
  par(mar = c(4, 4, 3, 0.5))
  image(xs, ys, grid, col = colours, breaks = breaks, asp = 1,
        xlab = "x (m)", ylab = "y (m)", main = title)
  points(sites, pch = 3, cex = 0.5)
  par(mar = c(4, 0.5, 3, 4))
  image(1, (breaks[-1] + breaks[-65]) / 2, matrix(seq_along(colours), 1), col = colours,
        axes = FALSE, xlab = "", ylab = "")
  axis(4, las = 1)
  box()
  invisible(dev.off())
}
draw_map(file.path(out_dir, "ordinary-prediction.png"), ok$Z, "Ordinary kriging of log(zinc)")
draw_map(file.path(out_dir, "ordinary-se.png"), ok_se, "Standard error, ordinary kriging")
draw_map(file.path(out_dir, "universal-prediction.png"), uk$Z,
         "Universal kriging of log(zinc), trend sqrt(dist)")
draw_map(file.path(out_dir, "universal-se.png"), uk_se, "Standard error, universal kriging")

seconds <- proc.time()[["elapsed"]] - started
summary_table <- data.frame(
  form = c("ordinary", "universal"),
  n = n,
  grid_cells = m,
  min_prediction = c(min(ok$Z), min(uk$Z)),
  max_prediction = c(max(ok$Z), max(uk$Z)),
  mean_se = c(mean(ok_se), mean(uk_se))
)
print(summary_table, digits = 4, row.names = FALSE)
cat(sprintf("\nseconds taken: %.2f\n", seconds))
cat("plots written to", normalizePath(out_dir), ":\n")
cat(paste0("  ", list.files(out_dir, pattern = "\\.png$")), sep = "\n")
