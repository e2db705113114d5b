# The checks of single arguments (settings, family, response, unknown
# arguments): the class and the exact message of each refusal, made before
# anything reaches the compiled core. Refusals of data are in
# test-design.R.

test_that("every bad argument is refused with a velmora_error naming it", {
  x <- chk_x
  y <- chk_y
  expect_refusals(list(
    list(quote(velmora(x, y, alpha = 0)),
         "`alpha` must be a single finite number > 0, not 0."),
    list(quote(velmora(x, y, alpha = Inf)),
         "`alpha` must be a single finite number > 0, not Inf."),
    list(quote(velmora(x, y, beta = -1)),
         "`beta` must be a single finite number >= 0, not -1."),
    list(quote(velmora(x, y, l1 = NA)),
         "`l1` must be a single finite number >= 0, not NA."),
    list(quote(velmora(x, y, l2 = "1")),
         "`l2` must be a single finite number >= 0, not \"1\"."),
    list(quote(velmora(x, y, l2 = c(1, 2))),
         "`l2` must be a single finite number >= 0, not a numeric vector of length 2."),
    list(quote(velmora(x, y, passes = 2.5)),
         "`passes` must be a single whole number >= 1, not 2.5."),
    list(quote(velmora(x, y, passes = 0)),
         "`passes` must be a single whole number >= 1, not 0."),
    list(quote(velmora(x, y, passes = NULL)),
         "`passes` must be a single whole number >= 1, not NULL."),
    list(quote(velmora(x, y, intercept = NA)),
         "`intercept` must be TRUE or FALSE, not NA."),
    list(quote(velmora(x, y, verbose = "yes")),
         "`verbose` must be TRUE or FALSE, not \"yes\"."),
    list(quote(velmora(x, y, shuffle = 1)),
         "`shuffle` must be TRUE or FALSE, not 1."),
    list(quote(velmora(x, y, shuffle = TRUE, seed = 1.5)),
         "`seed` must be NULL or a single whole number, not 1.5."),
    list(quote(velmora(x, y, patience = 0, validation = list(x = x, y = y))),
         "`patience` must be NULL or a single whole number >= 1, not 0."),
    list(quote(velmora(x, y, select = "first")),
         "`select` must be one of \"last\", \"best\", not \"first\"."),
    list(quote(velmora(x, y, select = "best")),
         "`select = \"best\"` needs validation data: give `validation`."),
    list(quote(velmora(x, y, patience = 2)),
         "`patience` needs validation data: give `validation`."),
    list(quote(velmora(x, y, family = "Binomial")),
         "`family` must be one of \"gaussian\", \"binomial\", \"poisson\", \"multinomial\", not \"Binomial\"."),
    list(quote(velmora(x, y, family = quasibinomial())),
         "`family` must be gaussian, binomial or poisson, not \"quasibinomial\"."),
    list(quote(velmora(x, y, family = poisson(link = "identity"))),
         "`family` poisson is supported with its canonical link \"log\" only, not \"identity\"."),
    list(quote(velmora(x, y, family = binomial(link = "probit"))),
         "`family` binomial is supported with its canonical link \"logit\" only, not \"probit\"."),
    list(quote(velmora(x, y, metric = "r2")),
         paste0("`metric` must be one of \"auto\", \"deviance\", \"logloss\",",
                " \"auc\", \"class_error\", \"mse\", \"rmse\", \"mae\", or a",
                " function(predicted, actual), not \"r2\".")),
    list(quote(velmora(x, y, metric = "auc")),
         "`metric` \"auc\" needs the binomial family, not \"gaussian\"."),
    list(quote(velmora(x, y[1:3])),
         "`y` must have one value per row of `x`: 3 values for 4 rows."),
    list(quote(velmora(x)),
         "`y` is missing: give the response, one value per row of `x`."),
    list(quote(velmora(x, c(1, NA, 0, 1))),
         "`y` can't contain missing or infinite values (1 found, first at position 2)."),
    list(quote(velmora(x, c(1, 2, 0, 1), family = "binomial")),
         "`y` must hold values between 0 and 1 for the binomial family (1 outside, first 2 at position 2)."),
    list(quote(velmora(x, c(1, -2, 0, 1), family = "poisson")),
         "`y` must hold non-negative counts for the poisson family (1 negative, first -2 at position 2)."),
    list(quote(velmora(x, factor(c("a", "b", "c", "a")), family = "binomial")),
         "`y` must be a factor with two levels, not 3 (\"a\", \"b\", \"c\")."),
    list(quote(velmora(x, factor(c("a", "b", "b", "a")))),
         "`y` must be numeric for the gaussian family, not a factor."),
    list(quote(velmora(x, y > 0, family = "poisson")),
         "`y` must be numeric for the poisson family, not logical."),
    list(quote(velmora(x, c("a", "b", "b", "a"), family = "binomial")),
         "`y` must be numeric, logical or a factor with two levels, not a character vector of length 4."),
    list(quote(velmora(y ~ a, data = transform(chk_df, y = c(1, 2, 3, 4)),
                       family = "binomial")),
         "`y` must hold values between 0 and 1 for the binomial family (3 outside, first 2 at position 2)."),
    list(quote(velmora(log(y + 1) ~ a, data = chk_df, family = "binomial",
                       validation = transform(chk_df, y = c(1, 2, 3, 9)))),
         "`validation$log(y + 1)` must hold values between 0 and 1 for the binomial family (3 outside, first 1.098612 at position 2)."),
    list(quote(velmora(class ~ a, data = data.frame(class = letters[1:4], a = 1:4))),
         "`class` must be numeric, not a character vector of length 4."),
    list(quote(velmora_metric(1)),
         "`fun` must be a function(predicted, actual), not 1."),
    list(quote(velmora_metric(mean, name = 2)),
         "`name` must be a single non-empty string, not 2."),
    list(quote(velmora_metric(mean, maximize = NA)),
         "`maximize` must be TRUE or FALSE, not NA.")
  ))
})

