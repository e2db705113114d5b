# The parsnip engine "velmora": registration whichever package loads first,
# the mapping of penalty and mixture, engine arguments, sparse x, and
# predictions equal to those of velmora() itself.

skip_if_not_installed("parsnip")

parsnip_data <- function(n = 300, p = 6, seed = 31) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, density = 0.4)
  colnames(x) <- paste0("f", seq_len(p))
  eta <- as.vector(x %*% rnorm(p))
  list(x = x, gaussian = eta + rnorm(n, sd = 0.3),
       poisson = rpois(n, exp(eta / 2)),
       binomial = factor(ifelse(runif(n) < plogis(eta), "yes", "no"),
                         levels = c("no", "yes")))
}

test_that("the engine is registered whether parsnip loads before or after", {
  skip_if_not_installed("callr")
  engines <- function(parsnip_first) {
    callr::r(function(parsnip_first) {
      if (parsnip_first) loadNamespace("parsnip")
      loadNamespace("Velmora")
      if (!parsnip_first) loadNamespace("parsnip")
      env <- parsnip::get_model_env()
      vapply(c("linear_reg", "logistic_reg", "poisson_reg"), function(m) {
        e <- env[[m]]
        paste(e$mode[e$engine == "velmora"], collapse = ",")
      }, "")
    }, list(parsnip_first), libpath = .libPaths())
  }
  want <- c(linear_reg = "regression", logistic_reg = "classification",
            poisson_reg = "regression")
  for (first in c(TRUE, FALSE)) {
    expect_identical(engines(first), want, info = paste("parsnip first:", first))
  }
  # Registering again changes nothing and raises nothing.
  loadNamespace("parsnip")
  expect_false(Velmora:::register_parsnip_engine())
})

test_that("fits and predictions equal velmora() with the mapped penalties", {
  d <- parsnip_data()
  cases <- list(
    list(spec = parsnip::linear_reg(penalty = 0.4, mixture = 0.25),
         family = "gaussian", y = d$gaussian, l1 = 0.1, l2 = 0.3,
         engine = list(alpha = 0.2), type = "numeric"),
    list(spec = parsnip::logistic_reg(penalty = 2, mixture = 1),
         family = "binomial", y = d$binomial, l1 = 2, l2 = 0,
         engine = list(alpha = 0.3, beta = 2, passes = 4), type = "prob"),
    list(spec = parsnip::poisson_reg(penalty = 1, mixture = 0),
         family = "poisson", y = d$poisson, l1 = 0, l2 = 1,
         engine = list(passes = 3), type = "numeric"),
    # Unset penalty and mixture: Velmora's own defaults.
    list(spec = parsnip::linear_reg(), family = "gaussian", y = d$gaussian,
         l1 = 1, l2 = 1, engine = list(), type = "numeric"),
    list(spec = parsnip::linear_reg(mixture = 0.75), family = "gaussian",
         y = d$gaussian, l1 = 1.5, l2 = 0.5, engine = list(),
         type = "numeric"))
  rec <- new.env()
  suppressMessages(
    trace("velmora.default", where = asNamespace("Velmora"),
          print = FALSE,
          tracer = bquote(assign("x_class", class(x), envir = .(rec)))))
  on.exit(suppressMessages(
    untrace("velmora.default", where = asNamespace("Velmora"))),
    add = TRUE)
  for (case in cases) {
    info <- case$family
    spec <- do.call(parsnip::set_engine, c(list(case$spec, "velmora"),
                                           case$engine))
    pfit <- parsnip::fit_xy(spec, x = d$x, y = case$y)
    # The sparse matrix reaches the fit as it is.
    expect_identical(rec$x_class, class(d$x), info = info)
    direct <- do.call(velmora, c(list(d$x, case$y, family = case$family,
                                      l1 = case$l1, l2 = case$l2),
                                 case$engine))
    expect_equal(pfit$fit$params[c("l1", "l2")],
                 list(l1 = case$l1, l2 = case$l2), info = info)
    expect_identical(weight_vector(pfit$fit), weight_vector(direct), info = info)
    new <- d$x[1:9, ]
    if (case$type == "prob") {
      p <- predict(pfit, new, type = "prob")
      expect_identical(names(p), c(".pred_no", ".pred_yes"), info = info)
      expect_identical(p$.pred_yes, unname(predict(direct, new)), info = info)
      expect_equal(p$.pred_no + p$.pred_yes, rep(1, 9), info = info)
      cls <- predict(pfit, new, type = "class")
      expect_identical(cls$.pred_class,
                       unname(predict(direct, new, type = "class")),
                       info = info)
    } else {
      expect_identical(predict(pfit, new)$.pred,
                       unname(predict(direct, new)), info = info)
    }
    expect_identical(predict(pfit, new, type = "raw"),
                     predict(direct, new), info = info)
  }
})

