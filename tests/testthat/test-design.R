# The features-in-rows design that the core takes, built from every form of
# matrix and from formulas: the refusals of data, the layouts and their
# copies, factor levels, and shapes beyond the old cell limit with the
# features without entries left out.

test_that("data that can't make a design are refused with a velmora_error naming them", {
  x <- chk_x
  y <- chk_y
  expect_refusals(list(
    list(quote(velmora(x, y, validation = x)),
         "`validation` must be a list(x = , y = ) of held-out data, not a 4 x 3 numeric matrix."),
    list(quote(velmora(x, y, validation = list(x = x[, 1:2], y = y))),
         "`validation$x` lacks 1 column of the model: \"c\"."),
    list(quote(velmora(x, y, validation = list(x = unname(x[, 1:2]), y = y))),
         "`validation$x` must have 3 columns, one per feature of the model, not 2."),
    list(quote(velmora(x, y, validation = list(x = x, y = y[1:3]))),
         "`validation$y` must have one value per row of `validation$x`: 3 values for 4 rows."),
    list(quote(velmora(as.data.frame(x), y)),
         paste0("`x` must be a numeric matrix or a sparse matrix, not a data",
                " frame: use the formula interface, `velmora(y ~ ., data = df)`.")),
    list(quote(velmora(list(1), y)),
         "`x` must be a numeric matrix or a sparse matrix, not a list of length 1."),
    list(quote(velmora(x[0, ], y[0])),
         "`x` must have at least one row (sample), not 0."),
    list(quote(velmora(x[, 0], y, intercept = FALSE)),
         "`x` must have at least one column (feature) when `intercept = FALSE`."),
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
    list(quote(velmora(y ~ a, data = chk_df, validation = list(x = 1))),
         "`validation` must be a data frame for a formula fit, not a list of length 1."),
    list(quote(velmora(y ~ 0, data = chk_df)),
         "`formula` must give at least one feature or the intercept."),
    list(quote(velmora(x, y, validation = list(x = replace(x, 9, Inf), y = y))),
         "`validation$x` can't contain missing or infinite values (1 found, first in column \"c\")."),
    list(quote(velmora(Matrix::Matrix(unname(replace(x, 10, Inf)), sparse = TRUE), y)),
         "`x` can't contain missing or infinite values (1 found, first in column 3).")
  ))
})

test_that("a sparse matrix that breaks its class's rules is refused", {
  m <- methods::as(Matrix::Matrix(matrix(1, 5, 4), sparse = TRUE),
                   "CsparseMatrix")
  unsorted <- m
  i <- unsorted@i
  i[1:2] <- i[2:1]
  attr(unsorted, "i") <- i
  e <- catch_error(velmora(unsorted, 1:5))
  expect_s3_class(e, "velmora_error")
  expect_identical(conditionMessage(e),
                   "`x` is not a valid dgCMatrix: 'i' slot is not increasing within columns.")
  fit <- velmora(m, 1:5, passes = 1)
  e <- catch_error(predict(fit, unsorted))
  expect_match(conditionMessage(e), "^`newx` is not a valid dgCMatrix: ")
  e <- catch_error(velmora(m, 1:5, validation = list(x = unsorted, y = 1:5)))
  expect_match(conditionMessage(e), "^`validation\\$x` is not a valid dgCMatrix: ")
})

test_that("a column pointer beyond the stored values is refused, not a crash", {
  # Found by the fuzz: Matrix's transpose reads out of bounds on such a
  # matrix. A child R process, so that a regression shows as a failure, not
  # a lost session.
  skip_on_cran()
  skip_without_callr()
  res <- tryCatch(callr::r(function() {
    m <- methods::as(Matrix::Matrix(matrix(1, 5, 22), sparse = TRUE),
                     "CsparseMatrix")
    p <- m@p
    p[12] <- 115L  # beyond the 110 stored values; attr<- skips the slot checks
    attr(m, "p") <- p
    tryCatch({
      Velmora::velmora(m, c(1, 0, 1, 0, 1), passes = 1)
      "no error"
    }, velmora_error = function(e) "velmora_error")
  }, libpath = velmora_lib_paths()),
  error = function(e) paste("the child R process failed:", conditionMessage(e)))
  expect_identical(res, "velmora_error")
})

