# Space-time models: structures on the spatial lag, the temporal lag or the
# joint lag, added with `+`, multiplied with `*` and scaled by a number, in
# the compiled catalogue's space-time layout (CovSpaceTimeSlot in
# src/cov_models.h): ten numbers per structure (the spatial seven, then its
# lag, stani and component), three per term (scale, whether the scale is a
# parameter, the components multiplied), the number of terms, the distance
# code 3 and the nugget. A component is a sum of structures; a term is a
# scale times a product of components; the model is the sum of its terms.

.st_lags <- c("space", "time", "joint")
.st_lags_suffix <- c("_space", "_time", "_joint")
.st_distance_code <- 3

.cov_is_spacetime <- function(params) {
  length(params) >= 3L && params[[length(params) - 1L]] == .st_distance_code
}

# The structures (one row each, the spatial slots then lag, stani and
# component) and the terms (scale, scaled, components) of a space-time
# model's numeric vector.
.st_unpack <- function(params) {
  slots <- .cov_catalogue()$slots
  n <- length(params)
  terms <- params[[n - 2L]]
  width <- length(slots$structure) + length(slots$spacetime)
  k <- (n - 3L - 3L * terms) %/% width
  list(structures = matrix(unname(params[seq_len(k * width)]), k, width, byrow = TRUE,
                           dimnames = list(NULL, c(slots$structure, slots$spacetime))),
       terms = matrix(unname(params[k * width + seq_len(3L * terms)]), terms, 3L, byrow = TRUE,
                      dimnames = list(NULL, slots$term)))
}

.st_pack <- function(structures, terms, nugget = 0) {
  k <- nrow(structures)
  numbered <- function(names, n) {
    if (n == 1L) names else paste0(rep(names, n), rep(seq_len(n), each = length(names)))
  }
  stats::setNames(c(as.vector(t(structures)), as.vector(t(terms)), nrow(terms),
                    .st_distance_code, nugget),
                  c(numbered(colnames(structures), k), numbered(colnames(terms), nrow(terms)),
                    "terms", "distance", "nugget"))
}

# The one-structure model of tavo_cov(..., on = ): its own component and term.
.st_structure <- function(structure, on, stani, distance_code) {
  lag <- .cov_choice("on", on, .st_lags)
  if (distance_code != 1) {
    .fail("tavo_cov()", "a space-time model measures space by the euclidean distance, not ",
          .cov_distances[[distance_code]])
  }
  if (!is.null(stani) && lag != 3L) .fail("tavo_cov()", "stani belongs to a structure on = \"joint\"")
  stani <- if (is.null(stani)) 1 else .cov_number(stani)
  structures <- matrix(c(as.double(structure), lag, stani, 1), 1L,
                       dimnames = list(NULL, c(.cov_structure_slots(), .cov_catalogue()$slots$spacetime)))
  .st_pack(structures, matrix(c(1, 0, 1), 1L, dimnames = list(NULL, .cov_catalogue()$slots$term)))
}

# The positions of the scales that are parameters, named scale, or scale1,
# scale2, ... by term when there are several.
.st_scale_positions <- function(params) {
  parts <- .st_unpack(params)
  at <- length(parts$structures) + 3L * (seq_len(nrow(parts$terms)) - 1L) + 1L
  scaled <- which(parts$terms[, "scaled"] != 0)
  stats::setNames(at[scaled], if (length(scaled) > 1L) paste0("scale", scaled) else rep("scale", length(scaled)))
}

.st_components_of <- function(mask) which(bitwAnd(as.integer(mask), bitwShiftL(1L, 0:29)) != 0)
.st_mask <- function(components) sum(2^(components - 1))

# The components of a model: a list of the rows of its structures, without
# the column of the component.
.st_component_rows <- function(structures) {
  lapply(seq_len(max(structures[, "component"])), function(c) {
    structures[structures[, "component"] == c, colnames(structures) != "component", drop = FALSE]
  })
}

