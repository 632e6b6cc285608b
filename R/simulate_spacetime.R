# simulate() of a space-time fit: the cells are points in space and time
# (time the last coordinate, in the fit's tunit). Exact draws need nothing
# of their own. Local draws and local conditioning search neighbours in the
# metric sqrt(h^2 + (stani u)^2): scaling time by stani makes it the
# Euclidean distance of the k-d trees, and the model is rescaled with it
# (ranges in time times stani, the joint structures' stani over it), so that
# every covariance stays as it was. Circulant draws embed a lattice regular
# in x, y and time in a 3-D torus.

#' @section Space and time:
#' A fit in space and time ([tavo_fit()] with `time =`, or spacetime data)
#' draws at new points in space and time: a data frame with the coordinate
#' columns and the time column, or an STF, STS or STI object (the same class
#' comes back, with the draws as its data). Every method serves it:
#' * `"exact"`: as in space, from the joint covariance of the cells;
#' * `"local"`: sequential draws from the `nmax` nearest data and cells drawn
#'   before, nearest in the metric \eqn{\sqrt{h^2 + (\mathrm{stani}\,
#'   u)^2}}{sqrt(h^2 + (stani u)^2)} of the spatial lag h and the time lag u,
#'   with the `stani` of the joint structure of largest sill (a model without
#'   one takes the range over the range in time of its space and time
#'   structures of largest sill), as Vecchia's fits search. The search needs
#'   isotropic spatial structures;
#' * `"circulant"`: cells on a lattice regular in x, y and time (equally
#'   spaced times; holes allowed) drawn by circulant embedding with 3-D FFTs
#'   (a torus twice the lattice along each axis, doubled again when its
#'   spectrum has negative parts, up to three times for a small torus), made
#'   conditional by kriging as in space. A datum off the lattice's nodes is
#'   drawn from the simple kriging of the 4 x 4 x 4 nodes around it (exact for
#'   data on the nodes, close when the spacings are small beside the ranges).
#'
#' `"auto"` chooses as in space. The draws are the same on any number of
#' threads for a given seed.
#' @rdname simulate.tavo_fit
#' @name simulate.tavo_fit
NULL

# The fit with its times multiplied by `scale` and its model rescaled to
# keep every covariance.
.st_time_scaled <- function(object, scale) {
  params <- object$params
  parts <- .st_unpack(params)
  width <- ncol(parts$structures)
  slot <- function(k, name) (k - 1L) * width + match(name, colnames(parts$structures))
  for (k in seq_len(nrow(parts$structures))) {
    lag <- parts$structures[[k, "lag"]]
    if (lag == 2) params[[slot(k, "range")]] <- params[[slot(k, "range")]] * scale
    if (lag == 3) params[[slot(k, "stani")]] <- params[[slot(k, "stani")]] / scale
  }
  object$params <- params
  time <- ncol(object$points)
  object$points[, time] <- object$points[, time] * scale
  object
}

# The method of a space-time simulation: as in space, with the words of
# space and time; the local search takes isotropic spatial structures.
.st_choose_simulation <- function(object, method, m, nmax, lattice) {
  if (method == "circulant" && is.null(lattice)) {
    .fail(NULL, "method = \"circulant\" needs cells on a regular grid in space and time (regular x ",
                "and y, equally spaced times); these are not: use method = \"exact\" or \"local\"")
  }
  method <- .choose_simulation(object, method, m, nmax, lattice)
  anisotropic <- any(.st_unpack(object$params)$structures[, "anisotropic"] != 0)
  if (anisotropic && (method == "local" || (method == "circulant" && !is.null(nmax)))) {
    .fail(NULL, "local space-time draws search neighbours in sqrt(h^2 + (stani u)^2), which needs ",
                "isotropic spatial structures: use method = \"exact\" (or \"circulant\" without `nmax`)")
  }
  method
}

