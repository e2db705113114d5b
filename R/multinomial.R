# family = "multinomial": one binomial fit of the core per class against the
# rest, on one shared design, the K fits run as independent jobs through the
# same runner as cross-validation; the class probabilities, the metrics of
# the combined prediction, early stopping on them and the exact refit of the
# chosen pass for every class.

# ---- the family, the response and the metric ----------------------------------

# The family of velmora() and cv_velmora(): "multinomial" or one of the core's.
check_model_family <- function(family, call = NULL) {
  if (identical(family, "multinomial")) return("multinomial")
  if (is.character(family) && length(family) == 1L && !is.na(family) &&
      !family %in% c("gaussian", "binomial", "poisson")) {
    abort(sprintf("`family` must be one of \"gaussian\", \"binomial\", \"poisson\", \"multinomial\", not %s.",
                  describe(family)), call = call)
  }
  check_family(family, call = call)
}

# A multinomial response: a factor or character vector whose every class
# occurs; `levels` are the classes (a factor's levels in their order,
# sorted labels for characters). With `known` (the training classes), the
# response of validation or new data, whose labels must be among them; its
# values are matched by label.
multinomial_response <- function(y, arg, known = NULL, call = NULL) {
  if (!(is.factor(y) || is.character(y))) {
    abort(sprintf("`%s` must be a factor or a character vector for the multinomial family, not %s.",
                  arg, describe(y)), class = "velmora_error_levels",
          call = call)
  }
  bad <- is.na(y)
  if (any(bad)) {
    abort(sprintf("`%s` can't contain missing values (%d found, first at position %d).",
                  arg, sum(bad), which(bad)[1L]), call = call)
  }
  labels <- as.character(y)
  if (!is.null(known)) {
    extra <- setdiff(unique(labels), known)
    if (length(extra)) {
      abort(sprintf(ngettext(length(extra),
                             "`%s` has a class that the training response lacks: %s (the model knows %s).",
                             "`%s` has classes that the training response lacks: %s (the model knows %s)."),
                    arg, quote_labels(extra), quote_labels(known)),
            class = "velmora_error_levels", call = call)
    }
    return(list(values = factor(labels, levels = known), levels = known,
                type = "factor"))
  }
  levels <- if (is.factor(y)) levels(y) else sort(unique(labels))
  counts <- table(factor(labels, levels = levels))
  empty <- levels[counts == 0L]
  if (length(empty)) {
    abort(sprintf(ngettext(length(empty),
                           "`%s` must have samples of every class: %s never occurs (drop unused levels with `droplevels()`).",
                           "`%s` must have samples of every class: %s never occur (drop unused levels with `droplevels()`)."),
                  arg, quote_labels(empty)),
          class = "velmora_error_levels", call = call)
  }
  if (length(levels) < 2L) {
    abort(sprintf("`%s` must have at least two classes for the multinomial family, not one (%s).",
                  arg, quote_labels(levels)),
          class = "velmora_error_levels", call = call)
  }
  list(values = factor(labels, levels = levels), levels = levels,
       type = if (is.factor(y)) "factor" else "character")
}

# "a", "b", "c", ... (at most six labels).
quote_labels <- function(x) {
  paste0(paste0("\"", utils::head(x, 6L), "\"", collapse = ", "),
         if (length(x) > 6L) ", ..." else "")
}

# Multi-class log loss: the mean negative log of the probability given to
# the actual class, clamped as for binomial.
metric_mlogloss <- function(predicted, actual) {
  p <- predicted[cbind(seq_along(actual), as.integer(actual))]
  -mean(log(clamp_prob(p)))
}

# The share of samples whose most probable class is not the actual one.
metric_mclass_error <- function(predicted, actual) {
  mean(max.col(predicted, ties.method = "first") != as.integer(actual))
}

