# Training with validation: the per-pass evaluation through the caller's R
# function, the histories, the pass lines, the failures and interrupts.

families <- c("gaussian", "binomial", "poisson")

# An eval function that keeps copies of what it is given, call by call, and
# returns value(p, y).
recorder <- function(value = function(p, y) sum(p)) {
  env <- new.env()
  env$seen <- list()
  env$fun <- function(p, y) {
    env$seen[[length(env$seen) + 1]] <- list(p = p + 0, y = y + 0)
    value(p, y)
  }
  env
}

mse <- function(p, y) mean((p - y) * (p - y))

# A validation matrix with one row more than tiny_x().
tiny_x4 <- function() csc(c(4, 4), integer(0), rep(0, 5), numeric(0))

test_that("epoch 0: zero weights, empty histories, no eval call, nothing printed", {
  rec <- recorder()
  r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "binomial",
                                   tiny_params, 0L, tiny_x(), c(1, 1), rec$fun,
                                   TRUE))
  expect_identical(r$value, list(weight = rep(0, 3), eval_train = numeric(0),
                                 eval_val = numeric(0)))
  expect_length(rec$seen, 0)
  expect_identical(r$out, "")
  expect_identical(r$err, "")
  expect_identical(r$messages, character(0))
})

test_that("eval is called twice per pass, training first; one line per pass", {
  calls <- 0
  lengths_seen <- integer(0)
  counting <- function(p, y) {
    calls <<- calls + 1
    lengths_seen <<- c(lengths_seen, length(y))
    calls
  }
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  val_y <- c(1, 0, 1, 0, 1, 1)  # told apart by its length
  val_x <- csc(c(3, 2), c(0, 1), c(0, 1, 2), c(1, 1))
  r <- capture_console(native_validate(x, y, "binomial", tiny_params, 3L, val_x,
                                   val_y, counting, TRUE))
  expect_identical(r$value$eval_train, c(1, 3, 5))
  expect_identical(r$value$eval_val, c(2, 4, 6))
  expect_identical(lengths_seen, rep(c(4L, 6L), 3))
  expect_identical(r$out, paste0("[1] \t train: 1 \t validation: 2\n",
                                 "[2] \t train: 3 \t validation: 4\n",
                                 "[3] \t train: 5 \t validation: 6\n"))
  expect_identical(r$err, "")
  expect_identical(r$messages, character(0))

  calls <- 0
  lengths_seen <- integer(0)
  r2 <- capture_console(native_validate(x, y, "binomial", tiny_params, 3L, val_x,
                                    val_y, counting, FALSE))
  expect_identical(r2$value, r$value)
  expect_identical(lengths_seen, rep(c(4L, 6L), 3))
  expect_identical(r2$out, "")
  expect_identical(r2$err, "")
  expect_named(r$value, c("weight", "eval_train", "eval_val"))
  expect_identical(names(attributes(r$value)), "names")
})

test_that("the pass line prints each value with six significant digits", {
  cases <- list(
    list(0.5, 2 / 3, "[1] \t train: 0.5 \t validation: 0.666667\n"),
    list(1e6, 123456, "[1] \t train: 1e+06 \t validation: 123456\n"),
    list(1234567, 1e-5, "[1] \t train: 1.23457e+06 \t validation: 1e-05\n"),
    list(-2.25, 0, "[1] \t train: -2.25 \t validation: 0\n"),
    list(0.1 + 0.2, 100, "[1] \t train: 0.3 \t validation: 100\n"),
    list(Inf, -Inf, "[1] \t train: inf \t validation: -inf\n"),
    list(TRUE, 7L, "[1] \t train: 1 \t validation: 7\n"))
  for (case in cases) {
    k <- 0
    ev <- function(p, y) {
      k <<- k + 1
      if (k == 1) case[[1]] else case[[2]]
    }
    r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "gaussian",
                                     tiny_params, 1L, tiny_x(), 1, ev, TRUE))
    expect_identical(r$out, case[[3]], info = case[[3]])
  }
  # passes are numbered from 1 on
  r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "gaussian",
                                   tiny_params, 11L, tiny_x(), 1,
                                   function(p, y) 0.25, TRUE))
  expect_identical(r$out, paste0("[", 1:11, "] \t train: 0.25 \t validation: 0.25\n",
                                 collapse = ""))
})

