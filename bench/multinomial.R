# family = "multinomial": how the K one-vs-rest probabilities are combined
# (the joint calibration, the softmax of the scores and normalised
# probabilities, by held-out multi-class log loss and calibration on real
# data of the mlbench package),
# the held-out log loss and time against glmnet(family = "multinomial") at
# its best lambda on the same split, and the speed of K = 5 and K = 20 on
# 10^6 generated samples sequentially and with 4 multisession workers.
#
#   Rscript bench/multinomial.R         everything, bench/results-multinomial.md
#   Rscript bench/multinomial.R quick   10^5 samples, a smoke run
#                                       (bench/results-multinomial-quick.md)
#
# Run it against an installed Velmora with R_LIBS pointing at its library, set
# before R starts, so that the multisession workers find the same build.

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/multinomial.R"
bench_dir <- dirname(normalizePath(script))
suppressPackageStartupMessages({
  library(Velmora)
  library(future)
  library(Matrix)
})
stopifnot(requireNamespace("future.apply", quietly = TRUE),
          requireNamespace("glmnet", quietly = TRUE),
          requireNamespace("mlbench", quietly = TRUE))
out <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  out <<- c(out, line)
}
timed <- function(expr) {
  invisible(gc(FALSE))
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(seconds = proc.time()[["elapsed"]] - t0, value = value)
}

mlogloss <- function(p, y) {
  -mean(log(pmin(pmax(p[cbind(seq_along(y), as.integer(y))], 1e-15),
                 1 - 1e-15)))
}
# Expected calibration error of the most probable class, 10 equal bins.
ece <- function(p, y) {
  top <- max.col(p, ties.method = "first")
  conf <- p[cbind(seq_len(nrow(p)), top)]
  hit <- top == as.integer(y)
  bin <- cut(conf, seq(0, 1, 0.1), include.lowest = TRUE)
  sum(tapply(seq_along(conf), bin, function(i) {
    length(i) * abs(mean(conf[i]) - mean(hit[i]))
  }), na.rm = TRUE) / length(conf)
}
softmax <- function(s) {
  e <- exp(s - apply(s, 1, max))
  e / rowSums(e)
}
normalised <- function(s) {
  p <- stats::plogis(s)
  p / rowSums(p)
}

# ---- real data: the combination and glmnet ------------------------------------

# A data set of mlbench as a standardised numeric matrix (factors as
# indicators) and the class factor.
real_data <- function(name) {
  env <- new.env()
  utils::data(list = name, package = "mlbench", envir = env)
  d <- stats::na.omit(env[[name]])
  cls <- switch(name, DNA = "Class", Satellite = "classes",
                LetterRecognition = "lettr", Vehicle = "Class")
  y <- droplevels(d[[cls]])
  x <- stats::model.matrix(~ . - 1, d[setdiff(names(d), cls)])
  list(x = x, y = y)
}

split_rows <- function(n, seed) {
  set.seed(seed)
  r <- sample(n)
  list(train = r[seq_len(floor(0.6 * n))],
       valid = r[floor(0.6 * n) + seq_len(floor(0.2 * n))],
       test = r[(floor(0.8 * n) + 1):n])
}

say("## Real data (mlbench): held-out multi-class log loss and calibration")
say("")
say("60%% train, 20%% validation (Velmora's best pass; glmnet's best lambda), 20%% test; columns standardised on the training rows. ECE: expected calibration error of the most probable class, 10 bins.")
say("")
say("| data | n | K | Velmora calibrated log loss | Velmora softmax log loss | Velmora normalised log loss | calibrated ECE | softmax ECE | normalised ECE | Velmora s | glmnet log loss | glmnet ECE | glmnet s |")
say("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (name in c("Vehicle", "DNA", "Satellite", "LetterRecognition")) {
  d <- real_data(name)
  s <- split_rows(nrow(d$x), 42)
  mu <- colMeans(d$x[s$train, ])
  sdev <- apply(d$x[s$train, ], 2, stats::sd)
  sdev[sdev == 0] <- 1
  x <- scale(d$x, mu, sdev)
  tv <- timed(velmora(x[s$train, ], d$y[s$train], family = "multinomial",
                      alpha = 0.1, l1 = 0.1, l2 = 0.1, passes = 30,
                      validation = list(x = x[s$valid, ], y = d$y[s$valid]),
                      select = "best", shuffle = TRUE, seed = 1))
  scores <- predict(tv$value, x[s$test, ], type = "link", calibrated = FALSE)
  yt <- d$y[s$test]
  p_cal <- predict(tv$value, x[s$test, ])
  p_soft <- softmax(scores)
  p_norm <- normalised(scores)
  stopifnot(all.equal(p_soft, predict(tv$value, x[s$test, ],
                                      calibrated = FALSE),
                      check.attributes = FALSE))
  tg <- timed({
    g <- glmnet::glmnet(x[s$train, ], d$y[s$train], family = "multinomial")
    pv <- predict(g, x[s$valid, ], type = "response")
    best <- which.min(apply(pv, 3, mlogloss, y = d$y[s$valid]))
    list(g = g, lambda = g$lambda[best])
  })
  pg <- predict(tg$value$g, x[s$test, ], s = tg$value$lambda,
                type = "response")[, , 1]
  pg <- pg[, levels(yt)]
  say("| %s | %d | %d | %.4f | %.4f | %.4f | %.4f | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f |",
      name, nrow(x), nlevels(d$y), mlogloss(p_cal, yt), mlogloss(p_soft, yt),
      mlogloss(p_norm, yt), ece(p_cal, yt), ece(p_soft, yt), ece(p_norm, yt),
      tv$seconds, mlogloss(pg, yt), ece(pg, yt), tg$seconds)
}
say("")