test_that("the checks run before the compiled core is reached", {
  # A bad last argument is reported although the data would also fail in
  # the core (a dense matrix is not a sparse one there): R checks first.
  e <- catch_error(velmora(chk_x, chk_y, verbose = 2))
  expect_s3_class(e, "velmora_error")
  expect_false(inherits(e, "C++Error"))
  # The refused call names the user's function.
  expect_identical(conditionCall(e)[[1]], as.name("velmora"))
  # Settings are checked before the data are converted: a bad `alpha` is
  # reported although `x` is unusable too.
  for (cl in list(quote(velmora(list(1), 1, alpha = -1)),
                  quote(velmora(y ~ nothing, data = chk_df, alpha = -1)))) {
    e <- catch_error(eval(cl))
    expect_identical(conditionMessage(e),
                     "`alpha` must be a single finite number > 0, not -1.")
  }
})

test_that("unknown arguments are refused, never swallowed by `...`", {
  x <- chk_x
  y <- chk_y
  expect_refusals(class = "velmora_error_unknown_argument", list(
    list(quote(velmora(x, y, weights = rep(1, 4))),
         "`velmora()` has no argument `weights`. Velmora fits unweighted models: repeat or drop samples instead."),
    list(quote(velmora(x, y, offset = 1)),
         "`velmora()` has no argument `offset`. Velmora has no offset: every feature gets a fitted, penalised weight, and an offset's coefficient is fixed at 1."),
    list(quote(velmora(x, y, lambda = 0.1)),
         "`velmora()` has no argument `lambda`. The penalties are `l1` and `l2`; `cv_velmora()` chooses `l1` on a penalty path, as `cv.glmnet()` chooses `lambda`."),
    list(quote(velmora(x, y, epochs = 3)),
         "`velmora()` has no argument `epochs`. The number of passes is `passes`."),
    list(quote(velmora(x, y, aplha = 3)),
         "`velmora()` has no argument `aplha`. Did you mean `alpha`?"),
    list(quote(velmora(x, y, l_2 = 3)),
         "`velmora()` has no argument `l_2`. Did you mean `l2`?"),
    list(quote(velmora(x, y, zzz = 3)),
         "`velmora()` has no argument `zzz`."),
    list(quote(velmora(y ~ a, data = chk_df, weights = rep(1, 4))),
         "`velmora()` has no argument `weights`. Velmora fits unweighted models: repeat or drop samples instead."),
    list(quote(velmora(y ~ a, data = chk_df, pases = 2)),
         "`velmora()` has no argument `pases`. Did you mean `passes`?"),
    list(quote(velmora(y ~ a, data = chk_df, intercept = FALSE)),
         "`intercept` can't be set for a formula fit: the formula decides (write `- 1` in it to leave the intercept out)."),
    list(quote(velmora(x, y, "gaussian", 0.5, 1, 1, 1, 10, TRUE, NULL, "auto",
                       "last", NULL, FALSE, NULL, FALSE, TRUE, TRUE, 5)),
         "`velmora()` got 1 unnamed argument that it can't use: name every argument after the data."),
    list(quote(velmora(x, y, "gaussian", 0.5, 1, 1, 1, 10, TRUE, NULL, "auto",
                       "last", NULL, FALSE, NULL, FALSE, TRUE, TRUE, 5, 6)),
         "`velmora()` got 2 unnamed arguments that it can't use: name every argument after the data.")
  ))
})

