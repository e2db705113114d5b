# cv_velmora(): every form of x, the formula method, custom metrics and the
# refusals of its arguments.

test_that("every x form of velmora() gives the same cross-validation", {
  d <- cv_problem(n = 150, p = 6)
  forms <- list(
    dense = as.matrix(d$x),
    row_compressed = methods::as(d$x, "RsparseMatrix"),
    triplet = methods::as(d$x, "TsparseMatrix"))
  ref <- cv_velmora(d$x, d$y, passes = 3, nfolds = 3, seed = 2, beta = 2,
                    grid = data.frame(l2 = c(0, 3)))
  for (form in names(forms)) {
    cv <- cv_velmora(forms[[form]], d$y, passes = 3, nfolds = 3, seed = 2,
                     beta = 2, grid = data.frame(l2 = c(0, 3)))
    expect_identical(cv$cvraw, ref$cvraw, info = form)
    expect_identical(weight_vector(cv$fit), weight_vector(ref$fit), info = form)
  }
  # A setting given as an argument holds for every grid row.
  expect_identical(unique(ref$table$beta), 2)
  expect_identical(ref$grid$l2, c(0, 3))
  # Without an intercept the folds and the final fit have none.
  none <- cv_velmora(d$x, d$y, passes = 3, nfolds = 3, seed = 2,
                     intercept = FALSE)
  expect_false(none$fit$intercept)
  expect_identical(weight_vector(none$fit),
                   weight_vector(velmora(d$x, d$y, passes = none$passes_min,
                                         intercept = FALSE)))
  expect_false(identical(none$cvraw,
                         cv_velmora(d$x, d$y, passes = 3, nfolds = 3,
                                    seed = 2)$cvraw))
})

test_that("the formula method cross-validates the features of the fit", {
  rows <- with_seed(6, sample(nrow(mushroom), 1500))
  train <- mushroom[rows, c("class", "odor", "gill_size", "stalk_root")]
  cv <- cv_velmora(class ~ odor + gill_size, data = train,
                   family = "binomial", passes = 3, nfolds = 3, seed = 2)
  direct <- velmora(class ~ odor + gill_size, data = train,
                    family = "binomial", passes = cv$passes_min)
  expect_identical(weight_vector(cv$fit), weight_vector(direct))
  expect_identical(cv$fit$xlevels, direct$xlevels)
  test <- mushroom[-rows, ][1:20, ]
  expect_identical(predict(cv, test, type = "class"),
                   predict(direct, test, type = "class"))
  # Fold 1 against a fit on the other folds of the same model matrix.
  k1 <- cv$foldid == 1
  fold <- velmora(class ~ odor + gill_size, data = train[!k1, ],
                  family = "binomial", passes = 3,
                  validation = train[k1, ])
  # Levels absent from the training folds keep weight zero: the curve is
  # the same as with the full model matrix.
  expect_equal(cv$cvraw[, 1, 1], fold$history$validation, tolerance = 1e-12)
  expect_identical(weight_vector(eval(cv$fit$call)), weight_vector(cv$fit))

  # na.action reaches both the folds and the final fit.
  holes <- train
  holes$odor[1:10] <- NA
  omit <- cv_velmora(class ~ odor, data = holes, family = "binomial",
                     passes = 2, nfolds = 3, seed = 2, na.action = na.omit)
  expect_identical(omit$nobs, 1490L)
  expect_identical(omit$fit$nobs, 1490L)
})

test_that("a custom metric and its direction are used", {
  d <- cv_problem(family = "binomial")
  accuracy <- velmora_metric(function(p, y) mean((p > 0.5) == (y > 0.5)),
                             name = "accuracy", maximize = TRUE)
  cv <- cv_velmora(d$x, d$y, family = "binomial", metric = accuracy,
                   passes = 4, nfolds = 3, seed = 1)
  expect_identical(cv$metric, "accuracy")
  expect_true(cv$maximize)
  expect_identical(cv$passes_min, which(cv$cvm == max(cv$cvm))[1])
  plain <- cv_velmora(d$x, d$y, family = "binomial", passes = 4, nfolds = 3,
                      seed = 1, metric = function(p, y) mean(abs(p - y)))
  expect_false(plain$maximize)
  expect_identical(plain$cvraw,
                   cv_velmora(d$x, d$y, family = "binomial", passes = 4,
                              nfolds = 3, seed = 1, metric = "mae")$cvraw)
})

