# Bad-input fuzz: randomized malformed arguments to the three compiled entry
# points (and to velmora() when the package has it), run in child R
# processes. Every call must end in a value, a catchable R condition or the
# jump that R code asked for, never in "c++ exception (unknown reason)", and
# the next call must work. A child that dies or hangs names the call it was
# running; its input is saved with saveRDS, with a function that replays it.
#
# VELMORA_FUZZ_N: number of calls (150 here; `make sanitize` runs 2000).
# VELMORA_FUZZ_SEED: the seed of the inputs (default 1).
# VELMORA_FUZZ_DIR: where inputs that failed are saved (default: the
# directory of R's temporary directory, which outlives the session).

fz_n <- as.integer(Sys.getenv("VELMORA_FUZZ_N", "150"))
fz_seed <- as.integer(Sys.getenv("VELMORA_FUZZ_SEED", "1"))

# ---- inputs ------------------------------------------------------------------

# The functions that the inputs carry (eval functions, parameters) live in a
# small environment of their own, so that a saved input holds only them.
fz_env <- new.env(parent = globalenv())
fz_closure <- function(f) {
  if (is.function(f) && typeof(f) == "closure") environment(f) <- fz_env
  f
}

# A well-formed matrix (sometimes with a row stored twice in a column, or rows
# out of order, both valid for the library), often with more than 16 stored
# values so that AddressSanitizer sees past its vectors; one in eight claims
# dimensions beyond 2^32 - 1 cells with few entries.
#
# With fz_long set (the cases of the core's vector paths), columns hold up
# to 20 entries of up to 40 rows in increasing order, enough to fill eight
# lanes.
fz_long <- FALSE
fz_matrix <- function(n_rows = NULL, n_cols = NULL) {
  wide <- is.null(n_rows) && is.null(n_cols) && runif(1) < 0.125
  if (is.null(n_rows))
    n_rows <- if (wide) sample(c(70000L, 1048576L), 1) else
      if (fz_long) sample(c(0L, 9L, 20L, 40L), 1) else sample(c(0:8, 20L), 1)
  if (is.null(n_cols))
    n_cols <- if (wide) sample(c(3L, 70000L), 1) else sample(c(0:5, 17:30), 1)
  counts <- if (n_rows == 0) integer(n_cols) else if (n_cols > 1000) {
    tabulate(sample.int(n_cols, 25, replace = TRUE), n_cols)
  } else sample(if (fz_long) 0:20 else 0:3, n_cols, replace = TRUE)
  rows <- lapply(counts, function(k) {
    if (k == 0) return(integer(0))
    r <- sample.int(n_rows, k, replace = k > n_rows ||
                      runif(1) < (if (fz_long) 0.01 else 0.15)) - 1L
    # (the vector paths train on columns whose rows increase)
    if (fz_long) sort(r) else r
  })
  i <- as.integer(unlist(rows))
  if (length(i) > 1 && runif(1) < 0.1) i <- rev(i)
  slots_matrix(c(as.integer(n_rows), as.integer(n_cols)), i,
         c(0L, as.integer(cumsum(counts))), round(rnorm(length(i)), 2))
}

fz_pick <- function(choices) choices[[sample.int(length(choices), 1)]]

# One malformation of a matrix (or something that is no such matrix).
fz_break <- function(m) {
  s <- list(Dim = attr(m, "Dim"), i = attr(m, "i"), p = attr(m, "p"), x = attr(m, "x"))
  # (a matrix broken once already may have any Dim)
  ok_dim <- is.numeric(s$Dim) && length(s$Dim) == 2 && !anyNA(s$Dim)
  nr <- if (ok_dim) as.integer(s$Dim[1]) else 3L
  nc <- if (ok_dim) as.integer(s$Dim[2]) else 4L
  nnz <- length(s$x)
  at <- function(v) if (length(v)) sample.int(length(v), 1) else 1L
  big <- .Machine$integer.max
  which <- sample(c("Dim", "i", "p", "x", "slot", "object"), 1)
  if (which == "object") {
    return(fz_pick(list(matrix(0, 2, 2), list(Dim = s$Dim, i = s$i, p = s$p, x = s$x),
                        NULL, 1:10, "x", sum, data.frame(a = 1), new("dgTMatrix"),
                        new("ngCMatrix"), asS4(structure(list(), Dim = s$Dim, i = s$i)),
                        asS4(structure(list(), Dim = s$Dim, i = s$i, p = s$p, x = s$x)))))
  }
  if (which == "slot") {
    s[sample(names(s), 1)] <- list(NULL)
  } else if (which == "Dim") {
    s$Dim <- fz_pick(list(integer(0), nr, c(nr, nc, 1L), c(-1L, nc), c(nr, -3L),
                          c(NA, nc), c(nr, NA), c(70000L, 70000L), c(big, nc),
                          c(big, 1L), c(1L, big), c(nr, nc) + 0.5, c(NaN, nc),
                          as.character(s$Dim), as.list(s$Dim), c(nr + 5L, nc),
                          c(max(nr - 1L, 0L), nc), c(nr, nc + 3L), c(nr, max(nc - 1L, 0L)),
                          sum))
  } else if (which == "i") {
    s$i <- fz_pick(list(s$i[-1], c(s$i, 0L), replace(s$i, at(s$i), -1L),
                        replace(s$i, at(s$i), nr), replace(s$i, at(s$i), NA),
                        replace(s$i, at(s$i), big), replace(as.double(s$i), at(s$i), 1e10),
                        as.character(s$i), as.list(s$i), rep(s$i, 3), integer(0),
                        as.logical(s$i), complex(real = s$i, imaginary = 1)))
  } else if (which == "p") {
    swap <- function(v) {
      if (length(v) < 3) return(rev(v))
      k <- sample.int(length(v) - 1, 1)
      v[c(k, k + 1)] <- v[c(k + 1, k)]
      v
    }
    s$p <- fz_pick(list(s$p[-1], c(s$p, nnz), s$p + 1L, swap(s$p),
                        replace(s$p, at(s$p), nnz + 5L), replace(s$p, at(s$p), NA),
                        replace(s$p, at(s$p), -1L), replace(s$p, at(s$p), big),
                        as.double(s$p) + 0.5, as.character(s$p), integer(0),
                        rev(s$p)))
  } else {
    s$x <- fz_pick(list(s$x[-1], c(s$x, 1), replace(s$x, at(s$x), NA),
                        replace(s$x, at(s$x), NaN), replace(s$x, at(s$x), Inf),
                        complex(real = s$x, imaginary = 1), as.character(s$x),
                        as.logical(round(s$x)), numeric(0), rep(s$x, 2), list(1)))
  }
  slots_matrix(s$Dim, s$i, s$p, s$x)
}

