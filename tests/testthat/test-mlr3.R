# The mlr3 learners "classif.velmora" and "regr.velmora": registration
# whichever package loads first, fits and predictions equal to those of
# velmora() itself, the parameter set, hashed tasks, validation, mlr3's own
# conformance checks and a benchmark() against glmnet's learner.

skip_if_not_installed("mlr3")
skip_if_not_installed("paradox")

# mlr3 logs every resampling iteration: only its warnings are shown here.
# Returns the threshold to set back.
quiet_mlr3 <- function() {
  logger <- lgr::get_logger("mlr3")
  old <- logger$threshold
  logger$set_threshold("warn")
  old
}

mlr3_frame <- function(n = 200, classes = 2, seed = 21) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("f", 1:4)))
  eta <- x %*% matrix(rnorm(4 * classes, sd = 1.5), 4, classes)
  cls <- factor(c("lo", "mid", "hi")[seq_len(classes)][max.col(eta + rnorm(n * classes))],
                levels = c("lo", "mid", "hi")[seq_len(classes)])
  data.frame(x, class = cls, y = as.vector(x %*% c(1, -1, 0.5, 0)) + rnorm(n),
             count = rpois(n, exp(0.5 * x[, 1])))
}

test_that("the learners are registered whether mlr3 loads before or after", {
  skip_if_not_installed("callr")
  keys <- function(mlr3_first) {
    callr::r(function(mlr3_first) {
      if (mlr3_first) loadNamespace("mlr3")
      loadNamespace("Velmora")
      if (!mlr3_first) loadNamespace("mlr3")
      keys <- c("classif.velmora", "regr.velmora")
      vapply(keys, function(k) class(mlr3::lrn(k))[1L], "")
    }, list(mlr3_first), libpath = .libPaths())
  }
  want <- c(classif.velmora = "LearnerClassifVelmora",
            regr.velmora = "LearnerRegrVelmora")
  for (first in c(TRUE, FALSE)) {
    expect_identical(keys(first), want, info = paste("mlr3 first:", first))
  }
  loadNamespace("mlr3")
  expect_false(Velmora:::register_mlr3_learners())
})

test_that("training and prediction equal velmora() with the same settings", {
  d <- mlr3_frame(n = 300, classes = 3)
  feats <- paste0("f", 1:4)
  x <- as.matrix(d[feats])
  two <- droplevels(d[d$class != "hi", ])
  cases <- list(
    list(name = "binomial", key = "classif.velmora", data = two[c(feats, "class")],
         target = "class", family = "binomial", params = list(passes = 4)),
    list(name = "multinomial", key = "classif.velmora",
         data = d[c(feats, "class")], target = "class", family = "multinomial",
         params = list(alpha = 0.3, l1 = 0.5)),
    list(name = "gaussian", key = "regr.velmora", data = d[c(feats, "y")],
         target = "y", family = "gaussian", params = list(beta = 2)),
    list(name = "poisson", key = "regr.velmora", data = d[c(feats, "count")],
         target = "count", family = "poisson",
         params = list(family = "poisson", passes = 3)))
  for (case in cases) {
    info <- case$name
    task <- if (startsWith(case$key, "classif")) {
      mlr3::as_task_classif(case$data, target = case$target)
    } else {
      mlr3::as_task_regr(case$data, target = case$target)
    }
    learner <- do.call(mlr3::lrn, c(list(case$key), case$params))
    if (startsWith(case$key, "classif")) learner$predict_type <- "prob"
    learner$train(task, row_ids = 1:120)
    settings <- case$params[names(case$params) != "family"]
    direct <- do.call(velmora, c(list(as.matrix(case$data[1:120, feats]),
                                      case$data[1:120, case$target],
                                      family = case$family), settings))
    expect_identical(coef(learner$model), coef(direct), info = info)
    pred <- learner$predict(task, row_ids = 121:150)
    new <- as.matrix(case$data[121:150, feats])
    if (case$family == "gaussian" || case$family == "poisson") {
      expect_identical(pred$response, unname(predict(direct, new)), info = info)
      next
    }
    prob <- pred$prob
    expect_equal(unname(rowSums(prob)), rep(1, 30), tolerance = 1e-12,
                 info = info)
    want <- predict(direct, new)
    if (case$family == "binomial") {
      expect_identical(colnames(prob), levels(two$class), info = info)
      expect_identical(unname(prob[, "mid"]), unname(want), info = info)
    } else {
      expect_identical(colnames(prob), levels(d$class), info = info)
      expect_identical(unname(prob), unname(unclass(want)), info = info)
    }
    expect_identical(as.character(pred$response),
                     as.character(predict(direct, new, type = "class")),
                     info = info)
  }
})