test_that("bad arguments are refused with classed errors", {
  d <- cv_problem(n = 50)
  cases <- list(
    list(args = list(nfolds = 1), msg = "`nfolds` must be a single whole number >= 2, not 1."),
    list(args = list(nfolds = 51), msg = "`nfolds` must be at most the number of samples, 50, not 51."),
    list(args = list(foldid = 1:10), msg = "`foldid` must have one value per sample: 10 values for 50 samples."),
    list(args = list(foldid = rep(1, 50)), msg = "`foldid` must give at least two folds, not 1."),
    list(args = list(foldid = rep(c(1.5, 2), 25)), msg = "`foldid` must be a vector of whole numbers"),
    list(args = list(foldid = c(NA, rep(1:2, length.out = 49))), msg = "`foldid` can't contain missing values (1 found, first at position 1): give the fold of every sample."),
    list(args = list(foldid = factor(c(rep("a", 25), NA, rep("b", 24)))), msg = "`foldid` can't contain missing values (1 found, first at position 26): give the fold of every sample."),
    list(args = list(foldid = "a"), msg = "`foldid` must be a vector of whole numbers (or a factor) giving the fold of every sample, not \"a\"."),
    list(args = list(foldid = as.integer(c(1, 2, 3))), msg = "`foldid` must have one value per sample: 3 values for 50 samples."),
    list(args = list(grid = list(alpha = 1)), msg = "`grid` must be a data frame with some of the columns alpha, beta, l1 and l2, not a list of length 1."),
    list(args = list(grid = data.frame(passes = 3)), msg = "`grid` can only have the columns alpha, beta, l1 and l2, not \"passes\": every number of passes up to `passes` is scored."),
    list(args = list(grid = data.frame(alpha = 1), alpha = 2), msg = "`alpha` is given both as an argument and as a column of `grid`: give it in one place."),
    list(args = list(grid = data.frame(alpha = c(1, 0))), msg = "`grid$alpha[2]` must be a single finite number > 0, not 0."),
    list(args = list(grid = data.frame(l2 = -1)), msg = "`grid$l2[1]` must be a single finite number >= 0, not -1."),
    list(args = list(grid = data.frame(alpha = numeric())), msg = "`grid` must have at least one row"),
    list(args = list(validation = list(x = d$x, y = d$y)), msg = "`validation` can't be used by `cv_velmora()`"),
    list(args = list(patience = 2), msg = "`patience` can't be used by `cv_velmora()`"),
    list(args = list(select = "best"), msg = "`select` can't be used by `cv_velmora()`"),
    list(args = list(lambda = 0.1), msg = "`cv_velmora()` has no argument `lambda`."),
    list(args = list(nfold = 3), msg = "Did you mean `nfolds`?"),
    list(args = list(alpha = 0), msg = "`alpha` must be a single finite number > 0, not 0."),
    list(args = list(passes = 0), msg = "`passes` must be a single whole number >= 1, not 0."),
    list(args = list(seed = 1.5), msg = "`seed` must be a single whole number"),
    list(args = list(metric = "auc"), msg = "`metric` \"auc\" needs the binomial family, not \"gaussian\"."),
    list(args = list(family = "gamma"), msg = "`family` must be one of"))
  for (case in cases) {
    err <- tryCatch(do.call(cv_velmora, c(list(d$x, d$y), case$args)),
                    error = function(e) e)
    expect_s3_class(err, "velmora_error")
    expect_match(conditionMessage(err), case$msg, fixed = TRUE,
                 info = case$msg)
  }
  expect_error(cv_velmora(d$x), "`y` is missing", class = "velmora_error")
  expect_error(cv_velmora(d$x, d$y[-1]), "one value per row",
               class = "velmora_error")
  expect_error(cv_velmora(class ~ odor, data = mushroom, intercept = FALSE),
               "formula decides", class = "velmora_error")
  expect_error(cv_velmora(class ~ odor), "`data` is missing",
               class = "velmora_error")
})

test_that("a formula's folds cross-validate the design of the returned fit, unused levels kept", {
  df <- sim_frame(90, seed = 4)
  # an unused first level: dropping it would move the baseline to "a"
  df$g <- factor(df$g, levels = c("0", "a", "b", "c"))
  foldid <- rep_len(1:3, 90)
  cv <- cv_velmora(y ~ g + z, data = df, family = "binomial", passes = 3,
                   foldid = foldid)
  x <- Matrix::sparse.model.matrix(~ g + z, df)[, -1L]
  expect_identical(colnames(x), c("ga", "gb", "gc", "z"))
  by_matrix <- cv_velmora(x, df$y, family = "binomial", passes = 3,
                          foldid = foldid)
  expect_identical(cv$cvraw, by_matrix$cvraw)
  expect_identical(rownames(coef(cv$fit)), c("(Intercept)", colnames(x)))
  expect_identical(unname(as.vector(coef(cv$fit))),
                   unname(as.vector(coef(by_matrix$fit))))
})