test_that("a formula fit codes factors and predicts new data frames", {
  set.seed(8)
  rows <- sample(nrow(mushroom), 1500)
  train <- mushroom[rows, ]
  test <- mushroom[-rows, ][1:30, ]
  spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.5,
                                                    mixture = 0.5),
                              "velmora", passes = 3)
  pfit <- parsnip::fit(spec, class ~ odor + gill_size, data = train)
  direct <- velmora(class ~ odor + gill_size, data = train,
                    family = "binomial", passes = 3, l1 = 0.25, l2 = 0.25)
  expect_identical(unname(weight_vector(pfit$fit)),
                   unname(weight_vector(direct)))
  expect_identical(names(weight_vector(pfit$fit)),
                   names(weight_vector(direct)))
  expect_identical(predict(pfit, test, type = "prob")$.pred_poisonous,
                   unname(predict(direct, test)))
  expect_identical(levels(predict(pfit, test)$.pred_class),
                   levels(mushroom$class))
  skip_if_not_installed("generics")
  expect_identical(generics::tidy(pfit), generics::tidy(direct))
})

test_that("a formula with interactions is refused, not fitted without them", {
  spec <- parsnip::set_engine(parsnip::logistic_reg(), "velmora", passes = 1)
  small <- mushroom[1:200, c("class", "odor", "gill_size")]
  for (f in list(class ~ odor * gill_size, class ~ odor + odor:gill_size,
                 class ~ .^2)) {
    err <- tryCatch(parsnip::fit(spec, f, data = small),
                    error = function(e) e)
    expect_s3_class(err, "velmora_error")
    expect_match(conditionMessage(err),
                 "^`formula` has interactions \\(\"[^\"]+:[^\"]+\"",
                 info = deparse(f))
  }
  # main effects, transforms and `.` alone fit as before
  d <- data.frame(y = rnorm(60), a = runif(60, 1, 2), b = rnorm(60))
  lin <- parsnip::set_engine(parsnip::linear_reg(), "velmora", passes = 1)
  expect_s3_class(parsnip::fit(lin, y ~ log(a) + b, data = d)$fit, "velmora")
  expect_s3_class(parsnip::fit(lin, y ~ ., data = d)$fit, "velmora")
})

test_that("conflicting or bad penalties are refused", {
  d <- parsnip_data(n = 40)
  cases <- list(
    list(args = list(penalty = 1, l1 = 2),
         msg = "`l1` can't be given with `penalty` or `mixture`"),
    list(args = list(mixture = 0.5, l2 = 2),
         msg = "`l2` can't be given with `penalty` or `mixture`"),
    list(args = list(mixture = 1.5),
         msg = "`mixture` must be a single number between 0 and 1, not 1.5."),
    list(args = list(penalty = -1),
         msg = "`penalty` must be a single finite number >= 0, not -1."),
    list(args = list(lambda = 1), msg = "has no argument `lambda`"))
  for (case in cases) {
    err <- tryCatch(do.call(velmora_parsnip_fit,
                            c(list(d$x, d$gaussian), case$args)),
                    error = function(e) e)
    expect_s3_class(err, "velmora_error")
    expect_match(conditionMessage(err), case$msg, fixed = TRUE,
                 info = case$msg)
  }
  # Without penalty and mixture, l1 and l2 are engine arguments.
  fit <- velmora_parsnip_fit(d$x, d$gaussian, l1 = 0.5, l2 = 0, passes = 2)
  expect_identical(fit$params[c("l1", "l2")], list(l1 = 0.5, l2 = 0))
})