test_that("every form of x gives the same design and fit", {
  d <- sim_rows(50, 6, "binomial", seed = 3)
  ref <- velmora(d$x, d$y, family = "binomial", passes = 3)
  dense <- as.matrix(d$x)
  forms <- list(dgRMatrix = methods::as(d$x, "RsparseMatrix"),
                dgTMatrix = methods::as(d$x, "TsparseMatrix"),
                dense = dense, integer = round(dense * 100) / 100,
                dgeMatrix = Matrix::Matrix(dense, sparse = FALSE))
  for (nm in names(forms)) {
    f <- velmora(forms[[nm]], d$y, family = "binomial", passes = 3)
    expect_identical(weight_vector(f), weight_vector(ref), info = nm)
    for (intercept in c(FALSE, TRUE)) {
      expect_identical(features_in_rows(forms[[nm]], intercept),
                       features_in_rows(d$x, intercept),
                       info = paste(nm, intercept))
    }
  }
  # Pattern and logical designs are their 0/1 values.
  pattern <- d$x != 0
  ref01 <- velmora(pattern * 1, d$y, family = "binomial", passes = 3)
  for (m in list(pattern, as.matrix(pattern),
                 methods::as(pattern, "RsparseMatrix"))) {
    f <- velmora(m, d$y, family = "binomial", passes = 3)
    expect_identical(weight_vector(f), weight_vector(ref01),
                     info = class(m)[1])
  }
  # Symmetric input, sparse or dense (which Matrix would store as half a
  # matrix), is used in full.
  s <- Matrix::forceSymmetric(Matrix::crossprod(d$x[1:6, ]))
  full <- methods::as(methods::as(s, "generalMatrix"), "CsparseMatrix")
  ref_s <- weight_vector(velmora(full, d$y[1:6], passes = 2))
  expect_identical(weight_vector(velmora(s, d$y[1:6], passes = 2)), ref_s)
  expect_identical(weight_vector(velmora(as.matrix(s), d$y[1:6], passes = 2)),
                   ref_s)
})

test_that("the design is the transpose with the intercept row first, the row-compressed one without a copy", {
  d <- sim_rows(30, 5, seed = 4)
  ones <- Matrix::Matrix(1, 1, 30, sparse = TRUE)
  expected <- no_dimnames(methods::rbind2(ones, Matrix::t(d$x)))
  for (x in list(d$x, methods::as(d$x, "RsparseMatrix"))) {
    xt <- features_in_rows(x, intercept = TRUE)
    expect_identical(xt, expected, info = class(x))
    expect_identical(features_in_rows(x), no_dimnames(Matrix::t(d$x)),
                     info = class(x))
  }
  # The row-compressed layout shares the vectors of x.
  r <- methods::as(d$x, "RsparseMatrix")
  xt <- features_in_rows(r)
  expect_identical(.Internal(address(xt@x)), .Internal(address(r@x)))
  expect_identical(.Internal(address(xt@i)), .Internal(address(r@j)))
  # With more columns than entries the dgCMatrix is transposed before the
  # intercept row is bound: the same design.
  wide <- cbind(d$x, Matrix::Matrix(0, 30, 200, sparse = TRUE))
  expect_gt(ncol(wide), length(wide@i))
  expect_identical(features_in_rows(wide, TRUE),
                   no_dimnames(methods::rbind2(ones, Matrix::t(wide))))
})

test_that("formula fits expand factors and interactions like the matrix fit", {
  df <- sim_frame(80, seed = 6)
  f <- velmora(y ~ g * z + h, data = df, family = "binomial", passes = 3,
               standardize = FALSE)
  mm <- Matrix::sparse.model.matrix(y ~ g * z + h, df)
  expect_identical(names(weight_vector(f)), colnames(mm))
  m <- velmora(mm, df$y, family = "binomial", passes = 3, intercept = FALSE,
               standardize = FALSE)
  expect_identical(unname(weight_vector(f)), unname(weight_vector(m)))
  expect_identical(f$feature_names, colnames(mm)[-1])
  expect_true(f$intercept)
  expect_identical(f$xlevels, list(g = c("a", "b", "c"), h = c("u", "v")))
  expect_identical(f$contrasts, list(g = "contr.treatment",
                                     h = "contr.treatment"))
  # No intercept when the formula says so; contrasts passed through.
  f0 <- velmora(y ~ g + z - 1, data = df, family = "binomial", passes = 1)
  expect_false(f0$intercept)
  expect_identical(names(weight_vector(f0)), c("ga", "gb", "gc", "z"))
  fs <- velmora(y ~ g, data = df, family = "binomial", passes = 1,
                contrasts = list(g = "contr.sum"))
  expect_identical(names(weight_vector(fs)), c("(Intercept)", "g1", "g2"))
  # subset and na.action work as in lm().
  df$z[3] <- NA
  fn <- velmora(y ~ g + z, data = df, family = "binomial", passes = 1,
                subset = z > -5)
  expect_identical(fn$nobs, sum(df$z > -5, na.rm = TRUE))
  expect_identical(as.vector(fn$na.action), 3L)
})

test_that("a formula design keeps unused factor levels as empty features", {
  df <- data.frame(y = c(0, 1, 1, 0, 1),
                   g = factor(c("a", "b", "a", "b", "a"), levels = c("a", "b", "c")))
  # (five samples of noise)
  f <- without_null_model_warning(velmora(y ~ g, data = df, family = "binomial", passes = 2))
  w <- weight_vector(f)
  expect_identical(w[["gc"]], 0)
  expect_identical(f$n_empty_features, 1L)
  # New data may then hold the level unseen in training.
  p <- predict(f, data.frame(g = factor("c", levels = c("a", "b", "c"))))
  expect_identical(unname(p), 1 / (exp(-w[["(Intercept)"]]) + 1))
  # A part of the data, as a fold of cross-validation sees it, has the
  # features of the whole.
  part <- formula_design(model_frame(quote(f(formula = y ~ g, data = df[1:2, ])),
                                     environment(), NULL), NULL, NULL)
  expect_identical(part$names, c("gb", "gc"))
})

