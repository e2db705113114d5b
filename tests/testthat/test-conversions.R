# Conversions of the entry points' arguments: what each accepts and how it
# coerces, the failures with their messages, classes and calls, the order in
# which arguments are converted, and the refusal of malformed sparse matrices.

good_args <- function(entry) {
  base <- list(x = tiny_x(), y = c(1, 0, 1, 0), family = "binomial",
               params = tiny_params, epoch = 2L)
  switch(entry,
    native_predict = list(x = tiny_x(), w = c(0.5, 9, 4), family = "gaussian"),
    native_train = c(base, list(verbose = FALSE)),
    native_validate = c(base, list(val_x = tiny_x(), val_y = c(0, 1, 1, 0),
                               eval = function(p, y) sum(p * y),
                               verbose = FALSE)))
}

# args with the given elements replaced (NULL included).
replace_args <- function(args, new) {
  for (name in names(new)) args[name] <- list(new[[name]])
  args
}

with_args <- function(entry, ...) replace_args(good_args(entry), list(...))

# Runs an entry point with the values themselves in its call and returns the
# condition it raised and that call.
run_entry <- function(entry, args) {
  call <- as.call(c(list(as.name(entry)), args))
  list(e = catch_error(eval(call)), call = call)
}

baseline <- list(
  native_predict = do.call("native_predict", good_args("native_predict")),
  native_train = do.call("native_train", good_args("native_train")),
  native_validate = do.call("native_validate", good_args("native_validate")))

dense <- as.matrix(tiny_x())
triplet <- as(tiny_x(), "TsparseMatrix")
row_compressed <- as(tiny_x(), "RsparseMatrix")
no_list <- function() new("externalptr")  # as.list() refuses it

nc <- "Rcpp::not_compatible"
m_string <- "expecting a string"
m_single <- "expecting a single value"
m_type <- "not compatible with requested type"
m_as_list <- "could not convert using R function : as.list"
m_fun <- "cannot convert to function"

