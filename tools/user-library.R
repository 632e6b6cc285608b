# Prints the R library that `make install` puts TAVO into, creating it when
# needed: the first directory of R_LIBS_USER when the user set it (the
# argument "set"), else the first library that R searches and this user can
# write to, else R's personal library, as install.packages() would offer.
user_set <- identical(commandArgs(TRUE), "set")
first_user_dir <- function() {
  path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1]][1])
}
lib <- if (user_set) {
  first_user_dir()
} else {
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  if (length(writable)) writable[1] else first_user_dir()
}
if (!dir.exists(lib) && !dir.create(lib, recursive = TRUE)) {
  stop("cannot create the library ", lib, "; set R_LIBS_USER to a directory you can write to",
       call. = FALSE)
}
cat(normalizePath(lib), "\n", sep = "")