test_that("features without entries are left out of the core's design when they outnumber the stored values", {
  # 3 samples; features 2 and 5 of 6 hold entries
  x <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(2, 2, 5, 5),
                            x = c(1, 2, 3, 4), dims = c(3, 6))
  for (intercept in c(TRUE, FALSE)) {
    design <- list(xt = features_in_rows(x, intercept), intercept = intercept,
                   names = NULL, nfeatures = 6L)
    kept <- leave_out_empty(design)
    expect_identical(kept$n_empty, 4L, info = intercept)
    # 4 empty features, 4 (or, with the intercept, 7) stored values: kept
    expect_null(kept$rows, info = intercept)
    expect_identical(kept$xt, design$xt, info = intercept)
  }
  x8 <- cbind(x, Matrix::Matrix(0, 3, 4, sparse = TRUE))
  design <- list(xt = features_in_rows(x8, FALSE), intercept = FALSE,
                 names = NULL, nfeatures = 10L)
  kept <- leave_out_empty(design)
  expect_identical(kept$rows, c(2L, 5L))
  expect_identical(kept$xt, no_dimnames(Matrix::t(x[, c(2, 5)])))
  # new data in the rows kept: entries of the features left out are dropped
  vt <- features_in_rows(Matrix::Matrix(1, 2, 10, sparse = TRUE), FALSE)
  expect_identical(in_design_rows(vt, kept),
                   make_dgc(c(0L, 1L, 0L, 1L), c(0L, 2L, 4L), rep(1, 4),
                            c(2L, 2L)))
})

test_that("shapes beyond the old cell limit fit, predict and cross-validate as without their empty features", {
  shapes <- list(
    "70000 x 70000" = list(n = 70000L, width = 70000L, k = 40L, repr = "C"),
    "10^6 x 2^20" = list(n = 1e6, width = 2^20, k = 30L, repr = "C"),
    "40 x 3 x 10^6 declared" = list(n = 40L, width = 3e6, k = 10L, repr = "C"),
    "40 x 3 x 10^7 declared" = list(n = 40L, width = 3e7, k = 10L, repr = "R"))
  # (the responses are noise: the point is that both shapes agree)
  for (nm in names(shapes)) without_null_model_warning({
    s <- shapes[[nm]]
    pr <- wide_problem(s$n, s$width, s$k, seed = 3, repr = s$repr)
    big <- velmora(pr$x, pr$y, family = "binomial", passes = 2)
    small <- velmora(pr$x_small, pr$y, family = "binomial", passes = 2)
    # the same weights at the used features, no other non-zero weight
    expect_identical(big$weights@i, c(1L, pr$cols + 1L)[small$weights@i],
                     info = nm)
    expect_identical(big$weights@x, small$weights@x, info = nm)
    expect_identical(big$n_empty_features, as.integer(s$width - s$k),
                     info = nm)
    # Beyond the sample order (4 bytes a sample), the fit holds only its
    # non-zero weights.
    expect_lt(as.numeric(object.size(big)) -
                as.numeric(object.size(big$permutation)), 50000)
    expect_identical(predict(big, pr$x, type = "link"),
                     predict(small, pr$x_small, type = "link"), info = nm)
    if (s$n <= 1e5) {
      cv <- function(x) {
        suppressMessages(cv_velmora(x, pr$y, family = "binomial", passes = 2,
                                    nfolds = 2, seed = 1),
                         classes = "velmora_message_cv_edge")
      }
      cv_big <- cv(pr$x)
      cv_small <- cv(pr$x_small)
      expect_identical(cv_big$cvraw, cv_small$cvraw, info = nm)
      # validation data with an entry in a feature that training leaves empty
      unused <- setdiff(seq_len(s$k + 1L), pr$cols)[1L]
      vx <- Matrix::sparseMatrix(i = c(1, 1, 2), j = c(pr$cols[1], unused,
                                                      pr$cols[2]),
                                 x = c(1, 5, -1), dims = c(2, s$width),
                                 repr = s$repr)
      vx_small <- Matrix::sparseMatrix(i = c(1, 2), j = c(1, 2), x = c(1, -1),
                                       dims = c(2, s$k))
      with_val <- velmora(pr$x, pr$y, family = "binomial", passes = 2,
                          validation = list(x = vx, y = c(1, 0)))
      expect_identical(
        with_val$history,
        velmora(pr$x_small, pr$y, family = "binomial", passes = 2,
                validation = list(x = vx_small, y = c(1, 0)))$history,
        info = nm)
    }
  })
})

