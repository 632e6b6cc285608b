# Calls of every entry point on its main paths and its failure paths: errors in
# callbacks, interrupts, conversion failures, the computations' own checks.
# Shared by the gctorture and the valgrind checks.
#
# entry_paths(pending) returns a named list of calls (to be evaluated in the
# global environment); `pending` names faults whose fix is pending (see
# tests/testthat/helper-hardening.R), whose calls are left out.
# run_entry_paths(paths) evaluates each and returns its value, or the message
# of its error, or "interrupted".

define_path_functions <- function() {
  env <- globalenv()
  assign("path_number_kernel", function(x, y) exp(-abs(x - y)), envir = env)
  assign("path_product_kernel", function(x, y) x * y + 1, envir = env)
  assign("path_point_kernel", function(p, q) exp(-sum((p - q)^2)), envir = env)
  assign("path_distance", function(p, q) sqrt(sum((p - q)^2)), envir = env)
  assign("path_failing", function(p, q) stop("bad point"), envir = env)
  # The interrupt is awaited in R's evaluator, not in Sys.sleep(): a SIGINT
  # that reaches R inside Sys.sleep()'s select() leaves R's select handler
  # installed, and the next SIGINT jumps into a frame that is gone (stack
  # smashing under valgrind, whose slower signal delivery makes it likely).
  assign("path_interrupting", function(p, q) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    deadline <- proc.time()[["elapsed"]] + 5
    while (proc.time()[["elapsed"]] < deadline) NULL
    1
  }, envir = env)
  # classes of a variogram: pairs, distance, semivariance, direction
  assign("wls_classes", cbind(c(10, 20, 30, 40, 30), c(0.5, 1, 2, 3, 4), c(0.4, 0.7, 1, 1.1, 1.2),
                              c(0, 45, 90, 135, 0)), envir = env)
  assign("path_points", matrix(c(0.1, 0.5, 0.9, 0.3, 0.2, 0.4, 0.8, 0.6, 0.7, 0.1, 0.5, 0.9), 4),
         envir = env)
  assign("path_table", data.frame(k = c("path_number_kernel", "path_product_kernel", "path_number_kernel"),
                                  a = c(0, 0, -1), b = c(1, 2, 1), n = c(3, 4, 5)), envir = env)
  # exponential, sill 1, range 0.5, nugget 0.1
  assign("path_local_params", c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1), envir = env)
  # exponential on the joint lag, sill 1, range 0.5, stani 2, nugget 0.1
  assign("path_st_params", c(1, 1, 0.5, 0.5, 0, 0, 1, 3, 2, 1, 1, 0, 1, 1, 3, 0.1), envir = env)
  assign("path_lane_points", cbind(cos(1:20), sin(2 * (1:20)), (1:20) / 4), envir = env)
  assign("path_lane_table", cbind(c(0L, 1L, 1:18), c(0L, 0L, 2:19)), envir = env)
  bytes <- "caf\xe9"
  Encoding(bytes) <- "bytes"
  assign("path_bytes", bytes, envir = env)
}

