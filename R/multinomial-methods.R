# The methods of a multinomial fit (class "velmora_multinomial"): its
# predictions, weights, printed forms, plot and tidy summaries.

#' Multinomial fits: prediction, weights and summaries
#'
#' `velmora(..., family = "multinomial")` fits a response with K classes
#' (a factor or a character vector; every class must occur in the training
#' data) as K binomial models, each class against the rest, on one shared
#' design and with the same settings. The K fits are independent jobs that
#' run through the `future` plan, as those of [cv_velmora()] do, and give the
#' same weights to the bit under every plan. Two classes are fitted the same
#' way, as two fits; `family = "binomial"` fits one.
#'
#' The classes are combined by a joint calibration: a small multinomial
#' logistic model gives class k the probability
#' `exp(eta_k) / sum_j exp(eta_j)`, where `eta_k = b_k + sum_j B[j, k] s_j`
#' over the K one-vs-rest scores (linear predictors) s_1, ..., s_K and,
#' where the design has few columns (the intercept, the K scores and the
#' columns at most 64 coefficients per class), `+ sum_f C[f, k] x_f` over
#' its columns, standardised. It is learnt from cross-fitted scores: the
#' samples are split into five folds, stratified by class and drawn from the
#' fit's `seed` (1 when the samples are not shuffled), and every sample is
#' scored by the K fits, with the fit's settings and passes, that were
#' trained on the other folds (of data over 50,000 samples, only the fewest
#' folds that hold 50,000 samples are scored: one fold of a million
#' samples). The calibrator is fitted to those scores by Newton's method,
#' with a ridge that pulls it toward the softmax of the scores (b = 0, B the
#' identity, C = 0). Five inner folds of the scored samples (of 10,000 of
#' them at most, the ridge then scaled to their share) choose the
#' ridge, from 1 down to 1e-5, and, where there are columns, whether the
#' model takes the scores with them or the columns alone (b and C, B = 0):
#' on narrow data a jointly fitted multinomial model of the columns can
#' beat any mix of the one-vs-rest scores, and the inner folds say which.
#' Where the calibrator's Newton steps would cost more than the fits (many
#' samples of many classes, as 20,000 samples of 26 classes), it takes the
#' scores alone with a ridge of 0.01.
#' Each class's scores are held between the 1% and 99% quantiles of its
#' cross-fitted ones, in the calibration and in prediction, so that a
#' sample far outside the data does not swing every probability through
#' the other classes' coefficients. Each class's binomial fit is untouched:
#' the weights (`coef()`, `tidy()`, `summary()`) are those of the K fits
#' against the rest, exactly. The calibration costs about four more fits of
#' the K classes (five on four fifths of the data, in one run of the core
#' where they are small; on large data, one) and the Newton fits of its
#' choice; it is kept in `$calibration` (`coefficients`, the (K + 1) x K
#' matrix of b and B, the intercept first; `direct`, the columns' part as
#' one weight vector per class, in the units and features of the fit's
#' weights, or `NULL`; `lower` and `upper`, the ends at which each class's
#' scores are held; `folds`, and `scored_folds`, those scored; `ridge`). On
#' held-out data of bench/quality-multinomial.R the default fits of
#' [velmora()] and [cv_velmora()] reach or beat the held-out log loss of
#' `cv.glmnet(family = "multinomial")` (see
#' bench/results-quality-multinomial.md). `predict(calibrated = FALSE)`
#' gives the predictions without it, the softmax of the K scores
#' `exp(s_k) / sum_j exp(s_j)` (which, on real multi-class data, gave a
#' lower held-out log loss than normalising the K one-vs-rest
#' probabilities, `bench/multinomial.R`). A fit made with
#' `velmora(calibrate = FALSE)` skips the calibration and its fits; such a
#' fit, a fit whose cross-fitted training diverged, and a fit made by an
#' earlier version have no calibration (`$calibration` is `NULL`) and
#' predict so.
#'
#' The metric (`"logloss"`, the default, the multi-class log loss;
#' `"class_error"`; or a function `function(probabilities, classes)` of the
#' n x K probability matrix and the factor of actual classes) is that of the
#' combined prediction (the softmax of the scores, before calibration):
#' `history` holds it per pass, and `class_history` each
#' class's binomial log loss against the rest per pass. `select = "best"` and
#' `patience` act on the combined validation metric and return every class's
#' weights of that pass exactly (the K trainings run their `passes`, the
#' history stops where `patience` stops it, and the chosen pass is trained
#' again for every class). Recording a metric keeps every class's
#' predictions of every pass until the K jobs are combined: K x passes
#' values per training and per validation sample.
#'
#' @param object,x A multinomial fit from [velmora()].
#' @param newx,newdata The new samples, as for [predict.velmora()].
#' @param type For `predict()`: `"response"`, an n x K matrix of class
#'   probabilities (rows sum to one); `"link"`, the n x K linear predictors
#'   whose softmax they are (the calibrated ones, or with
#'   `calibrated = FALSE` the one-vs-rest scores); `"class"`, a factor with
#'   the training classes as levels (the most probable class). For `plot()`: `"combined"` (the combined metric) or
#'   `"class"` (each class's curve).
#' @param calibrated For `predict()`: `TRUE` (the default) predicts by the
#'   joint calibration of the classes, `FALSE` by the softmax of their
#'   one-vs-rest scores.
#' @param sparse For `coef()`: `TRUE` for a sparse matrix, `FALSE` for a
#'   dense one.
#' @param digits Significant digits of the numbers shown.
#' @param n For `summary()`: the number of largest weights per class.
#' @param log As for [plot.velmora()].
#' @param return_zeros,data,type.predict As for [tidy.velmora()];
#'   `type.predict = "link"` gives the calibrated linear predictors in the
#'   `.pred_<level>` columns.
#' @param ... Not used; anything given is refused (for `plot()`: graphical
#'   parameters).
#' @return `predict()`: a matrix (or a factor); `coef()`: a features x
#'   classes matrix, "(Intercept)" first; `tidy()`, `glance()`,
#'   `augment()`: data frames (`tidy()` with a `class` column, `augment()`
#'   with `.pred_<level>` columns and `.pred_class`); `print()`, `plot()`:
#'   `x`, invisibly; `summary()`: an object of class
#'   `"summary.velmora_multinomial"`.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(600), 200, 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- factor(c("low", "mid", "high")[max.col(x)],
#'             levels = c("low", "mid", "high"))
#' fit <- velmora(x[1:150, ], y[1:150], family = "multinomial", passes = 5,
#'                validation = list(x = x[151:200, ], y = y[151:200]))
#' fit
#' coef(fit)
#' head(predict(fit, x[151:200, ]))
#' table(predict(fit, x[151:200, ], type = "class"), y[151:200])
#' fit$calibration$coefficients
#' head(predict(fit, x[151:200, ], calibrated = FALSE))
#' @name velmora_multinomial
NULL

