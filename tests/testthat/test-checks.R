# Every argument check of the R interface: the class and the exact message
# of each refusal, made before anything reaches the compiled core.

chk_x <- matrix(c(1, 0, 2, 0, 1, 1, 3, 0, 1, 1, 0, 2), 4, 3,
                dimnames = list(NULL, c("a", "b", "c")))
chk_y <- c(1, 0, 1, 0)
chk_df <- data.frame(y = chk_y, a = 1:4)

# The condition raised by expr, or NULL.
chk_catch <- function(expr) tryCatch({
  expr
  NULL
}, error = function(e) e)

# Each case: a call evaluated with x = chk_x and y = chk_y, and its message.
chk_cases <- list(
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
       "`family` must be one of \"gaussian\", \"binomial\", \"poisson\", not \"Binomial\"."),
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
  list(quote(velmora(x, y, validation = x)),
       "`validation` must be a list(x = , y = ) of held-out data, not a 4 x 3 numeric matrix."),
  list(quote(velmora(x, y, validation = list(x = x[, 1:2], y = y))),
       "`validation$x` lacks 1 column of the model: \"c\"."),
  list(quote(velmora(x, y, validation = list(x = unname(x[, 1:2]), y = y))),
       "`validation$x` must have 3 columns, one per feature of the model, not 2."),
  list(quote(velmora(x, y, validation = list(x = x, y = y[1:3]))),
       "`validation$y` must have one value per row of `validation$x`: 3 values for 4 rows."),
  list(quote(velmora(x, y[1:3])),
       "`y` must have one value per row of `x`: 3 values for 4 rows."),
  list(quote(velmora(x)),
       "`y` is missing: give the response, one value per row of `x`."),
  list(quote(velmora(as.data.frame(x), y)),
       paste0("`x` must be a numeric matrix or a sparse matrix, not a data",
              " frame: use the formula interface, `velmora(y ~ ., data = df)`.")),
  list(quote(velmora(list(1), y)),
       "`x` must be a numeric matrix or a sparse matrix, not a list of length 1."),
  list(quote(velmora(x[0, ], y[0])),
       "`x` must have at least one row (sample), not 0."),
  list(quote(velmora(x[, 0], y, intercept = FALSE)),
       "`x` must have at least one column (feature) when `intercept = FALSE`."),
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
  list(quote(velmora(replace(x, 6, NA), y)),
       "`x` can't contain missing or infinite values (1 found, first in column \"b\")."),
  list(quote(velmora(Matrix::Matrix(replace(x, c(6, 11), Inf), sparse = TRUE), y)),
       "`x` can't contain missing or infinite values (2 found, first in column \"b\")."),
  list(quote(velmora(unname(replace(x, 10, NaN)), y)),
       "`x` can't contain missing or infinite values (1 found, first in column 3)."),
  list(quote(velmora(`colnames<-`(x, c("a", "a", "b")), y)),
       "`x` must have unique column names: \"a\" is used more than once."),
  list(quote(velmora(`colnames<-`(x, c("a", "", "b")), y)),
       "`x` must name every column or none: column 2 has no name."),
  list(quote(velmora(`colnames<-`(x, c("a", "(Intercept)", "b")), y)),
       "`x` already has a column \"(Intercept)\": set `intercept = FALSE` or drop that column."),
  list(quote(velmora(y ~ a, data = list(y = y, a = 1:4))),
       "`data` must be a data frame, not a list of length 2."),
  list(quote(velmora(y ~ a)),
       "`data` is missing: give the data frame that holds the variables of `formula`."),
  list(quote(velmora(~a, data = chk_df)),
       "`formula` must have a response on its left-hand side, as in `y ~ x`."),
  list(quote(velmora(y ~ zz, data = chk_df)),
       "`formula` can't be used: object 'zz' not found"),
  list(quote(velmora(y ~ a, data = transform(chk_df, a = c(1, Inf, 2, 3)))),
       "`data` can't contain missing or infinite values (1 found, first in column \"a\")."),
  list(quote(velmora(y ~ a, data = transform(chk_df, y = c(1, 2, 3, 4)),
                     family = "binomial")),
       "`y` must hold values between 0 and 1 for the binomial family (3 outside, first 2 at position 2)."),
  list(quote(velmora(log(y + 1) ~ a, data = chk_df, family = "binomial",
                     validation = transform(chk_df, y = c(1, 2, 3, 9)))),
       "`validation$log(y + 1)` must hold values between 0 and 1 for the binomial family (3 outside, first 1.098612 at position 2)."),
  list(quote(velmora(class ~ a, data = data.frame(class = letters[1:4], a = 1:4))),
       "`class` must be numeric, not a character vector of length 4."),
  list(quote(velmora(y ~ a, data = chk_df, validation = list(x = 1))),
       "`validation` must be a data frame for a formula fit, not a list of length 1."),
  list(quote(velmora_metric(1)),
       "`fun` must be a function(predicted, actual), not 1."),
  list(quote(velmora_metric(mean, name = 2)),
       "`name` must be a single non-empty string, not 2."),
  list(quote(velmora_metric(mean, maximize = NA)),
       "`maximize` must be TRUE or FALSE, not NA.")
)

test_that("every bad argument is refused with a velmora_error naming it", {
  x <- chk_x
  y <- chk_y
  for (cs in chk_cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    e <- chk_catch(eval(cs[[1]]))
    expect_s3_class(e, "velmora_error")
    expect_identical(class(e)[(length(class(e)) - 2L):length(class(e))],
                     c("velmora_error", "error", "condition"), info = label)
    expect_identical(conditionMessage(e), cs[[2]], info = label)
  }
})

