# Model quality of family = "multinomial" with default settings: on iris,
# mlbench's Vehicle, Glass and Satellite and a bag of words of Jane Austen's
# six novels (janeaustenr), one fixed seeded split each (75% to train), the
# held-out multi-class log loss and accuracy of cv_velmora() and velmora()
# with their defaults against cv.glmnet(family = "multinomial") (its
# defaults, 10 folds) at lambda.min, with times (and the time of one
# glmnet() path, against which velmora()'s is measured). Each Velmora fit
# is scored twice in the same run: calibrated (its predictions) and by the
# softmax of its one-vs-rest scores (`calibrated = FALSE`, the predictions before the
# joint calibration; the weights are the same).
#
#   R_LIBS=<library> Rscript bench/quality-multinomial.R
#
# (mlbench and janeaustenr must be installed) writes
# bench/results-quality-multinomial.md.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})

# Documents of 20 consecutive non-empty lines of each novel, as word counts.
austen_set <- function() {
  b <- janeaustenr::austen_books()
  b <- b[nzchar(b$text), ]
  doc <- ave(seq_along(b$text), b$book, FUN = function(i) (seq_along(i) - 1L) %/% 20L)
  key <- paste(b$book, doc)
  text <- tapply(b$text, factor(key, unique(key)), paste, collapse = " ")
  book <- droplevels(factor(b$book[!duplicated(key)]))
  rows <- quality_split(length(text))
  x <- bag_of_words(unname(text), rows)
  list(x = x, y = book, rows = rows)
}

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
  }),
  satellite = local({
    e <- new.env()
    utils::data("Satellite", package = "mlbench", envir = e)
    list(data = e$Satellite, formula = classes ~ .)
  }),
  austen = austen_set())

scores <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1)
  c(logloss = -mean(log(p[cbind(seq_along(y), as.integer(y))])),
    accuracy = mean(levels(y)[max.col(p, ties.method = "first")] == y))
}

rows <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  if (is.null(s$formula)) {
    x_train <- s$x[s$rows, ]
    x_test <- s$x[-s$rows, ]
    y_train <- s$y[s$rows]
    y <- s$y[-s$rows]
    fit_cv <- function() cv_velmora(x_train, y_train, family = "multinomial",
                                    seed = 1)
    fit_one <- function() velmora(x_train, y_train, family = "multinomial")
    new <- x_test
  } else {
    rows_train <- quality_split(nrow(s$data))
    train <- s$data[rows_train, ]
    test <- s$data[-rows_train, ]
    y_train <- train[[all.vars(s$formula)[1]]]
    y <- test[[all.vars(s$formula)[1]]]
    x_train <- Matrix::sparse.model.matrix(s$formula, train)[, -1L]
    x_test <- Matrix::sparse.model.matrix(s$formula, test)[, -1L]
    fit_cv <- function() cv_velmora(s$formula, data = train,
                                    family = "multinomial", seed = 1)
    fit_one <- function() velmora(s$formula, data = train,
                                  family = "multinomial")
    new <- test
  }
  set.seed(1)
  g <- timed(cv.glmnet(x_train, y_train, family = "multinomial", nfolds = 10))
  g1 <- timed(glmnet(x_train, y_train, family = "multinomial"))
  pg <- predict(g$value, x_test, s = "lambda.min", type = "response")[, , 1]
  cv <- timed(suppressMessages(fit_cv()))
  fit <- timed(fit_one())
  for (m in list(list("cv.glmnet lambda.min", pg, g$seconds),
                 list("glmnet() path (time only)", NULL, g1$seconds),
                 list("cv_velmora() defaults, softmax of scores (before)",
                      predict(cv$value$fit, new, calibrated = FALSE), NA),
                 list("cv_velmora() defaults, calibrated (after)",
                      predict(cv$value, new), cv$seconds),
                 list("velmora() defaults, softmax of scores (before)",
                      predict(fit$value, new, calibrated = FALSE), NA),
                 list("velmora() defaults, calibrated (after)",
                      predict(fit$value, new), fit$seconds))) {
    sc <- if (is.null(m[[2]])) c(logloss = NA, accuracy = NA) else {
      scores(as.matrix(m[[2]]), y)
    }
    rows[[length(rows) + 1L]] <- data.frame(
      set = nm, n = length(y_train), classes = nlevels(y), method = m[[1]],
      logloss = sc[["logloss"]], accuracy = sc[["accuracy"]],
      seconds = m[[3]])
  }
  cat(nm, "done\n")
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
  "One split per set (75% to train, seed 20260113). Held-out multi-class log loss, its ratio to cv.glmnet's, and accuracy. \"before\" scores the same fit by the softmax of its one-vs-rest scores (`predict(calibrated = FALSE)`), \"after\" by its joint calibration; the seconds of a fit (calibration included) are on its \"after\" row.",
  "",
  "| set | training samples | classes | method | log loss | ratio | accuracy | seconds |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %s | %.4f | %.3f | %.3f | %s |", res$set, res$n,
          res$classes, res$method, res$logloss, res$logloss / ref,
          res$accuracy,
          ifelse(is.na(res$seconds), "", sprintf("%.2f", res$seconds))))
writeLines(lines, file.path(bench_dir, "results-quality-multinomial.md"))
cat(lines, sep = "\n")