#' @rdname velmora_multinomial
#' @export
predict.velmora_multinomial <- function(object, newx, newdata,
                                        type = c("response", "link", "class"),
                                        calibrated = TRUE, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "predict",
                   c("object", "newx", "newdata", "type", "calibrated"), call)
  check_fit(object, call = call)
  type <- if (missing(type)) "response" else {
    check_choice(type, "type", c("response", "link", "class"), call)
  }
  calibrated <- check_flag(calibrated, "calibrated", call)
  cal <- if (calibrated) fit_calibration(object, call = call)
  new <- new_samples(object, newx, newdata, call)
  pred <- multinomial_predictions(multinomial_scores(object, new, call, cal),
                                  cal)
  switch(type, link = pred$link, response = pred$probs, class = pred$class)
}

# The predictions of a multinomial fit from the n x K one-vs-rest scores
# (NA rows for samples left out): list(link, probs, class), `link` the
# scores or, with a calibration `cal`, the calibrated linear predictors,
# `probs` their softmax and `class` the most probable class.
multinomial_predictions <- function(scores, cal) {
  direct <- attr(scores, "direct")
  attr(scores, "direct") <- NULL
  link <- scores
  probs <- scores
  ok <- stats::complete.cases(scores)
  if (any(ok)) {
    if (!is.null(cal)) {
      link[ok, ] <- calibrated_links(scores[ok, , drop = FALSE], cal,
                                     direct[ok, , drop = FALSE])
    }
    probs[ok, ] <- class_probabilities(link[ok, , drop = FALSE])
  }
  cls <- rep(NA_integer_, nrow(probs))
  cls[ok] <- max.col(probs[ok, , drop = FALSE], ties.method = "first")
  levels <- colnames(scores)
  out <- factor(levels[cls], levels = levels)
  names(out) <- rownames(probs)
  list(link = link, probs = probs, class = out)
}

