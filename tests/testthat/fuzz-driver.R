# Calls every registered entry point of TAVO with arguments drawn at random
# from a pool of R objects of every kind. Meant to run in a child R process
# (the test sources this file there): a crash then takes down the child only.
#
# A call starts either from arguments drawn wholly from the pool or from a
# valid set of arguments for its entry point with some of them replaced, so
# that the deeper paths (callbacks, the computations' own checks) are reached
# too, not only the first conversion.
#
# fuzz_entry_points(seed, rounds, calls_per_round) returns the figures the test
# checks: calls made and their outcomes, the memory in use after each round,
# whether any argument was evaluated as code, and whether an entry point
# stopped working normally after a failed call.

# Language objects and symbols in the pool are tripwires: evaluating one
# records it, and the test fails. They live on the search path, where R finds
# them from the global environment, but not in it: as.list() of the global
# environment, which the pool holds, reads its active bindings, as it should.
fuzz_tripwires <- function() {
  hits <- new.env()
  hits$labels <- character(0)
  trip <- function(label = "symbol fuzz_tripwire") {
    hits$labels <- c(hits$labels, label)
    1
  }
  if ("fuzz:tripwires" %in% search()) detach("fuzz:tripwires")
  env <- attach(NULL, name = "fuzz:tripwires")
  assign(".fuzz_trip", trip, envir = env)
  makeActiveBinding("fuzz_tripwire", trip, env)
  hits
}

# The R functions that the valid arguments and the kernel tables use, defined
# where R's lookup by name finds them.
fuzz_define_kernels <- function() {
  env <- globalenv()
  assign("good_kernel", function(a, b) exp(-abs(a - b)), envir = env)
  assign("good_point_kernel", function(a, b) exp(-sum((a - b)^2)), envir = env)
  assign("good_distance", function(a, b) sqrt(sum((a - b)^2)), envir = env)
  assign("conditionMessage.fuzz_condition", function(c) stop("no message for this condition"),
         envir = env)
  assign("as.list.fuzz_class", function(x, ...) stop("as.list refuses fuzz_class"), envir = env)
  assign("as.data.frame.fuzz_class", function(x, ...) stop("as.data.frame refuses fuzz_class"),
         envir = env)
}

fuzz_bytes_string <- function() {
  x <- "caf\xe9"
  Encoding(x) <- "bytes"
  x
}

# R functions that return odd values, signal conditions or call back into the
# package, to be passed as kernels and distances.
fuzz_callbacks <- function() {
  bytes <- fuzz_bytes_string()
  list(
    good = function(a, b) sum(a) - sum(b),
    good_number = function(a, b) exp(-abs(a - b)),
    returns_null = function(a, b) NULL,
    returns_empty = function(a, b) numeric(0),
    returns_chr = function(a, b) "1",
    returns_list = function(a, b) list(1),
    returns_vec = function(a, b) c(1, 2, 3),
    returns_long = function(a, b) numeric(1e5),
    returns_na = function(a, b) NA,
    returns_nan = function(a, b) NaN,
    returns_inf = function(a, b) -Inf,
    returns_int = function(a, b) 2L,
    returns_true = function(a, b) TRUE,
    returns_raw = function(a, b) as.raw(7),
    returns_complex = function(a, b) 1 + 2i,
    returns_matrix = function(a, b) a %*% t(b),
    returns_env = function(a, b) globalenv(),
    returns_function = function(a, b) sum,
    returns_symbol = function(a, b) as.name("fuzz_tripwire"),
    returns_call = function(a, b) quote(.fuzz_trip("returned call")),
    returns_error = function(a, b) simpleError("returned"),
    returns_condition_call = function(a, b)
      structure(quote(.fuzz_trip("returned condition")), class = c("error", "condition")),
    returns_error_no_message = function(a, b) structure(list(), class = c("error", "condition")),
    returns_error_number_message = function(a, b)
      structure(list(message = 1), class = c("error", "condition")),
    returns_bytes_error = function(a, b) simpleError(bytes),
    returns_unreadable_error = function(a, b)
      structure(list(), class = c("fuzz_condition", "error", "condition")),
    returns_interrupt = function(a, b) structure(list(), class = c("interrupt", "condition")),
    returns_warning = function(a, b) simpleWarning("returned"),
    signals_error = function(a, b) stop("signalled"),
    signals_bytes_error = function(a, b) stop(bytes),
    signals_condition_call = function(a, b)
      stop(structure(quote(.fuzz_trip("signalled condition")), class = c("error", "condition"))),
    signals_bytes_condition = function(a, b)
      stop(structure(list(message = bytes, call = NULL), class = c("error", "condition"))),
    signals_interrupt = function(a, b)
      signalCondition(structure(list(), class = c("interrupt", "condition"))),
    signals_warning = function(a, b) {
      warning("w")
      1
    },
    signals_message = function(a, b) {
      message("m")
      1
    },
    allocates = function(a, b) length(lapply(1:200, function(i) numeric(50))),
    nested = function(a, b) TAVO::exp_kernel(1, 1, 1),
    nested_callback = function(a, b) TAVO::integrate_kernel(function(x, y) x * y, 0, 1, 2),
    nested_failure = function(a, b) TAVO::Kov(1, 1, sum, FALSE),
    nested_interrupt = function(a, b)
      TAVO::integrate_kernel(function(x, y) structure(list(), class = c("interrupt", "condition")),
                             0, 1, 2),
    dots = function(...) length(list(...)),
    wrong_arity = function() 1,
    one_argument = function(a) a,
    changes_argument = function(a, b) {
      a[1] <- 99
      sum(a)
    },
    max = max, sum = sum, plus = `+`, `if` = `if`, identity = identity, c = c, list = list
  )
}

