# Cosimulation of three jura variables (Cd, Ni, Zn; an LMC fitted by WLS
# with TAVO's defaults) onto jura.grid, given the 259 sites of jura.pred:
# the sequential method (nmax = 16 of each variable) and circulant embedding,
# on one thread and on all of them, the median of three runs each, the
# draws compared for equality across thread counts; gstat's sequential
# cosimulation (predict() of the gstat object with nsim, nmax = 16) beside
# them on fewer draws.
#   make lib && R_LIBS=.lib Rscript bench/cosimulation.R
#   (TAVO_BENCH_DRAWS sets TAVO's draws, 100 by default; gstat draws a fifth)
suppressPackageStartupMessages({
  library(TAVO)
  library(sp)
  library(gstat)
})

cores <- parallel::detectCores()
nsim <- as.integer(Sys.getenv("TAVO_BENCH_DRAWS", "100"))
data("jura", package = "gstat")
fit <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, coords = ~ Xloc + Yloc, method = "wls")
grid <- jura.grid[c("Xloc", "Yloc")]
cat(sprintf("cores: %d; %d cells x 3 variables, %d draws\n", cores, nrow(grid), nsim))

timed <- function(expr) {
  times <- numeric(3)
  for (k in 1:3) {
    start <- proc.time()[["elapsed"]]
    value <- force(eval.parent(substitute(expr)))
    times[k] <- proc.time()[["elapsed"]] - start
  }
  list(value = value, time = stats::median(times))
}

for (method in c("local", "circulant")) {
  one <- withr::with_options(list(tavo.threads = 1),
                             timed(simulate(fit, nsim, seed = 1, newdata = grid, method = method)))
  all <- withr::with_options(list(tavo.threads = cores),
                             timed(simulate(fit, nsim, seed = 1, newdata = grid, method = method)))
  cat(sprintf("TAVO %-9s  1 thread %7.2f s   %2d threads %7.2f s   speed-up %4.1f   same draws: %s\n",
              method, one$time, cores, all$time, one$time / all$time,
              identical(one$value, all$value)))
}

# gstat: the same LMC, its sequential cosimulation
lmc <- fit$lmc
v <- fit$variables
models <- c(spherical = "Sph", exponential = "Exp", gaussian = "Gau")
slots <- TAVO:::.cov_slots(lmc$params)
family <- TAVO:::.cov_catalogue()$models$name[slots[, "family"]]
g <- NULL
for (a in v) g <- gstat(g, a, stats::as.formula(paste(a, "~ 1")), jura.pred, locations = ~ Xloc + Yloc,
                        nmax = 16)
for (a in seq_along(v)) for (b in a:length(v)) {
  m <- vgm(lmc$nugget[a, b], "Nug", 0)
  for (s in seq_len(nrow(slots))) m <- vgm(lmc$sills[a, b, s], models[[family[s]]], slots[s, "range"],
                                          add.to = m)
  g <- gstat(g, id = if (a == b) v[a] else v[c(a, b)], model = m)
}
gstat_draws <- max(2L, nsim %/% 5L)
start <- proc.time()[["elapsed"]]
out <- tryCatch({
  invisible(utils::capture.output(predict(g, grid, nsim = gstat_draws, debug.level = 0)))
  "ok"
}, error = function(e) conditionMessage(e))
elapsed <- proc.time()[["elapsed"]] - start
cat(sprintf("gstat sequential (%d draws, 1 thread) %7.2f s (%s): %.3f s per draw\n", gstat_draws,
            elapsed, out, elapsed / gstat_draws))
