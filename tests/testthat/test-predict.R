# predict() of a velmora fit: the three types, columns matched by name,
# every form of newx, the features of zero weight, formula fits with new
# data and the saveRDS round trip.

test_that("response, link and class are consistent with the core", {
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- sim_rows(60, 5, family, seed = 2, density = 0.4, coef_sd = 1)
    f <- velmora(d$x, d$y, family = family, passes = 3)
    link <- predict(f, d$x, type = "link")
    xt <- rbind(Matrix::Matrix(1, 1, 60, sparse = TRUE), Matrix::t(d$x))
    w <- unname(weight_vector(f))
    expect_identical(link, native_predict(xt, w, "gaussian"), info = family)
    resp <- predict(f, d$x)
    expect_identical(resp, native_predict(xt, w, family), info = family)
    inv <- switch(family, gaussian = link, binomial = 1 / (exp(-link) + 1),
                  poisson = exp(link))
    expect_identical(resp, inv, info = family)
  }
  d <- sim_rows(60, 5, "binomial", seed = 3, density = 0.4, coef_sd = 1)
  f <- velmora(d$x, d$y == 1, family = "binomial", passes = 3)
  cls <- predict(f, d$x, type = "class")
  expect_s3_class(cls, "factor")
  expect_identical(levels(cls), c("FALSE", "TRUE"))
  expect_identical(as.character(cls),
                   ifelse(predict(f, d$x) > 0.5, "TRUE", "FALSE"))
})

test_that("every form of newx gives the same predictions", {
  d <- sim_rows(40, 6, "binomial", seed = 4, density = 0.4, coef_sd = 1)
  f <- velmora(d$x, d$y, family = "binomial", passes = 3)
  ref <- predict(f, d$x)
  forms <- list(dgR = methods::as(d$x, "RsparseMatrix"),
                dgT = methods::as(d$x, "TsparseMatrix"),
                dense = as.matrix(d$x))
  for (nm in names(forms)) {
    expect_identical(predict(f, forms[[nm]]), ref, info = nm)
  }
  # A fit from an unnamed matrix predicts by position.
  u <- velmora(unname(as.matrix(d$x)), d$y, family = "binomial", passes = 3)
  expect_false(u$named_features)
  ux <- d$x
  ux@Dimnames <- list(NULL, NULL)
  expect_identical(predict(u, ux), ref)
  expect_identical(predict(u, d$x), ref)
})

test_that("columns are matched by name: reordered, extra, missing", {
  d <- sim_rows(40, 6, "binomial", seed = 5, density = 0.4, coef_sd = 1)
  f <- velmora(d$x, d$y, family = "binomial", passes = 3)
  ref <- predict(f, d$x)
  extra <- Matrix::Matrix(7, 40, 2, sparse = TRUE,
                          dimnames = list(NULL, c("junk1", "junk2")))
  cases <- list(reordered = d$x[, 6:1],
                extra = cbind(extra[, 1, drop = FALSE], d$x, extra[, 2, drop = FALSE]),
                shuffled_dense = as.matrix(d$x)[, c(3, 1, 6, 2, 5, 4)])
  for (nm in names(cases)) {
    expect_identical(predict(f, cases[[nm]]), ref, info = nm)
  }
  e <- tryCatch(predict(f, d$x[, -c(2, 5)]), error = function(e) e)
  expect_s3_class(e, "velmora_error_columns")
  expect_identical(conditionMessage(e),
                   "`newx` lacks 2 columns of the model: \"f2\", \"f5\".")
  e <- tryCatch(predict(f, unname(as.matrix(d$x)[, -1])),
                error = function(e) e)
  expect_identical(conditionMessage(e),
                   "`newx` must have 6 columns, one per feature of the model, not 5.")
  e <- tryCatch(predict(f, as.data.frame(as.matrix(d$x))), error = function(e) e)
  expect_s3_class(e, "velmora_error")
  e <- tryCatch(predict(f, replace(as.matrix(d$x), 3, NA)), error = function(e) e)
  expect_identical(conditionMessage(e),
                   "`newx` can't contain missing or infinite values (1 found, first in column \"f1\").")
})

test_that("features with zero weight are not needed by the score", {
  # A large l1 zeroes weights; predictions are the same with those columns
  # left at any finite value, or at none: their entries are not read.
  d <- sim_rows(80, 10, "gaussian", seed = 6, density = 0.4, coef_sd = 1)
  f <- velmora(d$x, d$y, l1 = 30, passes = 2)
  zero <- names(which(weight_vector(f)[-1] == 0))
  expect_gt(length(zero), 0L)
  ref <- predict(f, d$x)
  x2 <- d$x
  x2[, zero] <- 9
  expect_identical(predict(f, x2), ref)
  x2[1:2, zero[1]] <- c(Inf, NaN)
  expect_identical(predict(f, x2), ref)
  # A value that is not finite where the weight is not zero is refused.
  used <- setdiff(colnames(d$x), zero)[1]
  x2[3, used] <- NA
  expect_identical(conditionMessage(catch_error(predict(f, x2))),
                   sprintf("`newx` can't contain missing or infinite values (1 found, first in column \"%s\").",
                           used))
})