# ---- tuning ------------------------------------------------------------------

test_that("tunable() gives dials parameters with the engine's ranges", {
  skip_if_not_installed("dials")
  skip_if_not_installed("tune")
  spec <- parsnip::set_engine(
    parsnip::logistic_reg(penalty = tune::tune(), mixture = tune::tune()),
    "velmora", alpha = tune::tune(), beta = tune::tune(),
    passes = tune::tune())
  tun <- generics::tunable(spec)
  expect_setequal(tun$name, c("penalty", "mixture", "alpha", "beta", "passes",
                              "hash_bits"))
  spec <- parsnip::set_engine(spec, "velmora", alpha = tune::tune(),
                              beta = tune::tune(), passes = tune::tune(),
                              hash_bits = tune::tune())
  params <- tune::extract_parameter_set_dials(spec)
  want <- list(penalty = c(-2, 2), mixture = c(0, 1), alpha = c(-2, 0.5),
               beta = c(0, 2), passes = c(1, 30), hash_bits = c(10, 22))
  for (name in names(want)) {
    obj <- params$object[[which(params$id == name)]]
    expect_s3_class(obj, "quant_param")
    expect_equal(unlist(dials::range_get(obj, original = FALSE)),
                 c(lower = want[[name]][1], upper = want[[name]][2]),
                 info = name)
  }
  for (name in c("passes", "hash_bits")) {
    expect_identical(params$object[[which(params$id == name)]]$type,
                     "integer", info = name)
  }
  # No argument is a sub-model one for tune (whose grids would then need
  # `passes` tuned); multi_predict() over passes is called directly.
  d <- parsnip_data(n = 60)
  pfit <- parsnip::fit_xy(parsnip::set_engine(parsnip::linear_reg(),
                                              "velmora", passes = 2),
                          x = d$x, y = d$gaussian)
  expect_identical(parsnip::multi_predict_args(pfit), NA_character_)
  # velmora_beta() is a dials parameter of its own.
  expect_identical(dials::value_seq(velmora_beta(range = c(0, 1)), 3),
                   c(0, 0.5, 1))
})