fuzz_atoms <- function() {
  long_name <- strrep("k", 20000)
  with_class <- function(x, cls) structure(x, class = cls)
  list(
    NULL,
    numeric(0), 0, -0, 1, 2.5, -1, c(1, 2, 3), c(0.5, 1.5, 2.5, 3.5),
    NA_real_, NaN, Inf, -Inf, c(NA, 1, NaN), 1e300, -1e300, 5e-324, 2^31, -2^31, 2^53,
    seq_len(1e5) / 7,
    integer(0), 1L, 3L, c(1L, 2L, 3L), NA_integer_, .Machine$integer.max, -.Machine$integer.max,
    logical(0), TRUE, FALSE, NA, c(TRUE, FALSE, NA),
    complex(0), 1 + 2i, c(1i, 2, 3), complex(real = NA, imaginary = 1),
    raw(0), as.raw(1), as.raw(c(1, 2, 255)),
    character(0), "simple", "ordinary", "universal", "syminv", "inv", "cholinv", "ginv",
    "Simple", "", NA_character_, c("a", "b"), "exp_kernel", "1", fuzz_bytes_string(), long_name,
    matrix(numeric(0), 0, 0), matrix(numeric(0), 0, 3), matrix(numeric(0), 3, 0),
    matrix(1:4, 2), matrix(c(2, 1, 1, 2), 2), diag(3), matrix(runif(12), 4), matrix(runif(6), 3),
    matrix(c(TRUE, FALSE, TRUE, TRUE), 2), matrix(letters[1:4], 2), matrix(list(1, 2, 3, 4), 2),
    matrix(c(1i, 2, 3, 4), 2), matrix(as.raw(1:4), 2), matrix(NA_real_, 2, 2),
    matrix(1, 1, 1), matrix(Inf, 3, 3), matrix(NaN, 2, 2), matrix(0, 3, 3), matrix(1, 1, 3),
    matrix(1:6, 2, dimnames = list(c("a", "b"), NULL)), with_class(matrix(1:4, 2), "fuzz_class"),
    array(runif(8), c(2, 2, 2)), array(runif(18), c(3, 3, 2)), array(1:24, c(2, 3, 4)),
    array(numeric(0), c(0, 0, 0)), array(numeric(0), c(2, 2, 0)), array(numeric(0), c(0, 0, 2)),
    array(1:16, c(2, 2, 2, 2)), array(1:3, 3), array(c(TRUE, NA), c(1, 1, 2)),
    array(letters[1:8], c(2, 2, 2)), array(runif(12), c(2, 3, 2)),
    list(), list(1, 2), list(a = matrix(1, 2, 2), b = 1:2), list(list(1)), list(NULL, NULL),
    list(matrix(1, 1, 1), 1), list(matrix(1:4, 2), 0), list(1:3, 1:3), list(matrix("a", 1, 1), 1),
    list(matrix(1, 3, 2), c(1, 1)), list(matrix(1, 3, 2), numeric(0)), list(sum, sum),
    list(quote(.fuzz_trip("list element")), 1),
    pairlist(1, 2),
    data.frame(),
    data.frame(k = "exp_kernel", a = 0, b = 1, n = 3),
    data.frame(k = c("good_kernel", "good_kernel"), a = c(0, 0), b = c(1, 2), n = c(2, 3)),
    data.frame(k = factor("good_kernel"), a = 0L, b = TRUE, n = 2),
    data.frame(k = "no_such_kernel_fn", a = 0, b = 1, n = 2),
    data.frame(k = "good_kernel", a = "0", b = 1, n = 2),
    data.frame(k = "good_kernel", a = 0, b = 1, n = Inf),
    data.frame(k = "good_kernel", a = 0, b = 1, n = NA),
    data.frame(k = "good_kernel", a = 0, b = 1, n = 1e6),
    empty_name_table = data.frame(k = "", a = 0, b = 1, n = 2),
    data.frame(k = NA_character_, a = 0, b = 1, n = 2),
    long_name_table = data.frame(k = long_name, a = 0, b = 1, n = 2),
    data.frame(k = 1, a = 0, b = 1, n = 2),
    data.frame(k = "good_kernel", a = 0, b = 1),
    data.frame(x = 1:3),
    data.frame(k = I(list(sum)), a = 0, b = 1, n = 2),
    data.frame(k = I(list(quote(.fuzz_trip("column element")))), a = 0, b = 1, n = 2),
    structure(list(k = "good_kernel", a = 0, b = 1, n = 2), class = "data.frame",
              row.names = c(NA, -5L)),
    structure(list(k = "good_kernel", a = 0, b = 1, n = 2), class = "data.frame",
              row.names = c(NA_integer_, NA_integer_)),
    structure(list(quote(.fuzz_trip("column")), 0, 1, 2), class = "data.frame", row.names = 1L),
    structure(list(k = as.name("fuzz_tripwire"), a = 0, b = 1, n = 2), class = "data.frame",
              row.names = 1L),
    structure(list(k = "good_kernel", a = quote(.fuzz_trip("column")), b = 1, n = 2),
              class = "data.frame", row.names = 1L),
    structure(1:3, class = "data.frame"),
    with_class(list(1), "fuzz_class"), with_class(1:3, "fuzz_class"),
    factor(c("a", "b")), factor("good_kernel"), factor(character(0)),
    new.env(), globalenv(), emptyenv(), baseenv(),
    quote(x), quote(fuzz_tripwire), as.name("fuzz_tripwire"), as.name("good_kernel"),
    quote(.fuzz_trip("call")), quote(stop("a quoted call must not run")),
    quote(.fuzz_trip("call")(1, 2)), y ~ .fuzz_trip("formula"),
    expression(.fuzz_trip("expression")), expression(stop("an expression must not run")),
    new("externalptr"), body(function() .fuzz_trip("body")),
    structure(1, class = "weird"), structure(list(1), class = c("error", "condition")),
    structure(list(), class = c("interrupt", "condition"))
  )
}

