# The patience of cross-validation's runs: cv_velmora()'s defaults on the
# sets of bench/quality.R (one fixed split each) with a patience of 5 and 20
# passes for every (fold, rate, l1) run, tolerances of 0, 1e-4 and 1e-3,
# and without early stopping, against cv.glmnet(): held-out deviance per
# sample and seconds, on one core.
#
#   R_LIBS=<library> Rscript bench/cv-patience.R [set ...]
#
# writes bench/results-cv-patience.md (all sets) or prints the table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})
args <- commandArgs(trailingOnly = TRUE)
sets <- quality_sets(if (length(args)) args)
ns <- asNamespace("Velmora")
set_patience <- function(k) {
  unlockBinding("cv_patience", ns)
  assign("cv_patience", k, envir = ns)
  lockBinding("cv_patience", ns)
}
set_tolerance <- function(tol) {
  unlockBinding("cv_tolerance", ns)
  assign("cv_tolerance", tol, envir = ns)
  lockBinding("cv_tolerance", ns)
}
variants <- list(list(patience = 5, tol = 0), list(patience = 20, tol = 0),
                 list(patience = 5, tol = 1e-4), list(patience = 5, tol = 1e-3),
                 list(patience = Inf, tol = 0))
rows <- list()
for (d in sets) {
  set.seed(1)
  g <- timed(cv.glmnet(d$x_train, d$y_train, family = d$family, nfolds = 10))
  ref <- mean_deviance(d$family, as.numeric(predict(g$value, d$x_test,
                                                    s = "lambda.min",
                                                    type = "response")),
                       d$y_test)
  for (v in variants) {
    k <- v$patience
    set_patience(k)
    set_tolerance(v$tol)
    cv <- timed(fit_public(cv_velmora, d, list(seed = 1L)))
    dev <- mean_deviance(d$family, predict_public(cv$value, d), d$y_test)
    rows[[length(rows) + 1L]] <- data.frame(
      set = d$name, patience = if (is.finite(k)) sprintf("%s, tolerance %s", format(k), format(v$tol)) else "none",
      ratio = dev / ref, seconds = cv$seconds, glmnet_s = g$seconds,
      rows = nrow(cv$value$grid), l1 = signif(cv$value$l1_min, 4),
      passes = cv$value$passes_min)
    print(rows[[length(rows)]])
  }
}
tab <- do.call(rbind, rows)
fmt <- function(t) {
  c("| set | patience | cv / glmnet deviance | s | s glmnet | values scored | l1 | passes |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %.4f | %.2f | %.2f | %d | %s | %d |", t$set,
            t$patience, t$ratio, t$seconds, t$glmnet_s, t$rows, format(t$l1),
            t$passes))
}
summ <- do.call(rbind, lapply(split(tab, tab$patience), function(t) {
  data.frame(patience = t$patience[1], worst = max(t$ratio),
             median = stats::median(t$ratio),
             time_ratio_median = stats::median(t$seconds / t$glmnet_s),
             time_ratio_worst = max(t$seconds / t$glmnet_s))
}))
lines <- c("# Patience of cross-validation's runs",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv-patience.R`  "),
  sprintf("Date: %s UTC; R %s; Velmora %s; one core (shared machine, times indicative).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          utils::packageVersion("Velmora")),
  "",
  "cv_velmora() defaults (seed 1) on the split of bench/results-quality.md; a (fold, rate, l1) run stops once its held-out metric has not improved by more than the tolerance (a share of its best value) for the patience (passes whose metric is still that of the first pass do not count); where the cross-validated curve still improved near the end of its table, the folds that stopped run again through every pass. Ratio: held-out deviance of the fit at `min` over cv.glmnet's at lambda.min (10 folds, set.seed(1)).",
  "",
  "| patience | worst ratio | median ratio | median time / glmnet | worst time / glmnet |",
  "|---|---|---|---|---|",
  sprintf("| %s | %.4f | %.4f | %.1f | %.1f |", summ$patience, summ$worst,
          summ$median, summ$time_ratio_median, summ$time_ratio_worst),
  "", fmt(tab))
if (!length(args)) writeLines(lines, file.path(bench_dir, "results-cv-patience.md"))
cat(lines, sep = "\n")