fz_maybe_broken <- function(m, p_ok = 0.55) {
  if (runif(1) < p_ok) return(m)
  # (coercions of slots broken once already may warn)
  suppressWarnings({
    m <- fz_break(m)
    if (isS4(m) && runif(1) < 0.3) m <- tryCatch(fz_break(m), error = function(e) m)
  })
  m
}

fz_vector <- function(n, p_ok = 0.6) {
  good <- round(runif(n), 2)
  if (runif(1) < p_ok) return(good)
  fz_pick(list(good[-1], c(good, 1), c(good, runif(100)), numeric(0),
               replace(good, sample.int(max(n, 1), 1), NA),
               replace(good, sample.int(max(n, 1), 1), NaN),
               replace(good, sample.int(max(n, 1), 1), Inf), rep(1e308, n),
               as.integer(good > 0.5), good > 0.5, complex(real = good, imaginary = 1),
               as.raw(seq_len(n) %% 256), as.character(good), as.list(good), NULL,
               factor(good), matrix(good, 1), seq_len(n), sum, globalenv(),
               new("dgCMatrix")))
}

fz_family <- function(p_ok = 0.75) {
  if (runif(1) < p_ok) return(sample(c("gaussian", "binomial", "poisson"), 1))
  fz_pick(list("other", "", NA_character_, c("gaussian", "poisson"), character(0),
               1, factor("gaussian"), NULL, list("gaussian"), TRUE,
               strrep("gaussian", 20)))
}

fz_flag <- function(p_ok = 0.8) {
  if (runif(1) < p_ok) return(runif(1) < 0.15)
  fz_pick(list(NA, 0, 2, "yes", logical(0), c(TRUE, FALSE), NULL, list(TRUE),
               1 + 0i, as.raw(1), NA_real_))
}

# Passes: small when valid (a valid huge count would only take long), any
# junk otherwise; validation may ask for histories that cannot be allocated.
fz_epoch <- function(validation, p_ok = 0.7) {
  if (runif(1) < p_ok) return(sample(0:3, 1))
  junk <- list(-1L, -(2^31 - 1), NA, NA_real_, NaN, Inf, -Inf, 1e10, -1e10, 2.9,
               "1", list(1), NULL, c(1, 2), integer(0), TRUE, as.raw(2), 1 + 0i,
               2 + 1i, factor("2"), sum)
  if (validation) junk <- c(junk, list(.Machine$integer.max, 1e9))
  fz_pick(junk)
}

fz_params <- function(p_ok = 0.7) {
  good <- list(alpha = 0.5, beta = 1, l1 = 0.1, l2 = 0.1)
  if (runif(1) < p_ok) return(good)
  fz_pick(list(
    good[-4], good[c(1, 1, 2, 3, 4)], replace(good, 1, list("x")),
    c(list(alpha = "first"), good), replace(good, 1, NA), replace(good, 3, NaN),
    replace(good, 1:2, list(Inf, -Inf)), replace(good, 1, 0),
    replace(good, 2, list(1:2)), replace(good, 2, list(numeric(0))),
    replace(good, 4, list(NULL)), replace(good, 4, list(list(1))),
    replace(good, 1, list(1 + 1i)), unname(good),
    setNames(good, c("alpha", NA, "l1", "l2")), unlist(good), c(alpha = "a"),
    NULL, list2env(good, parent = emptyenv()), as.data.frame(good),
    fz_closure(function(alpha, beta) NULL),
    quote(stop("params evaluated")), quote(invokeRestart("fz_restart")),
    as.name("fz_no_such_variable"), new("dgCMatrix"),
    structure(unlist(good), class = "fz_p_err"),
    structure(unlist(good), class = "fz_p_warn"),
    structure(unlist(good), class = "fz_p_jump"),
    structure(unlist(good), class = "fz_p_int"),
    structure(unlist(good), class = "fz_p_junk")))
}

# Evaluation functions: well-behaved, returning junk, failing, warning,
# jumping, calling the library again or recursing without end.
fz_env$sx <- slots_matrix(c(3L, 4L), c(0L, 2L, 1L, 0L), c(0L, 2L, 3L, 4L, 4L), c(2, -1, 1, 0.5))
fz_env$sy <- c(1, 0, 1, 0)
fz_env$sp <- list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1)
fz_evals <- lapply(list(
  mse = function(p, y) mean((p[seq_along(y)] - y)^2),
  sum = sum, c = c, length = length, max = max, quote = quote, list = list,
  identity = identity,
  null = function(p, y) NULL, chr = function(p, y) "a", two = function(p, y) c(1, 2),
  empty = function(p, y) numeric(0), na = function(p, y) NA, inf = function(p, y) -Inf,
  cplx = function(p, y) 1 + 2i, raw = function(p, y) as.raw(7),
  lst = function(p, y) list(1), env = function(p, y) globalenv(),
  fun = function(p, y) sum, s4 = function(p, y) sx, all = function(p, y) p,
  error_value = function(p, y) simpleError("an error as a value"),
  interrupt_value = function(p, y) structure(class = c("interrupt", "condition"), list()),
  stop = function(p, y) stop("eval failed"),
  stop_classed = function(p, y) stop(structure(class = c("fz_cond", "error", "condition"),
                                               list(message = "classed", call = NULL))),
  stop_odd_message = function(p, y) stop(structure(class = c("error", "condition"),
                                                   list(message = 1:3, call = NULL))),
  warn = function(p, y) { warning("eval warned"); 1 },
  message = function(p, y) { message("eval says"); 1 },
  restart = function(p, y) invokeRestart("fz_restart"),
  no_restart = function(p, y) invokeRestart("fz_no_such_restart"),
  continuation = function(p, y) get(".fz_k", globalenv())("continued"),
  interrupt = function(p, y) signalCondition(structure(class = c("interrupt", "condition"),
                                                       list())),
  gc = function(p, y) { gc(); 1 },
  modify = function(p, y) { p[1] <- 99; y[1] <- -1; 2 },
  keep = function(p, y) { assign(".fz_kept", p, globalenv()); 3 },
  nested = function(p, y) {
    w <- Velmora:::native_train(sx, sy, "gaussian", sp, 1L, FALSE)
    sum(Velmora:::native_predict(sx, w, "poisson"))
  },
  nested_failing = function(p, y) {
    Velmora:::native_train(sx, "y", "gaussian", sp, 1L, FALSE)
  },
  recurse = function(p, y) {
    Velmora:::native_validate(sx, sy, "gaussian", sp, 1L, sx, sy,
                              sys.function(), FALSE)$eval_val
  }
), fz_closure)

