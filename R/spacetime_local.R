# Local kriging and cross-validation in space and time: the space-time
# anisotropy that scales time in the neighbour search, and the folds of
# tavo_cv(leave_out = ) (locations or times left out whole).

#' @rdname predict.tavo_fit
#' @section Space and time:
#' A fit in space and time (with the `time` of [tavo_fit()]) predicts at points in
#' space and time: a data frame with the fit's time column; spacetime's
#' STF, STS or STI objects (with or without data), which give an STFDF,
#' STSDF or STIDF back with `pred` and `se` among their data; or a stars
#' grid of its x and y and a third dimension of times (Date or POSIXct),
#' which gives a stars grid of the same dimensions with the attributes `pred`
#' and `se`. Times are read on the fit's scale (its `tunit` and origin).
#' Global kriging is gstat's `krigeST()` with the same model. With `nmax`
#' (or `maxdist`) each point is kriged from the observations nearest in the
#' metric \eqn{\sqrt{h^2 + (\mathrm{stAni}\, u)^2}}{sqrt(h^2 + (stAni u)^2)}
#' (h the spatial lag as the model measures it, u the time lag), as
#' `krigeST(..., nmax = , stAni = , bufferNmax = 1)`; with `trend =
#' "local"` the trend is estimated from those neighbours, as `krigeST()`
#' does, with the default `"global"` from every observation. `maxdist` is a
#' distance in that metric. gstat gives its own `stAni` in space units per
#' second of a POSIXct time; here it is per unit of the fit's time (`tunit`),
#' as the model's stani is. A model without a structure on the joint lag
#' (separable, product-sum) has no stani to take, and needs `stAni`.
#' Cells run in parallel over the OpenMP threads, with the same numbers on
#' any number of them.
#' @param stAni for local kriging in space and time: the distance in space
#'   that weighs as one unit of time in the search for neighbours (space units
#'   per unit of the fit's time, gstat's `stAni`). The default is the stani of
#'   the model's first structure on the joint lag.
#' @name predict.tavo_fit
NULL

# The factor of time in the search of local space-time kriging, in space
# units per unit of time: `stAni`, else the stani of the model's first
# structure on the joint lag.
.st_search_stani <- function(fit, stAni) {
  if (is.null(stAni)) {
    structures <- .st_unpack(fit$params)$structures
    joint <- structures[structures[, "lag"] == 3, "stani"]
    if (!length(joint)) {
      .fail(NULL, "local space-time kriging needs `stAni`, the distance in space that weighs as ",
            "one unit of time in the search for neighbours; the model has no structure on the ",
            "joint lag to take it from")
    }
    return(joint[[1]])
  }
  if (!is.numeric(stAni) || length(stAni) != 1L || !is.finite(stAni) || stAni <= 0) {
    .fail(NULL, "`stAni` must be one positive number (space units per unit of time), not ",
          paste(deparse(stAni), collapse = " "))
  }
  as.double(stAni)
}

# `stAni` belongs to the neighbourhoods of a space-time fit.
.check_stani_use <- function(stAni, spacetime, local) {
  if (is.null(stAni) || (spacetime && local)) return(invisible())
  if (!spacetime) .fail(NULL, "`stAni` is for fits in space and time")
  .fail(NULL, "`stAni` scales time in the search for neighbours: give `nmax` or `maxdist` too")
}

#' @rdname tavo_cv
#' @param leave_out what is left out together: `"observation"` (the
#'   default), `"location"` (every observation at a site: in space and time
#'   all its times; in space the data of a site measured more than once, which
#'   is leave-one-out where no site repeats) or `"time"` (every site at a time,
#'   for fits in space and time only). With `nfold = NULL` each location or
#'   time is its own fold; with a number of folds, the locations or times are
#'   assigned to them at random (`sample(nfold, units, replace = TRUE)`), each
#'   with all its observations. Fold labels per observation go with
#'   `"observation"`. The `fold` column of the result gives the fold of each
#'   observation (for a location or time left out alone, its number in order of
#'   appearance). For a fit in space and time, `...` takes `stAni` too (see
#'   [predict.tavo_fit()]).
#' @name tavo_cv
NULL

.leave_out_choices <- c("observation", "location", "time")

# Fold labels for tavo_cv(): by observation (.cv_folds()), or whole
# locations (every time of a site) or times (every site at a time), each its
# own fold or `nfold` folds of them drawn at random.
.cv_leave_out_folds <- function(fit, leave_out, nfold) {
  leave_out <- .choose(leave_out, .leave_out_choices, "`leave_out`", NULL)
  if (leave_out == "observation") return(.cv_folds(nfold, fit$n))
  spacetime <- .cov_is_spacetime(fit$params)
  if (leave_out == "time" && !spacetime) {
    .fail(NULL, "leave_out = \"time\" is for fits in space and time; this fit is in space only")
  }
  points <- fit$points
  columns <- if (leave_out == "time") ncol(points) else
    seq_len(ncol(points) - as.integer(spacetime))
  key <- .place_key(points[, columns, drop = FALSE])
  unit <- match(key, unique(key))
  units <- max(unit, 0L)
  if (!is.null(nfold) && (!is.numeric(nfold) || length(nfold) != 1L)) {
    .fail(NULL, sprintf(paste0("with leave_out = \"%s\", `nfold` is one number of folds of %ss ",
                               "(NULL: each %s its own fold); fold labels per observation go with ",
                               "leave_out = \"observation\""), leave_out, leave_out, leave_out))
  }
  if (is.null(nfold)) return(unit)
  if (is.na(nfold) || nfold != floor(nfold) || nfold < 2 || nfold > units) {
    .fail(NULL, sprintf("`nfold` must be from 2 to the number of %ss (%d), not %s", leave_out, units,
                        format(nfold)))
  }
  if (nfold == units) return(unit)
  sample(nfold, units, replace = TRUE)[unit]
}
