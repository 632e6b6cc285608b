# Pseudo cross variograms of several variables measured at different sites:
#   gamma_ab(h) = sum (r_a(x_i) - r_b(y_j))^2 / (2 N_h)
# over every pair of a site x_i of a and a site y_j of b in the class of h,
# each pair once, the residuals those of each variable's own trend. Counted
# natively, from the classes of the variogram of the union of the two sets
# of sites (values r_a and r_b), less those of each set alone: what is left
# are the pairs across the sets. Pairs at one place (a site holding both)
# make a class of their own at distance 0, listed first, as gstat keeps them
# apart (it lists them last).
.pseudo_cross <- function(pa, ra, pb, rb, cutoff, width, geographic) {
  distance <- if (geographic) 2 else 1
  bins <- function(points, values) .Call(`_TAVO_variogram_bins`, points, values, cutoff, width, distance)
  both <- bins(rbind(pa, pb), c(ra, rb))
  a <- bins(pa, ra)
  b <- bins(pb, rb)
  across <- lapply(c(np = "np", dist_sum = "dist_sum", sq_sum = "sq_sum"), function(part) {
    as.vector(both[[part]] - a[[part]] - b[[part]])
  })
  # the pairs at one place, out of the first class
  same <- .same_place_pairs(pa, pb)
  zero_sq <- sum((ra[same[, 1]] - rb[same[, 2]])^2)
  across$np[1] <- across$np[1] - nrow(same)
  across$sq_sum[1] <- across$sq_sum[1] - zero_sq
  # the counts are whole numbers; the sums' differences keep their rounding
  np <- c(nrow(same), round(across$np))
  dist_sum <- c(0, across$dist_sum)
  sq_sum <- c(zero_sq, across$sq_sum)
  keep <- np > 0
  data.frame(np = np[keep], dist = dist_sum[keep] / np[keep], gamma = sq_sum[keep] / (2 * np[keep]))
}

# The pairs (row of a, row of b) of points at one place.
.same_place_pairs <- function(pa, pb) {
  ka <- .place_key(pa)
  kb <- .place_key(pb)
  shared <- intersect(ka, kb)
  if (!length(shared)) return(matrix(integer(0), 0, 2))
  ia <- split(seq_along(ka), ka)[shared]
  ib <- split(seq_along(kb), kb)[shared]
  do.call(rbind, Map(function(i, j) cbind(rep(i, length(j)), rep(j, each = length(i))), ia, ib))
}

# The pseudo cross semivariogram of an LMC at distances h, of zero-mean
# variables: E (Z_a(x) - Z_b(y))^2 / 2 = (C_aa(0) + C_bb(0)) / 2 - C_ab(h),
# the cross semivariogram shifted by its value at distance 0.
.lmc_pseudo_semivariance <- function(lmc, a, b, h) {
  total <- apply(lmc$sills, c(1, 2), sum) + lmc$nugget
  shift <- (total[a, a] + total[b, b]) / 2 - total[a, b]
  .lmc_semivariance(lmc, a, b, h) + shift
}