fz_eval <- function(p_ok = 0.5) {
  if (runif(1) < p_ok) return(fz_evals$mse)
  if (runif(1) < 0.1) return(fz_pick(list("mse", NULL, 1, list(sum), quote(sum))))
  fz_pick(fz_evals)
}

# velmora() is fuzzed through the arguments of its matrix method, each given
# with a probability, good or junk by its name.
fz_velmora_args <- function() {
  f <- if (exists("velmora.default", asNamespace("Velmora"))) {
    get("velmora.default", asNamespace("Velmora"))
  } else {
    get("velmora", asNamespace("Velmora"))
  }
  n <- sample(c(3:6, 20:25), 1)
  k <- sample(1:5, 1)
  dense <- matrix(round(rnorm(n * k), 2), n, k)
  good_or <- function(good, junk, p_ok = 0.85) if (runif(1) < p_ok) good else fz_pick(junk)
  x <- good_or(fz_pick(list(dense, Matrix::Matrix(dense, sparse = TRUE))),
               list(fz_maybe_broken(Matrix::t(Matrix::Matrix(dense, sparse = TRUE)), 0),
                    dense[-1, , drop = FALSE], replace(dense, 1, NA), "x", NULL,
                    list(dense)))
  y <- round(runif(n))
  value_for <- function(name) {
    switch(name,
      x = x, y = good_or(y, list(fz_vector(n, 0), factor(y), y > 0, c(y, 1), y[-1])),
      family = good_or(fz_family(1), list(fz_family(0), binomial, poisson(),
                                          gaussian("log"))),
      alpha = , beta = , l1 = , l2 = good_or(0.5, list(0, -1, NA, Inf, "a", c(1, 2), NULL)),
      passes = good_or(2, list(0, -1, NA, 2.5, 1e10, "2", NULL)),
      patience = good_or(1, list(0, -1, NA, 2.5, "2")),
      seed = good_or(1, list(NA, 2.5, 1e10, "2", -1)),
      validation = good_or(list(x = dense, y = y),
                           list(list(x = dense[, 1, drop = FALSE], y = 1), list(x = dense),
                                "v", list(x = x, y = fz_vector(n)), list(y = y))),
      metric = good_or(sample(c("auto", "mse", "deviance"), 1),
                       list("auc", "nonsense", NA, fz_eval(0), fz_eval(0.5))),
      select = good_or(sample(c("last", "best"), 1), list("worst", NA, 1)),
      intercept = , shuffle = , standardize = , verbose = , calibrate = fz_flag(0.7),
      fz_pick(list(NULL, NA, 1, "a")))
  }
  names_ <- setdiff(names(formals(f)), "...")
  given <- names_[runif(length(names_)) < ifelse(names_ %in% c("x", "y"), 0.97, 0.4)]
  args <- lapply(given, value_for)
  names(args) <- given
  if ("passes" %in% names(args) && is.numeric(args$passes) && isTRUE(args$passes > 5))
    args$passes <- 2
  args
}

# A small data frame of the formula cases: a binary response, a factor and
# a number.
fz_frame <- function(n = 12L) {
  data.frame(y = round(runif(n)), g = factor(sample(c("a", "b", "c"), n, TRUE)),
             z = round(rnorm(n), 2))
}

# Data frames and matrices with no rows, all rows missing, or variables
# missing.
fz_frame_variant <- function(df) {
  fz_pick(list(df, df[0, ], df[sample.int(nrow(df), 1), ], transform(df, z = NA_real_),
               df[c("g", "z")], df["y"], df[0, "z", drop = FALSE], data.frame(),
               transform(df, g = as.character(g)), transform(df, z = as.character(z))))
}

# predict() on a fit edited by hand: some of its fields removed or replaced
# with junk, the new data also with no rows or missing values.
fz_fit_args <- function() {
  df <- fz_frame()
  family <- sample(c("gaussian", "binomial", "poisson"), 1)
  formula_fit <- runif(1) < 0.5
  x <- Matrix::Matrix(as.matrix(df[c("y", "z")]), sparse = TRUE)
  # (random frames of 12 rows: a fit can be worse than the intercept-only
  # model, which is not what these inputs are about)
  fit <- without_null_model_warning(if (formula_fit) {
    velmora(stats::as.formula("y ~ g + z", env = globalenv()), data = df,
            family = family, passes = 1)
  } else velmora(x, df$y, family = family, passes = 1))
  junk <- list(NULL, NA, "foo", 1:3, -1, 2.5, list(), character(0), TRUE,
               fit$weights[1], new("dsparseVector"), "y ~ g", df, sum,
               c(fit$feature_names, "extra"), fit$feature_names[-1],
               stats::terms(y ~ z), list(g = c("x", "y")))
  fields <- setdiff(names(fit), "call")
  for (k in seq_len(sample(0:3, 1))) {
    field <- sample(fields, 1)
    fit[field] <- list(fz_pick(junk))
  }
  if (methods::is(fit$weights, "dsparseVector") && runif(1) < 0.2) {
    fit$weights@i <- fz_pick(list(rev(fit$weights@i), fit$weights@i + 5L,
                                  integer(0), c(fit$weights@i, NA)))
  }
  new_data <- if (formula_fit) fz_frame_variant(df) else {
    fz_pick(list(x, x[0, , drop = FALSE], x[, 1, drop = FALSE], as.matrix(x),
                 replace(as.matrix(x), 1, NA), df))
  }
  args <- list(fit, new_data)
  if (runif(1) < 0.4) args$type <- fz_pick(list("response", "link", "class", "prob", NA))
  args
}

# velmora() on data frames with no rows, rows that are all missing, a subset
# that selects nothing, and validation frames of the same kinds.
fz_frame_fit_args <- function() {
  df <- fz_frame(sample(c(1:3, 12L), 1))
  args <- list(formula = stats::as.formula(fz_pick(list("y ~ g + z", "y ~ z", "y ~ g:z - 1",
                                                        "y ~ 0", "y ~ missing_variable")),
                                           env = globalenv()),
               data = fz_frame_variant(df), family = sample(c("gaussian", "binomial"), 1),
               passes = 1)
  if (runif(1) < 0.3) args$subset <- fz_pick(list(quote(z > 100), quote(z > 0), quote(g == "a")))
  if (runif(1) < 0.4) args$validation <- fz_frame_variant(fz_frame())
  args
}