# entry, what, replaced arguments, first class, message
failure_cases <- list(
  list("native_predict", "family numeric", list(family = 1), nc, m_string),
  list("native_predict", "family factor", list(family = factor("gaussian")), nc, m_string),
  list("native_predict", "family list", list(family = list("gaussian")), nc, m_string),
  list("native_predict", "family logical NA", list(family = NA), nc, m_string),
  list("native_predict", "family two values", list(family = c("gaussian", "poisson")), nc, m_single),
  list("native_predict", "family empty", list(family = character(0)), nc, m_single),
  list("native_predict", "w character", list(w = c("0.5", "9", "4")), nc, m_type),
  list("native_predict", "w list", list(w = list(0.5, 9, 4)), nc, m_type),
  list("native_predict", "w NULL", list(w = NULL), nc, m_type),
  list("native_predict", "x dense", list(x = dense), "Rcpp::not_s4", "not an S4 object"),
  list("native_predict", "x plain vector", list(x = 1:3), "Rcpp::not_s4", "not an S4 object"),
  list("native_predict", "x triplet", list(x = triplet), "Rcpp::no_such_slot", "no such slot"),
  list("native_predict", "x row-compressed", list(x = row_compressed), "Rcpp::no_such_slot", "no such slot"),
  list("native_predict", "x S4 without the slots", list(x = getClass("dgCMatrix")), "Rcpp::no_such_slot", "no such slot"),
  list("native_predict", "x values character",
       list(x = any_slots(c(3L, 4L), c(0L, 2L, 1L, 0L), c(0L, 2L, 3L, 4L, 4L), c("2", "-1", "1", "0.5"))), nc, m_type),
  list("native_predict", "x rows list",
       list(x = any_slots(c(3L, 4L), list(0L, 2L, 1L, 0L), c(0L, 2L, 3L, 4L, 4L), c(2, -1, 1, 0.5))), nc, m_type),
  list("native_predict", "x Dim NULL",
       list(x = any_slots(NULL, c(0L, 2L, 1L, 0L), c(0L, 2L, 3L, 4L, 4L), c(2, -1, 1, 0.5))), nc, m_type),
  list("native_predict", "x pointers character",
       list(x = any_slots(c(3L, 4L), c(0L, 2L, 1L, 0L), c("0", "2", "3", "4", "4"), c(2, -1, 1, 0.5))), nc, m_type),

  list("native_train", "verbose character", list(verbose = "yes"), nc, m_type),
  list("native_train", "verbose list", list(verbose = list(TRUE)), nc, m_type),
  list("native_train", "verbose empty", list(verbose = logical(0)), nc, m_single),
  list("native_train", "verbose two values", list(verbose = c(TRUE, FALSE)), nc, m_single),
  list("native_train", "epoch character", list(epoch = "2"), nc, m_type),
  list("native_train", "epoch list", list(epoch = list(2)), nc, m_type),
  list("native_train", "epoch empty", list(epoch = integer(0)), nc, m_single),
  list("native_train", "epoch two values", list(epoch = 1:2), nc, m_single),
  list("native_train", "params external pointer", list(params = no_list()), nc, m_as_list),
  list("native_train", "family numeric", list(family = 2), nc, m_string),
  list("native_train", "family two values", list(family = c("binomial", "binomial")), nc, m_single),
  list("native_train", "y character", list(y = c("1", "0", "1", "0")), nc, m_type),
  list("native_train", "y list", list(y = list(1, 0, 1, 0)), nc, m_type),
  list("native_train", "x dense", list(x = dense), "Rcpp::not_s4", "not an S4 object"),
  list("native_train", "x triplet", list(x = triplet), "Rcpp::no_such_slot", "no such slot"),

  list("native_validate", "verbose character", list(verbose = "no"), nc, m_type),
  list("native_validate", "verbose empty", list(verbose = logical(0)), nc, m_single),
  list("native_validate", "eval a function's name", list(eval = "sum"), nc, m_fun),
  list("native_validate", "eval a number", list(eval = 1), nc, m_fun),
  list("native_validate", "eval a list", list(eval = list(sum)), nc, m_fun),
  list("native_validate", "val_y character", list(val_y = c("0", "1", "1", "0")), nc, m_type),
  list("native_validate", "val_y NULL", list(val_y = NULL), nc, m_type),
  list("native_validate", "val_x dense", list(val_x = dense), "Rcpp::not_s4", "not an S4 object"),
  list("native_validate", "val_x triplet", list(val_x = triplet), "Rcpp::no_such_slot", "no such slot"),
  list("native_validate", "epoch character", list(epoch = "3"), nc, m_type),
  list("native_validate", "epoch empty", list(epoch = numeric(0)), nc, m_single),
  list("native_validate", "params external pointer", list(params = no_list()), nc, m_as_list),
  list("native_validate", "family factor", list(family = factor("binomial")), nc, m_string),
  list("native_validate", "y character", list(y = c("1", "0", "1", "0")), nc, m_type),
  list("native_validate", "x dense", list(x = dense), "Rcpp::not_s4", "not an S4 object"),
  list("native_validate", "x row-compressed", list(x = row_compressed), "Rcpp::no_such_slot", "no such slot")
)

test_that("conversion failures carry the message, the class vector and the caller's call", {
  for (case in failure_cases) {
    entry <- case[[1]]
    info <- paste(entry, case[[2]])
    args <- do.call(with_args, c(list(entry), case[[3]]))
    r <- run_entry(entry, args)
    expect_s3_class(r$e, "error")
    expect_identical(class(r$e), cpp_class(case[[4]]), info = info)
    expect_identical(conditionMessage(r$e), case[[5]], info = info)
    expect_identical(names(unclass(r$e)), c("message", "call", "cppstack"),
                     info = info)
    expect_false(is.null(r$e$call), info = info)
    expect_identical(r$e$call, r$call, info = info)
  }
})