test_that("multi_predict() over passes equals fits with that many passes, from one training run", {
  d <- parsnip_data(n = 250)
  new <- d$x[c(3, 50:58), ]
  cases <- list(
    list(spec = parsnip::linear_reg(penalty = 0.3), y = d$gaussian,
         family = "gaussian", type = "numeric", engine = list(alpha = 0.2)),
    list(spec = parsnip::logistic_reg(penalty = 1, mixture = 0.2),
         y = d$binomial, family = "binomial", type = "prob",
         engine = list(shuffle = TRUE, seed = 11)),
    list(spec = parsnip::logistic_reg(), y = d$binomial, family = "binomial",
         type = "class", engine = list()),
    list(spec = parsnip::poisson_reg(mixture = 1), y = d$poisson,
         family = "poisson", type = "numeric", engine = list(beta = 2)))
  # 5 is beyond the fit's 4 passes, 2 comes twice, and the order is kept.
  passes <- c(4L, 1L, 2L, 5L, 2L)
  for (case in cases) {
    info <- paste(case$family, case$type)
    fit_with <- function(p) {
      spec <- do.call(parsnip::set_engine,
                      c(list(case$spec, "velmora", passes = p), case$engine))
      parsnip::fit_xy(spec, x = d$x, y = case$y)
    }
    pfit <- fit_with(4L)
    runs <- count_calls("velmora.default", asNamespace("Velmora"),
                        parsnip::multi_predict(pfit, new, type = case$type,
                                               passes = passes))
    mp <- runs$value
    expect_identical(runs$n, 1L, info = info)
    expect_identical(nrow(mp), nrow(new), info = info)
    inner <- mp$.pred[[2]]
    expect_identical(inner$passes, passes, info = info)
    for (p in unique(passes)) {
      want <- predict(fit_with(p), new, type = case$type)
      got <- do.call(rbind, lapply(mp$.pred, function(t) t[t$passes == p, ][1, ]))
      got$passes <- NULL
      # The core's predictions on the scaled design against those of the
      # weights on the original scale: equal to rounding.
      expect_equal(got, want, tolerance = 1e-12,
                   info = paste(info, "passes", p))
    }
  }
  # Without passes: the fit's own, as predict().
  pfit <- parsnip::fit_xy(parsnip::set_engine(parsnip::linear_reg(),
                                              "velmora", passes = 3),
                          x = d$x, y = d$gaussian)
  mp <- parsnip::multi_predict(pfit, new)
  expect_equal(vapply(mp$.pred, function(t) t$.pred, 0),
               predict(pfit, new)$.pred, tolerance = 1e-12)
  raw <- parsnip::multi_predict(pfit, new, type = "raw", passes = 2:3)
  expect_identical(colnames(raw), c("2", "3"))
  expect_equal(unname(raw[, "3"]), predict(pfit, new)$.pred, tolerance = 1e-12)
})

test_that("multi_predict() refuses what it can't do", {
  d <- parsnip_data(n = 40)
  spec <- parsnip::set_engine(parsnip::linear_reg(), "velmora", passes = 2)
  pfit <- parsnip::fit_xy(spec, x = d$x, y = d$gaussian)
  lean <- parsnip::fit_xy(parsnip::set_engine(parsnip::linear_reg(),
                                              "velmora", keep_data = FALSE),
                          x = d$x, y = d$gaussian)
  expect_null(lean$fit$training)
  # A lean fit still predicts as usual.
  expect_identical(predict(lean, d$x[1:3, ])$.pred,
                   unname(predict(velmora(d$x, d$gaussian), d$x[1:3, ])))
  cases <- list(
    list(fit = lean, args = list(passes = 2),
         class = "velmora_error_no_training_data",
         msg = "`passes` needs the training data, which this fit left out: fit with `keep_data = TRUE`."),
    list(fit = pfit, args = list(passes = 0),
         msg = "`passes` must be whole numbers >= 1, not 0."),
    list(fit = pfit, args = list(passes = c(1, 2.5)),
         msg = "`passes` must be whole numbers >= 1, not a numeric vector of length 2."),
    list(fit = pfit, args = list(type = "prob"),
         msg = "`type` must be one of \"numeric\", \"raw\", not \"prob\"."),
    list(fit = pfit, args = list(penalty = 1),
         msg = "has no argument `penalty`"))
  for (case in cases) {
    err <- tryCatch(do.call(parsnip::multi_predict,
                            c(list(case$fit, d$x[1:3, ]), case$args)),
                    error = function(e) e)
    expect_s3_class(err, c(case$class, "velmora_error"))
    expect_match(conditionMessage(err), case$msg, fixed = TRUE,
                 info = case$msg)
  }
  expect_error(velmora_parsnip_fit(d$x, d$gaussian, keep_data = NA),
               "`keep_data` must be TRUE or FALSE, not NA.", fixed = TRUE,
               class = "velmora_error")
})

