# Training: FTRL-Proximal weights against the plain-R reference, bit for bit,
# the edge cases of the sweep, parameter failures, the console output and
# interrupts.

families <- c("gaussian", "binomial", "poisson")

hyper_sets <- list(
  "moderate" = list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1),
  "no regularisation" = list(alpha = 0.5, beta = 0.5, l1 = 0, l2 = 0),
  "strong l1" = list(alpha = 0.3, beta = 1, l1 = 1.5, l2 = 0.1),
  "negative l1" = list(alpha = 0.05, beta = 2, l1 = -0.5, l2 = 0),
  "zero beta" = list(alpha = 1, beta = 0, l1 = 0.01, l2 = 3),
  "large alpha" = list(alpha = 7.5, beta = 0.1, l1 = 0.2, l2 = 0.5))

# Both calls end alike: the same value, or errors with the same message.
expect_same_outcome <- function(native, reference, info = NULL) {
  a <- tryCatch(native, error = function(e) e)
  b <- tryCatch(reference, error = function(e) e)
  if (inherits(b, "error")) {
    expect_s3_class(a, "error")
    expect_identical(conditionMessage(a), conditionMessage(b), info = info)
  } else {
    expect_identical(a, b, info = info)
  }
}

test_that("the reference's weights match hand-computed values", {
  # denominators (31, 11, 41); the middle coordinate is masked by l1
  w <- ref_weights(0.1, 1, 1, 1, c(-3, 0.5, 2), c(4, 0, 9))
  expect_identical(w, c((-1 / 31) * (-3 - (-1 * 1)), 0, (-1 / 41) * (2 - 1)))
  expect_equal(w, c(2 / 31, 0, -1 / 41))
  expect_identical(ref_weights(1, 1, 2, 0, c(2, -2, 0, -0), c(1, 1, 1, 1)),
                   c(0, 0, 0, 0))
  expect_identical(ref_weights(1, 1, NA, 0, numeric(0), numeric(0)), numeric(0))
  expect_error(ref_weights(1, 1, NA, 0, 1, 1),
               "can't subset using a logical vector with NAs", fixed = TRUE)
})

test_that("weights agree with the reference across families, passes and hyper-parameters", {
  for (family in families) {
    pr <- make_problem(25, 60, 4, family, seed = match(family, families))
    for (h in names(hyper_sets)) {
      for (epoch in c(1L, 2L, 4L)) {
        expect_identical(
          native_train(pr$x, pr$y, family, hyper_sets[[h]], epoch, FALSE),
          ref_train(pr$x, pr$y, family, hyper_sets[[h]], epoch),
          info = paste(family, h, "epoch", epoch))
      }
    }
  }
})

test_that("a larger problem agrees with the reference bit for bit", {
  for (family in families) {
    pr <- make_problem(200, 400, 12, family, seed = 40 + match(family, families))
    expect_identical(native_train(pr$x, pr$y, family, hyper_sets$moderate, 3L, FALSE),
                     ref_train(pr$x, pr$y, family, hyper_sets$moderate, 3),
                     info = family)
  }
})

test_that("random problems of every shape agree with the reference", {
  # columns of 0 to 12 entries (odd and even counts), rows unsorted and, in
  # half of the problems, stored more than once; some values exactly zero
  random_case <- function(seed) with_seed(seed, {
    p <- sample(1:25, 1)
    n <- sample(0:40, 1)
    dup <- runif(1) < 0.5
    cols <- lapply(seq_len(n), function(j) {
      m <- sample(0:12, 1)
      m <- if (dup) m else min(m, p)
      rows <- sample.int(p, m, replace = dup) - 1L
      vals <- round(rnorm(m), 2)
      vals[runif(m) < 0.1] <- 0
      col_of(rows, vals)
    })
    family <- sample(c(families, "other"), 1)
    y <- switch(family, binomial = as.double(runif(n) < 0.5),
                poisson = as.double(rpois(n, 2)), round(rnorm(n, sd = 2), 2))
    list(x = csc_cols(p, cols), y = y, family = family,
         epoch = sample(1:3, 1),
         h = list(alpha = runif(1, 0.01, 2), beta = runif(1, 0, 2),
                  l1 = sample(c(0, runif(1, 0, 1), -0.3), 1),
                  l2 = runif(1, 0, 2)))
  })
  for (seed in 1:60) {
    cs <- random_case(seed)
    expect_same_outcome(
      native_train(cs$x, cs$y, cs$family, cs$h, cs$epoch, FALSE),
      ref_train(cs$x, cs$y, cs$family, cs$h, cs$epoch),
      info = paste("seed", seed))
  }
})