entry_paths <- function(pending = character(0)) {
  paths <- alist(
    # kernels and the power distance
    linear = linear_kernel(1:3, c(0.5, 1, 2), 2),
    linear_sizes = linear_kernel(1:2, 1:3, 1),
    polynomial = polynomial_kernel(c(1, 2), c(3, 4), 2, 1, 3),
    square = square_kernel(3L, TRUE),
    triangular = triangular_kernel(0.5, 2, 1),
    exp = exp_kernel(0.5, 2, 1),
    gaussian = gaussian_kernel(0.5, 2 + 0i, 1),
    gaussian_type = gaussian_kernel("2", 1, 1),
    gaussian_extent = gaussian_kernel(NULL, 1, 1),
    spherical = spherical_kernel(0.5, 2, 1),
    matern = matern_kernel(0.5, 1.5, 1, 2),
    matern_zero = matern_kernel(0, 1.5, 1, 2),
    multilog = multilog_kernel(0.5, 1),
    spline = nat_cubic_spline_kernel(0.5, 1),
    thin_plate = thin_plate_kernel(0.5, as.raw(1)),
    power_distance = weight_pow_dist(1:1000 / 7, rep(0.5, 1000), rep(1, 1000), rep(2, 1000)),
    power_distance_lengths = weight_pow_dist(1:3, 1:3, 1:3, 1:4),
    # covariance assembly
    kov = Kov(path_points, path_points[1:3, ], path_point_kernel, FALSE),
    kov_symmetric = Kov(path_points, path_points, path_point_kernel, NA),
    kov_integer = Kov(matrix(1:6, 3), matrix(1:6, 3), function(p, q) sum(p * q), TRUE),
    kov_primitive = Kov(path_points, path_points, max, FALSE),
    kov_error = Kov(path_points, path_points, path_failing, FALSE),
    kov_value = Kov(path_points, path_points, function(p, q) "1", FALSE),
    kov_extent = Kov(path_points, path_points, function(p, q) c(p, q), FALSE),
    kov_interrupt = Kov(path_points, path_points, path_interrupting, FALSE),
    kov_not_matrix = Kov(1:3, path_points, max, FALSE),
    kov_data_frame = Kov(data.frame(x = 1), path_points, max, FALSE),
    kov_not_function = Kov(path_points, path_points, 3, FALSE),
    kov_symmetric_shape = Kov(path_points, path_points[1:2, ], max, TRUE),
    kov_nested = Kov(path_points, path_points,
                     function(p, q) integrate_kernel(path_number_kernel, p[1], q[1], 3), TRUE),
    kov_nested_failure = Kov(path_points, path_points, function(p, q) Kov(1, 1, max, FALSE), TRUE),
    # covariance models and the vectorised kernels
    cov_symmetric = Kov(path_points[, 1:2], path_points[, 1:2],
                        tavo_cov("matern", 1, 0.4, smoothness = 0.7), TRUE),
    cov_general = Kov(path_points[1:3, 1:2], path_points[, 1:2],
                      tavo_cov("exponential", 1, 0.4, anisotropy = c(30, 0.5)), FALSE),
    cov_great_circle = Kov(path_points[, 1:2] * 90, path_points[, 1:2] * 90,
                           tavo_cov("spherical", 1, 5000, distance = "great_circle"), TRUE),
    cov_large = dim(Kov(matrix(1:6000 %% 97 / 97, 3000), matrix(1:600 %% 89 / 89, 300),
                        tavo_cov("gaussian", 1, 0.3), FALSE)),
    cov_large_symmetric = sum(Kov(matrix(1:1600 %% 83 / 83, 800), matrix(1:1600 %% 83 / 83, 800),
                                  tavo_cov("matern", 1, 0.3, smoothness = 1.5), TRUE)),
    cov_nugget = TAVO:::.cov_matrix(TAVO:::.cov_params(tavo_cov("exponential"), 0.5),
                                    path_points, path_points, TRUE),
    cov_callback = Kov(path_points[, 1:2], path_points[, 1:2],
                       function(p, q) tavo_cov("gaussian", 1, 0.3)(p, q), TRUE),
    cov_empty = Kov(path_points[0, ], path_points, tavo_cov("gaussian"), FALSE),
    cov_columns = Kov(path_points, path_points, tavo_cov("exponential", anisotropy = c(0, 1)), TRUE),
    cov_shape = Kov(path_points, path_points[1:2, ], tavo_cov("gaussian"), TRUE),
    cov_short = Kov(path_points[1:2, ], path_points, tavo_cov("gaussian"), TRUE),
    cov_not_matrix = Kov(1:3, path_points, tavo_cov("gaussian"), FALSE),
    cov_params_length = TAVO:::.cov_matrix(1:3, path_points, path_points),
    cov_params_type = TAVO:::.cov_matrix("1", path_points, path_points),
    cov_params_value = TAVO:::.cov_matrix(replace(TAVO:::.cov_params(tavo_cov("gaussian")), 2, -1),
                                          path_points, path_points),
    cov_nested = Kov(path_points[, 1:2], path_points[, 1:2],
                     tavo_cov("spherical", 1, 0.5, anisotropy = c(30, 0.5)) +
                       tavo_cov("stein", 0.5, 0.2, smoothness = 0.7), TRUE),
    cov_parameters = TAVO:::.cov_parameters(tavo_cov("wave") + tavo_cov("bessel"), 0.1),
    cov_set = TAVO:::.cov_set(tavo_cov("power_exponential"), c(smoothness = 3)),
    cov_with_parameters_length = .Call(TAVO:::`_TAVO_cov_with_parameters`,
                                       TAVO:::.cov_params(tavo_cov("gaussian")), c(1, 2)),
    cov_gradient = .Call(TAVO:::`_TAVO_cov_gradient`,
                         TAVO:::.cov_params(tavo_cov("matern", 1, 0.3, smoothness = 0.7,
                                                     anisotropy = c(10, 0.4))),
                         path_points[, 1:2], path_points[, 2:1]),
    cov_gradient_rows = .Call(TAVO:::`_TAVO_cov_gradient`, TAVO:::.cov_params(tavo_cov("gaussian")),
                              path_points, path_points[1:2, ]),
    # the coregionalisation of two variables: its matrix, and its gradient
    lmc_matrix = .Call(TAVO:::`_TAVO_lmc_matrix`, path_points, c(1L, 2L, 1L, 2L), path_points[1:2, ],
                       c(2L, 2L), TAVO:::.cov_params(tavo_cov("spherical") + tavo_cov("gaussian")),
                       array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2), FALSE),
    lmc_matrix_variable = .Call(TAVO:::`_TAVO_lmc_matrix`, path_points, c(1L, 3L, 1L, 1L),
                                path_points, c(1L, 3L, 1L, 1L), TAVO:::.cov_params(tavo_cov("spherical")),
                                array(diag(2), c(2, 2, 1)), diag(0.1, 2), TRUE),
    lmc_gradient = .Call(TAVO:::`_TAVO_lmc_gradient`, path_points, c(1L, 2L, 2L, 1L),
                         TAVO:::.cov_params(tavo_cov("matern", smoothness = 1.2)),
                         array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2), diag(4)),
    lmc_solve = .Call(TAVO:::`_TAVO_lmc_solve`, t(chol(crossprod(path_points) + diag(3))),
                      matrix(1:6, 3)),
    lmc_solve_rows = .Call(TAVO:::`_TAVO_lmc_solve`, diag(2), matrix(1:6, 3)),
    lmc_inverse = .Call(TAVO:::`_TAVO_lmc_inverse`, t(chol(crossprod(path_points) + diag(3)))),
    lmc_products = .Call(TAVO:::`_TAVO_lmc_products`, path_points, c(1L, 2L, 2L, 1L),
                         TAVO:::.cov_params(tavo_cov("spherical") + tavo_cov("gaussian")),
                         array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2), 1:4 / 4),
    lmc_products_length = .Call(TAVO:::`_TAVO_lmc_products`, path_points, c(1L, 2L, 2L, 1L),
                                TAVO:::.cov_params(tavo_cov("spherical")),
                                array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2), 1:3),
    # cokriging of two variables at two targets, ordinary and simple, and a
    # system whose sizes disagree
    lmc_cokrige = .Call(TAVO:::`_TAVO_lmc_cokrige`, path_points[1:2, ], c(1L, 2L),
                        TAVO:::.cov_params(tavo_cov("spherical")), array(c(1, 0.5, 0.5, 1), c(2, 2, 1)),
                        diag(0.1, 2), list(L = diag(2), z = c(0.5, -1), Xw = matrix(1, 2, 1),
                                           T = matrix(sqrt(2)), beta = 1),
                        path_points[3:4, ], matrix(c(1, 1, 0, 0), 4), c(0, 0), TRUE),
    lmc_cokrige_simple = .Call(TAVO:::`_TAVO_lmc_cokrige`, path_points[1:2, ], c(1L, 2L),
                               TAVO:::.cov_params(tavo_cov("spherical")),
                               array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2),
                               list(L = diag(2), z = c(0.5, -1), Xw = matrix(0, 2, 0),
                                    T = matrix(0, 0, 0), beta = numeric(0)),
                               path_points[3:4, ], matrix(0, 4, 0), c(1, 2), FALSE),
    lmc_cokrige_sizes = .Call(TAVO:::`_TAVO_lmc_cokrige`, path_points[1:2, ], c(1L, 2L),
                              TAVO:::.cov_params(tavo_cov("spherical")),
                              array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2),
                              list(L = diag(3), z = c(0.5, -1), Xw = matrix(0, 2, 0),
                                   T = matrix(0, 0, 0), beta = numeric(0)),
                              path_points[3:4, ], matrix(0, 4, 0), c(1, 2), FALSE),
    lmc_cokrige_local = .Call(TAVO:::`_TAVO_lmc_cokrige_local`, path_points, c(1L, 2L, 1L, 2L),
                              TAVO:::.cov_params(tavo_cov("spherical")),
                              array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2), 1:4,
                              cbind(c(1, 0, 1, 0), c(0, 1, 0, 1)), path_points[1:2, ],
                              cbind(c(1, 1, 0, 0), c(0, 0, 1, 1)), c(0, 0), 1L),
    lmc_cokrige_local_nmax = .Call(TAVO:::`_TAVO_lmc_cokrige_local`, path_points, c(1L, 2L, 1L, 2L),
                                   TAVO:::.cov_params(tavo_cov("spherical")),
                                   array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2), 1:4,
                                   matrix(0, 4, 0), path_points[1:2, ], matrix(0, 4, 0), c(0, 0), 0L),
    lmc_gradient_weights = .Call(TAVO:::`_TAVO_lmc_gradient`, path_points, c(1L, 2L, 2L, 1L),
                                 TAVO:::.cov_params(tavo_cov("matern")),
                                 array(c(1, 0.5, 0.5, 1), c(2, 2, 1)), diag(0.1, 2), diag(2)),
    wls_cressie_nested = .Call(TAVO:::`_TAVO_wls_fit`,
                               TAVO:::.cov_params(tavo_cov("spherical") + tavo_cov("exponential")),
                               c(1, 1, 0.5, 3, 0.1), rep(TRUE, 5), c(NA, 0.1, NA, 0.1, NA),
                               c(NA, 20, NA, 20, NA), wls_classes, 3L),
    wls_anisotropic_smoothness = .Call(TAVO:::`_TAVO_wls_fit`,
                                       TAVO:::.cov_params(tavo_cov("matern", anisotropy = c(30, 0.5))),
                                       c(1, 1, 1, 30, 0.5, 0), c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE),
                                       c(NA, 0.1, 0.05, NA, NA, NA), c(NA, 20, 10, NA, NA, NA),
                                       wls_classes, 1L),
    wls_bad_class = .Call(TAVO:::`_TAVO_wls_fit`, TAVO:::.cov_params(tavo_cov("spherical")),
                          c(1, 1, 0), c(TRUE, TRUE, FALSE), c(NA, 0.1, NA), c(NA, 20, NA),
                          cbind(1, 0, 1, 0), 2L),
    # sequential cosimulation: given data, unconditional, and data values of the wrong shape
    lmc_simulate_local = .Call(TAVO:::`_TAVO_lmc_simulate_local`, path_points, c(1L, 2L, 1L, 2L),
                               TAVO:::.cov_params(tavo_cov("spherical") + tavo_cov("gaussian")),
                               array(c(1, 0.5, 0.5, 1, 2, 0, 0, 1), c(2, 2, 2)), diag(0.1, 2),
                               matrix(1:8 / 4, 4), path_points[1:3, ] + 0.1, 3, c(1, 2, 3, 4), 0,
                               2),
    lmc_simulate_local_unconditional = .Call(
      TAVO:::`_TAVO_lmc_simulate_local`, matrix(0, 0, 3), integer(0),
      TAVO:::.cov_params(tavo_cov("exponential")), array(c(1, 0.5, 0.5, 1), c(2, 2, 1)),
      diag(0.1, 2), matrix(0, 0, 2), path_points, 2, c(1, 2, 3, 4), 0, 2),
    lmc_simulate_local_values = .Call(TAVO:::`_TAVO_lmc_simulate_local`, path_points,
                                      c(1L, 2L, 1L, 2L), TAVO:::.cov_params(tavo_cov("spherical")),
                                      array(diag(2), c(2, 2, 1)), diag(0.1, 2), matrix(1:4, 4),
                                      path_points, 3, c(1, 2, 3, 4), 0, 2),
    threads = tavo_threads(),
    threads_option = withr::with_options(list(tavo.threads = 2), tavo_threads()),
    threads_option_bad = withr::with_options(list(tavo.threads = "2"),
                                             Kov(path_points, path_points, tavo_cov("gaussian"))),
    # an interrupt pending when the compiled loop polls between its blocks
    cov_native_interrupt = {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Kov(matrix(1:2000 %% 101 / 101, 1000), matrix(1:1000 %% 103 / 103, 500),
          tavo_cov("matern", 1, 2, smoothness = 0.7), FALSE)
    },
    kernel_values = exp_kernel(matrix(1:6 / 3, 2), 2, 1),
    kernel_values_long = sum(matern_kernel(seq(0, 5, length.out = 20000), 0.7, 1, 1)),
    kernel_values_integer = spherical_kernel(c(0L, 1L, 2L, NA), 1, 2),
    kernel_values_parameter = gaussian_kernel(1:3, c(1, 2), 1),
    kernel_values_code = .Call(TAVO:::`_TAVO_distance_kernel_values`, 0L, 1:3, 1, 1, 1),
    kernel_values_type = .Call(TAVO:::`_TAVO_distance_kernel_values`, 3L, list(1, 2), 1, 1, 1),
    # integration
    integrate = integrate_kernel(path_number_kernel, 0, 1, 5),
    integrate_no_nodes = integrate_kernel(path_number_kernel, 0, 1, NaN),
    integrate_error = integrate_kernel(path_failing, 0, 1, 5),
    integrate_interrupt = integrate_kernel(path_interrupting, 0, 1, 5),
    integrate_returned_error = integrate_kernel(function(x, y) simpleError("returned"), 0, 1, 5),
    vector_integrate = vector_integrate_kernel(path_number_kernel, seq(0, 1, length.out = 30),
                                               0, 1, 5),
    vector_integrate_order = vector_integrate_kernel(3, list(1), 0, 1, 5),
    vector_integrate_interrupt = vector_integrate_kernel(path_interrupting, 1:20, 0, 1, 5),
    table = list_integrate_kernel(path_table, path_points),
    table_factor = list_integrate_kernel(
      transform(path_table, k = factor(k)), path_points),
    table_list = list_integrate_kernel(as.list(path_table), path_points),
    table_empty = list_integrate_kernel(path_table[0, ], path_points),
    table_no_points = list_integrate_kernel(path_table, path_points[0, ]),
    table_unknown = list_integrate_kernel(
      data.frame(k = "path_no_such_kernel", a = 0, b = 1, n = 2), path_points),
    table_bad_column = list_integrate_kernel(transform(path_table, a = "0"), path_points),
    table_few_columns = list_integrate_kernel(path_table[, 1:3], path_points),
    table_few_points = list_integrate_kernel(path_table, path_points[, 1:2]),
    table_environment = list_integrate_kernel(new.env(), path_points),
    table_code = list_integrate_kernel(quote(stop("must not run")), path_points),
    table_listed_code = list_integrate_kernel(list(quote(stop("must not run"))), path_points),
    table_error = list_integrate_kernel(
      data.frame(k = "path_failing", a = 0, b = 1, n = 2), path_points),
    anova = Kanova(path_table, list_integrate_kernel(path_table, path_points), path_points),
    anova_integer = Kanova(path_table, list(matrix(1L, 4, 3), c(2L, 2L, 2L)), path_points),
    anova_no_matrix = Kanova(path_table, list(1:12, 1:3), path_points),
    anova_short = Kanova(path_table, list(matrix(1, 2, 3), c(1, 1, 1)), path_points),
    anova_short_alpha = Kanova(path_table, list(matrix(1, 4, 3), 1), path_points),
    anova_one_element = Kanova(path_table, list(matrix(1, 4, 3)), path_points),
    anova_not_list = Kanova(path_table, new("externalptr"), path_points),
    anova_code = Kanova(path_table, quote(stop("must not run")), path_points),
    anova_unknown = Kanova(data.frame(k = "path_no_such_kernel"), list(matrix(1, 4, 1), 1),
                           path_points),
    anova_error = Kanova(data.frame(k = "path_failing"), list(matrix(1, 4, 1), 1), path_points),
    # prediction variance and index
    variance = Tavovar(c(1, 2, 3, 4), Kanova(path_table, list_integrate_kernel(
      path_table, path_points), path_points)$Gamma),
    variance_not_cube = Tavovar(1, matrix(1:4, 2)),
    variance_no_dim = Tavovar(1, 1:8),
    variance_weights = Tavovar(1:3, array(1, c(2, 2, 2))),
    index = Tavoidx(c(1, 2), c(2, 1, 2), matrix(0, 2, 5), array(1:8 / 8, c(2, 2, 2))),
    index_bounds = Tavoidx(c(1, 2), 3, matrix(0, 2, 5), array(1:8 / 8, c(2, 2, 2))),
    index_shape = Tavoidx(c(1, 2), 1, matrix(0, 3, 5), array(1:8 / 8, c(2, 2, 2))),
    # prediction
    predict_bad_string = Tavo(diag(2), diag(2), diag(2), diag(2), diag(2), c("a", "b"), "inv"),
    # variogram
    variogram = cumulative_variogram(matrix(c(1, 3, 2, 5)), path_points, path_distance),
    variogram_error = cumulative_variogram(matrix(c(1, 3, 2, 5)), path_points, path_failing),
    variogram_interrupt = cumulative_variogram(matrix(c(1, 3, 2, 5)), path_points, path_interrupting),
    variogram_few_values = cumulative_variogram(matrix(c(1, 3)), path_points, path_distance),
    variogram_no_points = cumulative_variogram(matrix(1), path_points[0, ], path_distance),
    variogram_extent = cumulative_variogram(matrix(c(1, 3, 2, 5)), path_points, function(p, q) c(1, 2)),
    # binned variogram and likelihood terms of the fit
    variogram_bins = .Call(TAVO:::`_TAVO_variogram_bins`, path_points, c(1, 3, 2, 5), 1, 0.2, 1),
    variogram_bins_great_circle = .Call(TAVO:::`_TAVO_variogram_bins`, matrix(c(5, 25, 45, 15, 15, 10, 20, 40), 4),
                                        c(1, 3, 2, 5), 5000, 1000, 2),
    variogram_bins_sizes = .Call(TAVO:::`_TAVO_variogram_bins`, path_points, c(1, 3), 1, 0.2, 1),
    variogram_bins_width = .Call(TAVO:::`_TAVO_variogram_bins`, path_points, c(1, 3, 2, 5), 1, 0, 1),
    variogram_bins_columns = .Call(TAVO:::`_TAVO_variogram_bins`, path_points, c(1, 3, 2, 5), 1, 0.2, 2),
    variogram_directions = .Call(TAVO:::`_TAVO_variogram_directions`, path_points[, 1:2], c(1, 3, 2, 5), 1,
                                 0.2, 1, c(0, 45, 90, 135), 22.5),
    variogram_directions_height = .Call(TAVO:::`_TAVO_variogram_directions`, path_points, c(1, 3, 2, 5), 1,
                                        0.2, 1, c(0, 90), 45),
    variogram_directions_none = .Call(TAVO:::`_TAVO_variogram_directions`, path_points[, 1:2], c(1, 3, 2, 5),
                                      1, 0.2, 1, numeric(0), 45),
    variogram_directions_angle = .Call(TAVO:::`_TAVO_variogram_directions`, path_points[, 1:2], c(1, 3, 2, 5),
                                       1, 0.2, 1, c(0, NA), 45),
    variogram_directions_type = .Call(TAVO:::`_TAVO_variogram_directions`, path_points[, 1:2], c(1, 3, 2, 5),
                                      1, 0.2, 1, "north", 45),
    variogram_directions_great_circle = .Call(TAVO:::`_TAVO_variogram_directions`, path_points[, 1:2],
                                              c(1, 3, 2, 5), 1, 0.2, 2, 0, 45),
    likelihood = .Call(TAVO:::`_TAVO_likelihood_terms`, c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1), path_points,
                       c(1, 3, 2, 5), matrix(c(1, 1, 1, 1, path_points[, 1]), 4)),
    likelihood_simple = .Call(TAVO:::`_TAVO_likelihood_terms`, c(4, 1, 0.5, 1.2, 0, 0, 1, 1, 0),
                              path_points, c(1, 3, 2, 5), matrix(0, 4, 0)),
    likelihood_not_pd = .Call(TAVO:::`_TAVO_likelihood_terms`, c(2, 1, 50, 0.5, 0, 0, 1, 1, 0),
                              rbind(path_points, path_points), 1:8, matrix(1, 8, 1)),
    likelihood_dependent = .Call(TAVO:::`_TAVO_likelihood_terms`, c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1),
                                 path_points, c(1, 3, 2, 5), matrix(1, 4, 2)),
    likelihood_params = .Call(TAVO:::`_TAVO_likelihood_terms`, c(1, 1, 0.5), path_points, 1:4,
                              matrix(1, 4, 1)),
    likelihood_sizes = .Call(TAVO:::`_TAVO_likelihood_terms`, c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1),
                             path_points, 1:3, matrix(1, 4, 1)),
    # the likelihood's derivatives and Fisher information; the factorisation in tiles
    likelihood_derivatives = .Call(TAVO:::`_TAVO_likelihood_derivatives`,
                                   c(4, 1, 0.5, 1.2, 1, 30, 0.6, 1, 0.1), path_points[, 1:2],
                                   c(1, 3, 2, 5), matrix(c(1, 1, 1, 1, path_points[, 1]), 4),
                                   1:6, TRUE, TRUE),
    likelihood_derivatives_ml = .Call(TAVO:::`_TAVO_likelihood_derivatives`,
                                      c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1), path_points,
                                      c(1, 3, 2, 5), matrix(0, 4, 0), 2:3, FALSE, FALSE),
    likelihood_derivatives_not_pd = .Call(TAVO:::`_TAVO_likelihood_derivatives`,
                                          c(2, 1, 50, 0.5, 0, 0, 1, 1, 0),
                                          rbind(path_points, path_points), 1:8, matrix(1, 8, 1),
                                          2L, TRUE, TRUE),
    likelihood_derivatives_direction = .Call(TAVO:::`_TAVO_likelihood_derivatives`,
                                             c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1), path_points,
                                             c(1, 3, 2, 5), matrix(1, 4, 1), c(1L, 12L), TRUE, FALSE),
    likelihood_tiled = local({
      set.seed(8)
      tiled_points <- matrix(runif(1600), 800)
      .Call(TAVO:::`_TAVO_likelihood_terms`, c(1, 1, 0.3, 0.5, 0, 0, 1, 1, 0.1), tiled_points,
            rnorm(800), matrix(1, 800, 1))
    }),
    # the factor inverted in tiles for the gradient
    likelihood_derivatives_tiled = local({
      set.seed(8)
      tiled_points <- matrix(runif(1600), 800)
      .Call(TAVO:::`_TAVO_likelihood_derivatives`, c(1, 1, 0.3, 0.5, 0, 0, 1, 1, 0.1),
            tiled_points, rnorm(800), matrix(1, 800, 1), 2:3, TRUE, 0L)
    }),
    # the kernel ANOVA's integrals, likelihood and Sobol indices
    anova_integrals = .Call("_TAVO_anova_integrals", 4, 0.8, c(-0.5, 0.1, 0.9, 1.5), 0, 1, TRUE),
    anova_integrals_code = .Call("_TAVO_anova_integrals", 7, 0.8, 0.5, 0, 1, FALSE),
    anova_integrals_range = .Call("_TAVO_anova_integrals", 1, -1, 0.5, 0, 1, FALSE),
    anova_matrix = .Call("_TAVO_anova_kernel_matrix", 1, c(0.5, 1, 2), c(2, 0.5, 1), c(0, 0, 0),
                         c(1, 1, 1), path_points[, 1:3], NULL),
    anova_matrix_cross = .Call("_TAVO_anova_kernel_matrix", 2, c(0.5, 1, 2), c(2, 0.5, 1),
                               c(0, 0, 0), c(1, 1, 1), path_points[, 1:3], path_points[1:2, 1:3]),
    anova_matrix_columns = .Call("_TAVO_anova_kernel_matrix", 1, 1, 1, 0, 1, path_points, NULL),
    anova_matrix_lengths = .Call("_TAVO_anova_kernel_matrix", 1, c(1, 1), 1, 0, 1, path_points,
                                 NULL),
    anova_likelihood = .Call("_TAVO_anova_likelihood", 4, c(0.5, 1, 2), c(2, 0.5, 1), c(0, 0, 0),
                             c(1, 1, 1), path_points[, 1:3], c(1, 3, 2, 5), 1e-6, TRUE, TRUE),
    anova_likelihood_singular = .Call("_TAVO_anova_likelihood", 1, 1, 1, 0, 1,
                                      matrix(0.5, 3), c(1, 2, 3), 0, TRUE, TRUE),
    anova_likelihood_lengths = .Call("_TAVO_anova_likelihood", 1, 1, 1, 0, 1, matrix(0.5, 3),
                                     1:2, 0, TRUE, TRUE),
    anova_sobol = .Call("_TAVO_anova_sobol", 3, c(0.5, 1, 2), c(2, 0.5, 1), c(0, 0, 0),
                        c(1, 1, 1), path_points[, 1:3], c(1, -2, 0.5, 0.5)),
    anova_sobol_lengths = .Call("_TAVO_anova_sobol", 3, 1, 1, 0, 1, matrix(0.5, 3), 1),
    sobol = tavo_sobol(path_points[, 1:2], c(1, 3, 2, 5), rbind(c(0, 0), c(1, 1)),
                       kernel = "matern5_2", starts = 3, optimise = 2),
    fit_ml = tavo_fit(z ~ 1, data.frame(path_points, z = c(1, 3, 2, 5)), c("X1", "X2"), method = "ml",
                      cutoff = 1, width = 0.5),
    fit_fixed = tavo_fit(z ~ 1, data.frame(path_points, z = c(1, 3, 2, 5)), c("X1", "X2"),
                         fixed = c(sill = 1, range = 0.3, nugget = 0.1)),
    fit_na = tavo_fit(z ~ 1, data.frame(path_points, z = c(1, NA, 2, 5)), c("X1", "X2")),
    # local neighbourhoods
    local = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points, 1:4 / 2,
                  matrix(1, 4, 1), NA_real_, path_points[1:3, ], matrix(1, 3, 1), 2, Inf, 0,
                  TRUE, FALSE),
    local_global_trend = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points,
                               1:4 / 2, cbind(1, path_points[, 1]), c(0.5, 0.1, 0.2, 0.01, 0.01, 0.3),
                               path_points[1:3, ], cbind(1, path_points[1:3, 1]), 2, Inf, 0, TRUE,
                               FALSE),
    local_bad_trend = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points, 1:4 / 2,
                            matrix(1, 4, 1), c(1, 2, 3), path_points[1:3, ], matrix(1, 3, 1), 2,
                            Inf, 0, TRUE, FALSE),
    local_cv_global_trend = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points,
                                  1:4 / 2, matrix(1, 4, 1), c(0.5, 0.2), 1:4, 1:4, 2, Inf, 0,
                                  FALSE),
    local_simple_radius = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points,
                                1:4 / 2, matrix(0, 4, 0), 1, path_points[1:3, ], matrix(0, 3, 0),
                                Inf, 0.5, 1, FALSE, TRUE),
    local_short = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points, 1:4 / 2,
                        matrix(1, 4, 1), NA_real_, path_points + 100, matrix(1, 4, 1), 3, 1, 2,
                        TRUE, FALSE),
    local_singular = .Call(TAVO:::`_TAVO_local_predict`, replace(path_local_params, 9, 0),
                           path_points[c(1, 1, 2), ], 1:3, matrix(1, 3, 1), NA_real_,
                           path_points[1, , drop = FALSE], matrix(1, 1, 1), 3, Inf, 0, TRUE, FALSE),
    local_nan = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points, 1:4 / 2,
                      matrix(1, 4, 1), NA_real_, path_points * NA, matrix(1, 4, 1), 2, Inf, 0,
                      TRUE, FALSE),
    local_sizes = .Call(TAVO:::`_TAVO_local_predict`, path_local_params, path_points, 1:3,
                        matrix(1, 4, 1), NA_real_, path_points, matrix(1, 4, 1), 2, Inf, 0, TRUE,
                        FALSE),
    local_cv = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points, 1:4 / 2,
                     matrix(1, 4, 1), NA_real_, 1:4, 1:4, 2, Inf, 0, FALSE),
    local_cv_folds = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points, 1:4 / 2,
                           matrix(1, 4, 1), NA_real_, c(1L, 1L, 2L, 2L), 4:3, 1, Inf, 0,
                           TRUE),
    local_cv_bad_folds = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points, 1:4 / 2,
                               matrix(1, 4, 1), NA_real_, c(1L, -1L, 2L, 2L), 1:4, 1, Inf,
                               0, TRUE),
    local_cv_bad_rows = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points, 1:4 / 2,
                              matrix(1, 4, 1), NA_real_, 1:4, c(1L, 5L), 1, Inf, 0, TRUE),
    local_cv_nmax = .Call(TAVO:::`_TAVO_local_cv`, path_local_params, path_points, 1:4 / 2,
                          matrix(1, 4, 1), NA_real_, 1:4, 1:4, 0, Inf, 0, FALSE),
    # local kriging in space and time (path_points: x, y and time), its
    # cross-validation, and its refusals
    local_spacetime = .Call(TAVO:::`_TAVO_local_spacetime`, path_st_params, path_points, 1:4 / 2,
                            matrix(1, 4, 1), NA_real_, path_points[1:3, ] + 0.1, matrix(1, 3, 1),
                            NULL, NULL, 2, Inf, 0, TRUE, FALSE, 1.5),
    local_spacetime_cv = .Call(TAVO:::`_TAVO_local_spacetime`, path_st_params, path_points,
                               1:4 / 2, matrix(1, 4, 1), NA_real_, NULL, NULL, c(1L, 1L, 2L, 2L),
                               1:4, 2, 1, 0, TRUE, FALSE, 0.5),
    local_spacetime_in_space = .Call(TAVO:::`_TAVO_local_spacetime`, path_local_params, path_points,
                                     1:4 / 2, matrix(1, 4, 1), NA_real_, path_points,
                                     matrix(1, 4, 1), NULL, NULL, 2, Inf, 0, TRUE, FALSE, 1),
    local_spacetime_bad_stani = .Call(TAVO:::`_TAVO_local_spacetime`, path_st_params, path_points,
                                      1:4 / 2, matrix(1, 4, 1), NA_real_, path_points,
                                      matrix(1, 4, 1), NULL, NULL, 2, Inf, 0, TRUE, FALSE, -1),
    # Vecchia's likelihood
    vecchia_order = .Call(TAVO:::`_TAVO_vecchia_order`, path_local_params, path_points[, 1:2]),
    vecchia_order_nan = .Call(TAVO:::`_TAVO_vecchia_order`, path_local_params, path_points * NA),
    vecchia_neighbours = .Call(TAVO:::`_TAVO_vecchia_neighbours`, path_local_params,
                               path_points[, 1:2], 2),
    vecchia_neighbours_zero = .Call(TAVO:::`_TAVO_vecchia_neighbours`, path_local_params,
                                    path_points[, 1:2], 0),
    vecchia_terms = .Call(TAVO:::`_TAVO_vecchia_terms`, path_local_params, path_points[, 1:2],
                          1:4 / 2, matrix(1, 4, 1), matrix(c(0L, 1L, 1L, 2L, 0L, 0L, 2L, 3L), 4),
                          1:3),
    vecchia_terms_later = .Call(TAVO:::`_TAVO_vecchia_terms`, path_local_params,
                                path_points[, 1:2], 1:4 / 2, matrix(1, 4, 1),
                                matrix(c(0L, 3L, 1L, 2L), 4), integer(0)),
    vecchia_terms_singular = .Call(TAVO:::`_TAVO_vecchia_terms`, replace(path_local_params, 9, 0),
                                   path_points[c(1, 1, 2, 3), 1:2], 1:4 / 2, matrix(1, 4, 1),
                                   matrix(c(0L, 1L, 1L, 2L), 4), 2L),
    fit_vecchia = tavo_fit(z ~ 1, data.frame(path_points, z = c(1, 3, 2, 5)), c("X1", "X2"),
                           method = "ml", likelihood = "vecchia", neighbours = 2, cutoff = 1,
                           width = 0.5),
    # in space and time: the metric exponential the kernel writes out, and a
    # sum-metric model through the catalogue's gradient
    vecchia_terms_metric = .Call(TAVO:::`_TAVO_vecchia_terms`,
                                 TAVO:::.cov_params(tavo_cov("exponential", 1, 0.5, on = "joint",
                                                             stani = 2), 0.1),
                                 path_points, 1:4 / 2, matrix(1, 4, 1),
                                 matrix(c(0L, 1L, 1L, 2L, 0L, 0L, 2L, 3L), 4), 1:4),
    vecchia_terms_sum_metric = .Call(TAVO:::`_TAVO_vecchia_terms`,
                                     TAVO:::.cov_params(tavo_cov("spherical", 0.5, 1, on = "space") +
                                                          tavo_cov("exponential", 0.5, 2, on = "time") +
                                                          tavo_cov("exponential", 1, 0.5, on = "joint",
                                                                   stani = 2), 0.1),
                                     path_points, 1:4 / 2, matrix(1, 4, 1),
                                     matrix(c(0L, 1L, 1L, 2L, 0L, 0L, 2L, 3L), 4), 1:8),
    # several observations at once (each position from the third has two
    # neighbours): the exponential the lanes assemble, the catalogue's
    # Matern, the metric exponential in space and time, and a coincident
    # site without a nugget among them
    vecchia_lanes = .Call(TAVO:::`_TAVO_vecchia_terms`, path_local_params, path_lane_points[, 1:2],
                          sin(1:20), cbind(1, 1:20), path_lane_table, 1:3),
    vecchia_lanes_matern = .Call(TAVO:::`_TAVO_vecchia_terms`,
                                 TAVO:::.cov_params(tavo_cov("matern", 1, 0.5, smoothness = 1.5), 0.1),
                                 path_lane_points[, 1:2], sin(1:20), cbind(1, 1:20), path_lane_table,
                                 1:4),
    vecchia_lanes_metric = .Call(TAVO:::`_TAVO_vecchia_terms`,
                                 TAVO:::.cov_params(tavo_cov("exponential", 1, 0.5, on = "joint",
                                                             stani = 2), 0.1),
                                 path_lane_points, sin(1:20), matrix(1, 20, 1), path_lane_table, 1:4),
    vecchia_lanes_singular = .Call(TAVO:::`_TAVO_vecchia_terms`, replace(path_local_params, 9, 0),
                                   path_lane_points[c(1:10, 10, 12:20), 1:2], sin(1:20),
                                   matrix(1, 20, 1), path_lane_table, 1:2),
    fit_vecchia_spacetime = tavo_fit(z ~ 1, data.frame(x = path_points[, 1], y = path_points[, 2],
                                                       t = path_points[, 3], z = c(1, 3, 2, 5)),
                                     coords = ~ x + y, time = ~ t,
                                     cov = tavo_cov("exponential", 1, 0.5, on = "joint", stani = 1),
                                     method = "ml", likelihood = "vecchia", neighbours = 2),
    # a message that R cannot translate to UTF-8
    bytes_returned = vector_integrate_kernel(function(x, y) simpleError(path_bytes), 1:20, 0, 1, 2),
    bytes_signalled = vector_integrate_kernel(function(x, y) stop(structure(
      list(message = path_bytes, call = NULL), class = c("error", "condition"))), 1:20, 0, 1, 2)
  )
  data_cov <- quote(matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3))
  cross_cov <- quote(matrix(c(1, 0.5, 0.2, 0.3, 0.6, 1), 3))
  # Tavo() refuses an unknown type itself: the routine is called directly for it
  for (type in c("simple", "ordinary", "universal", "Ordinary")) {
    fun <- if (type == "Ordinary") quote(function(...) .Call(TAVO:::`_TAVO_Tavo`, ...)) else quote(Tavo)
    for (method in c("syminv", "inv", "cholinv", "ginv", "none")) {
      paths[[paste("predict", type, method, sep = "_")]] <- bquote(
        .(fun)(matrix(c(1, 2, 3), 3), .(data_cov), .(cross_cov), matrix(1, 1, 3), matrix(1, 1, 2),
               .(type), .(method)))
    }
  }
  paths$predict_refused_type <- quote(Tavo(diag(2), diag(2), diag(2), diag(2), diag(2), "Simple"))
  paths$predict_duplicated <- quote(Tavo(matrix(1:3), exp(-as.matrix(dist(c(0, 1, 1)))),
                                         matrix(1, 3, 1), matrix(1, 1, 3), matrix(1, 1, 1),
                                         "ordinary", "cholinv"))
  # global kriging
  params <- c(1, 1, 0.5, 0.5, 0, 0, 1, 1, 0.1)
  paths$kriging_system <- bquote(.Call(TAVO:::`_TAVO_kriging_system`, .(params), path_points,
                                       c(1, 3, 2, 5), cbind(1, path_points[, 1])))
  paths$kriging_system_duplicated <- bquote(.Call(
    TAVO:::`_TAVO_kriging_system`, .(replace(params, 9, 0)), path_points[c(1, 1, 2), ], 1:3,
    matrix(0, 3, 0)))
  paths$kriging_system_trend <- bquote(.Call(TAVO:::`_TAVO_kriging_system`, .(params), path_points,
                                             1:4, cbind(1, 1)[rep(1, 4), ]))
  paths$kriging_system_missing <- bquote(.Call(TAVO:::`_TAVO_kriging_system`, .(params),
                                               rbind(path_points, NA), 1:5, matrix(0, 5, 0)))
  system <- bquote(.Call(TAVO:::`_TAVO_kriging_system`, .(params), path_points, c(1, 3, 2, 5),
                         cbind(1, path_points[, 1])))
  paths$kriging_predict <- bquote(local({
    s <- .(system)
    new <- matrix(runif(900), 300)
    .Call(TAVO:::`_TAVO_kriging_predict`, .(params), path_points, s$factor, s$weights,
          cbind(1, path_points[, 1]), s$beta, 0, new, cbind(1, new[, 1]), TRUE, FALSE)
  }))
  paths$kriging_predict_sizes <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_predict`, .(params), path_points, s$factor, s$weights,
          cbind(1, path_points[, 1]), s$beta, 0, path_points, matrix(1, 4, 1), TRUE, TRUE)
  }))
  # block means: 100 blocks of 16 points each, and a refused empty block
  paths$kriging_block_predict <- bquote(local({
    s <- .(system)
    # three coordinates, as path_points has
    centres <- matrix(runif(300), 100)
    offsets <- as.matrix(expand.grid((1:4 - 2.5) / 40, (1:4 - 2.5) / 40, 0))
    support <- centres[rep(1:100, each = 16), ] + offsets[rep(1:16, 100), ]
    .Call(TAVO:::`_TAVO_kriging_block_predict`, .(params), path_points, s$factor, s$weights,
          cbind(1, path_points[, 1]), s$beta, 0, support, rep(1 / 16, 1600), seq(0, 1600, by = 16),
          cbind(1, centres[, 1]), TRUE)
  }))
  paths$kriging_block_predict_empty <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_block_predict`, .(params), path_points, s$factor, s$weights,
          cbind(1, path_points[, 1]), s$beta, 0, path_points[1:2, ], c(0.5, 0.5), c(0, 2, 2),
          cbind(1, c(0, 0)), TRUE)
  }))
  # the space-time variogram of 40 observations at 10 stations on 4 steps,
  # and a refused station index
  paths$spacetime_variogram_bins <- quote(
    .Call(TAVO:::`_TAVO_spacetime_variogram_bins`, matrix(runif(20), 10), rep(1:10, 4),
          rep(1:4, each = 10), rnorm(40), seq(0, 1, by = 0.25), 0:2))
  paths$spacetime_variogram_bins_refused <- quote(
    .Call(TAVO:::`_TAVO_spacetime_variogram_bins`, matrix(runif(20), 10), c(0L, rep(1:10, 4)[-1]),
          rep(1:4, each = 10), rnorm(40), seq(0, 1, by = 0.25), 0:2))
  # 40 observations at irregular times, a few missing, and a refused gap
  paths$spacetime_variogram_irregular <- quote(
    .Call(TAVO:::`_TAVO_spacetime_variogram_irregular`, matrix(runif(80), 40),
          replace(rnorm(40), c(3, 9), NA), runif(39), 10L, seq(0, 1, by = 0.25), c(0, 1, 3)))
  paths$spacetime_variogram_irregular_refused <- quote(
    .Call(TAVO:::`_TAVO_spacetime_variogram_irregular`, matrix(runif(80), 40), rnorm(40),
          c(NA, runif(38)), 10L, seq(0, 1, by = 0.25), c(0, 1, 3)))
  paths$kriging_cv <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_cv`, s$factor, s$weights, cbind(1, path_points[, 1]), 1:4)
  }))
  paths$kriging_cv_folds <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_cv`, s$factor, s$weights, cbind(1, path_points[, 1]),
          c(1, 1, 2, 2))
  }))
  paths$kriging_cv_share <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_cv`, s$factor, s$weights, cbind(1, path_points[, 1]),
          c(1L, 1L, NA, NA))
  }))
  paths$kriging_cv_one_fold <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_kriging_cv`, s$factor, s$weights, cbind(1, path_points[, 1]), rep(1, 4))
  }))
  # simulation
  key <- c(1, 2, 3, 4)
  paths$simulate_exact <- bquote(local({
    s <- .(system)
    e <- .Call(TAVO:::`_TAVO_simulate_exact`, .(params), path_points, s$factor, s$weights,
               cbind(1, path_points[, 1]), s$beta, 0, path_points[c(1, 3), ] + 0.05,
               cbind(1, path_points[c(1, 3), 1] + 0.05), numeric(0), TRUE, FALSE)
    .Call(TAVO:::`_TAVO_simulate_exact_draws`, e$mean, e$upper, .(key), 2, 5)
  }))
  paths$simulate_exact_unconditional <- bquote(.Call(
    TAVO:::`_TAVO_simulate_exact`, .(params), matrix(0, 0, 3), matrix(0, 0, 0), numeric(0),
    matrix(0, 0, 0), numeric(0), 0, path_points, matrix(0, 4, 0), rep(1, 4), FALSE, TRUE))
  paths$simulate_exact_sizes <- bquote(local({
    s <- .(system)
    .Call(TAVO:::`_TAVO_simulate_exact`, .(params), path_points, s$factor, s$weights,
          cbind(1, path_points[, 1]), s$beta, 0, path_points, matrix(1, 4, 1), numeric(0), TRUE,
          FALSE)
  }))
  paths$simulate_exact_draws_key <- quote(.Call(TAVO:::`_TAVO_simulate_exact_draws`, 0, matrix(1),
                                                c(1, 2, 3, 2^32), 0, 1))
  paths$simulate_local <- bquote(.Call(TAVO:::`_TAVO_simulate_local`, path_local_params,
                                       path_points, 1:4 / 2, matrix(1, 4, 1), NA_real_,
                                       matrix(1:600 %% 97 / 97, 200), matrix(1, 200, 1), numeric(200), 8,
                                       TRUE, FALSE, .(key), 16, 20, NULL))
  paths$simulate_local_global <- bquote(.Call(TAVO:::`_TAVO_simulate_local`, path_local_params,
                                              path_points, 1:4 / 2, matrix(1, 4, 1), 0,
                                              matrix(1:600 %% 97 / 97, 200), matrix(1, 200, 1),
                                              numeric(200), 8, TRUE, FALSE, .(key), 0, 3,
                                              matrix(0.5, 1, 1)))
  paths$simulate_local_factor_size <- bquote(.Call(TAVO:::`_TAVO_simulate_local`, path_local_params,
                                                   path_points, 1:4 / 2, matrix(1, 4, 1), 0,
                                                   path_points, matrix(1, 4, 1), numeric(4), 2,
                                                   TRUE, FALSE, .(key), 0, 1, diag(2)))
  paths$simulate_local_unconditional <- bquote(.Call(
    TAVO:::`_TAVO_simulate_local`, path_local_params, path_points, 1:4 / 2, matrix(0, 4, 0), 0,
    rbind(path_points, path_points[1, ]), matrix(0, 5, 0), 1:5, 3, FALSE, TRUE, .(key), 0, 2,
    NULL))
  paths$simulate_local_nan <- bquote(.Call(TAVO:::`_TAVO_simulate_local`, path_local_params,
                                           path_points, 1:4 / 2, matrix(1, 4, 1), NA_real_,
                                           path_points * NA, matrix(1, 4, 1), numeric(4), 2, TRUE,
                                           FALSE, .(key), 0, 1, NULL))
  paths$simulate_circulant <- bquote(.Call(TAVO:::`_TAVO_simulate_circulant`, path_local_params,
                                           c(0, 0, 0.25, 0.25, 5, 5), 1:5, 5:1,
                                           path_points[, 1:2], FALSE, .(key), 2, 3))
  paths$simulate_circulant_large <- bquote(dim(.Call(
    TAVO:::`_TAVO_simulate_circulant`, path_local_params, c(0, 0, 0.01, 0.01, 300, 300),
    rep(1:300, 2), rep(c(1L, 300L), each = 300), matrix(0, 0, 2), TRUE, .(key), 0, 2)$cells))
  paths$simulate_circulant_outside <- bquote(.Call(TAVO:::`_TAVO_simulate_circulant`,
                                                   path_local_params, c(0, 0, 1, 1, 2, 2), 3L, 1L,
                                                   matrix(0, 0, 2), FALSE, .(key), 0, 1))
  paths$simulate_circulant_odd <- bquote(.Call(TAVO:::`_TAVO_simulate_circulant`,
                                               path_local_params, c(0, 0, 1, 1, 2, 2), 1L, 1L,
                                               matrix(0, 0, 2), FALSE, .(key), 1, 1))
  # a joint exponential in space and time (stani 2), nugget 0.1
  st_params <- c(1, 1, 0.5, 0.5, 0, 0, 1, 3, 2, 1, 1, 0, 1, 1, 3, 0.1)
  paths$simulate_circulant_spacetime <- bquote(.Call(
    TAVO:::`_TAVO_simulate_circulant_spacetime`, .(st_params), c(0, 0, 0, 0.25, 0.25, 0.2, 5, 5, 6),
    1:5, 5:1, c(1L, 6L, 2L, 5L, 3L), path_points, FALSE, .(key), 2, 3))
  paths$simulate_circulant_spacetime_large <- bquote(dim(.Call(
    TAVO:::`_TAVO_simulate_circulant_spacetime`, .(st_params), c(0, 0, 0, 0.05, 0.05, 0.1, 40, 40, 30),
    rep(1:40, 2), rep(c(1L, 40L), each = 40), rep(c(1L, 30L), 40), matrix(0, 0, 3), TRUE, .(key), 0,
    2)$cells))
  paths$simulate_circulant_spacetime_outside <- bquote(.Call(
    TAVO:::`_TAVO_simulate_circulant_spacetime`, .(st_params), c(0, 0, 0, 1, 1, 1, 2, 2, 2), 1L, 1L,
    3L, matrix(0, 0, 3), FALSE, .(key), 0, 1))
  paths$simulate_circulant_spacetime_odd <- bquote(.Call(
    TAVO:::`_TAVO_simulate_circulant_spacetime`, .(st_params), c(0, 0, 0, 1, 1, 1, 2, 2, 2), 1L, 1L,
    1L, matrix(0, 0, 3), FALSE, .(key), 1, 1))
  paths$simulate_condition <- quote(.Call(TAVO:::`_TAVO_simulate_condition`, path_local_params,
                                          path_points, matrix(1, 4, 1), NA_real_,
                                          path_points[3:1, ] + 0.1, matrix(1, 3, 1), 3, FALSE,
                                          cbind(1:4, 4:1)))
  paths$simulate_condition_sizes <- quote(.Call(TAVO:::`_TAVO_simulate_condition`,
                                                path_local_params, path_points, matrix(0, 4, 0), 1,
                                                path_points, matrix(0, 4, 0), 3, TRUE,
                                                matrix(1, 3, 2)))
  paths$predict_singular <- quote(Tavo(matrix(1, 2), matrix(1, 2, 2), matrix(1, 2, 1),
                                       matrix(1, 1, 2), matrix(1, 1, 1), "simple", "inv"))
  paths$predict_not_square <- quote(Tavo(matrix(1, 2), matrix(1, 2, 3), matrix(1, 2, 1),
                                         matrix(1, 1, 2), matrix(1, 1, 1), "simple", "syminv"))
  paths$predict_sizes <- quote(Tavo(matrix(1, 3), diag(2), matrix(1, 3, 1),
                                    matrix(1, 1, 2), matrix(1, 1, 1), "ordinary", "inv"))

  # Paths of faults whose fix is pending elsewhere.
  by_fault <- list(
    condition_code = alist(
      condition_call = integrate_kernel(
        function(x, y) structure(quote(identity(1)), class = c("error", "condition")), 0, 1, 2)),
    name_outside_protection = alist(
      table_empty_name = list_integrate_kernel(
        data.frame(k = c("path_number_kernel", ""), a = 0, b = 1, n = 2), path_points),
      table_long_name = list_integrate_kernel(
        data.frame(k = c("path_number_kernel", strrep("k", 20000)), a = 0, b = 1, n = 2),
        path_points))
  )
  c(paths, unlist(unname(by_fault[setdiff(names(by_fault), pending)])))
}

run_entry_paths <- function(paths) {
  lapply(paths, function(call) {
    tryCatch(eval(call, globalenv()), error = conditionMessage,
             interrupt = function(i) "interrupted")
  })
}