test_that("each pass line follows what eval itself prints in that pass", {
  ev <- function(p, y) {
    cat(if (length(y) == 4) "<train>" else "<val>")
    0.5
  }
  r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "gaussian",
                                   tiny_params, 2L, tiny_x(), 1, ev, TRUE))
  expect_identical(r$out, paste0(
    "<train><val>[1] \t train: 0.5 \t validation: 0.5\n",
    "<train><val>[2] \t train: 0.5 \t validation: 0.5\n"))
  r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "gaussian",
                                   tiny_params, 2L, tiny_x(), 1, ev, FALSE))
  expect_identical(r$out, "<train><val><train><val>")
})

test_that("the value of eval is stored as one double or refused", {
  nc <- cpp_class("Rcpp::not_compatible")
  cases <- list(
    list("TRUE", TRUE, 1), list("FALSE", FALSE, 0), list("integer", 3L, 3),
    list("raw", as.raw(9), 9), list("complex", complex(real = 2.5, imaginary = 0), 2.5),
    list("NA", NA, NA_real_), list("named double", c(a = 0.75), 0.75),
    list("one-element matrix", matrix(4), 4),
    list("length 2", c(1, 2), "expecting a single value"),
    list("length 0", numeric(0), "expecting a single value"),
    list("NULL", NULL, "expecting a single value"),
    list("character", "0.5", "not compatible with requested type"),
    list("list", list(1), "not compatible with requested type"),
    list("function", sum, "not compatible with requested type"))
  for (case in cases) {
    value <- case[[2]]
    r <- capture_native(quote(native_validate(tiny_x(), c(1, 0, 1, 0),
                                              "binomial", tiny_params, 2L,
                                              tiny_x(), 1, function(p, y) value,
                                              TRUE)))
    if (is.character(case[[3]])) {
      expect_identical(class(r$value), nc, info = case[[1]])
      expect_identical(conditionMessage(r$value), case[[3]], info = case[[1]])
      expect_identical(r$value$call, r$call, info = case[[1]])
      expect_identical(r$out, "", info = case[[1]])
    } else {
      expect_identical(r$value$eval_train, rep(case[[3]], 2), info = case[[1]])
      expect_identical(r$value$eval_val, rep(case[[3]], 2), info = case[[1]])
    }
  }
})

test_that("an R error inside eval ends the call with that error's message", {
  texts <- c("boom", "multi\nline: with a full stop.", "Evaluation error: x", "")
  for (text in texts) {
    r <- capture_native(quote(native_validate(tiny_x(), c(1, 0, 1, 0),
                                              "binomial", tiny_params, 3L,
                                              tiny_x(), 1,
                                              function(p, y) stop(text), TRUE)))
    expect_identical(class(r$value), cpp_class("Rcpp::eval_error"), info = text)
    expect_identical(conditionMessage(r$value), text, info = text)
    expect_identical(r$value$call, r$call, info = text)
    expect_identical(r$out, "", info = text)
  }
  # a classed error condition, raised in the second pass's validation call
  k <- 0
  ev <- function(p, y) {
    k <<- k + 1
    if (k == 4) stop(errorCondition("custom failure", class = "vm_custom"))
    k
  }
  r <- capture_console(native_validate(tiny_x(), c(1, 0, 1, 0), "binomial",
                                   tiny_params, 3L, tiny_x(), 1, ev, TRUE))
  expect_identical(class(r$value), cpp_class("Rcpp::eval_error"))
  expect_identical(conditionMessage(r$value), "custom failure")
  expect_identical(k, 4)
  expect_identical(r$out, "[1] \t train: 1 \t validation: 2\n")
  # the next call runs normally
  expect_identical(native_validate(tiny_x(), c(1, 0, 1, 0), "binomial", tiny_params,
                               1L, tiny_x(), 1, function(p, y) 2, FALSE)$eval_val, 2)
})

test_that("eval is called with the two vectors by position, in the global environment", {
  seen <- list()
  ev <- function(...) {
    call <- sys.call()
    seen[[length(seen) + 1]] <<- list(
      fun_is_object = is.function(call[[1]]), n_args = length(call) - 1,
      names = names(call), n_dots = ...length(),
      from_global = identical(parent.frame(), globalenv()))
    0
  }
  native_validate(tiny_x(), c(1, 0, 1, 0), "gaussian", tiny_params, 2L, tiny_x(),
              c(1, 2), ev, FALSE)
  expect_length(seen, 4)
  for (s in seen) {
    expect_true(s$fun_is_object)
    expect_identical(s$n_args, 2)
    expect_null(s$names)
    expect_identical(s$n_dots, 2L)
    expect_true(s$from_global)
  }
})

