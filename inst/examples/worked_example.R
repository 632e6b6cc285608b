# Worked example: ordinary and universal kriging of zinc in the Meuse
# floodplain (data shipped by the sp package; coordinates in metres), from the
# binned variogram to maps with standard errors and a cross-validation.
#
# Run with `make example`. The plots are written as PNG files into the folder
# named by the environment variable TAVO_EXAMPLE_DIR (default: example-output).
library(TAVO)
data(meuse, package = "sp")
data(meuse.grid, package = "sp")

started <- proc.time()[["elapsed"]]
out_dir <- Sys.getenv("TAVO_EXAMPLE_DIR", "example-output")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# 1. Ordinary kriging: a constant mean. The exponential model with a nugget is
# fitted by maximum likelihood; REML, the default, runs the range to the
# bound of its search here (and says so), since a constant-mean model reads
# the trend of log(zinc) away from the river as correlation at long range.
ok_fit <- tavo_fit(log(zinc) ~ 1, meuse, coords = ~ x + y, method = "ml")

# 2. Universal kriging: the mean depends on sqrt(dist), the square root of the
# normalised distance to the river. The covariance is that of the residuals
# of this trend, fitted by REML: shorter and smaller than the one above.
uk_fit <- tavo_fit(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
print(rbind(ordinary = coef(ok_fit), universal = coef(uk_fit)), digits = 4)

# 3. The binned variograms with the fitted models: of log(zinc) itself for
# the ordinary form, of the residuals of sqrt(dist) for the universal one.
ok_vg <- tavo_variogram(log(zinc) ~ 1, meuse, coords = ~ x + y)
uk_vg <- tavo_variogram(log(zinc) ~ sqrt(dist), meuse, coords = ~ x + y)
png(file.path(out_dir, "variogram.png"), width = 1100, height = 520, res = 120)
op <- par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
plot(ok_vg, ok_fit, xlab = "distance (m)", ylab = "semivariance (log ppm)^2",
     main = "log(zinc): binned variogram, ML fit")
plot(uk_vg, uk_fit, xlab = "distance (m)", ylab = "semivariance (log ppm)^2",
     main = "Residuals of sqrt(dist): REML fit")
par(op)
invisible(dev.off())

# 4. Predictions with standard errors on the 3103 cells of meuse.grid (a data
# frame in, the same data frame out with columns pred and se).
ok_map <- predict(ok_fit, meuse.grid)
uk_map <- predict(uk_fit, meuse.grid)

# 5. Leave-one-out cross-validation of both, from the fits' own factors.
ok_cv <- tavo_cv(ok_fit)
uk_cv <- tavo_cv(uk_fit)
cv_table <- rbind(ordinary = summary(ok_cv), universal = summary(uk_cv))
cat("\nleave-one-out cross-validation of log(zinc):\n")
print(cv_table, digits = 3)

# 6. Maps. Both prediction maps share one colour scale, and both standard
# error maps another, with another palette; the sites are drawn as small
# rings, so that the cells under them (where the standard error is smallest)
# stay visible.
draw_map <- function(file, map, column, title, breaks, palette, key) {
  xs <- sort(unique(map$x))
  ys <- sort(unique(map$y))
  grid <- matrix(NA_real_, length(xs), length(ys))
  grid[cbind(match(map$x, xs), match(map$y, ys))] <- map[[column]]
  colours <- hcl.colors(length(breaks) - 1, palette, rev = TRUE)
  png(file, width = 800, height = 900, res = 120)
  layout(matrix(1:2, 1), widths = c(5, 1.1))
  par(mar = c(4, 4, 3, 0.5))
  image(xs, ys, grid, col = colours, breaks = breaks, asp = 1,
        xlab = "x (m)", ylab = "y (m)", main = title, cex.main = 0.95)
  points(meuse$x, meuse$y, pch = 1, cex = 0.35, col = "grey15")
  par(mar = c(4, 0.5, 3, 4.5))
  image(1, (breaks[-1] + breaks[-length(breaks)]) / 2, matrix(seq_along(colours), 1),
        col = colours, axes = FALSE, xlab = "", ylab = "")
  axis(4, las = 1)
  mtext(key, side = 4, line = 3)
  box()
  invisible(dev.off())
}
pred_breaks <- seq(min(ok_map$pred, uk_map$pred), max(ok_map$pred, uk_map$pred),
                   length.out = 65)
se_breaks <- seq(0, max(ok_map$se, uk_map$se), length.out = 65)
draw_map(file.path(out_dir, "ordinary-prediction.png"), ok_map, "pred",
         "Ordinary kriging of log(zinc)", pred_breaks, "YlOrRd", "log(zinc), log ppm")
draw_map(file.path(out_dir, "universal-prediction.png"), uk_map, "pred",
         "Universal kriging of log(zinc), trend sqrt(dist)", pred_breaks, "YlOrRd",
         "log(zinc), log ppm")
draw_map(file.path(out_dir, "ordinary-se.png"), ok_map, "se",
         "Standard error, ordinary kriging", se_breaks, "Blues 3",
         "standard error of log(zinc), log ppm")
draw_map(file.path(out_dir, "universal-se.png"), uk_map, "se",
         "Standard error, universal kriging", se_breaks, "Blues 3",
         "standard error of log(zinc), log ppm")

seconds <- proc.time()[["elapsed"]] - started
summary_table <- data.frame(
  form = c("ordinary", "universal"),
  n = nrow(meuse),
  grid_cells = nrow(meuse.grid),
  min_prediction = c(min(ok_map$pred), min(uk_map$pred)),
  max_prediction = c(max(ok_map$pred), max(uk_map$pred)),
  mean_se = c(mean(ok_map$se), mean(uk_map$se))
)
cat("\n")
print(summary_table, digits = 4, row.names = FALSE)
cat(sprintf("\nseconds taken: %.2f\n", seconds))
cat("plots written to", normalizePath(out_dir), ":\n")
cat(paste0("  ", list.files(out_dir, pattern = "\\.png$")), sep = "\n")