# e1 + e2 or e1 * e2 of two space-time models. A component of e2 equal to one
# of e1 (the same structures and values) is that component, so that
# k * Cs * Ct + Cs + Ct has two components and one set of parameters.
.st_combine <- function(p1, p2, op) {
  if (!.cov_is_spacetime(p1) || !.cov_is_spacetime(p2)) {
    .fail("tavo_cov()", "a spatial model and a space-time one cannot be combined: give the spatial ",
          "one on = \"space\"")
  }
  a <- .st_unpack(p1)
  b <- .st_unpack(p2)
  rows_a <- .st_component_rows(a$structures)
  rows_b <- .st_component_rows(b$structures)
  map <- integer(length(rows_b))
  structures <- a$structures
  for (c in seq_along(rows_b)) {
    same <- which(vapply(rows_a, identical, TRUE, rows_b[[c]]))
    if (length(same)) {
      map[c] <- same[1]
    } else {
      map[c] <- max(structures[, "component"]) + 1
      added <- b$structures[b$structures[, "component"] == c, , drop = FALSE]
      added[, "component"] <- map[c]
      structures <- rbind(structures, added)
    }
  }
  if (max(structures[, "component"]) > 30) .fail("tavo_cov()", "a model has at most 30 components")
  remapped <- b$terms
  remapped[, "components"] <- vapply(b$terms[, "components"], function(m) {
    .st_mask(map[.st_components_of(m)])
  }, 0)
  terms <- if (op == "+") {
    rbind(a$terms, remapped)
  } else {
    # (sum of a's terms) (sum of b's terms): every pair multiplied
    pairs <- expand.grid(i = seq_len(nrow(a$terms)), j = seq_len(nrow(remapped)))
    do.call(rbind, lapply(seq_len(nrow(pairs)), function(r) {
      x <- a$terms[pairs$i[r], ]
      y <- remapped[pairs$j[r], ]
      if (bitwAnd(as.integer(x[["components"]]), as.integer(y[["components"]])) != 0) {
        .fail("tavo_cov()", "a product cannot multiply a component by itself")
      }
      c(scale = x[["scale"]] * y[["scale"]], scaled = max(x[["scaled"]], y[["scaled"]]),
        components = x[["components"]] + y[["components"]])
    }))
  }
  parts <- if (op == "+") .st_merge_sums(structures, terms) else list(structures = structures, terms = terms)
  .cov_model(.cov_checked(.st_pack(parts$structures, parts$terms)))
}

# In a sum, the terms that are one component alone, of scale 1 and found in
# no other term, join the first such component on the same lag: a sum of
# structures on one lag is one component (gstat's vgm(..., add.to = )).
.st_merge_sums <- function(structures, terms) {
  uses <- lapply(terms[, "components"], .st_components_of)
  lag_of <- vapply(seq_len(max(structures[, "component"])), function(c) {
    lags <- unique(structures[structures[, "component"] == c, "lag"])
    if (length(lags) == 1L) lags else NA
  }, 0)
  free <- vapply(seq_along(uses), function(t) {
    c <- uses[[t]]
    length(c) == 1L && terms[t, "scale"] == 1 && terms[t, "scaled"] == 0 && !is.na(lag_of[c]) &&
      sum(vapply(uses, function(u) c %in% u, TRUE)) == 1L
  }, TRUE)
  into <- seq_along(lag_of)
  drop <- logical(nrow(terms))
  for (t in which(free)) {
    c <- uses[[t]]
    first <- uses[[which(free & vapply(uses, function(u) lag_of[u[1]] == lag_of[c], TRUE))[1]]]
    if (first != c) {
      into[c] <- first
      drop[t] <- TRUE
    }
  }
  # the components numbered again from 1, in order
  kept <- sort(unique(into))
  renumber <- match(into, kept)
  structures[, "component"] <- renumber[structures[, "component"]]
  terms <- terms[!drop, , drop = FALSE]
  terms[, "components"] <- vapply(terms[, "components"], function(m) {
    .st_mask(unique(renumber[.st_components_of(m)]))
  }, 0)
  list(structures = structures[order(structures[, "component"]), , drop = FALSE], terms = terms)
}

