# Every failure path of the compiled core ends in a catchable R condition (or
# in the jump that R code asked for), writes nothing into the caller's
# objects, and leaves R so that the next call works. Under `make sanitize`
# these tests also prove that nothing leaks and nothing is read or written out
# of bounds on those paths.

# 6 features x 24 samples, two stored entries per sample: 48 stored values, so
# that AddressSanitizer sees a read past any of these vectors (it cannot see
# inside R's pages of vectors of up to 16 doubles).
rel_slots <- function() {
  j <- rep(0:23, each = 2L)
  list(Dim = c(6L, 24L),
       i = as.integer((3L * j + rep(0:1, 24L)) %% 6L),
       p = seq(0L, 48L, by = 2L),
       x = ((seq_len(48) %% 7) - 3) / 4)
}
# The matrix of rel_slots() with some slots replaced, as they are (any type
# or length, or missing: NULL).
rel_matrix <- function(..., slots = rel_slots()) {
  changes <- list(...)
  for (s in names(changes)) slots[s] <- list(changes[[s]])
  do.call(slots_matrix, slots)
}
rel_x <- rel_matrix()
rel_y <- ((seq_len(24) * 5) %% 7) / 7
rel_params <- list(alpha = 0.5, beta = 1, l1 = 0.01, l2 = 0.1)
rel_mse <- function(p, y) mean((p[seq_along(y)] - y)^2)

rel_call <- function(entry, ...) {
  args <- switch(entry,
    predict = list(x = rel_x, w = seq(-1, 1, length.out = 6), family = "binomial"),
    train = list(x = rel_x, y = rel_y, family = "gaussian", params = rel_params,
                 epoch = 2L, verbose = FALSE),
    validate = list(x = rel_x, y = rel_y, family = "gaussian",
                    params = rel_params, epoch = 2L, val_x = rel_x,
                    val_y = rel_y, eval = rel_mse, verbose = FALSE))
  changes <- list(...)
  for (a in names(changes)) args[a] <- list(changes[[a]])
  do.call(paste0("native_", entry), args)
}

rel_reference <- list(predict = rel_call("predict"), train = rel_call("train"),
                      validate = rel_call("validate"))

# After a failure, every entry point works as before (and a training with the
# progress monitor shows that the process-wide monitor was released).
expect_next_calls_work <- function(info = NULL) {
  for (entry in names(rel_reference))
    expect_identical(rel_call(entry), rel_reference[[entry]],
                     info = paste(info, "/ next", entry, "call"))
  w <- rel_quiet(tryCatch(rel_call("train", verbose = TRUE), error = identity))
  expect_identical(w, rel_reference$train, info = paste(info, "/ verbose training"))
}

# expr with R's message stream (where the progress bar is drawn) set aside.
rel_quiet <- function(expr) {
  err <- tempfile()
  con <- file(err, open = "wt")
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
    unlink(err)
  })
  expr
}

# How a call ended: its value, or the condition or restart value that reached
# the caller. With warnings = FALSE no warning handler is set up (under
# options(warn = 2) a warning that finds a handler is not made an error).
rel_outcome <- function(expr, warnings = TRUE) {
  caught <- function() tryCatch(
    list(kind = "value", value = expr),
    error = function(e) list(kind = "error", cond = e),
    message = function(m) list(kind = "message", cond = m),
    interrupt = function(i) list(kind = "interrupt", cond = i))
  withRestarts(
    if (warnings) {
      tryCatch(caught(), warning = function(w) list(kind = "warning", cond = w))
    } else {
      caught()
    },
    rel_restart = function(v) list(kind = "restart", value = v))
}

expect_outcome <- function(out, kind, class = NULL, message = NULL, info = NULL) {
  expect_identical(out$kind, kind, info = info)
  if (!is.null(out$cond)) {
    expect_false(identical(conditionMessage(out$cond),
                           "c++ exception (unknown reason)"), info = info)
    if (!is.null(class)) expect_identical(class(out$cond)[1], class, info = info)
    if (!is.null(message))
      expect_match(conditionMessage(out$cond), message, fixed = TRUE, info = info)
  }
}

