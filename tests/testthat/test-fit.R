# velmora(): the forms of x, y and family, formula fits, the per-pass
# history, best-pass selection, early stopping, shuffling, custom metrics,
# shapes beyond the old cell limit and the warnings and errors of a diverging
# fit.

# Samples in rows: a sparse n x p design with named columns, and responses of
# the family from a linear predictor with coefficients `coef_scale`.
fit_sim <- function(n, p, family = "gaussian", seed = 1, density = 0.3,
                    noise = 1) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, density,
                             rand.x = function(k) round(runif(k, -2, 2), 2))
  colnames(x) <- paste0("f", seq_len(p))
  eta <- as.vector(x %*% (rnorm(p) * 0.5))
  y <- switch(family,
              gaussian = eta + rnorm(n, sd = noise),
              binomial = as.double(rbinom(n, 1, plogis(eta))),
              poisson = as.double(rpois(n, exp(pmin(eta, 3)))))
  list(x = x, y = y)
}

# The same problem split into training rows and validation rows.
fit_split <- function(n_train, n_val, p, ...) {
  d <- fit_sim(n_train + n_val, p, ...)
  tr <- seq_len(n_train)
  list(x = d$x[tr, , drop = FALSE], y = d$y[tr],
       val = list(x = d$x[-tr, , drop = FALSE], y = d$y[-tr]))
}

fit_params <- list(alpha = 0.5, beta = 1, l1 = 1, l2 = 1)

test_that("weights equal the core's, bit for bit, with and without intercept", {
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- fit_sim(60, 8, family, seed = 2)
    xt <- Matrix::t(d$x)
    xt1 <- rbind(Matrix::Matrix(1, 1, 60, sparse = TRUE), xt)
    for (passes in c(1L, 3L)) {
      f0 <- velmora(d$x, d$y, family = family, passes = passes,
                    intercept = FALSE)
      expect_identical(unname(f0$coefficients),
                       native_train(xt, d$y, family, fit_params, passes,
                                    FALSE), info = family)
      f1 <- velmora(d$x, d$y, family = family, passes = passes)
      expect_identical(unname(f1$coefficients),
                       native_train(xt1, d$y, family, fit_params, passes,
                                    FALSE), info = family)
      expect_identical(names(f1$coefficients),
                       c("(Intercept)", colnames(d$x)))
    }
  }
})

test_that("every form of x gives the same fit", {
  d <- fit_sim(50, 6, "binomial", seed = 3)
  ref <- velmora(d$x, d$y, family = "binomial", passes = 3)
  dense <- as.matrix(d$x)
  forms <- list(dgRMatrix = methods::as(d$x, "RsparseMatrix"),
                dgTMatrix = methods::as(d$x, "TsparseMatrix"),
                dense = dense, integer = round(dense * 100) / 100,
                dgeMatrix = Matrix::Matrix(dense, sparse = FALSE))
  for (nm in names(forms)) {
    f <- velmora(forms[[nm]], d$y, family = "binomial", passes = 3)
    expect_identical(f$coefficients, ref$coefficients, info = nm)
  }
  # Pattern and logical designs are their 0/1 values.
  pattern <- d$x != 0
  ref01 <- velmora(pattern * 1, d$y, family = "binomial", passes = 3)
  for (m in list(pattern, as.matrix(pattern),
                 methods::as(pattern, "RsparseMatrix"))) {
    f <- velmora(m, d$y, family = "binomial", passes = 3)
    expect_identical(f$coefficients, ref01$coefficients, info = class(m)[1])
  }
  # Symmetric input, sparse or dense (which Matrix would store as half a
  # matrix), is used in full.
  s <- Matrix::forceSymmetric(Matrix::crossprod(d$x[1:6, ]))
  full <- methods::as(methods::as(s, "generalMatrix"), "CsparseMatrix")
  ref_s <- velmora(full, d$y[1:6], passes = 2)$coefficients
  expect_identical(velmora(s, d$y[1:6], passes = 2)$coefficients, ref_s)
  expect_identical(velmora(as.matrix(s), d$y[1:6], passes = 2)$coefficients,
                   ref_s)
})

