library(testthat)
library(TAVO)

test_check("TAVO")
