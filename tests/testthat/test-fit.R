# velmora(): its weights against the core's, the forms of y and family,
# shuffling, the fit object and its sparse weights, and the warnings and
# errors of a diverging fit. The design is tested in test-design.R, the
# training run (history, best pass, early stopping) in test-train.R.

fit_params <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)

test_that("weights equal the core's, bit for bit, with and without intercept", {
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- sim_rows(60, 8, family, seed = 2)
    xt <- Matrix::t(d$x)
    xt1 <- rbind(Matrix::Matrix(1, 1, 60, sparse = TRUE), xt)
    for (passes in c(1L, 3L)) {
      f0 <- velmora(d$x, d$y, family = family, passes = passes,
                    intercept = FALSE, standardize = FALSE, shuffle = FALSE)
      expect_identical(unname(weight_vector(f0)),
                       native_train(xt, d$y, family, fit_params, passes,
                                    FALSE), info = family)
      f1 <- velmora(d$x, d$y, family = family, passes = passes,
                    standardize = FALSE, shuffle = FALSE)
      expect_identical(unname(weight_vector(f1)),
                       native_train(xt1, d$y, family, fit_params, passes,
                                    FALSE), info = family)
      expect_identical(names(weight_vector(f1)),
                       c("(Intercept)", colnames(d$x)))
    }
  }
})

test_that("an intercept-only model and an all-zero model predict", {
  x <- matrix(c(1, 0, 2, 0, 1, 1), 3)
  y <- c(1, 2, 3)
  f <- velmora(x[, 0, drop = FALSE], y, passes = 3, standardize = FALSE)
  expect_identical(names(weight_vector(f)), "(Intercept)")
  one <- Matrix::Matrix(1, 1, 3, sparse = TRUE)
  expect_identical(unname(weight_vector(f)),
                   native_train(one, y, "gaussian", fit_params, 3L, FALSE))
  expect_identical(predict(f, x[, 0, drop = FALSE]),
                   rep(weight_vector(f)[[1]], 3))
  # Balanced classes: the all-zero model is as good as the intercept-only one.
  x4 <- rbind(x, c(1, 2))
  z <- velmora(x4, c(0, 1, 0, 1), family = "binomial", l1 = 1e6,
               intercept = FALSE, passes = 2)
  expect_identical(unname(weight_vector(z)), c(0, 0))
  expect_identical(predict(z, x4), rep(0.5, 4))
  expect_identical(predict(z, x4, type = "link"), rep(0, 4))
})

test_that("each form of y and family gives the same binomial fit", {
  d <- sim_rows(40, 5, "binomial", seed = 5)
  ref <- velmora(d$x, d$y, family = "binomial", passes = 2)
  lv <- c("no", "yes")
  ys <- list(logical = d$y == 1, integer = as.integer(d$y),
             factor = factor(lv[d$y + 1], levels = lv),
             matrix = matrix(d$y))
  for (nm in names(ys)) {
    f <- velmora(d$x, ys[[nm]], family = "binomial", passes = 2)
    expect_identical(weight_vector(f), weight_vector(ref), info = nm)
  }
  # The second level is the event, as in glm().
  flipped <- factor(lv[d$y + 1], levels = rev(lv))
  f <- velmora(d$x, flipped, family = "binomial", passes = 2)
  expect_identical(weight_vector(f),
                   weight_vector(velmora(d$x, 1 - d$y, family = "binomial",
                           passes = 2)))
  expect_identical(f$levels, c("yes", "no"))
  fams <- list(binomial, binomial(), stats::binomial(link = "logit"))
  for (fam in fams) {
    expect_identical(weight_vector(velmora(d$x, d$y, family = fam, passes = 2)),
                     weight_vector(ref))
  }
  expect_identical(velmora(d$x, d$y, passes = 2)$family, "gaussian")
})