# The pool entries that show each fault found here whose fix is pending in a
# file mended elsewhere (the names of `pending_faults` in helper-hardening.R).
# While a fault is pending its entries are left out, so that the fuzzing goes
# on finding new faults; a dedicated test shows each pending one.
fuzz_entries_of_fault <- list(
  condition_code = c("returns_condition_call", "signals_condition_call"),
  name_outside_protection = c("empty_name_table", "long_name_table")
)

fuzz_pool <- function(pending = character(0)) {
  callbacks <- fuzz_callbacks()
  atoms <- fuzz_atoms()
  left_out <- unlist(fuzz_entries_of_fault[pending])
  callbacks <- callbacks[!names(callbacks) %in% left_out]
  atoms <- atoms[!names(atoms) %in% left_out]
  list(any = unname(c(atoms, callbacks)), functions = unname(callbacks))
}

# A call of each entry point that succeeds, to mutate from.
fuzz_valid_arguments <- function() {
  table <- data.frame(k = c("good_kernel", "good_kernel"), a = c(0, -1), b = c(1, 1), n = c(3, 4))
  points <- matrix(c(0.1, 0.5, 0.9, 0.2, 0.4, 0.8), 3)
  integrals <- TAVO::list_integrate_kernel(table, points)
  number <- get("good_kernel", envir = globalenv())
  point <- get("good_point_kernel", envir = globalenv())
  cube <- array(c(1, 0.5, 0.5, 1, 0.2, 0.1, 0.1, 0.3), c(2, 2, 2))
  data_cov <- matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3)
  params <- c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1)   # exponential with a nugget
  trend <- cbind(1, points[, 1])
  system <- .Call(TAVO:::`_TAVO_kriging_system`, params, points, c(1, 3, 2), trend)
  # exponential, sill 1, range 0.5, nugget 0.1
  local_params <- c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1)
  # spherical with anisotropy plus matern, nugget 0.1
  nested <- c(3, 1, 0.5, 0.5, 1, 30, 0.5, 4, 0.5, 0.2, 0.7, 0, 0, 1, 1, 0.1)
  st_params <- c(1, 1, 0.5, 0.5, 0, 0, 1, 3, 2, 1, 1, 0, 1, 1, 3, 0.1)
  list(
    `_TAVO_weight_pow_dist` = list(c(1, 2, 3), c(0, 1, 1), c(1, 1, 2), c(2, 2, 1)),
    `_TAVO_vector_integrate_kernel` = list(number, c(0.2, 0.5), 0, 1, 4),
    `_TAVO_integrate_kernel` = list(number, 0, 1, 4),
    `_TAVO_list_integrate_kernel` = list(table, points),
    `_TAVO_Kanova` = list(table, integrals, points),
    `_TAVO_linear_kernel` = list(c(1, 2), c(3, 4), 2),
    `_TAVO_polynomial_kernel` = list(c(1, 2), c(3, 4), 2, 1, 3),
    `_TAVO_square_kernel` = list(3, 2),
    `_TAVO_triangular_kernel` = list(0.5, 2, 1),
    `_TAVO_exp_kernel` = list(0.5, 2, 1),
    `_TAVO_gaussian_kernel` = list(0.5, 2, 1),
    `_TAVO_spherical_kernel` = list(0.5, 2, 1),
    `_TAVO_matern_kernel` = list(0.5, 1.5, 1, 2),
    `_TAVO_multilog_kernel` = list(0.5, 1),
    `_TAVO_nat_cubic_spline_kernel` = list(0.5, 1),
    `_TAVO_thin_plate_kernel` = list(0.5, 1),
    `_TAVO_Kov` = list(points, points, point, TRUE),
    `_TAVO_Tavo` = list(matrix(c(1, 2, 3), 3), data_cov, matrix(c(1, 0.5, 0.2, 0.3, 0.6, 1), 3),
                        matrix(1, 1, 3), matrix(1, 1, 2), "universal", "syminv"),
    `_TAVO_Tavoidx` = list(c(1, 2), c(1, 2), matrix(0, 2, 3), cube),
    `_TAVO_Tavovar` = list(c(1, 2), cube),
    `_TAVO_variogram` = list(matrix(c(1, 3, 2), 3), points, get("good_distance", envir = globalenv())),
    `_TAVO_cov_matrix` = list(points, points,
                              TAVO:::.cov_params(TAVO::tavo_cov("matern", 1, 0.5, smoothness = 0.7),
                                                 nugget = 0.1), TRUE),
    `_TAVO_distance_kernel_values` = list(6L, matrix(c(0, 0.5, 1, 2), 2), 1.5, 1, 2),
    `_TAVO_variogram_bins` = list(points, c(1, 3, 2), 1, 0.25, 1),
    `_TAVO_likelihood_terms` = list(c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1), points, c(1, 3, 2),
                                    matrix(1, 3, 1)),
    `_TAVO_likelihood_derivatives` = list(c(1, 1, 0.5, 0.5, 1, 30, 0.6, 1, 0.1), points[, 1:2],
                                          c(1, 3, 2), matrix(1, 3, 1), 1:5, TRUE, TRUE),
    `_TAVO_kriging_system` = list(params, points, c(1, 3, 2), trend),
    `_TAVO_kriging_predict` = list(params, points, system$factor, system$weights, trend,
                                   system$beta, 0, points[1:2, ], trend[1:2, ], TRUE, FALSE),
    `_TAVO_kriging_cv` = list(system$factor, system$weights, trend, c(1, 2, 3)),
    `_TAVO_local_predict` = list(local_params, points[, 1:2], c(1, 3, 2), matrix(1, 3, 1), NA_real_,
                                 points[1:2, 1:2], matrix(1, 2, 1), 2, Inf, 0, TRUE, FALSE),
    `_TAVO_local_cv` = list(local_params, points[, 1:2], c(1, 3, 2), matrix(0, 3, 0), 2, 1:3,
                            c(3L, 1L), 2, 1, 1, FALSE),
    `_TAVO_anova_integrals` = list(4, 0.8, c(0.1, 0.5, 0.9), 0, 1, FALSE),
    `_TAVO_anova_kernel_matrix` = list(1, c(0.5, 1), c(2, 0.5), c(0, 0), c(1, 1), points,
                                       points[1:2, ]),
    `_TAVO_anova_likelihood` = list(2, c(0.5, 1), c(2, 0.5), c(0, 0), c(1, 1), points,
                                    c(1, 3, 2), 1e-6, TRUE, TRUE),
    `_TAVO_anova_sobol` = list(3, c(0.5, 1), c(2, 0.5), c(0, 0), c(1, 1), points, c(1, -2, 1)),
    `_TAVO_cov_catalogue` = list(),
    `_TAVO_cov_parameters` = list(nested),
    `_TAVO_cov_with_parameters` = list(nested, c(2, 0.4, 30, 0.5, 1, 0.3, 0.8, 0.1)),
    `_TAVO_cov_gradient` = list(nested, points[, 1:2], points[3:1, 1:2]),
    `_TAVO_threads` = list(),
    `_TAVO_variogram_directions` = list(points[, 1:2], c(1, 3, 2), 1, 0.25, 1, c(0, 90), 45),
    `_TAVO_simulate_exact` = list(params, points, system$factor, system$weights, trend, system$beta,
                                  0, points[1:2, ], trend[1:2, ], numeric(0), TRUE, FALSE),
    `_TAVO_simulate_exact_draws` = list(c(0, 1), matrix(c(1, 0, 0.5, 0.8), 2), c(1, 2, 3, 4), 0, 3),
    `_TAVO_simulate_local` = list(local_params, points, c(1, 3, 2), trend, NA_real_, points[1:2, ],
                                  trend[1:2, ], c(0, 0), 3, TRUE, FALSE, c(1, 2, 3, 4), 0, 2,
                                  NULL),
    `_TAVO_simulate_circulant` = list(local_params, c(0, 0, 0.5, 0.5, 3, 3), c(1L, 2L), c(1L, 3L),
                                      points, FALSE, c(1, 2, 3, 4), 0, 3),
    `_TAVO_simulate_condition` = list(local_params, points, trend, NA_real_, points[1:2, ],
                                      trend[1:2, ], 2, FALSE, cbind(c(1, 3, 2), c(0, 1, 0))),
    `_TAVO_vecchia_order` = list(local_params, points[, 1:2]),
    `_TAVO_vecchia_neighbours` = list(local_params, points[, 1:2], 2),
    `_TAVO_vecchia_terms` = list(local_params, points[, 1:2], c(1, 3, 2), matrix(1, 3, 1),
                                 matrix(c(0L, 1L, 1L, 0L, 0L, 2L), 3), c(2L, 3L)),
    # two blocks: a point, and the mean of three points
    `_TAVO_kriging_block_predict` = list(params, points, system$factor, system$weights, trend,
                                         system$beta, 0, points[c(1, 1:3), ], c(1, 0.5, 0.25, 0.25),
                                         c(0, 1, 4), trend[1:2, ], TRUE),
    # three observations: two stations, two time steps
    `_TAVO_spacetime_variogram_bins` = list(points[1:2, 1:2], c(1L, 2L, 1L), c(1L, 1L, 2L), c(1, 3, 2),
                                            c(0, 0.5, 1), c(0L, 1L)),
    # three observations at irregular times, the second missing
    `_TAVO_spacetime_variogram_irregular` = list(points[, 1:2], c(1, NA, 2), c(0.5, 1), 2L, c(0, 0.5, 1),
                                                 c(0, 1, 2)),
    `_TAVO_lmc_matrix` = list(points[, 1:2], c(1L, 2L, 1L), points[1:2, 1:2], c(2L, 1L), nested,
                              array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2), FALSE),
    `_TAVO_lmc_gradient` = list(points[, 1:2], c(1L, 2L, 2L), nested,
                                array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2),
                                diag(3)),
    `_TAVO_lmc_solve` = list(matrix(c(2, 0.5, 0, 1), 2), matrix(1:6 / 3, 2)),
    `_TAVO_lmc_inverse` = list(matrix(c(2, 0.5, 0, 1), 2)),
    # exponential on the joint lag, stani 2, nugget 0.1; points in space and time
    `_TAVO_local_spacetime` = list(c(1, 1, 0.5, 0.5, 0, 0, 1, 3, 2, 1, 1, 0, 1, 1, 3, 0.1),
                                   cbind(points, 0:2), c(1, 3, 2), matrix(1, 3, 1), NA_real_,
                                   cbind(points[1:2, ], 0.5), matrix(1, 2, 1), NULL, NULL, 2, Inf,
                                   0, TRUE, FALSE, 1.5),
    # a joint exponential in space and time (stani 2) with a nugget, on a
    # 3 x 3 x 2 lattice, the data sites in time
    `_TAVO_simulate_circulant_spacetime` = list(st_params, c(0, 0, 0, 0.5, 0.5, 1, 3, 3, 2),
                                                c(1L, 3L), c(2L, 1L), c(1L, 2L),
                                                cbind(points, c(0, 0.5, 1)), FALSE, c(1, 2, 3, 4),
                                                0, 3),
    # a spherical model with a nugget on four classes, Cressie's weights
    `_TAVO_wls_fit` = list(TAVO:::.cov_params(TAVO::tavo_cov("spherical", 1, 2)), c(1, 2, 0.1),
                           c(TRUE, TRUE, TRUE), c(NA, 0.1, NA), c(NA, 20, NA),
                           cbind(c(10, 20, 30, 40), c(0.5, 1, 2, 3), c(0.4, 0.7, 1, 1.1), 0), 3L),
    `_TAVO_lmc_products` = list(points[, 1:2], c(1L, 2L, 2L), nested,
                                array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2),
                                c(1, -2, 0.5)),
    # two observations of two variables, one constant trend, two targets
    `_TAVO_lmc_cokrige` = list(points[1:2, 1:2], c(1L, 2L), nested,
                               array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2),
                               list(L = diag(2), z = c(0.5, -1), Xw = matrix(1, 2, 1),
                                    T = matrix(sqrt(2)), beta = 1),
                               points[2:3, 1:2], matrix(c(1, 1, 0, 0), 4), c(0, 0), TRUE),
    `_TAVO_lmc_cokrige_local` = list(points[, 1:2], c(1L, 2L, 1L), nested,
                                     array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)),
                                     diag(0.1, 2), c(1, 3, 2), cbind(c(1, 0, 1), c(0, 1, 0)),
                                     points[2:3, 1:2], cbind(c(1, 1, 0, 0), c(0, 0, 1, 1)),
                                     c(0, 0), 2L),
    `_TAVO_lmc_simulate_local` = list(points[, 1:2], c(1L, 2L, 1L), nested,
                                      array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)),
                                      diag(0.1, 2), matrix(c(1, 3, 2, 0, 1, 0), 3),
                                      points[1:2, 1:2] + 0.1, 4, c(1, 2, 3, 4), 0, 2)
  )
}

