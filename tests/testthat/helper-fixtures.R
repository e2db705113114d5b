# The one set of fixtures of the tests: sparse matrices built slot by slot
# (features in rows and samples in columns, as the core takes them),
# generated problems in both layouts, the catching of conditions and of
# console output, and child R processes. The entry points are called through
# the package's own wrappers (native_predict(), native_train(),
# native_validate()); the package's with_seed() seeds the generators.

# ---- sparse matrices -------------------------------------------------------

# A column-compressed matrix holding exactly the given slots: attr<- skips
# even Matrix's slot checks, so a slot may have any type or length, or be
# left out (NULL), and a test can hold any malformed matrix.
slots_matrix <- function(Dim, i, p, x, class = "dgCMatrix") {
  m <- new(class)
  attr(m, "Dim") <- Dim
  attr(m, "i") <- i
  attr(m, "p") <- p
  attr(m, "x") <- x
  m
}

# A well-typed column-compressed matrix from its slots (i 0-based, p one
# entry per column plus one), still without Matrix's validity checks, so
# that columns may store rows unsorted or twice.
csc <- function(dim, i, p, x, class = "dgCMatrix") {
  slots_matrix(as.integer(dim), as.integer(i), as.integer(p),
               if (class == "lgCMatrix") as.logical(x) else as.double(x),
               class)
}

# A matrix from a list of columns, each a list(rows = 0-based rows in storage
# order, values = ...).
csc_cols <- function(n_rows, cols) {
  rows <- unlist(lapply(cols, `[[`, "rows"))
  vals <- unlist(lapply(cols, `[[`, "values"))
  counts <- vapply(cols, function(cl) length(cl$rows), integer(1))
  csc(c(n_rows, length(cols)), if (is.null(rows)) integer(0) else rows,
      c(0L, cumsum(counts)), if (is.null(vals)) numeric(0) else vals)
}

col_of <- function(rows, values) list(rows = rows, values = values)

# An S4 class with the four slots of any type, to reach the slot conversions.
vm_classes <- new.env()
setClass("vmSlots", representation(Dim = "ANY", i = "ANY", p = "ANY",
                                   x = "ANY"), where = vm_classes)
any_slots <- function(Dim, i, p, x) {
  new(getClass("vmSlots", where = vm_classes), Dim = Dim, i = i, p = p, x = x)
}

# `m` without dimnames, as unname() leaves it; Matrix's unname() says in a
# message how it translated them, this drops them quietly.
no_dimnames <- function(m) {
  if (!methods::is(m, "Matrix")) return(unname(m))
  methods::`slot<-`(m, "Dimnames", value = list(NULL, NULL))
}

# 3 features x 4 samples; sample 4 stores nothing.
#   sample 1: (f1, 2), (f3, -1)   sample 2: (f2, 1)   sample 3: (f1, 0.5)
tiny_x <- function() {
  csc_cols(3, list(col_of(c(0, 2), c(2, -1)), col_of(1, 1), col_of(0, 0.5),
                   col_of(integer(0), numeric(0))))
}

tiny_params <- list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)

# ---- generated problems ----------------------------------------------------

# Features in rows, for the entry points: a p-features x n-samples dgCMatrix
# with per_col stored entries in every column (distinct rows, sorted), and
# one response per sample drawn for the family from a sparse true model.
make_problem <- function(p, n, per_col, family = "binomial", seed = 1) {
  with_seed(seed, {
    per_col <- min(per_col, p)
    rows <- unlist(lapply(seq_len(n), function(j)
      sort(sample.int(p, per_col)) - 1L))
    vals <- round(runif(n * per_col, -2, 2), 3)
    x <- csc(c(p, n), rows, c(0L, cumsum(rep(per_col, n))), vals)
    beta <- ifelse(runif(p) < 0.5, 0, rnorm(p))
    cols <- rep(seq_len(n), each = per_col)
    eta <- as.vector(tapply(vals * beta[rows + 1L], factor(cols, seq_len(n)),
                            sum))
    y <- switch(family,
      binomial = as.double(runif(n) < 1 / (1 + exp(-eta))),
      poisson = as.double(rpois(n, exp(pmin(eta, 3)))),
      eta + rnorm(n))
    list(x = x, y = y)
  })
}

