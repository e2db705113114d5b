#' Predict with a Velmora model
#'
#' Predictions for new samples: probabilities, means or values on the scale
#' of the response (`"response"`), the linear score (`"link"`) or, for
#' binomial models, the class labels (`"class"`, the event when its
#' probability exceeds 0.5).
#'
#' Columns are matched by name when both the model and `newx` have column
#' names (their order may differ and extra columns are ignored; missing ones
#' are refused and named), by position otherwise.
#'
#' A fit whose training diverged (it warned that some weights are not
#' finite) predicts `NaN` for the samples that have an entry in a feature
#' whose weight is not a number, and the usual values for the others; its
#' [coef()][coef.velmora] shows those weights as `NaN`.
#'
#' @param object A fit from [velmora()].
#' @param newx For a fit from a matrix: the new samples in rows, in any of the
#'   forms [velmora()] accepts. (A data frame given here, by position, is
#'   taken as `newdata` for a fit from a formula.)
#' @param newdata For a fit from a formula: a data frame with the variables of
#'   the formula (the response is not needed). Rows with missing values get
#'   `NA`. For a hashed fit, levels that training did not see are no error:
#'   they fall in their buckets like any other. (A matrix given here is taken as `newx` for a fit from a matrix.)
#' @param type `"response"`, `"link"` or `"class"`.
#' @param ... Not used; anything given is refused.
#' @return A numeric vector with one value per sample (named by the row names
#'   of `newx` or `newdata`, if any); for `type = "class"` a factor with the
#'   levels of the training response.
#' @examples
#' set.seed(2)
#' rows <- sample(nrow(mushroom), 6000)
#' fit <- velmora(class ~ odor + spore_print_color, data = mushroom[rows, ],
#'                family = binomial)
#' test <- mushroom[-rows, ]
#' p <- predict(fit, test)
#' table(predicted = predict(fit, test, type = "class"), actual = test$class)
#' @export
predict.velmora <- function(object, newx, newdata,
                            type = c("response", "link", "class"), ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "predict",
                   c("object", "newx", "newdata", "type"), call)
  check_fit(object, call = call)
  type <- if (missing(type)) "response" else {
    check_choice(type, "type", c("response", "link", "class"), call)
  }
  if (type == "class" && object$family != "binomial") {
    abort(sprintf("`type = \"class\"` needs a binomial model, not %s.",
                  object$family), call = call)
  }
  new <- new_samples(object, newx, newdata, call)
  built <- if (new$formula) {
    formula_newdata(object, new$data, call)
  } else matrix_newdata(object, new$data, call)
  family <- if (type == "link") "gaussian" else object$family
  pred <- if (built$xt@Dim[2L] > 0L) {
    keep_rng_state(native_predict(built$xt, built$w, family))
  } else double()
  out <- rep(NA_real_, built$n)
  out[built$rows] <- pred
  names(out) <- built$names
  if (type == "class") {
    lev <- object$levels
    cls <- factor(lev[(out > 0.5) + 1L], levels = lev)
    names(cls) <- built$names
    return(cls)
  }
  out
}

# The new samples of a prediction: list(formula, data), `newdata` for a
# formula fit and `newx` for a matrix fit (each taken for the other when
# given in its place), or an error saying which to give.
new_samples <- function(object, newx, newdata, call) {
  if (!missing(newx) && !missing(newdata)) abort_two_sources(object, call)
  if (!is.null(object$terms)) {
    if (missing(newdata) && !missing(newx) && is.data.frame(newx)) {
      newdata <- newx
    } else if (missing(newdata)) {
      if (!missing(newx)) {
        abort("This model was fitted from a formula: give `newdata`, a data frame, not `newx`.",
              call = call)
      }
      abort("`newdata` is missing: give the new samples as a data frame.",
            call = call)
    }
    return(list(formula = TRUE, data = newdata))
  } else {
    if (missing(newx) && !missing(newdata) &&
        (is.matrix(newdata) || methods::is(newdata, "Matrix"))) {
      newx <- newdata
    } else if (missing(newx)) {
      if (!missing(newdata)) {
        abort("This model was fitted from a matrix: give `newx`, not `newdata`.",
              call = call)
      }
      abort("`newx` is missing: give the new samples as a matrix, samples in rows.",
            call = call)
    }
    list(formula = FALSE, data = newx)
  }
}

