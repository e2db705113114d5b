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

# ---- cross-validation: the folds and classes of a setting in one run ----------

# The stored entries of the design of one cross-validation run, where the
# folds and classes run together, at most: on small data the two calls of
# R per pass cost more than the passes themselves, and one run for several
# folds and every class makes them once (bench/quality-multinomial.R).
multinomial_stack_entries <- 2^23

# The folds, 1..nfolds, in consecutive groups of about the same size whose
# runs each hold at most multinomial_stack_entries stored entries; NULL
# where one fold's K designs hold more, or for a hashed source (each class
# of each fold then runs alone, see multinomial_cv_fold()).
multinomial_fold_groups <- function(src, nfolds, K,
                                    cap = multinomial_stack_entries) {
  entries <- if (is.null(src$hashed)) {
    K * (length(src$m@x) + source_nobs(src))
  } else Inf
  size <- min(nfolds, floor(cap / entries))
  if (size < 1) return(NULL)
  groups <- ceiling(nfolds / size)
  unname(split(seq_len(nfolds), ((seq_len(nfolds) - 1L) * groups) %/% nfolds))
}

# The scoring of a multinomial cross-validation's settings, as cv_scorer()
# gives it (score(rows), scored(), table_of(row), runs(row)): one run of
# the core per setting and group of folds (see multinomial_fold_groups()),
# in which every class of every fold of the group trains against the rest
# on its own block of features (see multinomial_cv_job()). A run stops
# once the metric of its folds together has not improved for cv_patience
# passes; where there are several groups, the table of a row ends at the
# first pass some group did not reach, and groups run again, each time at
# least twice as far (see rerun_floor()), where the cross-validated metric
# still improved near that end (as cv_scorer() does with folds).
multinomial_scorer <- function(cand, data, src, y, foldid, passes, metric,
                               standardize, intercept, l1_top, verbose,
                               call) {
  nfolds <- max(foldid)
  sizes <- tabulate(foldid, nfolds)
  groups <- multinomial_fold_groups(src, nfolds, nlevels(y))
  stacked <- !is.null(groups)
  if (!stacked) groups <- as.list(seq_len(nfolds))
  done <- vector("list", nrow(cand))
  scored <- function() which(!vapply(done, is.null, logical(1)))
  run <- function(todo) {
    key <- vapply(todo, function(t) t$group * (nrow(cand) + 1) + t$row,
                  double(1))
    jobs <- lapply(todo[base::order(key)], function(t) {
      list(folds = groups[[t$group]], rows = t$row, floor = t$floor,
           stacked = stacked)
    })
    out <- cv_apply(jobs, multinomial_cv_job, data = data, grid = cand,
                    passes = passes, metric = metric,
                    standardize = standardize, intercept = intercept,
                    patience = cv_patience, l1_top = l1_top,
                    steps = length(jobs), verbose = verbose,
                    labels = vapply(jobs, function(j) {
                      sprintf(ngettext(length(j$folds), "fold %s",
                                       "folds %s"),
                              paste(j$folds, collapse = ", "))
                    }, character(1)),
                    context = list(call = call),
                    ship = if (!metric$builtin) metric$fun)
    for (j in seq_along(jobs)) {
      r <- jobs[[j]]$rows
      if (is.null(done[[r]])) done[[r]] <<- vector("list", nfolds)
      done[[r]][jobs[[j]]$folds] <<- out[[j]]
    }
  }
  table_of <- function(r) {
    o <- done[[r]]
    cv_table(matrix(vapply(o, `[[`, double(passes), "validation"), passes),
             sizes, vapply(o, `[[`, integer(1), "passes_run"))
  }
  score <- function(rows) {
    rows <- setdiff(rows, scored())
    todo <- unlist(lapply(rows, function(r) {
      lapply(seq_along(groups), function(g) list(group = g, row = r,
                                                 floor = 0L))
    }), recursive = FALSE)
    while (length(todo)) {
      run(todo)
      todo <- unlist(lapply(rows, function(r) {
        ran <- vapply(done[[r]], `[[`, integer(1), "passes_run")
        end <- min(ran)
        best <- cv_settled(table_of(r)$cvm, metric$maximize)
        waited <- max(0L, unlist(lapply(done[[r]], `[[`, "waited")))
        if (end >= passes || is.na(best) ||
            end - max(best, waited) >= cv_patience) {
          return(NULL)
        }
        again <- which(vapply(groups, function(g) any(ran[g] == end),
                              logical(1)))
        lapply(again, function(g) {
          list(group = g, row = r, floor = rerun_floor(end, passes))
        })
      }), recursive = FALSE)
    }
    invisible()
  }
  list(score = score, scored = scored, table_of = table_of,
       runs = function(r) done[[r]])
}

