# The supports of block kriging: a rectangle of the sizes `block =` gives
# (gstat's), or sf polygons, each discretised as points with weights about
# the cells' centres, for predict()'s block means (R/kriging.R).

# The size of a block along each of the d coordinates, as gstat takes it:
# sizes not given are 0 (`block = 50` in the plane is a segment along x). NULL
# (or all sizes 0) for point predictions.
.check_block_size <- function(block, d) {
  if (is.null(block)) return(NULL)
  if (!is.numeric(block) || length(block) < 1L || length(block) > d || any(!is.finite(block)) ||
      any(block < 0)) {
    .fail(NULL, sprintf(paste("`block` must be the size of the blocks along each coordinate: %s",
                              "such as %s; the number of cells per batch is `chunk`"),
                        if (d == 1L) "one number of at least 0" else
                          sprintf("up to %d numbers of at least 0", d),
                        paste0("c(", paste(rep(40, d), collapse = ", "), ")")))
  }
  if (all(block == 0)) return(NULL)
  c(as.double(block), rep(0, d - length(block)))
}

# Gauss-Legendre nodes and weights of four points on [-1/2, 1/2], as gstat
# discretises a block along each coordinate by default.
.block_nodes <- c(-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                  0.8611363115940526) / 2
.block_node_weights <- c(0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                         0.3478548451374538) / 2

# The discretisation of a rectangular block of size `block` centred at 0:
# the products of the nodes along each coordinate, with their weights.
.rectangle_support <- function(block) {
  d <- length(block)
  nodes <- as.matrix(expand.grid(rep(list(.block_nodes), d)))
  weights <- Reduce(`*`, expand.grid(rep(list(.block_node_weights), d)))
  list(offsets = sweep(unname(nodes), 2, block, `*`), weights = weights)
}

# Invalid polygons are refused, naming their rows of `newdata`: a "bow-tie"
# crossing itself has an area of 0 in sf, and one without area none to
# average over. Empty geometries have no coordinates and are left to the
# missing-value rules.
.check_polygons <- function(areas) {
  present <- !sf::st_is_empty(areas)
  reasons <- rep("Valid Geometry", length(areas))
  reasons[present] <- sf::st_is_valid(areas[present], reason = TRUE)
  rows <- which(present & reasons != "Valid Geometry")
  if (!length(rows)) return(invisible())
  one <- length(rows) == 1L
  .fail(NULL, sprintf(paste0("the %s of `newdata` at %s %s %s not valid (%s%s): repair %s with ",
                             "sf::st_make_valid(), or drop %s"),
                      if (one) "polygon" else "polygons", if (one) "row" else "rows",
                      .rows_label(rows), if (one) "is" else "are",
                      if (one) "" else sprintf("row %d: ", rows[1]), reasons[rows[1]],
                      if (one) "it" else "them", if (one) "it" else "them"))
}

# The discretisation of each polygon: the centres of a regular grid of about
# 100 cells over its bounding box that fall inside it, equally weighted (a
# point on its surface when none does; a thin polygon across a wide bounding
# box gets a coarser grid).
.polygon_support <- function(areas, target = 100) {
  shapes <- lapply(seq_along(areas), function(i) {
    area <- areas[i]
    box <- sf::st_bbox(area)
    step <- sqrt(max(as.numeric(sf::st_area(area)), .Machine$double.xmin) / target)
    # a thin polygon across a wide box: no more than 1000 * target candidates
    box_area <- (box[["xmax"]] - box[["xmin"]]) * (box[["ymax"]] - box[["ymin"]])
    step <- max(step, sqrt(box_area / (1000 * target)))
    points <- matrix(0, 0, 2)
    # a polygon smaller than its coordinates resolve is taken at a point
    if (step > 1e-9 * max(abs(unlist(box)))) {
      # a side shorter than half a step gets one row of the grid, at its middle
      along <- function(lo, hi) {
        if (hi - lo >= step / 2) seq(lo + step / 2, hi, by = step) else (lo + hi) / 2
      }
      grid <- as.matrix(expand.grid(along(box[["xmin"]], box[["xmax"]]),
                                    along(box[["ymin"]], box[["ymax"]])))
      inside <- lengths(sf::st_intersects(sf::st_as_sf(as.data.frame(grid), coords = 1:2,
                                                       crs = sf::st_crs(areas)), area)) > 0
      points <- grid[inside, , drop = FALSE]
    }
    if (!nrow(points)) {
      points <- sf::st_coordinates(suppressWarnings(sf::st_point_on_surface(area)))[, 1:2,
                                                                                  drop = FALSE]
    }
    unname(points)
  })
  list(shapes = shapes)
}

# The discretisation points, weights and starts of the blocks at `rows`.
.support_of <- function(support, centres) {
  if (!is.null(support$shapes)) {
    shapes <- support$shapes
    sizes <- vapply(shapes, nrow, 0L)
    return(list(points = do.call(rbind, shapes), weights = rep(1 / sizes, sizes),
                start = c(0, cumsum(sizes))))
  }
  k <- nrow(support$offsets)
  m <- nrow(centres)
  points <- centres[rep(seq_len(m), each = k), , drop = FALSE] +
    support$offsets[rep(seq_len(k), m), , drop = FALSE]
  list(points = unname(points), weights = rep(support$weights, m), start = k * (0:m))
}
