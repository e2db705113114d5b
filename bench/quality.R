# Model quality without hand tuning: on five real data sets (gaussian,
# binomial, poisson), held-out metrics and times of cv.glmnet() (lambda.min
# and lambda.1se), the intercept-only model, velmora() with its defaults and
# cv_velmora() with its defaults, side by side on one fixed split per set.
#
#   R_LIBS=<library> Rscript bench/quality.R [set ...]
#
# writes bench/results-quality.md (all sets) or prints the table (some sets).
# It calls only the public API with the default settings, so it measures
# whatever the installed Velmora does by default; where the installed
# velmora() has a `standardize` argument, the fits without scaling are shown
# too. Needs glmnet, MASS, AER, kernlab and modeldata (`make bench-deps`).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

args <- commandArgs(trailingOnly = TRUE)
sets <- quality_sets(if (length(args)) args)

has_arg <- function(fun, arg) arg %in% names(formals(fun))
velmora_default <- utils::getS3method("velmora", "default")
cv_default <- utils::getS3method("cv_velmora", "default")
can_unscale <- has_arg(velmora_default, "standardize")

# Runs `expr`, timing it and keeping the warnings and messages it gives (by
# class, as "class: first words").
observed <- function(expr) {
  notes <- character()
  keep <- function(cnd) {
    cls <- class(cnd)[1L]
    txt <- substr(gsub("\\s+", " ", conditionMessage(cnd)), 1L, 70L)
    notes <<- c(notes, sprintf("%s: %s", cls, txt))
  }
  t0 <- proc.time()[["elapsed"]]
  value <- tryCatch(
    withCallingHandlers(expr,
      warning = function(w) {
        keep(w)
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        keep(m)
        invokeRestart("muffleMessage")
      }),
    error = function(e) {
      keep(e)
      NULL
    })
  list(value = value, seconds = proc.time()[["elapsed"]] - t0,
       notes = unique(notes))
}

nonzero <- function(fit) sum(coef(fit) != 0)

row_of <- function(d, method, mu, seconds, settings = "", nz = NA,
                   notes = character()) {
  m <- if (is.null(mu)) {
    held_out(d$family, rep(NA_real_, length(d$y_test)), d$y_test) * NA
  } else held_out(d$family, mu, d$y_test)
  data.frame(set = d$name, family = d$family, method = method,
             deviance = m[["deviance"]],
             rmse = if ("rmse" %in% names(m)) m[["rmse"]] else NA_real_,
             logloss = if ("logloss" %in% names(m)) m[["logloss"]] else NA_real_,
             auc = if ("auc" %in% names(m)) m[["auc"]] else NA_real_,
             seconds = seconds, nonzero = nz, settings = settings,
             notes = paste(notes, collapse = "; "), stringsAsFactors = FALSE)
}

velmora_settings <- function(fit) {
  p <- fit$params
  s <- sprintf("alpha %s, l1 %s, l2 %s, passes %d", format(p$alpha),
               format(signif(p$l1, 4)), format(signif(p$l2, 4)),
               fit$passes_used)
  if (!is.null(fit$standardize)) s <- paste0(s, ", standardize ", format(fit$standardize))
  s
}