# ---- the fitting surface: hashed, multinomial, cross-validation, parsnip -------

# The fits that the method calls start from, made once from seeds of their
# own (so that they do not depend on which cases came first) and with enough
# signal that none is worse than the intercept-only model.
fz_base <- new.env(parent = emptyenv())
fz_base_fits <- function() {
  if (!is.null(fz_base$fits)) return(fz_base$fits)
  df <- with_seed(5, {
    n <- 40L
    g <- factor(sample(c("a", "b", "c"), n, TRUE))
    h <- sample(c("u", "v"), n, TRUE)
    z <- round(rnorm(n), 2)
    s <- 2 * z + (g == "b") - (h == "u")
    data.frame(y = as.numeric(s + rnorm(n, sd = 0.3) > 0), g = g, h = h, z = z,
               k = factor(c("p", "q", "r")[1L + (s > -0.5) + (s > 0.8)]))
  })
  form <- function(text) stats::as.formula(text, env = globalenv())
  x <- Matrix::Matrix(cbind(z = df$z, b = as.numeric(df$g == "b"),
                            u = as.numeric(df$h == "u")), sparse = TRUE)
  fits <- list(
    data = df, x = x,
    hashed = velmora(form("y ~ g + h + z"), data = df, family = "binomial",
                     hash_bits = 4, passes = 5),
    hashed_gaussian = velmora(form("z ~ g * h"), data = df, hash_bits = 3,
                              hash_seed = 7, passes = 5),
    multi_frame = velmora(form("k ~ z + g + h"), data = df, family = "multinomial",
                          passes = 5),
    multi_matrix = velmora(x, df$k, family = "multinomial", passes = 5),
    multi_hashed = velmora(form("k ~ g + h + z"), data = df, family = "multinomial",
                           hash_bits = 4, passes = 5),
    # (the notes on the edges of the search are not what these fits are for)
    cv_frame = suppressMessages(classes = "velmora_message_cv_edge",
      cv_velmora(form("y ~ g + h + z"), data = df, family = "binomial", passes = 4,
                 nfolds = 3, seed = 2, l1 = 0.1)),
    cv_matrix = suppressMessages(classes = "velmora_message_cv_edge",
      cv_velmora(x, df$y, family = "binomial", passes = 4, nfolds = 3, seed = 2,
                 nl1 = 3)))
  if (requireNamespace("parsnip", quietly = TRUE)) {
    spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.1), "velmora",
                                passes = 4)
    fits$parsnip_frame <- parsnip::fit(spec, form("factor(y) ~ g + h + z"), data = df)
    fits$parsnip_xy <- parsnip::fit_xy(spec, x = as.matrix(x), y = factor(df$y))
  }
  fz_base$fits <- fits
  fits
}

# A fit with some of its fields removed or replaced by junk (or, less often,
# its inner fields: the hash's, the weights of one class, a final fit's).
fz_edited <- function(fit, max_edits = 3L) {
  junk <- list(NULL, NA, "foo", 1:3, -1, 2.5, list(), character(0), TRUE, 0L,
               new("dsparseVector"), data.frame(), sum, list(a = 1), c("a", "a"),
               stats::terms(y ~ z), factor("a"), matrix(1, 2, 2))
  for (k in seq_len(sample(0:max_edits, 1))) {
    inner <- intersect(names(fit), c("hash", "weights", "fit", "fit_1se", "settings",
                                     "grid", "params"))
    field <- sample(setdiff(names(fit), "call"), 1)
    if (length(inner) && runif(1) < 0.35) {
      field <- sample(inner, 1)
      sub <- fit[[field]]
      if (is.list(sub) && !is.data.frame(sub) && length(sub)) {
        at <- sample(length(sub), 1)
        sub[at] <- list(fz_pick(junk))
        fit[[field]] <- sub
        next
      }
    }
    fit[field] <- list(fz_pick(junk))
  }
  fit
}

# New data for a formula fit: the frame of fz_frame_variant() and more: new
# levels, columns of other types, a list or matrix column, data that are no
# data frame.
fz_newdata <- function(df) {
  if (runif(1) < 0.5) return(fz_frame_variant(df))
  bad <- df
  col <- sample(setdiff(names(df), "y"), 1)
  fz_pick(list(
    replace(bad, col, list(rep("zz", nrow(df)))),
    replace(bad, col, list(as.list(df[[col]]))),
    replace(bad, col, list(matrix(1, nrow(df), 2))),
    replace(bad, col, list(rep(NA, nrow(df)))),
    replace(bad, col, list(as.complex(seq_len(nrow(df))))),
    replace(bad, col, list(as.Date("2020-01-01") + seq_len(nrow(df)))),
    replace(bad, col, list(rep(Inf, nrow(df)))),
    transform(bad, g = factor(g, levels = c("c", "b", "a", "new"))),
    cbind(bad, bad["z"]), as.list(df), as.matrix(df), "df", NULL, 1:3,
    df[sample(nrow(df), 3, TRUE), ], Matrix::Matrix(1, 3, 3)))
}

# A matrix like the training x of a matrix fit, or one of its malformations.
fz_newx <- function(x) {
  fz_pick(list(x, x[0, , drop = FALSE], x[, 1:2], as.matrix(x), x[, 3:1],
               cbind(x, extra = 1), replace(as.matrix(x), 1, NA),
               replace(as.matrix(x), 2, Inf), unname(as.matrix(x)),
               as.data.frame(as.matrix(x)), "x", NULL, list(x),
               cbind(z = 100, x), fz_maybe_broken(Matrix::t(x), 0)))
}

fz_good_or <- function(good, junk, p_ok = 0.7) if (runif(1) < p_ok) good else fz_pick(junk)