# Samples in rows, for velmora(): an n x p sparse design with columns f1,
# f2, ... (a share `density` of the values stored, each in [-2, 2] to two
# decimals) and a response of the family from a linear predictor whose
# coefficients are N(0, coef_sd).
sim_rows <- function(n, p, family = "gaussian", seed = 1, density = 0.3,
                     coef_sd = 0.5, noise = 1) {
  with_seed(seed, {
    x <- Matrix::rsparsematrix(n, p, density,
                               rand.x = function(k) round(runif(k, -2, 2), 2))
    colnames(x) <- paste0("f", seq_len(p))
    eta <- as.vector(x %*% rnorm(p, sd = coef_sd))
    y <- switch(family,
                gaussian = eta + rnorm(n, sd = noise),
                binomial = as.double(rbinom(n, 1, plogis(eta))),
                poisson = as.double(rpois(n, exp(pmin(eta, 3)))))
    list(x = x, y = y)
  })
}

# The same problem split into training rows and validation rows.
sim_split <- function(n_train, n_val, p, ...) {
  d <- sim_rows(n_train + n_val, p, ...)
  tr <- seq_len(n_train)
  list(x = d$x[tr, , drop = FALSE], y = d$y[tr],
       val = list(x = d$x[-tr, , drop = FALSE], y = d$y[-tr]))
}

# A data frame for formula fits: factors g (a, b, c) and h (u, v), a number
# z, and a binary response as numbers (y) and as a factor (label: no, yes).
sim_frame <- function(n, seed = 1) {
  with_seed(seed, {
    df <- data.frame(g = factor(sample(c("a", "b", "c"), n, TRUE)),
                     h = factor(sample(c("u", "v"), n, TRUE)),
                     z = round(rnorm(n), 2))
    df$y <- as.double(runif(n) < plogis(2 * (df$g == "b") - df$z))
    df$label <- factor(c("no", "yes")[df$y + 1], levels = c("no", "yes"))
    df
  })
}

# The problem of the cross-validation tests.
cv_problem <- function(n = 240, p = 12, family = "gaussian", seed = 11) {
  sim_rows(n, p, family, seed, coef_sd = 1, noise = 0.5)
}

# A binomial formula fit on sim_frame() data with validation data (`fit`),
# and the data (`df`); `...` goes to velmora().
mt_fit <- function(...) {
  df <- sim_frame(120, seed = 11)
  list(df = df, fit = velmora(y ~ g + z, data = df[1:80, ],
                              family = "binomial", validation = df[81:120, ],
                              ...))
}

# A problem of n samples over `width` declared features of which only k (at
# the increasing columns `cols`) hold entries, two per sample, and the same
# samples over those k features alone (`x_small`); `repr` "C" or "R" is the
# storage of x.
wide_problem <- function(n, width, k, seed, repr = "C") {
  with_seed(seed, {
    a <- sample.int(k, n, replace = TRUE)
    b <- (a + sample.int(k - 1L, n, replace = TRUE) - 1L) %% k + 1L
    small_col <- as.vector(rbind(pmin(a, b), pmax(a, b)))
    i <- rep(seq_len(n), each = 2L)
    v <- round(runif(2 * n, -2, 2), 2)
    cols <- sort(sample.int(width, k))
    list(x = Matrix::sparseMatrix(i = i, j = cols[small_col], x = v,
                                  dims = c(n, width), repr = repr),
         x_small = Matrix::sparseMatrix(i = i, j = small_col, x = v,
                                        dims = c(n, k)),
         y = as.double(runif(n) < 0.4), cols = cols)
  })
}

# ---- conditions and the console --------------------------------------------

# The condition that expr raises (NULL when it raises none).
catch_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# The condition class vector of a failure reported by the compiled core.
cpp_class <- function(first) c(first, "C++Error", "error", "condition")