test_that("builtin functions are accepted, a function's name is not", {
  pr <- make_problem(10, 30, 3, "binomial", seed = 31)
  val <- make_problem(10, 12, 3, "binomial", seed = 32)
  for (fun in list(sum, max, prod)) {
    expect_identical(
      native_validate(pr$x, pr$y, "binomial", tiny_params, 3L, val$x, val$y, fun, FALSE),
      ref_validate(pr$x, pr$y, "binomial", tiny_params, 3L, val$x, val$y, fun))
  }
  e <- catch_error(native_validate(pr$x, pr$y, "binomial", tiny_params, 3L, val$x,
                               val$y, "sum", FALSE))
  expect_identical(class(e), cpp_class("Rcpp::not_compatible"))
  expect_identical(conditionMessage(e), "cannot convert to function")
})

test_that("weights and histories agree with the plain-R reference", {
  hypers <- list(list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1),
                 list(alpha = 0.5, beta = 0.5, l1 = 0, l2 = 0),
                 list(alpha = 0.2, beta = 1, l1 = 1, l2 = 0.1))
  for (family in families) {
    pr <- make_problem(20, 50, 4, family, seed = 60 + match(family, families))
    val <- make_problem(20, 15, 4, family, seed = 70 + match(family, families))
    for (k in seq_along(hypers)) {
      expect_identical(
        native_validate(pr$x, pr$y, family, hypers[[k]], 4L, val$x, val$y, mse, FALSE),
        ref_validate(pr$x, pr$y, family, hypers[[k]], 4L, val$x, val$y, mse),
        info = paste(family, k))
    }
    # the weights are those of training alone
    expect_identical(
      native_validate(pr$x, pr$y, family, hypers[[1]], 3L, val$x, val$y, mse, FALSE)$weight,
      native_train(pr$x, pr$y, family, hypers[[1]], 3L, FALSE), info = family)
  }
  # columns that store rows unsorted or twice
  x <- csc_cols(4, list(col_of(c(3, 0, 2), c(1.5, -2, 0.25)),
                        col_of(c(1, 1), c(0.5, 0.5)),
                        col_of(c(2, 0, 2), c(-1, 1, 3))))
  for (family in families)
    expect_identical(
      native_validate(x, c(1, 0, 1), family, tiny_params, 3L, x, c(1, 0, 1), mse, FALSE),
      ref_validate(x, c(1, 0, 1), family, tiny_params, 3L, x, c(1, 0, 1), mse),
      info = family)
})

test_that("the training evaluation sees each prediction made before its sample's update", {
  pr <- make_problem(8, 25, 3, "binomial", seed = 17)
  h <- tiny_params
  rec <- recorder()
  res <- native_validate(pr$x, pr$y, "binomial", h, 3L, pr$x, pr$y, rec$fun, FALSE)
  state <- ref_state(pr$x)
  for (pass in 1:3) {
    state <- ref_pass(state, pr$x, pr$y, "binomial", ref_hyper(h))
    train_seen <- rec$seen[[2 * pass - 1]]
    expect_identical(train_seen$p, state$predictions, info = pass)
    expect_identical(train_seen$y, pr$y, info = pass)
    # not the predictions of the weights at the end of the pass
    expect_false(identical(train_seen$p, ref_predict(pr$x, state$w, "binomial")),
                 info = pass)
    # the validation prediction uses the weights at the end of the pass
    val_seen <- rec$seen[[2 * pass]]
    expect_identical(val_seen$p, ref_predict(pr$x, state$w, "binomial"), info = pass)
    expect_identical(val_seen$p,
                     native_predict(pr$x, native_train(pr$x, pr$y, "binomial", h, pass,
                                               FALSE), "binomial"), info = pass)
  }
})

test_that("training predictions kept by eval stay those of their own pass", {
  kept <- list()
  ev <- function(p, y) {
    if (length(y) == 4) kept[[length(kept) + 1]] <<- p  # no copy
    0
  }
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  native_validate(x, y, "binomial", tiny_params, 3L, x, 1, ev, FALSE)
  per_pass <- lapply(1:3, function(k)
    ref_train(x, y, "binomial", tiny_params, k, full = TRUE)$predictions)
  expect_false(identical(per_pass[[1]], per_pass[[3]]))
  # later passes write their predictions into a vector of their own
  expect_identical(lapply(kept, function(p) p + 0), per_pass)
})