# The n x K one-vs-rest scores of the new samples `new` (from new_samples()),
# NA in the rows left out for missing values. The design is built once; each
# class's weights then score it. With a calibration `cal` whose model takes
# the design's columns, their part of each class's link is scored on the
# same design too, in the attribute "direct".
multinomial_scores <- function(object, new, call, cal = NULL) {
  K <- length(object$levels)
  weights <- c(object$weights, cal$direct)
  built <- new_design(object, new, weights, call)
  out <- matrix(NA_real_, built$n, length(weights),
                dimnames = list(built$names, rep(object$levels,
                                                 length.out = length(weights))))
  if (built$xt@Dim[2L] > 0L) {
    for (k in seq_along(weights)) {
      out[built$rows, k] <- keep_rng_state(
        native_predict(built$xt, built$w[[k]], "gaussian"))
    }
  }
  if (length(weights) == K) return(out)
  structure(out[, seq_len(K), drop = FALSE],
            direct = out[, -seq_len(K), drop = FALSE])
}

#' @rdname velmora_multinomial
#' @export
coef.velmora_multinomial <- function(object, sparse = TRUE, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "coef",
                   c("object", "sparse"), call)
  check_fit(object, call = call)
  sparse <- check_flag(sparse, "sparse", call)
  shift <- !object$intercept
  w <- object$weights
  n <- w[[1L]]@length + shift
  rn <- c(if (shift) "(Intercept)",
          coef_names(object, seq_len(w[[1L]]@length)))
  m <- Matrix::sparseMatrix(
    i = unlist(lapply(w, function(v) v@i + shift), use.names = FALSE),
    j = rep.int(seq_along(w), vapply(w, function(v) length(v@i), integer(1))),
    x = unlist(lapply(w, function(v) v@x), use.names = FALSE),
    dims = c(n, length(w)), dimnames = list(rn, object$levels))
  if (sparse) m else as.matrix(m)
}

# Non-zero weights per class.
class_nonzero <- function(fit) {
  vapply(fit$weights, function(v) length(v@x), integer(1))
}

#' @rdname velmora_multinomial
#' @export
print.velmora_multinomial <- function(x,
                                      digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  check_fit(x, "x")
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(describe_multinomial(x, digits), sep = "\n")
  cat("\n")
  invisible(x)
}

# What the calibrator takes: the scores, the scores and the columns, or the
# columns alone (where its inner folds left the scores out, its
# probabilities do not depend on the one-vs-rest fits). NULL without one.
calibration_inputs_line <- function(cal, K, intercept) {
  if (is.null(cal)) return(NULL)
  ncol <- if (is.null(cal$direct)) 0L else
    length(setdiff(unlist(lapply(cal$direct, function(w) w@i)),
                   if (intercept) 1))
  scores <- any(cal$coefficients[1L + seq_len(K), ] != 0)
  if (ncol == 0L) return("Inputs:   the one-vs-rest scores")
  if (scores) {
    sprintf(ngettext(ncol, "Inputs:   the one-vs-rest scores and %d standardised column",
                     "Inputs:   the one-vs-rest scores and %d standardised columns"),
            ncol)
  } else {
    sprintf(ngettext(ncol, "Inputs:   %d standardised column alone (its inner folds chose it over the scores: the probabilities do not use the one-vs-rest fits)",
                     "Inputs:   %d standardised columns alone (its inner folds chose them over the scores: the probabilities do not use the one-vs-rest fits)"),
            ncol)
  }
}

