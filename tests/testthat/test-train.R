# The training run of velmora(): the metric of every pass on the training
# and the validation data (and none when nothing asks for it), the best
# pass, early stopping, the exact refit, custom metrics and the pass lines.

fit_params <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)

# The fixtures of this file overfit on purpose (few samples, many features,
# no penalty) or train briefly on noise, so that the validation curve turns:
# the fit may end worse than the intercept-only model, which these tests are
# not about (test-fit.R tests that warning).
velmora <- function(...) without_null_model_warning(Velmora::velmora(...))

test_that("the history records both metrics of every pass exactly", {
  s <- sim_split(80, 40, 6, "binomial", seed = 7)
  f <- velmora(s$x, s$y, family = "binomial", passes = 4,
               validation = s$val, metric = "logloss", standardize = FALSE,
               shuffle = FALSE)
  expect_identical(names(f$history), c("pass", "train", "validation"))
  expect_identical(f$history$pass, 1:4)
  xt <- rbind(Matrix::Matrix(1, 1, 80, sparse = TRUE), Matrix::t(s$x))
  vt <- rbind(Matrix::Matrix(1, 1, 40, sparse = TRUE), Matrix::t(s$val$x))
  direct <- native_validate(xt, s$y, "binomial", fit_params, 4L, vt, s$val$y,
                            Velmora:::metric_logloss, FALSE)
  expect_identical(f$history$train, direct$eval_train)
  expect_identical(f$history$validation, direct$eval_val)
  # The last validation metric is that of predict() on the validation data.
  expect_identical(f$history$validation[4],
                   Velmora:::metric_logloss(predict(f, s$val$x), s$val$y))
  # Without validation data the training metric is still recorded.
  g <- velmora(s$x, s$y, family = "binomial", passes = 4, metric = "logloss",
               standardize = FALSE, shuffle = FALSE)
  expect_identical(g$history$train, direct$eval_train)
  expect_true(all(is.na(g$history$validation)))
  expect_identical(weight_vector(g), weight_vector(f))
  expect_identical(g$best_pass, NA_integer_)
})

test_that("select = \"best\" returns the best pass's weights bit for bit", {
  s <- sim_split(40, 200, 30, seed = 8, noise = 2)
  f <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
               validation = s$val, select = "best")
  b <- which.min(f$history$validation)
  expect_identical(f$best_pass, b)
  expect_lt(b, 15L)
  expect_identical(f$passes_used, b)
  expect_identical(f$passes_run, 15L)
  direct <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = b)
  expect_identical(weight_vector(f), weight_vector(direct))
  # The default keeps the last pass.
  last <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                  validation = s$val)
  expect_identical(weight_vector(last),
                   weight_vector(velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                           passes = 15)))
  expect_identical(last$history, f$history)
  # A metric that larger values improve selects its maximum.
  neg <- velmora_metric(function(p, y) -mean((p - y)^2), "neg_mse", TRUE)
  g <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
               validation = s$val, select = "best", metric = neg)
  expect_identical(g$best_pass, b)
  expect_identical(weight_vector(g), weight_vector(f))
  expect_true(g$maximize)
})

test_that("patience stops the run and returns the best pass exactly", {
  s <- sim_split(40, 200, 30, seed = 8, noise = 2)
  full <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                  validation = s$val)
  b <- which.min(full$history$validation)
  for (k in 1:2) {
    f <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                 validation = s$val, patience = k)
    run <- b + k
    expect_identical(f$passes_run, run, info = k)
    expect_identical(f$history, full$history[seq_len(run), ], info = k,
                     ignore_attr = TRUE)
    expect_identical(f$select, "best")
    expect_identical(weight_vector(f),
                     weight_vector(velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                             passes = b)), info = k)
    # select = "last" keeps the weights of the pass where it stopped.
    l <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                 validation = s$val, patience = k, select = "last")
    expect_identical(l$passes_used, run)
    expect_identical(weight_vector(l),
                     weight_vector(velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                             passes = run)), info = k)
  }
  # A run that keeps improving is not stopped.
  m <- velmora(s$x, s$y, passes = 3, validation = s$val, patience = 5)
  expect_identical(m$passes_run, 3L)
})

test_that("a refit that stops early (an interrupt) is refused", {
  # The core returns the weights reached so far when interrupted; the refit
  # is checked against the validation predictions of its pass.
  s <- sim_split(40, 200, 30, seed = 8, noise = 2)
  xt <- rbind(Matrix::Matrix(1, 1, 40, sparse = TRUE), Matrix::t(s$x))
  vt <- rbind(Matrix::Matrix(1, 1, 200, sparse = TRUE), Matrix::t(s$val$x))
  p <- list(alpha = 1, beta = 1, l1 = 0, l2 = 0)
  w3 <- native_train(xt, s$y, "gaussian", p, 3L, FALSE)
  w2 <- native_train(xt, s$y, "gaussian", p, 2L, FALSE)
  expected <- native_predict(vt, w3, "gaussian")
  expect_identical(Velmora:::check_refit(w3, vt, "gaussian", expected, 3L,
                                         NULL), w3)
  e <- tryCatch(Velmora:::check_refit(w2, vt, "gaussian", expected, 3L, NULL),
                error = function(e) e)
  expect_s3_class(e, "velmora_error_interrupted")
  expect_identical(conditionMessage(e), paste0(
    "Training again for pass 3 stopped before its end (interrupted?): no fit",
    " is returned."))
})