test_that("a response shorter than the columns: the rest of the predictions stay 0", {
  pr <- make_problem(10, 20, 3, "poisson", seed = 23)
  metric <- function(p, y) sum(p) / length(y)
  rec <- recorder(metric)
  y <- pr$y[1:12]
  res <- native_validate(pr$x, y, "poisson", tiny_params, 2L, pr$x, pr$y, rec$fun,
                     FALSE)
  expect_identical(res, ref_validate(pr$x, y, "poisson", tiny_params, 2L, pr$x,
                                     pr$y, metric))
  for (pass in 1:2) {
    p <- rec$seen[[2 * pass - 1]]$p
    expect_length(p, 20)
    expect_identical(p[13:20], rep(0, 8))
    expect_true(all(p[1:12] > 0))
    expect_identical(rec$seen[[2 * pass - 1]]$y, y)
  }
})

test_that("validation data of any size: val_y unchanged, val_x without columns", {
  rec <- recorder(function(p, y) length(p) * 10 + length(y))
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  no_cols <- csc(c(3, 0), integer(0), 0, numeric(0))
  res <- native_validate(x, y, "binomial", tiny_params, 2L, no_cols, c(5, 6, 7),
                     rec$fun, FALSE)
  expect_identical(res$eval_val, c(3, 3))
  expect_identical(res$eval_train, c(44, 44))
  expect_identical(rec$seen[[2]], list(p = numeric(0), y = c(5, 6, 7)))
  res <- native_validate(x, y, "binomial", tiny_params, 1L, x, numeric(0), rec$fun,
                     FALSE)
  expect_identical(res$eval_val, 40)
})

test_that("a feature without entries in x keeps weight 0 and adds nothing to validation", {
  # x stores features 1 and 2 only; val_x holds large values in feature 3
  x <- csc_cols(3, list(col_of(c(0, 1), c(1, 2)), col_of(0, -1), col_of(1, 1)))
  val_x <- csc_cols(3, list(col_of(c(0, 2), c(1, 1e6)), col_of(2, -3e5),
                            col_of(c(1, 2), c(2, 12345))))
  val_plain <- csc_cols(3, list(col_of(0, 1), col_of(integer(0), numeric(0)),
                                col_of(1, 2)))
  for (family in families) {
    rec <- recorder()
    res <- native_validate(x, c(1, 0, 1), family, tiny_params, 3L, val_x, 1,
                       rec$fun, FALSE)
    expect_identical(res$weight[3], 0, info = family)
    expect_identical(rec$seen[[6]]$p,
                     native_predict(val_plain, res$weight, family), info = family)
  }
})

test_that("an unknown family predicts 0 everywhere and still trains", {
  rec <- recorder()
  pr <- make_problem(10, 20, 3, "gaussian", seed = 27)
  res <- native_validate(pr$x, pr$y, "Gaussian", tiny_params, 2L, pr$x, pr$y,
                     rec$fun, FALSE)
  for (s in rec$seen) expect_identical(s$p, rep(0, 20))
  expect_true(any(res$weight != 0))
  expect_identical(res, ref_validate(pr$x, pr$y, "other", tiny_params, 2L, pr$x,
                                     pr$y, function(p, y) sum(p)))
})

test_that("a sample without entries is predicted from the score 0", {
  rec <- recorder()
  native_validate(tiny_x(), c(1, 0, 1, 0), "binomial", tiny_params, 1L, tiny_x(), 1,
              rec$fun, FALSE)
  expect_identical(rec$seen[[1]]$p[4], 0.5)
  expect_identical(rec$seen[[2]]$p[4], 0.5)
})

