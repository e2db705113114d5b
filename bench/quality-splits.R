# Model quality with default settings over many random splits: one split of
# a few hundred held-out samples decides a comparison within a few per cent
# by chance (MASS Boston's 126 held-out samples move the ratio by +-5% from
# one split to the next), so each set is split `S` times and cv_velmora()
# with its defaults, velmora() with its defaults and the intercept-only
# model are compared with cv.glmnet() (lambda.min, its defaults) on every
# split; the table gives the mean, median and worst ratio of held-out
# deviance per sample.
#
#   R_LIBS=<library> Rscript bench/quality-splits.R [S [cores [set ...]]]
#
# (default 10 splits on up to 10 cores, all sets) writes
# bench/results-quality-splits.md when run on all sets. The splits are drawn
# with seeds 1001..1000+S (bench/quality.R uses one fixed split).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

args <- commandArgs(trailingOnly = TRUE)
n_splits <- if (length(args) >= 1L) as.integer(args[[1]]) else 10L
cores <- if (length(args) >= 2L) as.integer(args[[2]]) else min(10L, parallel::detectCores())
which_sets <- if (length(args) >= 3L) args[-(1:2)] else NULL
set_names <- names(quality_sets(which_sets))


one_split <- function(name, split) {
  d <- quality_sets(name, seed = 1000L + split)[[1]]
  dev <- function(mu) held_out(d$family, mu, d$y_test)[["deviance"]]
  t0 <- proc.time()[["elapsed"]]
  set.seed(1)
  g <- cv.glmnet(d$x_train, d$y_train, family = d$family, nfolds = 10)
  t_glmnet <- proc.time()[["elapsed"]] - t0
  g_dev <- dev(as.numeric(predict(g, d$x_test, s = "lambda.min",
                                  type = "response")))
  t0 <- proc.time()[["elapsed"]]
  cv <- quiet(fit_public(cv_velmora, d, list(seed = 1L)))
  t_cv <- proc.time()[["elapsed"]] - t0
  fit <- quiet(fit_public(velmora, d, list(seed = 1L)))
  data.frame(set = name, split = split, glmnet = g_dev,
             cv = dev(predict_public(cv, d)) / g_dev,
             fit = dev(predict_public(fit, d)) / g_dev,
             fit_null = dev(predict_public(fit, d)) /
               null_deviance(d$family, d$y_train, d$y_test),
             t_glmnet = t_glmnet, t_cv = t_cv)
}

jobs <- expand.grid(split = seq_len(n_splits), set = set_names,
                    stringsAsFactors = FALSE)
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one_split(jobs$set[j], jobs$split[j])
}, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(rows, inherits, logical(1), "try-error")
if (any(bad)) stop(conditionMessage(attr(rows[[which(bad)[1]]], "condition")))
per_split <- do.call(rbind, rows)

summary_row <- function(r) {
  data.frame(set = r$set[1], splits = nrow(r),
             cv_mean = mean(r$cv), cv_median = stats::median(r$cv),
             cv_worst = max(r$cv), cv_within_1pct = sum(r$cv <= 1.01),
             fit_mean = mean(r$fit), fit_null_worst = max(r$fit_null),
             t_glmnet = stats::median(r$t_glmnet), t_cv = stats::median(r$t_cv))
}
summary <- do.call(rbind, lapply(split(per_split, per_split$set)[set_names],
                                 summary_row))

f3 <- function(x) formatC(x, digits = 3, format = "f")
lines <- c(
  "# Model quality with default settings, over random splits",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/quality-splits.R %d`  ", n_splits),
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; %d cores (shared; %d jobs at a time, so times are indicative).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora")),
          format(utils::packageVersion("glmnet")), parallel::detectCores(),
          cores),
  "",
  sprintf("Each set (see bench/results-quality.md) split %d times, 75%% to train, with seeds 1001 to %d. On every split: cv.glmnet with its defaults (10 folds, set.seed(1)) at lambda.min; cv_velmora() and velmora() with their defaults and seed = 1. Ratios of held-out deviance per sample: `cv` = cv_velmora / cv.glmnet, `fit` = velmora() / cv.glmnet, `fit / null` = velmora() / the intercept-only model (below 1: better than the null model). Times: medians in seconds.",
          n_splits, 1000L + n_splits),
  "",
  "| set | splits | cv mean | cv median | cv worst | cv within 1% | fit mean | fit / null, worst | s cv.glmnet | s cv_velmora |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %s | %s | %d | %s | %s | %.2f | %.2f |",
          summary$set, summary$splits, f3(summary$cv_mean),
          f3(summary$cv_median), f3(summary$cv_worst), summary$cv_within_1pct,
          f3(summary$fit_mean), f3(summary$fit_null_worst),
          summary$t_glmnet, summary$t_cv),
  "",
  "Per split:",
  "",
  "| set | split | cv.glmnet deviance | cv | fit | fit / null |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %d | %.4g | %s | %s | %s |", per_split$set, per_split$split,
          per_split$glmnet, f3(per_split$cv), f3(per_split$fit),
          f3(per_split$fit_null)))
if (is.null(which_sets)) {
  writeLines(lines, file.path(bench_dir, "results-quality-splits.md"))
}
cat(lines, sep = "\n")
