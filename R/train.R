# One training run through the core: a metric recorded after every pass when
# something asks for it, early stopping, and the exact refit of the selected
# pass; and how the core's failures reach the user.

# xt: features-in-rows training design, its samples in visiting order; y:
# responses as doubles; val: NULL or list(xt, y) in the same rows; metric:
# NULL (none recorded) or the resolved metric; ry: the scaling of the
# response (see response_scaling()): the core learns y in its units, and the
# metric sees predictions and responses in the units of y.
# Returns list(weight, history, passes_run, passes_used, best_pass).
#
# Every training goes through the core's training with validation, which
# calls back into R after every pass: an interrupt (Ctrl-C) then reaches the
# caller as R's interrupt, where the plain training would end early and
# return the weights reached so far as if it had finished. The same weights
# to the bit either way.
train_core <- function(xt, y, family, params, passes, val, metric, select,
                       patience, verbose, call,
                       ry = list(centre = 0, scale = 1)) {
  y_response <- y
  y <- to_core_units(y, ry)
  if (is.null(metric)) {
    weight <- train_passes(xt, y, family, params, passes, call)
    return(list(weight = weight,
                history = data.frame(pass = seq_len(passes),
                                     train = rep(NA_real_, passes),
                                     validation = rep(NA_real_, passes)),
                passes_run = passes, passes_used = passes,
                best_pass = NA_integer_))
  }
  has_val <- !is.null(val)
  val_xt <- if (has_val) val$xt else no_samples(xt)
  val_y <- if (has_val) to_core_units(val$y, ry) else double()

  rec <- new.env(parent = emptyenv())
  rec$train <- double()
  rec$val <- double()
  rec$pass <- 0L
  rec$best <- NA_integer_
  better <- if (metric$maximize) `>` else `<`

  on_training <- function(predicted, actual, i) {
    rec$pass <- i
    rec$train[i] <- metric_value(metric, from_core_units(predicted, ry),
                                 y_response, i, "training")
  }
  on_validation <- function(predicted, actual, i) {
    value <- if (has_val) {
      metric_value(metric, from_core_units(predicted, ry), val$y, i,
                   "validation")
    } else NA_real_
    rec$val[i] <- value
    # The validation predictions of the best and of the latest pass (fresh
    # vectors of the core, kept without a copy) check the refit below.
    rec$last_pred <- predicted
    if (has_val && !is.na(value) &&
        (is.na(rec$best) || better(value, rec$val[rec$best]))) {
      rec$best <- i
      rec$best_pred <- predicted
    }
    if (verbose) {
      message(if (has_val) {
        sprintf("pass %*d/%d  train %s %s  validation %s %s", nchar(passes),
                i, passes, metric$name, format_metric(rec$train[i]),
                metric$name, format_metric(value))
      } else {
        sprintf("pass %*d/%d  train %s %s", nchar(passes), i, passes,
                metric$name, format_metric(rec$train[i]))
      })
    }
    if (!is.null(patience) && i < passes) {
      since <- if (is.na(rec$best)) i else i - rec$best
      if (since >= patience) invokeRestart("velmora_stop")
    }
    value
  }

  stopped <- FALSE
  result <- withRestarts(
    call_core(native_validate(xt, y, family, params, passes, val_xt, val_y,
                              pass_evaluator(on_training, on_validation),
                              FALSE), call),
    velmora_stop = function() {
      stopped <<- TRUE
      NULL
    },
    velmora_metric_failed = function(message) abort(message, call = call))

  passes_run <- rec$pass
  best <- if (has_val) rec$best else NA_integer_
  used <- if (select == "best" && !is.na(best)) best else passes_run
  weight <- if (!stopped && used == passes) {
    result$weight
  } else {
    if (verbose) {
      message(sprintf(ngettext(used, "training again for %d pass",
                               "training again for %d passes"), used))
    }
    w <- train_passes(xt, y, family, params, used, call)
    check_refit(w, val_xt, family,
                if (used == passes_run) rec$last_pred else rec$best_pred,
                used, call)
    w
  }
  list(weight = weight,
       history = data.frame(pass = seq_len(passes_run),
                            train = rec$train[seq_len(passes_run)],
                            validation = rec$val[seq_len(passes_run)]),
       passes_run = passes_run, passes_used = used, best_pass = best)
}