fz_hashed_args <- function() {
  fits <- fz_base_fits()
  df <- fits$data
  bits_junk <- list(0, 31, -1, 2.5, NA, "4", c(4, 5), Inf, TRUE, NULL, list(4), 1e10)
  kind <- sample(c("fit", "fit", "predict", "predict", "keys", "coef"), 1)
  # (new data of 0 rows, or of rows all missing, are left to the tests of
  # hashing, and hash_keys() is given fits as made)
  newdata <- function() {
    nd <- fz_newdata(df)
    if (is.data.frame(nd) && nrow(stats::na.omit(nd)) == 0L) df else nd
  }
  if (kind == "fit") {
    f <- fz_pick(c("y ~ .", "y ~ g * h", "y ~ g:z", "y ~ log(z + 10) + g", "y ~ 0 + g",
                   "y ~ 1", "y ~ missing_variable", "y ~ g + offset(z)", "y ~ I(z^2)",
                   "~ g", "y ~ g | h", "y ~ (g + h + z)^3", "y ~ poly(z, 2)"))
    args <- list("velmora", stats::as.formula(f, env = globalenv()),
                 data = fz_good_or(df, list(newdata()), 0.6),
                 hash_bits = fz_good_or(sample(c(1L, 4L, 12L), 1), bits_junk),
                 family = sample(c("gaussian", "binomial", "poisson", "multinomial"), 1),
                 passes = 1)
    if (runif(1) < 0.3) args$hash_seed <- fz_pick(list(1, -5, 2^31, NA, "1", 1.5, c(1, 2)))
    if (runif(1) < 0.2) args$contrasts <- list(g = "contr.sum")
    if (runif(1) < 0.3) args$validation <- newdata()
    if (runif(1) < 0.2) args$subset <- quote(g == "a")
    return(args)
  }
  fit <- fz_edited(fits[[sample(c("hashed", "hashed_gaussian", "multi_hashed"), 1)]])
  plain <- fits[[sample(c("hashed", "hashed_gaussian"), 1)]]
  switch(kind,
    predict = {
      args <- list("predict", fit, newdata = newdata())
      if (runif(1) < 0.3) args$type <- fz_pick(list("response", "link", "class", "prob", 1))
      if (runif(1) < 0.1) args$newx <- fits$x
      args
    },
    keys = fz_pick(list(
      list("hash_keys", plain, newdata()),
      list("hash_keys", plain$hash, newdata(),
           weights = fz_pick(list(NULL, plain$weights, 1:3, "w", matrix(1, 2, 2)))),
      list("hash_keys", stats::as.formula(fz_pick(c("~ g", "~ g:h", "y ~ .", "~ nothing")),
                                          env = globalenv()),
           newdata(), hash_bits = fz_good_or(6, bits_junk)),
      list("hash_keys", fz_pick(list(1, "g", NULL, fits$multi_frame)), df))),
    coef = list("coef", fit, sparse = fz_good_or(TRUE, list(NA, "yes", 1:2))))
}

fz_multinomial_args <- function() {
  fits <- fz_base_fits()
  df <- fits$data
  kind <- sample(c("fit", "fit", "predict", "predict", "method"), 1)
  if (kind == "fit") {
    n <- nrow(df)
    y <- fz_pick(list(df$k, as.character(df$k), factor(rep("p", n)), rep("p", n),
                      factor(df$k, levels = c("p", "q", "r", "unused")),
                      replace(df$k, 1:3, NA), as.integer(df$k), df$z, df$y == 1,
                      df$k[-1], c(df$k, df$k), rep(NA_character_, n), as.list(df$k),
                      matrix(as.character(df$k)), ordered(df$k), NULL))
    args <- if (runif(1) < 0.5) {
      list("velmora", fits$x, y)
    } else {
      frame <- df
      frame$k <- if (length(y) == n && !is.matrix(y) && !is.list(y)) y else frame$k
      list("velmora", stats::as.formula("k ~ z + g", env = globalenv()),
           data = fz_good_or(frame, list(fz_newdata(frame)), 0.7))
    }
    args$family <- fz_good_or("multinomial", list("multinom", c("multinomial", "binomial")), 0.9)
    args$passes <- 1
    if (runif(1) < 0.3) {
      args$metric <- fz_pick(list("class_error", "logloss", "auc", "mse", "deviance",
                                  function(p, y) NA, function(p, y) "a",
                                  function(p, y) stop("metric failed")))
    }
    if (runif(1) < 0.3) {
      args$validation <- if (is.character(args[[2]])) list(x = fits$x[1:5, ], y = df$k[1:5]) else
        fz_newdata(df)
      if (runif(1) < 0.4) args$select <- "best"
    }
    return(args)
  }
  which <- sample(c("multi_frame", "multi_matrix"), 1)
  fit <- fz_edited(fits[[which]])
  new <- if (which == "multi_frame") list(newdata = fz_newdata(df)) else list(newx = fz_newx(fits$x))
  if (kind == "predict") {
    args <- c(list("predict", fit), new)
    if (runif(1) < 0.5) args$type <- fz_pick(list("class", "prob", "response", "link", "bad", NA))
    return(args)
  }
  fz_pick(list(list("coef", fit), list("summary", fit), list("print", fit),
               list("plot", fit, type = fz_pick(list("combined", "class", "x"))),
               list("family", fit), list("tidy", fit)))
}

fz_cv_args <- function() {
  fits <- fz_base_fits()
  df <- fits$data
  if (runif(1) < 0.5) {
    by_frame <- runif(1) < 0.5
    args <- if (by_frame) {
      list("cv_velmora", stats::as.formula(fz_pick(c("y ~ g + z", "y ~ .", "k ~ z")),
                                           env = globalenv()),
           data = fz_good_or(df, list(fz_newdata(df)), 0.8))
    } else list("cv_velmora", fz_good_or(fits$x, list(fz_newx(fits$x)), 0.8), df$y)
    args$family <- if (by_frame && identical(deparse(args[[2]][[2]]), "k")) "multinomial" else "binomial"
    args$passes <- 2
    n <- nrow(df)
    maybe <- function(name, good, junk) {
      if (runif(1) < 0.35) args[[name]] <<- fz_good_or(good, junk, 0.4)
    }
    maybe("nfolds", 3, list(1, 0, n + 1, 2.5, NA, "3", c(2, 3), Inf))
    maybe("foldid", rep(1:3, length.out = n),
          list(rep(1, n), rep(1:3, length.out = n - 1), c(NA, rep(1:3, length.out = n - 1)),
               as.character(rep(1:3, length.out = n)), rep(c(1.5, 2), length.out = n),
               factor(rep(c("a", "b"), length.out = n)), rep(c(0, -1), length.out = n)))
    maybe("metric", "auc", list("nonsense", NA, c("auc", "mse"), function(p, y) NA,
                                function(p, y) 1:2, function(p, y) stop("metric failed"),
                                velmora_metric(function(p, y) mean(p), maximize = TRUE)))
    maybe("grid", data.frame(alpha = c(0.1, 0.5)),
          list(data.frame(), data.frame(alpha = -1), data.frame(gamma = 1),
               data.frame(alpha = NA), data.frame(l1 = c(0, 0)), list(alpha = 1),
               "grid", data.frame(alpha = "a"), data.frame(alpha = 0.1, alpha = 0.2,
                                                           check.names = FALSE)))
    maybe("seed", 3, list(NA, -1, 2.5, "3", c(1, 2), 1e12))
    maybe("nl1", 2, list(0, -1, NA, 2.5, "3", Inf))
    maybe("l1_min_ratio", 0.01, list(0, 1, -0.5, NA, "0.1", c(0.1, 0.2)))
    maybe("verbose", FALSE, list(NA, "yes", 1:2))
    if (runif(1) < 0.25) {
      extra <- fz_pick(list(list(validation = df), list(select = "best"),
                            list(patience = 2), list(unknown = 1), list(l1 = -1),
                            list(alpha = "a"), list(passes = 0), list(passes = 1e6),
                            list(hash_bits = 40), list(standardize = NA)))
      args[names(extra)] <- extra
    }
    if (isTRUE(args$passes > 5)) args$passes <- 2
    return(args)
  }
  which <- sample(c("cv_frame", "cv_matrix"), 1)
  cv <- fz_edited(fits[[which]])
  passes <- fz_good_or(sample(c("min", "1se"), 1), list("max", 1, NA, c("min", "1se"), NULL))
  new <- if (which == "cv_frame") list(newdata = fz_newdata(df)) else list(newx = fz_newx(fits$x))
  fz_pick(list(c(list("predict", cv), new, list(passes = passes)),
               list("coef", cv, passes = passes),
               list("plot", cv, row = fz_good_or(1, list(0, 99, NA, "a", 1:2), 0.5)),
               list("summary", cv), list("print", cv), list("tidy", cv),
               list("glance", cv)))
}

