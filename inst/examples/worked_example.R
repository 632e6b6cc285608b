# A first look at TAVO: a few kernel values and a weighted power distance.
library(TAVO)

cat("exp_kernel(1, 2, 0.5)        =", exp_kernel(1, 2, 0.5), "\n")
cat("gaussian_kernel(2, 3, 4)     =", gaussian_kernel(2, 3, 4), "\n")
cat("spherical_kernel(1, 2, 2)    =", spherical_kernel(1, 2, 2), "\n")
cat("matern_kernel(1, 0.5, 2, 1)  =", matern_kernel(1, 0.5, 2, 1), "\n")
cat("linear_kernel(1:3, 4:6, 2)   =", linear_kernel(1:3, 4:6, 2), "\n")

cat("weight_pow_dist(c(0, 3), c(1, 1), c(2, 0.5), c(2, 3)) =",
    weight_pow_dist(c(0, 3), c(1, 1), c(2, 0.5), c(2, 3)), "\n")

set.seed(1)
n <- 1e6
x <- runif(n); y <- runif(n); w <- runif(n); p <- runif(n, 0.5, 2)
cat("weight_pow_dist of", n, "coordinates =", weight_pow_dist(x, y, w, p), "\n")
cat("the same sum in R                 =", sum(w * abs(x - y)^p), "\n")