# One grid row over a group of folds (`job$folds`): every class of every
# fold trains against the rest in one run of the core, on a design that
# holds each (fold, class) pair's training samples on a block of features
# of its own, with the held-out samples of the fold on the same block as
# validation data. The blocks share no feature, and each block's samples
# keep their visiting order, so each pair's weights and scores are those
# of its own run to the bit. The run stops once the metric of the group's
# folds together (their mean weighted by size) has not improved (by more
# than cv_tolerance of its best) for `patience` passes, from pass
# `job$floor` on; passes whose metric is that of the first to the bit do
# not count unless the row's l1 is at least `l1_top` (see cv_fold_curve()).
# Where the run diverges, each fold of the group runs alone, and a fold
# that diverges alone has no metric. Returns one result per fold, as
# cv_job() does: list(validation, diverged, nonzero, passes_run, waited).
multinomial_cv_job <- function(job, data, grid, passes, metric, standardize,
                               intercept, context, patience = NULL,
                               l1_top = NA_real_, progress = NULL) {
  d <- shared_value(data)
  r <- job$rows
  folds <- job$folds
  if (!job$stacked) {
    fold <- job_fold(list(fold = folds, row = r), d$foldid, d$order, grid)
    split <- shared_fold(data, folds, function() {
      fold_designs(d$src, fold, standardize, intercept)
    })
    out <- multinomial_cv_fold(fold, split, d$y, passes, metric,
                               context$call)
    if (!is.null(progress)) progress()
    used <- out$used
    if (!is.null(used) && intercept) used <- used[-1L]
    return(list(list(validation = out$validation, diverged = out$diverged,
                     nonzero = if (is.null(used)) NA_integer_ else sum(used),
                     passes_run = passes, waited = 0L)))
  }
  # The folds' designs and their stacked run, made once for the
  # consecutive jobs of a group.
  made <- shared_fold(data, paste("folds", paste(folds, collapse = " ")),
                      function() {
    designs <- lapply(folds, function(k) {
      fold <- job_fold(list(fold = k, row = r), d$foldid, d$order, grid)
      c(fold_designs(d$src, fold, standardize, intercept),
        list(train_y = d$y[fold$train], test_y = d$y[fold$test]))
    })
    list(designs = designs, stack = stack_folds(designs))
  })
  params <- list(alpha = grid$alpha[r], beta = grid$beta[r], l1 = grid$l1[r],
                 l2 = grid$l2[r])
  floor <- if (is.null(job$floor)) 0L else job$floor
  wait <- !isTRUE(params$l1 >= l1_top)
  diverged <- list(validation = rep(NA_real_, passes), diverged = TRUE,
                   nonzero = NA_integer_, passes_run = passes, waited = 0L)
  out <- tryCatch(
    stacked_cv_run(made$stack, params, passes, metric, patience, wait,
                   floor, intercept, context$call),
    velmora_error_diverged = function(e) NULL)
  if (is.null(out)) {
    out <- if (length(folds) == 1L) list(diverged) else {
      unlist(lapply(made$designs, function(one) {
        tryCatch(
          stacked_cv_run(stack_folds(list(one)), params, passes, metric,
                         patience, wait, floor, intercept, context$call),
          velmora_error_diverged = function(e) list(diverged))
      }), recursive = FALSE)
    }
  }
  if (!is.null(progress)) progress()
  out
}

