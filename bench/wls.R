# Weighted least squares fits of a variogram model against gstat's
# fit.variogram() on gstat's own data: meuse (log zinc), jura (Ni, Co),
# walker (V) and coalash, spherical and exponential models and one nested
# model, with each weighting (gstat's fit.method 7, 1, 2 and 6: N_h / h^2,
# N_h, Cressie's N_h / gamma(h)^2, unweighted), from the same start. Times
# are medians of repeats (each repeat a loop of calls, its mean per call),
# ours and gstat's taken in turn: the WLS search alone (on gstat's classes,
# which are the same classes) against fit.variogram() alone, and
# tavo_fit(method = "wls") whole (its classes, trend and likelihood
# included) against gstat's variogram() + fit.variogram(). The weighted sums
# of squares of both optima are printed side by side (ours <= gstat's: the
# ratio at most 1). Goal: TAVO / gstat <= 1, the largest ratio printed.
#   make lib && R_LIBS=.lib Rscript bench/wls.R [repeats]
suppressPackageStartupMessages({
  library(TAVO)
  library(gstat)
  library(sp)
})

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 7L

data(meuse, package = "sp", envir = environment())
data(jura, package = "gstat", envir = environment())
data(walker, package = "gstat", envir = environment())
data(coalash, package = "gstat", envir = environment())
meuse_sp <- meuse
coordinates(meuse_sp) <- ~ x + y
jura_sp <- jura.pred
coordinates(jura_sp) <- ~ Xloc + Yloc
coalash_sp <- coalash
coordinates(coalash_sp) <- ~ x + y

tavo_name <- c(Sph = "spherical", Exp = "exponential", Gau = "gaussian")
# one case: the data (a data frame and its coords for TAVO, the sp object for
# gstat), the formula and gstat's start model (nested: two rows)
case <- function(name, formula, data, coords, sp_data, start) {
  list(name = name, formula = formula, data = data, coords = coords, sp = sp_data, start = start)
}
cases <- list(
  case("meuse Sph", log(zinc) ~ 1, meuse, ~ x + y, meuse_sp, vgm(0.5, "Sph", 800, 0.1)),
  case("meuse Exp", log(zinc) ~ 1, meuse, ~ x + y, meuse_sp, vgm(0.5, "Exp", 300, 0.1)),
  case("meuse Sph+Exp", log(zinc) ~ 1, meuse, ~ x + y, meuse_sp,
       vgm(0.3, "Sph", 300, add.to = vgm(0.3, "Exp", 1500, 0.05))),
  case("jura Ni Sph", Ni ~ 1, jura.pred, ~ Xloc + Yloc, jura_sp, vgm(50, "Sph", 1, 20)),
  case("jura Co Exp", Co ~ 1, jura.pred, ~ Xloc + Yloc, jura_sp, vgm(10, "Exp", 0.5, 2)),
  case("walker Sph", V ~ 1, walker, NULL, walker, vgm(60000, "Sph", 30, 30000)),
  case("walker Exp", V ~ 1, walker, NULL, walker, vgm(60000, "Exp", 10, 30000)),
  case("coalash Sph", coalash ~ 1, coalash, ~ x + y, coalash_sp, vgm(1, "Sph", 5, 0.5)),
  case("coalash Exp", coalash ~ 1, coalash, ~ x + y, coalash_sp, vgm(1, "Exp", 2, 0.5)))

start_nugget <- function(start) sum(start$psill[start$model == "Nug"])
tavo_start <- function(start) {
  rows <- start[start$model != "Nug", ]
  covs <- lapply(rev(seq_len(nrow(rows))), function(i)
    tavo_cov(tavo_name[[as.character(rows$model[i])]], rows$psill[i], rows$range[i]))
  Reduce(`+`, covs)
}


# seconds per call of f and of g: the medians over `reps` of loops lasting
# some 0.2 s, f's and g's loops taken in turn so that a shared machine's
# changing load weighs on both alike
per_call <- function(f, g) {
  loops <- vapply(list(f, g), function(h) {
    h()
    once <- system.time(h())[["elapsed"]]
    max(1L, as.integer(0.2 / max(once, 1e-4)))
  }, 0L)
  times <- vapply(seq_len(reps), function(r) c(
    system.time(for (i in seq_len(loops[1])) f())[["elapsed"]] / loops[1],
    system.time(for (i in seq_len(loops[2])) g())[["elapsed"]] / loops[2]), numeric(2))
  apply(times, 1, stats::median)
}

# gstat's weighted sum of squares of a model at the classes
sse <- function(model, v, method) {
  m <- variogramLine(model, dist_vector = v$dist)$gamma
  w <- switch(as.character(method), `7` = v$np / v$dist^2, `1` = v$np, `2` = v$np / m^2, `6` = 1)
  sum(w * (v$gamma - m)^2)
}

methods <- c(npairs_h2 = 7, npairs = 1, cressie = 2, ols = 6)
# the search itself runs on one thread; the rest of tavo_fit() on the
# package's threads
cat(sprintf("cores: %d, threads: %s (the WLS search: 1); %d repeats; load (uptime): %s\n",
            parallel::detectCores(), Sys.getenv("OMP_NUM_THREADS", "all"), reps,
            trimws(system("uptime", intern = TRUE))))
cat("times in ms: tavo_fit() whole against gstat's variogram() + fit.variogram(); the WLS search\n",
    "alone against fit.variogram() alone\n", sep = "")
cat(sprintf("%-14s %-9s %8s %8s %6s %8s %8s %6s %12s %12s %9s\n", "case", "weights", "tavo_fit",
            "gstat", "ratio", "search", "fit.vgm", "ratio", "TAVO SSE", "gstat SSE", "SSE ratio"))
