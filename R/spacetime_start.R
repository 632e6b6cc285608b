# Starting values of a space-time fit from the empirical space-time
# variogram of the values, so that a model given without numbers (every sill,
# range and stani 1) starts where the data are: the nugget where the
# variogram meets lag 0, ranges in space and in time where the variogram
# along each levels off (the lag where the structure's correlation falls to
# 5 %), stani as the ratio of the two, then the sills and the nugget by
# weighted least squares on the classes with those ranges held. Any data in
# time give it: the pairs are those of the irregular-time variogram of the
# points in the order of their times.

# The share of the sill left at the lag where a structure "levels off".
.st_level_share <- 0.05

# The classes of the start's variogram: time classes [0, step / 2) (pairs at
# one time), then geometric from a step to half the time span; 15 distance
# classes up to a third of the spatial extent.
.st_start_variogram <- function(points, values, pairs_most = 3e7) {
  last <- ncol(points)
  o <- order(points[, last])
  times <- points[o, last]
  space <- points[o, -last, drop = FALSE]
  values <- values[o]
  span <- diff(range(times))
  distinct <- diff(unique(times))
  step <- max(if (length(distinct)) min(distinct[distinct > 0]) else 0, span / 1000)
  if (!(span > 0) || !is.finite(step)) return(NULL)
  far <- max(span / 2 / step, 2)
  limits <- c(0, step * c(0.5, exp(seq(log(1.5), log(far + 0.5), length.out = 12))))
  extent <- sqrt(sum(apply(space, 2, function(x) diff(range(x)))^2))
  if (!(extent > 0)) return(NULL)
  boundaries <- seq(0, extent / 3, length.out = 16)
  # every k-th observation in time when the pairs would be too many
  reach <- function(t) max(findInterval(t + limits[length(limits)], t) - seq_along(t))
  thin <- max(1, ceiling(length(times) * reach(times) / pairs_most))
  if (thin > 1) {
    keep <- seq(1, length(times), by = thin)
    times <- times[keep]
    space <- space[keep, , drop = FALSE]
    values <- values[keep]
  }
  bins <- .Call(`_TAVO_spacetime_variogram_irregular`, space, values, diff(times),
                as.integer(reach(times)), boundaries, limits)
  lags <- c(0, limits[-c(1, length(limits))] + diff(limits[-1]) / 2)
  np <- bins$sq_count
  data.frame(np = as.vector(np), dist = as.vector(bins$dist_sum / bins$np),
             gamma = as.vector(bins$sq_sum / (2 * np)), timelag = rep(lags, each = nrow(np)),
             space_class = rep(seq_len(nrow(np)), ncol(np)), time_class = rep(seq_len(ncol(np)), each = nrow(np)))
}

# The lag at which a structure of unit range keeps .st_level_share of its
# correlation (3 for the exponential, about 1.73 for the Gaussian).
.st_level_lag <- function(family, smoothness) {
  model <- tavo_cov(.cov_catalogue()$models$name[[family]], 1, 1, smoothness = smoothness)
  h <- exp(seq(log(1e-3), log(100), length.out = 500))
  rho <- as.vector(Kov(matrix(0, 1, 1), matrix(h), model))
  at <- which(rho <= .st_level_share)
  if (length(at)) h[at[1]] else 3
}

# Where a marginal variogram (semivariances g at lags x, increasing) reaches
# its nugget plus 95 % of the rest of its level (the mean of its last three
# classes); the nugget by the line through its first two classes.
.st_marginal <- function(x, g) {
  ok <- is.finite(g) & is.finite(x)
  x <- x[ok]
  g <- g[ok]
  if (length(g) < 3L) return(NULL)
  level <- mean(utils::tail(g, 3))
  nugget <- g[1] - (g[2] - g[1]) / (x[2] - x[1]) * x[1]
  nugget <- min(max(nugget, 0), 0.9 * min(g[1], level))
  reached <- which(g >= nugget + (1 - .st_level_share) * (level - nugget))
  list(level = level, nugget = nugget, lag = if (length(reached)) x[reached[1]] else max(x))
}

# The start of the free parameters from the variogram (the others as given).
.st_variogram_start <- function(cov, start, free, points, values) {
  v <- .st_start_variogram(points, values)
  if (is.null(v)) return(NULL)
  v <- v[v$np > 0, ]
  first_time <- min(v$time_class)
  along_space <- v[v$time_class == first_time, ]
  along_time <- v[v$space_class == 1L & v$timelag > 0, ]
  space <- .st_marginal(along_space$dist, along_space$gamma)
  time <- .st_marginal(along_time$timelag, along_time$gamma)
  if (is.null(space) || is.null(time)) return(NULL)
  params <- .cov_params(cov)
  slots <- .cov_slots(params)
  positions <- .cov_parameter_positions(params)
  kinds <- stats::setNames(.cov_parameter_kinds(names(start)), names(start))
  structure_of <- (positions - 1L) %/% ncol(slots) + 1L
  out <- start
  for (name in names(start)[free & kinds %in% c("range", "stani")]) {
    i <- structure_of[[name]]
    f <- .st_level_lag(slots[i, "family"], slots[i, "smoothness"])
    lag <- slots[i, "lag"]
    out[[name]] <- if (kinds[[name]] == "stani") space$lag / time$lag else
      if (lag == 2) time$lag / f else space$lag / f
  }
  if (free[["nugget"]]) out[["nugget"]] <- min(space$nugget, time$nugget)
  variance <- stats::var(values)
  levels <- free & kinds %in% c("sill", "scale")
  out[levels] <- max(variance - out[["nugget"]], 0.1 * variance) / max(sum(levels), 1)
  # the levels (sills, scales, the nugget) by WLS on these classes
  searched <- free & kinds %in% c("sill", "scale", "nugget")
  if (any(searched)) {
    classes <- data.frame(np = v$np, dist = v$dist, gamma = v$gamma, timelag = v$timelag)
    out <- tryCatch(.st_fit_wls(cov, out, searched, classes, 1, points, values)$est,
                    error = function(e) out)
  }
  out
}

# The variogram's start, NULL where it cannot be had (or is switched off,
# to compare with the given one).
.st_other_start <- function(cov, start, free, points, values) {
  if (!isTRUE(getOption("tavo.spacetime_variogram_start", TRUE)) || !any(free)) return(NULL)
  alternative <- tryCatch(.st_variogram_start(cov, start, free, points, values), error = function(e) NULL)
  if (is.null(alternative) || any(!is.finite(alternative))) NULL else alternative
}

# The better start of a space-time search by its objective (larger is
# better): the values of `cov`, or those from the variogram.
.st_better_start <- function(cov, start, free, points, values, objective) {
  alternative <- .st_other_start(cov, start, free, points, values)
  if (is.null(alternative)) return(start)
  given <- objective(start)
  other <- objective(alternative)
  if (is.finite(other) && (!is.finite(given) || other > given)) alternative else start
}