# The metric of a multinomial fit: list(name, fun, maximize) like
# resolve_metric(); its function takes (probability matrix, factor).
multinomial_metric <- function(metric, call = NULL) {
  if (is.function(metric)) return(resolve_metric(metric, "binomial", call))
  names <- c("auto", "logloss", "class_error")
  if (!is.character(metric) || length(metric) != 1L || is.na(metric) ||
      !metric %in% names) {
    abort(sprintf("`metric` must be one of \"auto\", \"logloss\", \"class_error\" for the multinomial family, or a function(probabilities, classes), not %s.",
                  describe(metric)), call = call)
  }
  if (metric == "class_error") {
    return(list(name = "class_error", fun = metric_mclass_error,
                maximize = FALSE, builtin = TRUE))
  }
  list(name = "logloss", fun = metric_mlogloss, maximize = FALSE,
       builtin = TRUE)
}

# ---- combining the classes ----------------------------------------------------

# The class probabilities of an n x K matrix of one-vs-rest scores: the
# softmax of the scores (measured against normalising the K one-vs-rest
# probabilities in bench/multinomial.R: lower held-out log loss and better
# calibration on real data).
class_probabilities <- function(scores) {
  m <- scores[cbind(seq_len(nrow(scores)),
                    max.col(scores, ties.method = "first"))]
  e <- exp(scores - m)
  e / rowSums(e)
}

# The same from the K one-vs-rest probabilities (which the core gives during
# training): their logits are the scores.
probabilities_of_ovr <- function(p) class_probabilities(stats::qlogis(p))

# ---- the run -------------------------------------------------------------------

# The K one-vs-rest trainings on the features-in-rows design `xt` with the
# classes `y` (a factor), one job per class through cv_apply(). With a
# metric, every job is a training-with-validation call that keeps its
# predictions of every pass (training and validation), so that the combined
# metric of each pass is computed once all K have run; patience then stops
# the history where a run that stopped would have stopped, and the chosen
# pass is trained again, exactly, for every class (K more jobs). Without a
# metric each job is one plain training call.
multinomial_run <- function(xt, y, params, passes, val, metric, select,
                            patience, verbose, call) {
  K <- nlevels(y)
  record <- !is.null(metric)
  has_val <- !is.null(val)
  val_xt <- if (has_val) val$xt else no_samples(xt)
  # The class codes travel to the workers, each job recodes its class.
  codes <- as.integer(y)
  val_codes <- if (has_val) as.integer(val$y) else integer()
  out <- cv_apply(seq_len(K), multinomial_job, xt = xt, codes = codes,
                  val_xt = val_xt, val_codes = val_codes,
                  params = params, passes = passes, record = record,
                  labels = sprintf("class \"%s\"", levels(y)),
                  context = list(call = call))
  weights <- lapply(out, `[[`, "weight")
  if (!record) {
    na <- rep(NA_real_, passes)
    return(list(weights = weights,
                history = data.frame(pass = seq_len(passes), train = na,
                                     validation = na),
                class_history = NULL, passes_run = passes,
                passes_used = passes, best_pass = NA_integer_))
  }
  combined <- function(part, yy) {
    vapply(seq_len(passes), function(p) {
      ovr <- vapply(out, function(o) o[[part]][, p], double(length(yy)))
      if (!is.matrix(ovr)) ovr <- matrix(ovr, ncol = K)
      probs <- probabilities_of_ovr(ovr)
      colnames(probs) <- levels(y)
      metric_value(metric, probs, yy, p, if (part == "train") "training"
                   else "validation")
    }, double(1))
  }
  values <- withRestarts(
    list(train = combined("train", y),
         validation = if (has_val) combined("val", val$y)
                      else rep(NA_real_, passes)),
    velmora_metric_failed = function(message) abort(message, call = call))
  stop_at <- passes_with_patience(values$validation, metric$maximize,
                                  patience, has_val)
  run <- stop_at$passes_run
  best <- stop_at$best
  used <- if (select == "best" && !is.na(best)) best else run
  if (verbose) {
    for (i in seq_len(run)) {
      message(if (has_val) {
        sprintf("pass %*d/%d  train %s %s  validation %s %s", nchar(passes),
                i, passes, metric$name, format_metric(values$train[i]),
                metric$name, format_metric(values$validation[i]))
      } else {
        sprintf("pass %*d/%d  train %s %s", nchar(passes), i, passes,
                metric$name, format_metric(values$train[i]))
      })
    }
  }
  if (used != passes) {
    if (verbose) {
      message(sprintf(ngettext(used, "training again for %d pass",
                               "training again for %d passes"), used))
    }
    weights <- cv_apply(seq_len(K), multinomial_refit, xt = xt,
                        codes = codes, params = params, passes = used,
                        labels = sprintf("class \"%s\"", levels(y)),
                        context = list(call = call))
    for (k in seq_len(K)) {
      check_refit(weights[[k]], val_xt, "binomial",
                  if (has_val) out[[k]]$val[, used] else double(), used, call)
    }
  }
  keep <- seq_len(run)
  class_history <- do.call(rbind, lapply(seq_len(K), function(k) {
    data.frame(pass = keep, class = levels(y)[k],
               train = out[[k]]$train_curve[keep],
               validation = if (has_val) out[[k]]$val_curve[keep]
                            else NA_real_,
               stringsAsFactors = FALSE)
  }))
  list(weights = weights,
       history = data.frame(pass = keep, train = values$train[keep],
                            validation = values$validation[keep]),
       class_history = class_history, passes_run = run, passes_used = used,
       best_pass = best)
}