test_that("the methods refuse unknown arguments too", {
  fit <- velmora(chk_x, chk_y, passes = 1)
  expect_refusals(list(
    list(quote(predict(fit, chk_x, s = 0.1)),
         "`predict()` has no argument `s`. Velmora fits one model, not a regularisation path: there is no `s` to choose."),
    list(quote(predict(fit, chk_x, newdta = chk_x)),
         "`predict()` has no argument `newdta`. Did you mean `newdata`?"),
    list(quote(predict(fit, chk_x, type = "prob")),
         "`type` must be one of \"response\", \"link\", \"class\", not \"prob\"."),
    list(quote(predict(fit, chk_x, type = "class")),
         "`type = \"class\"` needs a binomial model, not gaussian."),
    list(quote(coef(fit, exact = TRUE)), "`coef()` has no argument `exact`."),
    list(quote(coef(fit, sparse = NA)),
         "`sparse` must be TRUE or FALSE, not NA.")
  ))
})

test_that("the formula method takes the settings and defaults of the default method", {
  # The defaults are written in velmora.default() only; the formula method
  # matches `...` as velmora.default() matches its arguments after the data.
  d <- formals(velmora.default)
  given <- settings_from_dots(list(), NULL)
  direct <- fit_settings(lapply(stats::setNames(nm = setting_names),
                                function(a) eval(d[[a]], baseenv())),
                         FALSE, NULL)
  expect_identical(given, direct)
  expect_identical(given$params, list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1))
  expect_identical(given$passes, 10L)
  expect_identical(setdiff(names(d), setting_names),
                   c("x", "y", "intercept", "..."))
  # by position and by partial name, as for velmora.default()
  s <- settings_from_dots(list("binomial", 0.2, pas = 3), NULL)
  expect_identical(s$family, "binomial")
  expect_identical(s$params$alpha, 0.2)
  expect_identical(s$passes, 3L)
  f <- velmora(y ~ a, chk_df, "binomial", passes = 2)
  expect_identical(f$family, "binomial")
  expect_identical(f$params, given$params)
})