test_that("one feature worked by hand", {
  # y = 1, alpha 1, beta 1, no regularisation. Pass 1: weight 0 (zero
  # accumulators), prediction 0, gradient -1, so z = -1 and n = 1. Pass 2:
  # weight -(-1) / ((1 + 1) / 1) = 0.5.
  x <- csc(c(1, 1), 0, c(0, 1), 1)
  h <- list(alpha = 1, beta = 1, l1 = 0, l2 = 0)
  expect_identical(native_train(x, 1, "gaussian", h, 1L, FALSE), 0)
  expect_identical(native_train(x, 1, "gaussian", h, 2L, FALSE), 0.5)
  # pass 3: prediction 0.5, gradient -0.5, sigma = sqrt(1.25) - 1,
  # z = (-1 - 0.5) - sigma * 0.5, n = 1.25
  z <- (-1 + -0.5) - ((sqrt(1.25) - sqrt(1)) / 1) * 0.5
  expect_identical(native_train(x, 1, "gaussian", h, 3L, FALSE),
                   (-1 / (((sqrt(1.25) + 1) / 1) + 0)) * (z - (-1 * 0)))
})

test_that("closed-form weights read through a final sample of explicit zeros", {
  # Samples 1 to 4 each hold one feature with value 1 and set its z to the
  # gradient g = -y and its n to g * g (the weight at that first use is 0, as
  # |0| <= l1). Sample 5 stores all four features as explicit zeros: their
  # weights are computed from those z and n and written to the result, and
  # their zero gradients change nothing.
  x <- csc_cols(4, list(col_of(0, 1), col_of(1, 1), col_of(2, 1), col_of(3, 1),
                        col_of(0:3, rep(0, 4))))
  z <- c(-3, 2, 0.5, 1)
  y <- c(-z, 123)
  closed_form <- function(alpha, beta, l1, l2) {
    d <- ((sqrt(z * z) + beta) / alpha) + l2
    w <- (-1.0 / d) * (z - sign(z) * l1)
    w[abs(z) <= l1] <- 0
    w
  }
  cases <- list(
    list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1),   # 2/41, -1/31, 0, 0 (|z| = l1)
    list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1),   # no masking
    list(alpha = 2, beta = 0.5, l1 = 0.5, l2 = 0), # 0.5 = l1 is masked
    list(alpha = 1, beta = 1, l1 = 2.5, l2 = 3),   # only z = -3 survives
    list(alpha = 0.3, beta = 2, l1 = 5, l2 = 0))   # all masked
  for (h in cases) {
    info <- paste(unlist(h), collapse = " ")
    w <- native_train(x, y, "gaussian", h, 1L, FALSE)
    expect_identical(w, do.call(closed_form, h), info = info)
    expect_identical(w, ref_train(x, y, "gaussian", h, 1), info = info)
  }
  expect_equal(native_train(x, y, "gaussian", cases[[1]], 1L, FALSE),
               c(2 / 41, -1 / 31, 0, 0))
  # a negative l1 masks nothing, zero z included: the weight at the first use
  # is then (-1 / d) * (0 - 0 * l1)
  h <- list(alpha = 0.5, beta = 1, l1 = -1, l2 = 0)
  expect_identical(native_train(x, y, "gaussian", h, 1L, FALSE),
                   ref_train(x, y, "gaussian", h, 1))
  expect_identical(native_train(x, y, "gaussian", h, 1L, FALSE),
                   (-1 / (((sqrt(z * z) + 1) / 0.5) + 0)) * (z - sign(z) * -1))
  # masked weights are positive zeros
  w <- native_train(x, y, "gaussian", cases[[5]], 1L, FALSE)
  expect_identical(1 / w, rep(Inf, 4))
})

