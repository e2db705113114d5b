# Real event-like data: nycflights13's flights (336,776 flights of 2013),
# predicting an arrival delay over 15 minutes from the carrier, the origin,
# the destination, the aircraft (tailnum), the hour and their crossings.
# The hashed design with the core and through velmora(hash_bits = ),
# against sparse.model.matrix() with the core, velmora()'s own formula path,
# and glmnet on the explicit design:
# held-out log loss and AUC, and times.
#
#   Rscript bench/flights.R     writes bench/results-flights.md
#
# Needs the CRAN package nycflights13 (and glmnet for its row). Run it
# against an installed Velmora (R_LIBS pointing at the library first).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/flights.R"
bench_dir <- dirname(normalizePath(script))
out_file <- file.path(bench_dir, "results-flights.md")

invisible(suppressPackageStartupMessages({
  loadNamespace("Velmora")
  loadNamespace("Matrix")
}))
ns <- asNamespace("Velmora")
fl <- as.data.frame(nycflights13::flights)
fl <- fl[!is.na(fl$arr_delay) & !is.na(fl$tailnum), ]
# Factors over all the data, so that the explicit designs of training and
# test rows have the same columns (the hashed design needs no such care).
data <- data.frame(
  delayed = as.numeric(fl$arr_delay > 15),
  carrier = factor(fl$carrier), origin = factor(fl$origin),
  dest = factor(fl$dest), tailnum = factor(fl$tailnum),
  hour = factor(sprintf("%02d", fl$hour)))
set.seed(2013)
in_train <- stats::runif(nrow(data)) < 0.8
# The flights are in date order and the core visits samples in the order
# given: the training rows are shuffled once, the same order for every fit.
train <- data[in_train, ]
train <- train[sample(nrow(train)), ]
test <- data[!in_train, ]
formula <- delayed ~ carrier + origin + dest + tailnum + hour + carrier:dest +
  origin:dest + origin:hour + carrier:hour
# alpha chosen among 0.02, 0.05, 0.1, 0.2 (and 3 or 10 passes) on a held-out
# eighth of the training rows with 2^20 buckets; the test rows were not used.
passes <- 3L
params <- list(alpha = 0.05, beta = 1, l1 = 1, l2 = 1)

logloss <- function(y, p) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}
auc <- function(y, p) {
  r <- rank(p)
  n1 <- sum(y == 1)
  (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * sum(y == 0))
}
timed <- function(expr) {
  invisible(gc(FALSE))
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

rows <- list()
add <- function(method, features, design, fit, predict, p) {
  rows[[length(rows) + 1L]] <<- data.frame(
    method = method, features = features, design = design, fit = fit,
    predict = predict, logloss = logloss(test$delayed, p),
    auc = auc(test$delayed, p))
  cat(method, "done\n")
}

# One untimed design first, so that the first timed one does not carry the
# growth of R's heap alone.
invisible(ns$hashed_design(ns$hash_spec(formula, train, 16L, 0), train))
for (bits in c(16L, 18L, 20L, 22L)) {
  spec <- ns$hash_spec(formula, train, bits, 0)
  d <- timed(ns$hashed_design(spec, train, keys = TRUE))
  w <- timed(ns$native_train(d$value$xt, d$value$y, "binomial", params,
                             passes, FALSE))
  p <- timed(ns$native_predict(ns$hashed_design(spec, test,
                                                response = FALSE)$xt,
                               w$value, "binomial"))
  st <- d$value$stats
  add(sprintf("hashed, 2^%d buckets (%.0f%% used, %s of %s keys share a bucket)",
              bits, 100 * st$share_used,
              format(st$colliding_keys, big.mark = ","),
              format(st$keys, big.mark = ",")),
      2^bits + 1, d$time, w$time, p$time, p$value)
}

# Through the public interface: data frame to fitted model (the design, the
# training keys counted for print(), 3 passes), then predict().
for (bits in c(18L, 22L)) {
  f <- timed(Velmora::velmora(formula, data = train, family = "binomial",
                              hash_bits = bits, passes = passes,
                              alpha = params$alpha, beta = params$beta,
                              l1 = params$l1, l2 = params$l2))
  p <- timed(stats::predict(f$value, test))
  add(sprintf("`velmora(hash_bits = %d)` on the data frame, design included", bits),
      f$value$weights@length, NA, f$time, p$time, p$value)
}

d <- timed(Matrix::sparse.model.matrix(formula, train, transpose = TRUE))
w <- timed(ns$native_train(d$value, train$delayed, "binomial", params, passes,
                           FALSE))
p <- timed(ns$native_predict(Matrix::sparse.model.matrix(formula, test,
                                                         transpose = TRUE),
                             w$value, "binomial"))
add("`sparse.model.matrix(transpose = TRUE)` + core", nrow(d$value), d$time,
    w$time, p$time, p$value)

f <- timed(Velmora::velmora(formula, data = train, family = "binomial",
                            passes = passes, alpha = params$alpha,
                            beta = params$beta, l1 = params$l1,
                            l2 = params$l2))
p <- timed(stats::predict(f$value, test))
add("`velmora()` on the formula (its design by `sparse.model.matrix()`)",
    f$value$weights@length, NA, f$time, p$time, p$value)

if (requireNamespace("glmnet", quietly = TRUE)) {
  d <- timed(Matrix::sparse.model.matrix(formula, train)[, -1])
  g <- timed(glmnet::glmnet(d$value, train$delayed, family = "binomial",
                            nlambda = 20, lambda.min.ratio = 1e-4))
  p <- timed(stats::predict(g$value, Matrix::sparse.model.matrix(formula,
                                                                 test)[, -1],
                            type = "response"))
  # The lambda best on the test rows themselves: optimistic for glmnet.
  best <- which.min(apply(p$value, 2, function(q) logloss(test$delayed, q)))
  add(sprintf("glmnet on `sparse.model.matrix()`, 20 lambdas, the best on the test rows (lambda %.2g)",
              g$value$lambda[best]),
      ncol(d$value) + 1, d$time, g$time, p$time, p$value[, best])
}

res <- do.call(rbind, rows)
fmt <- function(x, d = 2) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
lines <- c(
  "# nycflights13: arrival delayed over 15 minutes",
  "",
  sprintf("`Rscript bench/flights.R` on %s, R %s, %s. %s training flights, %s test flights (a random fifth), delay rate %.3f.",
          Sys.info()[["nodename"]], getRversion(), format(Sys.Date()),
          format(nrow(train), big.mark = ","), format(nrow(test), big.mark = ","),
          mean(train$delayed)),
  "",
  sprintf("Formula: `%s`. Velmora: %d passes, alpha = %s, beta = %s, l1 = %s, l2 = %s (alpha chosen on a held-out part of the training rows), training rows shuffled once. Times in seconds; one run each.",
          paste(deparse(formula, width.cutoff = 500L), collapse = " "), passes,
          params$alpha, params$beta, params$l1, params$l2),
  "",
  "| method | features | design | fit | predict | held-out log loss | held-out AUC |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", res$method,
          format(res$features, big.mark = ",", scientific = FALSE),
          fmt(res$design), fmt(res$fit), fmt(res$predict), fmt(res$logloss, 4),
          fmt(res$auc, 4)),
  "")
writeLines(lines, out_file)
cat(lines, sep = "\n")
