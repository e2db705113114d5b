# The time of cv_velmora() with its defaults against cv.glmnet() with its
# defaults on bench/quality.R's nine real data sets, side by side: every
# round runs both on every set, one after the other, and each figure is the
# median of the rounds (after an untimed first round, which loads code and
# fills caches). One core: no future plan is set.
#
#   R_LIBS=<library> Rscript bench/cv-time.R [rounds]
#
# Results: bench/results-cv-time.md. The held-out deviance of each choice
# is in bench/results-quality.md and results-quality-splits.md.

args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 5L

source(file.path(local({
  script <- sub("^--file=", "",
                grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  if (is.na(script)) "bench" else dirname(normalizePath(script))
}), "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

sets <- quality_sets()

run_glmnet <- function(d) {
  set.seed(1)
  cv.glmnet(d$x_train, d$y_train, family = d$family, nfolds = 10)
}
run_velmora <- function(d) fit_public(cv_velmora, d, list(seed = 1L))

secs <- function(f, d) {
  t0 <- proc.time()[["elapsed"]]
  quiet(f(d))
  proc.time()[["elapsed"]] - t0
}

times <- array(NA_real_, c(length(sets), 2L, rounds),
               dimnames = list(names(sets), c("glmnet", "velmora"), NULL))
for (r in 0:rounds) {
  for (s in names(sets)) {
    g <- secs(run_glmnet, sets[[s]])
    v <- secs(run_velmora, sets[[s]])
    if (r > 0L) times[s, , r] <- c(g, v)
  }
  if (r > 0L) cat(sprintf("round %d of %d done\n", r, rounds))
}

med <- apply(times, c(1L, 2L), stats::median)
ratio <- med[, "velmora"] / med[, "glmnet"]
info <- sets[[1]]
out <- c(
  "# cv_velmora() against cv.glmnet(): time with their defaults",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv-time.R %d`  ", rounds),
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; %d cores (shared, so medians of %d interleaved rounds after an untimed one).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          packageVersion("Velmora"), packageVersion("glmnet"),
          parallel::detectCores(), rounds),
  "",
  "Each set as in bench/results-quality.md (one fixed split, 75% to train). cv.glmnet: the training rows' sparse matrix, 10 folds, its defaults, set.seed(1). cv_velmora: its defaults (10 folds, the penalty path at two learning rates), seed = 1, the formula method where the set has a formula; both with their final fits. Elapsed seconds on one core. Targets: the median ratio at most 3, every ratio at most 8.",
  "",
  "| set | samples | columns | cv.glmnet s | cv_velmora s | ratio |",
  "|---|---|---|---|---|---|",
  vapply(names(sets), function(s) {
    d <- sets[[s]]
    sprintf("| %s | %d | %d | %.3f | %.3f | %.2f |", s, nrow(d$x_train),
            ncol(d$x_train), med[s, "glmnet"], med[s, "velmora"], ratio[s])
  }, character(1)),
  "",
  sprintf("Median ratio %.2f (target 3); worst %.2f, %s (target 8).",
          stats::median(ratio), max(ratio), names(which.max(ratio)))
)
dir <- quality_bench_dir()
writeLines(out, file.path(dir, "results-cv-time.md"))
cat(out, sep = "\n")