test_that("formula fits predict from data frames with NA rows and new levels", {
  df <- sim_frame(120, seed = 7)
  f <- velmora(label ~ g * z + h, data = df[1:90, ], family = "binomial",
               passes = 3)
  new <- df[91:120, ]
  mm <- Matrix::sparse.model.matrix(~ g * z + h, new, transpose = TRUE)
  p <- predict(f, new)
  expect_identical(unname(p),
                   native_predict(mm, unname(weight_vector(f)), "binomial"))
  expect_identical(names(p), rownames(new))
  expect_identical(predict(f, newdata = new), p)
  # Columns in another order and without the response are fine.
  expect_identical(predict(f, new[, c("z", "h", "g")]), p)
  cls <- predict(f, new, type = "class")
  expect_identical(levels(cls), c("no", "yes"))
  # Rows with missing values get NA, the others are unchanged.
  na <- new
  na$z[c(2, 5)] <- NA
  pn <- predict(f, na)
  expect_true(all(is.na(pn[c(2, 5)])))
  expect_identical(pn[-c(2, 5)], p[-c(2, 5)])
  # A level the model has never seen is refused, with the factor named.
  bad <- new
  bad$g <- factor(as.character(bad$g), levels = c("a", "b", "c", "d"))
  bad$g[1] <- "d"
  e <- tryCatch(predict(f, bad), error = function(e) e)
  expect_s3_class(e, "velmora_error")
  expect_match(conditionMessage(e), "^`newdata` can't be used: factor g has new level")
  # A matrix fit and a formula fit each say which argument they need.
  e <- tryCatch(predict(f, newx = as.matrix(new)), error = function(e) e)
  expect_identical(conditionMessage(e),
                   "This model was fitted from a formula: give `newdata`, a data frame, not `newx`.")
  d <- sim_rows(20, 3, "binomial", density = 0.4, coef_sd = 1)
  m <- velmora(d$x, d$y, passes = 1)
  e <- tryCatch(predict(m, newdata = new), error = function(e) e)
  expect_identical(conditionMessage(e),
                   "This model was fitted from a matrix: give `newx`, not `newdata`.")
  expect_identical(predict(m, newdata = d$x), predict(m, d$x))
})

test_that("a fit saved with saveRDS predicts identically after readRDS", {
  df <- sim_frame(100, seed = 8)
  d <- sim_rows(50, 4, "poisson", seed = 8, density = 0.4, coef_sd = 1)
  fits <- list(
    formula = velmora(label ~ g + z, data = df, family = "binomial", passes = 2,
                      validation = df[1:30, ]),
    matrix = velmora(d$x, d$y, family = "poisson", passes = 2, shuffle = TRUE,
                     seed = 1))
  newdata <- list(formula = df[51:100, ], matrix = d$x)
  for (nm in names(fits)) {
    path <- tempfile(fileext = ".rds")
    saveRDS(fits[[nm]], path)
    back <- readRDS(path)
    unlink(path)
    expect_identical(predict(back, newdata[[nm]]),
                     predict(fits[[nm]], newdata[[nm]]), info = nm)
    expect_identical(weight_vector(back), weight_vector(fits[[nm]]), info = nm)
    # Plain list, no pointers and no environment holding the data.
    expect_false(any(vapply(back, is.environment, logical(1))), info = nm)
    expect_false(any(vapply(back, function(v) typeof(v) == "externalptr",
                            logical(1))), info = nm)
  }
  expect_identical(environment(fits$formula$terms), globalenv())
})