fuzz_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}

# What must hold after any call, failed or not: a plain call and a callback
# still give their known values.
fuzz_still_works <- function() {
  isTRUE(identical(TAVO::square_kernel(3, 2), 18)) &&
    isTRUE(identical(TAVO::Kov(matrix(1:2), matrix(1:2), function(a, b) a * b, FALSE),
                     matrix(c(1, 2, 2, 4), 2)))
}

fuzz_entry_points <- function(seed, rounds = 5, calls_per_round = 600, sweep = TRUE,
                              pending = character(0), time_limit = 0.1) {
  suppressPackageStartupMessages(library(TAVO))
  set.seed(seed)
  hits <- fuzz_tripwires()
  fuzz_define_kernels()
  pool <- fuzz_pool(pending)
  valid <- fuzz_valid_arguments()
  routines <- getDLLRegisteredRoutines("TAVO")$.Call
  names <- names(routines)
  outcomes <- matrix(0L, length(routines), 4,
                     dimnames = list(names, c("value", "error", "interrupt", "timeout")))
  broken <- character(0)
  evaluated <- character(0)

  # The arguments of one call, and a label for each saying where it came from
  # (its position in the pool, or "valid"), to report a call that went wrong.
  draw <- function(name) {
    n <- routines[[name]]$numParameters
    if (runif(1) < 0.3) {
      picked <- sample.int(length(pool$any), n, replace = TRUE)
      return(list(args = pool$any[picked], labels = sprintf("any[[%d]]", picked)))
    }
    args <- valid[[name]]
    labels <- rep("valid", n)
    replaced <- sample.int(n, min(n, sample(0:3, 1, prob = c(0.1, 0.5, 0.3, 0.1))))
    for (i in replaced) {
      kind <- if (is.function(args[[i]]) && runif(1) < 0.6) "functions" else "any"
      picked <- sample.int(length(pool[[kind]]), 1)
      args[i] <- pool[[kind]][picked]
      labels[i] <- sprintf("%s[[%d]]", kind, picked)
    }
    list(args = args, labels = labels)
  }
  # A node count of Inf asks for endless callbacks: the time limit ends them
  # with an R error raised inside a callback, a path worth taking too. The
  # limit can also strike just after the call, in the handler: the outer
  # tryCatch takes that (it strikes once only).
  call_once <- function(name, args) {
    on.exit(setTimeLimit(elapsed = Inf))
    tryCatch({
      setTimeLimit(elapsed = time_limit, transient = TRUE)
      outcome <- tryCatch({
        suppressWarnings(suppressMessages(do.call(.Call, c(list(routines[[name]]), args), quote = TRUE)))
        "value"
      }, error = function(e) {
        if (grepl("reached elapsed time limit", conditionMessage(e), fixed = TRUE)) "timeout" else "error"
      }, interrupt = function(i) "interrupt")
      setTimeLimit(elapsed = Inf)
      outcome
    }, error = function(e) "timeout")
  }
  run <- function(name, call) {
    before <- length(hits$labels)
    outcome <- call_once(name, call$args)
    outcomes[name, outcome] <<- outcomes[name, outcome] + 1L
    described <- sprintf("%s(%s)", name, paste(call$labels, collapse = ", "))
    if (length(hits$labels) > before) {
      tripped <- hits$labels[seq_along(hits$labels) > before]
      evaluated <<- c(evaluated, sprintf("%s evaluated %s", described, paste(tripped, collapse = ", ")))
    }
    if (outcome != "value" && !fuzz_still_works()) broken <<- c(broken, described)
  }
  memory_in_use <- function() {
    gc()
    used <- gc()[, 1]
    c(ncells = used[["Ncells"]], vcells = used[["Vcells"]], rss_mb = fuzz_rss_mb())
  }

  # First every pool object in every position, the other arguments valid.
  for (name in if (sweep) names) {
    for (i in seq_along(valid[[name]])) {
      for (picked in seq_along(pool$any)) {
        args <- valid[[name]]
        args[i] <- pool$any[picked]
        labels <- replace(rep("valid", length(args)), i, sprintf("any[[%d]]", picked))
        run(name, list(args = args, labels = labels))
      }
    }
  }
  swept <- sum(outcomes)
  memory <- data.frame(t(memory_in_use()))
  # Then random calls, round after round, with the memory in use after each.
  for (round in seq_len(rounds)) {
    for (k in seq_len(calls_per_round)) {
      name <- names[sample.int(length(names), 1)]
      run(name, draw(name))
    }
    memory <- rbind(memory, memory_in_use())
  }
  list(seed = seed, swept = swept, outcomes = outcomes, memory = memory,
       evaluated = unique(evaluated), broken = unique(broken))
}