fz_parsnip_args <- function() {
  fits <- fz_base_fits()
  df <- fits$data
  kind <- sample(c("engine", "engine", "predict", "direct"), 1)
  if (kind == "engine") {
    engine_args <- fz_pick(list(
      list(passes = 2), list(passes = 0), list(passes = "2"), list(alpha = -1),
      list(alpha = NA), list(beta = "b"), list(l1 = 1), list(seed = 2.5),
      list(keep_data = NA), list(standardize = "no"), list(unknown = 1),
      list(metric = "nonsense"), list(family = "poisson"), list(validation = df),
      list(select = "best"), list(intercept = FALSE), list(hash_bits = 4)))
    spec_args <- fz_pick(list(list(), list(penalty = -1), list(mixture = 2),
                              list(penalty = NA), list(mixture = "a"),
                              list(penalty = 0.1, mixture = 0.5)))
    model <- fz_pick(list("logistic_reg", "linear_reg", "multinom_reg"))
    return(list("fz_parsnip_fit", model, spec_args, engine_args,
                fz_good_or(df, list(fz_newdata(df)), 0.7),
                if (model == "linear_reg") "z ~ g + h" else if (model == "multinom_reg")
                  "k ~ z + g" else "factor(y) ~ g + h + z"))
  }
  if (kind == "predict") {
    which <- sample(c("parsnip_frame", "parsnip_xy"), 1)
    fit <- fits[[which]]
    engine <- fz_edited(fit$fit, 2L)
    if (runif(1) < 0.5) fit$fit <- engine
    new <- if (which == "parsnip_frame") fz_newdata(df) else fz_newx(fits$x)
    type <- fz_pick(list("class", "prob", "raw", "numeric", "bad"))
    if (runif(1) < 0.3) {
      return(list("parsnip::multi_predict", fit, new, type = type,
                  passes = fz_good_or(1:2, list(0, NA, "2", -1, 2.5, integer(0)), 0.5)))
    }
    if (runif(1) < 0.3) {
      return(list("predict", engine, newx = fz_newx(fits$x),
                  passes = fz_good_or(c(1, 3), list(0, NA, "2", -1, 2.5, integer(0)), 0.5),
                  type = fz_pick(list("response", "class", "link", "x"))))
    }
    return(list("predict", fit, new_data = new, type = type))
  }
  list("velmora_parsnip_fit", fz_good_or(fits$x, list(fz_newx(fits$x)), 0.8),
       fz_good_or(factor(df$y), list(df$y, df$k, "y", NULL, factor(df$y)[-1]), 0.8),
       family = fz_good_or("binomial", list("multinom", NA, 1)),
       penalty = fz_good_or(0.5, list(-1, NA, "a", c(1, 2), Inf)),
       mixture = fz_good_or(0.5, list(-1, 2, NA, "a", c(0.1, 0.2))),
       keep_data = fz_good_or(TRUE, list(NA, "no", 1:2)),
       passes = fz_good_or(2, list(0, NA, "2", -1)))
}

# One call: the entry point, its arguments and how the caller wraps it.
fz_case <- function(id, entries) {
  entry <- sample(entries, 1)
  x <- fz_matrix()
  n_rows <- attr(x, "Dim")[1]
  n_cols <- attr(x, "Dim")[2]
  args <- switch(entry,
    predict = list(fz_maybe_broken(x), fz_vector(n_rows), fz_family()),
    train = list(fz_maybe_broken(x), fz_vector(n_cols), fz_family(), fz_params(),
                 fz_epoch(FALSE), fz_flag()),
    validate = {
      val_x <- fz_matrix(n_rows = if (runif(1) < 0.85) n_rows else n_rows + 1L)
      list(fz_maybe_broken(x), fz_vector(n_cols), fz_family(), fz_params(),
           fz_epoch(TRUE), fz_maybe_broken(val_x, 0.8),
           fz_vector(attr(val_x, "Dim")[2]), fz_eval(), fz_flag())
    },
    velmora = fz_velmora_args(),
    predict_fit = fz_fit_args(),
    velmora_frame = fz_frame_fit_args(),
    hashed = fz_hashed_args(),
    multinomial = fz_multinomial_args(),
    cv = fz_cv_args(),
    parsnip = fz_parsnip_args())
  list(id = id, entry = entry, args = args,
       wrap = sample(c("plain", "plain", "plain", "warn2", "trywarning"), 1))
}