# A number times a model: a term of one component found in no other term has
# its structures' sills scaled; any other term gets the number as its scale,
# a parameter of the model.
.cov_scaled <- function(params, factor) {
  if (!(is.numeric(factor) && length(factor) == 1L && is.finite(factor) && factor > 0)) {
    .fail("tavo_cov()", "a model can be multiplied by one positive finite number or by a model")
  }
  if (!.cov_is_spacetime(params)) {
    slots <- .cov_slots(params)
    slots[, "sill"] <- slots[, "sill"] * factor
    return(.cov_model(.cov_checked(.cov_pack(slots, .cov_distance_code(params), 0))))
  }
  parts <- .st_unpack(params)
  terms <- parts$terms
  structures <- parts$structures
  uses <- lapply(terms[, "components"], .st_components_of)
  for (t in seq_len(nrow(terms))) {
    c <- uses[[t]]
    alone <- length(c) == 1L && sum(vapply(uses, function(u) c %in% u, TRUE)) == 1L
    if (alone && terms[t, "scaled"] == 0) {
      at <- structures[, "component"] == c
      structures[at, "sill"] <- structures[at, "sill"] * factor
    } else {
      terms[t, "scale"] <- terms[t, "scale"] * factor
      terms[t, "scaled"] <- 1
    }
  }
  .cov_model(.cov_checked(.st_pack(structures, terms)))
}

#' @rdname tavo_cov
#' @export
`*.tavo_cov` <- function(e1, e2) {
  if (!inherits(e1, "tavo_cov")) return(.cov_scaled(.cov_params(e2), e1))
  if (!inherits(e2, "tavo_cov")) return(.cov_scaled(.cov_params(e1), e2))
  .st_combine(.cov_params(e1), .cov_params(e2), "*")
}

# ---- gstat's models ------------------------------------------------------------

# A vgm() model as a sum of structures (its "Nug" rows the nugget model),
# each on the lag `on` (NULL: a spatial model).
.cov_from_vgm <- function(v, on = NULL, stani = NULL) {
  catalogue <- .cov_catalogue()$models
  # gstat writes a zero nugget as a row of sill 0
  v <- v[!(v$model == "Nug" & v$psill == 0 & nrow(v) > 1), , drop = FALSE]
  models <- lapply(seq_len(nrow(v)), function(i) {
    name <- catalogue$name[match(as.character(v$model[i]), catalogue$gstat)]
    if (is.na(name)) .fail("tavo_cov()", "gstat's model \"", v$model[i], "\" is not in the catalogue")
    has_range <- catalogue$range[match(name, catalogue$name)]
    anisotropy <- if (v$anis1[i] != 1) c(v$ang1[i], v$anis1[i])
    smooth <- catalogue$smoothness[match(name, catalogue$name)]
    tavo_cov(name, v$psill[i], if (has_range) v$range[i] else 1,
             smoothness = if (smooth) v$kappa[i] else 0.5,
             anisotropy = anisotropy, on = on, stani = if (identical(on, "joint")) stani)
  })
  Reduce(`+`, models)
}

# A vgmST() model as the expression of the same covariance.
.cov_from_gstat <- function(v) {
  if (inherits(v, "variogramModel")) return(.cov_from_vgm(v))
  type <- strsplit(v$stModel, "_")[[1]][1]
  space <- function() .cov_from_vgm(v$space, "space")
  time <- function() .cov_from_vgm(v$time, "time")
  joint <- function() .cov_from_vgm(v$joint, "joint", v$stAni)
  switch(type,
         separable = {
           for (part in c("space", "time")) {
             if (abs(sum(v[[part]]$psill) - 1) > 1e-12) {
               .fail("tavo_cov()", "the ", part, " model of a separable vgmST() has sill 1, not ",
                     format(sum(v[[part]]$psill)))
             }
           }
           v$sill * (space() * time())
         },
         productSum = v$k * (space() * time()) + space() + time(),
         sumMetric = space() + time() + joint(),
         simpleSumMetric = space() + time() + joint() +
           tavo_cov("nugget", v$nugget, on = "joint", stani = v$stAni),
         metric = joint(),
         .fail("tavo_cov()", "gstat's space-time model \"", v$stModel, "\" is not one of separable, ",
               "productSum, sumMetric, simpleSumMetric and metric"))
}