test_that("the call element is the call written in the caller's code", {
  w <- c(0.5, 9, 4)
  e <- catch_error(native_predict(dense, w, 1))
  expect_identical(e$call, quote(native_predict(dense, w, 1)))

  outer <- function(m) native_train(m, c(1, 0), "gaussian", tiny_params, 1L, "x")
  e <- catch_error(outer(dense))
  expect_identical(e$call,
                   quote(native_train(m, c(1, 0), "gaussian", tiny_params, 1L, "x")))
})

test_that("after any failure the next call of every entry point runs normally", {
  for (case in failure_cases) {
    entry <- case[[1]]
    args <- do.call(with_args, c(list(entry), case[[3]]))
    run_entry(entry, args)
    for (next_entry in names(baseline))
      expect_identical(do.call(next_entry, good_args(next_entry)),
                       baseline[[next_entry]],
                       info = paste(entry, case[[2]], "then", next_entry))
  }
})

test_that("arguments are converted from the last to the first", {
  # Each row fixes the argument reported by the row before it, so every
  # argument is reported while all arguments below it are still bad.
  cascade <- list(
    native_predict = list(
      list(fix = NULL, bad = list(x = dense, w = "a", family = 1), msg = m_string),
      list(fix = list(family = "gaussian"), msg = m_type),
      list(fix = list(w = c(0.5, 9, 4)), msg = "not an S4 object")),
    native_train = list(
      list(fix = NULL, bad = list(x = dense, y = "a", family = 1,
                                  params = no_list(), epoch = "a",
                                  verbose = logical(0)), msg = m_single),
      list(fix = list(verbose = FALSE), msg = m_type),
      list(fix = list(epoch = 2L), msg = m_as_list),
      list(fix = list(params = tiny_params), msg = m_string),
      list(fix = list(family = "binomial"), msg = m_type),
      list(fix = list(y = c(1, 0, 1, 0)), msg = "not an S4 object")),
    native_validate = list(
      list(fix = NULL, bad = list(x = triplet, y = "a", family = 1,
                                  params = no_list(), epoch = integer(0),
                                  val_x = dense, val_y = "a", eval = "sum",
                                  verbose = logical(0)), msg = m_single),
      list(fix = list(verbose = FALSE), msg = m_fun),
      list(fix = list(eval = sum), msg = m_type),
      list(fix = list(val_y = c(0, 1, 1, 0)), msg = "not an S4 object"),
      list(fix = list(val_x = tiny_x()), msg = m_single),
      list(fix = list(epoch = 2L), msg = m_as_list),
      list(fix = list(params = tiny_params), msg = m_string),
      list(fix = list(family = "binomial"), msg = m_type),
      list(fix = list(y = c(1, 0, 1, 0)), msg = "no such slot")))
  for (entry in names(cascade)) {
    args <- NULL
    for (k in seq_along(cascade[[entry]])) {
      step <- cascade[[entry]][[k]]
      args <- if (is.null(args)) do.call(with_args, c(list(entry), step$bad))
              else replace_args(args, step$fix)
      r <- run_entry(entry, args)
      expect_identical(conditionMessage(r$e), step$msg,
                       info = paste(entry, "step", k))
    }
  }
  # the examples as written
  expect_identical(conditionMessage(catch_error(native_predict(dense, 1, 1))), m_string)
  e <- catch_error(native_train(dense, 1, "gaussian", tiny_params, 1L, "TRUE"))
  expect_identical(class(e), cpp_class(nc))
  expect_identical(conditionMessage(e), m_type)
  e <- catch_error(native_validate(tiny_x(), 1, "gaussian", tiny_params, 1L, dense,
                               1, sum, "TRUE"))
  expect_identical(conditionMessage(e), m_type)
})

test_that("arguments below a failing one are not looked at", {
  calls <- 0
  counting_as_list <- function(x, ...) {
    calls <<- calls + 1
    list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)
  }
  counted <- structure(0, class = "vm_counted")
  with_global("as.list.vm_counted", counting_as_list, {
    e <- catch_error(native_train(tiny_x(), c(1, 0, 1, 0), "binomial", counted,
                              "2", FALSE))
    expect_identical(conditionMessage(e), m_type)
    expect_identical(calls, 0)
    # params is converted through as.list(), found from the global environment
    expect_identical(native_train(tiny_x(), c(1, 0, 1, 0), "binomial", counted, 2L,
                              FALSE),
                     baseline$native_train)
    expect_identical(calls, 1)
  })
})