test_that("a fit edited by hand is refused where it is used, not misread", {
  d <- sim_rows(40, 3, "binomial", seed = 2)
  fit <- velmora(d$x, d$y, family = "binomial", passes = 2)
  ffit <- velmora(y ~ g + z, data = sim_frame(40), family = "binomial",
                  passes = 2)
  edit <- function(f, ...) utils::modifyList(f, list(...), keep.null = TRUE)
  short <- fit$weights[1:3]
  nz <- length(fit$weights@x)
  expect_gt(nz, 1L)
  cases <- list(
    family_foo = list(edit(fit, family = "foo"), "its family must be \"gaussian\", \"binomial\" or \"poisson\", not \"foo\"."),
    family_na = list(edit(fit, family = NA_character_), "its family must be \"gaussian\", \"binomial\" or \"poisson\", not NA."),
    family_null = list(edit(fit, family = NULL), "its family must be \"gaussian\", \"binomial\" or \"poisson\", not NULL."),
    weights_short = list(edit(fit, weights = short), sprintf("its weights must be a sparse vector of 4 elements, one per coefficient, not one of 3 with %d stored.", length(short@x))),
    weights_dense = list(edit(fit, weights = c(1, 2, 3, 4)), "its weights must be a sparse vector of 4 elements, one per coefficient, not a numeric vector of length 4."),
    intercept_null = list(edit(fit, intercept = NULL), "its `intercept` must be TRUE or FALSE and its `nfeatures` a whole number >= 0."),
    nfeatures = list(edit(fit, nfeatures = 2), sprintf("its weights must be a sparse vector of 3 elements, one per coefficient, not one of 4 with %d stored.", nz)),
    names = list(edit(fit, feature_names = c("f1", "f2")), "its feature names must be 3 names, one per feature, not a character vector of length 2."),
    levels = list(edit(fit, levels = NULL), "a binomial fit must hold its two class labels, not NULL."),
    terms = list(edit(ffit, terms = "y ~ g"), "its `terms` must be the terms of its formula, not \"y ~ g\".")
  )
  for (nm in names(cases)) {
    f <- cases[[nm]][[1]]
    uses <- list(predict = function() predict(f, if (is.null(f$terms)) d$x else sim_frame(5)),
                 coef = function() coef(f), tidy = function() generics::tidy(f),
                 print = function() utils::capture.output(print(f)))
    for (use in names(uses)) {
      e <- catch_error(uses[[use]]())
      expect_s3_class(e, "velmora_error_object")
      expect_identical(conditionMessage(e),
                       sprintf("`%s` is not a valid Velmora fit: %s",
                               if (use %in% c("tidy", "print")) "x" else "object",
                               cases[[nm]][[2]]),
                       info = paste(nm, use))
    }
  }
  # a stored weight beyond the coefficients or out of order
  bad <- fit
  bad$weights@i <- rev(bad$weights@i)
  expect_error(coef(bad), class = "velmora_error_object")
  bad$weights@i[1] <- 9L
  expect_error(predict(bad, d$x), class = "velmora_error_object")
})

test_that("prediction takes no rows, rows that are all missing and names missing variables", {
  df <- sim_frame(30, seed = 6)
  fit <- velmora(y ~ g + z, data = df, family = "binomial", passes = 2)
  for (type in c("response", "link")) {
    expect_identical(unname(predict(fit, df[0, ], type = type)), numeric(0),
                     info = type)
  }
  expect_identical(unname(predict(fit, df[0, ], type = "class")),
                   factor(character(), levels = c("0", "1")))
  all_na <- transform(df[1:3, ], z = NA_real_)
  expect_identical(unname(predict(fit, all_na)), rep(NA_real_, 3))
  mixed <- rbind(all_na, df[4:5, ])
  expect_identical(unname(predict(fit, mixed)),
                   c(rep(NA_real_, 3), unname(predict(fit, df[4:5, ]))))
  expect_identical(nrow(generics::augment(fit, newdata = df[0, ])), 0L)
  m <- sim_rows(20, 3, seed = 1)
  mfit <- velmora(m$x, m$y, passes = 2)
  expect_identical(predict(mfit, m$x[0, , drop = FALSE]), numeric(0))

  d2 <- data.frame(y = df$z, all = df$z^2, our = df$z + 1)
  f2 <- velmora(y ~ all + our, data = d2, passes = 1)
  expect_refusals(class = "velmora_error_columns", list(
    list(quote(predict(f2, d2["all"])),
         "`newdata` lacks 1 variable of the model: \"our\"."),
    list(quote(predict(f2, d2["our"])),
         "`newdata` lacks 1 variable of the model: \"all\"."),
    list(quote(predict(f2, data.frame(u = 1))),
         "`newdata` lacks 2 variables of the model: \"all\", \"our\".")
  ))
})