test_that("shuffling is reproducible from the stored seed and permutation", {
  d <- sim_rows(60, 6, "binomial", seed = 10)
  f <- velmora(d$x, d$y, family = "binomial", passes = 2, shuffle = TRUE,
               seed = 42)
  expect_identical(sort(f$permutation), 1:60)
  expect_false(identical(f$permutation, 1:60))
  expect_identical(f$seed, 42L)
  # The fit is the unshuffled fit of the permuted rows.
  p <- f$permutation
  direct <- velmora(d$x[p, ], d$y[p], family = "binomial", passes = 2,
                    shuffle = FALSE)
  expect_identical(weight_vector(f), weight_vector(direct))
  expect_identical(weight_vector(velmora(d$x, d$y, family = "binomial", passes = 2,
                           shuffle = TRUE, seed = 42)),
                   weight_vector(f))
  # Without a seed one is drawn, stored, and reproduces the fit.
  g <- velmora(d$x, d$y, family = "binomial", passes = 2, shuffle = TRUE)
  expect_true(is.integer(g$seed))
  expect_identical(weight_vector(velmora(d$x, d$y, family = "binomial", passes = 2,
                           shuffle = TRUE, seed = g$seed)),
                   weight_vector(g))
  # A seed drawn for `seed = NULL` is recorded in the call: update() and the
  # call run again give the same fit.
  h <- velmora(d$x, d$y, family = "binomial", passes = 2, seed = NULL)
  expect_identical(h$call$seed, h$seed)
  expect_identical(weight_vector(update(h)), weight_vector(h))
  # A given seed leaves the caller's random stream alone.
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  velmora(d$x, d$y, passes = 1, shuffle = TRUE, seed = 3)
  expect_identical(runif(1), before)
  expect_null(velmora(d$x, d$y, passes = 1, shuffle = FALSE)$permutation)
  # By default the samples are shuffled with seed 1: the same data give the
  # same fit, and the caller's random stream is left alone.
  set.seed(1)
  dflt <- velmora(d$x, d$y, family = "binomial", passes = 2)
  expect_identical(runif(1), before)
  expect_true(dflt$shuffle)
  expect_identical(dflt$seed, 1L)
  expect_identical(weight_vector(dflt),
                   weight_vector(velmora(d$x, d$y, family = "binomial",
                                         passes = 2, shuffle = TRUE,
                                         seed = 1)))
})

test_that("non-finite weights warn, and a diverging fit is a velmora_error", {
  # Values near the double range make the accumulators overflow.
  x <- matrix(c(0, -1e150, -1e150, 1e150, 0, 1), 3, 2, byrow = TRUE)
  y <- c(1, 1, 1e160)
  expect_warning(f <- velmora(x, y, passes = 1, intercept = FALSE,
                              standardize = FALSE),
                 class = "velmora_warning_nonfinite")
  expect_true(any(!is.finite(weight_vector(f))))
  w <- tryCatch(velmora(x, y, passes = 1, intercept = FALSE,
                        standardize = FALSE),
                warning = function(w) w)
  expect_identical(conditionMessage(w), paste0(
    "1 of 2 weights are not finite after training: the fit diverged. Use a",
    " smaller `alpha`, a larger `beta` or `l2`, or scale the columns of `x`."))
  e <- tryCatch(suppressWarnings(velmora(x, y, passes = 3, intercept = FALSE,
                                         standardize = FALSE)),
                error = function(e) e)
  expect_s3_class(e, "velmora_error_diverged")
  expect_identical(conditionMessage(e), paste0(
    "Training diverged: the accumulators of some features are no longer",
    " finite. Use a smaller `alpha`, a larger `beta` or `l2`, or scale the",
    " columns of `x`."))
})

test_that("the fit stores only the non-zero weights and the names it was given", {
  d <- sim_rows(60, 8, seed = 5)
  f <- velmora(d$x, d$y, l1 = 20, passes = 2)
  w <- weight_vector(f)
  expect_s4_class(f$weights, "dsparseVector")
  expect_identical(f$weights@length, 9)
  expect_identical(f$weights@i, unname(which(w != 0)))
  expect_identical(f$weights@x, unname(w[w != 0]))
  expect_gt(sum(w == 0), 0L)
  expect_identical(n_nonzero(f), sum(w != 0))
  expect_identical(f$feature_names, colnames(d$x))
  # Without names in the data none are stored; "V1", "V2", ... are made
  # where they are shown.
  u <- velmora(no_dimnames(d$x), d$y, l1 = 20, passes = 2)
  expect_null(u$feature_names)
  expect_false(u$named_features)
  expect_identical(unname(weight_vector(u)), unname(w))
  expect_identical(rownames(coef(u)), c("(Intercept)", sprintf("V%d", 1:8)))
  expect_identical(summary(u)$top$feature,
                   sub("^f", "V", summary(f)$top$feature))
  # Many declared features without entries cost nothing in the fit, and
  # coef() still lists every one of them.
  wide <- cbind(no_dimnames(d$x), Matrix::Matrix(0, 60, 1e5, sparse = TRUE))
  fw <- velmora(wide, d$y, l1 = 20, passes = 2)
  expect_identical(fw$weights@x, f$weights@x)
  expect_lt(as.numeric(object.size(fw)), as.numeric(object.size(u)) + 1000)
  cw <- coef(fw)
  expect_identical(dim(cw), c(100009L, 1L))
  expect_identical(rownames(cw)[c(1, 9, 1e5 + 9)],
                   c("(Intercept)", "V8", "V100008"))
})