test_that("an intercept-only model and an all-zero model predict", {
  x <- matrix(c(1, 0, 2, 0, 1, 1), 3)
  y <- c(1, 2, 3)
  f <- velmora(x[, 0, drop = FALSE], y, passes = 3)
  expect_identical(names(f$coefficients), "(Intercept)")
  one <- Matrix::Matrix(1, 1, 3, sparse = TRUE)
  expect_identical(unname(f$coefficients),
                   native_train(one, y, "gaussian", fit_params, 3L, FALSE))
  expect_identical(predict(f, x[, 0, drop = FALSE]),
                   rep(f$coefficients[[1]], 3))
  z <- velmora(x, c(0, 1, 0), family = "binomial", l1 = 1e6,
               intercept = FALSE, passes = 2)
  expect_identical(unname(z$coefficients), c(0, 0))
  expect_identical(predict(z, x), rep(0.5, 3))
  expect_identical(predict(z, x, type = "link"), rep(0, 3))
})

test_that("the row-compressed layout is used without copying its slots", {
  d <- fit_sim(30, 5, seed = 4)
  r <- methods::as(d$x, "RsparseMatrix")
  xt <- features_in_rows(r)
  # The features-in-rows matrix is the transpose, and shares the vectors.
  expect_identical(as.matrix(xt), t(as.matrix(d$x)), ignore_attr = TRUE)
  expect_identical(.Internal(address(xt@x)), .Internal(address(r@x)))
  expect_identical(.Internal(address(xt@i)), .Internal(address(r@j)))
})

test_that("each form of y and family gives the same binomial fit", {
  d <- fit_sim(40, 5, "binomial", seed = 5)
  ref <- velmora(d$x, d$y, family = "binomial", passes = 2)
  lv <- c("no", "yes")
  ys <- list(logical = d$y == 1, integer = as.integer(d$y),
             factor = factor(lv[d$y + 1], levels = lv),
             matrix = matrix(d$y))
  for (nm in names(ys)) {
    f <- velmora(d$x, ys[[nm]], family = "binomial", passes = 2)
    expect_identical(f$coefficients, ref$coefficients, info = nm)
  }
  # The second level is the event, as in glm().
  flipped <- factor(lv[d$y + 1], levels = rev(lv))
  f <- velmora(d$x, flipped, family = "binomial", passes = 2)
  expect_identical(f$coefficients,
                   velmora(d$x, 1 - d$y, family = "binomial",
                           passes = 2)$coefficients)
  expect_identical(f$levels, c("yes", "no"))
  fams <- list(binomial, binomial(), stats::binomial(link = "logit"))
  for (fam in fams) {
    expect_identical(velmora(d$x, d$y, family = fam, passes = 2)$coefficients,
                     ref$coefficients)
  }
  expect_identical(velmora(d$x, d$y, passes = 2)$family, "gaussian")
})

test_that("formula fits expand factors and interactions like the matrix fit", {
  set.seed(6)
  df <- data.frame(y = rbinom(80, 1, 0.4),
                   g = factor(sample(c("a", "b", "c"), 80, TRUE)),
                   h = factor(sample(c("u", "v"), 80, TRUE)),
                   z = round(rnorm(80), 2))
  f <- velmora(y ~ g * z + h, data = df, family = "binomial", passes = 3)
  mm <- Matrix::sparse.model.matrix(y ~ g * z + h, df)
  expect_identical(names(f$coefficients), colnames(mm))
  m <- velmora(mm, df$y, family = "binomial", passes = 3, intercept = FALSE)
  expect_identical(unname(f$coefficients), unname(m$coefficients))
  expect_identical(f$feature_names, colnames(mm)[-1])
  expect_true(f$intercept)
  expect_identical(f$xlevels, list(g = c("a", "b", "c"), h = c("u", "v")))
  expect_identical(f$contrasts, list(g = "contr.treatment",
                                     h = "contr.treatment"))
  # No intercept when the formula says so; contrasts passed through.
  f0 <- velmora(y ~ g + z - 1, data = df, family = "binomial", passes = 1)
  expect_false(f0$intercept)
  expect_identical(names(f0$coefficients), c("ga", "gb", "gc", "z"))
  fs <- velmora(y ~ g, data = df, family = "binomial", passes = 1,
                contrasts = list(g = "contr.sum"))
  expect_identical(names(fs$coefficients), c("(Intercept)", "g1", "g2"))
  # subset and na.action work as in lm().
  df$z[3] <- NA
  fn <- velmora(y ~ g + z, data = df, family = "binomial", passes = 1,
                subset = z > -5)
  expect_identical(fn$nobs, sum(df$z > -5, na.rm = TRUE))
  expect_identical(as.vector(fn$na.action), 3L)
})