# The gstat call of a component whose structures share one lag.
.st_vgm_call <- function(rows) {
  if (nrow(rows) == 0L) return(NULL)
  .cov_gstat_call(.cov_pack(rows[, .cov_structure_slots(), drop = FALSE], 1, 0))
}

# The same model as gstat's vgmST(), or why there is none.
.st_gstat_call <- function(params) {
  parts <- .st_unpack(params)
  rows <- .st_component_rows(parts$structures)
  lag_of <- vapply(rows, function(r) if (length(unique(r[, "lag"])) == 1L) r[1, "lag"] else NA, 0)
  terms <- parts$terms
  masks <- terms[, "components"]
  none <- "none (not one of gstat's vgmST() models)"
  if (anyNA(lag_of)) return(none)
  call <- function(part) .st_vgm_call(rows[[part]])
  stani <- function(part) format(rows[[part]][1, "stani"])
  if (length(rows) == 1L && nrow(terms) == 1L && lag_of == 3 && terms[1, "scale"] == 1 &&
      length(unique(rows[[1]][, "stani"])) == 1L) {
    return(sprintf("vgmST(\"metric\", joint = %s, stAni = %s)", call(1), stani(1)))
  }
  sills <- vapply(rows, function(r) sum(r[, "sill"]), 0)
  if (length(rows) == 2L && setequal(lag_of, 1:2)) {
    s <- which(lag_of == 1)
    t <- which(lag_of == 2)
    if (nrow(terms) == 1L && masks == 3 && all(abs(sills - 1) < 1e-12)) {
      return(sprintf("vgmST(\"separable\", space = %s, time = %s, sill = %s)", call(s), call(t),
                     format(terms[1, "scale"])))
    }
    if (nrow(terms) == 3L && setequal(masks, 1:3) && all(terms[masks != 3, "scale"] == 1)) {
      return(sprintf("vgmST(\"productSum\", space = %s, time = %s, k = %s)", call(s), call(t),
                     format(terms[masks == 3, "scale"])))
    }
  }
  if (length(rows) == 3L && setequal(lag_of, 1:3) && nrow(terms) == 3L &&
      setequal(masks, c(1, 2, 4)) && all(terms[, "scale"] == 1)) {
    j <- which(lag_of == 3)
    if (length(unique(rows[[j]][, "stani"])) == 1L) {
      return(sprintf("vgmST(\"sumMetric\", space = %s, time = %s, joint = %s, stAni = %s)",
                     call(which(lag_of == 1)), call(which(lag_of == 2)), call(j), stani(j)))
    }
  }
  none
}

.st_print <- function(params) {
  parts <- .st_unpack(params)
  s <- parts$structures
  cat(sprintf("Space-time covariance model: %d structure%s in %d term%s\n", nrow(s),
              if (nrow(s) > 1L) "s" else "", nrow(parts$terms), if (nrow(parts$terms) > 1L) "s" else ""))
  for (k in seq_len(nrow(s))) {
    cat(sprintf("  %d: on %s, %s%s%s; component %d\n", k, .st_lags[s[k, "lag"]],
                .cov_structure_label(s[k, ]),
                if (s[k, "lag"] == 3) paste0(", stani ", format(s[k, "stani"])) else "",
                if (s[k, "anisotropic"] != 0) paste0("; ", .cov_anisotropy_label(s[k, ])) else "",
                as.integer(s[k, "component"])))
  }
  terms <- vapply(seq_len(nrow(parts$terms)), function(t) {
    scale <- parts$terms[t, "scale"]
    paste0(if (scale != 1 || parts$terms[t, "scaled"] != 0) paste0(format(scale), " * "),
           paste0("C", .st_components_of(parts$terms[t, "components"]), collapse = " * "))
  }, "")
  cat("Covariance: ", paste(terms, collapse = " + "), " (Cc: the sum of the structures of component c)\n",
      "Points: space coordinates, then time; joint lag sqrt(h^2 + (stani u)^2)\n",
      "As gstat: ", .st_gstat_call(params), "\n", sep = "")
}