test_that("weights are those of each feature's latest use, from the accumulators before it", {
  # feature 1 occurs in sample 1 only: after one pass its weight is the one
  # computed from zero accumulators, although its z and n changed since
  x <- csc_cols(2, list(col_of(c(0, 1), c(1, 1)), col_of(1, 2), col_of(1, -1)))
  y <- c(1, 2, 0)
  h <- list(alpha = 0.5, beta = 1, l1 = 0, l2 = 0)
  w1 <- native_train(x, y, "gaussian", h, 1L, FALSE)
  expect_identical(w1[1], 0)
  expect_false(w1[2] == 0)
  w2 <- native_train(x, y, "gaussian", h, 2L, FALSE)
  expect_false(w2[1] == 0)
  expect_identical(w2, ref_train(x, y, "gaussian", h, 2))
  # the weights are not recomputed from the final accumulators
  s <- ref_train(x, y, "gaussian", h, 2, full = TRUE)
  expect_false(identical(w2, ref_weights(0.5, 1, 0, 0, s$z, s$n)))
})

test_that("columns that store rows unsorted or a row twice", {
  cols <- list(
    col_of(c(3, 0, 2), c(1.5, -2, 0.25)),
    col_of(c(1, 1, 1), c(0.1, 0.2, 0.3)),
    col_of(c(2, 0, 2, 3), c(-1, 1, 3, 7)),
    col_of(c(4, 1), c(1, 1)),
    col_of(c(0, 0), c(2, -2)),
    col_of(c(3, 2, 1, 0), c(0.5, 0.5, 0.5, 0.5)))
  x <- csc_cols(5, cols)
  y <- c(1, 0, 1, 1, 0, 1)
  for (family in families) {
    for (h in c("moderate", "no regularisation")) {
      for (epoch in 1:3) {
        expect_identical(native_train(x, y, family, hyper_sets[[h]], epoch, FALSE),
                         ref_train(x, y, family, hyper_sets[[h]], epoch),
                         info = paste(family, h, epoch))
      }
    }
  }
  # a generated problem with every column reversed
  pr <- make_problem(30, 80, 5, "binomial", seed = 9)
  rev_x <- pr$x
  for (j in seq_len(80)) {
    pos <- (pr$x@p[j] + 1):pr$x@p[j + 1]
    rev_x@i[pos] <- rev(pr$x@i[pos])
    rev_x@x[pos] <- rev(pr$x@x[pos])
  }
  expect_identical(native_train(rev_x, pr$y, "binomial", hyper_sets$moderate, 3L, FALSE),
                   ref_train(rev_x, pr$y, "binomial", hyper_sets$moderate, 3))
})

test_that("epoch 2.9 makes two passes; 0 and negative make none", {
  pr <- make_problem(10, 20, 3, "poisson", seed = 3)
  h <- hyper_sets$moderate
  two <- ref_train(pr$x, pr$y, "poisson", h, 2)
  expect_false(identical(two, ref_train(pr$x, pr$y, "poisson", h, 3)))
  expect_identical(native_train(pr$x, pr$y, "poisson", h, 2.9, FALSE), two)
  for (epoch in list(0L, 0, -1L, -2.9, -1e9, NA_integer_))
    expect_identical(native_train(pr$x, pr$y, "poisson", h, epoch, FALSE), rep(0, 10),
                     info = format(epoch))
})

test_that("empty columns count as samples that change nothing", {
  pr <- make_problem(12, 30, 3, "binomial", seed = 21)
  h <- hyper_sets$moderate
  # insert an empty column after every third sample
  cols <- lapply(seq_len(30), function(j) {
    pos <- seq_len(pr$x@p[j + 1] - pr$x@p[j]) + pr$x@p[j]
    col_of(pr$x@i[pos], pr$x@x[pos])
  })
  with_empty <- list()
  y_empty <- numeric(0)
  for (j in seq_len(30)) {
    with_empty <- c(with_empty, list(cols[[j]]))
    y_empty <- c(y_empty, pr$y[j])
    if (j %% 3 == 0) {
      with_empty <- c(with_empty, list(col_of(integer(0), numeric(0))))
      y_empty <- c(y_empty, 5)
    }
  }
  xe <- csc_cols(12, with_empty)
  for (family in families) {
    expect_identical(native_train(xe, y_empty, family, h, 3L, FALSE),
                     native_train(pr$x, pr$y, family, h, 3L, FALSE), info = family)
    expect_identical(native_train(xe, y_empty, family, h, 3L, FALSE),
                     ref_train(xe, y_empty, family, h, 3), info = family)
  }
  # only empty columns: zeros
  none <- csc(c(4, 3), integer(0), c(0, 0, 0, 0), numeric(0))
  expect_identical(native_train(none, c(1, 2, 3), "poisson", h, 5L, FALSE), rep(0, 4))
})