# The run of some folds together: the designs of the folds `designs` (each
# list(train, test, train_y, test_y)) stacked by (fold, class) blocks (see
# stack_blocks()) with their 0/1 responses, and where the held-out
# predictions of each sample and class fall in the run's (`idx`: a matrix
# of samples, fold after fold, by classes), the classes of those samples,
# the rows of each fold and their numbers.
stack_folds <- function(designs) {
  K <- nlevels(designs[[1L]]$train_y)
  stack <- function(part) {
    stack_blocks(rep(lapply(designs, `[[`, part), each = K))
  }
  responses <- function(part) {
    unlist(lapply(designs, function(one) {
      codes <- as.integer(one[[part]])
      lapply(seq_len(K), function(k) as.double(codes == k))
    }), use.names = FALSE)
  }
  n_f <- vapply(designs, function(one) length(one$test_y), integer(1))
  start_f <- c(0L, cumsum(n_f * K))[seq_along(n_f)]
  idx <- matrix(NA_integer_, sum(n_f), K)
  row0 <- c(0L, cumsum(n_f))
  for (f in seq_along(n_f)) {
    idx[row0[f] + seq_len(n_f[f]), ] <- start_f[f] +
      outer(seq_len(n_f[f]), (seq_len(K) - 1L) * n_f[f], `+`)
  }
  actual <- unlist(lapply(designs, function(one) as.integer(one$test_y)),
                   use.names = FALSE)
  list(train = stack("train"), test = stack("test"),
       train_y = responses("train_y"), test_y = responses("test_y"),
       K = K, levels = levels(designs[[1L]]$train_y),
       nrow_f = designs[[1L]]$train@Dim[1L], n_f = n_f, idx = idx,
       actual = actual,
       segments = unname(split(seq_along(actual), rep(seq_along(n_f), n_f))))
}

# The run of multinomial_cv_job() over the stacked designs of some folds
# (see stack_folds()).
stacked_cv_run <- function(st, params, passes, metric, patience, wait,
                           floor, intercept, call) {
  K <- st$K
  n_f <- st$n_f
  idx <- st$idx
  nrow_f <- st$nrow_f
  blocks <- length(n_f) * K
  values <- matrix(NA_real_, passes, length(n_f))
  group <- rep(NA_real_, passes)
  best <- NA_integer_
  ran <- 0L
  waited <- 0L
  better <- function(v, ref) {
    margin <- cv_tolerance * abs(ref)
    if (metric$maximize) v > ref + margin else v < ref - margin
  }
  per_fold <- multinomial_fold_metric(metric, st$levels, st$actual,
                                      st$segments)
  evaluate <- pass_evaluator(
    function(predicted, actual, pass) 0,
    function(predicted, ovr, pass) {
      probs <- probabilities_of_ovr(matrix(predicted[idx], ncol = K))
      v <- per_fold(probs, pass)
      values[pass, ] <<- v
      ran <<- pass
      # (as cv_table() weighs the folds: those with a value)
      ok <- !is.na(v)
      g <- if (any(ok)) sum(v[ok] * n_f[ok]) / sum(n_f[ok]) else NA_real_
      group[pass] <<- g
      if (is.finite(g) && (is.na(best) || better(g, group[best]))) {
        best <<- pass
      }
      if (wait && pass > 1L && identical(g, group[1L])) waited <<- pass
      if (!is.null(patience) && pass < passes && pass >= floor &&
          pass - max(waited, if (is.na(best)) 0L else best) >= patience) {
        invokeRestart("velmora_cv_stop")
      }
      0
    })
  res <- withRestarts(
    call_core(native_validate(st$train, st$train_y, "binomial", params,
                              passes, st$test, st$test_y, evaluate, FALSE),
              call),
    velmora_cv_stop = function() NULL,
    velmora_metric_failed = function(message) abort(message, call = call))
  weights <- if (!is.null(res$weight)) {
    matrix(res$weight, nrow_f, blocks)
  }
  lapply(seq_along(n_f), function(f) {
    v <- values[, f]
    cols <- (f - 1L) * K + seq_len(K)
    # A metric that is not a number (the softmax of one-vs-rest
    # probabilities of exactly 0 or 1) is missing there, as in a fold run
    # alone; the accumulators of a run that diverged stop it with an error.
    diverged <- !is.null(weights) && !all(is.finite(weights[, cols]))
    if (diverged) {
      return(list(validation = rep(NA_real_, passes), diverged = TRUE,
                  nonzero = NA_integer_, passes_run = passes, waited = 0L))
    }
    nonzero <- NA_integer_
    if (!is.null(weights)) {
      used <- rowSums(weights[, cols, drop = FALSE] != 0) > 0
      if (intercept) used <- used[-1L]
      nonzero <- sum(used)
    }
    list(validation = v, diverged = FALSE, nonzero = nonzero,
         passes_run = ran, waited = waited)
  })
}