# The lines that print() and summary() show about a multinomial fit.
describe_multinomial <- function(x, digits) {
  K <- length(x$levels)
  nz <- class_nonzero(x)
  c(
    if (is.null(x$calibration)) {
      sprintf("Family:   multinomial (%d classes, each against the rest, logit link; softmax of the scores, not calibrated)",
              K)
    } else if (identical(x$calibration$scored_folds, x$calibration$folds)) {
      sprintf("Family:   multinomial (%d classes, each against the rest, logit link; calibrated jointly on scores cross-fitted in %d folds)",
              K, x$calibration$folds)
    } else {
      sprintf("Family:   multinomial (%d classes, each against the rest, logit link; calibrated jointly on the held-out scores of %d of %d folds)",
              K, x$calibration$scored_folds, x$calibration$folds)
    },
    calibration_inputs_line(x$calibration, K, x$intercept),
    sprintf("Classes:  %s", quote_labels(x$levels)),
    sprintf("Data:     %d samples x %d features%s", x$nobs, x$nfeatures,
            if (x$intercept) " + intercept" else ""),
    sprintf("Weights:  %d non-zero of %s (per class %s)", sum(nz),
            format(x$weights[[1L]]@length * K, scientific = FALSE),
            paste(nz, collapse = ", ")),
    describe_passes(x, digits))
}

#' @rdname velmora_multinomial
#' @export
summary.velmora_multinomial <- function(object, n = 5L, ...) {
  n <- check_count(n, "n", 0)
  check_fit(object)
  top <- do.call(rbind, lapply(seq_along(object$levels), function(k) {
    w <- object$weights[[k]]
    ord <- utils::head(order(abs(w@x), decreasing = TRUE), n)
    data.frame(class = rep(object$levels[k], length(ord)),
               feature = coef_names(object, w@i[ord]), weight = w@x[ord],
               stringsAsFactors = FALSE)
  }))
  structure(list(fit = object, top = top),
            class = "summary.velmora_multinomial")
}

#' @rdname velmora_multinomial
#' @export
print.summary.velmora_multinomial <- function(x,
                                              digits = max(3L, getOption("digits") - 3L),
                                              ...) {
  fit <- x$fit
  cat("\nCall:  ", paste(deparse(fit$call), collapse = "\n"), "\n\n", sep = "")
  cat(describe_multinomial(fit, digits), sep = "\n")
  cat(describe_settings(fit), "\n", sep = "")
  if (!is.na(fit$best_pass)) {
    cat(sprintf("Best:     pass %d, validation %s %s\n", fit$best_pass,
                fit$metric,
                format(signif(fit$history$validation[fit$best_pass], digits))))
  }
  ch <- fit$class_history
  if (!is.null(ch)) {
    at <- ch[ch$pass == fit$passes_used, c("class", "train", "validation")]
    if (nrow(at)) {
      cat(sprintf("\nPer-class log loss at pass %d (each class against the rest):\n",
                  fit$passes_used))
      at$train <- signif(at$train, digits)
      at$validation <- signif(at$validation, digits)
      print(at, row.names = FALSE)
    }
  }
  if (nrow(x$top) > 0L) {
    cat("\nLargest weights per class:\n")
    top <- x$top
    top$weight <- signif(top$weight, digits)
    print(top, row.names = FALSE)
  }
  cat("\n")
  invisible(x)
}

#' @rdname velmora_multinomial
#' @export
plot.velmora_multinomial <- function(x, type = c("combined", "class"),
                                     log = NULL, ...) {
  check_fit(x, "x")
  type <- if (missing(type)) "combined" else {
    check_choice(type, "type", c("combined", "class"))
  }
  if (type == "combined") {
    plot_passes(x, log, ...)
    return(invisible(x))
  }
  ch <- x$class_history
  if (is.null(ch)) {
    abort("The fit recorded no metric: give `validation` or a `metric` when fitting to record one after every pass.")
  }
  use_val <- any(!is.na(ch$validation))
  v <- if (use_val) ch$validation else ch$train
  values <- v[is.finite(v)]
  if (is.null(log)) log <- if (length(values) && all(values > 0)) "y" else ""
  K <- length(x$levels)
  cols <- grDevices::hcl.colors(K, "Dark 3")
  defaults <- list(x = range(ch$pass), y = range(values), type = "n",
                   log = log, xlab = "pass",
                   ylab = sprintf("log loss, class against the rest (%s)",
                                  if (use_val) "validation" else "train"),
                   main = "Per-class log loss per pass (multinomial)")
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  for (k in seq_len(K)) {
    rows <- ch$class == x$levels[k]
    graphics::lines(ch$pass[rows], v[rows], type = "o", pch = 19, cex = 0.6,
                    col = cols[k])
  }
  legend <- x$levels
  pch <- rep(19, K)
  lty <- rep(1, K)
  if (!is.na(x$best_pass)) {
    graphics::abline(v = x$best_pass, lty = 3, col = "grey40")
    legend <- c(legend, sprintf("best pass (%d)", x$best_pass))
    cols <- c(cols, "grey40")
    pch <- c(pch, NA)
    lty <- c(lty, 3)
  }
  graphics::legend("topright", legend = legend, col = cols, pch = pch,
                   lty = lty, bty = "n", cex = if (K > 8L) 0.7 else 1)
  invisible(x)
}