test_that("the scaling leaves indicators, centres dense columns and divides sparse ones", {
  # Columns: a 0/1 indicator, a dense numeric column (all stored), a sparse
  # numeric column (two of six stored), a constant and an empty column.
  x <- cbind(ind = c(1, 0, 0, 1, 0, 0), dense = c(1, 2, 3, 4, 5, 9),
             sparse = c(0, 3, 0, 0, -4, 0), const = rep(2, 6), empty = 0)
  xs <- methods::as(x, "CsparseMatrix")
  cases <- list(
    list(intercept = TRUE, centre = c(0, 0, 4, 0, 0, 0),
         scale = c(1, 1, sd(x[, "dense"]), sqrt(25 / 2), 1, 1)),
    # Without an intercept to absorb them, nothing is centred.
    list(intercept = FALSE, centre = c(0, 0, 0, 0, 0),
         scale = c(1, sd(x[, "dense"]), sqrt(25 / 2), 1, 1)))
  for (case in cases) {
    b <- build_core(matrix_source(xs, case$intercept), case$intercept,
                    standardize = TRUE)
    sc <- b$scaling
    info <- paste("intercept", case$intercept)
    expect_equal(sc$centre, case$centre, info = info)
    expect_equal(sc$scale, case$scale, info = info)
    scaled <- as.matrix(b$xt)
    expect_equal(scaled, t((cbind(if (case$intercept) 1, x) -
                              rep(sc$centre, each = 6)) /
                             rep(sc$scale, each = 6)),
                 info = info, ignore_attr = TRUE)
  }
})

test_that("standardized weights are on the original scale of the data", {
  # A fit on scaled columns predicts new data as the core's weights on the
  # same columns scaled with the training centres and divisors.
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- sim_split(120, 40, 6, family = family, seed = 3)
    d$x[, 1] <- d$x[, 1] * 1000
    d$x[, 2] <- as.double(d$x[, 2] != 0)
    d$x[, 3] <- 5 + d$x[, 3]
    d$val$x[, 1] <- d$val$x[, 1] * 1000
    d$val$x[, 3] <- 5 + d$val$x[, 3]
    for (intercept in c(TRUE, FALSE)) {
      info <- paste(family, intercept)
      fit <- velmora(d$x, d$y, family = family, passes = 3,
                     intercept = intercept, shuffle = FALSE)
      b <- build_core(matrix_source(d$x, intercept), intercept,
                      standardize = TRUE)
      # a gaussian response is centred (with an intercept) and scaled too
      centre <- if (family == "gaussian" && intercept) mean(d$y) else 0
      scale <- if (family == "gaussian") sqrt(mean((d$y - centre)^2)) else 1
      w <- native_train(b$xt, (d$y - centre) / scale, family, fit$params, 3L,
                        FALSE)
      val_xt <- build_core(matrix_source(d$val$x, intercept), intercept,
                           scaling = b$scaling)$xt
      core <- native_predict(val_xt, w, family) * scale + centre
      expect_equal(predict(fit, d$val$x), core, tolerance = 1e-12,
                   info = info)
      expect_false(isTRUE(all.equal(unname(weight_vector(fit)), w)),
                   info = info)
      # Validation data are scaled with the training figures too.
      # (three passes over 120 samples: the fit may still be worse than the
      # intercept-only model on validation data, which is not this test's)
      fv <- without_null_model_warning(
        velmora(d$x, d$y, family = family, passes = 3,
                intercept = intercept, validation = d$val, shuffle = FALSE))
      expect_equal(fv$history$validation[3],
                   metric_fun(family)(core, d$val$y),
                   tolerance = 1e-12, info = info)
    }
  }
})

test_that("held-out labels are matched to the training labels by label, not by level order", {
  d <- sim_split(120, 60, 4, family = "binomial", seed = 5)
  lab <- function(v, levels) factor(c("no", "yes")[v + 1], levels = levels)
  y <- lab(d$y, c("no", "yes"))
  base <- velmora(d$x, y, family = "binomial", metric = "auc", passes = 3,
                  validation = list(x = d$val$x, y = lab(d$val$y, c("no", "yes"))))
  forms <- list(reversed = lab(d$val$y, c("yes", "no")),
                character = c("no", "yes")[d$val$y + 1],
                extra_level = lab(d$val$y, c("maybe", "no", "yes")))
  for (nm in names(forms)) {
    fit <- velmora(d$x, y, family = "binomial", metric = "auc", passes = 3,
                   validation = list(x = d$val$x, y = forms[[nm]]))
    expect_identical(fit$history, base$history, info = nm)
  }
  e <- catch_error(velmora(d$x, y, family = "binomial", passes = 2,
                           validation = list(x = d$val$x,
                                             y = factor(c("a", "b")[d$val$y + 1]))))
  expect_s3_class(e, "velmora_error_levels")
  expect_identical(conditionMessage(e),
                   "`validation$y` has 2 labels that the training response does not have: \"b\", \"a\" (the training labels are \"no\" and \"yes\").")

  df <- sim_frame(120, seed = 3)
  val <- df[81:120, ]
  flipped <- transform(val, label = factor(as.character(label),
                                           levels = c("yes", "no")))
  a <- velmora(label ~ g + z, data = df[1:80, ], family = "binomial",
               validation = val, metric = "logloss", passes = 3)
  b <- velmora(label ~ g + z, data = df[1:80, ], family = "binomial",
               validation = flipped, metric = "logloss", passes = 3)
  expect_identical(b$history, a$history)
  # augment() takes the same labels the same way, and refuses the same ones
  aug <- generics::augment(a, newdata = flipped)
  expect_equal(aug$.resid, df$y[81:120] - aug$.fitted)
  wrong <- transform(val, label = factor(ifelse(y == 1, "yes", "si")))
  expect_error(generics::augment(a, newdata = wrong),
               class = "velmora_error_levels")
  expect_error(velmora(label ~ g + z, data = df[1:80, ], family = "binomial",
                       validation = wrong), "\"si\"",
               class = "velmora_error_levels")
})