# ---- the modelling layer ----------------------------------------------------
#
# predict() and tavo_cv() called on fits, copies of fits and edited copies,
# with new points of every kind (NA and Inf coordinates or covariates, CRS
# pairs, other classes) and arguments drawn from a pool. Each call must return
# or raise an R error; a value must hold a prediction per new point and never
# a finite one where the point is not finite; and no call on a copy may
# change the answers of the fit it was copied from.
#
# fuzz_modelling(seed, calls, pending) returns the figures the test checks.

# The new points of the pool, named by what they show.
fuzz_newdata <- function(sites) {
  cells <- data.frame(x = c(0.15, 0.5, 0.85), y = c(0.2, 0.55, 0.9), d = c(0.3, 1, 1.7))
  pool <- list(
    cells = cells,
    one_cell = cells[2, ],
    no_cells = cells[0, ],
    at_sites = sites[1:4, c("x", "y", "d")],
    na_coordinate = transform(cells, x = c(0.1, NA, 0.3)),
    nan_coordinate = transform(cells, y = c(NaN, 0.2, 0.3)),
    inf_coordinate = transform(cells, x = c(0.1, Inf, 0.3)),
    minus_inf_coordinate = transform(cells, y = c(-Inf, 0.2, 0.3)),
    na_covariate = transform(cells, d = c(1, NA, 2)),
    inf_covariate = transform(cells, d = c(1, Inf, 2)),
    no_covariate = cells[c("x", "y")],
    character_coordinate = transform(cells, x = as.character(x)),
    no_coordinates = cells["d"],
    far_away = transform(cells, x = x + 1e7, y = y - 1e7),
    matrix = as.matrix(cells),
    list = as.list(cells),
    null = NULL,
    number = 1
  )
  if (requireNamespace("sf", quietly = TRUE)) {
    # metres near Amersfoort, the CRS of the sf fits
    shifted <- transform(cells, x = 155000 + 1000 * x, y = 463000 + 1000 * y)
    pool$sf_same_crs <- sf::st_as_sf(shifted, coords = c("x", "y"), crs = 28992)
    pool$sf_other_crs <- sf::st_transform(pool$sf_same_crs, 32631)
    pool$sf_longlat <- sf::st_transform(pool$sf_same_crs, 4326)
    pool$sf_no_crs <- sf::st_set_crs(pool$sf_same_crs, NA)
    pool$sf_plain <- sf::st_as_sf(cells, coords = c("x", "y"))
    pool$sf_na_covariate <- transform(pool$sf_same_crs, d = c(NA, 1, 2))
  }
  pool
}