#' @rdname velmora_multinomial
#' @export
family.velmora_multinomial <- function(object, ...) {
  structure(list(family = "multinomial", link = "logit"), class = "family")
}

#' @rdname velmora_multinomial
#' @exportS3Method generics::tidy
tidy.velmora_multinomial <- function(x, return_zeros = FALSE, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "tidy",
                   c("x", "return_zeros"), call = call)
  return_zeros <- check_flag(return_zeros, "return_zeros", call = call)
  check_fit(x, "x", call = call)
  do.call(rbind, lapply(seq_along(x$levels), function(k) {
    w <- x$weights[[k]]
    if (return_zeros) {
      est <- dense_weights(list(weights = w))
      term <- coef_names(x, seq_along(est))
    } else {
      est <- w@x
      term <- coef_names(x, w@i)
    }
    data.frame(class = rep(x$levels[k], length(est)), term = term,
               estimate = est, stringsAsFactors = FALSE)
  }))
}

#' @rdname velmora_multinomial
#' @exportS3Method generics::glance
glance.velmora_multinomial <- function(x, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "glance", "x",
                   call = call)
  check_fit(x, "x", call = call)
  at <- x$history[x$history$pass == x$passes_used, , drop = FALSE]
  data.frame(
    nobs = as.integer(x$nobs),
    features = as.integer(x$nfeatures),
    classes = length(x$levels),
    nonzero = sum(class_nonzero(x)),
    passes = as.integer(x$passes_used),
    family = "multinomial",
    metric = x$metric,
    train = if (nrow(at)) at$train[1L] else NA_real_,
    validation = if (nrow(at)) at$validation[1L] else NA_real_,
    stringsAsFactors = FALSE)
}

#' @rdname velmora_multinomial
#' @exportS3Method generics::augment
augment.velmora_multinomial <- function(x, newdata = NULL, newx = NULL,
                                        data = NULL,
                                        type.predict = c("response", "link"),
                                        ...) {
  call <- match.call()
  type <- augment_type(dots_of(match.call(expand.dots = FALSE)),
                       if (!missing(type.predict)) type.predict, call)
  check_fit(x, "x", call = call)
  cal <- fit_calibration(x, "x", call)
  if (!is.null(newdata) && !is.null(newx)) abort_two_sources(x, call)
  if (!is.null(x$terms)) {
    check_augment_samples(newdata, formula = TRUE, call)
    name <- all.vars(stats::formula(x$terms))[1L]
    if (name %in% names(newdata)) {
      multinomial_response(newdata[[name]][!is.na(newdata[[name]])],
                           sprintf("newdata$%s", name), x$levels, call)
    }
    out <- as.data.frame(newdata)
    scores <- multinomial_scores(x, list(formula = TRUE, data = newdata),
                                 call, cal)
  } else {
    check_augment_samples(newx, formula = FALSE, call)
    scores <- multinomial_scores(x, list(formula = FALSE, data = newx), call,
                                 cal)
    out <- augment_frame(newx, data, call)
  }
  pred <- multinomial_predictions(scores, cal)
  shown <- if (type == "link") pred$link else pred$probs
  for (k in seq_along(x$levels)) {
    out[[paste0(".pred_", x$levels[k])]] <- unname(shown[, k])
  }
  out$.pred_class <- unname(pred$class)
  out
}