test_that("a formula fit does not keep the calling function's data", {
  fit_in_function <- function() {
    big <- sim_frame(2000, seed = 9)
    velmora(y ~ g + z, data = big, family = "binomial", passes = 1)
  }
  f <- fit_in_function()
  expect_lt(length(serialize(f, NULL)), 20000)
  expect_identical(environment(f$terms), globalenv())
})

test_that("a fit worse than the intercept-only model says so", {
  d <- sim_split(300, 100, 6, family = "poisson", seed = 4)
  # A count measured in tens, unscaled, with a large learning rate.
  d$x[, 1] <- abs(d$x[, 1]) * 50
  d$val$x[, 1] <- abs(d$val$x[, 1]) * 50
  bad <- function(...) {
    velmora(d$x, d$y, family = "poisson", standardize = FALSE, alpha = 1,
            validation = d$val, shuffle = FALSE, ...)
  }
  w <- expect_warning(bad(), class = "velmora_warning_null_model")
  expect_match(conditionMessage(w), "worse than the intercept-only model on the validation data (mean deviance", fixed = TRUE)
  expect_match(conditionMessage(w), "`standardize = TRUE`", fixed = TRUE)
  fit <- suppressWarnings(bad())
  expect_identical(fit$deviance$deviance > fit$deviance$null, c(FALSE, TRUE))
  # Samples sorted by class and not shuffled: the order is named as a cause,
  # and the default shuffled fit is fine.
  rows <- with_seed(8, sample(nrow(mushroom), 1000))
  sorted <- mushroom[rows, ]
  sorted <- sorted[order(sorted$class), ]
  w <- expect_warning(velmora(class ~ ., data = sorted, family = "binomial",
                              passes = 1, shuffle = FALSE),
                      class = "velmora_warning_null_model")
  expect_match(conditionMessage(w), "Likely causes: samples in a sorted order (`shuffle = FALSE`), unscaled features", fixed = TRUE)
  expect_match(conditionMessage(w), "Use `shuffle = TRUE`, `standardize = TRUE`", fixed = TRUE)
  expect_no_warning(velmora(class ~ ., data = sorted, family = "binomial",
                            passes = 1))
  # The same data scaled give a good fit, and no warning.
  expect_no_warning(good <- velmora(d$x, d$y, family = "poisson",
                                    validation = d$val))
  expect_true(all(good$deviance$dev_ratio > 0))
  expect_equal(good$deviance["validation", "null"],
               metric_deviance_poisson(rep(mean(d$y), 100), d$val$y))
  out <- capture.output(print(good))
  expect_true(any(grepl("^Deviance: train .* \\(null .*, %Dev .*%\\), validation", out)))
})

test_that("a response of one value is named as the cause, and the intercept-only model does not warn", {
  d <- sim_rows(50, 4, seed = 6, density = 0.5)
  df <- data.frame(y = d$y, as.matrix(d$x))
  cases <- list(
    list(quote(velmora(d$x, rep(1, 50), family = "binomial", passes = 2)),
         "`y` has one value, 1: the intercept-only model fits it exactly, and the fit is worse on the training data (mean deviance 0.6326). Give a response with more than one value."),
    list(quote(velmora(d$x, rep(0, 50), family = "poisson", passes = 2)),
         "`y` has one value, 0: the intercept-only model fits it exactly, and the fit is worse on the training data (mean deviance 0.6913). Give a response with more than one value."),
    list(quote(velmora(y ~ ., data = transform(df, y = 0), family = "binomial",
                       passes = 2)),
         "`y` has one value, 0: the intercept-only model fits it exactly, and the fit is worse on the training data (mean deviance 0.6326). Give a response with more than one value.")
  )
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    expect_warning(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                   class = "velmora_warning_null_model", info = label)
  }
  # The intercept-only model can't be worse than itself, whatever its
  # settings, nor is a model whose features hold no entry.
  empty <- Matrix::Matrix(0, 50, 3, sparse = TRUE)
  for (fam in c("gaussian", "poisson")) {
    counts <- if (fam == "poisson") with_seed(3, rpois(50, 3)) else d$y
    expect_no_warning(velmora(d$x[, 0], counts, family = fam, passes = 2,
                              alpha = 5))
    expect_no_warning(velmora(y ~ 1, data = data.frame(y = counts),
                              family = fam, passes = 2, alpha = 5))
    expect_no_warning(velmora(empty, counts, family = fam, passes = 2,
                              alpha = 5))
  }
})

