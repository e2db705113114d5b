# The paths of the core (src/kernels.cpp): every path that this machine runs,
# forced with VELMORA_KERNEL, gives the bits of the scalar path and of the
# plain-R reference, in training, training with validation and prediction.

kernel_paths_here <- kernel_paths()

# The value of code run with the core forced onto `path`.
on_kernel <- function(path, code) {
  old <- Sys.getenv("VELMORA_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORA_KERNEL")
          else Sys.setenv(VELMORA_KERNEL = old))
  Sys.setenv(VELMORA_KERNEL = path)
  code
}

# The value of a call, or its error.
outcome <- function(code) tryCatch(code, error = function(e) e)

# Checks that every path ends like `reference`: the same value, or an error
# with the same message.
expect_paths_match <- function(run, reference, info) {
  want <- outcome(reference)
  for (path in kernel_paths_here) {
    got <- outcome(on_kernel(path, run()))
    where <- paste(info, "on", path)
    if (inherits(want, "error")) {
      expect_s3_class(got, "error")
      expect_identical(conditionMessage(got), conditionMessage(want),
                       info = where)
    } else {
      expect_identical(got, want, info = where)
    }
  }
}

# n_cols samples whose lengths cycle through 0 ... max_len (every mix of
# steps of eight, four, two and one features), drawn without repeats from
# features whose popularity falls off, so that consecutive samples share
# features; with intercept, row 0 is stored with value 1 in every sample.
kernel_matrix <- function(n_rows, n_cols, max_len, seed, intercept = FALSE) {
  with_seed(seed, {
    first <- if (intercept) 1L else 0L
    lens <- rep_len(0:max_len, n_cols)
    lens <- pmin(lens, n_rows - first)
    pop <- 1 / seq_len(n_rows - first)
    cols <- lapply(lens, function(k) {
      rows <- sort(sample.int(n_rows - first, k, prob = pop)) - 1L + first
      vals <- round(stats::rnorm(k), 2)
      vals[stats::runif(k) < 0.05] <- 0  # stored zeros
      if (intercept) col_of(c(0L, rows), c(1, vals)) else col_of(rows, vals)
    })
    csc_cols(n_rows, cols)
  })
}

kernel_response <- function(n, family, seed) {
  with_seed(seed, switch(family,
    gaussian = round(stats::rnorm(n), 2),
    binomial = as.numeric(stats::runif(n) < 0.4),
    poisson = as.numeric(stats::rpois(n, 1.5))))
}

kernel_params <- list(
  moderate = list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1),
  masking = list(alpha = 0.3, beta = 1, l1 = 1.5, l2 = 0.1),
  negative_l1 = list(alpha = 0.05, beta = 2, l1 = -0.5, l2 = 0),
  zero_beta = list(alpha = 1, beta = 0, l1 = 0.01, l2 = 3))

# Shapes: narrow (every feature in most samples), wide (many features, long
# samples), with an intercept, very long columns, and one whose columns store
# a row twice (the gathered per-sample path, the same on every path).
kernel_shapes <- list(
  narrow = function() kernel_matrix(10, 60, 10, seed = 1),
  narrow_intercept = function() kernel_matrix(12, 70, 11, seed = 2,
                                              intercept = TRUE),
  wide = function() kernel_matrix(3000, 90, 41, seed = 3),
  wide_intercept = function() kernel_matrix(500, 80, 27, seed = 4,
                                            intercept = TRUE),
  # columns longer than the block of indices prediction checks at once and
  # than the distance it asks for entries ahead, beside short ones
  long_columns = function() with_seed(9, csc_cols(900, lapply(
    c(700L, 0L, 5L, 130L, 64L, 65L, 1L),
    function(k) col_of(sort(sample.int(900, k)) - 1L,
                       round(stats::rnorm(k), 2))))),
  repeated_rows = function() {
    x <- kernel_matrix(9, 40, 9, seed = 5)
    attr(x, "i")[2] <- attr(x, "i")[3]
    x
  })

test_that("every path trains, validates and predicts the bits of the scalar path and the reference", {
  expect_true(all(c("scalar") %in% kernel_paths_here))
  for (shape in names(kernel_shapes)) {
    x <- kernel_shapes[[shape]]()
    n <- ncol(x)
    for (family in c("gaussian", "binomial", "poisson")) {
      y <- kernel_response(n, family, seed = nchar(shape))
      for (h in names(kernel_params)) {
        params <- kernel_params[[h]]
        info <- paste(shape, family, h)
        w <- ref_train(x, y, family, params, 3L)
        expect_identical(on_kernel("scalar", native_train(
          x, y, family, params, 3L, FALSE)), w, info = info)
        expect_paths_match(function() native_train(x, y, family, params, 3L,
                                                   FALSE),
                           w, info = paste("training", info))
        expect_paths_match(function() native_predict(x, w, family),
                           ref_predict(x, w, family),
                           info = paste("prediction", info))
      }
      val_x <- kernel_shapes[[shape]]()
      mse <- function(p, y) sum((p - y)^2)
      expect_paths_match(
        function() native_validate(x, y, family, kernel_params$moderate, 2L,
                                   val_x, y, mse, FALSE),
        ref_validate(x, y, family, kernel_params$moderate, 2L, val_x, y, mse),
        info = paste("validation", shape, family))
    }
  }
})