test_that("a formula with an offset() term is refused, not fitted without it", {
  df <- transform(sim_frame(40, seed = 2), o = log(1 + seq_len(40)))
  msg <- "`formula` can't have an offset() term: Velmora has no offset, as every feature gets a fitted, penalised weight and an offset's coefficient is fixed at 1."
  for (cl in list(quote(velmora(y ~ z + offset(o), data = df, passes = 1)),
                  quote(cv_velmora(y ~ offset(o) + g, data = df, passes = 1,
                                   nfolds = 2, seed = 1)))) {
    e <- catch_error(eval(cl))
    expect_s3_class(e, "velmora_error_offset")
    expect_identical(conditionMessage(e), msg, info = deparse(cl))
  }
})

test_that("stored zeros give the model of the same matrix without them, in every storage form", {
  m <- Matrix::sparseMatrix(i = 1:2, j = c(1, 1), x = c(1, 0), dims = c(2, 1))
  ref <- velmora(as.matrix(m), c(1, 0))
  expect_identical(coef(velmora(m, c(1, 0))), coef(ref))
  expect_identical(coef(velmora(Matrix::drop0(m), c(1, 0))), coef(ref))

  d <- sim_rows(60, 5, "binomial", seed = 8)
  dense <- as.matrix(d$x)
  stored <- d$x
  stored@x[seq(1, length(stored@x), by = 3)] <- 0
  lgl <- d$x > 0.5
  forms <- list(
    dgC = list(stored, as.matrix(stored)),
    dgR = list(methods::as(stored, "RsparseMatrix"), as.matrix(stored)),
    dgT = list(methods::as(stored, "TsparseMatrix"), as.matrix(stored)),
    logical = list(lgl, as.matrix(lgl) * 1))
  for (nm in names(forms)) {
    for (intercept in c(TRUE, FALSE)) {
      a <- velmora(forms[[nm]][[1]], d$y, family = "binomial", passes = 2,
                   intercept = intercept)
      b <- velmora(forms[[nm]][[2]], d$y, family = "binomial", passes = 2,
                   intercept = intercept)
      expect_identical(coef(a), coef(b), info = paste(nm, intercept))
    }
  }
  # predictions and validation data take the stored zeros the same way
  fit <- velmora(dense, d$y, family = "binomial", passes = 2,
                 validation = list(x = stored, y = d$y))
  expect_identical(fit$history$validation,
                   velmora(dense, d$y, family = "binomial", passes = 2,
                           validation = list(x = as.matrix(stored), y = d$y)
                           )$history$validation)
  # a formula's numeric zeros are no entries either
  df <- data.frame(y = d$y, u = c(0, 0, rep(1:2, 29)), v = dense[, 1])
  expect_identical(coef(velmora(y ~ u + v, data = df, passes = 2)),
                   coef(velmora(as.matrix(df[c("u", "v")]), df$y, passes = 2)))
})

test_that("a formula fit refuses empty training or validation frames and names missing variables", {
  df <- sim_frame(30, seed = 6)
  val_na <- transform(df[1:4, ], z = NA_real_)
  expect_refusals(class = "velmora_error_empty", list(
    list(quote(velmora(y ~ g + z, data = df[0, ], passes = 1)),
         "`data` must have at least one row to fit, not 0 (after `subset` and the rows with missing values are left out)."),
    list(quote(velmora(y ~ g + z, data = df, subset = z > 100, passes = 1)),
         "`data` must have at least one row to fit, not 0 (after `subset` and the rows with missing values are left out)."),
    list(quote(velmora(y ~ z, data = transform(df, z = NA_real_), passes = 1)),
         "`data` must have at least one row to fit, not 0 (after `subset` and the rows with missing values are left out)."),
    list(quote(cv_velmora(y ~ z, data = df[0, ], passes = 1)),
         "`data` must have at least one row to fit, not 0 (after `subset` and the rows with missing values are left out)."),
    list(quote(velmora(y ~ g + z, data = df, validation = val_na, passes = 1)),
         "`validation` must have at least one complete row, not 0."),
    list(quote(velmora(y ~ g + z, data = df, validation = df[0, ], passes = 1)),
         "`validation` must have at least one complete row, not 0.")
  ))
  d2 <- data.frame(y = df$z, all = df$z^2, our = df$z + 1, g = df$g)
  expect_refusals(class = "velmora_error_columns", list(
    list(quote(velmora(y ~ all + our, data = d2, passes = 1,
                       validation = d2[c("y", "all")])),
         "`validation` lacks 1 variable of the model: \"our\"."),
    list(quote(velmora(y ~ all + our, data = d2, passes = 1,
                       validation = d2["our"])),
         "`validation` lacks 2 variables of the model: \"y\", \"all\".")
  ))
})