test_that("a formula fit keeps unused factor levels as empty features", {
  df <- data.frame(y = c(0, 1, 1, 0, 1),
                   g = factor(c("a", "b", "a", "b", "a"), levels = c("a", "b", "c")))
  f <- velmora(y ~ g, data = df, family = "binomial", passes = 2)
  expect_identical(f$coefficients[["gc"]], 0)
  expect_identical(f$n_empty_features, 1L)
  # New data may then hold the level unseen in training.
  p <- predict(f, data.frame(g = factor("c", levels = c("a", "b", "c"))))
  expect_identical(unname(p), 1 / (exp(-f$coefficients[["(Intercept)"]]) + 1))
})

test_that("the history records both metrics of every pass exactly", {
  s <- fit_split(80, 40, 6, "binomial", seed = 7)
  f <- velmora(s$x, s$y, family = "binomial", passes = 4,
               validation = s$val, metric = "logloss")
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
  g <- velmora(s$x, s$y, family = "binomial", passes = 4, metric = "logloss")
  expect_identical(g$history$train, direct$eval_train)
  expect_true(all(is.na(g$history$validation)))
  expect_identical(g$coefficients, f$coefficients)
  expect_identical(g$best_pass, NA_integer_)
})

test_that("select = \"best\" returns the best pass's weights bit for bit", {
  s <- fit_split(40, 200, 30, seed = 8, noise = 2)
  f <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
               validation = s$val, select = "best")
  b <- which.min(f$history$validation)
  expect_identical(f$best_pass, b)
  expect_lt(b, 15L)
  expect_identical(f$passes_used, b)
  expect_identical(f$passes_run, 15L)
  direct <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = b)
  expect_identical(f$coefficients, direct$coefficients)
  # The default keeps the last pass.
  last <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                  validation = s$val)
  expect_identical(last$coefficients,
                   velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                           passes = 15)$coefficients)
  expect_identical(last$history, f$history)
  # A metric that larger values improve selects its maximum.
  neg <- velmora_metric(function(p, y) -mean((p - y)^2), "neg_mse", TRUE)
  g <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
               validation = s$val, select = "best", metric = neg)
  expect_identical(g$best_pass, b)
  expect_identical(g$coefficients, f$coefficients)
  expect_true(g$maximize)
})

test_that("patience stops the run and returns the best pass exactly", {
  s <- fit_split(40, 200, 30, seed = 8, noise = 2)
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
    expect_identical(f$coefficients,
                     velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                             passes = b)$coefficients, info = k)
    # select = "last" keeps the weights of the pass where it stopped.
    l <- velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0, passes = 15,
                 validation = s$val, patience = k, select = "last")
    expect_identical(l$passes_used, run)
    expect_identical(l$coefficients,
                     velmora(s$x, s$y, alpha = 1, l1 = 0, l2 = 0,
                             passes = run)$coefficients, info = k)
  }
  # A run that keeps improving is not stopped.
  m <- velmora(s$x, s$y, passes = 3, validation = s$val, patience = 5)
  expect_identical(m$passes_run, 3L)
})