test_that("tune_grid() tunes penalty, mixture, passes and alpha of a workflow, one fit per pass count", {
  for (pkg in c("tune", "workflows", "recipes", "rsample", "yardstick",
                "dials")) {
    skip_if_not_installed(pkg)
  }
  set.seed(8)
  d <- mushroom[sample(nrow(mushroom), 900),
                c("class", "odor", "gill_size", "spore_print_color")]
  rec <- recipes::step_dummy(recipes::recipe(class ~ ., data = d),
                             recipes::all_nominal_predictors())
  spec <- parsnip::set_engine(
    parsnip::logistic_reg(penalty = tune::tune(), mixture = tune::tune()),
    "velmora", passes = tune::tune(), alpha = tune::tune())
  wf <- workflows::add_model(workflows::add_recipe(workflows::workflow(), rec),
                             spec)
  folds <- rsample::vfold_cv(d, v = 3)
  grid <- expand.grid(penalty = c(0.1, 3), mixture = c(0, 1),
                      passes = c(1L, 3L, 6L), alpha = 0.3)
  fits <- new.env()
  fits$passes <- integer()
  suppressMessages(
    trace("velmora_parsnip_fit", where = asNamespace("Velmora"),
          print = FALSE,
          tracer = bquote(assign("passes", c(get("passes", envir = .(fits)),
                                             list(...)$passes),
                                 envir = .(fits)))))
  on.exit(suppressMessages(
    untrace("velmora_parsnip_fit", where = asNamespace("Velmora"))),
    add = TRUE)
  res <- tune::tune_grid(wf, resamples = folds, grid = grid,
                         metrics = yardstick::metric_set(yardstick::mn_log_loss,
                                                         yardstick::roc_auc),
                         control = tune::control_grid(save_pred = TRUE))
  # One fit per fold, setting and pass count.
  expect_identical(sort(fits$passes), rep(c(1L, 3L, 6L), each = 3 * 4))
  expect_identical(nrow(tune::collect_notes(res)), 0L)
  metrics <- tune::collect_metrics(res)
  expect_identical(nrow(metrics), nrow(grid) * 2L)
  expect_setequal(metrics$passes, c(1, 3, 6))
  best <- tune::select_best(res, metric = "mn_log_loss")
  expect_identical(nrow(best), 1L)
  expect_true(all(c("penalty", "mixture", "passes", "alpha") %in% names(best)))
  top <- metrics[metrics$.metric == "mn_log_loss", ]
  expect_identical(best$.config, top$.config[which.min(top$mean)])
  # A pass count that tune reached through multi_predict() predicts as a
  # workflow fitted with that many passes on the same fold.
  one <- grid[grid$passes == 3L, ][2, ]
  split <- folds$splits[[2]]
  fitted <- parsnip::fit(tune::finalize_workflow(wf, one),
                         rsample::analysis(split))
  want <- predict(fitted, rsample::assessment(split), type = "prob")
  preds <- tune::collect_predictions(res, parameters = one)
  preds <- preds[preds$id == folds$id[2], ]
  expect_equal(preds$.pred_poisonous[order(preds$.row)],
               want$.pred_poisonous, tolerance = 1e-12)
  final <- parsnip::fit(tune::finalize_workflow(wf, best), d)
  expect_s3_class(workflows::extract_fit_engine(final), "velmora")
})