test_that("settings that can't take effect warn: a seed without shuffle, a validation metric never defined", {
  d <- sim_split(60, 30, 3, family = "binomial", seed = 4)
  expect_warning(fit <- velmora(d$x, d$y, family = "binomial", seed = 3,
                                shuffle = FALSE, passes = 2),
                 "`seed` is not used with `shuffle = FALSE`: the samples are visited in the order given. Set `shuffle = TRUE` to shuffle them.",
                 fixed = TRUE, class = "velmora_warning_seed")
  expect_identical(coef(fit), coef(velmora(d$x, d$y, family = "binomial",
                                           shuffle = FALSE, passes = 2)))
  # The default seed is no seed given.
  expect_no_warning(velmora(d$x, d$y, shuffle = FALSE, passes = 1))
  expect_no_warning(velmora(y ~ ., data = data.frame(y = d$y, as.matrix(d$x)),
                            shuffle = FALSE, passes = 1))
  expect_no_warning(velmora(d$x, d$y, shuffle = TRUE, seed = 3, passes = 1))
  expect_no_warning(suppressMessages(
    cv_velmora(d$x, d$y, passes = 1, nfolds = 2, seed = 3),
    classes = "velmora_message_cv_edge"))
  one_class <- list(x = d$val$x, y = rep(1, length(d$val$y)))
  expect_warning(velmora(d$x, d$y, family = "binomial", metric = "auc",
                         validation = one_class, passes = 2),
                 "The validation auc is missing at every pass: the validation data hold one class only, for which the AUC has no value. No pass can be chosen by it.",
                 fixed = TRUE, class = "velmora_warning_validation")
  expect_no_warning(velmora(d$x, d$y, family = "binomial", metric = "auc",
                            validation = d$val, passes = 2))
  na_metric <- velmora_metric(function(p, y) NA_real_, name = "coverage")
  expect_warning(velmora(d$x, d$y, family = "binomial", metric = na_metric,
                         validation = d$val, passes = 2),
                 "The validation metric \"coverage\" returned NA at every pass: no pass can be chosen by it. Check that the metric gives a number for the validation data.",
                 fixed = TRUE, class = "velmora_warning_validation")
  expect_warning(velmora(d$x, d$y, family = "binomial",
                         metric = function(p, y) NA, validation = d$val,
                         passes = 2),
                 "The validation metric \"custom\" returned NA at every pass: no pass can be chosen by it. Check that the metric gives a number for the validation data.",
                 fixed = TRUE, class = "velmora_warning_validation")
  six <- factor(rep(letters[1:6], 10))
  expect_error(velmora(d$x, six, family = "binomial"),
               "`y` must be a factor with two levels, not 6 (\"a\", \"b\", \"c\", \"d\", \"e\", ...).",
               fixed = TRUE, class = "velmora_error")
})

test_that("fits and predictions leave a session without a random-number state without one", {
  skip_without_callr()
  res <- callr::r(function() {
    had <- function() exists(".Random.seed", globalenv(), inherits = FALSE)
    x <- matrix(c(1, 0, 2, 1, 0, 1, 3, 1), 4, 2)
    y <- c(1, 0, 1, 1)
    steps <- list(
      fit = function() Velmora::velmora(x, y, passes = 2),
      validated = function() Velmora::velmora(x, y, passes = 3,
                                              validation = list(x = x, y = y),
                                              select = "best"),
      predict = function() predict(Velmora::velmora(x, y, passes = 1), x),
      shuffled = function() Velmora::velmora(x, y, shuffle = TRUE, seed = 2),
      cv = function() Velmora::cv_velmora(x, y, nfolds = 2, seed = 1,
                                          passes = 2))
    options(Velmora.cv_future = FALSE)
    vapply(steps, function(f) {
      f()
      had()
    }, logical(1))
  }, libpath = velmora_lib_paths())
  expect_identical(res, c(fit = FALSE, validated = FALSE, predict = FALSE,
                          shuffled = FALSE, cv = FALSE))
})

