# Model quality and time with default settings on a larger problem:
# bench/generate.R's click-like binomial set (150,000 training and 50,000
# test samples, 4096 one-hot features, 20 per sample), velmora() and
# cv_velmora() with their defaults against cv.glmnet() (its defaults,
# 10 folds) at lambda.min, all on one core.
#
#   R_LIBS=<library> Rscript bench/quality-large.R
#
# writes bench/results-quality-large.md.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

d <- generated_set()
metrics <- function(mu) held_out("binomial", mu, d$y_test)

fit <- timed(velmora(d$x_train, d$y_train, family = "binomial"))
cv <- timed(cv_velmora(d$x_train, d$y_train, family = "binomial", seed = 1))
set.seed(1)
g <- timed(cv.glmnet(d$x_train, d$y_train, family = "binomial", nfolds = 10))
rows <- list(
  list("intercept only", metrics(rep(mean(d$y_train), length(d$y_test))), 0, ""),
  list("cv.glmnet lambda.min",
       metrics(as.numeric(predict(g$value, d$x_test, s = "lambda.min",
                                  type = "response"))),
       g$seconds, sprintf("lambda %.4g", g$value$lambda.min)),
  list("velmora() defaults",
       metrics(as.numeric(predict(fit$value, newx = d$x_test))),
       fit$seconds, "alpha 0.1, l1 1, l2 1, 10 passes"),
  list("cv_velmora() defaults, min",
       metrics(as.numeric(predict(cv$value, newx = d$x_test))),
       cv$seconds,
       sprintf("alpha %s, l1 %.4g, %d of %d passes",
               format(cv$value$settings$alpha), cv$value$settings$l1,
               cv$value$passes_min, max(cv$value$passes))))
ref <- rows[[2]][[2]][["logloss"]]
lines <- c(
  "# Model quality with default settings on a larger problem",
  "",
  "Command: `R_LIBS=<library> Rscript bench/quality-large.R`  ",
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; one core of a shared machine.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora")),
          format(utils::packageVersion("glmnet"))),
  "",
  sprintf("Data: %s.", d$note),
  "",
  "| method | log loss | ratio to cv.glmnet | AUC | seconds | settings |",
  "|---|---|---|---|---|---|",
  vapply(rows, function(r) {
    sprintf("| %s | %.4f | %.4f | %.4f | %.1f | %s |", r[[1]],
            r[[2]][["logloss"]], r[[2]][["logloss"]] / ref, r[[2]][["auc"]],
            r[[3]], r[[4]])
  }, character(1)))
writeLines(lines, file.path(bench_dir, "results-quality-large.md"))
cat(lines, sep = "\n")