# Runs code with name bound to value in the global environment (where the
# library looks up R's message() and as.list() methods), removed after.
with_global <- function(name, value, code) {
  stopifnot(!exists(name, envir = globalenv(), inherits = FALSE))
  assign(name, value, envir = globalenv())
  on.exit(rm(list = name, envir = globalenv()))
  force(code)
}

# Runs expr and returns its value (or the error it raised) with the exact
# bytes written to R's standard output ("out"), to the message stream
# ("err", where REprintf writes), and the texts of the message conditions
# signalled ("messages").
capture_console <- function(expr) {
  out_file <- tempfile()
  err_file <- tempfile()
  out_con <- file(out_file, open = "wb")
  err_con <- file(err_file, open = "wb")
  messages <- character(0)
  sink(out_con)
  sink(err_con, type = "message")
  value <- tryCatch(
    withCallingHandlers(expr, message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }),
    error = function(e) e)
  sink(type = "message")
  sink()
  close(out_con)
  close(err_con)
  read <- function(f) {
    n <- file.size(f)
    if (n == 0) "" else readChar(f, n, useBytes = TRUE)
  }
  res <- list(value = value, out = read(out_file), err = read(err_file),
              messages = messages)
  unlink(c(out_file, err_file))
  res
}

# capture_console() of the call `cl` of a native wrapper, with the call
# itself (`call`), which a failure's condition must carry as its own.
capture_native <- function(cl, env = parent.frame()) {
  res <- capture_console(eval(cl, env))
  res$call <- cl
  res
}

# The progress bar of a training with display on, completed.
progress_header <- paste0(
  "0%   10   20   30   40   50   60   70   80   90   100%\n",
  "[----|----|----|----|----|----|----|----|----|----|\n")
progress_full <- paste0(progress_header, strrep("*", 50), "|\n")

# ---- child R processes -----------------------------------------------------

# A training problem whose pass takes a fraction of a second, 10^6 samples
# of 20 features out of 4096, built where it is called: list(x, y). Its
# environment is the global one, so that it can be given to a child R
# process.
slow_problem <- function() {
  p <- 4096L
  n <- 1000000L
  k <- 20L
  j <- rep(0:(n - 1L), each = k)
  m <- new("dgCMatrix")
  m@Dim <- c(p, n)
  m@p <- as.integer(c(0, cumsum(rep(k, n))))
  m@i <- as.integer((j * 13L + rep(0:(k - 1L), n) * (p %/% k)) %% p)
  m@x <- ((seq_along(m@i) %% 17) - 8) / 8
  list(x = m, y = as.double((seq_len(n) %% 3) == 0))
}
environment(slow_problem) <- globalenv()

# A 2-features x 3-samples dgCMatrix built slot by slot where it is called,
# for a child R process (its environment is the global one).
child_matrix <- function() {
  m <- new("dgCMatrix")
  m@Dim <- c(2L, 3L)
  m@i <- c(0L, 1L, 1L)
  m@p <- c(0L, 1L, 2L, 3L)
  m@x <- c(1, 2, -1)
  m
}
environment(child_matrix) <- globalenv()

# Waits up to a minute for the child process to create the file `flag`,
# then interrupts it a second later, inside the call that follows.
interrupt_when_ready <- function(child, flag, info = NULL) {
  deadline <- Sys.time() + 60
  while (!file.exists(flag) && child$is_alive() && Sys.time() < deadline)
    Sys.sleep(0.05)
  expect_true(file.exists(flag), info = info)
  Sys.sleep(1)
  tools::pskill(child$get_pid(), tools::SIGINT)
}

skip_without_callr <- function() {
  skip_if_not_installed("callr")
  skip_on_os("windows")
}

# The library path under which the child finds the same Velmora build.
velmora_lib_paths <- function() {
  unique(c(dirname(find.package("Velmora")), .libPaths()))
}