test_that("an error in as.list() is a conversion failure of params", {
  broken <- structure(0, class = "vm_broken")
  with_global("as.list.vm_broken", function(x, ...) stop("no list here"), {
    for (entry in c("native_train", "native_validate")) {
      r <- run_entry(entry, with_args(entry, params = broken))
      expect_identical(class(r$e), cpp_class(nc), info = entry)
      expect_identical(conditionMessage(r$e), m_as_list, info = entry)
      expect_identical(r$e$call, r$call, info = entry)
    }
  })
})

test_that("epoch is coerced to an integer and truncated towards zero", {
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  train <- function(epoch) native_train(x, y, "binomial", tiny_params, epoch, FALSE)
  passes <- lapply(0:3, function(k) ref_train(x, y, "binomial", tiny_params, k))
  expect_false(identical(passes[[3]], passes[[4]]))  # the pass count shows
  cases <- list(
    list(2.9, 2), list(2L, 2), list(1.999, 1), list(TRUE, 1), list(FALSE, 0),
    list(as.raw(3), 3), list(complex(real = 2, imaginary = 0), 2),
    list(-2.9, 0), list(-1L, 0), list(NA, 0), list(NA_integer_, 0),
    list(NA_real_, 0), list(0, 0))
  for (case in cases) {
    expect_identical(train(case[[1]]), passes[[case[[2]] + 1]],
                     info = paste("epoch", format(case[[1]])))
  }
  # a missing epoch arrives as the most negative integer: validation refuses
  # it as a negative length
  e <- catch_error(native_validate(x, y, "binomial", tiny_params, NA, x, y, sum,
                               FALSE))
  expect_identical(conditionMessage(e), "negative length vectors are not allowed")
})

test_that("verbose is true for any nonzero or missing value", {
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  cases <- list(list(TRUE, TRUE), list(FALSE, FALSE), list(NA, TRUE),
                list(0, FALSE), list(2, TRUE), list(0.5, TRUE), list(-1L, TRUE),
                list(0L, FALSE), list(as.raw(0), FALSE), list(as.raw(1), TRUE),
                list(NA_real_, TRUE))
  for (case in cases) {
    info <- paste("verbose", format(case[[1]]))
    r <- capture_console(native_train(x, y, "binomial", tiny_params, 2L, case[[1]]))
    expect_identical(r$value, baseline$native_train, info = info)
    if (case[[2]]) {
      expect_identical(r$messages, "Model Computing:\n", info = info)
      expect_identical(r$err, progress_full, info = info)
    } else {
      expect_identical(r$messages, character(0), info = info)
      expect_identical(r$err, "", info = info)
    }
    expect_identical(r$out, "", info = info)

    r <- capture_console(native_validate(x, y, "binomial", tiny_params, 1L, x, y,
                                     function(p, y) 0.25, case[[1]]))
    expected <- if (case[[2]]) "[1] \t train: 0.25 \t validation: 0.25\n" else ""
    expect_identical(r$out, expected, info = info)
    expect_identical(r$err, "", info = info)
  }
})