fz_cases <- function(n, seed,
                     entries = c("predict", "train", "train", "validate", "validate",
                                 "validate"), long = FALSE) {
  old_long <- fz_long
  fz_long <<- long
  on.exit(fz_long <<- old_long, add = TRUE)
  had <- exists(".Random.seed", globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", globalenv())
  on.exit(if (had) assign(".Random.seed", old, globalenv()) else
    rm(".Random.seed", envir = globalenv()), add = TRUE)
  set.seed(seed)
  lapply(seq_len(n), fz_case, entries = entries)
}

# ---- running them --------------------------------------------------------------

# Runs one input in the current R process and tells how it ended. It is
# self-contained (it is sent to the child processes and saved with failing
# inputs): it sets up the global methods and restarts the inputs rely on.
fz_run_case <- function(case) {
  g <- globalenv()
  interrupt_cond <- function() structure(class = c("interrupt", "condition"), list())
  g$as.list.fz_p_err <- function(x, ...) stop("as.list failed")
  g$as.list.fz_p_warn <- function(x, ...) { warning("as.list warned"); as.list(unclass(x)) }
  g$as.list.fz_p_jump <- function(x, ...) invokeRestart("fz_restart")
  g$as.list.fz_p_int <- function(x, ...) signalCondition(interrupt_cond())
  g$as.list.fz_p_junk <- function(x, ...) 1:3
  g$conditionMessage.fz_cond <- function(c) stop("conditionMessage failed")
  # the calls of the fitting surface: the function's name, then its arguments
  g$fz_plot <- function(...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    graphics::plot(...)
  }
  g$fz_print <- function(...) utils::capture.output(print(...))
  g$fz_parsnip_fit <- function(model, spec_args, engine_args, data, formula) {
    spec <- do.call(getExportedValue("parsnip", model), spec_args)
    spec <- do.call(parsnip::set_engine, c(list(spec, "velmora"), engine_args))
    parsnip::fit(spec, stats::as.formula(formula, env = g), data = data)
  }
  call_named <- function(.fun, ...) {
    f <- switch(.fun, plot = g$fz_plot, print = g$fz_print,
                fz_parsnip_fit = g$fz_parsnip_fit, tidy = generics::tidy,
                glance = generics::glance,
                if (grepl("::", .fun, fixed = TRUE)) eval(str2lang(.fun)) else
                  get(.fun, envir = asNamespace("Velmora")))
    f(...)
  }
  entry <- switch(case$entry,
    predict = function(...) Velmora:::native_predict(...),
    train = function(...) Velmora:::native_train(...),
    validate = function(...) Velmora:::native_validate(...),
    velmora = , velmora_frame = get("velmora", asNamespace("Velmora")),
    predict_fit = function(...) stats::predict(...),
    hashed = , multinomial = , cv = , parsnip = call_named)
  text_of <- function(cond) tryCatch(paste(format(conditionMessage(cond)), collapse = " "),
                                     error = function(e) "<no message>")
  ended <- function(kind, cond = NULL) {
    # (an error raised by another package around a velmora_error keeps
    # it as its parent)
    parent <- if (is.list(cond) && inherits(cond$parent, "condition")) class(cond$parent)[1] else ""
    list(kind = kind, class = if (is.null(cond)) "" else class(cond)[1],
         parent_class = parent, in_velmora = in_velmora,
         message = if (is.null(cond)) "" else text_of(cond))
  }
  # Whether Velmora's code was running when the error that ended the call
  # was raised (the last error raised; parsnip's own checks run before
  # Velmora is called).
  in_velmora <- FALSE
  velmora_frame <- function() {
    ns <- asNamespace("Velmora")
    any(vapply(seq_len(sys.nframe()), function(k) {
      env <- environment(sys.function(k))
      !is.null(env) && identical(topenv(env), ns)
    }, logical(1)))
  }
  if (identical(case$entry, "parsnip")) loadNamespace("parsnip")
  run <- function() {
    call <- function() withCallingHandlers(do.call(entry, case$args), error = function(e)
      in_velmora <<- velmora_frame())
    quiet <- function(expr) withCallingHandlers(expr, message = function(m)
      invokeRestart("muffleMessage"))
    switch(case$wrap,
      plain = quiet(withCallingHandlers(call(), warning = function(w)
        invokeRestart("muffleWarning"))),
      warn2 = {
        old <- options(warn = 2)
        on.exit(options(old))
        quiet(call())
      },
      trywarning = tryCatch(quiet(call()), warning = function(w) structure(
        list(w), class = "fz_warning")))
  }
  out <- withRestarts(
    callCC(function(k) {
      assign(".fz_k", k, envir = g)
      tryCatch({
        v <- run()
        if (inherits(v, "fz_warning")) ended("warning", v[[1]]) else ended("value")
      }, error = function(e) ended("error", e),
         interrupt = function(i) ended("interrupt"))
    }),
    fz_restart = function(...) ended("restart"))
  if (identical(out, "continued")) out <- ended("continuation")
  out
}
environment(fz_run_case) <- globalenv()

# The child: runs cases[from:to] one by one, saving each input (with the
# function that replays it) to `current` before it runs, and checks after each
# that the entry points still give the results they gave at the start. The
# outcomes so far are kept in `done`, for a child that dies later.
fz_child <- function(cases, from, current, done, run_case) {
  Sys.unsetenv("LD_PRELOAD")
  loadNamespace("Velmora")
  loadNamespace("Matrix")
  m <- new("dgCMatrix")
  attr(m, "Dim") <- c(3L, 4L)
  attr(m, "i") <- c(0L, 2L, 1L, 0L)
  attr(m, "p") <- c(0L, 2L, 3L, 4L, 4L)
  attr(m, "x") <- c(2, -1, 1, 0.5)
  h <- list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1)
  probe <- function() list(
    Velmora:::native_predict(m, c(0.5, -1, 2), "binomial"),
    Velmora:::native_train(m, c(1, 0, 1, 0), "poisson", h, 2L, FALSE),
    Velmora:::native_validate(m, c(1, 0, 1, 0), "gaussian", h, 2L, m, c(1, 0),
                              function(p, y) sum(p), FALSE))
  expected <- probe()
  warn <- getOption("warn")
  res <- vector("list", length(cases))
  for (k in seq_along(cases)) {
    saveRDS(list(index = from + k - 1L, case = cases[[k]], replay = run_case), current)
    r <- run_case(cases[[k]])
    r$healthy <- identical(tryCatch(probe(), error = identity), expected) &&
      identical(getOption("warn"), warn)
    res[[k]] <- r
    saveRDS(res[seq_len(k)], done)
  }
  res
}