test_that("integer64 columns are read as their values, not as their bits", {
  skip_if_not_installed("bit64")
  d <- data.frame(y = round(sin(1:30), 2), a = bit64::as.integer64(1:30))
  plain <- transform(d, a = as.double(a))
  fit <- velmora(y ~ a, data = d, passes = 2)
  expect_identical(coef(fit), coef(velmora(y ~ a, data = plain, passes = 2)))
  expect_identical(predict(fit, d), predict(fit, plain))
  expect_identical(velmora(y ~ a, data = plain, passes = 2, validation = d)$history,
                   velmora(y ~ a, data = plain, passes = 2, validation = plain)$history)
  m <- bit64::as.integer64(c(1:6, 0L, 3L))
  dim(m) <- c(4L, 2L)
  mm <- matrix(as.double(c(1:6, 0, 3)), 4)
  expect_identical(coef(velmora(m, 1:4, passes = 2)),
                   coef(velmora(mm, 1:4, passes = 2)))
  big <- d
  big$a[1] <- bit64::as.integer64("9007199254740993")
  expect_warning(velmora(y ~ a, data = big, passes = 1),
                 "`data$a` has 1 integer64 value beyond 2^53, which a double can't hold exactly: it was rounded.",
                 fixed = TRUE, class = "velmora_warning_integer64")
})

test_that("formulas name their features as model.matrix() does: odd names, `::` calls, matrix terms", {
  d <- with_seed(2, data.frame(`y y` = rnorm(40), `a b` = runif(40),
                                u = runif(40), v = runif(40),
                                g = factor(rep(c("p", "q", "r", "s"), 10)),
                                check.names = FALSE))
  forms <- list(`y y` ~ `a b`, `y y` ~ `a b`:g + u, `y y` ~ splines::ns(u, 3),
                `y y` ~ poly(u, 2) + poly(v, 2), `y y` ~ stats::poly(u, 2):g,
                `y y` ~ base::log(u) + I(v^2) + g:u, `y y` ~ g * u - 1)
  for (f in forms) {
    label <- deparse(f)
    mm <- stats::model.matrix(f, d)
    fit <- velmora(f, data = d, passes = 2)
    cf <- coef(fit, sparse = FALSE)
    expect_identical(names(cf)[-1L], setdiff(colnames(mm), "(Intercept)"),
                     info = label)
    # predictions are the scores of model.matrix()'s columns
    expect_equal(unname(predict(fit, d[1:5, ])),
                 unname(drop(mm[1:5, , drop = FALSE] %*% cf[colnames(mm)])),
                 info = label)
  }
  expect_identical(rownames(coef(velmora(`y y` ~ g, data = d, passes = 1,
                                         contrasts = list(g = "contr.sum")))),
                   colnames(stats::model.matrix(`y y` ~ g, d,
                                                contrasts.arg = list(g = "contr.sum"))))
  expect_refusals(list(
    list(quote(velmora(`y y` ~ 0, data = d)),
         "`formula` must give at least one feature or the intercept.")))
})

test_that("the core's design is built in one copy: visiting order, intercept and scaling as the plain-R reference", {
  set.seed(21)
  n <- 120
  x <- cbind(
    Matrix::rsparsematrix(n, 6, 0.1, rand.x = function(k) rep(1, k)),  # indicators
    Matrix::rsparsematrix(n, 3, 0.3),                                  # sparse numbers
    Matrix::Matrix(matrix(rnorm(n * 2, 50, 10), n), sparse = TRUE),     # full columns
    Matrix::rsparsematrix(n, 2, 0.8) * 1000)                            # dense, not full
  x <- methods::as(x, "CsparseMatrix")
  forms <- list(dgC = x, dgR = methods::as(x, "RsparseMatrix"),
                dense = as.matrix(x))
  for (nm in names(forms)) for (intercept in c(TRUE, FALSE)) {
    for (order in list(NULL, sample.int(n))) for (st in c(TRUE, FALSE)) {
      info <- paste(nm, intercept, is.null(order), st)
      b <- build_core(matrix_source(forms[[nm]], intercept), intercept, order,
                      standardize = st)
      ref <- ref_core_design(x, intercept, order, st)
      expect_identical(as.matrix(b$xt), ref$xt, info = info)
      expect_identical(b$scaling$centre, ref$centre, info = info)
      expect_identical(b$scaling$scale, ref$scale, info = info)
      # rows sorted within each sample, as the core reads them
      col <- rep(seq_len(n), diff(b$xt@p))
      expect_false(is.unsorted(col * 1e6 + b$xt@i), info = info)
    }
  }
  # indicators only: nothing to scale, the intercept's column pointers
  ind <- x[, 1:6]
  b <- build_core(matrix_source(ind, TRUE), TRUE, standardize = TRUE)
  expect_identical(b$xt, features_in_rows(ind, TRUE))
  expect_identical(b$scaling$scale, rep(1, 7))
})