# Global bindings for the duration of code (the library looks up message(),
# as.list() methods and .Random.seed in the global environment).
rel_with_globals <- function(bindings, code) {
  clash <- names(bindings)[vapply(names(bindings), exists, logical(1),
                                  envir = globalenv(), inherits = FALSE)]
  saved <- mget(clash, envir = globalenv())
  list2env(bindings, envir = globalenv())
  on.exit({
    rm(list = names(bindings), envir = globalenv())
    list2env(saved, envir = globalenv())
  })
  force(code)
}

# A child R process for calls that must fail for want of memory (see
# limited_child()).
rel_child <- function(fun, args = list()) {
  skip_without_callr()
  opts <- limited_child()
  callr::r(fun, args, arch = opts$arch, env = opts$env,
           libpath = velmora_lib_paths())
}

# ---- 1. malformed sparse matrices ------------------------------------------

test_that("malformed x and val_x of every entry point end in an R error, and the next call works", {
  s <- rel_slots()
  p_down <- s$p
  p_down[c(10, 11)] <- p_down[c(11, 10)]
  p_beyond <- s$p
  p_beyond[5] <- 1000L
  with_i <- function(k, v) { i <- s$i; i[k] <- v; i }
  cases <- list(
    "Dim empty" = list(Dim = integer(0)),
    "Dim of length 1" = list(Dim = 6L),
    "Dim of length 3" = list(Dim = c(6L, 24L, 1L)),
    "negative rows" = list(Dim = c(-6L, 24L)),
    "negative columns" = list(Dim = c(6L, -24L)),
    "NA rows" = list(Dim = c(NA, 24L)),
    "NA columns" = list(Dim = c(6L, NA)),
    "NaN dimension" = list(Dim = c(6, NaN)),
    "fewer rows than the indices" = list(Dim = c(3L, 24L)),
    "no rows" = list(Dim = c(0L, 24L)),
    "more columns than pointers" = list(Dim = c(6L, 40L)),
    "fewer columns than pointers" = list(Dim = c(6L, 10L)),
    "i one longer" = list(i = c(s$i, 0L)),
    "i one shorter" = list(i = s$i[-48]),
    "i much longer" = list(i = rep(s$i, 3)),
    "i empty" = list(i = integer(0)),
    "x one longer" = list(x = c(s$x, 1)),
    "x one shorter" = list(x = s$x[-48]),
    "x empty" = list(x = numeric(0)),
    "p one longer" = list(p = c(s$p, 48L)),
    "p one shorter" = list(p = s$p[-25]),
    "p empty" = list(p = integer(0)),
    "p not from 0" = list(p = s$p + 1L),
    "p decreasing" = list(p = p_down),
    "p beyond the values" = list(p = p_beyond),
    "p ending early" = list(p = c(s$p[-25], 47L)),
    "p with NA" = list(p = replace(s$p, 12, NA)),
    "negative row index" = list(i = with_i(30, -1L)),
    "row index equal to the row count" = list(i = with_i(47, 6L)),
    "NA row index" = list(i = with_i(3, NA)),
    "huge row index" = list(i = with_i(48, .Machine$integer.max)),
    "i of type character" = list(i = as.character(s$i)),
    "p of type list" = list(p = as.list(s$p)),
    "x of type character" = list(x = as.character(s$x)),
    "Dim a function" = list(Dim = sum),
    "no Dim" = list(Dim = NULL),
    "no i" = list(i = NULL),
    "no p" = list(p = NULL),
    "no x" = list(x = NULL))
  for (name in names(cases)) {
    bad <- do.call(rel_matrix, cases[[name]])
    copy <- unserialize(serialize(bad, NULL))
    calls <- list(
      "predict x" = quote(rel_call("predict", x = bad)),
      "train x" = quote(rel_call("train", x = bad)),
      "validate x" = quote(rel_call("validate", x = bad)),
      "validate val_x" = quote(rel_call("validate", val_x = bad)))
    for (where in names(calls)) {
      info <- paste(name, "/", where)
      out <- rel_outcome(eval(calls[[where]]))
      expect_outcome(out, "error", info = info)
      expect_true(inherits(out$cond, "C++Error"), info = info)
      expect_identical(bad, copy, info = info)
    }
    expect_next_calls_work(name)
  }
})