test_that("failures in their order: parameters, negative epoch, then the passes", {
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  no_l2 <- tiny_params[c("alpha", "beta", "l1")]
  calls <- 0
  ev <- function(p, y) {
    calls <<- calls + 1
    0
  }
  cases <- list(
    list("missing l2", list(x, y, no_l2, -1L, x), "index out of bounds", 0),
    list("missing l2, bad val_x", list(x, y, no_l2, 1L, tiny_x4()),
         "index out of bounds", 0),
    list("negative epoch", list(x, y, tiny_params, -1L, x),
         "negative length vectors are not allowed", 0),
    list("missing epoch", list(x, y, tiny_params, NA_integer_, x),
         "negative length vectors are not allowed", 0),
    list("negative epoch, long y", list(x, c(y, 1), tiny_params, -3L, x),
         "negative length vectors are not allowed", 0),
    list("long y", list(x, c(y, 1), tiny_params, 2L, x),
         "y has 5 values but x has 4 columns", 0),
    list("long y, bad val_x", list(x, c(y, 1, 1), tiny_params, 2L, tiny_x4()),
         "y has 6 values but x has 4 columns", 0),
    list("NA response", list(x, c(NA, 0, 1, 0), tiny_params, 2L, x),
         "can't subset using a logical vector with NAs", 0),
    list("NA response, second pass", list(x, c(1, 0, NA, 0), tiny_params, 2L, x),
         "can't subset using a logical vector with NAs", 2))
  for (case in cases) {
    calls <- 0
    a <- case[[2]]
    r <- capture_console(native_validate(a[[1]], a[[2]], "binomial", a[[3]], a[[4]],
                                     a[[5]], 1, ev, TRUE))
    expect_identical(conditionMessage(r$value), case[[3]], info = case[[1]])
    expect_identical(calls, case[[4]], info = case[[1]])
  }
  e <- catch_error(native_validate(x, c(y, 1), "binomial", tiny_params, 2L, x, 1, ev,
                               FALSE))
  expect_identical(class(e), cpp_class("std::invalid_argument"))
  expect_identical(e$call, quote(native_validate(x, c(y, 1), "binomial",
                                                 tiny_params, 2L, x, 1, ev,
                                                 FALSE)))
  e <- catch_error(native_validate(x, y, "binomial", no_l2, 2L, x, 1, ev, FALSE))
  expect_identical(class(e), cpp_class("Rcpp::index_out_of_bounds"))
  e <- catch_error(native_validate(x, y, "binomial", tiny_params, -2L, x, 1, ev, FALSE))
  expect_s3_class(e, "error")
})

test_that("a val_x with other rows fails after the first sweep and training evaluation", {
  x <- csc(c(3, 5), c(0, 1, 2, 0, 1), 0:5, c(1, 2, 3, 4, 5))
  val_x <- csc(c(4, 5), integer(0), rep(0, 6), numeric(0))
  calls <- 0
  ev <- function(p, y) {
    calls <<- calls + 1
    0.5
  }
  msg <- "matrix multiplication: incompatible matrix dimensions: 1x3 and 4x5"
  r <- capture_native(quote(native_validate(x, c(1, 0, 1, 0, 1), "gaussian",
                                            tiny_params, 3L, val_x, 1, ev,
                                            TRUE)))
  expect_identical(class(r$value), cpp_class("std::logic_error"))
  expect_identical(conditionMessage(r$value), msg)
  expect_identical(r$value$call, r$call)
  expect_identical(calls, 1)
  expect_identical(r$out, paste0("\nerror: ", msg, "\n"))
})

test_that("eval may call the prediction, training and validation entry points", {
  pr <- make_problem(10, 30, 3, "binomial", seed = 41)
  inner <- list()
  ev <- function(p, y) {
    w <- native_train(pr$x, pr$y, "poisson", tiny_params, 2L, FALSE)
    inner$train <<- w
    inner$predict <<- native_predict(pr$x, w, "poisson")
    inner$validate <<- native_validate(pr$x, pr$y, "gaussian", tiny_params, 2L,
                                   pr$x, pr$y, mse, FALSE)
    inner$verbose <<- capture_console(native_train(pr$x, pr$y, "binomial",
                                               tiny_params, 1L, TRUE))
    mse(p, y)
  }
  res <- native_validate(pr$x, pr$y, "binomial", tiny_params, 2L, pr$x, pr$y, ev,
                     FALSE)
  expect_identical(res, native_validate(pr$x, pr$y, "binomial", tiny_params, 2L,
                                    pr$x, pr$y, mse, FALSE))
  expect_identical(inner$train, native_train(pr$x, pr$y, "poisson", tiny_params, 2L,
                                         FALSE))
  expect_identical(inner$predict, native_predict(pr$x, inner$train, "poisson"))
  expect_identical(inner$validate,
                   ref_validate(pr$x, pr$y, "gaussian", tiny_params, 2L, pr$x,
                                pr$y, mse))
  expect_identical(inner$verbose$err, progress_full)
  expect_identical(inner$verbose$messages, "Model Computing:\n")
  # a nested call's failure is an R error inside eval
  ev_fail <- function(p, y) native_predict(pr$x, 1:2, "gaussian")
  r <- capture_console(native_validate(pr$x, pr$y, "binomial", tiny_params, 2L,
                                   pr$x, pr$y, ev_fail, FALSE))
  expect_identical(class(r$value), cpp_class("Rcpp::eval_error"))
  expect_identical(conditionMessage(r$value),
                   "matrix multiplication: incompatible matrix dimensions: 1x2 and 10x30")
})