test_that("a standardized gaussian fit does not depend on the units of the response", {
  d <- sim_rows(200, 6, "gaussian", seed = 31)
  y <- d$y + 3
  base <- velmora(d$x, y, passes = 5)
  for (s in c(100, 1e4, 1e-3)) {
    f <- velmora(d$x, s * y, passes = 5)
    expect_equal(predict(f, d$x), s * predict(base, d$x), tolerance = 1e-10,
                 info = format(s))
    expect_equal(f$deviance$dev_ratio, base$deviance$dev_ratio,
                 tolerance = 1e-10, info = format(s))
  }
  # without an intercept the response is scaled but not centred
  # (without the intercept, no better than the mean of y + 3)
  f0 <- without_null_model_warning(velmora(d$x, 50 * y, intercept = FALSE, passes = 5))
  b0 <- without_null_model_warning(velmora(d$x, y, intercept = FALSE, passes = 5))
  expect_equal(predict(f0, d$x), 50 * predict(b0, d$x), tolerance = 1e-10)
  # unstandardized fits keep the response as it is
  # (unscaled, they are worse than the intercept-only model, as the warning says)
  u <- without_null_model_warning(velmora(d$x, 100 * y, passes = 5, standardize = FALSE))
  expect_false(isTRUE(all.equal(predict(u, d$x), 100 * predict(
    without_null_model_warning(velmora(d$x, y, passes = 5, standardize = FALSE)), d$x))))
})

test_that("the fitted weights, made from the non-zero ones, are those of the whole vector unscaled", {
  ns <- asNamespace("Velmora")
  set.seed(11)
  nr <- 40L
  w <- stats::rnorm(nr)
  w[sample(nr, 25L)] <- 0
  centre <- ifelse(stats::runif(nr) < 0.3, stats::rnorm(nr), 0)
  centre[1L] <- 0
  scaling <- list(centre = centre, scale = stats::runif(nr, 0.5, 3))
  w_nan <- w
  w_nan[c(3L, 7L)] <- c(NaN, NA)
  w_zero_icpt <- w
  w_zero_icpt[1L] <- 0
  design <- list(intercept = TRUE, nfeatures = nr - 1L, rows = NULL)
  kept <- list(intercept = TRUE, nfeatures = 500L, rows = sort(sample(500L, nr - 1L)))
  no_icpt <- list(intercept = FALSE, nfeatures = nr, rows = NULL)
  odd_scaling <- scaling
  odd_scaling$scale[5L] <- 0
  cases <- list(
    scaled = list(w, 1, scaling, design, 0),
    response_scaled = list(w, 2.5, scaling, design, -1.25),
    not_numbers = list(w_nan, 1, scaling, design, 0),
    zero_intercept = list(w_zero_icpt, 1, scaling, design, 0.5),
    unscaled = list(w, 1, NULL, design, 3),
    features_left_out = list(w, 1.5, scaling, kept, 0.25),
    no_intercept = list(w, 1, scaling, no_icpt, 0),
    zero_divisor = list(w, 1, odd_scaling, design, 0),
    all_zero = list(double(nr), 1, scaling, design, 0))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    ref <- ns$sparse_weights(ns$unscale_weights(a[[1]] * a[[2]], a[[3]],
                                                a[[4]]$intercept, a[[5]]),
                             a[[4]])
    expect_identical(do.call(ns$fitted_weights, a), ref, info = nm)
  }
})

test_that("the binomial deviance of 0/1 responses is that of the unit deviances, to the bit", {
  ns <- asNamespace("Velmora")
  set.seed(12)
  mk <- function(n, p = stats::runif(n), y = stats::rbinom(n, 1, 0.3)) {
    list(p = p, y = as.double(y))
  }
  extremes <- c(0, 1, 1e-300, 1 - 1e-17, 0.5, 1e-15, 1 - 1e-15)
  cases <- list(
    one_block = mk(500),
    several_blocks = mk(3 * 65536 + 17),
    all_events = mk(70000, y = rep(1, 70000)),
    no_events = mk(100, y = rep(0, 100)),
    clamped = mk(14, p = rep(extremes, 2), y = rep(0:1, each = 7)))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    expect_identical(ns$binary_deviance_by_blocks(a$p, a$y),
                     ns$mean_by_blocks(ns$metric_deviance_binomial, a$p, a$y),
                     info = nm)
  }
})
