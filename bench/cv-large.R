# cv_velmora() with its defaults against cv.glmnet() with its defaults on the
# first n samples of bench/generate.R's click-like binomial problem (4096
# one-hot features, 20 per sample; n = 2 x 10^5 by default), one core: time
# and the log loss of the `min` choice on the next 50,000 samples.
#
#   R_LIBS=<library> Rscript bench/cv-large.R [n] [glmnet]
#
# prints one table row per method ("glmnet" as the second argument runs
# cv.glmnet() too); bench/results-cv-large.md keeps the rows of the runs.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 200000L
with_glmnet <- "glmnet" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "generate.R"))
suppressPackageStartupMessages(library(Velmora))

shape <- bench_shapes(quick = FALSE)[[1]]
prob <- load_problem(shape, file.path(bench_dir, "data"))
y_all <- prob$y[["binomial"]]
# samples in rows, as a dgCMatrix
x_all <- Matrix::t(column_block(prob$x, 1L, n + 50000L))
rm(prob)
train <- seq_len(n)
test <- n + seq_len(50000L)
x <- x_all[train, ]
y <- y_all[train]
logloss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log1p(-p))
}
row <- function(method, seconds, p, settings) {
  cat(sprintf("| %s | %s | %.1f | %.4f | %s |\n", method,
              format(n, big.mark = ","), seconds, logloss(p, y_all[test]),
              settings))
}
cat("| method | samples | seconds | held-out log loss | choice |\n|---|---|---|---|---|\n")
t0 <- proc.time()[["elapsed"]]
cv <- suppressMessages(cv_velmora(x, y, family = "binomial", seed = 1))
s <- proc.time()[["elapsed"]] - t0
row(sprintf("cv_velmora() %s", format(utils::packageVersion("Velmora"))), s,
    as.numeric(predict(cv, x_all[test, ], type = "response")),
    sprintf("alpha %s, l1 %.4g, %d passes; %d settings scored",
            format(cv$settings$alpha), cv$settings$l1, cv$passes_min,
            nrow(cv$grid)))
if (with_glmnet) {
  suppressPackageStartupMessages(library(glmnet))
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  g <- cv.glmnet(x, y, family = "binomial", nfolds = 10)
  s <- proc.time()[["elapsed"]] - t0
  row("cv.glmnet()", s,
      as.numeric(predict(g, x_all[test, ], s = "lambda.min",
                         type = "response")),
      sprintf("lambda %.4g", g$lambda.min))
}