test_that("an explicitly stored zero writes its weight but leaves the accumulators", {
  h <- list(alpha = 1, beta = 1, l1 = 0, l2 = 0)
  # sample 1: (f1, 1) with y 1; sample 2: (f1, 0) with y 7. After sample 1,
  # z = -1 and n = 1, so sample 2 computes and writes the weight 0.5 and its
  # zero gradient changes nothing.
  with_zero <- csc(c(1, 2), c(0, 0), c(0, 1, 2), c(1, 0))
  without <- csc(c(1, 2), 0, c(0, 1, 1), 1)
  expect_identical(native_train(with_zero, c(1, 7), "gaussian", h, 1L, FALSE), 0.5)
  expect_identical(native_train(without, c(1, 7), "gaussian", h, 1L, FALSE), 0)
  # same accumulators: the next pass starts from the same state
  expect_identical(native_train(with_zero, c(1, 7), "gaussian", h, 3L, FALSE),
                   ref_train(with_zero, c(1, 7), "gaussian", h, 3))
  s1 <- ref_train(with_zero, c(1, 7), "gaussian", h, 2, full = TRUE)
  s2 <- ref_train(without, c(1, 7), "gaussian", h, 2, full = TRUE)
  expect_identical(s1[c("z", "n")], s2[c("z", "n")])
  # in a generated problem, a fifth of the values set to zero
  pr <- make_problem(20, 50, 4, "gaussian", seed = 8)
  pr$x@x[seq(1, length(pr$x@x), by = 5)] <- 0
  for (family in families)
    expect_identical(native_train(pr$x, pr$y, family, hyper_sets$moderate, 3L, FALSE),
                     ref_train(pr$x, pr$y, family, hyper_sets$moderate, 3),
                     info = family)
})

test_that("features that never occur keep weight 0", {
  pr <- make_problem(10, 40, 3, "binomial", seed = 4)
  wide <- pr$x
  wide@Dim <- c(16L, 40L)  # rows 11 to 16 store nothing
  w <- native_train(wide, pr$y, "binomial", hyper_sets$moderate, 3L, FALSE)
  expect_identical(length(w), 16L)
  expect_identical(w[11:16], rep(0, 6))
  expect_identical(w[1:10],
                   native_train(pr$x, pr$y, "binomial", hyper_sets$moderate, 3L, FALSE))
  expect_identical(native_train(csc(c(0, 3), integer(0), c(0, 0, 0, 0), numeric(0)),
                            c(1, 2, 3), "gaussian", tiny_params, 2L, FALSE),
                   numeric(0))
  expect_identical(native_train(csc(c(3, 0), integer(0), 0, numeric(0)), numeric(0),
                            "gaussian", tiny_params, 2L, FALSE), rep(0, 3))
})

test_that("a response shorter than the columns trains on the first columns only", {
  pr <- make_problem(15, 40, 4, "poisson", seed = 12)
  first <- csc(c(15, 25), pr$x@i[seq_len(pr$x@p[26])], pr$x@p[1:26],
               pr$x@x[seq_len(pr$x@p[26])])
  for (family in families) {
    w <- native_train(pr$x, pr$y[1:25], family, hyper_sets$moderate, 3L, FALSE)
    expect_identical(w, native_train(first, pr$y[1:25], family, hyper_sets$moderate,
                                 3L, FALSE), info = family)
    expect_identical(w, ref_train(pr$x, pr$y[1:25], family, hyper_sets$moderate, 3),
                     info = family)
  }
  expect_identical(native_train(pr$x, numeric(0), "binomial", tiny_params, 3L, FALSE),
                   rep(0, 15))
})

test_that("a response longer than the columns is refused", {
  cases <- list(list(tiny_x(), c(1, 0, 1, 0, 1), "y has 5 values but x has 4 columns"),
                list(tiny_x(), rep(1, 40), "y has 40 values but x has 4 columns"),
                list(csc(c(3, 0), integer(0), 0, numeric(0)), 1,
                     "y has 1 values but x has 0 columns"))
  for (case in cases) {
    r <- capture_native(quote(native_train(case[[1]], case[[2]], "binomial",
                                           tiny_params, 2L, TRUE)))
    expect_identical(class(r$value), cpp_class("std::invalid_argument"),
                     info = case[[3]])
    expect_identical(conditionMessage(r$value), case[[3]])
    expect_identical(r$value$call, r$call)
    expect_identical(r$messages, character(0))
    expect_identical(r$err, "")
  }
})

