# Fixtures for the tests of the compiled entry points: the .Call wrappers,
# tiny sparse matrices built slot by slot (features in rows, samples in
# columns), a small problem generator and console capture.

# ---- the three entry points ------------------------------------------------

# Each wrapper records its own call before crossing into C++, so that a test
# can compare it with the "call" element of the condition that comes back.
vm_calls <- new.env()

vm_predict <- function(x, w, family) {
  vm_calls$last <- sys.call()
  .Call("Velmora_Orvik_predict_spMatrix", x, w, family, PACKAGE = "Velmora")
}

vm_train <- function(x, y, family, params, epoch, verbose) {
  vm_calls$last <- sys.call()
  .Call("Velmora_Orvik_train_spMatrix", x, y, family, params, epoch, verbose,
        PACKAGE = "Velmora")
}

vm_validate <- function(x, y, family, params, epoch, val_x, val_y, eval,
                        verbose) {
  vm_calls$last <- sys.call()
  .Call("Velmora_Orvik_validate_spMatrix", x, y, family, params, epoch, val_x,
        val_y, eval, verbose, PACKAGE = "Velmora")
}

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

# ---- sparse matrices -------------------------------------------------------

# A column-compressed matrix built from its slots without Matrix's validity
# checks, so that columns may store rows unsorted or twice, and slots may be
# malformed on purpose. i is 0-based, p has one entry per column plus one.
csc <- function(dim, i, p, x, class = "dgCMatrix") {
  m <- new(class)
  m@Dim <- as.integer(dim)
  m@p <- as.integer(p)
  m@i <- as.integer(i)
  m@x <- if (class == "lgCMatrix") as.logical(x) else as.double(x)
  m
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

# 3 features x 4 samples; sample 4 stores nothing.
#   sample 1: (f1, 2), (f3, -1)   sample 2: (f2, 1)   sample 3: (f1, 0.5)
tiny_x <- function() {
  csc_cols(3, list(col_of(c(0, 2), c(2, -1)), col_of(1, 1), col_of(0, 0.5),
                   col_of(integer(0), numeric(0))))
}

tiny_params <- list(alpha = 0.1, beta = 1, l1 = 0.1, l2 = 1)

# ---- generated problems ----------------------------------------------------

# Runs expr with the random-number generator seeded, leaving the caller's
# stream as it was.
with_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

# A p-features x n-samples dgCMatrix with per_col stored entries in every
# column (distinct rows, sorted), and one response per sample drawn for the
# family from a sparse true model.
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

# ---- console capture -------------------------------------------------------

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

# The progress bar of a training with display on, completed.
progress_header <- paste0(
  "0%   10   20   30   40   50   60   70   80   90   100%\n",
  "[----|----|----|----|----|----|----|----|----|----|\n")
progress_full <- paste0(progress_header, strrep("*", 50), "|\n")

# ---- child R processes -----------------------------------------------------

skip_without_callr <- function() {
  skip_if_not_installed("callr")
  skip_on_os("windows")
}

# The library path under which the child finds the same Velmora build.
velmora_lib_paths <- function() {
  unique(c(dirname(find.package("Velmora")), .libPaths()))
}
