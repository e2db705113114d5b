# Prediction over a sparse matrix: linear scores summed in storage order, the
# inverse link of each family, the dimension check and its console report.

test_that("predictions are the hand-computed values of every family", {
  # samples: (f1 2, f3 -1), (f2 1), (f1 0.5), nothing
  x <- tiny_x()
  w <- c(0.5, 9, 4)
  scores <- c((4 * -1) + ((0.5 * 2) + 0), (9 * 1) + 0, (0.5 * 0.5) + 0, 0)
  expect_identical(scores, c(-3, 9, 0.25, 0))
  expect_identical(native_predict(x, w, "gaussian"), c(-3, 9, 0.25, 0))
  expect_identical(native_predict(x, w, "binomial"),
                   c(1 / (exp(3) + 1), 1 / (exp(-9) + 1), 1 / (exp(-0.25) + 1),
                     0.5))
  expect_identical(native_predict(x, w, "poisson"), c(exp(-3), exp(9), exp(0.25), 1))
})

test_that("a family outside the three names predicts zeros", {
  x <- tiny_x()
  w <- c(0.5, 9, 4)
  for (family in c("Binomial", "poisson ", " gaussian", "GAUSSIAN", "logit",
                   "", "NA", "binomia", "gaussian\n")) {
    expect_identical(native_predict(x, w, family), rep(0, 4), info = family)
    expect_identical(native_predict(x, c(NA, NaN, Inf), family), rep(0, 4),
                     info = family)
  }
})

test_that("scores are summed in storage order, the stored order of rows kept", {
  # one column storing (row 1, 2.0) then (row 3, -1.0)
  x <- csc(c(3, 1), c(0, 2), c(0, 2), c(2, -1))
  w <- c(0.5, 9, 4)
  expect_identical(native_predict(x, w, "gaussian"), -3)
  expect_identical(native_predict(x, w, "binomial"), 1.0 / (exp(3.0) + 1.0))
  expect_identical(native_predict(x, w, "poisson"), exp(-3.0))

  # values whose sum depends on the order of addition:
  # stored 1e16, -1e16, 1 (rows 1, 3, 2) sums to 1; in row order to 0
  w1 <- c(1, 1, 1)
  stored <- csc(c(3, 1), c(0, 2, 1), c(0, 3), c(1e16, -1e16, 1))
  by_row <- csc(c(3, 1), c(0, 1, 2), c(0, 3), c(1e16, 1, -1e16))
  expect_identical(native_predict(stored, w1, "gaussian"), 1)
  expect_identical(native_predict(by_row, w1, "gaussian"), 0)
  expect_identical(native_predict(stored, w1, "gaussian"),
                   ref_predict(stored, w1, "gaussian"))
  # a row stored twice contributes twice
  twice <- csc(c(2, 1), c(1, 0, 1), c(0, 3), c(1, 2, 3))
  expect_identical(native_predict(twice, c(10, 100), "gaussian"),
                   (100 * 3) + ((10 * 2) + ((100 * 1) + 0)))
})

test_that("the inverse links at their limits", {
  # one feature of weight 1: the score is the stored value
  one <- function(s) csc(c(1, length(s)), rep(0, length(s)),
                         c(0, seq_along(s)), s)
  s <- c(0, 2.5, 800, -800, 710, -710, 1, Inf, -Inf)
  x <- one(s)
  expect_identical(native_predict(x, 1, "gaussian"), s)
  b <- native_predict(x, 1, "binomial")
  expect_identical(b[1:4], c(0.5, 1 / (exp(-2.5) + 1), 1, 0))
  expect_identical(b[8:9], c(1, 0))
  p <- native_predict(x, 1, "poisson")
  expect_identical(p[c(1, 3, 4, 5)], c(1, Inf, 0, Inf))
  expect_identical(p[7], exp(1))
  expect_equal(p[7], 2.718281828, tolerance = 1e-9)
  for (family in c("gaussian", "binomial", "poisson"))
    expect_identical(native_predict(x, 1, family), ref_predict(x, 1, family),
                     info = family)
})

test_that("NA and NaN weights make NA and NaN scores, explicit zeros included", {
  # sample 1 stores f1 as an explicit zero, sample 2 stores f2 only,
  # sample 3 stores nothing
  x <- csc(c(2, 3), c(0, 1), c(0, 1, 2, 2), c(0, 3))
  for (family in c("gaussian", "binomial", "poisson")) {
    r <- native_predict(x, c(NA, 1), family)
    expect_true(is.na(r[1]) && !is.nan(r[1]), info = family)  # NA, not NaN
    expect_false(is.na(r[2]), info = family)
    r <- native_predict(x, c(NaN, 1), family)
    expect_true(is.nan(r[1]), info = family)
    expect_identical(r[2:3], ref_predict(x, c(0, 1), family)[2:3], info = family)
  }
  # an NA value of the matrix itself
  x_na <- csc(c(2, 1), c(0, 1), c(0, 2), c(1, NA))
  expect_true(is.na(native_predict(x_na, c(1, 1), "binomial")))
})