test_that("an unknown family predicts 0 for every sample and still trains", {
  pr <- make_problem(10, 30, 3, "binomial", seed = 14)
  for (family in c("Binomial", "poisson ", "", "logistic")) {
    w <- native_train(pr$x, pr$y, family, hyper_sets$moderate, 3L, FALSE)
    expect_identical(w, ref_train(pr$x, pr$y, "unknown", hyper_sets$moderate, 3),
                     info = family)
    expect_true(any(w != 0), info = family)
  }
})

test_that("parameter failures come before anything is printed", {
  full <- list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)
  oob <- "Rcpp::index_out_of_bounds"
  nc <- "Rcpp::not_compatible"
  cases <- list(
    list(full[c("alpha", "beta", "l1")], oob, "index out of bounds"),
    list(full[c("beta", "l1", "l2")], oob, "index out of bounds"),
    list(unname(full), oob, "index out of bounds"),
    list(list(), oob, "index out of bounds"),
    list(c(list(0.1), full[-1]), oob, "index out of bounds"),
    list(list(Alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1), oob, "index out of bounds"),
    list(modifyList(full, list(alpha = c(0.1, 0.2))), nc, "expecting a single value"),
    list(modifyList(full, list(l2 = numeric(0))), nc, "expecting a single value"),
    list(replace(full, "beta", list(NULL)), nc, "expecting a single value"),
    list(modifyList(full, list(l1 = "0.1")), nc, "not compatible with requested type"),
    list(replace(full, "l2", list(list(1))), nc, "not compatible with requested type"),
    list(replace(full, "alpha", list(sum)), nc, "not compatible with requested type"),
    # read in the order alpha, beta, l1, l2
    list(list(alpha = 0.1, l1 = "a", l2 = 1), oob, "index out of bounds"),
    list(list(alpha = 1:2, beta = "a"), nc, "expecting a single value"),
    list(list(l2 = 1, l1 = 1:2, beta = "b", alpha = 0.1), nc,
         "not compatible with requested type"))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    info <- paste("case", k)
    r <- capture_native(quote(native_train(tiny_x(), c(1, 0, 1, 0), "binomial",
                                           case[[1]], 3L, TRUE)))
    expect_identical(class(r$value), cpp_class(case[[2]]), info = info)
    expect_identical(conditionMessage(r$value), case[[3]], info = info)
    expect_identical(r$value$call, r$call, info = info)
    expect_identical(r$messages, character(0), info = info)
    expect_identical(r$err, "", info = info)
    expect_identical(r$out, "", info = info)
  }
})