# The fits: global with a trend, simple, with every parameter fixed, and sf
# data in a CRS.
fuzz_fits <- function(sites) {
  fits <- list(
    trend = TAVO::tavo_fit(z ~ d, sites, ~ x + y, method = "ml"),
    simple = TAVO::tavo_fit(z ~ 1, sites, ~ x + y, mean = 0.5, method = "wls"),
    fixed = TAVO::tavo_fit(z ~ d, sites, ~ x + y, fixed = c(sill = 1, range = 0.3, nugget = 0.1)),
    nested = TAVO::tavo_fit(z ~ 1, sites, ~ x + y,
                            cov = TAVO::tavo_cov("spherical", 0.5, 0.3, anisotropy = c(30, 0.5)) +
                              TAVO::tavo_cov("matern", 0.3, 0.5, smoothness = 1.2),
                            fixed = c(sill1 = 0.5, range1 = 0.3, sill2 = 0.3, range2 = 0.5,
                                      nugget = 0.05))
  )
  if (requireNamespace("sf", quietly = TRUE)) {
    placed <- transform(sites, x = 155000 + 1000 * x, y = 463000 + 1000 * y)
    fits$crs <- TAVO::tavo_fit(z ~ d, sf::st_as_sf(placed, coords = c("x", "y"), crs = 28992),
                               fixed = c(sill = 1, range = 300, nugget = 0.1))
  }
  fits
}