test_that("a tall matrix is transposed by blocks of samples as in one sweep, a given scaling applied as it is placed", {
  # 3000 samples of about 150 entries: several blocks of samples, few
  # features against the entries; a given order takes the one-sweep route
  set.seed(22)
  n <- 3000
  x <- Matrix::rsparsematrix(n, 300, 0.5)
  x@x[seq(1, length(x@x), by = 97)] <- 0                 # stored zeros
  x <- cbind(x, Matrix::Matrix(rnorm(n, 50, 10), sparse = TRUE))  # a full column
  x <- methods::as(x, "CsparseMatrix")
  src <- design_source(x, TRUE, TRUE)
  ref <- rbind(1, t(as.matrix(x)))
  for (st in c(FALSE, TRUE)) {
    blocks <- build_core(src, TRUE, standardize = st)
    sweep <- build_core(src, TRUE, seq_len(n), standardize = st)
    expect_identical(blocks, sweep, info = st)
    if (!st) expect_identical(as.matrix(blocks$xt), unname(ref))
  }
  kept <- source_keep(src, seq(0L, 300L, by = 2L))
  expect_identical(build_core(kept, TRUE), build_core(kept, TRUE, seq_len(n)))
  # a scaling without centres is applied in the same pass, to the bit
  scaling <- list(centre = rep(0, 302), scale = c(1, runif(301, 0.5, 3)))
  given <- build_core(src, TRUE, scaling = scaling)$xt
  expect_identical(given@x, ref[ref != 0] / rep(scaling$scale, n)[ref != 0])
  expect_identical(given, build_core(src, TRUE, seq_len(n), scaling = scaling)$xt)
})
test_that("a valid matrix with more columns than the sparse plumbing can bind fits and leaves the session sound", {
  H <- new("dgRMatrix", p = c(0L, 1L, 2L), j = c(0L, 5L), x = c(1, 1),
           Dim = c(2L, .Machine$integer.max))
  f <- velmora(H, c(1, 2), passes = 1)
  expect_identical(f$nfeatures, .Machine$integer.max)
  expect_identical(length(predict(f, H)), 2L)
  skip_without_callr()
  skip_if(!nzchar(Sys.which("valgrind")), "valgrind is not installed")
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")),
          "this build has AddressSanitizer, which can't run under valgrind")
  log <- tempfile("valgrind")
  # the huge fit, then ordinary fits, in an R under valgrind: no error
  out <- callr::r(function() {
    library(Velmora)
    H <- new("dgRMatrix", p = c(0L, 1L, 2L), j = c(0L, 5L), x = c(1, 1),
             Dim = c(2L, .Machine$integer.max))
    invisible(velmora(H, c(1, 2), passes = 1))
    d <- data.frame(y = c(1, 3, 2, 5, 4, 6), g = factor(c("a", "b", "a", "c", "b", "c")))
    for (k in 1:3) invisible(velmora(y ~ g, d, passes = 2))
    "ok"
  }, libpath = velmora_lib_paths(),
  cmdargs = c("-d", sprintf("valgrind --error-exitcode=42 --log-file=%s", log),
              "--slave", "--no-save", "--no-restore"))
  expect_identical(out, "ok")
  errors <- grep("ERROR SUMMARY", readLines(log), value = TRUE)
  expect_match(errors, "ERROR SUMMARY: 0 errors", fixed = TRUE)
})