test_that("missing values reaching the accumulators fail at the next use", {
  x <- tiny_x()  # f1 occurs in samples 1 and 3
  h <- hyper_sets$moderate
  cases <- list(
    "NA response, feature used again" = list(x, c(NA, 0, 1, 0), h, 1L),
    "NA response, second pass" = list(x, c(1, 0, NA, 0), h, 2L),
    "NA response, last use" = list(x, c(1, 0, NA, 0), h, 1L),
    "NaN response" = list(x, c(NaN, 0, 1, 0), h, 1L),
    "NA value of x" = list(csc(c(3, 4), x@i, x@p, c(NA, -1, 1, 0.5)),
                           c(1, 0, 1, 0), h, 1L),
    "NA l1" = list(x, c(1, 0, 1, 0), modifyList(h, list(l1 = NA)), 1L),
    "NaN l1" = list(x, c(1, 0, 1, 0), modifyList(h, list(l1 = NaN)), 1L),
    "NA l1, empty samples only" = list(csc(c(2, 2), integer(0), c(0, 0, 0),
                                           numeric(0)), c(1, 0),
                                       modifyList(h, list(l1 = NA)), 2L),
    "NA alpha" = list(x, c(1, 0, 1, 0), modifyList(h, list(alpha = NA)), 2L),
    "NA beta" = list(x, c(1, 0, 1, 0), modifyList(h, list(beta = NA_real_)), 1L),
    "NaN l2" = list(x, c(1, 0, 1, 0), modifyList(h, list(l2 = NaN)), 2L),
    "zero alpha" = list(x, c(1, 0, 1, 0), modifyList(h, list(alpha = 0)), 2L),
    "infinite l2" = list(x, c(1, 0, 1, 0), modifyList(h, list(l2 = Inf)), 2L),
    "no denominators" = list(x, c(1, 0, 1, 0), list(alpha = 1, beta = 0, l1 = 0,
                                                    l2 = 0), 2L),
    "infinite l1" = list(x, c(1, 0, 1, 0), modifyList(h, list(l1 = Inf)), 2L),
    "minus infinite l1" = list(x, c(1, 0, 1, 0), modifyList(h, list(l1 = -Inf)), 2L),
    "negative alpha" = list(x, c(1, 0, 1, 0), modifyList(h, list(alpha = -1)), 3L),
    "negative beta" = list(x, c(1, 0, 1, 0), modifyList(h, list(beta = -5)), 3L),
    "infinite alpha" = list(x, c(1, 0, 1, 0), modifyList(h, list(alpha = Inf)), 2L),
    "huge response" = list(x, c(1e200, 0, -1e200, 0), h, 3L),
    "infinite response" = list(x, c(Inf, 0, 1, 0), h, 2L))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (family in families)
      expect_same_outcome(
        native_train(case[[1]], case[[2]], family, case[[3]], case[[4]], FALSE),
        ref_train(case[[1]], case[[2]], family, case[[3]], case[[4]]),
        info = paste(name, family))
  }
  e <- catch_error(native_train(x, c(NA, 0, 1, 0), "gaussian", h, 1L, FALSE))
  expect_identical(class(e), cpp_class("Rcpp::exception"))
  expect_identical(conditionMessage(e), "can't subset using a logical vector with NAs")
  expect_identical(e$call,
                   quote(native_train(x, c(NA, 0, 1, 0), "gaussian", h, 1L, FALSE)))
})

test_that("with verbose, the start message and the progress bar; without, nothing", {
  pr <- make_problem(10, 30, 3, "binomial", seed = 2)
  cases <- list(
    list("three passes", pr$x, pr$y, 3L),
    list("no pass", pr$x, pr$y, 0L),
    list("negative epoch", pr$x, pr$y, -4L),
    list("short response", pr$x, pr$y[1:7], 2L),
    list("no columns", csc(c(2, 0), integer(0), 0, numeric(0)), numeric(0), 3L),
    list("more passes than ticks", pr$x, pr$y, 120L))
  for (case in cases) {
    expected <- native_train(case[[2]], case[[3]], "binomial", tiny_params, case[[4]],
                         FALSE)
    r <- capture_console(native_train(case[[2]], case[[3]], "binomial", tiny_params,
                                  case[[4]], TRUE))
    expect_identical(r$value, expected, info = case[[1]])
    expect_identical(r$messages, "Model Computing:\n", info = case[[1]])
    expect_identical(r$err, progress_full, info = case[[1]])
    expect_identical(r$out, "", info = case[[1]])
    r <- capture_console(native_train(case[[2]], case[[3]], "binomial", tiny_params,
                                  case[[4]], FALSE))
    expect_identical(r$messages, character(0), info = case[[1]])
    expect_identical(r$err, "", info = case[[1]])
    expect_identical(r$out, "", info = case[[1]])
  }
})

test_that("a failure inside a pass completes and closes the shown bar", {
  r <- capture_console(native_train(tiny_x(), c(1, 0, NA, 0), "binomial",
                                tiny_params, 3L, TRUE))
  expect_identical(conditionMessage(r$value),
                   "can't subset using a logical vector with NAs")
  expect_identical(r$messages, "Model Computing:\n")
  expect_identical(r$err, progress_full)
  # and the next training shows its own bar
  r <- capture_console(native_train(tiny_x(), c(1, 0, 1, 0), "binomial",
                                tiny_params, 3L, TRUE))
  expect_identical(r$err, progress_full)
})