test_that("the checks run before the compiled core is reached", {
  # A bad last argument is reported although the data would also fail in
  # the core (a dense matrix is not a sparse one there): R checks first.
  e <- chk_catch(velmora(chk_x, chk_y, verbose = 2))
  expect_s3_class(e, "velmora_error")
  expect_false(inherits(e, "C++Error"))
  # The refused call names the user's function.
  expect_identical(conditionCall(e)[[1]], as.name("velmora"))
  # Settings are checked before the data are converted: a bad `alpha` is
  # reported although `x` is unusable too.
  for (cl in list(quote(velmora(list(1), 1, alpha = -1)),
                  quote(velmora(y ~ nothing, data = chk_df, alpha = -1)))) {
    e <- chk_catch(eval(cl))
    expect_identical(conditionMessage(e),
                     "`alpha` must be a single finite number > 0, not -1.")
  }
})

test_that("a sparse matrix that breaks its class's rules is refused", {
  m <- methods::as(Matrix::Matrix(matrix(1, 5, 4), sparse = TRUE),
                   "CsparseMatrix")
  unsorted <- m
  i <- unsorted@i
  i[1:2] <- i[2:1]
  attr(unsorted, "i") <- i
  e <- chk_catch(velmora(unsorted, 1:5))
  expect_s3_class(e, "velmora_error")
  expect_identical(conditionMessage(e),
                   "`x` is not a valid dgCMatrix: 'i' slot is not increasing within columns.")
  fit <- velmora(m, 1:5, passes = 1)
  e <- chk_catch(predict(fit, unsorted))
  expect_match(conditionMessage(e), "^`newx` is not a valid dgCMatrix: ")
  e <- chk_catch(velmora(m, 1:5, validation = list(x = unsorted, y = 1:5)))
  expect_match(conditionMessage(e), "^`validation\\$x` is not a valid dgCMatrix: ")
})

test_that("a column pointer beyond the stored values is refused, not a crash", {
  # Matrix's transpose reads out of bounds on such a matrix: run in a child
  # R process so that a regression shows as a failure, not a lost session.
  skip_on_cran()
  skip_if_not_installed("callr")
  res <- tryCatch(callr::r(function() {
    m <- methods::as(Matrix::Matrix(matrix(1, 5, 22), sparse = TRUE),
                     "CsparseMatrix")
    p <- m@p
    p[12] <- 115L
    attr(m, "p") <- p
    tryCatch({
      Velmora::velmora(m, c(1, 0, 1, 0, 1), passes = 1)
      "no error"
    }, velmora_error = function(e) "velmora_error")
  }, libpath = unique(c(dirname(find.package("Velmora")), .libPaths()))),
  error = function(e) paste("the child R process failed:", conditionMessage(e)))
  expect_identical(res, "velmora_error")
})

test_that("unknown arguments are refused, never swallowed by `...`", {
  x <- chk_x
  y <- chk_y
  cases <- list(
    list(quote(velmora(x, y, weights = rep(1, 4))),
         "`velmora()` has no argument `weights`. Velmora fits unweighted models: repeat or drop samples instead."),
    list(quote(velmora(x, y, offset = 1)),
         "`velmora()` has no argument `offset`. Velmora has no offset: add the offset as a feature instead."),
    list(quote(velmora(x, y, lambda = 0.1)),
         "`velmora()` has no argument `lambda`. Velmora fits one model, not a regularisation path: use `l1` and `l2` for the penalties."),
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
                       "last", NULL, FALSE, NULL, FALSE, 5)),
         "`velmora()` got 1 unnamed argument that it can't use: name every argument after the data.")
  )
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    e <- chk_catch(eval(cs[[1]]))
    expect_s3_class(e, "velmora_error_unknown_argument")
    expect_s3_class(e, "velmora_error")
    expect_identical(conditionMessage(e), cs[[2]], info = label)
  }
})

test_that("the methods refuse unknown arguments too", {
  fit <- velmora(chk_x, chk_y, passes = 1)
  cases <- list(
    list(quote(predict(fit, chk_x, s = 0.1)),
         "`predict()` has no argument `s`."),
    list(quote(predict(fit, chk_x, newdta = chk_x)),
         "`predict()` has no argument `newdta`. Did you mean `newdata`?"),
    list(quote(predict(fit, chk_x, type = "prob")),
         "`type` must be one of \"response\", \"link\", \"class\", not \"prob\"."),
    list(quote(predict(fit, chk_x, type = "class")),
         "`type = \"class\"` needs a binomial model, not gaussian."),
    list(quote(coef(fit, exact = TRUE)), "`coef()` has no argument `exact`."),
    list(quote(coef(fit, sparse = NA)),
         "`sparse` must be TRUE or FALSE, not NA.")
  )
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    e <- chk_catch(eval(cs[[1]]))
    expect_true(inherits(e, "velmora_error"), info = label)
    expect_identical(conditionMessage(e), cs[[2]], info = label)
  }
})

test_that("the formula method and the default method share their defaults", {
  # velmora.formula() takes its settings through `...` into the same
  # internal fit as velmora.default(); their defaults must not drift apart.
  d <- formals(velmora.default)
  i <- formals(Velmora:::fit_settings)
  shared <- setdiff(intersect(names(d), names(i)), "...")
  expect_identical(sort(c(shared, "x", "y", "intercept", "...")),
                   sort(names(d)))
  for (a in shared) expect_identical(i[[a]], d[[a]], info = a)
})
