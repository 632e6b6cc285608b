# Reads the logs of `make check-valgrind` and fails when valgrind reported an
# error in the package's own code: an invalid read, write or free, a use of an
# uninitialised value, or a leak definitely lost. A report counts as the
# package's when a frame of its stack lies in TAVO.so or in one of the
# package's sources (inlined template code of Rcpp and Armadillo then shows
# the package's frame further down). R and its libraries may report things of
# their own (OpenMP's worker threads leave their stacks "possibly lost", for
# one): they are counted and shown, but do not fail the check.
#
# Usage: Rscript checks/valgrind-report.R <log directory>
args <- commandArgs(TRUE)
dir <- args[1]
output <- readLines(file.path(dir, "output.txt"), warn = FALSE)
if (!any(grepl("^valgrind script completed", output))) {
  cat(tail(output, 30), sep = "\n")
  stop("the script under valgrind did not complete", call. = FALSE)
}

ours <- "TAVO\\.so|\\((entry|entry_covmodel|entry_fit|callback|kernels|covariance|covmodel|fit|variogram_binned|prediction|linalg_checks|likelihood|variance|variogram|integrate|kriging|entry_kriging)\\.cpp:"
kinds <- c(invalid = "^Invalid (read|write|free)|^Mismatched free",
           uninitialised = "uninitialised",
           definitely_lost = "are definitely lost")

records <- list()
for (log in list.files(dir, pattern = "^[0-9]+\\.log$", full.names = TRUE)) {
  lines <- sub("^==[0-9]+== ?", "", readLines(log, warn = FALSE))
  # a record is a run of non-empty lines
  starts <- which(lines != "" & c(TRUE, head(lines, -1) == ""))
  for (s in starts) {
    e <- s
    while (e < length(lines) && lines[e + 1] != "") e <- e + 1
    records[[length(records) + 1]] <- lines[s:e]
  }
}
kind_of <- function(record) {
  hit <- vapply(kinds, function(k) grepl(k, record[1]), logical(1))
  if (any(hit)) names(kinds)[which(hit)[1]] else NA_character_
}
found <- Filter(function(r) !is.na(kind_of(r)), records)
is_ours <- vapply(found, function(r) any(grepl(ours, r)), logical(1))

summaries <- unlist(lapply(records, function(r) grep("^ERROR SUMMARY|^ +(definitely|indirectly|possibly) lost", r, value = TRUE)))
cat("valgrind:", summaries, sep = "\n  ")
for (kind in names(kinds)) {
  in_kind <- vapply(found, kind_of, character(1)) == kind
  cat(sprintf("%-16s %d in TAVO, %d elsewhere\n", kind, sum(in_kind & is_ours), sum(in_kind & !is_ours)))
}
for (r in found[is_ours]) cat("\n", paste(head(r, 25), collapse = "\n"), "\n", sep = "")
if (any(is_ours)) quit(status = 1)
