# The computations that call R back or build R lists, on small inputs, under
# gctorture(TRUE): R collects garbage at every allocation, so an R object that
# the package fails to protect is freed while still in use. Every result (or
# error message) must equal that of a run without it.
# Run from the package root: Rscript checks/gctorture.R
suppressPackageStartupMessages(library(TAVO))
# Compiling R closures under torture would take most of the time, and test nothing of ours.
invisible(compiler::enableJIT(0))
source("checks/entry-paths.R")
source("tests/testthat/helper-hardening.R")
define_path_functions()
paths <- entry_paths(names(pending_faults))
paths <- paths[grepl("^(kov|cov_|kernel_values|integrate|vector_integrate|table|anova|variance|index|variogram|predict|bytes)",
                     names(paths))]

plain <- run_entry_paths(paths)
elapsed <- system.time({
  gctorture(TRUE)
  tortured <- run_entry_paths(paths)
  gctorture(FALSE)
})[["elapsed"]]

same <- mapply(identical, plain, tortured)
for (name in names(paths)[!same]) {
  cat(sprintf("%s differs under gctorture:\n", name))
  str(list(without = plain[[name]], with = tortured[[name]]))
}
cat(sprintf("gctorture: %d of %d calls give the same result (%.0f s under torture)\n",
            sum(same), length(same), elapsed))
quit(status = if (all(same)) 0 else 1)