# Refuses new samples given both as `newx` and as `newdata`: one of them
# would be silently ignored.
abort_two_sources <- function(object, call) {
  if (!is.null(object$terms)) {
    abort("`newx` and `newdata` can't both be given: give the new samples once, as `newdata` (this model was fitted from a formula).",
          call = call)
  }
  abort("`newx` and `newdata` can't both be given: give the new samples once, as `newx` (this model was fitted from a matrix).",
        call = call)
}

# The training design of a fit as far as new data need it: its intercept,
# features and their names, its hashing (the fit holds no data).
fit_design <- function(object) {
  list(intercept = object$intercept, names = object$feature_names,
       nfeatures = object$nfeatures, hash = object$hash)
}

# New samples of a matrix fit as list(xt, w, n, rows, names). A zero weight
# adds nothing to a score, exactly, so the design keeps the features of
# zero weight when that saves a copy of the data; it keeps only those of
# non-zero weight (and the intercept) when the features outnumber the
# stored values or when an entry that is not finite sits in a feature of
# zero weight, where it would make the score NaN.
matrix_newdata <- function(object, newx, call) {
  design <- fit_design(object)
  newx <- check_design_matrix(newx, "newx", call, empty_ok = TRUE)
  src <- matrix_source(align_columns(newx, design, "newx", call),
                       design$intercept)
  if (design$nfeatures <= length(src$m@i) && entries_finite(src$m)) {
    xt <- build_core(src, design$intercept, arg = "newx", call = call)$xt
    w <- dense_weights(object)
  } else {
    at <- object$weights@i
    w <- object$weights@x
    if (design$intercept && (length(at) == 0L || at[1L] != 1L)) {
      at <- c(1L, at)
      w <- c(0, w)
    }
    features <- at[at > design$intercept] - design$intercept
    design$rows <- features
    if (src$transpose) {
      src$keep <- features - 1L
    } else {
      src$m <- keep_rows(src$m, features - 1L)
    }
    xt <- build_core(src, design$intercept, arg = "newx", call = call)$xt
    check_finite_entries(xt, "newx", design, call)
  }
  list(xt = xt, w = w, n = nrow(newx), rows = seq_len(nrow(newx)),
       names = rownames(newx))
}

# New samples of a formula fit: the model frame of `newdata` under the
# training terms and levels; rows with missing values are left out and get
# NA. `weighted = FALSE` keeps every feature's row (for weights other than
# the fit's own).
formula_newdata <- function(object, newdata, call, weighted = TRUE) {
  rows_of <- function(xt) {
    if (weighted) weighted_rows(xt, object) else list(xt = xt)
  }
  if (!is.data.frame(newdata)) {
    abort(sprintf("`newdata` must be a data frame, not %s.",
                  describe(newdata)), call = call)
  }
  if (!is.null(object$hash)) {
    d <- hashed_in_design(newdata, fit_design(object), FALSE, stats::na.omit,
                          "newdata", call)
    return(c(rows_of(d$xt),
             list(n = nrow(newdata), rows = d$rows,
                  names = rownames(newdata))))
  }
  tt <- stats::delete.response(object$terms)
  check_frame_variables(tt, newdata, "newdata", call)
  check_frame_classes(tt, newdata, "newdata", call)
  mf <- with_classed_errors(
    stats::model.frame(tt, newdata, xlev = object$xlevels,
                       na.action = stats::na.pass),
    "newdata", call)
  mf <- frame_doubles(mf, "newdata", call)
  n <- nrow(newdata)
  rows <- seq_len(n)
  complete <- stats::complete.cases(mf)
  if (!all(complete)) {
    mf <- mf[complete, , drop = FALSE]
    rows <- rows[complete]
  }
  xt <- frame_in_design(mf, tt, object$contrasts, fit_design(object),
                        "newdata", call)
  c(rows_of(xt), list(n = n, rows = rows, names = rownames(newdata)))
}

# A features-in-rows matrix of new samples in the rows of a fit with its
# weights, list(xt, w): all the rows and the dense weights, or, when the
# features outnumber the stored values (many declared features, many
# buckets), only the rows of non-zero weight (a zero weight adds nothing to a
# score, exactly), so that prediction costs in proportion to the data and
# the weights, never to the features.
weighted_rows <- function(xt, object) {
  if (object$nfeatures <= length(xt@i)) {
    return(list(xt = xt, w = dense_weights(object)))
  }
  at <- object$weights@i
  w <- object$weights@x
  if (object$intercept && (length(at) == 0L || at[1L] != 1L)) {
    at <- c(1L, at)
    w <- c(0, w)
  }
  list(xt = keep_rows(xt, at - 1L), w = w)
}