test_that("the builder gives the same design on 1 and 3 threads, as the plain-R reference", {
  # 3 threads split the features of a transpose, the columns of a gather and
  # the entries of a division; each case is built on both and checked
  # against the dense reference
  set.seed(23)
  n <- 90
  x <- cbind(
    Matrix::rsparsematrix(n, 5, 0.1, rand.x = function(k) rep(1, k)),
    Matrix::rsparsematrix(n, 4, 0.3),
    Matrix::Matrix(rnorm(n, 50, 10), sparse = TRUE),            # centred
    Matrix::Matrix(0, n, 2, sparse = TRUE))                      # empty columns
  x <- methods::as(x, "CsparseMatrix")
  x[c(3, 40), ] <- 0                                             # empty rows
  x <- methods::as(x, "CsparseMatrix")
  z <- x
  z@x[seq(1, length(z@x), by = 7)] <- 0                          # stored zeros
  perm <- sample.int(n)
  build <- function(m, transpose, threads, ...) {
    VelmoraDesign::design_build(m@p, m@i, m@x, m@Dim, transpose = transpose,
                                add_intercept = TRUE, intercept = TRUE,
                                threads = threads, ...)
  }
  given <- list(centre = c(0, rep(0, 9), 50, 0, 0),
                scale = c(1, runif(12, 0.5, 2)))
  cases <- list(
    list(name = "in order", order = NULL),
    list(name = "shuffled", order = perm),
    list(name = "subset", order = perm[1:30]),
    list(name = "scaled in order", order = NULL, standardize = TRUE),
    list(name = "scaled, shuffled", order = perm, standardize = TRUE),
    list(name = "given scaling", order = perm, centre = given$centre,
         scale = given$scale),
    list(name = "given divisors", order = perm,
         centre = double(13), scale = given$scale),
    list(name = "no samples", order = integer()))
  for (case in cases) for (zeros in c(FALSE, TRUE)) {
    m <- if (zeros) z else x
    args <- case[setdiff(names(case), "name")]
    info <- paste(case$name, if (zeros) "with stored zeros")
    one <- do.call(build, c(list(m, TRUE, 1L), args))
    three <- do.call(build, c(list(m, TRUE, 3L), args))
    expect_identical(three, one, info = info)
    # the same samples gathered from features-in-rows slots
    xt <- methods::as(Matrix::t(m), "CsparseMatrix")
    gather <- do.call(build, c(list(xt, FALSE, 3L), args))
    expect_identical(gather, one, info = info)
    ref <- ref_core_design(m, TRUE,
                           if (is.null(case$order)) seq_len(n) else case$order,
                           isTRUE(case$standardize))
    if (!is.null(case$centre)) {
      ref$xt <- ref$xt / case$scale - case$centre / case$scale
      ref$xt[ref$xt == 0] <- 0
    }
    dense <- as.matrix(make_dgc(one$i, one$p, one$x, one$dim))
    expect_identical(dense, ref$xt, info = info)
    if (isTRUE(case$standardize)) expect_identical(one$scale, ref$scale, info = info)
  }
  # kept features of a transpose, split over the threads
  keep <- c(0L, 2L, 5L, 6L, 9L, 11L)
  expect_identical(build(z, TRUE, 3L, order = perm, keep = keep),
                   build(z, TRUE, 1L, order = perm, keep = keep))
  expect_identical(build(z, TRUE, 3L, keep = keep),
                   build(z, TRUE, 1L, keep = keep))
  # more threads than features or samples, and no samples at all
  expect_identical(build(x[1:2, ], TRUE, 3L), build(x[1:2, ], TRUE, 1L))
  empty <- x[0, , drop = FALSE]
  expect_identical(build(empty, TRUE, 3L), build(empty, TRUE, 1L))
  expect_identical(build(empty, TRUE, 3L)$dim, c(13L, 0L))
  expect_identical(build(x[, 1, drop = FALSE], TRUE, 3L),
                   build(x[, 1, drop = FALSE], TRUE, 1L))
  # a sample taken twice is refused whatever the threads
  expect_error(build(x, TRUE, 3L, order = c(1L, 1L)), "distinct samples")
})

test_that("the scaling learnt without a build is the build's, for every source", {
  set.seed(24)
  n <- 80
  x <- cbind(Matrix::rsparsematrix(n, 4, 0.2, rand.x = function(k) rep(1, k)),
             Matrix::rsparsematrix(n, 4, 0.4),
             Matrix::Matrix(rnorm(n, 50, 10), sparse = TRUE),
             Matrix::Matrix(0, n, 1, sparse = TRUE))
  x <- methods::as(x, "CsparseMatrix")
  x@x[seq(1, length(x@x), by = 5)] <- 0                          # stored zeros
  ind <- methods::as(x[, 1:4], "CsparseMatrix")                  # nothing to scale
  bad <- x
  bad@x[3] <- NaN
  both <- function(m, transpose, add, keep = NULL) {
    learnt <- VelmoraDesign::design_scaling(
      m@p, m@i, m@x, m@Dim, transpose = transpose, keep = keep,
      add_intercept = add, intercept = add)
    built <- VelmoraDesign::design_build(
      m@p, m@i, m@x, m@Dim, transpose = transpose, keep = keep,
      add_intercept = add, intercept = add, standardize = TRUE)
    list(learnt = learnt, built = built[c("centre", "scale", "nonfinite")])
  }
  for (m in list(x, ind, bad)) for (add in c(TRUE, FALSE)) {
    xt <- methods::as(Matrix::t(m), "CsparseMatrix")
    cases <- list(transposed = both(m, TRUE, add),
                  kept = both(m, TRUE, add, keep = c(1L, 3L)),
                  gathered = both(xt, FALSE, add))
    for (nm in names(cases)) {
      info <- paste(nm, add, length(m@x))
      expect_identical(cases[[nm]]$learnt, cases[[nm]]$built, info = info)
    }
  }
  expect_null(both(bad, TRUE, TRUE)$learnt$centre)
  expect_identical(both(bad, TRUE, TRUE)$learnt$nonfinite, 1)
})

test_that("one scan of the values gives their range and zeros on any threads", {
  set.seed(25)
  ref <- function(v) {
    if (!length(v)) return(c(0, 0, 0))
    c(if (anyNA(v)) c(NA, NA) else c(min(v), max(v)), sum(v == 0, na.rm = TRUE))
  }
  cases <- list(none = double(), one = 2, signs = c(rnorm(50), 0, 0),
                positive = rexp(40), infinite = c(1, -Inf, 0, Inf),
                missing = c(1, NA, 0), nan = c(NaN, -3, 0, 0))
  for (nm in names(cases)) for (threads in c(1L, 3L)) {
    expect_identical(VelmoraDesign::value_scan(cases[[nm]], threads),
                     as.double(ref(cases[[nm]])), info = paste(nm, threads))
  }
})