test_that("glmnet's arguments get a hint at what Velmora uses instead", {
  x <- chk_x
  y <- chk_y
  fit <- velmora(x, y, passes = 1)
  set.seed(3)
  cvx <- matrix(round(rnorm(60), 2), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
  cv <- suppressMessages(cv_velmora(cvx, rowSums(cvx), passes = 2, nfolds = 2,
                                    seed = 1),
                         classes = "velmora_message_cv_edge")
  no_s <- " Velmora fits one model, not a regularisation path: there is no `s` to choose."
  cv_s <- " A cross-validation's fit is chosen with `passes`: `passes = \"min\"` (as glmnet's \"lambda.min\") or `passes = \"1se\"` (\"lambda.1se\")."
  expect_refusals(class = "velmora_error_unknown_argument", list(
    list(quote(coef(fit, s = "lambda.min")),
         paste0("`coef()` has no argument `s`.", no_s)),
    list(quote(coef(fit, s = 0.1, sparse = FALSE)),
         paste0("`coef()` has no argument `s`.", no_s)),
    list(quote(coef(cv, s = "lambda.1se")),
         paste0("`coef()` has no argument `s`.", cv_s)),
    list(quote(predict(cv, cvx, s = "lambda.min")),
         paste0("`predict()` has no argument `s`.", cv_s)),
    list(quote(velmora(x, y, penalty.factor = c(0, 1, 1))),
         "`velmora()` has no argument `penalty.factor`. Velmora penalises every feature alike, by `l1` and `l2`."),
    list(quote(cv_velmora(x, y, type.measure = "mse")),
         "`cv_velmora()` has no argument `type.measure`. The metric is chosen with `metric` (see `velmora_metrics()`)."),
    list(quote(cv_velmora(x, y, lambda = 0.1)),
         "`cv_velmora()` has no argument `lambda`. The penalty path is one of `l1`: `nl1` values down to `l1_min_ratio` of the largest; give `l1` to cross-validate one value."),
    list(quote(cv_velmora(x, y, nlambda = 50)),
         "`cv_velmora()` has no argument `nlambda`. The number of values of the penalty path is `nl1`."),
    list(quote(cv_velmora(x, y, lambda.min.ratio = 1e-3)),
         "`cv_velmora()` has no argument `lambda.min.ratio`. The smallest `l1` of the penalty path, as a share of the largest, is `l1_min_ratio`.")
  ))
  # the arguments the final fit's methods take still reach them
  expect_identical(coef(cv, sparse = FALSE), coef(cv$fit, sparse = FALSE))
  expect_identical(predict(cv, cvx, type = "link", passes = "1se"),
                   predict(cv$fit_1se, cvx, type = "link"))
})

test_that("edited hashed, multinomial and cross-validation objects are refused where they are used", {
  df <- sim_frame(60, seed = 3)
  h <- velmora(y ~ g + z, data = df, hash_bits = 6, passes = 2)
  m <- multi_problem(60, p = 3, labels = c("a", "b", "c"), seed = 5)
  mf <- velmora(m$x, m$y, family = "multinomial", passes = 2)
  cv <- suppressMessages(cv_velmora(m$x, as.double(m$y == "a"), passes = 2,
                                    nfolds = 3, seed = 1, l1 = 1),
                         classes = "velmora_message_cv_edge")
  # Each part replaced whole (modifyList() would merge lists into lists).
  edit <- function(f, ...) {
    v <- list(...)
    for (n in names(v)) f[n] <- list(v[[n]])
    f
  }
  with_hash <- function(...) {
    f <- h
    f$hash <- structure(utils::modifyList(unclass(h$hash), list(...)),
                        class = "velmora_hash")
    f
  }
  hash_text <- "its `hash` must be the hashing of its formula into 2^bits buckets, one per feature (64), with its intercept and seed."
  cases <- list(
    hash_bits = list(with_hash(bits = 8L), hash_text, "fit"),
    hash_bits_na = list(with_hash(bits = NA_integer_), hash_text, "fit"),
    hash_intercept = list(with_hash(intercept = FALSE), hash_text, "fit"),
    hash_seed = list(with_hash(seed = "0"), hash_text, "fit"),
    hash_class = list(edit(h, hash = unclass(h$hash)), hash_text, "fit"),
    hash_stats = list(edit(h, hash_stats = NULL), "its `hash_stats` must hold the figures of its training keys (buckets, keys, buckets_used, share_used, colliding_keys), not NULL.", "fit"),
    multi_levels = list(edit(mf, levels = NULL), "a multinomial fit must hold its class labels, two or more distinct ones, not NULL.", "fit"),
    multi_levels_dup = list(edit(mf, levels = c("a", "a", "c")), "a multinomial fit must hold its class labels, two or more distinct ones, not a character vector of length 3.", "fit"),
    multi_weights = list(edit(mf, weights = mf$weights[1:2]), "a multinomial fit must hold a list of 3 weight vectors, one per class, not a list of length 2.", "fit"),
    multi_weight = list(edit(mf, weights = list(mf$weights[[1]], 1, mf$weights[[3]])), "its weights must be a sparse vector of 4 elements, one per coefficient, not 1.", "fit"),
    multi_family = list(edit(mf, family = "binomial"), "the family of a multinomial fit must be \"multinomial\", not \"binomial\".", "fit"),
    cv_fit = list(edit(cv, fit = NULL), "its `fit` must be a Velmora fit, not NULL.", "cv"),
    cv_row = list(edit(cv, best_row = 3L), "its `best_row`, `row_1se`, `passes_min` and `passes_1se` must be rows of its grid (1 to 1) and passes of its table (1 to 2).", "cv"),
    cv_pass = list(edit(cv, passes_1se = 0L), "its `best_row`, `row_1se`, `passes_min` and `passes_1se` must be rows of its grid (1 to 1) and passes of its table (1 to 2).", "cv"),
    cv_grid = list(edit(cv, grid = NULL), "its `grid` and `table` must be the data frames of its settings and of their metric per pass.", "cv"),
    cv_metric = list(edit(cv, maximize = NA), "its `metric` must be a name and `maximize` TRUE or FALSE.", "cv")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (nm in names(cases)) {
    f <- cases[[nm]][[1]]
    is_cv <- cases[[nm]][[3]] == "cv"
    newx <- if (!is.null(f$terms)) df else m$x
    uses <- list(
      predict = function() predict(f, newx), coef = function() coef(f),
      print = function() utils::capture.output(print(f)),
      summary = function() summary(f), plot = function() plot(f),
      tidy = function() generics::tidy(f),
      glance = function() generics::glance(f),
      augment = function() {
        if (!is.null(f$terms)) generics::augment(f, newdata = df)
        else generics::augment(f, newx = m$x)
      })
    what <- if (is_cv) "cross-validation" else "Velmora fit"
    for (use in names(uses)) {
      e <- catch_error(uses[[use]]())
      expect_true(inherits(e, "velmora_error_object"), info = paste(nm, use))
      if (is.null(e)) next
      arg <- if (use %in% c("print", "plot", "tidy", "glance", "augment")) "x"
             else "object"
      expect_identical(conditionMessage(e),
                       sprintf("`%s` is not a valid %s: %s", arg, what,
                               cases[[nm]][[2]]),
                       info = paste(nm, use))
    }
  }
  # A fit of a cross-validation is named as its part.
  e <- catch_error(coef(edit(cv, fit_1se = edit(cv$fit_1se, weights = 1))))
  expect_identical(conditionMessage(e), "`object$fit_1se` is not a valid Velmora fit: its weights must be a sparse vector of 4 elements, one per coefficient, not 1.")
})