# Edits of a copy of a fit: its data, parameters, trend and cache.
fuzz_edits <- function() {
  list(
    none = function(f) f,
    values_shifted = function(f) { f$y <- f$y + 100; f },
    values_scaled = function(f) { f$y <- f$y * 1e6; f },
    value_na = function(f) { f$y[2] <- NA; f },
    value_inf = function(f) { f$y[3] <- Inf; f },
    values_shorter = function(f) { f$y <- f$y[-1]; f },
    values_character = function(f) { f$y <- as.character(f$y); f },
    range_edited = function(f) { f$params[["range"]] <- f$params[["range"]] * 3; f },
    range_negative = function(f) { f$params[["range"]] <- -1; f },
    sill_na = function(f) { f$params[["sill"]] <- NA; f },
    nugget_zero = function(f) { f$params[["nugget"]] <- 0; f },
    nugget_huge = function(f) { f$params[["nugget"]] <- 1e300; f },
    params_short = function(f) { f$params <- f$params[1:3]; f },
    params_long = function(f) { f$params <- c(f$params, f$params); f },
    second_range_edited = function(f) {
      if ("range2" %in% names(f$params)) f$params[["range2"]] <- 0.05
      f
    },
    point_moved = function(f) { f$points[1, 1] <- f$points[1, 1] + 0.01; f },
    point_inf = function(f) { f$points[2, 2] <- Inf; f },
    points_duplicated = function(f) { f$points[2, ] <- f$points[1, ]; f },
    trend_column_dropped = function(f) { f$X <- f$X[, 1, drop = FALSE]; f },
    trend_offset = function(f) { if (ncol(f$X) > 1) f$X[, 2] <- f$X[, 2] + 1e7; f },
    mean_edited = function(f) { if (!is.null(f$mean)) f$mean <- f$mean + 1; f },
    cache_removed = function(f) { f$cache <- NULL; f },
    cache_replaced = function(f) { f$cache <- new.env(); f },
    cache_not_env = function(f) { f$cache <- list(factor = 1); f }
  )
}

fuzz_arguments <- function() {
  list(
    list(), list(se = FALSE), list(noise_free = TRUE), list(se = NA), list(block = 1),
    list(block = 2), list(block = Inf), list(block = 0), list(block = 2.5), list(block = NA),
    list(nmax = 4), list(nmax = 1), list(nmax = 2.5), list(nmax = 0), list(nmax = Inf),
    list(nmax = NA), list(nmax = "4"), list(maxdist = 0.3), list(maxdist = 0), list(maxdist = -1),
    list(nmax = 4, nmin = 2), list(nmax = 4, nmin = 5), list(nmin = NA), list(nmx = 5),
    list(nsim = 10), list(nmax = 3, maxdist = 1e-9), list(chunk = 1), list(chunk = 2),
    list(chunk = Inf), list(chunk = 0), list(block = c(0.1, 0.05)), list(block = c(0, 0)),
    list(block = c(0.1, 0.1), nmax = 4), list(na.action = na.fail), list(na.action = na.omit),
    list(na.action = "na.fail"), list(coords = c("x", "y")), list(coords = "x")
  )
}

fuzz_cv_arguments <- function() {
  list(list(), list(nfold = 3), list(nfold = 1), list(nfold = 2.5), list(nfold = NA),
       list(nfold = rep(1:2, length.out = 12)), list(nmax = 4), list(nmax = 4, nfold = 3),
       list(maxdist = 0.3), list(nmax = 0), list(nfold = "3"), list(nmx = 4))
}

fuzz_memory_limits <- function() list(NULL, NULL, NULL, 1e3, 1e12, "abc", -1, NA, c(1, 2))

# The pool entries of the modelling layer that show each pending fault.
fuzz_modelling_entries_of_fault <- list(
  inf_newdata = c("inf_coordinate", "minus_inf_coordinate", "inf_covariate")
)

