# cv_velmora(): every form of x, the formula method, custom metrics and the
# refusals of its arguments.

test_that("every x form of velmora() gives the same cross-validation", {
  d <- cv_problem(n = 150, p = 6)
  forms <- list(
    dense = as.matrix(d$x),
    row_compressed = methods::as(d$x, "RsparseMatrix"),
    triplet = methods::as(d$x, "TsparseMatrix"))
  # Three passes keep it short; a best at the last pass is not what this
  # checks.
  run <- function(...) {
    suppressMessages(cv_velmora(..., passes = 3, nfolds = 3, seed = 2),
                     classes = "velmora_message_cv_edge")
  }
  ref <- run(d$x, d$y, beta = 2, grid = data.frame(l2 = c(0, 3)))
  for (form in names(forms)) {
    cv <- run(forms[[form]], d$y, beta = 2, grid = data.frame(l2 = c(0, 3)))
    expect_identical(cv$cvraw, ref$cvraw, info = form)
    expect_identical(weight_vector(cv$fit), weight_vector(ref$fit), info = form)
  }
  # A setting given as an argument holds for every grid row.
  expect_identical(unique(ref$table$beta), 2)
  expect_identical(ref$grid$l2, c(0, 3))
  # Without an intercept the folds and the final fit have none.
  none <- run(d$x, d$y, intercept = FALSE)
  expect_false(none$fit$intercept)
  expect_identical(weight_vector(none$fit),
                   weight_vector(velmora(d$x, d$y, passes = none$passes_min,
                                         intercept = FALSE, seed = none$seed,
                                         alpha = none$settings$alpha,
                                         l1 = none$settings$l1)))
  expect_false(identical(none$cvraw, run(d$x, d$y)$cvraw))
})

test_that("the formula method cross-validates the features of the fit", {
  rows <- with_seed(6, sample(nrow(mushroom), 1500))
  train <- mushroom[rows, c("class", "odor", "gill_size", "stalk_root")]
  cv <- suppressMessages(cv_velmora(class ~ odor + gill_size, data = train,
                                    family = "binomial", passes = 3,
                                    nfolds = 3, seed = 2),
                         classes = "velmora_message_cv_edge")
  direct <- velmora(class ~ odor + gill_size, data = train,
                    family = "binomial", passes = cv$passes_min,
                    alpha = cv$settings$alpha, l1 = cv$settings$l1,
                    seed = cv$seed)
  expect_identical(weight_vector(cv$fit), weight_vector(direct))
  expect_identical(cv$fit$xlevels, direct$xlevels)
  test <- mushroom[-rows, ][1:20, ]
  expect_identical(predict(cv, test, type = "class"),
                   predict(direct, test, type = "class"))
  # Fold 1 against a fit on the other folds of the same model matrix.
  k1 <- cv$foldid == 1
  order <- with_seed(cv$seed, sample.int(nrow(train)))
  order <- order[!k1[order]]
  fold <- velmora(class ~ odor + gill_size, data = train[order, ],
                  family = "binomial", passes = 3, alpha = cv$settings$alpha,
                  l1 = cv$settings$l1, validation = train[k1, ],
                  shuffle = FALSE)
  # Levels absent from the training folds keep weight zero: the curve is
  # the same as with the full model matrix.
  expect_equal(cv$cvraw[, 1, cv$best_row], fold$history$validation,
               tolerance = 1e-12)
  expect_identical(weight_vector(eval(cv$fit$call)), weight_vector(cv$fit))

  # na.action reaches both the folds and the final fit.
  holes <- train
  holes$odor[1:10] <- NA
  omit <- suppressMessages(cv_velmora(class ~ odor, data = holes,
                                      family = "binomial", passes = 2,
                                      nfolds = 3, seed = 2,
                                      na.action = na.omit),
                           classes = "velmora_message_cv_edge")
  expect_identical(omit$nobs, 1490L)
  expect_identical(omit$fit$nobs, 1490L)
})