test_that("custom metrics receive predictions on the response scale", {
  s <- sim_split(50, 30, 5, "poisson", seed = 9)
  seen <- list()
  spy <- function(predicted, actual) {
    seen[[length(seen) + 1L]] <<- list(p = predicted, y = actual)
    mean(abs(log1p(predicted) - log1p(actual)))
  }
  f <- velmora(s$x, s$y, family = poisson, passes = 2, validation = s$val,
               metric = spy)
  expect_length(seen, 4L)
  # The training samples in the order they were visited.
  expect_identical(seen[[1]]$y, s$y[f$permutation])
  expect_identical(seen[[2]]$y, s$val$y)
  expect_identical(seen[[4]]$p, unname(predict(f, s$val$x)))
  expect_true(all(seen[[3]]$p > 0))
  expect_identical(f$metric, "custom")
  expect_identical(f$history$validation[2],
                   mean(abs(log1p(seen[[4]]$p) - log1p(s$val$y))))
  # A failing or malformed metric is reported as the user's error.
  bad <- list(
    list(function(p, y) stop("no luck"),
         "`metric` failed on the training data after pass 1: no luck"),
    list(function(p, y) c(1, 2),
         "`metric` must return a single number, not a numeric vector of length 2 (on the training data after pass 1)."),
    list(function(p, y) if (length(y) == 30L) "x" else 1,
         "`metric` must return a single number, not \"x\" (on the validation data after pass 1).")
  )
  for (b in bad) {
    e <- tryCatch(velmora(s$x, s$y, family = "poisson", passes = 2,
                          validation = s$val, metric = b[[1]]),
                  error = function(e) e)
    expect_s3_class(e, "velmora_error")
    expect_identical(conditionMessage(e), b[[2]])
  }
})

test_that("verbose prints one line per pass and announces a refit", {
  s <- sim_split(40, 200, 30, seed = 8, noise = 2)
  msgs <- character()
  err <- utils::capture.output(type = "message", withCallingHandlers(
    f <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                 validation = s$val, select = "best", verbose = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  lines <- grep("^pass +[0-9]+/15  train deviance [^ ]+  validation deviance [^ ]+\n$",
                msgs, value = TRUE)
  expect_identical(substr(lines, 1, 10), sprintf("pass %2d/15", 1:15))
  # The refit for the best pass is announced; it draws no progress bar of
  # its own (it trains through the core's per-pass callback, which keeps
  # Ctrl-C working).
  expect_lt(f$passes_used, 15L)
  expect_true(sprintf("training again for %d passes\n", f$passes_used) %in% msgs ||
                sprintf("training again for %d pass\n", f$passes_used) %in% msgs)
  expect_false("Model Computing:\n" %in% msgs)
  expect_false(any(grepl("|", err, fixed = TRUE)))
  expect_silent(velmora(s$x, s$y, passes = 2))
})

test_that("nothing asks for a metric: none is computed and the history holds NA", {
  s <- sim_split(80, 40, 6, "binomial", seed = 7)
  plain <- velmora(s$x, s$y, family = "binomial", passes = 3)
  expect_identical(plain$history,
                   data.frame(pass = 1:3, train = rep(NA_real_, 3),
                              validation = rep(NA_real_, 3)))
  expect_identical(plain$metric, "deviance")
  expect_identical(plain$passes_used, 3L)
  # the weights of a fit that records its metric
  recorded <- velmora(s$x, s$y, family = "binomial", passes = 3,
                      metric = "deviance")
  expect_identical(weight_vector(plain), weight_vector(recorded))
  expect_false(anyNA(recorded$history$train))
  # "auto" given is "auto"; validation data and the pass lines ask for it
  expect_true(all(is.na(velmora(s$x, s$y, family = "binomial", passes = 2,
                                metric = "auto")$history$train)))
  msgs <- character()
  verbose <- withCallingHandlers(
    velmora(s$x, s$y, family = "binomial", passes = 2, verbose = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(verbose$history$train, recorded$history$train[1:2])
  expect_match(msgs, "^pass [12]/2  train deviance [^ ]+\n$")
  validated <- velmora(s$x, s$y, family = "binomial", passes = 3,
                       validation = s$val)
  expect_identical(validated$history$train, recorded$history$train)
  # print() shows no metric line
  out <- utils::capture.output(print(plain))
  expect_false(any(grepl("^Metric:", out)))
})
