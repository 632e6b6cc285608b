# Several variables on jura (gstat's data): cokriging of Cd, Ni and Zn onto
# jura.grid with standard errors and covariances, TAVO against gstat's
# predict() of the same gstat() object and LMC (medians of TAVO_BENCH_REPS
# runs, their ratio, the largest difference), globally and from the 20
# nearest observations of each variable; the ML fit of the LMC with its
# time and factorisation count, by the package's Fisher scoring and by a
# BFGS search of the same likelihood from the same start (the way it was
# fitted before); and Cd at the 100 sites of jura.val,
# cokriged with Ni and Zn (LMC fitted with the defaults) against kriging Cd
# alone, by RMSE, beside gstat's cokriging with its fit.lmc() model.
#
# Usage: R_LIBS=.lib Rscript bench/multivariate.R
suppressPackageStartupMessages({
  library(TAVO)
  library(gstat)
})
data(jura, package = "gstat")
reps <- as.integer(Sys.getenv("TAVO_BENCH_REPS", "3"))
cat(sprintf("threads: %d; cores: %d; load average: %s; BLAS: %s\n", tavo_threads(),
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""),
            basename(sessionInfo()$BLAS)))
median_time <- function(expr) {
  expr <- substitute(expr)
  times <- vapply(seq_len(reps), function(i) system.time(eval(expr, parent.frame(3)))[["elapsed"]], 0)
  median(times)
}
v3 <- c("Cd", "Ni", "Zn")
gstat_of <- function(lmc, model, range, nmax = Inf) {
  g <- NULL
  for (v in v3) g <- gstat(g, v, as.formula(paste(v, "~ 1")), jura.pred, locations = ~ Xloc + Yloc,
                           nmax = nmax)
  for (a in 1:3) for (b in a:3) {
    g <- gstat(g, id = if (a == b) v3[a] else v3[c(a, b)],
               model = vgm(lmc$sills[a, b, 1], model, range, nugget = lmc$nugget[a, b]))
  }
  g
}

# cokriging with a fixed LMC
wls <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc,
                cov = tavo_cov("spherical", range = 1), method = "wls")
g <- gstat_of(wls$lmc, "Sph", coef(wls)[["range"]])
tavo_time <- median_time(ours <- predict(wls, jura.grid, covariances = TRUE))
invisible(capture.output(gstat_time <- median_time(theirs <- predict(g, jura.grid))))
difference <- max(abs(ours$Cd.pred - theirs$Cd.pred), abs(ours$Zn.se^2 - theirs$Zn.var),
                  abs(ours$cov.Ni.Zn - theirs$cov.Ni.Zn))
cat(sprintf(paste0("cokriging 3 variables (777 observations) onto jura.grid (%d cells), se and ",
                   "covariances: TAVO %.2f s, gstat %.2f s, ratio %.3f; largest difference %.1e\n"),
            nrow(jura.grid), tavo_time, gstat_time, tavo_time / gstat_time, difference))

# local cokriging, the 20 nearest observations of each variable
g20 <- gstat_of(wls$lmc, "Sph", coef(wls)[["range"]], nmax = 20)
tavo_time <- median_time(ours <- predict(wls, jura.grid, covariances = TRUE, nmax = 20))
invisible(capture.output(gstat_time <- median_time(theirs <- predict(g20, jura.grid))))
difference <- max(abs(ours$Cd.pred - theirs$Cd.pred), abs(ours$Zn.se^2 - theirs$Zn.var),
                  abs(ours$cov.Ni.Zn - theirs$cov.Ni.Zn))
cat(sprintf(paste0("local cokriging (nmax = 20 of each variable) onto jura.grid: TAVO %.2f s, ",
                   "gstat %.2f s, ratio %.3f; largest difference %.1e\n"),
            tavo_time, gstat_time, tavo_time / gstat_time, difference))

# the ML fit of the default LMC, and a BFGS search of the same likelihood
# with the same analytic gradient from the same (WLS) start
fit_time <- median_time(fit <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc,
                                        method = "ml"))
start <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc, method = "wls")
space <- TAVO:::.lmc_search_space(start$lmc, start$free,
                                  TAVO:::.bbox_diagonal(start$data$points, FALSE))
bfgs_count <- 0L
last <- list()
terms_at <- function(t) {
  if (!identical(last$t, t)) {
    bfgs_count <<- bfgs_count + 1L
    last <<- list(t = t, terms = TAVO:::.lmc_loglik(space$unpack(t), start$data, FALSE,
                                                    gradient = TRUE))
  }
  last$terms
}
bfgs_time <- system.time(bfgs <- optim(space$pack(start$lmc), function(t) -terms_at(t)$value,
  function(t) -TAVO:::.lmc_search_gradient(space, space$unpack(t), terms_at(t), t),
  method = "BFGS", control = list(maxit = 500, reltol = 1e-8)))[["elapsed"]]
cat(sprintf(paste0("ML fit of the default LMC (2 structures, %d parameters): scoring %.1f s, ",
                   "%d factorisations, log-likelihood %.6f; BFGS from the same start %.1f s ",
                   "(after the WLS start), %d factorisations, log-likelihood %.6f\n"),
            sum(fit$free), fit_time, fit$optim$factorisations, as.numeric(logLik(fit)),
            bfgs_time, bfgs_count, -bfgs$value))

# jura.val: Cd cokriged with Ni and Zn against Cd alone
rmse <- function(p) sqrt(mean((p - jura.val$Cd)^2))
default <- tavo_fit(cbind(Cd, Ni, Zn) ~ 1, jura.pred, ~ Xloc + Yloc)
alone <- tavo_fit(Cd ~ 1, jura.pred, ~ Xloc + Yloc)
g <- NULL
for (v in v3) g <- gstat(g, v, as.formula(paste(v, "~ 1")), jura.pred, locations = ~ Xloc + Yloc)
g <- gstat(g, model = vgm(1, "Sph", 1, 1), fill.all = TRUE)
g <- fit.lmc(variogram(g), g)
invisible(capture.output(gstat_cd <- predict(g, jura.val)$Cd.pred))
cat(sprintf(paste0("jura.val, RMSE of Cd: TAVO cokriging (defaults, REML) %.4f, TAVO kriging of Cd ",
                   "alone %.4f (ratio %.3f), gstat cokriging with fit.lmc %.4f\n"),
            rmse(predict(default, jura.val)$Cd.pred), rmse(predict(alone, jura.val)$pred),
            rmse(predict(default, jura.val)$Cd.pred) / rmse(predict(alone, jura.val)$pred),
            rmse(gstat_cd)))