rows <- list()
for (cs in cases) {
  v <- variogram(cs$formula, cs$sp)
  cov <- tavo_start(cs$start)
  for (weights in names(methods)) {
    fm <- methods[[weights]]
    fit <- tavo_fit(cs$formula, cs$data, cs$coords, cov = cov, method = "wls", weights = weights)
    theirs <- suppressWarnings(fit.variogram(v, cs$start, fit.method = fm))
    # the search alone, on gstat's classes, from the same start as tavo_fit()
    start <- TAVO:::.cov_parameters(cov, start_nugget(cs$start))
    free <- stats::setNames(rep(TRUE, length(start)), names(start))
    xy <- if (is.null(cs$coords)) coordinates(cs$sp) else
      as.matrix(cs$data[, all.vars(cs$coords)])
    bounds <- TAVO:::.search_bounds(cov, sqrt(sum(apply(xy, 2, function(x) diff(range(x)))^2)))
    classes <- data.frame(np = v$np, dist = v$dist, gamma = v$gamma)
    searches <- per_call(function()
      TAVO:::.fit_wls(classes, cov, start, free, bounds, "tavo_fit", weights),
      function() suppressWarnings(fit.variogram(v, cs$start, fit.method = fm)))
    search_time <- searches[1]
    gstat_time <- searches[2]
    wholes <- per_call(function()
      tavo_fit(cs$formula, cs$data, cs$coords, cov = cov, method = "wls", weights = weights),
      function() {
        vv <- variogram(cs$formula, cs$sp)
        suppressWarnings(fit.variogram(vv, cs$start, fit.method = fm))
      })
    ours_time <- wholes[1]
    whole_time <- wholes[2]
    ours_sse <- fit$optim$value
    gstat_sse <- sse(theirs, v, fm)
    rows[[length(rows) + 1L]] <- data.frame(case = cs$name, weights = weights,
                                            ratio = ours_time / whole_time,
                                            search_ratio = search_time / gstat_time,
                                            sse_ratio = ours_sse / gstat_sse)
    cat(sprintf("%-14s %-9s %8.2f %8.2f %6.2f %8.2f %8.2f %6.2f %12.6g %12.6g %9.6f\n", cs$name,
                weights, 1000 * ours_time, 1000 * whole_time, ours_time / whole_time,
                1000 * search_time, 1000 * gstat_time, search_time / gstat_time, ours_sse,
                gstat_sse, ours_sse / gstat_sse))
  }
}
rows <- do.call(rbind, rows)
cat(sprintf(paste0("tavo_fit / (variogram + fit.variogram): median %.2f, max %.2f; search / ",
                   "fit.variogram: median %.2f, max %.2f (goal <= 1); SSE ratio max %.6f ",
                   "(goal <= 1)\n"),
            stats::median(rows$ratio), max(rows$ratio), stats::median(rows$search_ratio),
            max(rows$search_ratio), max(rows$sse_ratio)))
for (weights in names(methods)) {
  r <- rows$ratio[rows$weights == weights]
  q <- rows$search_ratio[rows$weights == weights]
  cat(sprintf("  %-9s tavo_fit ratio median %.2f (%.2f-%.2f); search ratio median %.2f (%.2f-%.2f)\n",
              weights, stats::median(r), min(r), max(r), stats::median(q), min(q), max(q)))
}

# where tavo_fit()'s time goes, per data set (its first model, N_h / h^2)
cat("\ntavo_fit() (N_h / h^2) by part, ms: the classes (tavo_variogram()), the WLS search, the GLS\n",
    "trend and log-likelihood at the estimate, and the rest (arguments, model data, the object)\n",
    sep = "")
cat(sprintf("%-14s %8s %8s %8s %8s %8s %6s\n", "case", "whole", "classes", "search", "GLS+ll",
            "rest", "rest %"))
for (cs in cases[!duplicated(sub(" .*", "", vapply(cases, `[[`, "", "name")))]) {
  cov <- tavo_start(cs$start)
  fit <- tavo_fit(cs$formula, cs$data, cs$coords, cov = cov, method = "wls")
  xy <- if (is.null(cs$coords)) coordinates(cs$sp) else as.matrix(cs$data[, all.vars(cs$coords)])
  y <- eval(cs$formula[[2]], as.data.frame(cs$data))
  X <- matrix(1, length(y), 1)
  v <- tavo_variogram(cs$formula, cs$data, cs$coords)
  start <- TAVO:::.cov_parameters(cov, start_nugget(cs$start))
  free <- stats::setNames(rep(TRUE, length(start)), names(start))
  bounds <- TAVO:::.search_bounds(cov, sqrt(sum(apply(xy, 2, function(x) diff(range(x)))^2)))
  est <- unclass(coef(fit))
  parts <- c(per_call(function() tavo_fit(cs$formula, cs$data, cs$coords, cov = cov, method = "wls"),
                      function() tavo_variogram(cs$formula, cs$data, cs$coords)),
             per_call(function() TAVO:::.fit_wls(v, cov, start, free, bounds, "tavo_fit"),
                      function() TAVO:::.likelihood_at(cov, est, xy, y, X)))
  whole <- parts[1]
  classes <- parts[2]
  search <- parts[3]
  gls <- parts[4]
  rest <- whole - classes - search - gls
  cat(sprintf("%-14s %8.2f %8.2f %8.2f %8.2f %8.2f %5.0f%%\n", sub(" .*", "", cs$name), 1000 * whole,
              1000 * classes, 1000 * search, 1000 * gls, 1000 * rest, 100 * rest / whole))
}