test_that("a refit that stops early (an interrupt) is refused", {
  # The core returns the weights reached so far when interrupted; the refit
  # is checked against the validation predictions of its pass.
  s <- fit_split(40, 200, 30, seed = 8, noise = 2)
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
  s <- fit_split(50, 30, 5, "poisson", seed = 9)
  seen <- list()
  spy <- function(predicted, actual) {
    seen[[length(seen) + 1L]] <<- list(p = predicted, y = actual)
    mean(abs(log1p(predicted) - log1p(actual)))
  }
  f <- velmora(s$x, s$y, family = poisson, passes = 2, validation = s$val,
               metric = spy)
  expect_length(seen, 4L)
  expect_identical(seen[[1]]$y, s$y)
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

test_that("shuffling is reproducible from the stored seed and permutation", {
  d <- fit_sim(60, 6, "binomial", seed = 10)
  f <- velmora(d$x, d$y, family = "binomial", passes = 2, shuffle = TRUE,
               seed = 42)
  expect_identical(sort(f$permutation), 1:60)
  expect_false(identical(f$permutation, 1:60))
  expect_identical(f$seed, 42L)
  # The fit is the unshuffled fit of the permuted rows.
  p <- f$permutation
  direct <- velmora(d$x[p, ], d$y[p], family = "binomial", passes = 2)
  expect_identical(f$coefficients, direct$coefficients)
  expect_identical(velmora(d$x, d$y, family = "binomial", passes = 2,
                           shuffle = TRUE, seed = 42)$coefficients,
                   f$coefficients)
  # Without a seed one is drawn, stored, and reproduces the fit.
  g <- velmora(d$x, d$y, family = "binomial", passes = 2, shuffle = TRUE)
  expect_true(is.integer(g$seed))
  expect_identical(velmora(d$x, d$y, family = "binomial", passes = 2,
                           shuffle = TRUE, seed = g$seed)$coefficients,
                   g$coefficients)
  # A given seed leaves the caller's random stream alone.
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  velmora(d$x, d$y, passes = 1, shuffle = TRUE, seed = 3)
  expect_identical(runif(1), before)
  expect_null(velmora(d$x, d$y, passes = 1)$permutation)
})

# A problem of n samples over `width` declared features of which only k (at
# the increasing columns `cols`) hold entries, two per sample, and the same
# samples over those k features alone.
wide_problem <- function(n, width, k, seed) {
  with_seed(seed, {
    a <- sample.int(k, n, replace = TRUE)
    b <- (a + sample.int(k - 1L, n, replace = TRUE) - 1L) %% k + 1L
    small_col <- as.vector(rbind(pmin(a, b), pmax(a, b)))
    i <- rep(seq_len(n), each = 2L)
    v <- round(runif(2 * n, -2, 2), 2)
    cols <- sort(sample.int(width, k))
    list(x = Matrix::sparseMatrix(i = i, j = cols[small_col], x = v,
                                  dims = c(n, width)),
         x_small = Matrix::sparseMatrix(i = i, j = small_col, x = v,
                                        dims = c(n, k)),
         y = as.double(runif(n) < 0.4), cols = cols)
  })
}

test_that("shapes beyond the old cell limit fit, predict and cross-validate as without their empty features", {
  shapes <- list("70000 x 70000" = list(n = 70000L, width = 70000L, k = 40L),
                 "10^6 x 2^20" = list(n = 1e6, width = 2^20, k = 30L))
  for (nm in names(shapes)) {
    s <- shapes[[nm]]
    pr <- wide_problem(s$n, s$width, s$k, seed = 3)
    big <- velmora(pr$x, pr$y, family = "binomial", passes = 2)
    small <- velmora(pr$x_small, pr$y, family = "binomial", passes = 2)
    used <- c(1L, pr$cols + 1L)
    expect_identical(unname(big$coefficients[used]),
                     unname(small$coefficients), info = nm)
    expect_true(all(big$coefficients[-used] == 0), info = nm)
    expect_identical(big$n_empty_features, as.integer(s$width - s$k), info = nm)
    expect_identical(predict(big, pr$x, type = "link"),
                     predict(small, pr$x_small, type = "link"), info = nm)
    if (s$n <= 1e5) {
      cv_big <- cv_velmora(pr$x, pr$y, family = "binomial", passes = 2,
                           nfolds = 2, seed = 1)
      cv_small <- cv_velmora(pr$x_small, pr$y, family = "binomial",
                             passes = 2, nfolds = 2, seed = 1)
      expect_identical(cv_big$cvraw, cv_small$cvraw, info = nm)
    }
  }
})

test_that("non-finite weights warn, and a diverging fit is a velmora_error", {
  # Values near the double range make the accumulators overflow.
  x <- matrix(c(0, -1e150, -1e150, 1e150, 0, 1), 3, 2, byrow = TRUE)
  y <- c(1, 1, 1e160)
  expect_warning(f <- velmora(x, y, passes = 1, intercept = FALSE),
                 class = "velmora_warning_nonfinite")
  expect_true(any(!is.finite(f$coefficients)))
  w <- tryCatch(velmora(x, y, passes = 1, intercept = FALSE),
                warning = function(w) w)
  expect_identical(conditionMessage(w), paste0(
    "1 of 2 weights are not finite after training: the fit diverged. Use a",
    " smaller `alpha`, a larger `beta` or `l2`, or scale the columns of `x`."))
  e <- tryCatch(suppressWarnings(velmora(x, y, passes = 3, intercept = FALSE)),
                error = function(e) e)
  expect_s3_class(e, "velmora_error_diverged")
  expect_identical(conditionMessage(e), paste0(
    "Training diverged: the accumulators of some features are no longer",
    " finite. Use a smaller `alpha`, a larger `beta` or `l2`, or scale the",
    " columns of `x`."))
})

test_that("verbose prints one line per pass and the progress of a refit", {
  s <- fit_split(40, 200, 30, seed = 8, noise = 2)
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
  # The refit for the best pass is a single run: the core's progress bar.
  expect_lt(f$passes_used, 15L)
  expect_true(sprintf("training again for %d passes\n", f$passes_used) %in% msgs ||
                sprintf("training again for %d pass\n", f$passes_used) %in% msgs)
  expect_true("Model Computing:\n" %in% msgs)
  expect_true(any(grepl("|", err, fixed = TRUE)))
  expect_silent(velmora(s$x, s$y, passes = 2))
})
