# Model quality of family = "multinomial" with default settings: on iris and
# mlbench's Vehicle and Glass, one fixed seeded split each (75% to train),
# the held-out multi-class log loss and accuracy of cv_velmora() and
# velmora() with their defaults against cv.glmnet(family = "multinomial")
# (its defaults, 10 folds) at lambda.min, with times.
#
#   R_LIBS=<library> Rscript bench/quality-multinomial.R
#
# writes bench/results-quality-multinomial.md.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

sets <- list(
  iris = list(data = iris, formula = Species ~ .),
  vehicle = local({
    e <- new.env()
    utils::data("Vehicle", package = "mlbench", envir = e)
    list(data = e$Vehicle, formula = Class ~ .)
  }),
  glass = local({
    e <- new.env()
    utils::data("Glass", package = "mlbench", envir = e)
    g <- e$Glass
    g$Type <- droplevels(g$Type)
    list(data = g, formula = Type ~ .)
  }))

scores <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1)
  c(logloss = -mean(log(p[cbind(seq_along(y), as.integer(y))])),
    accuracy = mean(levels(y)[max.col(p, ties.method = "first")] == y))
}

rows <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  rows_train <- quality_split(nrow(s$data))
  train <- s$data[rows_train, ]
  test <- s$data[-rows_train, ]
  y <- test[[all.vars(s$formula)[1]]]
  x_train <- Matrix::sparse.model.matrix(s$formula, train)[, -1L]
  x_test <- Matrix::sparse.model.matrix(s$formula, test)[, -1L]
  set.seed(1)
  g <- timed(cv.glmnet(x_train, train[[all.vars(s$formula)[1]]],
                       family = "multinomial", nfolds = 10))
  pg <- predict(g$value, x_test, s = "lambda.min", type = "response")[, , 1]
  cv <- timed(cv_velmora(s$formula, data = train, family = "multinomial",
                         seed = 1))
  fit <- timed(velmora(s$formula, data = train, family = "multinomial"))
  for (m in list(list("cv.glmnet lambda.min", pg, g$seconds),
                 list("cv_velmora() defaults", predict(cv$value, test),
                      cv$seconds),
                 list("velmora() defaults", predict(fit$value, test),
                      fit$seconds))) {
    sc <- scores(as.matrix(m[[2]]), y)
    rows[[length(rows) + 1L]] <- data.frame(
      set = nm, n = nrow(train), classes = nlevels(y), method = m[[1]],
      logloss = sc[["logloss"]], accuracy = sc[["accuracy"]],
      seconds = m[[3]])
  }
}
res <- do.call(rbind, rows)
ref <- ave(res$logloss, res$set, FUN = function(v) v[1])
lines <- c(
  "# Multinomial model quality with default settings",
  "",
  "Command: `R_LIBS=<library> Rscript bench/quality-multinomial.R`  ",
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; one core of a shared machine.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora")),
          format(utils::packageVersion("glmnet"))),
  "",
  "One split per set (75% to train, seed 20260113). Held-out multi-class log loss, its ratio to cv.glmnet's, and accuracy.",
  "",
  "| set | training samples | classes | method | log loss | ratio | accuracy | seconds |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %s | %.4f | %.3f | %.3f | %.2f |", res$set, res$n,
          res$classes, res$method, res$logloss, res$logloss / ref,
          res$accuracy, res$seconds))
writeLines(lines, file.path(bench_dir, "results-quality-multinomial.md"))
cat(lines, sep = "\n")