# The pass at which `patience` passes without improvement of the validation
# metric stop a run (as train_core() stops it), and the best pass up to it.
passes_with_patience <- function(v, maximize, patience, has_val) {
  passes <- length(v)
  if (!has_val) return(list(passes_run = passes, best = NA_integer_))
  better <- if (maximize) `>` else `<`
  best <- NA_integer_
  for (i in seq_len(passes)) {
    if (!is.na(v[i]) && (is.na(best) || better(v[i], v[best]))) best <- i
    if (!is.null(patience) && i < passes) {
      since <- if (is.na(best)) i else i - best
      if (since >= patience) return(list(passes_run = i, best = best))
    }
  }
  list(passes_run = passes, best = best)
}

# One class against the rest: the core's training (with validation when
# `record`), keeping the one-vs-rest probabilities of every pass (passes in
# columns) and that class's binomial log loss per pass; with `held_out_only`
# (cross-validation) only the held-out probabilities, nothing else computed.
multinomial_job <- function(k, xt, codes, val_xt, val_codes, params,
                            passes, record, context, held_out_only = FALSE) {
  y <- as.double(codes == k)
  if (!record) {
    return(list(weight = train_passes(xt, y, "binomial", params, passes,
                                      context$call)))
  }
  val_y <- as.double(val_codes == k)
  train <- if (!held_out_only) matrix(NA_real_, length(y), passes)
  val <- matrix(NA_real_, length(val_y), passes)
  curves <- matrix(NA_real_, passes, 2L)
  evaluate <- pass_evaluator(
    function(predicted, actual, pass) {
      if (held_out_only) return(0)
      train[, pass] <<- predicted
      curves[pass, 1L] <<- metric_logloss(predicted, actual)
    },
    function(predicted, actual, pass) {
      if (length(actual) == 0L) return(NA_real_)
      val[, pass] <<- predicted
      if (held_out_only) return(0)
      curves[pass, 2L] <<- metric_logloss(predicted, actual)
    })
  res <- call_core(native_validate(xt, y, "binomial", params, passes, val_xt,
                                   val_y, evaluate, FALSE), context$call)
  list(weight = res$weight, train = train, val = val,
       train_curve = curves[, 1L], val_curve = curves[, 2L])
}