test_that("tune_grid() tunes every subset of penalty, mixture and passes", {
  for (pkg in c("tune", "workflows", "rsample", "yardstick", "dials")) {
    skip_if_not_installed(pkg)
  }
  set.seed(5)
  d <- mushroom[sample(nrow(mushroom), 300), c("class", "odor", "gill_size")]
  folds <- rsample::vfold_cv(d, v = 2)
  # tune() written in each spec: parsnip looks for the call, not its value.
  eng <- function(model, ...) parsnip::set_engine(model, "velmora", ...)
  cases <- list(
    penalty = list(spec = eng(parsnip::logistic_reg(penalty = tune::tune(),
                                                    mixture = 1), passes = 3),
                   grid = data.frame(penalty = c(0.1, 1))),
    penalty_mixture = list(
      spec = eng(parsnip::logistic_reg(penalty = tune::tune(),
                                       mixture = tune::tune()), passes = 3),
      grid = expand.grid(penalty = c(0.1, 1), mixture = c(0, 1))),
    penalty_passes = list(
      spec = eng(parsnip::logistic_reg(penalty = tune::tune(), mixture = 1),
                 passes = tune::tune()),
      grid = expand.grid(penalty = c(0.1, 1), passes = c(1L, 3L))),
    all = list(
      spec = eng(parsnip::logistic_reg(penalty = tune::tune(),
                                       mixture = tune::tune()),
                 passes = tune::tune()),
      grid = expand.grid(penalty = 1, mixture = c(0, 1), passes = c(1L, 2L))),
    passes = list(spec = eng(parsnip::logistic_reg(penalty = 1),
                             passes = tune::tune()),
                  grid = data.frame(passes = c(1L, 2L))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    wf <- workflows::add_model(
      workflows::add_formula(workflows::workflow(), class ~ .), cs$spec)
    res <- tune::tune_grid(wf, resamples = folds, grid = cs$grid,
                           metrics = yardstick::metric_set(yardstick::mn_log_loss))
    expect_identical(nrow(tune::collect_notes(res)), 0L, info = nm)
    m <- tune::collect_metrics(res)
    expect_identical(nrow(m), nrow(cs$grid), info = nm)
    expect_true(all(is.finite(m$mean)), info = nm)
  }
})

test_that("fit_xy() takes a sparse matrix to the core as it is", {
  d <- sim_rows(80, 5, "binomial", seed = 6, density = 0.4, coef_sd = 1)
  y <- factor(c("no", "yes")[d$y + 1], levels = c("no", "yes"))
  spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.5,
                                                    mixture = 0.5),
                              "velmora", passes = 3)
  pfit <- parsnip::fit_xy(spec, x = d$x, y = y)
  direct <- velmora(d$x, y, family = "binomial", l1 = 0.25, l2 = 0.25,
                    passes = 3)
  expect_identical(coef(pfit$fit), coef(direct))
  expect_identical(predict(pfit, d$x, type = "prob")$.pred_yes,
                   unname(predict(direct, d$x)))
  expect_identical(predict(pfit, d$x)$.pred_class,
                   unname(predict(direct, d$x, type = "class")))
})

test_that("multinom_reg() fits and predicts as velmora(family = \"multinomial\")", {
  set.seed(32)
  x <- Matrix::rsparsematrix(240, 5, density = 0.5)
  colnames(x) <- paste0("f", 1:5)
  y <- factor(c("lo", "mid", "hi")[max.col(as.matrix(x %*% matrix(rnorm(15), 5)))],
              levels = c("lo", "mid", "hi"))
  spec <- parsnip::set_engine(parsnip::multinom_reg(penalty = 2, mixture = 1),
                              "velmora", passes = 3)
  fit <- parsnip::fit_xy(spec, x = as.matrix(x), y = y)
  ref <- velmora(as.matrix(x), y, family = "multinomial", passes = 3, l1 = 2,
                 l2 = 0)
  expect_identical(as.matrix(coef(fit$fit)), as.matrix(coef(ref)))
  prob <- predict(fit, as.matrix(x[1:6, ]), type = "prob")
  expect_identical(names(prob), c(".pred_lo", ".pred_mid", ".pred_hi"))
  expect_identical(unname(as.matrix(prob)),
                   unname(predict(ref, as.matrix(x[1:6, ]))))
  expect_identical(predict(fit, as.matrix(x[1:6, ]), type = "class")$.pred_class,
                   unname(predict(ref, as.matrix(x[1:6, ]), type = "class")))
})

# ---- hashed features ---------------------------------------------------------