one_set <- function(d) {
  fam <- d$family
  rows <- list()
  mu0 <- rep(mean(d$y_train), length(d$y_test))
  rows[[1]] <- row_of(d, "null (training mean)", mu0, 0, nz = 1)

  set.seed(1)
  g <- observed(cv.glmnet(d$x_train, d$y_train, family = fam,
                          nfolds = 10))
  for (s in c("lambda.min", "lambda.1se")) {
    mu <- as.numeric(predict(g$value, d$x_test, s = s,
                             type = "response"))
    nz <- sum(as.numeric(coef(g$value, s = s)) != 0)
    rows[[length(rows) + 1]] <- row_of(
      d, paste0("cv.glmnet ", s), mu, g$seconds,
      sprintf("lambda %.4g", g$value[[s]]), nz, g$notes)
  }

  fits <- list(list(label = "velmora() defaults", extra = list()))
  if (can_unscale) {
    fits[[2]] <- list(label = "velmora(standardize = FALSE)",
                      extra = list(standardize = FALSE))
  }
  for (f in fits) {
    v <- observed(fit_public(velmora, d, f$extra))
    mu <- if (!is.null(v$value)) predict_public(v$value, d)
    rows[[length(rows) + 1]] <- row_of(
      d, f$label, mu, v$seconds,
      if (!is.null(v$value)) velmora_settings(v$value) else "",
      if (!is.null(v$value)) nonzero(v$value) else NA, v$notes)
  }

  cvs <- list(list(label = "cv_velmora() defaults", extra = list(seed = 1L)))
  if (has_arg(cv_default, "standardize")) {
    cvs[[2]] <- list(label = "cv_velmora(standardize = FALSE)",
                     extra = list(seed = 1L, standardize = FALSE))
  }
  for (f in cvs) {
    cv <- observed(fit_public(cv_velmora, d, f$extra))
    for (which in c("min", "1se")) {
      fit <- if (!is.null(cv$value)) {
        if (which == "min") cv$value$fit else cv$value$fit_1se
      }
      mu <- if (!is.null(fit)) predict_public(cv$value, d, passes = which)
      rows[[length(rows) + 1]] <- row_of(
        d, paste0(f$label, ", ", which), mu, cv$seconds,
        if (!is.null(fit)) velmora_settings(fit) else "",
        if (!is.null(fit)) nonzero(fit) else NA, cv$notes)
    }
  }
  out <- do.call(rbind, rows)
  ref <- out$deviance[out$method == "cv.glmnet lambda.min"]
  out$vs_glmnet <- out$deviance / ref
  out$vs_null <- out$deviance / out$deviance[1L]
  out
}

results <- do.call(rbind, lapply(sets, function(d) {
  message("set ", d$name, " ...")
  one_set(d)
}))

fmt <- function(x, digits = 4) {
  ifelse(is.na(x), "", formatC(signif(x, digits), digits = digits,
                               format = "fg", flag = "#"))
}
table_lines <- function(r) {
  c("| set | method | deviance | RMSE | log loss | AUC | dev / glmnet min | dev / null | s | non-zero | settings | conditions |",
    "|---|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
            r$set, r$method, fmt(r$deviance), fmt(r$rmse), fmt(r$logloss),
            fmt(r$auc, 3), fmt(r$vs_glmnet, 3), fmt(r$vs_null, 3),
            sprintf("%.2f", r$seconds), ifelse(is.na(r$nonzero), "", r$nonzero),
            r$settings, gsub("|", "/", r$notes, fixed = TRUE)))
}

lines <- c(
  "# Model quality with default settings",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/quality.R`  "),
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; %d cores (shared, so times are indicative).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          format(utils::packageVersion("Velmora")),
          format(utils::packageVersion("glmnet")), parallel::detectCores()),
  "",
  sprintf("One split per set: %d%% of the rows to train, drawn with seed %d; the rest held out. Metrics on the held-out rows: deviance per sample of the family (gaussian: the mean squared error), RMSE, log loss and AUC as they fit. cv.glmnet: the same sparse matrix, 10 folds, its defaults (standardize = TRUE, alpha = 1), set.seed(1). cv_velmora: its defaults, seed = 1 (the folds). Time in seconds, elapsed (cross-validation with its final fits).",
          round(100 * quality_train_share), quality_split_seed),
  "",
  "Data:",
  "",
  vapply(sets, function(d) {
    sprintf("- `%s` (%s): %s; %d training, %d held-out samples, %d columns.",
            d$name, d$family, d$note, nrow(d$x_train), nrow(d$x_test),
            ncol(d$x_train))
  }, character(1)),
  "",
  table_lines(results))
if (length(args) == 0L) {
  writeLines(lines, file.path(bench_dir, "results-quality.md"))
}
cat(lines, sep = "\n")
