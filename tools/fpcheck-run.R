# A fixed problem whose results tools/fpcheck.sh compares between builds, on
# every path of the core that this machine runs (VELMORA_KERNEL): one list
# of results per path.
suppressMessages({ library(Matrix); library(Velmora) })
set.seed(20261222)
p <- 300; n <- 2000
x <- rsparsematrix(p, n, density = 0.05, rand.x = function(k) round(rnorm(k), 3))
y_bin <- as.numeric(runif(n) < 0.4)
y_gau <- rnorm(n)
y_poi <- rpois(n, 2)
params <- list(alpha = 0.1, beta = 1, l1 = 0.5, l2 = 1)
tr <- function(y, fam) .Call("Velmora_Orvik_train_spMatrix", x, y, fam, params, 4L, FALSE, PACKAGE = "Velmora")
run <- function(path) {
  Sys.setenv(VELMORA_KERNEL = path)
  on.exit(Sys.unsetenv("VELMORA_KERNEL"))
  out <- list(
    binomial = tr(y_bin, "binomial"),
    gaussian = tr(y_gau, "gaussian"),
    poisson = tr(y_poi, "poisson")
  )
  out$predict <- .Call("Velmora_Orvik_predict_spMatrix", x, out$binomial, "binomial", PACKAGE = "Velmora")
  out$validate <- .Call("Velmora_Orvik_validate_spMatrix", x, y_bin, "binomial", params, 3L,
                        x, y_bin, function(p, y) sum((p - y)^2), FALSE, PACKAGE = "Velmora")
  out
}
paths <- Velmora:::kernel_paths()
saveRDS(stats::setNames(lapply(paths, run), paths), commandArgs(TRUE)[1])