test_that("NaN and infinite scores, missing values and undefined masks end alike on every path", {
  x <- kernel_matrix(30, 40, 20, seed = 6)
  n <- ncol(x)
  last <- ncol(x)
  cases <- list(
    # 0 x Inf in the first sample with entries: NaN reaches z, and the next
    # sample with one of those features fails
    inf_value = list(at = 3L, value = Inf, y = NULL, l1 = 0.1, epoch = 2L),
    # infinite only in the last sample, trained once: the weights come back
    inf_last = list(at = last, value = -Inf, y = NULL, l1 = 0.1, epoch = 1L),
    na_value = list(at = 5L, value = NA, y = NULL, l1 = 0.1, epoch = 1L),
    na_response = list(at = NULL, value = NULL, y = 7L, l1 = 0.1, epoch = 1L),
    nan_l1 = list(at = NULL, value = NULL, y = NULL, l1 = NaN, epoch = 1L))
  for (name in names(cases)) {
    cs <- cases[[name]]
    xc <- x
    if (!is.null(cs$at)) {
      pos <- attr(xc, "p")[cs$at] + 1L  # the sample's first entry
      attr(xc, "x")[pos] <- cs$value
    }
    for (family in c("gaussian", "binomial", "poisson")) {
      y <- kernel_response(n, family, seed = 7)
      if (!is.null(cs$y)) y[cs$y] <- NA
      params <- list(alpha = 0.1, beta = 1, l1 = cs$l1, l2 = 1)
      info <- paste(name, family)
      expect_paths_match(function() native_train(xc, y, family, params,
                                                 cs$epoch, FALSE),
                         ref_train(xc, y, family, params, cs$epoch),
                         info = info)
    }
  }
  # predictions from weights and values that make NaN and infinite scores
  w <- rep(c(0.5, -0.25, NA, Inf, -Inf, NaN, 0, -0), length.out = 30)
  xv <- x
  attr(xv, "x")[c(10, 40, 70)] <- c(Inf, NaN, -Inf)
  for (family in c("gaussian", "binomial", "poisson", "other")) {
    expect_paths_match(function() native_predict(xv, w, family),
                       ref_predict(xv, w, family), info = family)
  }
})

test_that("a matrix out of place fails prediction with the same message on every path", {
  x <- kernel_matrix(20, 30, 19, seed = 8)
  i <- attr(x, "i")
  p <- attr(x, "p")
  # an index in the middle of a long column, one in a short tail, one negative
  long <- which(diff(p) >= 17)[1]
  cases <- list(
    row_in_vector = replace(i, p[long] + 11L, 20L),
    row_in_tail = replace(i, p[long] + 17L, 25L),
    negative_row = replace(i, p[long] + 2L, -1L),
    # the last entry of all, checked with the block before it
    row_in_last = replace(i, length(i), 20L))
  for (name in names(cases)) {
    bad <- slots_matrix(attr(x, "Dim"), cases[[name]], p, attr(x, "x"))
    want <- outcome(on_kernel("scalar", native_predict(bad, numeric(20),
                                                       "gaussian")))
    expect_s3_class(want, "error")
    expect_paths_match(function() native_predict(bad, numeric(20), "gaussian"),
                       stop(want), info = name)
  }
  # no rows at all: every stored index is out of place
  no_rows <- slots_matrix(c(0L, 3L), c(0L, 0L, 0L), c(0L, 1L, 3L, 3L),
                          c(1, 2, 3))
  want <- outcome(on_kernel("scalar", native_predict(no_rows, numeric(0),
                                                     "poisson")))
  expect_s3_class(want, "error")
  expect_paths_match(function() native_predict(no_rows, numeric(0), "poisson"),
                     stop(want), info = "no rows")
  bad_p <- replace(p, 5L, p[5L] + 40L)
  bad <- slots_matrix(attr(x, "Dim"), i, bad_p, attr(x, "x"))
  want <- outcome(on_kernel("scalar", native_predict(bad, numeric(20),
                                                     "binomial")))
  expect_s3_class(want, "error")
  expect_paths_match(function() native_predict(bad, numeric(20), "binomial"),
                     stop(want), info = "column pointers")
})

test_that("VELMORA_KERNEL chooses the path, and a name the core doesn't know fails", {
  expect_identical(kernel_paths_here[[1]], "scalar")
  expect_true(all(kernel_paths_here %in% c("scalar", "avx2", "avx512")))
  for (path in kernel_paths_here)
    expect_identical(on_kernel(path, kernel_path()), path, info = path)
  widest <- kernel_paths_here[[length(kernel_paths_here)]]
  expect_identical(on_kernel("", kernel_path()), widest)
  expect_identical(on_kernel("auto", kernel_path()), widest)

  x <- tiny_x()
  e <- outcome(on_kernel("AVX2", native_predict(x, c(1, 2, 3), "gaussian")))
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e),
                   "VELMORA_KERNEL must be \"auto\", \"scalar\", \"avx2\" or \"avx512\", not \"AVX2\"")
  e <- outcome(on_kernel("sse", native_train(x, c(1, 0, 1, 0), "gaussian",
                                             tiny_params, 1L, FALSE)))
  expect_identical(conditionMessage(e),
                   "VELMORA_KERNEL must be \"auto\", \"scalar\", \"avx2\" or \"avx512\", not \"sse\"")
  expect_error(on_kernel("AVX2", kernel_path()),
               sprintf("`VELMORA_KERNEL` must name a path that this CPU runs (%s), not \"AVX2\".",
                       quote_first(kernel_paths_here)),
               fixed = TRUE, class = "velmora_error")
  for (path in setdiff(c("avx2", "avx512"), kernel_paths_here)) {
    e <- outcome(on_kernel(path, native_predict(x, c(1, 2, 3), "gaussian")))
    expect_identical(conditionMessage(e), sprintf(
      "VELMORA_KERNEL names a path that this CPU can't run: \"%s\"", path))
  }
})