test_that("an interrupt inside eval or as.list() ends the call as an R interrupt", {
  skip_on_cran()
  skip_without_callr()
  res <- callr::r(function(child_matrix) {
    loadNamespace("Velmora")
    m <- child_matrix()
    h <- list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1)
    validate <- function(eval, params = h)
      Velmora:::native_validate(m, c(1, 0, 1), "gaussian", params, 3L, m,
                                c(1, 0, 1), eval, FALSE)
    outcome <- function(expr) tryCatch(
      list(kind = "value", value = expr),
      interrupt = function(i) list(kind = "interrupt", class = class(i)),
      error = function(e) list(kind = "error", message = conditionMessage(e)))
    calls <- 0
    interrupting <- function(p, y) {
      calls <<- calls + 1
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(1)
      calls
    }
    out <- list()
    out$eval <- outcome(validate(interrupting))
    out$calls <- calls
    out$after <- outcome(validate(function(p, y) sum(p)))
    assign("as.list.vm_interrupting", function(x, ...) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(1)
      h
    }, envir = globalenv())
    params <- structure(0, class = "vm_interrupting")
    out$as_list_validate <- outcome(validate(function(p, y) 0, params))
    out$as_list_train <- outcome(Velmora:::native_train(m, c(1, 0, 1),
                                                        "gaussian", params, 3L,
                                                        FALSE))
    out$expected <- validate(function(p, y) sum(p))
    out
  }, args = list(child_matrix = child_matrix), libpath = velmora_lib_paths())
  for (what in c("eval", "as_list_validate", "as_list_train")) {
    expect_identical(res[[what]]$kind, "interrupt", info = what)
    expect_identical(res[[what]]$class, c("interrupt", "condition"), info = what)
  }
  expect_identical(res$calls, 1)
  expect_identical(res$after, list(kind = "value", value = res$expected))
})

test_that("an interrupt during a sweep is acted on when eval runs, ending the call", {
  skip_on_cran()
  skip_without_callr()
  ready <- tempfile()
  child <- callr::r_bg(function(ready, slow_problem) {
    loadNamespace("Velmora")
    pr <- slow_problem()
    m <- pr$x
    y <- pr$y
    p <- m@Dim[1L]
    k <- m@p[2L]
    val <- m
    val@Dim <- c(p, 1L)
    val@p <- c(0L, k)
    val@i <- m@i[seq_len(k)]
    val@x <- m@x[seq_len(k)]
    calls <- 0
    ev <- function(p, y) {
      calls <<- calls + 1
      0
    }
    cat("", file = ready)
    t0 <- Sys.time()
    out <- tryCatch(
      list(kind = "value",
           value = Velmora:::native_validate(
             m, y, "binomial", list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1),
             200L, val, 1, ev, FALSE)),
      interrupt = function(i) list(kind = "interrupt", class = class(i)),
      error = function(e) list(kind = "error", message = conditionMessage(e)))
    out$elapsed <- as.numeric(Sys.time() - t0, units = "secs")
    out$calls <- calls
    out
  }, args = list(ready = ready, slow_problem = slow_problem),
  libpath = velmora_lib_paths())
  tryCatch({
    interrupt_when_ready(child, ready)
    child$wait(120000)
    expect_false(child$is_alive())
  }, finally = if (child$is_alive()) child$kill())
  res <- child$get_result()
  expect_identical(res$kind, "interrupt")
  expect_identical(res$class, c("interrupt", "condition"))
  # some passes ran, and the call ended long before its 200 passes
  expect_true(res$calls >= 2 && res$calls < 400)
  expect_true(res$elapsed < 20)
})