fz_save_failure <- function(saved, what, stderr_file) {
  dir <- Sys.getenv("VELMORA_FUZZ_DIR", dirname(tempdir()))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  path <- tempfile(sprintf("velmora-fuzz-seed%d-case%d-", fz_seed, saved$index),
                   tmpdir = dir, fileext = ".rds")
  err <- if (!is.null(stderr_file) && file.exists(stderr_file))
    readLines(stderr_file, warn = FALSE) else character(0)
  # R's report of a crash, without the R traceback that follows it
  err <- substr(utils::tail(err[!grepl("^ *[0-9]+: ", err)], 15), 1, 200)
  saveRDS(c(saved, list(what = what, stderr = err)), path)
  sprintf("fuzz call %d (%s, wrapped %s): %s; input saved to %s (replay: r <- readRDS(\"%s\"); r$replay(r$case))%s",
          saved$index, saved$case$entry, saved$case$wrap, what, path, path,
          if (length(err)) paste0("\nlast lines of the child's stderr:\n",
                                  paste(err, collapse = "\n")) else "")
}

# `kernel`: the path of the core that the child runs (VELMORA_KERNEL), or
# NULL for the one it chooses.
fz_run <- function(cases, kernel = NULL) {
  # (it may save inputs outside R's temporary directory)
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_on_os("windows")
  opts <- limited_child()
  if (!is.null(kernel)) opts$env[["VELMORA_KERNEL"]] <- kernel
  libpath <- unique(c(dirname(find.package("Velmora")), .libPaths()))
  batch <- if (length(cases) > 500) 100L else 50L
  current <- tempfile("velmora-fuzz-current-", fileext = ".rds")
  done <- tempfile("velmora-fuzz-done-", fileext = ".rds")
  stderr_file <- tempfile("velmora-fuzz-stderr-", fileext = ".txt")
  outcomes <- vector("list", length(cases))
  problems <- character(0)
  from <- 1L
  check <- function(r, index) {
    outcomes[[index]] <<- r
    what <- character(0)
    if (!r$kind %in% c("value", "error", "warning", "interrupt", "restart", "continuation"))
      what <- c(what, paste("it ended as", r$kind))
    if (identical(r$message, "c++ exception (unknown reason)"))
      what <- c(what, "an R jump or failure became \"c++ exception (unknown reason)\"")
    if (!isTRUE(r$healthy))
      what <- c(what, "the next calls did not give the results they gave before")
    if (length(what))
      problems <<- c(problems, fz_save_failure(
        list(index = index, case = cases[[index]], replay = fz_run_case),
        paste(what, collapse = "; "), NULL))
  }
  while (from <= length(cases)) {
    to <- min(from + batch - 1L, length(cases))
    unlink(c(current, done))
    res <- tryCatch(
      callr::r(fz_child, list(cases[from:to], from, current, done, fz_run_case),
               libpath = libpath, arch = opts$arch, env = opts$env,
               stdout = NULL, stderr = stderr_file, timeout = 900),
      error = function(e) e)
    if (!inherits(res, "error")) {
      for (k in seq_along(res)) check(res[[k]], from + k - 1L)
      from <- to + 1L
      next
    }
    # the child died or hung: the outcomes before are in `done`, the input it
    # was running is in `current`
    before <- if (file.exists(done)) readRDS(done) else list()
    for (k in seq_along(before)) check(before[[k]], from + k - 1L)
    saved <- if (file.exists(current)) readRDS(current) else
      list(index = from, case = cases[[from]], replay = fz_run_case)
    what <- if (inherits(res, "callr_timeout_error")) "the child R process hung" else
      paste("the child R process ended abnormally:", conditionMessage(res))
    problems <- c(problems, fz_save_failure(saved, what, stderr_file))
    outcomes[[saved$index]] <- list(kind = "crash", class = "", message = what,
                                    healthy = FALSE)
    from <- saved$index + 1L
  }
  list(outcomes = outcomes, problems = problems)
}

# `classed`: every error but those of warnings turned into errors must be
# a velmora_error (or hold one as its parent); for the parsnip engine, only
# errors raised while Velmora's code runs (parsnip checks its own arguments
# and new data first).
fz_report <- function(run, n, classed = FALSE, cases = NULL) {
  for (p in run$problems) fail(p)
  if (classed) {
    for (k in seq_along(run$outcomes)) {
      o <- run$outcomes[[k]]
      if (!is.null(o) && o$kind == "error" && cases[[k]]$wrap != "warn2" &&
          (cases[[k]]$entry != "parsnip" || isTRUE(o$in_velmora))) {
        expect_match(if (grepl("^velmora_error", o$parent_class)) o$parent_class else o$class,
                     "^velmora_error",
                     info = sprintf("fuzz call %d (%s): %s", k, cases[[k]]$entry, o$message))
      }
    }
  }
  kinds <- vapply(run$outcomes, function(o) if (is.null(o)) "missing" else o$kind, "")
  expect_identical(sum(kinds == "missing"), 0L)
  expect_length(run$problems, 0)
  # the inputs reach past the conversions: some calls succeed, many fail
  expect_gt(sum(kinds == "value"), n %/% 50)
  expect_gt(sum(kinds == "error"), n %/% 5)
  invisible(kinds)
}

test_that("malformed arguments to the entry points end every call in a value or an R condition", {
  fz_report(fz_run(fz_cases(fz_n, fz_seed)), fz_n)
})

test_that("on every path of the core, malformed arguments with long columns end every call in a value or an R condition", {
  n <- max(fz_n %/% 3L, 50L)
  cases <- fz_cases(n, fz_seed + 4L, long = TRUE)
  for (path in kernel_paths()) fz_report(fz_run(cases, kernel = path), n)
})

test_that("malformed arguments to velmora() end every call in a value or an R condition", {
  skip_if_not(exists("velmora", asNamespace("Velmora")), "velmora() is not there yet")
  n <- max(fz_n %/% 3L, 50L)
  fz_report(fz_run(fz_cases(n, fz_seed + 1L, entries = "velmora")), n)
})

test_that("fits edited by hand given to predict(), and empty frames given to velmora(), end in a classed error or a value", {
  skip_if_not(exists("velmora", asNamespace("Velmora")), "velmora() is not there yet")
  n <- max(fz_n %/% 2L, 60L)
  cases <- fz_cases(n, fz_seed + 2L, entries = c("predict_fit", "velmora_frame"))
  fz_report(fz_run(cases), n, classed = TRUE, cases = cases)
})

test_that("hashed, multinomial, cross-validation and parsnip calls with bad arguments, data or objects end in a velmora_error or a value", {
  skip_if_not(exists("velmora", asNamespace("Velmora")), "velmora() is not there yet")
  n <- max(fz_n %/% 2L, 60L)
  entries <- c("hashed", "multinomial", "cv",
               if (requireNamespace("parsnip", quietly = TRUE)) "parsnip")
  cases <- fz_cases(n, fz_seed + 3L, entries = entries)
  fz_report(fz_run(cases), n, classed = TRUE, cases = cases)
})