# Samples with a factor of `levels` levels (only `used` of them occur, each
# with its own effect) and a number.
hashed_frame <- function(n = 400, levels = 1e3, used = 60, seed = 4) {
  set.seed(seed)
  lev <- sprintf("s%06d", seq_len(levels))
  ids <- sample(levels, used)
  effect <- stats::setNames(rnorm(used, sd = 2), lev[ids])
  site <- factor(lev[sample(ids, n, replace = TRUE)], levels = lev)
  num <- rnorm(n)
  eta <- effect[as.character(site)] + num
  data.frame(y = factor(ifelse(runif(n) < plogis(eta), "yes", "no"),
                        levels = c("no", "yes")),
             site = site, num = num)
}

test_that("hash_bits fits from the data frame, with no dummy columns, as velmora() does", {
  d <- hashed_frame()
  train <- d[1:300, ]
  new <- d[301:320, ]
  # a level that training did not see predicts too
  new$site[1] <- setdiff(levels(d$site), as.character(train$site))[1]
  rec <- new.env()
  suppressMessages(
    trace("velmora_parsnip_fit", where = asNamespace("Velmora"),
          print = FALSE,
          tracer = bquote(assign("x", x, envir = .(rec)))))
  on.exit(suppressMessages(
    untrace("velmora_parsnip_fit", where = asNamespace("Velmora"))),
    add = TRUE)
  cases <- list(
    list(engine = list(hash_bits = 9, passes = 3),
         direct = list(hash_bits = 9, passes = 3)),
    list(engine = list(hash_bits = 6, hash_seed = 17, alpha = 0.3),
         direct = list(hash_bits = 6, hash_seed = 17, alpha = 0.3)),
    # without hash_bits the factor is coded by velmora(), sparse
    list(engine = list(passes = 2), direct = list(passes = 2)))
  spec <- parsnip::logistic_reg(penalty = 1, mixture = 0.5)
  for (case in cases) {
    info <- paste(names(case$engine), case$engine, collapse = " ")
    pfit <- parsnip::fit(do.call(parsnip::set_engine,
                                 c(list(spec, "velmora"), case$engine)),
                         y ~ site + num, data = train)
    expect_identical(names(rec$x), c("site", "num"), info = info)
    expect_true(is.factor(rec$x$site), info = info)
    direct <- do.call(velmora, c(list(y ~ site + num, data = train,
                                      family = "binomial", l1 = 0.5,
                                      l2 = 0.5), case$direct))
    expect_identical(weight_vector(pfit$fit), weight_vector(direct),
                     info = info)
    expect_identical(pfit$fit$nfeatures, direct$nfeatures, info = info)
    # parsnip refuses levels it did not see in a formula fit; fit_xy() on
    # the variables passes them on
    xy <- parsnip::fit_xy(do.call(parsnip::set_engine,
                                  c(list(spec, "velmora"), case$engine)),
                          x = train[c("site", "num")], y = train$y)
    expect_identical(weight_vector(xy$fit), weight_vector(direct), info = info)
    seen <- new[-1, ]
    expect_identical(predict(pfit, seen, type = "prob")$.pred_yes,
                     unname(predict(direct, seen)), info = info)
    expect_identical(predict(pfit, seen)$.pred_class,
                     unname(predict(direct, seen, type = "class")),
                     info = info)
    if (!is.null(case$engine$hash_bits)) {
      expect_identical(predict(xy, new, type = "prob")$.pred_yes,
                       unname(predict(direct, new)), info = info)
    }
  }
  # (unhashed: a sparse column for every level but the first, and `num`)
  expect_identical(direct$nfeatures, 1000L)
})

test_that("multi_predict() over passes works for fits from a data frame", {
  d <- hashed_frame(n = 200)
  new <- d[150:160, ]
  fit_with <- function(p, ...) {
    spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.5),
                                "velmora", passes = p, ...)
    parsnip::fit(spec, y ~ site + num, data = d[1:149, ])
  }
  for (hash in list(NULL, 8)) {
    info <- paste("hash_bits", format(hash))
    pfit <- fit_with(3L, hash_bits = hash, intercept = FALSE)
    mp <- parsnip::multi_predict(pfit, new, type = "prob", passes = c(3L, 1L))
    for (p in c(1L, 3L)) {
      want <- predict(fit_with(p, hash_bits = hash, intercept = FALSE), new,
                      type = "prob")
      got <- do.call(rbind, lapply(mp$.pred, function(t) t[t$passes == p, ]))
      got$passes <- NULL
      expect_equal(got, want, tolerance = 1e-12, info = paste(info, p))
    }
  }
  expect_false(pfit$fit$intercept)
})