test_that("claims larger than the data are refused before anything is allocated for them", {
  # In a child with little memory: a conversion that allocated for what a
  # slot claims (2^31 - 1 columns: 8 GiB of pointers) would fail there with an
  # allocation error instead of saying what is wrong with the matrix.
  res <- rel_child(function(slots, y, params) {
    loadNamespace("Velmora")
    make <- function(...) {
      changes <- list(...)
      for (s in names(changes)) slots[s] <- list(changes[[s]])
      m <- new("dgCMatrix")
      for (s in names(slots)) attr(m, s) <- slots[[s]]
      m
    }
    train <- function(x, resp = y) {
      Velmora:::native_train(x, resp, "gaussian", params, 1L, FALSE)
    }
    validate <- function(val_x) {
      Velmora:::native_validate(make(), y, "gaussian", params, 1L, val_x, y,
                                function(p, y) 0, FALSE)
    }
    big <- .Machine$integer.max
    bad <- list(
      columns = make(Dim = c(1L, big)),
      pointer = make(p = replace(slots$p, 25, big)),
      cells = make(Dim = c(70000L, 70000L)),
      rows = make(Dim = c(big, 1L), p = c(0L, 48L)))
    outcome <- function(expr) tryCatch({
      expr
      list(class = "value", message = "")
    }, error = function(e) list(class = class(e)[1],
                                message = conditionMessage(e)))
    res <- list()
    for (b in names(bad)) {
      res[[paste(b, "x")]] <- outcome(train(bad[[b]], if (b == "rows") y[1] else y))
      res[[paste(b, "val_x")]] <- outcome(validate(bad[[b]]))
    }
    res$after <- list(class = "value",
                      message = paste(train(make()), collapse = " "))
    res
  }, list(slots = rel_slots(), y = rel_y, params = rel_params))
  for (w in c("x", "val_x")) {
    expect_identical(res[[paste("columns", w)]]$message,
                     "invalid sparse matrix: \"p\" must hold 2147483648 values (columns + 1), not 25",
                     info = w)
    expect_match(res[[paste("pointer", w)]]$message,
                 "^invalid sparse matrix: \"p\"", info = w)
    # a claim of 70000 x 70000 with the pointers of 24 columns
    expect_identical(res[[paste("cells", w)]]$message,
                     "invalid sparse matrix: \"p\" must hold 70001 values (columns + 1), not 25",
                     info = w)
  }
  # 2^31 - 1 rows are a well-formed claim: training needs one weight per row
  # and fails for want of memory as an ordinary R error; validation compares
  # the rows of val_x with those of x only after its first pass.
  expect_identical(res[["rows x"]]$message, "cannot allocate vector of size 16.0 Gb")
  expect_identical(res[["rows val_x"]]$class, "std::logic_error")
  expect_identical(res$after$message,
                   paste(rel_call("train", epoch = 1L), collapse = " "))
})

# ---- 2. R errors while C++ objects own memory --------------------------------

test_that("validation whose histories cannot be allocated fails with R's allocation error", {
  res <- rel_child(function(x, y, params) {
    loadNamespace("Velmora")
    validate <- function(epoch) {
      Velmora:::native_validate(x, y, "gaussian", params, epoch, x, y,
                                function(p, y) 1, FALSE)
    }
    failures <- lapply(1:3, function(k) tryCatch(validate(.Machine$integer.max),
                                                 error = identity))
    list(failures = lapply(failures, function(e) c(class(e), conditionMessage(e))),
         after = validate(2L))
  }, list(x = rel_x, y = rel_y, params = rel_params))
  for (f in res$failures) {
    expect_true("error" %in% f)
    expect_identical(f[length(f)], "cannot allocate vector of size 16.0 Gb")
  }
  expect_identical(res$after$eval_val, c(1, 1))
  expect_identical(res$after$weight,
                   rel_call("validate", eval = function(p, y) 1)$weight)
})