# `passes` passes of the core over xt without a metric: the weights. The
# core's training with validation over no held-out samples, with an
# evaluation that only counts the passes, so that an interrupt ends the call
# as R's interrupt; a run that did not make every pass is refused.
train_passes <- function(xt, y, family, params, passes, call) {
  done <- 0L
  count <- function(predicted, actual) {
    done <<- done + 1L
    0
  }
  res <- call_core(native_validate(xt, y, family, params, passes,
                                   no_samples(xt), double(), count, FALSE),
                   call)
  if (done != 2L * passes) {
    abort(sprintf("Training stopped after %d of %d passes: no fit is returned.",
                  done %/% 2L, passes),
          class = "velmora_error_interrupted", call = call)
  }
  res$weight
}

# A features-in-rows matrix with the rows of xt and no samples: the held-out
# data of a training without any.
no_samples <- function(xt) {
  make_dgc(integer(), integer(1L), double(), c(xt@Dim[1L], 0L))
}

# The evaluation function that the core calls twice after every pass, first
# with the training predictions and then with the validation ones: it counts
# the passes and hands each call, with the pass, to on_training() or
# on_validation(), whose value it returns to the core.
pass_evaluator <- function(on_training, on_validation) {
  pass <- 0L
  training <- TRUE
  function(predicted, actual) {
    if (training) {
      training <<- FALSE
      pass <<- pass + 1L
      return(on_training(predicted, actual, pass))
    }
    training <<- TRUE
    on_validation(predicted, actual, pass)
  }
}

# Training again for `used` passes gives the weights of that pass to the bit,
# so they predict the validation samples exactly as they did then. The core
# ends a training early, without an error, when the user interrupts it; this
# refuses such weights.
check_refit <- function(w, val_xt, family, expected, used, call) {
  if (!identical(keep_rng_state(native_predict(val_xt, w, family)),
                 expected)) {
    abort(sprintf("Training again for pass %d stopped before its end (interrupted?): no fit is returned.",
                  used),
          class = "velmora_error_interrupted", call = call)
  }
  invisible(w)
}

format_metric <- function(x) format(x, digits = 6)

# The metric of one evaluation, checked; a failure leaves the core through a
# restart and is reported by the caller as a velmora_error.
metric_value <- function(metric, predicted, actual, pass, data) {
  value <- tryCatch(metric$fun(predicted, actual), error = function(e) {
    metric_failed(e, pass, data)
  })
  metric_checked(value, pass, data)
}

# The metric of the evaluations k of the lists `predicted` and `actual`,
# each as metric_value() gives it, under one handler: `at(k)` is told of
# each evaluation before it runs, so that a caller's message can name it.
metric_values <- function(metric, predicted, actual, pass, data, at) {
  v <- double(length(predicted))
  tryCatch(
    for (k in seq_along(v)) {
      at(k)
      v[k] <- metric_checked(metric$fun(predicted[[k]], actual[[k]]), pass,
                             data)
    },
    error = function(e) metric_failed(e, pass, data))
  v
}

metric_failed <- function(e, pass, data) {
  invokeRestart("velmora_metric_failed",
                sprintf("`metric` failed on the %s data after pass %d: %s",
                        data, pass, conditionMessage(e)))
}

metric_checked <- function(value, pass, data) {
  if (!(is.numeric(value) || is.logical(value)) || length(value) != 1L) {
    invokeRestart("velmora_metric_failed",
                  sprintf("`metric` must return a single number, not %s (on the %s data after pass %d).",
                          describe(value), data, pass))
  }
  as.double(value)
}

# What to do when training diverges, said by every message that reports it.
diverged_remedy <- "Use a smaller `alpha`, a larger `beta` or `l2`, or scale the columns of `x`."

# The core's message when the accumulators of a feature are no longer
# numbers (its weight computation refuses them).
core_diverged_message <- "can't subset using a logical vector with NAs"

core_diverged <- function(e) {
  grepl(core_diverged_message, conditionMessage(e), fixed = TRUE)
}

# Calls the core; its own failures become velmora_errors. The one a user can
# meet is the divergence of training.
call_core <- function(expr, call) {
  tryCatch(keep_rng_state(expr), error = function(e) {
    if (core_diverged(e)) {
      abort(sprintf("Training diverged: the accumulators of some features are no longer finite. %s",
                    diverged_remedy),
            class = "velmora_error_diverged", call = call)
    }
    abort(sprintf("The compiled core failed: %s", conditionMessage(e)),
          class = "velmora_error_core", call = call)
  })
}

# Evaluates `expr`, a call of the core, leaving R's random-number state as
# the caller had it: the core's random-number scope writes `.Random.seed`
# into the global environment, and a session that had none should not find
# one after a fit or a prediction, which draw no random numbers.
keep_rng_state <- function(expr) {
  genv <- globalenv()
  if (exists(".Random.seed", envir = genv, inherits = FALSE)) return(expr)
  on.exit(if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(".Random.seed", envir = genv)
  })
  expr
}