test_that("hash_bits needs a data frame and hash_seed needs hash_bits", {
  d <- parsnip_data(n = 40)
  cases <- list(
    list(x = d$x, args = list(hash_bits = 8),
         msg = "`hash_bits` needs the predictors as a data frame of variables, not a"),
    list(x = as.data.frame(as.matrix(d$x)), args = list(hash_seed = 3),
         msg = "`hash_seed` needs `hash_bits`: give the number of bits of the buckets too."),
    list(x = as.data.frame(as.matrix(d$x)), args = list(hash_bits = 31),
         msg = "`hash_bits` must be a single whole number from 1 to 30"))
  for (case in cases) {
    err <- tryCatch(do.call(velmora_parsnip_fit,
                            c(list(case$x, d$gaussian), case$args)),
                    error = function(e) e)
    expect_s3_class(err, c("velmora_error_hash", "velmora_error"))
    expect_match(conditionMessage(err), case$msg, fixed = TRUE,
                 info = case$msg)
  }
})

test_that("tune_grid() tunes hash_bits of a workflow on a factor of 10^5 levels", {
  for (pkg in c("tune", "workflows", "rsample", "yardstick", "dials")) {
    skip_if_not_installed(pkg)
  }
  d <- hashed_frame(n = 1500, levels = 1e5, used = 150, seed = 12)
  spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 1),
                              "velmora", hash_bits = tune::tune(),
                              passes = 3, alpha = 0.3)
  wf <- workflows::add_model(
    workflows::add_formula(workflows::workflow(), y ~ site + num), spec)
  set.seed(2)
  folds <- rsample::vfold_cv(d, v = 2)
  grid <- data.frame(hash_bits = c(4L, 12L))
  fits <- new.env()
  fits$widths <- integer()
  suppressMessages(
    trace("velmora_parsnip_fit", where = asNamespace("Velmora"),
          print = FALSE, exit = bquote(assign(
            "widths", c(get("widths", envir = .(fits)), ncol(x)),
            envir = .(fits)))))
  on.exit(suppressMessages(
    untrace("velmora_parsnip_fit", where = asNamespace("Velmora"))),
    add = TRUE)
  res <- tune::tune_grid(wf, resamples = folds, grid = grid,
                         metrics = yardstick::metric_set(yardstick::mn_log_loss))
  # the two variables reach the engine: no column per level
  expect_identical(fits$widths, rep(2L, 4))
  expect_identical(nrow(tune::collect_notes(res)), 0L)
  m <- tune::collect_metrics(res)
  expect_identical(sort(m$hash_bits), c(4L, 12L))
  expect_true(all(is.finite(m$mean)))
  # 16 buckets for 150 sites lose most of what sets them apart
  expect_lt(m$mean[m$hash_bits == 12L], m$mean[m$hash_bits == 4L])
  best <- tune::select_best(res, metric = "mn_log_loss")
  final <- parsnip::fit(tune::finalize_workflow(wf, best), d)
  engine <- workflows::extract_fit_engine(final)
  expect_identical(engine$nfeatures, 4096L)
  direct <- velmora(y ~ site + num, data = d, family = "binomial",
                    hash_bits = 12, passes = 3, alpha = 0.3, l1 = 0.5,
                    l2 = 0.5)
  expect_identical(weight_vector(engine), weight_vector(direct))
  expect_identical(predict(final, d[1:5, ], type = "prob")$.pred_yes,
                   unname(predict(direct, d[1:5, ])))
})