# ---- speed: K = 5 and K = 20 on generated data ------------------------------------

# n samples x p sparse features, `nnz` entries per sample, classes from the
# largest of K linear scores plus noise.
generated <- function(n, p, nnz, K, seed) {
  set.seed(seed)
  j <- matrix(sample.int(p, n * nnz, replace = TRUE), nnz)
  x <- Matrix::sparseMatrix(i = rep(seq_len(n), each = nnz), j = as.vector(j),
                            x = rep(1, n * nnz), dims = c(n, p),
                            repr = "R")
  B <- matrix(stats::rnorm(p * K), p, K)
  s <- as.matrix(x %*% B) + matrix(stats::rnorm(n * K), n, K)
  list(x = x, y = factor(paste0("c", max.col(s)), levels = paste0("c", 1:K)))
}

n <- if (quick) 1e5 else 1e6
say("## Speed: %s samples, sequential against 4 multisession workers", format(n, big.mark = ","))
say("")
say("200 features, 10 stored entries per sample, 20 passes; one fit of K one-vs-rest trainings without validation, and its calibration (one fold of K trainings on four fifths of the samples). Times are the best of two runs each.")
say("")
say("| K | sequential s | per class s | 4 workers s | speed-up | weights identical |")
say("|---|---|---|---|---|---|")
for (K in c(5L, 20L)) {
  prob <- generated(n, 200L, 10L, K, K)
  fit_once <- function() {
    velmora(prob$x, prob$y, family = "multinomial", alpha = 0.1, passes = 20)
  }
  plan(sequential)
  seq_runs <- list(timed(fit_once()), timed(fit_once()))
  plan(multisession, workers = 4L)
  invisible(future.apply::future_lapply(1:4, function(i) i))
  par_runs <- list(timed(fit_once()), timed(fit_once()))
  plan(sequential)
  ts <- min(vapply(seq_runs, `[[`, double(1), "seconds"))
  tp <- min(vapply(par_runs, `[[`, double(1), "seconds"))
  same <- identical(coef(seq_runs[[1]]$value), coef(par_runs[[1]]$value))
  say("| %d | %.2f | %.2f | %.2f | %.2fx | %s |", K, ts, ts / K, tp, ts / tp,
      same)
}
say("")

# glmnet on the K = 5 problem of the same size, on the same split.
prob <- generated(n, 200L, 10L, 5L, 5L)
s <- split_rows(n, 7)
xc <- methods::as(prob$x, "CsparseMatrix")
tv <- timed(velmora(prob$x[s$train, ], prob$y[s$train], family = "multinomial",
                    alpha = 0.1, passes = 10,
                    validation = list(x = prob$x[s$valid, ],
                                      y = prob$y[s$valid]),
                    select = "best"))
tg <- timed({
  g <- glmnet::glmnet(xc[s$train, ], prob$y[s$train], family = "multinomial")
  pv <- predict(g, xc[s$valid, ], type = "response")
  list(g = g, lambda = g$lambda[which.min(apply(pv, 3, mlogloss,
                                                 y = prob$y[s$valid]))])
})
yt <- prob$y[s$test]
pg <- predict(tg$value$g, xc[s$test, ], s = tg$value$lambda,
              type = "response")[, , 1][, levels(yt)]
say("Generated K = 5, %s samples, same split: Velmora log loss %.4f in %.1f s (best pass %d, sequential), glmnet %.4f in %.1f s (path and validation).",
    format(n, big.mark = ","), mlogloss(predict(tv$value, prob$x[s$test, ]), yt),
    tv$seconds, tv$value$best_pass, mlogloss(pg, yt), tg$seconds)
say("")
say("R %s, %s, %d cores.", getRversion(), R.version$platform,
    parallel::detectCores())

writeLines(out, file.path(bench_dir, if (quick) "results-multinomial-quick.md"
                          else "results-multinomial.md"))