test_that("a negative epoch in validation is R's error for a negative length", {
  for (epoch in list(-1L, -1e9, -.Machine$integer.max)) {
    out <- rel_outcome(rel_call("validate", epoch = epoch))
    expect_outcome(out, "error", message = "negative length", info = format(epoch))
  }
  expect_next_calls_work("negative epoch")
})

test_that("coercion warnings made errors or caught by the caller unwind the call", {
  # each is converted or read while the library holds other converted
  # arguments or the model's working state
  y_cplx <- complex(real = rel_y, imaginary = 1)
  cases <- list(
    list("train", list(epoch = 1e10), "NAs introduced by coercion to integer range"),
    list("validate", list(epoch = 1e10), "NAs introduced by coercion to integer range"),
    list("train", list(y = y_cplx), "imaginary parts discarded in coercion"),
    list("validate", list(y = y_cplx), "imaginary parts discarded in coercion"),
    list("validate", list(val_y = y_cplx), "imaginary parts discarded in coercion"),
    list("predict", list(w = complex(real = 1:6, imaginary = -1)),
         "imaginary parts discarded in coercion"),
    list("train", list(x = rel_matrix(x = complex(real = rel_slots()$x, imaginary = 2))),
         "imaginary parts discarded in coercion"),
    list("validate", list(x = rel_matrix(x = complex(real = rel_slots()$x, imaginary = 2))),
         "imaginary parts discarded in coercion"),
    list("validate", list(val_x = rel_matrix(i = replace(as.double(rel_slots()$i), 7, 1e10))),
         "NAs introduced by coercion to integer range"),
    list("train", list(params = modifyList(rel_params, list(l2 = 0.1 + 1i))),
         "imaginary parts discarded in coercion"),
    list("validate", list(params = modifyList(rel_params, list(beta = 1 + 1i))),
         "imaginary parts discarded in coercion"),
    list("validate", list(eval = function(p, y) 1 + 1i),
         "imaginary parts discarded in coercion"))
  for (case in cases) {
    entry <- case[[1]]
    info <- paste(entry, names(case[[2]]))
    run <- function() do.call(rel_call, c(list(entry), case[[2]]))
    old <- options(warn = 2)
    out <- rel_outcome(run(), warnings = FALSE)
    options(old)
    expect_outcome(out, "error", message = case[[3]], info = paste(info, "warn = 2"))
    expect_outcome(rel_outcome(run()), "warning", class = "simpleWarning",
                   message = case[[3]], info = paste(info, "tryCatch(warning =)"))
    out <- rel_outcome(withCallingHandlers(run(), warning = function(w)
      invokeRestart("muffleWarning")))
    expect_true(out$kind %in% c("value", "error"), info = paste(info, "muffled"))
    expect_next_calls_work(info)
  }
})

# ---- 3. jumps across the library's evaluation of R code -----------------------

test_that("a handler, restart or continuation that eval reaches takes the call down as R asked", {
  calls <- 0
  counting <- function(f) function(p, y) {
    calls <<- calls + 1
    f(p, y)
  }
  cases <- list(
    "tryCatch(warning =)" = list(function(p, y) warning("eval warns"), "warning",
                                 "eval warns"),
    "tryCatch(message =)" = list(function(p, y) message("eval says"), "message",
                                 "eval says"),
    "invokeRestart" = list(function(p, y) invokeRestart("rel_restart", 42), "restart", 42),
    "withRestarts inside eval" = list(function(p, y) withRestarts(
      invokeRestart("inner", 7), inner = function(v) v), "value", NULL),
    "interrupt condition" = list(function(p, y) signalCondition(
      structure(class = c("interrupt", "condition"),
                list(message = "", call = NULL))), "interrupt", NULL))
  for (name in names(cases)) {
    calls <- 0
    case <- cases[[name]]
    out <- rel_outcome(rel_call("validate", eval = counting(case[[1]])))
    if (case[[2]] %in% c("warning", "message")) {
      expect_outcome(out, case[[2]], message = case[[3]], info = name)
      expect_identical(calls, 1, info = name)
    } else {
      expect_outcome(out, case[[2]], info = name)
    }
    if (case[[2]] == "restart") expect_identical(out$value, 42, info = name)
    if (case[[2]] == "value") expect_identical(out$value$eval_val, c(7, 7), info = name)
    expect_next_calls_work(name)
  }
  # a continuation taken from eval
  out <- callCC(function(k) rel_call("validate", eval = function(p, y) k("escaped")))
  expect_identical(out, "escaped")
  # a calling handler that muffles lets the call run to its end
  out <- withCallingHandlers(
    rel_call("validate", eval = function(p, y) { warning("w"); rel_mse(p, y) }),
    warning = function(w) invokeRestart("muffleWarning"))
  expect_identical(out, rel_reference$validate)
  expect_next_calls_work("continuation")
})