test_that("a weight that is not a number makes NaN the predictions of the samples that use it", {
  # a dense and a sparse path through prediction: few and many declared
  # features per stored value
  for (width in c(3L, 400L)) {
    x <- Matrix::sparseMatrix(i = c(1, 2, 2, 3), j = c(1, 1, 2, 3),
                              x = c(1, 2, 1, 1), dims = c(4, width))
    colnames(x) <- paste0("f", seq_len(width))
    fit <- velmora(x, c(1, 0, 1, 0), family = "binomial", passes = 2,
                   l1 = 0, intercept = FALSE)
    expect_identical(fit$weights@i[1:2], 1:2)
    fit$weights@x[2] <- NaN
    # f2 is used by sample 2 only; sample 4 uses no feature
    p <- predict(fit, x)
    info <- paste("width", width)
    expect_identical(is.nan(p), c(FALSE, TRUE, FALSE, FALSE), info = info)
    expect_identical(p[c(1, 3, 4)],
                     predict(velmora(x, c(1, 0, 1, 0), family = "binomial",
                                     passes = 2, l1 = 0, intercept = FALSE),
                             x)[c(1, 3, 4)], info = info)
    expect_identical(is.na(predict(fit, x, type = "class")),
                     c(FALSE, TRUE, FALSE, FALSE), info = info)
    aug <- generics::augment(fit, newx = x)
    expect_identical(aug$.fitted, unname(p), info = info)
    expect_identical(is.na(aug$.pred_class), is.nan(p), info = info)
    expect_true(is.nan(coef(fit)["f2", 1]), info = info)
    expect_identical(generics::tidy(fit)$estimate, fit$weights@x, info = info)
  }
})

test_that("new samples are refused when one of their columns or sources would be ignored", {
  d <- sim_rows(40, 4, seed = 7, density = 0.6, coef_sd = 1)
  f <- velmora(d$x, d$y, passes = 3)
  x <- as.matrix(d$x)
  df <- sim_frame(30, seed = 8)
  fd <- velmora(y ~ g + z, data = df, passes = 2)
  ml <- multi_problem(60, p = 4, labels = c("a", "b", "c"), seed = 2)
  fm <- velmora(ml$x, ml$y, family = "multinomial", passes = 2)
  expect_refusals(list(
    # Matched by name, the first of two columns "f1" would be used.
    list(quote(predict(f, cbind(f1 = 100, x))),
         "`newx` must have unique column names: \"f1\" is used more than once."),
    list(quote(predict(f, cbind(x, f1 = 100))),
         "`newx` must have unique column names: \"f1\" is used more than once."),
    list(quote(predict(f, cbind(d$x, junk = 1, junk = 2))),
         "`newx` must have unique column names: \"junk\" is used more than once."),
    list(quote(predict(fm, cbind(f2 = 0, as.matrix(ml$x)))),
         "`newx` must have unique column names: \"f2\" is used more than once."),
    list(quote(velmora(d$x, d$y, passes = 1,
                       validation = list(x = cbind(f3 = 1, x), y = d$y))),
         "`validation$x` must have unique column names: \"f3\" is used more than once."),
    # Given twice, one source would be ignored.
    list(quote(predict(f, x, newdata = x[1:2, ])),
         "`newx` and `newdata` can't both be given: give the new samples once, as `newx` (this model was fitted from a matrix)."),
    list(quote(predict(fd, df, newdata = df[1:2, ])),
         "`newx` and `newdata` can't both be given: give the new samples once, as `newdata` (this model was fitted from a formula)."),
    list(quote(predict(fm, ml$x, newdata = ml$x)),
         "`newx` and `newdata` can't both be given: give the new samples once, as `newx` (this model was fitted from a matrix)."),
    list(quote(generics::augment(f, newx = x, newdata = df)),
         "`newx` and `newdata` can't both be given: give the new samples once, as `newx` (this model was fitted from a matrix)."),
    list(quote(generics::augment(fm, newx = ml$x, newdata = df)),
         "`newx` and `newdata` can't both be given: give the new samples once, as `newx` (this model was fitted from a matrix).")
  ))
  # An unnamed fit matches by position, so the names of newx do not matter.
  u <- velmora(unname(x), d$y, passes = 3)
  dup <- x
  colnames(dup) <- c("a", "a", "b", "b")
  expect_identical(predict(u, dup), predict(f, x))
})

test_that("a variable of new data of another kind than in training is named as such", {
  df <- sim_frame(40, seed = 9)
  fd <- velmora(y ~ g + z, data = df, family = "binomial", passes = 2)
  as_text <- transform(df, z = as.character(z))
  as_codes <- transform(df, g = as.integer(g))
  expect_refusals(class = "velmora_error_columns", list(
    list(quote(predict(fd, as_text)),
         "`newdata` variable `z` must be numeric, as in the training data, not character."),
    list(quote(predict(fd, as_codes)),
         "`newdata` variable `g` must be categorical (a factor, character or logical), as in the training data, not numeric."),
    list(quote(velmora(y ~ g + z, data = df, family = "binomial", passes = 1,
                       validation = as_text)),
         "`validation` variable `z` must be numeric, as in the training data, not character.")
  ))
  # Text for a factor and a factor for text stay levels, matched by label.
  lv <- transform(df, g = as.character(g))
  expect_identical(predict(fd, lv), predict(fd, df))
  ft <- velmora(y ~ g + z, data = lv, family = "binomial", passes = 2)
  expect_identical(predict(ft, df), predict(ft, lv))
})
