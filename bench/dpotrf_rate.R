# The machine's dpotrf rate: the tiles' optimised BLAS (the file the package
# opens at run time) called directly from a small C program, so that neither
# R's BLAS nor the package stands between; and the package's threads set for
# one piece of code. Sourced by the benches of the tiled kernels.
# machine_rate(): GFLOP/s of the median of `reps` calls of dpotrf of order n
# on the given threads, after one untimed call that starts them.
tiles_library <- Sys.glob("/usr/lib/*/openblas64-openmp/libopenblas64.so.0")[1]
machine_rate <- function(threads, n = 4000, reps = 3) {
  if (is.na(tiles_library) || !nzchar(Sys.which("gcc"))) return(NA_real_)
  dir <- file.path(tempdir(), "dpotrf_rate")
  dir.create(dir, showWarnings = FALSE)
  program <- file.path(dir, "rate")
  if (!file.exists(program)) {
    writeLines(c(
      "#include <dlfcn.h>", "#include <stdio.h>", "#include <stdlib.h>", "#include <stdint.h>",
      "#include <time.h>", "#include <math.h>",
      "typedef void (*potrf_t)(const char*, const int64_t*, double*, const int64_t*, int64_t*);",
      "static int by_value(const void* a, const void* b) {",
      "  double x = *(const double*) a, y = *(const double*) b; return (x > y) - (x < y); }",
      "int main(int argc, char** argv) {",
      "  int64_t n = atol(argv[2]), info = 0; int threads = atoi(argv[3]), reps = atoi(argv[4]);",
      "  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL); if (!h) return 1;",
      "  potrf_t potrf = (potrf_t) dlsym(h, \"dpotrf_\");",
      "  ((void (*)(int)) dlsym(h, \"openblas_set_num_threads\"))(threads);",
      "  double* a = malloc(sizeof(double) * n * n); double* s = malloc(sizeof(double) * reps);",
      "  for (int rep = -1; rep < reps; ++rep) {  /* the first call, untimed, starts the threads */",
      "    for (int64_t j = 0; j < n; ++j) for (int64_t i = 0; i < n; ++i)",
      "      a[i + j * n] = exp(-fabs((double) (i - j)) / 50.0) + (i == j ? 0.1 : 0);",
      "    struct timespec t0, t1; clock_gettime(CLOCK_MONOTONIC, &t0);",
      "    potrf(\"L\", &n, a, &n, &info);",
      "    clock_gettime(CLOCK_MONOTONIC, &t1);",
      "    if (rep >= 0) s[rep] = (t1.tv_sec - t0.tv_sec) + 1e-9 * (t1.tv_nsec - t0.tv_nsec);",
      "  }",
      "  qsort(s, reps, sizeof(double), by_value);",
      "  double mid = reps % 2 ? s[reps / 2] : 0.5 * (s[reps / 2 - 1] + s[reps / 2]);",
      "  printf(\"%g\\n\", info == 0 ? (double) n * n * n / 3 / mid / 1e9 : -1.0); return 0; }"),
      file.path(dir, "rate.c"))
    if (system2("gcc", c("-O2", "-o", program, file.path(dir, "rate.c"), "-ldl", "-lm"),
                stdout = FALSE, stderr = FALSE) != 0) return(NA_real_)
  }
  as.numeric(system2(program, c(tiles_library, n, threads, reps), stdout = TRUE))
}

with_threads <- function(threads, code) {
  old <- options(tavo.threads = threads)
  on.exit(options(old))
  code
}