test_that("a masked message() that errors, warns, jumps or trains again leaves the training sound", {
  masks <- list(
    errors = list(function(...) stop("the message function failed"), "error",
                  "the message function failed"),
    warns = list(function(...) warning("the message function warned"), "warning",
                 "the message function warned"),
    jumps = list(function(...) invokeRestart("rel_restart", "jumped"), "restart", NULL))
  for (name in names(masks)) {
    out <- rel_with_globals(list(message = masks[[name]][[1]]),
                            rel_outcome(rel_call("train", verbose = TRUE)))
    expect_outcome(out, masks[[name]][[2]], message = masks[[name]][[3]], info = name)
    if (name == "jumps") expect_identical(out$value, "jumped")
    expect_next_calls_work(name)
  }
  # one that trains again runs before the outer training's monitor exists
  inner <- NULL
  out <- rel_with_globals(
    list(message = function(...) inner <<- rel_call("train", epoch = 1L)),
    rel_quiet(rel_outcome(rel_call("train", verbose = TRUE), warnings = FALSE)))
  expect_outcome(out, "value")
  expect_identical(out$value, rel_reference$train)
  expect_identical(inner, rel_call("train", epoch = 1L))
  expect_next_calls_work("message trains again")
})

# ---- 4. interrupts -------------------------------------------------------------