# How to start a child R process whose calls must fail for want of memory:
# list(arch, env) for callr. Its address space is limited, or, under the
# sanitizer, its allocator refuses large blocks, so that an allocation of
# many gigabytes fails at once.
limited_child <- function() {
  env <- callr::rcmd_safe_env()
  maps <- "/proc/self/maps"
  if (file.exists(maps) &&
      any(grepl("libasan", readLines(maps, warn = FALSE)))) {
    env["ASAN_OPTIONS"] <- paste0(Sys.getenv("ASAN_OPTIONS"),
                                  ":max_allocation_size_mb=3072")
    return(list(arch = "same", env = env))
  }
  arch <- file.path(tempdir(), "velmora-limited-R")
  writeLines(c("#!/bin/sh", "ulimit -v 4194304",
               sprintf('exec "%s" "$@"', file.path(R.home("bin"), "R"))),
             arch)
  Sys.chmod(arch, "0755")
  list(arch = arch, env = env)
}

# ---- plans of future and traced calls ----------------------------------------

# Skips where no multisession workers can be started.
skip_without_workers <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
}

# The value of run() under a sequential plan (`sequential`), with two
# multisession workers (`multisession`) and with the package told not to use
# future at all (`plain`); the plan and the option are restored after.
under_plans <- function(run) {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  multisession <- run()
  future::plan(future::sequential)
  old_opt <- options(Velmora.cv_future = FALSE)
  on.exit(options(old_opt), add = TRUE)
  list(sequential = sequential, multisession = multisession, plain = run())
}

# The value of expr and `n`, the number of calls of the function `name` of
# the namespace `ns` made while it was evaluated.
count_calls <- function(name, ns, expr) {
  calls <- new.env()
  calls$n <- 0L
  suppressMessages(
    trace(name, where = ns, print = FALSE,
          tracer = bquote(assign("n", get("n", envir = .(calls)) + 1L,
                                 envir = .(calls)))))
  on.exit(suppressMessages(untrace(name, where = ns)))
  value <- expr
  list(value = value, n = calls$n)
}

# ---- refusals ----------------------------------------------------------------

# A 4 x 3 design with named columns, a response and a data frame, for the
# tables of refusals.
chk_x <- matrix(c(1, 0, 2, 0, 1, 1, 3, 0, 1, 1, 0, 2), 4, 3,
                dimnames = list(NULL, c("a", "b", "c")))
chk_y <- c(1, 0, 1, 0)
chk_df <- data.frame(y = chk_y, a = 1:4)

# Each case is list(call, message): the call, evaluated in `env`, must raise
# a velmora_error (of class `class` too) with exactly that message.
expect_refusals <- function(cases, class = "velmora_error",
                            env = parent.frame()) {
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    e <- catch_error(eval(cs[[1]], env))
    expect_s3_class(e, class)
    expect_identical(utils::tail(class(e), 3L),
                     c("velmora_error", "error", "condition"), info = label)
    expect_identical(conditionMessage(e), cs[[2]], info = label)
  }
}

# A multi-class problem: n samples x p sparse features (named f1, ...), the
# class the largest of K noisy linear scores, labelled by `labels` (a factor
# whose levels are `labels` in that order).
multi_problem <- function(n, p = 6, labels = c("a", "b", "c", "d"),
                          seed = 1) {
  with_seed(seed, {
    K <- length(labels)
    x <- Matrix::rsparsematrix(n, p, 0.5,
                               rand.x = function(k) round(runif(k, -2, 2), 2))
    colnames(x) <- paste0("f", seq_len(p))
    s <- as.matrix(x %*% matrix(rnorm(p * K), p, K)) +
      matrix(rnorm(n * K, sd = 0.5), n, K)
    list(x = x, y = factor(labels[max.col(s)], levels = labels))
  })
}

# Evaluates `expr` without the warning that a fit is worse than the
# intercept-only model, for fixtures whose data must stay as they are and
# whose test is about something else.
without_null_model_warning <- function(expr) {
  withCallingHandlers(expr, velmora_warning_null_model = function(w) {
    invokeRestart("muffleWarning")
  })
}