test_that("numeric vectors of every accepted type are coerced to doubles", {
  x <- tiny_x()
  w <- c(1, -2, 3)
  expected <- native_predict(x, w, "gaussian")
  expect_identical(native_predict(x, as.integer(w), "gaussian"), expected)
  expect_identical(native_predict(x, complex(real = w, imaginary = 0), "gaussian"),
                   expected)
  expect_identical(native_predict(x, c(TRUE, FALSE, TRUE), "gaussian"),
                   native_predict(x, c(1, 0, 1), "gaussian"))
  expect_identical(native_predict(x, as.raw(c(1, 0, 3)), "gaussian"),
                   native_predict(x, c(1, 0, 3), "gaussian"))

  y <- c(1, 0, 1, 0)
  expected <- native_train(x, y, "poisson", tiny_params, 3L, FALSE)
  expect_identical(native_train(x, as.integer(y), "poisson", tiny_params, 3L, FALSE),
                   expected)
  expect_identical(native_train(x, as.logical(y), "poisson", tiny_params, 3L, FALSE),
                   expected)
  expect_identical(native_validate(x, as.integer(y), "poisson", tiny_params, 3L, x,
                               as.integer(y), function(p, y) sum(y), FALSE),
                   native_validate(x, y, "poisson", tiny_params, 3L, x, y,
                               function(p, y) sum(y), FALSE))
  # the eval function receives the coerced double vectors
  seen <- list()
  native_validate(x, 1:4 %% 2L, "gaussian", tiny_params, 1L, x, c(TRUE, FALSE),
              function(p, y) { seen[[length(seen) + 1]] <<- y; 0 }, FALSE)
  expect_identical(seen, list(c(1, 0, 1, 0), c(1, 0)))
})

test_that("a missing family arrives as the text \"NA\"", {
  x <- tiny_x()
  expect_identical(native_predict(x, c(0.5, 9, 4), NA_character_), rep(0, 4))
  y <- c(1, 0, 1, 0)
  expect_identical(native_train(x, y, NA_character_, tiny_params, 2L, FALSE),
                   ref_train(x, y, "NA", tiny_params, 2))
})

test_that("params may be any value that as.list() turns into the list", {
  x <- tiny_x()
  y <- c(1, 0, 1, 0)
  expected <- native_train(x, y, "binomial", tiny_params, 3L, FALSE)
  as_vector <- c(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)
  variants <- list(
    "named numeric vector" = as_vector,
    "reordered vector" = as_vector[c("l2", "l1", "alpha", "beta")],
    "data frame" = as.data.frame(as.list(as_vector)),
    "pairlist" = as.pairlist(tiny_params),
    "environment" = list2env(tiny_params),
    "extra elements" = c(list(gamma = "ignored"), tiny_params),
    "first of duplicated names" = c(tiny_params, list(alpha = 99)),
    "integer and logical values" = list(alpha = 0.1, beta = 1L, l1 = 0.1,
                                        l2 = TRUE))
  for (v in names(variants)) {
    expect_identical(native_train(x, y, "binomial", variants[[v]], 3L, FALSE),
                     expected, info = v)
    expect_identical(
      native_validate(x, y, "binomial", variants[[v]], 3L, x, y, sum, FALSE),
      native_validate(x, y, "binomial", tiny_params, 3L, x, y, sum, FALSE),
      info = v)
  }
})

test_that("any S4 object with the four slots is a sparse matrix", {
  x <- tiny_x()
  w <- c(0.5, 9, 4)
  expected <- native_predict(x, w, "poisson")
  # slots of other accepted types are coerced
  loose <- any_slots(c(3, 4), c(0, 2, 1, 0), c(0, 2, 3, 4, 4), c(2L, -1L, 1L, 0L))
  expect_identical(native_predict(loose, w, "poisson"),
                   native_predict(csc(c(3, 4), c(0, 2, 1, 0), c(0, 2, 3, 4, 4),
                                  c(2, -1, 1, 0)), w, "poisson"))
  expect_identical(native_predict(any_slots(c(3L, 4L), x@i, x@p, x@x), w, "poisson"),
                   expected)
  # other slots such as dimension names are ignored
  named <- x
  named@Dimnames <- list(c("a", "b", "c"), c("s1", "s2", "s3", "s4"))
  expect_identical(native_predict(named, w, "poisson"), expected)
})

