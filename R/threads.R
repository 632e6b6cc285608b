#' Threads of the compiled computations
#'
#' The compiled computations (covariance matrices, kriging, local
#' neighbourhoods, likelihoods, the binned variogram, the ANOVA kernels, the
#' vectorised kernels) run on OpenMP threads. One setting decides how many:
#' the option `tavo.threads`, read when each computation starts, and set by
#' `tavo_threads(n)` or `options(tavo.threads = n)`. Unset (`NULL`, the
#' default), OpenMP's default applies: the environment variable
#' `OMP_NUM_THREADS` when R started, else one thread per core.
#'
#' The setting is the most any computation uses: small pieces of work run on
#' fewer threads, or on the calling one, since starting a team costs more
#' than it saves there. The results do not depend on the threads, except for
#' the last bits of [weight_pow_dist()], which adds its partial sums
#' atomically. The workers of a [future::plan()] read the option of their
#' own session: set it there (or `OMP_NUM_THREADS` in their environment) to
#' keep several workers from each starting a thread per core.
#'
#' @param threads one whole number of threads from 1 to 10000, or `NULL` for
#'   OpenMP's default; missing to ask for the current setting.
#' @return With `threads` missing, the number of threads the computations use
#'   now. Otherwise the previous value of the option (`NULL` when unset),
#'   invisibly.
#' @section Errors:
#' A value that is not a number of threads (a factor, say, whose codes are no
#' number of threads), given here or set as the option:
#' "the option tavo.threads must be one whole number of threads from 1 to
#' 10000, or NULL for OpenMP's default; set it with tavo_threads()" (the
#' option is checked by the next computation, which then does not run).
#' @examples
#' tavo_threads()            # the threads computations use now
#' old <- tavo_threads(2)    # at most two from here on
#' tavo_threads()
#' tavo_threads(old)         # back to what it was
#' @export
tavo_threads <- function(threads) {
  if (missing(threads)) return(.Call(`_TAVO_threads`))
  if (!is.null(threads) && !(is.numeric(threads) && length(threads) == 1L && !is.na(threads) &&
                              threads >= 1 && threads <= 1e4 && threads == floor(threads))) {
    .fail(NULL, "the option tavo.threads must be one whole number of threads from 1 to 10000, or NULL ",
                "for OpenMP's default; set it with tavo_threads()")
  }
  old <- options(tavo.threads = if (is.null(threads)) NULL else as.integer(threads))
  invisible(old$tavo.threads)
}