test_that("the console bytes of a verbose training in a fresh R process", {
  skip_without_callr()
  out <- tempfile()
  err <- tempfile()
  callr::r(function(child_matrix) {
    loadNamespace("Velmora")
    m <- child_matrix()
    h <- list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1)
    w <- Velmora:::native_train(m, c(1, 0, 1), "poisson", h, 4L, TRUE)
    Velmora:::native_train(m, c(1, 0, 1), "poisson", h, 4L, FALSE)
    invisible(w)
  }, args = list(child_matrix = child_matrix), stdout = out, stderr = err,
  libpath = velmora_lib_paths())
  expect_identical(readChar(err, file.size(err), useBytes = TRUE),
                   paste0("Model Computing:\n", progress_full))
  expect_identical(file.size(out), 0)
})

test_that("a message function that trains again runs an ordinary training", {
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  inner <- NULL
  seen <- character(0)
  training_message <- function(...) {
    seen <<- c(seen, paste0(...))
    inner <<- native_train(x, y, "poisson", tiny_params, 2L, FALSE)
    invisible()
  }
  r <- with_global("message", training_message,
                   capture_console(native_train(x, y, "binomial", tiny_params, 3L,
                                            TRUE)))
  expect_identical(seen, "Model Computing:")
  expect_identical(r$value, native_train(x, y, "binomial", tiny_params, 3L, FALSE))
  expect_identical(inner, ref_train(x, y, "poisson", tiny_params, 2))
  expect_identical(r$err, progress_full)
})

test_that("an interrupt during training returns the weights of the passes completed", {
  skip_on_cran()
  skip_without_callr()
  ready <- tempfile()
  err <- tempfile()
  child <- callr::r_bg(function(ready, slow_problem) {
    loadNamespace("Velmora")
    pr <- slow_problem()
    m <- pr$x
    y <- pr$y
    p <- m@Dim[1L]
    h <- list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)
    train <- function(epoch, verbose)
      Velmora:::native_train(m, y, "binomial", h, epoch, verbose)
    whole_passes <- function(w) {
      for (e in 0:12) if (identical(train(e, FALSE), w)) return(e)
      NA
    }
    res <- list()
    for (verbose in c(FALSE, TRUE)) {
      cat("", file = paste0(ready, verbose))
      t0 <- Sys.time()
      # with the bar shown, so many passes that the total of steps passes
      # 2^32 and the bar must not move in a few seconds
      epoch <- if (verbose) .Machine$integer.max else 100L
      w <- tryCatch(train(epoch, verbose), error = function(e) e,
                    interrupt = function(i) "interrupt")
      elapsed <- as.numeric(Sys.time() - t0, units = "secs")
      res[[as.character(verbose)]] <- list(
        class = class(w), elapsed = elapsed,
        passes = if (is.double(w)) whole_passes(w) else NA,
        nonzero = if (is.double(w)) sum(w != 0) else NA)
    }
    # an interrupt that arrives while the start message is shown is found by
    # the check before the first pass: no pass is made
    assign("message", function(...) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      invisible()
    }, envir = globalenv())
    w <- tryCatch(train(100L, TRUE), error = function(e) e,
                  interrupt = function(i) "interrupt")
    rm("message", envir = globalenv())
    res$start <- list(class = class(w), zeros = identical(w, rep(0, p)))
    res
  }, args = list(ready = ready, slow_problem = slow_problem),
  libpath = velmora_lib_paths(), stderr = err)
  tryCatch({
    for (verbose in c(FALSE, TRUE)) {
      interrupt_when_ready(child, paste0(ready, verbose),
                           info = paste("verbose", verbose))
    }
    child$wait(120000)
    expect_false(child$is_alive())
  }, finally = if (child$is_alive()) child$kill())
  res <- child$get_result()
  for (verbose in c("FALSE", "TRUE")) {
    r <- res[[verbose]]
    expect_identical(r$class, "numeric", info = verbose)
    expect_true(r$elapsed < 20, info = verbose)
    # the weights after a whole number of passes, at least one of them
    expect_true(is.finite(r$passes) && r$passes >= 1 && r$passes < 100,
                info = verbose)
    expect_true(r$nonzero > 0, info = verbose)
  }
  expect_identical(res$start, list(class = "numeric", zeros = TRUE))
  # each shown bar is left as the interrupt found it, without the closing
  # "|": no tick in so long a training, and the bar of the training
  # interrupted before its first pass has none either. R writes a line end
  # for each interrupt that reaches its own handler.
  text <- readChar(err, file.size(err), useBytes = TRUE)
  expect_identical(text, paste0("\n", "Model Computing:\n", progress_header, "\n",
                                progress_header, "\n"))
})