# The lattice regular in x, y and time that holds the cells (and the data
# sites, for conditional draws), as .lattice_of() in space: origin, step and
# count along each axis, and the cells' node indices i, j, k (0-based);
# NULL when the cells are not on one.
.st_lattice_of <- function(object, points, conditional) {
  if (ncol(points) != 3L || nrow(points) < 2L) return(NULL)
  axes <- lapply(1:3, function(a) .lattice_axis(points[, a]))
  # one time (or one x or y) is a lattice of one node along that axis
  for (a in 1:3) {
    if (is.null(axes[[a]]) && length(unique(points[, a])) == 1L) {
      axes[[a]] <- list(origin = points[1, a], step = 1, index = rep(0, nrow(points)))
    }
  }
  if (any(vapply(axes, is.null, TRUE))) return(NULL)
  origin <- vapply(axes, `[[`, 0, "origin")
  step <- vapply(axes, `[[`, 0, "step")
  index <- vapply(axes, `[[`, numeric(nrow(points)), "index")
  if (prod(apply(index, 2, max) + 1) > 64 * nrow(points)) return(NULL)
  hi <- apply(index, 2, max)
  if (conditional && object$n > 0) {
    lo <- pmin(floor((apply(object$points, 2, min) - origin) / step), 0)
    origin <- origin + lo * step
    index <- sweep(index, 2, lo)
    hi <- pmax(apply(index, 2, max), ceiling((apply(object$points, 2, max) - origin) / step))
  }
  count <- hi + 1
  list(origin = unname(origin), step = unname(step), count = unname(count),
       i = index[, 1], j = index[, 2], k = index[, 3],
       # the node count as nx * ny, as the choice of method counts a plane's
       nx = count[1], ny = count[2] * count[3])
}

# Draws of a space-time fit by `method`.
.simulate_spacetime <- function(method, object, points, trend, nsim, key, conditional, noise_free,
                                nmax, trend_form, lattice) {
  if (method == "exact") {
    return(.simulate_exact(object, points, trend, nsim, key, conditional, noise_free))
  }
  scale <- .st_model_stani(object$params)
  scaled <- .st_time_scaled(object, scale)
  points[, ncol(points)] <- points[, ncol(points)] * scale
  if (method == "local") {
    return(.simulate_local(scaled, points, trend, nsim, key, conditional, noise_free,
                           if (is.null(nmax)) 32 else nmax, trend_form))
  }
  lattice$origin[3] <- lattice$origin[3] * scale
  lattice$step[3] <- lattice$step[3] * scale
  .simulate_circulant(scaled, points, trend, nsim, key, conditional, noise_free, nmax, lattice)
}

# The nodes of the torus that embeds a lattice (twice it along each axis),
# and the lattice's node counts in words.
.torus_nodes <- function(lattice) {
  if (is.null(lattice$k)) 4 * as.numeric(lattice$nx) * lattice$ny else 8 * prod(as.numeric(lattice$count))
}

.lattice_extent <- function(lattice) {
  paste(sprintf("%.0f", if (is.null(lattice$k)) c(lattice$nx, lattice$ny) else lattice$count),
        collapse = " x ")
}

# The unconditional lattice draws of a block, read at the cells and the data
# sites: in space on the plane's lattice, in space and time on the 3-D one.
.lattice_draws <- function(params, lattice, sites, noise_free, key, first, count) {
  if (is.null(lattice$k)) {
    grid <- c(lattice$x0, lattice$y0, lattice$dx, lattice$dy, lattice$nx, lattice$ny)
    return(.Call(`_TAVO_simulate_circulant`, params, grid, as.integer(lattice$i + 1),
                 as.integer(lattice$j + 1), sites, noise_free, key, as.double(first),
                 as.double(count)))
  }
  .Call(`_TAVO_simulate_circulant_spacetime`, params, c(lattice$origin, lattice$step, lattice$count),
        as.integer(lattice$i + 1), as.integer(lattice$j + 1), as.integer(lattice$k + 1), sites,
        noise_free, key, as.double(first), as.double(count))
}