test_that("a custom metric and its direction are used", {
  d <- cv_problem(family = "binomial")
  accuracy <- velmora_metric(function(p, y) mean((p > 0.5) == (y > 0.5)),
                             name = "accuracy", maximize = TRUE)
  run <- function(metric) {
    suppressMessages(cv_velmora(d$x, d$y, family = "binomial", metric = metric,
                                passes = 4, nfolds = 3, seed = 1),
                     classes = "velmora_message_cv_edge")
  }
  cv <- run(accuracy)
  expect_identical(cv$metric, "accuracy")
  expect_true(cv$maximize)
  expect_identical(cv$passes_min, which(cv$cvm == max(cv$cvm))[1])
  plain <- run(function(p, y) mean(abs(p - y)))
  expect_false(plain$maximize)
  expect_identical(plain$cvraw, run("mae")$cvraw)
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

test_that("the top of the penalty path keeps every weight at zero, the next value does not", {
  cases <- list(list(family = "gaussian", passes = 1L),
                list(family = "binomial", passes = 1L),
                list(family = "poisson", passes = 1L),
                list(family = "binomial", passes = 3L),
                list(family = "gaussian", passes = 4L, shuffle = TRUE))
  for (case in cases) {
    info <- paste(case$family, case$passes)
    d <- cv_problem(n = 120, p = 5, family = case$family, seed = 7)
    shuffle <- isTRUE(case$shuffle)
    cv <- suppressMessages(cv_velmora(d$x, d$y, family = case$family,
                                      passes = case$passes, nfolds = 3,
                                      seed = 4, nl1 = 20, shuffle = shuffle),
                           classes = "velmora_message_cv_edge")
    expect_true(cv$path, info = info)
    # Both learning rates search values of one path, each from its top down.
    expect_identical(unique(cv$grid$alpha), c(0.1, 0.3), info = info)
    l1 <- l1_path(cv$l1_top, 20L, 1e-4)
    expect_identical(l1[1], cv$l1_top, info = info)
    expect_equal(l1[20] / l1[1], 1e-4, info = info)
    for (a in c(0.1, 0.3)) {
      mine <- cv$grid$l1[cv$grid$alpha == a]
      expect_identical(mine[1], l1[1], info = info)
      expect_true(all(diff(log(mine)) < 0), info = info)
    }
    fit_at <- function(l1) {
      suppressWarnings(velmora(d$x, d$y, family = case$family,
                               passes = case$passes, alpha = 0.1, l1 = l1,
                               shuffle = shuffle, seed = 4))
    }
    # Every weight of the scaled problem stays 0: the fit is the constant
    # link(0), or the mean of a centred gaussian response.
    top <- weight_vector(fit_at(l1[1]))
    expect_true(all(top[-1] == 0), info = info)
    expect_identical(top[[1]], if (case$family == "gaussian") mean(d$y) else 0,
                     info = info)
    expect_true(any(weight_vector(fit_at(l1[2]))[-1] != 0), info = info)
  }
})

test_that("the path starts at its top itself, where no run waits for a first weight", {
  # exp(log(top)) is an ulp below this top, and the runs of a value below
  # the top do not stop while every fold's metric is that of its first pass
  top <- 2601.0000003996802
  expect_false(identical(exp(log(top)), top))
  expect_identical(l1_path(top, 4L, 1e-4)[1], top)
  d <- cv_problem(n = 120, p = 5, family = "binomial", seed = 7)
  cv <- suppressMessages(cv_velmora(d$x, d$y, family = "binomial", nfolds = 3,
                                    seed = 4, nl1 = 4, passes = 40))
  at_top <- cv$grid$l1 == cv$l1_top
  expect_identical(sum(at_top), 2L)
  ran <- apply(cv$cvraw[, , at_top, drop = FALSE], 3L,
               function(m) max(colSums(!is.na(m))))
  expect_true(all(ran <= 6L))
})

test_that("the path chooses l1 and passes jointly, by min and by 1se", {
  # Three values of l1 (largest first) over three passes.
  tab <- function(cvm, cvsd) {
    data.frame(pass = 1:3, cvm = cvm, cvsd = cvsd)
  }
  cases <- list(
    list(tables = list(tab(c(9, 8, 7), 1), tab(c(6, 5.5, 5.2), 0.5),
                       tab(c(6, 5, 5.1), 0.3)),
         min = c(2L, 3L), se1 = c(3L, 2L), info = "1se at a larger l1"),
    list(tables = list(tab(c(9, 8, 7), 1), tab(c(6, 5, 5), 0),
                       tab(c(6, 5, 5), 0)),
         min = c(2L, 2L), se1 = c(2L, 2L),
         info = "ties go to the larger l1, then the fewer passes"),
    list(tables = list(tab(c(9, 8, NA), 1), tab(c(NA, NA, NA), NA),
                       tab(c(8.5, 8.4, 7.5), NA)),
         min = c(3L, 3L), se1 = c(3L, 3L), info = "missing values"))
  for (case in cases) {
    ch <- cv_choose_path(case$tables, maximize = FALSE)
    expect_identical(c(ch$passes_min, ch$row_min), case$min, info = case$info)
    expect_identical(c(ch$passes_1se, ch$row_1se), case$se1, info = case$info)
  }
  # Larger is better: the choice is that of the negated metric.
  flip <- lapply(cases[[1]]$tables, function(t) transform(t, cvm = -cvm))
  ch <- cv_choose_path(flip, maximize = TRUE)
  expect_identical(c(ch$passes_min, ch$row_min), c(2L, 3L))
  # Two learning rates: the path that reaches the best cvm, its own 1se.
  first <- cases[[1]]$tables
  second <- list(tab(c(9, 8, 7), 1), tab(c(5, 4.9, 4.8), 0.2),
                 tab(c(6, 5, 4.7), 0.3))
  ch <- cv_choose_rates(c(first, second), rep(c(0.1, 0.3), each = 3),
                        maximize = FALSE)
  expect_identical(c(ch$passes_min, ch$row_min), c(3L, 6L))
  expect_identical(c(ch$passes_1se, ch$row_1se), c(1L, 5L))
  # Equal bests: the first rate.
  ch <- cv_choose_rates(c(first, first), rep(c(0.1, 0.3), each = 3),
                        maximize = FALSE)
  expect_identical(ch$row_min, 3L)
  # A rate that diverged everywhere (no metric at all) is passed over.
  none <- rep(list(tab(rep(NA_real_, 3), NA_real_)), 3)
  for (order in list(c(1, 2), c(2, 1))) {
    blocks <- list(first, none)[order]
    ch <- cv_choose_rates(do.call(c, blocks), rep(c(0.1, 0.3), each = 3),
                          maximize = FALSE)
    expect_identical(ch$row_min, if (order[1] == 1) 3L else 6L)
  }
})

test_that("the path's default number of passes follows the number of samples", {
  cases <- data.frame(n = c(1, 100, 20000, 30000, 2e5, 1e7),
                      passes = c(100L, 100L, 100L, 67L, 10L, 10L))
  expect_identical(vapply(cases$n, path_passes, integer(1)), cases$passes)
  opts <- list(family = "gaussian", given = character(), passes = 10L,
               passes_given = FALSE, params = list(alpha = 0.1))
  expect_identical(cv_path_defaults(opts, NULL, 30000)$passes, 67L)
  expect_identical(cv_path_defaults(opts, NULL, 30000)$path_alphas,
                   c(0.1, 0.3))
  opts$passes_given <- TRUE
  expect_identical(cv_path_defaults(opts, NULL, 30000)$passes, 10L)
  # A grid or a given l1: no path, velmora()'s defaults.
  expect_identical(cv_path_defaults(opts, data.frame(l1 = 1), 30000), opts)
})

test_that("the path's choice makes the final fits and is printed", {
  d <- cv_problem(n = 150, p = 6)
  cv <- suppressMessages(cv_velmora(d$x, d$y, passes = 5, nfolds = 3,
                                    seed = 2, nl1 = 6),
                         classes = "velmora_message_cv_edge")
  # Without alpha the path is followed at two learning rates; the one whose
  # path reaches the better metric is chosen, and the fits use it.
  best <- tapply(cv$grid$cvm, cv$grid$alpha, min)
  expect_identical(cv$settings$alpha, as.numeric(names(which.min(best))))
  expect_identical(cv$fit$params$alpha, cv$settings$alpha)
  expect_identical(cv$fit_1se$params$alpha, cv$settings$alpha)
  expect_identical(cv$grid$alpha[cv$row_1se], cv$settings$alpha)
  given <- suppressMessages(cv_velmora(d$x, d$y, passes = 2, nfolds = 3,
                                       seed = 2, nl1 = 3, alpha = 0.05),
                            classes = "velmora_message_cv_edge")
  expect_true(given$path)
  expect_identical(unique(given$grid$alpha), 0.05)
  expect_identical(given$fit$params$alpha, 0.05)
  expect_identical(cv$fit$params$l1, cv$l1_min)
  expect_identical(cv$fit_1se$params$l1, cv$l1_1se)
  expect_identical(cv$fit$passes, cv$passes_min)
  expect_gte(cv$l1_1se, cv$l1_min)
  expect_identical(weight_vector(eval(cv$fit_1se$call)),
                   weight_vector(cv$fit_1se))
  out <- capture.output(print(cv))
  scored <- sum(cv$grid$alpha == cv$settings$alpha)
  expect_true(any(grepl(sprintf("l1 from a path of %d values", scored), out,
                        fixed = TRUE)))
  row_min <- grep("^min ", out, value = TRUE)
  expect_match(row_min, format(signif(cv$l1_min, 4)), fixed = TRUE)
  # Given l1, there is no path, and velmora()'s defaults hold.
  fixed <- suppressMessages(cv_velmora(d$x, d$y, l1 = 1, passes = 3,
                                       nfolds = 3, seed = 2),
                            classes = "velmora_message_cv_edge")
  expect_false(fixed$path)
  expect_identical(fixed$settings$alpha, 0.1)
  expect_identical(fixed$fit_1se$params$l1, 1)
})

test_that("a best value at the edge of the search is reported", {
  d <- cv_problem(n = 150, p = 6)
  cv_edge <- function(...) cv_velmora(d$x, d$y, nfolds = 3, seed = 2, ...)
  msgs <- function(expr) {
    out <- character()
    withCallingHandlers(expr, velmora_message_cv_edge = function(m) {
      out <<- c(out, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    out
  }
  m <- msgs(cv_edge(passes = 2, grid = data.frame(l1 = c(0.01, 1e3, 1e6))))
  expect_match(m, "smallest `l1` of the grid (0.01)", all = FALSE,
               fixed = TRUE)
  expect_match(m, "last one scored, 2: raise `passes`", all = FALSE,
               fixed = TRUE)
  m <- msgs(cv_edge(passes = 2, nl1 = 4, l1_min_ratio = 0.5))
  expect_match(m, "smallest of the path: lower `l1_min_ratio`", all = FALSE,
               fixed = TRUE)
  # An inner choice says nothing; two values are no edge to widen.
  grid <- data.frame(alpha = 0.5, beta = 1, l1 = c(0, 1, 2), l2 = c(1, 1, 2))
  inner <- list(row_min = 2L, passes_min = 3L)
  expect_length(msgs(cv_edge_message(grid, inner, 5L, FALSE, NULL)), 0L)
  expect_length(msgs(cv_edge_message(grid, inner, 5L, TRUE, NULL)), 0L)
  m <- msgs(cv_edge_message(grid, inner, 5L, TRUE, NULL, edge = "bottom"))
  expect_match(m, "smallest of the path", fixed = TRUE)
  # A penalty of 0 can't be widened below; the largest can.
  at_zero <- list(row_min = 1L, passes_min = 3L)
  expect_length(msgs(cv_edge_message(grid, at_zero, 5L, FALSE, NULL)), 0L)
  m <- msgs(cv_edge_message(grid, list(row_min = 3L, passes_min = 3L), 5L,
                            FALSE, NULL))
  expect_length(m, 1L)
  expect_match(m, "has the largest `l1` of the grid (2): widen", fixed = TRUE)
  expect_error(cv_edge(nl1 = 0), class = "velmora_error")
  expect_error(cv_edge(l1_min_ratio = 1), "`l1_min_ratio` must be below 1",
               class = "velmora_error")
})

test_that("verbose reports one progress step per fold, path value and rate, silent by default", {
  skip_if_not_installed("progressr")
  d <- cv_problem(n = 90, p = 4)
  steps <- function(verbose) {
    n <- 0L
    cv <- withCallingHandlers(
      suppressMessages(cv_velmora(d$x, d$y, passes = 2, nfolds = 3, seed = 1,
                                  nl1 = 4, verbose = verbose),
                       classes = "velmora_message_cv_edge"),
      progression = function(c) {
        if (identical(c$type, "update")) n <<- n + 1L
      })
    list(n = n, scored = nrow(cv$grid))
  }
  # The steps are counted here; the handler that would draw them draws
  # nothing.
  old <- options(progressr.enable = TRUE,
                 progressr.handlers = list(progressr::handler_void))
  on.exit(options(old))
  expect_identical(steps(FALSE)$n, 0L)
  on <- steps(TRUE)
  expect_identical(on$n, 3L * on$scored)
})

test_that("a formula's folds cross-validate the design of the returned fit, unused levels kept", {
  df <- sim_frame(90, seed = 4)
  # an unused first level: dropping it would move the baseline to "a"
  df$g <- factor(df$g, levels = c("0", "a", "b", "c"))
  foldid <- rep_len(1:3, 90)
  cv <- suppressMessages(cv_velmora(y ~ g + z, data = df, family = "binomial",
                                    passes = 3, foldid = foldid),
                         classes = "velmora_message_cv_edge")
  x <- Matrix::sparse.model.matrix(~ g + z, df)[, -1L]
  expect_identical(colnames(x), c("ga", "gb", "gc", "z"))
  by_matrix <- suppressMessages(cv_velmora(x, df$y, family = "binomial",
                                           passes = 3, foldid = foldid),
                                classes = "velmora_message_cv_edge")
  expect_identical(cv$cvraw, by_matrix$cvraw)
  expect_identical(rownames(coef(cv$fit)), c("(Intercept)", colnames(x)))
  expect_identical(unname(as.vector(coef(cv$fit))),
                   unname(as.vector(coef(by_matrix$fit))))
})