test_that("an interrupt while R code runs for the call is R's interrupt, caught by the caller", {
  interrupt <- function(...) signalCondition(
    structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  out <- rel_outcome(rel_call("validate", eval = interrupt))
  expect_outcome(out, "interrupt")
  expect_identical(class(out$cond), c("interrupt", "condition"))
  out <- rel_with_globals(
    list(as.list.rel_interrupting = function(x, ...) interrupt()),
    rel_outcome(rel_call("train", params = structure(1, class = "rel_interrupting"))))
  expect_outcome(out, "interrupt")
  expect_next_calls_work("interrupt")
})

# ---- 5. objects used in place are never written -----------------------------

test_that("y, w, val_y, params and the matrix slots are left as they were", {
  y <- rel_y + 0
  w <- seq(-1, 1, length.out = 6)
  x <- rel_matrix()
  val_x <- rel_matrix(x = rev(rel_slots()$x))
  params <- rel_params
  copies <- unserialize(serialize(list(y, w, x, val_x, params), NULL))
  run <- function(eval = rel_mse, ...) {
    list(rel_outcome(native_predict(x, w, "poisson")),
         rel_outcome(native_train(x, y, "binomial", params, 3L, FALSE)),
         rel_outcome(native_validate(x, y, "poisson", params, 3L, val_x, y, eval, FALSE)),
         # failing after y and the parameters were taken
         rel_outcome(native_train(x, y, "binomial", list(alpha = 1), 3L, FALSE)),
         rel_outcome(native_validate(x, y, "gaussian", params, 3L, val_x, y,
                                  function(p, y) stop("no"), FALSE)),
         rel_outcome(native_validate(x, y, "gaussian", params, 3L, val_x, y,
                                  function(p, y) invokeRestart("rel_restart", 1), FALSE)))
  }
  outcomes <- run()
  expect_identical(vapply(outcomes, `[[`, "", "kind"),
                   c("value", "value", "value", "error", "error", "restart"))
  expect_identical(list(y, w, x, val_x, params), copies)
})

test_that("vectors that are constants of byte-compiled code are not written", {
  # the arguments as constants of the function body, which the byte-code
  # compiler puts into the function's constant pool
  f <- eval(call("function", NULL, as.call(list(
    quote(list), call("native_predict", rel_x, c(0.5, rep(-0.25, 5)), "binomial"),
    call("native_train", rel_x, rel_y, "gaussian", rel_params, 2L, FALSE),
    call("native_validate", rel_x, rel_y, "poisson", rel_params, 2L, rel_x, rel_y,
         rel_mse, FALSE)))))
  f <- compiler::cmpfun(f)
  pool <- function() {
    shown <- utils::capture.output(code <- compiler::disassemble(f))
    unserialize(serialize(code, NULL))
  }
  before <- pool()
  first <- f()
  expect_identical(f(), first)
  expect_identical(pool(), before)
  expect_identical(first[[2]], rel_reference$train)
})

# ---- the garbage collector at every allocation -------------------------------

test_that("calls under gctorture end as without it", {
  skip_on_cran()
  x <- rel_matrix(Dim = c(3L, 4L), i = c(0L, 2L, 1L, 0L), p = c(0L, 2L, 3L, 4L, 4L),
                  x = c(2, -1, 1, 0.5))
  y <- c(1, 0, 1, 0)
  w <- c(0.5, -1, 2)
  h <- list(alpha = 0.1, beta = 1, l1 = 0, l2 = 1)
  ev <- function(p, y) sum(p)
  ev_error <- function(p, y) stop("eval failed")
  ev_jump <- function(p, y) invokeRestart("rel_restart", 3)
  # the garbage collector runs at every allocation of the call itself (the
  # arguments are made before)
  runs <- function(torture) {
    tortured <- function(f, ...) rel_outcome({
      gctorture(torture)
      on.exit(gctorture(FALSE))
      f(...)
    })
    list(tortured(native_predict, x, w, "binomial"),
         tortured(native_train, x, y, "poisson", h, 2L, FALSE),
         tortured(native_validate, x, y, "binomial", h, 1L, x, y, ev, FALSE),
         tortured(native_train, x, y, 1, h, 1L, FALSE),
         tortured(native_validate, x, y, "gaussian", h, 1L, x, y, ev_error, FALSE),
         tortured(native_validate, x, y, "gaussian", h, 1L, x, y, ev_jump, FALSE))
  }
  plain <- runs(FALSE)
  tortured <- runs(TRUE)
  expect_identical(vapply(plain, `[[`, "", "kind"),
                   c("value", "value", "value", "error", "error", "restart"))
  message_of <- function(o) if (is.null(o$cond)) "" else conditionMessage(o$cond)
  for (k in seq_along(plain)) {
    expect_identical(tortured[[k]]$kind, plain[[k]]$kind, info = k)
    expect_identical(tortured[[k]]$value, plain[[k]]$value, info = k)
    expect_identical(message_of(tortured[[k]]), message_of(plain[[k]]), info = k)
  }
  expect_identical(message_of(tortured[[4]]), "expecting a string")
  expect_identical(tortured[[6]]$value, 3)
})

# ---- 6. user code: as.list methods, eval calling the library -----------------

test_that("params whose as.list() method warns, errors, jumps or returns no list", {
  methods <- list(
    warns = function(x, ...) { warning("as.list warned"); x },
    errors = function(x, ...) stop("as.list failed"),
    jumps = function(x, ...) invokeRestart("rel_restart", "from as.list"),
    junk = function(x, ...) 1:3)
  not_list <- "could not convert using R function : as.list"
  for (entry in c("train", "validate")) {
    for (name in names(methods)) {
      info <- paste(entry, name)
      # a named numeric vector of its own class: converted through as.list()
      params <- structure(unlist(rel_params), class = "rel_params")
      method <- methods[[name]]
      outcome <- function(warnings = TRUE) rel_with_globals(
        list(as.list.rel_params = function(x, ...) method(as.list(unclass(x)))),
        rel_outcome(rel_call(entry, params = params), warnings))
      out <- outcome()
      switch(name,
        warns = {
          expect_outcome(out, "warning", message = "as.list warned", info = info)
          old <- options(warn = 2)
          out <- outcome(warnings = FALSE)
          options(old)
          expect_outcome(out, "error", class = "Rcpp::not_compatible",
                         message = not_list, info = info)
        },
        errors = expect_outcome(out, "error", class = "Rcpp::not_compatible",
                                message = not_list, info = info),
        jumps = {
          expect_outcome(out, "restart", info = info)
          expect_identical(out$value, "from as.list", info = info)
        },
        junk = expect_outcome(out, "error", class = "Rcpp::not_compatible",
                              message = not_list, info = info))
      expect_next_calls_work(info)
    }
  }
})

test_that("eval may call every entry point; endless recursion ends in an R error", {
  inner <- list()
  ev <- function(p, y) {
    inner$predict <<- rel_call("predict")
    inner$train <<- rel_call("train")
    inner$validate <<- rel_call("validate")
    rel_mse(p, y)
  }
  expect_identical(rel_call("validate", eval = ev), rel_reference$validate)
  expect_identical(inner, rel_reference)
  depth <- 0
  endless <- function(p, y) {
    depth <<- depth + 1
    rel_call("validate", eval = endless)$eval_val[1]
  }
  out <- rel_outcome(rel_call("validate", eval = endless))
  expect_outcome(out, "error")
  expect_gt(depth, 1)
  expect_next_calls_work("recursion")
})

# ---- errors while the frame itself is left ------------------------------------

test_that("an R error while leaving the random-number scope is the call's error", {
  # leaving the scope writes .Random.seed into the global environment
  had_seed <- exists(".Random.seed", globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", globalenv())
  on.exit(if (had_seed) assign(".Random.seed", old_seed, globalenv()) else
    rm(".Random.seed", envir = globalenv()))
  set.seed(1)
  seed <- .Random.seed
  lockBinding(".Random.seed", globalenv())
  outs <- tryCatch(list(rel_outcome(rel_call("train")),
                        rel_outcome(rel_call("train", params = list(alpha = 1))),
                        rel_outcome(rel_call("validate", eval = function(p, y)
                          invokeRestart("rel_restart", 1)))),
                   finally = unlockBinding(".Random.seed", globalenv()))
  for (out in outs)
    expect_outcome(out, "error", message = "cannot change value of locked binding")
  expect_identical(.Random.seed, seed)
  # a .Random.seed that R ignores with a warning, made an error
  rel_with_globals(list(.Random.seed = "junk"), {
    old <- options(warn = 2)
    out <- rel_outcome(rel_call("train"), warnings = FALSE)
    options(old)
  })
  expect_outcome(out, "error", message = ".Random.seed")
  expect_next_calls_work("random-number scope")
})

test_that("a sys.calls(), stop() or simpleError() in the global environment cannot derail a failure", {
  caller <- function() rel_call("train", family = 1)
  junk <- list(function() 1:100, function() list(1, 2), function() NULL,
               function() stop("no calls"), function() quote(f(x)))
  for (k in seq_along(junk)) {
    out <- rel_with_globals(list(sys.calls = junk[[k]]), rel_outcome(caller()))
    expect_outcome(out, "error", class = "Rcpp::not_compatible",
                   message = "expecting a string", info = k)
    expect_identical(conditionCall(out$cond)[[1]], quote(native_train), info = k)
  }
  # a stop() that returns: the failure is still an R error, with its message
  out <- rel_with_globals(list(stop = function(...) NULL), rel_outcome(caller()))
  expect_outcome(out, "error", message = "expecting a string")
  expect_identical(conditionCall(out$cond)[[1]], quote(native_train))
  expect_next_calls_work("masked functions")
})