test_that("a logical column-compressed matrix gives values 1, 0 and NA", {
  lg <- csc(c(3, 4), c(0, 2, 1, 0, 1), c(0, 2, 3, 5, 5),
            c(TRUE, FALSE, TRUE, NA, TRUE), class = "lgCMatrix")
  dg <- csc(c(3, 4), c(0, 2, 1, 0, 1), c(0, 2, 3, 5, 5), c(1, 0, 1, NA, 1))
  w <- c(0.5, 9, 4)
  for (family in c("gaussian", "binomial", "poisson")) {
    expect_identical(native_predict(lg, w, family), native_predict(dg, w, family),
                     info = family)
  }
  expect_identical(native_predict(lg, w, "gaussian"), c(0.5, 9, NA, 0))
  ok <- csc(c(3, 3), c(0, 2, 1, 0), c(0, 2, 3, 4), c(TRUE, FALSE, TRUE, TRUE),
            class = "lgCMatrix")
  expect_identical(native_train(ok, c(1, 0, 1), "binomial", tiny_params, 3L, FALSE),
                   ref_train(csc(c(3, 3), ok@i, ok@p, c(1, 0, 1, 1)),
                             c(1, 0, 1), "binomial", tiny_params, 3))
})

# ---- matrices of any size R can hold ----------------------------------------

# A features x samples matrix with `per_col` distinct rows in every column,
# drawn across the whole range of rows (the last row included; n_rows a
# multiple of per_col), and the same
# problem with the rows that hold no entry left out.
spread_problem <- function(n_rows, n_cols, per_col, seed) {
  with_seed(seed, {
    # one row in each of per_col bands of rows: distinct and sorted
    band <- n_rows %/% per_col
    rows <- as.integer(rep(seq_len(per_col) - 1L, n_cols) * band +
                         floor(runif(per_col * n_cols) * band))
    rows[length(rows)] <- n_rows - 1L
    vals <- round(runif(length(rows), -2, 2), 3)
    p <- c(0L, cumsum(rep(per_col, n_cols)))
    used <- sort(unique(rows))
    list(x = csc(c(n_rows, n_cols), rows, p, vals),
         compact = csc(c(length(used), n_cols), match(rows, used) - 1L, p, vals),
         used = used + 1L,
         y = as.double(runif(n_cols) < 0.5))
  })
}

deep_copy <- function(x) unserialize(serialize(x, NULL))

test_that("matrices beyond 2^32 - 1 cells compute what their compacted form computes", {
  shapes <- list(c(65536, 65536, 1), c(70000, 70000, 2), c(3e7, 40, 3),
                 c(2^20, 1e6, 3))
  for (d in shapes) {
    info <- paste(format(d[1:2], scientific = FALSE), collapse = " x ")
    pr <- spread_problem(d[1], d[2], d[3], seed = d[3])
    val <- spread_problem(d[1], min(d[2], 500), 2, seed = 7)
    val_c <- csc(c(length(pr$used), val$x@Dim[2]),
                 match(val$x@i + 1L, pr$used, nomatch = 0L) - 1L, val$x@p,
                 val$x@x)
    # rows of val_x that training never saw carry weight 0: the compacted
    # validation matrix drops them, which changes no score
    keep <- val_c@i >= 0L
    val_c <- csc(val_c@Dim, val_c@i[keep], c(0L, cumsum(tabulate(
      rep(seq_len(val_c@Dim[2]), diff(val$x@p))[keep], val_c@Dim[2]))),
      val_c@x[keep])
    before <- lapply(list(x = pr$x, y = pr$y, vx = val$x, vy = val$y), deep_copy)

    w <- native_train(pr$x, pr$y, "binomial", tiny_params, 2L, FALSE)
    wc <- native_train(pr$compact, pr$y, "binomial", tiny_params, 2L, FALSE)
    expect_identical(length(w), as.integer(d[1]), info = info)
    expect_identical(w[pr$used], wc, info = info)
    expect_true(all(w[-pr$used] == 0), info = info)

    v <- native_validate(pr$x, pr$y, "binomial", tiny_params, 2L, val$x, val$y,
                     function(p, y) sum(p * (y + 1)), FALSE)
    vc <- native_validate(pr$compact, pr$y, "binomial", tiny_params, 2L, val_c,
                      val$y, function(p, y) sum(p * (y + 1)), FALSE)
    expect_identical(v$weight, w, info = info)
    expect_identical(v[-1], vc[-1], info = info)

    for (family in c("gaussian", "poisson")) {
      expect_identical(native_predict(val$x, w, family),
                       native_predict(val_c, wc, family), info = info)
    }
    after <- list(x = pr$x, y = pr$y, vx = val$x, vy = val$y)
    expect_identical(after, before, info = info)
  }
  # a plain-R reference on one of them: 3 x 10^7 features, 40 samples
  pr <- spread_problem(3e7, 40, 3, seed = 3)
  expect_identical(
    native_train(pr$x, pr$y, "poisson", tiny_params, 3L, FALSE)[pr$used],
    ref_train(pr$compact, pr$y, "poisson", tiny_params, 3))
})

