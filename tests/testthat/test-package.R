test_that("no function of TAVO masks one of base R, stats, gstat, sp, sf or fields", {
  skip_if_not_installed("callr")
  peers <- c("gstat", "sp", "sf", "fields")
  for (peer in peers) skip_if_not_installed(peer)
  # in a child process, so that the packages attached stay out of the other tests
  clashes <- callr::r(function(peers) {
    for (peer in peers) suppressPackageStartupMessages(library(peer, character.only = TRUE))
    suppressPackageStartupMessages(library(TAVO))
    conflicts(detail = TRUE)[["package:TAVO"]]
  }, args = list(peers), libpath = c(dirname(system.file(package = "TAVO")), .libPaths()))
  expect_identical(clashes, NULL)
})