test_that("the parameter set covers velmora()'s settings and reaches the fit", {
  fit_args <- setdiff(c(names(formals(velmora.default)), "hash_bits",
                        "hash_seed"),
                      c("x", "y", "family", "validation", "verbose", "..."))
  for (key in c("classif.velmora", "regr.velmora")) {
    ids <- mlr3::lrn(key)$param_set$ids()
    want <- if (key == "regr.velmora") {
      c(setdiff(fit_args, "calibrate"), "family")  # for multinomial fits only
    } else fit_args
    expect_setequal(ids, want)
    # the defaults are velmora()'s
    defaults <- mlr3::lrn(key)$param_set$default
    expect_identical(defaults$alpha, formals(velmora.default)$alpha, info = key)
    expect_identical(defaults$passes, 10L, info = key)
    expect_identical(defaults$hash_seed, 0L, info = key)
  }
  d <- mlr3_frame()
  task <- mlr3::as_task_regr(d[c(paste0("f", 1:4), "y")], target = "y")
  params <- list(alpha = 0.05, beta = 0.5, l1 = 0, l2 = 3, passes = 7L,
                 intercept = FALSE, standardize = FALSE, shuffle = TRUE,
                 seed = 99L, metric = "mae")
  learner <- do.call(mlr3::lrn, c(list("regr.velmora"), params))
  learner$train(task)
  direct <- do.call(velmora, c(list(as.matrix(d[paste0("f", 1:4)]), d$y),
                               params))
  expect_identical(coef(learner$model), coef(direct))
  expect_identical(learner$model$params, direct$params)
  expect_false(learner$model$intercept)
  expect_identical(learner$model$metric, "mae")
  # velmora()'s own checks stand: mlr3 reports them as they are
  bad <- mlr3::lrn("regr.velmora", alpha = 0)
  err <- tryCatch(bad$train(task), error = function(e) e)
  expect_match(conditionMessage(err), "`alpha` must be", fixed = TRUE)
})

test_that("a task with factors is fitted from the data frame, hashed with hash_bits", {
  set.seed(6)
  lev <- sprintf("id%05d", 1:5000)
  n <- 400
  site <- factor(sample(lev[1:80], n, replace = TRUE), levels = lev)
  effect <- stats::setNames(rnorm(80, sd = 2), lev[1:80])
  d <- data.frame(site = site, num = rnorm(n), flag = runif(n) < 0.5)
  d$class <- factor(ifelse(runif(n) < plogis(effect[as.character(site)] +
                                              d$num), "b", "a"))
  task <- mlr3::as_task_classif(d, target = "class")
  cases <- list(list(hash = 9L, seed = 4L), list(hash = NULL, seed = NULL))
  for (case in cases) {
    info <- paste("hash_bits", format(case$hash))
    learner <- mlr3::lrn("classif.velmora", predict_type = "prob",
                         passes = 3)
    learner$param_set$values$hash_bits <- case$hash
    learner$param_set$values$hash_seed <- case$seed
    learner$train(task, row_ids = 1:300)
    # the features in the task's order
    args <- list(stats::reformulate(task$feature_names, "class"),
                 data = d[1:300, ],
                 family = "binomial", passes = 3, hash_bits = case$hash,
                 hash_seed = case$seed)
    direct <- do.call(velmora, args[!vapply(args, is.null, logical(1))])
    expect_identical(unname(weight_vector(learner$model)),
                     unname(weight_vector(direct)), info = info)
    expect_identical(learner$model$nfeatures, direct$nfeatures, info = info)
    pred <- learner$predict(task, row_ids = 301:400)
    expect_identical(unname(pred$prob[, "b"]),
                     unname(predict(direct, d[301:400, ])), info = info)
  }
  # 2^9 buckets in place of a column for each of 4999 levels
  expect_identical(mlr3::lrn("classif.velmora", hash_bits = 9L)$train(task)$model$nfeatures,
                   512L)
  expect_identical(direct$nfeatures, 4999L + 2L)
  # a level that training did not see predicts
  new <- d[1:2, c("site", "num", "flag")]
  new$site <- factor(c("id04999", "id05000"), levels = lev)
  hashed <- mlr3::lrn("classif.velmora", hash_bits = 9L, predict_type = "prob")
  hashed$train(task, row_ids = 1:300)
  expect_true(all(is.finite(hashed$predict_newdata(new)$prob)))
  # hashing needs no factor: a task of numbers is hashed by name
  num <- mlr3::as_task_regr(mlr3_frame()[c("f1", "f2", "y")], target = "y")
  expect_identical(mlr3::lrn("regr.velmora", hash_bits = 4L)$train(num)$model$nfeatures,
                   16L)
})