test_that("the size refusal of the old copy is gone at both ends of the range", {
  r <- capture_console(native_predict(csc(c(3, 2), c(0, 2), c(0, 1, 2), c(1, 1)),
                                  c(1, 2, 3), "gaussian"))
  expect_identical(r$value, c(1, 3))
  expect_identical(r$out, "")
  for (d in list(c(65536, 65536), c(70000, 70000), c(1e6, 5000), c(4295, 1e6))) {
    m <- csc(d, integer(0), integer(d[2] + 1), numeric(0))
    r <- capture_console(native_predict(m, numeric(d[1]), "binomial"))
    expect_identical(r$value, rep(0.5, d[2]), info = format(d))
    expect_identical(r$out, "", info = format(d))
  }
})

test_that("ALTREP slots are read as their values", {
  # one entry per column: p is the compact sequence 0:n and x the compact
  # double sequence 1:n, as R makes them
  n <- 2000L
  rows <- (seq_len(n) * 7L) %% 50L
  lazy <- csc(c(50, n), rows, 0:n, 1:n)
  lazy@p <- 0:n
  lazy@x <- as.double(1:n)
  plain <- csc(c(50, n), rows, as.integer(0:n) + 0L, as.double(1:n) + 0)
  y <- as.double(rows %% 2L)
  expect_identical(native_train(lazy, y, "gaussian", tiny_params, 2L, FALSE),
                   native_train(plain, y, "gaussian", tiny_params, 2L, FALSE))
  w <- seq(-1, 1, length.out = 50)
  expect_identical(native_predict(lazy, w, "poisson"), native_predict(plain, w, "poisson"))
  expect_identical(
    native_validate(lazy, y, "binomial", tiny_params, 2L, lazy, y, function(p, y) sum(p), FALSE),
    native_validate(plain, y, "binomial", tiny_params, 2L, plain, y, function(p, y) sum(p), FALSE))
})