# The metric of every fold of the held-out probabilities `probs` (samples
# fold after fold, `segments` the rows of each) against the classes
# `actual` (integer codes of `levels`): the built-in ones from the values
# of each sample, to the bit as over each fold alone; others called on each
# fold.
multinomial_fold_metric <- function(metric, levels, actual, segments) {
  if (isTRUE(metric$builtin) && metric$name == "logloss") {
    pick <- cbind(seq_along(actual), actual)
    return(function(probs, pass) {
      lp <- log(clamp_prob(probs[pick]))
      vapply(segments, function(s) -mean(lp[s]), double(1), USE.NAMES = FALSE)
    })
  }
  if (isTRUE(metric$builtin) && metric$name == "class_error") {
    return(function(probs, pass) {
      wrong <- max.col(probs, ties.method = "first") != actual
      vapply(segments, function(s) mean(wrong[s]), double(1),
             USE.NAMES = FALSE)
    })
  }
  function(probs, pass) {
    colnames(probs) <- levels
    vapply(segments, function(s) {
      metric_value(metric, probs[s, , drop = FALSE],
                   factor(levels[actual[s]], levels = levels), pass,
                   "held-out")
    }, double(1), USE.NAMES = FALSE)
  }
}

# One fold of one grid row where its classes run one after the other, each
# through every pass (large data, where the K designs of a fold together
# would cost more memory than the calls of R per pass cost time): the
# combined metric of every pass from the classes' held-out predictions (NA
# where a class diverged). `fold`: the samples and settings (job_fold());
# `split`: the fold's training and held-out designs (fold_designs()).
multinomial_cv_fold <- function(fold, split, y, passes, metric, call) {
  train <- fold$train
  test <- fold$test
  K <- nlevels(y)
  codes <- as.integer(y)
  none <- list(fun = function(predicted, actual) 0, maximize = FALSE)
  runs <- lapply(seq_len(K), function(cl) {
    tryCatch(
      cv_fold_curve(split$train, as.double(codes[train] == cl), split$test,
                    as.double(codes[test] == cl), "binomial", fold$params,
                    passes, none, call, keep = TRUE),
      velmora_error_diverged = function(e) NULL)
  })
  failed <- vapply(runs, function(o) {
    is.null(o) || !all(is.finite(o$weight)) || !all(is.finite(o$predicted))
  }, logical(1))
  if (any(failed)) {
    return(list(validation = rep(NA_real_, passes), diverged = TRUE))
  }
  per_fold <- multinomial_fold_metric(metric, levels(y), as.integer(y[test]),
                                      list(seq_along(test)))
  v <- withRestarts(
    vapply(seq_len(passes), function(p) {
      ovr <- vapply(runs, function(o) o$predicted[, p], double(length(test)))
      if (!is.matrix(ovr)) ovr <- matrix(ovr, ncol = K)
      per_fold(probabilities_of_ovr(ovr), p)
    }, double(1)),
    velmora_metric_failed = function(message) abort(message, call = call))
  # The features with a non-zero weight in some class.
  used <- Reduce(`|`, lapply(runs, function(o) o$weight != 0))
  list(validation = v, diverged = FALSE, used = used)
}

