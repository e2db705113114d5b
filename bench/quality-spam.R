# Why cv_velmora() stays behind cv.glmnet() on kernlab's spam: on the ten
# splits of bench/quality-splits.R, the ratio of held-out deviance to
# cv.glmnet's (lambda.min) of
#   - cv_velmora() with its defaults and with one change each (more passes,
#     one learning rate, beta, l2, the columns scaled by hand);
#   - the best l1 and pass of the default path chosen on the held-out data
#     themselves (an oracle), for Velmora at each rate and for glmnet's
#     lambda sequence.
#
#   R_LIBS=<library> Rscript bench/quality-spam.R [cores]
#
# writes bench/results-quality-spam.md.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})
args <- commandArgs(trailingOnly = TRUE)
cores <- if (length(args)) as.integer(args[[1]]) else min(10L, parallel::detectCores())
splits <- 1:10


# Columns divided by their training sd (or centred too), for
# standardize = FALSE.
by_hand <- function(d, centre) {
  x <- as.matrix(d$x_train)
  xt <- as.matrix(d$x_test)
  m <- if (centre) colMeans(x) else rep(0, ncol(x))
  s <- apply(x, 2, stats::sd)
  list(x = scale(x, m, s), test = scale(xt, m, s))
}

variants <- list(
  "defaults" = list(),
  "passes = 300" = list(passes = 300),
  "alpha = 0.1" = list(alpha = 0.1),
  "alpha = 0.3" = list(alpha = 0.3),
  "alpha = 1" = list(alpha = 1),
  "beta = 10" = list(beta = 10),
  "l2 = 0" = list(l2 = 0),
  "l2 = 10" = list(l2 = 10),
  "columns / sd, standardize = FALSE" = list(hand = FALSE),
  "columns centred, / sd, standardize = FALSE" = list(hand = TRUE))

one_split <- function(split) {
  d <- quality_sets("spam", seed = 1000L + split)[[1]]
  dev <- function(mu) held_out("binomial", mu, d$y_test)[["deviance"]]
  set.seed(1)
  g <- cv.glmnet(d$x_train, d$y_train, family = "binomial", nfolds = 10)
  ref <- dev(as.numeric(predict(g, d$x_test, s = "lambda.min",
                                type = "response")))
  out <- vapply(variants, function(v) {
    x <- d$x_train
    test <- d$x_test
    if (!is.null(v$hand)) {
      h <- by_hand(d, v$hand)
      x <- h$x
      test <- h$test
      v <- list(standardize = FALSE)
    }
    cv <- quiet(do.call(cv_velmora, c(list(x, d$y_train, family = "binomial",
                                           seed = 1L), v)))
    dev(as.numeric(predict(cv, newx = test))) / ref
  }, double(1))
  # The oracles: the best held-out deviance over the default path's l1 and
  # passes, at each rate, and over glmnet's lambda sequence.
  cv <- quiet(cv_velmora(d$x_train, d$y_train, family = "binomial",
                         seed = 1L))
  oracle <- vapply(c(0.1, 0.3), function(a) {
    l1 <- cv$grid$l1[cv$grid$alpha == a]
    min(vapply(l1, function(v) {
      f <- quiet(velmora(d$x_train, d$y_train, family = "binomial",
                         alpha = a, l1 = v, passes = max(cv$passes),
                         seed = cv$seed,
                         validation = list(x = d$x_test, y = d$y_test)))
      min(f$history$validation, na.rm = TRUE)
    }, double(1)))
  }, double(1))
  g_oracle <- min(vapply(g$lambda, function(l) {
    dev(as.numeric(predict(g$glmnet.fit, d$x_test, s = l, type = "response")))
  }, double(1)))
  c(out, "oracle: Velmora's path, alpha = 0.1" = oracle[[1]] / ref,
    "oracle: Velmora's path, alpha = 0.3" = oracle[[2]] / ref,
    "oracle: glmnet's lambda sequence" = g_oracle / ref)
}

res <- parallel::mclapply(splits, one_split, mc.cores = cores,
                          mc.preschedule = FALSE)
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) stop(conditionMessage(attr(res[[which(bad)[1]]], "condition")))
tab <- do.call(rbind, res)

lines <- c(
  "# kernlab spam: what moves cv_velmora() against cv.glmnet()",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/quality-spam.R`  "),
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora")),
          format(utils::packageVersion("glmnet"))),
  "",
  sprintf("Ratio of held-out deviance to cv.glmnet's at lambda.min on the %d splits of bench/quality-splits.R (seeds 1001 to %d). cv_velmora() with seed = 1 and the change named (a rate given follows one path); the oracles take the best held-out value over every l1 and pass of the default path (Velmora) or over glmnet's lambda sequence.",
          length(splits), 1000L + max(splits)),
  "",
  "| cv_velmora() or oracle | mean | median | worst |",
  "|---|---|---|---|",
  sprintf("| %s | %.4f | %.4f | %.4f |", colnames(tab), colMeans(tab),
          apply(tab, 2, stats::median), apply(tab, 2, max)))
writeLines(lines, file.path(bench_dir, "results-quality-spam.md"))
cat(lines, sep = "\n")