# One class against the rest trained again for `passes` passes.
multinomial_refit <- function(k, xt, codes, params, passes, context) {
  train_passes(xt, as.double(codes == k), "binomial", params, passes,
               context$call)
}

# ---- cross-validation -----------------------------------------------------------

# The metric of a family: the multinomial one or resolve_metric()'s.
model_metric <- function(metric, family, call = NULL) {
  if (family == "multinomial") return(multinomial_metric(metric, call))
  resolve_metric(metric, family, call = call)
}

# Folds of cv_folds() (already checked and drawn from `seed`) made
# stratified by class: the samples sorted by class, in a random order within
# each, take the folds in turn, so every fold holds each class's share.
stratified_folds <- function(folds, y, seed) {
  n <- length(y)
  visit <- with_seed(seed, order(as.integer(y), stats::runif(n)))
  out <- integer(n)
  out[visit] <- rep_len(seq_len(max(folds)), n)
  out
}

# cv_job() for family = "multinomial": one fold of one grid row, the K
# classes trained against the rest with the fold held out, one after the
# other in this job; the combined metric of every pass (NA where a class
# diverged). `split`: the fold's training and held-out designs (see
# fold_designs()), built once for all the rows of a fold. Each class's run
# stops as cross-validation's runs do (see cv_fold_curve(): `patience`,
# `wait`, `floor`), on its own held-out log loss; the combined metric is
# scored up to the last pass that every class made.
multinomial_cv_job <- function(job, split, y, foldid, order, family, grid,
                               passes, metric, context, patience = NULL,
                               wait = TRUE, floor = 0L) {
  fold <- job_fold(job, foldid, order, grid)
  train <- fold$train
  test <- fold$test
  params <- fold$params
  K <- nlevels(y)
  codes <- as.integer(y)
  # Only a run that may stop needs its class's log loss.
  logloss <- if (is.null(patience)) {
    list(fun = function(predicted, actual) 0, maximize = FALSE)
  } else resolve_metric("logloss", "binomial")
  runs <- lapply(seq_len(K), function(cl) {
    tryCatch(
      cv_fold_curve(split$train, as.double(codes[train] == cl), split$test,
                    as.double(codes[test] == cl), "binomial", params, passes,
                    logloss, context$call, patience = patience, wait = wait,
                    floor = floor, keep = TRUE),
      velmora_error_diverged = function(e) NULL)
  })
  failed <- vapply(runs, function(o) {
    is.null(o) || !all(is.finite(o$weight)) ||
      !all(is.finite(o$validation[seq_len(o$passes_run)]))
  }, logical(1))
  if (any(failed)) {
    return(list(validation = rep(NA_real_, passes), diverged = TRUE,
                passes_run = passes, waited = 0L))
  }
  ran <- min(vapply(runs, `[[`, integer(1), "passes_run"))
  yy <- y[test]
  v <- rep(NA_real_, passes)
  v[seq_len(ran)] <- withRestarts(
    vapply(seq_len(ran), function(p) {
      ovr <- vapply(runs, function(o) o$predicted[, p], double(length(test)))
      if (!is.matrix(ovr)) ovr <- matrix(ovr, ncol = K)
      probs <- probabilities_of_ovr(ovr)
      colnames(probs) <- levels(y)
      metric_value(metric, probs, yy, p, "held-out")
    }, double(1)),
    velmora_metric_failed = function(message) {
      abort(message, call = context$call)
    })
  waited <- max(vapply(runs, `[[`, integer(1), "waited"))
  if (any(vapply(runs, function(o) is.null(o$weight), logical(1)))) {
    return(list(validation = v, diverged = FALSE, passes_run = ran,
                waited = waited))
  }
  # The features with a non-zero weight in some class.
  used <- Reduce(`|`, lapply(runs, function(o) o$weight != 0))
  list(validation = v, diverged = FALSE, used = used, passes_run = ran,
       waited = waited)
}