test_that("validate gives validation data to the fit, for patience and its scores", {
  d <- mlr3_frame(n = 300)
  task <- mlr3::as_task_classif(d[c(paste0("f", 1:4), "class")],
                                target = "class")
  task$internal_valid_task <- 201:300
  learner <- mlr3::lrn("classif.velmora", passes = 40L, patience = 2L,
                       alpha = 0.5, metric = "logloss")
  learner$validate <- "predefined"
  learner$train(task)
  feats <- paste0("f", 1:4)
  direct <- velmora(as.matrix(d[1:200, feats]), d$class[1:200],
                    family = "binomial", passes = 40, patience = 2,
                    alpha = 0.5, metric = "logloss",
                    validation = list(x = as.matrix(d[201:300, feats]),
                                      y = d$class[201:300]))
  expect_identical(coef(learner$model), coef(direct))
  expect_lt(direct$passes_run, 40L)
  expect_identical(learner$internal_valid_scores,
                   list(logloss = direct$history$validation[direct$passes_used]))
  # without validation data there is no score, and patience is refused
  task <- mlr3::as_task_classif(d[c(feats, "class")], target = "class")
  plain <- mlr3::lrn("classif.velmora")$train(task)
  expect_null(plain$internal_valid_scores)
  err <- tryCatch(mlr3::lrn("classif.velmora", patience = 2L)$train(task),
                  error = function(e) e)
  expect_match(conditionMessage(err), "`patience`", fixed = TRUE)
})

test_that("the learners pass mlr3's conformance checks", {
  helpers <- system.file("testthat", c("helper_misc.R", "helper_autotest.R"),
                         package = "mlr3")
  skip_if_not(all(file.exists(helpers)), "mlr3 ships no autotest helpers")
  skip_if_not_installed("mirai")
  old <- quiet_mlr3()
  on.exit(lgr::get_logger("mlr3")$set_threshold(old), add = TRUE)
  # the helpers are written to run within mlr3
  env <- new.env(parent = asNamespace("mlr3"))
  for (f in helpers) sys.source(f, envir = env)
  for (key in c("classif.velmora", "regr.velmora")) {
    result <- env$run_autotest(mlr3::lrn(key))
    expect_true(isTRUE(result), info = paste(key, result$error))
  }
})

test_that("benchmark() against cv_glmnet runs with resampling", {
  skip_if_not_installed("mlr3learners")
  skip_if_not_installed("glmnet")
  old <- quiet_mlr3()
  on.exit(lgr::get_logger("mlr3")$set_threshold(old), add = TRUE)
  requireNamespace("mlr3learners", quietly = TRUE)
  d <- mlr3_frame(n = 300)
  tasks <- list(
    mlr3::as_task_classif(d[c(paste0("f", 1:4), "class")], target = "class",
                          id = "binary"),
    mlr3::as_task_classif(mlr3_frame(n = 300, classes = 3)[c(paste0("f", 1:4),
                                                             "class")],
                          target = "class", id = "three"))
  learners <- list(mlr3::lrn("classif.velmora", predict_type = "prob",
                             alpha = 0.5),
                   mlr3::lrn("classif.cv_glmnet", predict_type = "prob"))
  set.seed(3)
  design <- mlr3::benchmark_grid(tasks, learners, mlr3::rsmp("cv", folds = 3))
  bmr <- mlr3::benchmark(design)
  scores <- bmr$score(mlr3::msrs(c("classif.ce", "classif.logloss")))
  expect_identical(nrow(scores), 2L * 2L * 3L)
  expect_true(all(is.finite(scores$classif.logloss)))
  agg <- bmr$aggregate(mlr3::msrs(c("classif.ce", "classif.logloss")),
                       conditions = TRUE)
  expect_identical(sum(agg$errors), 0L)
  expect_setequal(agg$learner_id, c("classif.velmora", "classif.cv_glmnet"))
  # both learn the linear signal: far below the error of guessing
  expect_true(all(agg$classif.ce < 0.3))
  # on the same folds: each task's resampling is shared by both learners
  rr <- bmr$resample_results$resample_result
  expect_identical(rr[[1]]$resampling$instance, rr[[2]]$resampling$instance)
})