fuzz_modelling <- function(seed, calls = 400, pending = character(0)) {
  suppressPackageStartupMessages(library(TAVO))
  set.seed(seed)
  sites <- data.frame(x = c(0.1, 0.9, 0.5, 0.2, 0.8, 0.4, 0.6, 0.3, 0.7, 0.15, 0.85, 0.55),
                      y = c(0.1, 0.2, 0.5, 0.8, 0.9, 0.3, 0.7, 0.6, 0.4, 0.45, 0.55, 0.95))
  sites$d <- sites$x + sites$y
  sites$z <- sin(4 * sites$x) + cos(3 * sites$y) + 0.1 * seq_len(12) %% 3
  fits <- suppressWarnings(fuzz_fits(sites))
  newdata <- fuzz_newdata(sites)
  newdata <- newdata[!names(newdata) %in% unlist(fuzz_modelling_entries_of_fault[pending])]
  edits <- fuzz_edits()
  arguments <- fuzz_arguments()
  cv_arguments <- fuzz_cv_arguments()
  limits <- fuzz_memory_limits()
  # the answers of each original fit, which nothing done to a copy may change
  reference_cells <- function(name) if (name == "crs") newdata$sf_same_crs else newdata$cells
  reference <- lapply(names(fits), function(name) predict(fits[[name]], reference_cells(name)))
  names(reference) <- names(fits)
  reference_cv <- lapply(fits, function(f) tavo_cv(f))

  outcomes <- c(value = 0L, error = 0L)
  wrong <- character(0)
  changed <- character(0)
  not_finite <- function(x) !is.finite(x)
  for (k in seq_len(calls)) {
    # about half the calls valid but for one thing, so that the deeper paths
    # are reached too
    pick <- function(pool, valid, p_valid = 0.5) {
      if (runif(1) < p_valid) valid else sample(names(pool), 1)
    }
    fit_name <- sample(names(fits), 1)
    edit_name <- pick(edits, "none")
    copy <- tryCatch(edits[[edit_name]](fits[[fit_name]]), error = function(e) fits[[fit_name]])
    cross <- runif(1) < 0.25
    limit <- if (runif(1) < 0.7) NULL else limits[[sample.int(length(limits), 1)]]
    if (cross) {
      args <- if (runif(1) < 0.4) list() else cv_arguments[[sample.int(length(cv_arguments), 1)]]
      label <- sprintf("tavo_cv(%s edited by %s, %s), memory limit %s", fit_name, edit_name,
                       paste(deparse(args), collapse = ""), paste(deparse(limit), collapse = ""))
      call <- function() do.call(tavo_cv, c(list(copy), args))
    } else {
      cells_name <- pick(newdata, if (fit_name == "crs") "sf_same_crs" else "cells", 0.3)
      cells <- newdata[[cells_name]]
      args <- if (runif(1) < 0.4) list() else arguments[[sample.int(length(arguments), 1)]]
      label <- sprintf("predict(%s edited by %s, %s, %s), memory limit %s", fit_name, edit_name,
                       cells_name, paste(deparse(args), collapse = ""),
                       paste(deparse(limit), collapse = ""))
      call <- function() do.call(predict, c(list(copy, cells), args))
    }
    old <- options(tavo.memory_limit = limit)
    value <- tryCatch(suppressWarnings(suppressMessages(call())), error = function(e) e)
    options(old)
    if (inherits(value, "error")) {
      outcomes[["error"]] <- outcomes[["error"]] + 1L
      if (!nzchar(conditionMessage(value))) wrong <- c(wrong, paste(label, "failed without a message"))
    } else {
      outcomes[["value"]] <- outcomes[["value"]] + 1L
      if (cross) {
        if (!is.data.frame(value) || nrow(value) != length(copy$y)) {
          wrong <- c(wrong, paste(label, "returned no row per observation"))
        } else if (any(is.nan(value$pred)) || any(value$se < 0, na.rm = TRUE)) {
          wrong <- c(wrong, paste(label, "returned NaN or a negative standard error"))
        }
      } else {
        out_rows <- if (inherits(value, "Spatial")) nrow(value@data) else NROW(value)
        pred <- if (inherits(value, "Spatial")) value@data$pred else value$pred
        if (out_rows != NROW(cells) || length(pred) != NROW(cells)) {
          wrong <- c(wrong, paste(label, "returned no prediction per new point"))
        } else {
          coords <- if (inherits(cells, "sf")) sf::st_coordinates(cells) else
            as.matrix(as.data.frame(cells)[intersect(c("x", "y"), names(cells))])
          uses_d <- "d" %in% all.vars(copy$terms) && "d" %in% names(cells)
          placed <- rowSums(not_finite(coords)) == 0 &
            (if (uses_d) is.finite(as.data.frame(cells)$d) else TRUE)
          if (any(is.finite(pred) & !placed)) {
            wrong <- c(wrong, paste(label, "gave a finite prediction at a point that is not finite"))
          }
          if (any(is.nan(pred))) wrong <- c(wrong, paste(label, "returned NaN"))
        }
      }
    }
    # the original's answers, after anything done to its copy
    again <- tryCatch(predict(fits[[fit_name]], reference_cells(fit_name)), error = function(e) e)
    again_cv <- tryCatch(tavo_cv(fits[[fit_name]]), error = function(e) e)
    if (!identical(again, reference[[fit_name]]) || !identical(again_cv, reference_cv[[fit_name]])) {
      changed <- c(changed, label)
      # set right again, so that one fault is reported once
      fits[[fit_name]]$cache <- new.env(parent = emptyenv())
    }
  }
  list(seed = seed, outcomes = outcomes, wrong = unique(wrong), changed = unique(changed))
}