test_that("matrices without stored values, columns or rows", {
  empty <- csc(c(3, 4), integer(0), rep(0, 5), numeric(0))
  expect_identical(native_predict(empty, c(1, 2, 3), "gaussian"), rep(0, 4))
  expect_identical(native_predict(empty, c(1, 2, 3), "binomial"), rep(0.5, 4))
  expect_identical(native_predict(empty, c(1, 2, 3), "poisson"), rep(1, 4))
  no_cols <- csc(c(3, 0), integer(0), 0, numeric(0))
  for (family in c("gaussian", "binomial", "poisson", "other"))
    expect_identical(native_predict(no_cols, c(1, 2, 3), family), numeric(0),
                     info = family)
  no_rows <- csc(c(0, 5), integer(0), rep(0, 6), numeric(0))
  expect_identical(native_predict(no_rows, numeric(0), "gaussian"), rep(0, 5))
  expect_identical(native_predict(no_rows, numeric(0), "poisson"), rep(1, 5))
  expect_identical(native_predict(csc(c(0, 0), integer(0), 0, numeric(0)),
                              numeric(0), "binomial"), numeric(0))
})

test_that("a weight vector that does not fit the rows is refused, printed first", {
  x <- csc(c(4, 5), integer(0), rep(0, 6), numeric(0))
  msg <- "matrix multiplication: incompatible matrix dimensions: 1x3 and 4x5"
  r <- capture_native(quote(native_predict(x, c(1, 2, 3), "gaussian")))
  expect_identical(class(r$value), cpp_class("std::logic_error"))
  expect_identical(conditionMessage(r$value), msg)
  expect_identical(r$value$call, r$call)
  expect_identical(r$out, paste0("\nerror: ", msg, "\n"))
  expect_identical(r$err, "")
  lines <- capture.output(e <- catch_error(native_predict(x, c(1, 2, 3), "gaussian")))
  expect_identical(lines, c("", paste0("error: ", msg)))

  # numbers from the call; the check comes before the family is looked at
  cases <- list(
    list(tiny_x(), numeric(0), "binomial", "1x0 and 3x4"),
    list(tiny_x(), 1:4, "poisson", "1x4 and 3x4"),
    list(tiny_x(), c(1, 2), "no family", "1x2 and 3x4"),
    list(csc(c(0, 2), integer(0), c(0, 0, 0), numeric(0)), 1, "gaussian",
         "1x1 and 0x2"),
    list(csc(c(2, 0), integer(0), 0, numeric(0)), 1, "gaussian", "1x1 and 2x0"))
  for (case in cases) {
    expected <- paste0("matrix multiplication: incompatible matrix dimensions: ",
                       case[[4]])
    r <- capture_console(native_predict(case[[1]], case[[2]], case[[3]]))
    expect_identical(conditionMessage(r$value), expected, info = case[[4]])
    expect_identical(r$out, paste0("\nerror: ", expected, "\n"), info = case[[4]])
  }
  expect_identical(native_predict(tiny_x(), c(0.5, 9, 4), "gaussian"), c(-3, 9, 0.25, 0))
})

test_that("predictions agree with the plain-R reference on generated problems", {
  for (family in c("gaussian", "binomial", "poisson", "quasi")) {
    pr <- make_problem(40, 300, 6, "gaussian", seed = 5)
    w <- with_seed(6, round(rnorm(40), 4))
    w[c(3, 17)] <- 0
    expect_identical(native_predict(pr$x, w, family), ref_predict(pr$x, w, family),
                     info = family)
  }
  # columns with rows unsorted and stored twice
  x <- csc_cols(4, list(col_of(c(3, 0, 2), c(1.5, -2, 0.25)),
                        col_of(c(1, 1, 1), c(0.1, 0.2, 0.3)),
                        col_of(c(2, 0, 2, 3), c(-1, 1, 3, 7))))
  w <- c(0.3, -1.7, 2.9, 1e-3)
  for (family in c("gaussian", "binomial", "poisson"))
    expect_identical(native_predict(x, w, family), ref_predict(x, w, family),
                     info = family)
})

test_that("the result is a plain vector and the inputs are left unchanged", {
  x <- tiny_x()
  x@Dimnames <- list(c("a", "b", "c"), paste0("s", 1:4))
  w <- c(a = 0.5, b = 9, c = 4)
  w_before <- w + 0
  x_before <- x
  r <- native_predict(x, w, "gaussian")
  expect_null(attributes(r))
  expect_identical(r, c(-3, 9, 0.25, 0))
  expect_identical(w, w_before)
  expect_identical(x, x_before)
})