test_that("malformed sparse matrices are refused before use, saying what and where", {
  # the well-formed 3 x 4 matrix: i = 0 2 1 0, p = 0 2 3 4 4
  i0 <- c(0, 2, 1, 0)
  p0 <- c(0, 2, 3, 4, 4)
  x0 <- c(2, -1, 1, 0.5)
  bad <- function(dim = c(3, 4), i = i0, p = p0, x = x0) {
    m <- new("dgCMatrix")
    m@Dim <- as.integer(dim)
    m@i <- as.integer(i)
    m@p <- as.integer(p)
    m@x <- as.double(x)
    m
  }
  cases <- list(
    list(bad(dim = c(3, 4, 1)), "\"Dim\" must hold 2 values, not 3"),
    list(bad(dim = 3), "\"Dim\" must hold 2 values, not 1"),
    list(bad(dim = c(NA, 4)), "\"Dim\" must be two non-negative numbers, not NA x 4"),
    list(bad(dim = c(3, -1)), "\"Dim\" must be two non-negative numbers, not 3 x -1"),
    list(bad(dim = c(-3, 4)), "\"Dim\" must be two non-negative numbers, not -3 x 4"),
    list(bad(p = c(0, 2, 3, 4)), "\"p\" must hold 5 values (columns + 1), not 4"),
    list(bad(p = c(0, 2, 3, 4, 4, 4)), "\"p\" must hold 5 values (columns + 1), not 6"),
    list(bad(p = c(1, 2, 3, 4, 4)), "\"p\" must start at 0, not 1"),
    list(bad(p = c(NA, 2, 3, 4, 4)), "\"p\" must start at 0, not NA"),
    list(bad(i = c(0, 2, 1)), "\"i\" holds 3 values but \"x\" holds 4"),
    list(bad(p = c(0, 2, 3, 4, 3)), "\"p\" ends at 3 but \"x\" holds 4 values"),
    list(bad(p = c(0, 2, 3, 4, 5)), "\"p\" ends at 5 but \"x\" holds 4 values"),
    list(bad(p = c(0, 2, 1, 4, 4)), "\"p\" decreases at column 2 (1 after 2)"),
    list(bad(p = c(0, NA, 3, 4, 4)), "\"p\" decreases at column 1 (NA after 0)"),
    # pointers beyond the stored values must come down again to end right
    list(bad(p = c(0, 5, 5, 5, 4)), "\"p\" decreases at column 4 (4 after 5)"),
    list(bad(p = c(0, 2, 3, 2, 4)), "\"p\" decreases at column 3 (2 after 3)"),
    # columns told correctly after empty ones
    list(bad(i = c(0, 2, 1, 5), p = c(0, 0, 3, 3, 4)),
         "row index 5 of column 4 is outside 0..2"),
    list(bad(i = c(0, 9, 1, 0), p = c(0, 0, 3, 3, 4)),
         "row index 9 of column 2 is outside 0..2"),
    # the first bad index in storage order is reported
    list(bad(i = c(0, 2, -4, 8)), "row index -4 of column 2 is outside 0..2"),
    list(bad(i = c(0, 7, 1, 0)), "row index 7 of column 1 is outside 0..2"),
    list(bad(i = c(0, 2, 3, 0)), "row index 3 of column 2 is outside 0..2"),
    list(bad(i = c(0, 2, 1, -1)), "row index -1 of column 3 is outside 0..2"),
    list(bad(i = c(0, NA, 1, 0)), "row index NA of column 1 is outside 0..2"),
    list(bad(dim = c(0, 4)), "row index 0 of column 1 is outside a matrix without rows"))
  for (case in cases) {
    msg <- paste0("invalid sparse matrix: ", case[[2]])
    r <- run_entry("native_predict", list(x = case[[1]], w = c(0.5, 9, 4),
                                      family = "gaussian"))
    expect_identical(class(r$e), cpp_class("std::invalid_argument"), info = msg)
    expect_identical(conditionMessage(r$e), msg, info = msg)
    expect_identical(r$e$call, r$call, info = msg)
    # prediction checks entries as its product reads them: with weights of
    # the wrong length or a family outside the table the matrix is still the
    # failure reported, and nothing is printed
    for (family in c("binomial", "other")) {
      r <- capture_console(native_predict(case[[1]], c(1, 2), family))
      expect_identical(conditionMessage(r$value), msg, info = paste(family, msg))
      expect_identical(r$out, "", info = paste(family, msg))
    }
    for (entry in c("native_train", "native_validate")) {
      r <- run_entry(entry, with_args(entry, x = case[[1]]))
      expect_identical(conditionMessage(r$e), msg, info = paste(entry, msg))
    }
    r <- run_entry("native_validate", with_args("native_validate", val_x = case[[1]]))
    expect_identical(conditionMessage(r$e), msg, info = paste("val_x", msg))
    expect_identical(native_predict(tiny_x(), c(0.5, 9, 4), "gaussian"),
                     baseline$native_predict, info = msg)
  }
})

test_that("the same call twice gives the same result", {
  pr <- make_problem(30, 120, 4, "poisson", seed = 11)
  a <- native_validate(pr$x, pr$y, "poisson", tiny_params, 3L, pr$x, pr$y,
                   function(p, y) mean((p - y)^2), FALSE)
  b <- native_validate(pr$x, pr$y, "poisson", tiny_params, 3L, pr$x, pr$y,
                   function(p, y) mean((p - y)^2), FALSE)
  expect_identical(a, b)
  expect_identical(native_train(pr$x, pr$y, "poisson", tiny_params, 3L, FALSE),
                   a$weight)
})
