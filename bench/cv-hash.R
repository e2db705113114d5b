# cv_velmora() with its defaults on hashed click-like data (bench/hash.R's
# generator, its formula, hash_bits = 22) against one velmora() fit with
# its defaults: time on one core and held-out log loss, at 10^5 training
# rows (and 2 x 10^4 held out) or at another number of them.
#
#   R_LIBS=<library> Rscript bench/cv-hash.R        writes bench/results-cv-hash.md
#   R_LIBS=<library> Rscript bench/cv-hash.R 1e6    10^6 training rows (and
#                                                   2 x 10^5 held out), writes
#                                                   bench/results-cv-hash-1000000.md
#   R_LIBS=<library> Rscript bench/cv-hash.R 1e6 3  the same with 3 folds instead
#                                                   of the default 10, writes
#                                                   bench/results-cv-hash-1000000-3folds.md

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(Velmora))
# The generator and the formula of bench/hash.R, without running the rest.
for (e in parse(file.path(bench_dir, "hash.R"))) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) &&
      as.character(e[[2L]]) %in% c("make_ctr", "ctr_formula")) {
    eval(e)
  }
}
arg <- commandArgs(trailingOnly = TRUE)
n_train <- if (length(arg)) as.numeric(arg[1L]) else 1e5
n_test <- n_train / 5
nfolds <- if (length(arg) > 1L) as.integer(arg[2L]) else 10L
out_file <- file.path(bench_dir, if (length(arg)) {
  sprintf("results-cv-hash-%.0f%s.md", n_train,
          if (length(arg) > 1L) sprintf("-%dfolds", nfolds) else "")
} else "results-cv-hash.md")
df <- make_ctr(n_train + n_test, seed = 1)
train <- df[seq_len(n_train), ]
test <- df[n_train + seq_len(n_test), ]
logloss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log1p(-p))
}
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- suppressMessages(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
fit <- timed(velmora(ctr_formula, data = train, family = "binomial",
                     hash_bits = 22))
cv <- timed(cv_velmora(ctr_formula, data = train, family = "binomial",
                       hash_bits = 22, seed = 1, nfolds = nfolds))
ll_fit <- logloss(as.numeric(predict(fit$value, newdata = test)), test$y)
ll_min <- logloss(as.numeric(predict(cv$value, newdata = test)), test$y)
ll_1se <- logloss(as.numeric(predict(cv$value, newdata = test,
                                     passes = "1se")), test$y)
ll_null <- logloss(rep(mean(train$y), n_test), test$y)
s <- cv$value$settings
cv_label <- if (nfolds == 10L) " defaults" else sprintf(" defaults but nfolds = %d", nfolds)
lines <- c(
  "# cv_velmora() on hashed click-like data",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv-hash.R%s`  ",
          if (length(arg)) paste0(" ", paste(arg, collapse = " ")) else ""),
  sprintf("Date: %s UTC; R %s; Velmora %s; one core of a shared machine.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora"))),
  "",
  sprintf("Data: bench/hash.R's click-like generator, `%s`, `hash_bits = 22`; %s training and %s held-out rows (seed 1).",
          paste(deparse(ctr_formula), collapse = ""),
          format(as.integer(n_train), big.mark = ","),
          format(as.integer(n_test), big.mark = ",")),
  "",
  "| method | held-out log loss | seconds | settings |",
  "|---|---|---|---|",
  sprintf("| intercept only | %.4f | 0.0 |  |", ll_null),
  sprintf("| velmora() defaults | %.4f | %.1f | alpha %s, l1 %s, l2 %s, %d passes |",
          ll_fit, fit$seconds, format(fit$value$params$alpha),
          format(fit$value$params$l1), format(fit$value$params$l2),
          fit$value$passes_run),
  sprintf("| cv_velmora()%s, min | %.4f | %.1f | alpha %s, l1 %.4g, %d of %d passes; %d settings scored |",
          cv_label, ll_min, cv$seconds, format(s$alpha), s$l1, cv$value$passes_min,
          max(cv$value$passes), nrow(cv$value$grid)),
  sprintf("| cv_velmora()%s, 1se | %.4f | %.1f | l1 %.4g, %d passes |",
          cv_label, ll_1se, cv$seconds, cv$value$l1_1se, cv$value$passes_1se),
  "",
  sprintf("Cross-validation took %.1f times one default fit; its `min` fit's log loss is %.4f of the default fit's.",
          cv$seconds / fit$seconds, ll_min / ll_fit))
writeLines(lines, out_file)
cat(lines, sep = "\n")
