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
  built <- new_design(object, new_samples(object, newx, newdata, call),
                      list(object$weights), call)
  family <- if (type == "link") "gaussian" else object$family
  pred <- if (built$xt@Dim[2L] > 0L) {
    keep_rng_state(native_predict(built$xt, built$w[[1L]], family))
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

# The one builder of new samples (`new`, from new_samples()) for a fit's
# weights `weights` (a list of sparse vectors: the fit's, or one per class):
# list(xt, w, n, rows, names), `w` the list of the weights on the rows of xt,
# `rows` the samples that xt holds (those without missing values). A zero
# weight adds nothing to a score, exactly, so the design keeps the features
# of zero weight when that saves a copy of the data; it keeps only those of
# non-zero weight in some vector (and the intercept) when the features
# outnumber the stored values (many declared features, many buckets: the
# cost then follows the data and the weights, never the features) or when an
# entry that is not finite sits in a feature of zero weight, where it would
# make the score NaN.
new_design <- function(object, new, weights, call) {
  design <- fit_design(object)
  if (new$formula) {
    built <- formula_newdata(object, new$data, call)
    if (design$nfeatures <= length(built$xt@i)) {
      built$w <- lapply(weights, dense_vector)
    } else {
      at <- weight_support(weights, design$intercept)
      built$xt <- keep_rows(built$xt, at - 1L)
      built$w <- lapply(weights, dense_vector, at = at)
    }
    return(built)
  }
  newx <- check_design_matrix(new$data, "newx", call, empty_ok = TRUE)
  src <- matrix_source(align_columns(newx, design, "newx", call),
                       design$intercept)
  if (design$nfeatures <= length(src$m@i) && source_finite(src)) {
    xt <- build_core(src, design$intercept, arg = "newx", call = call)$xt
    w <- lapply(weights, dense_vector)
  } else {
    at <- weight_support(weights, design$intercept)
    w <- lapply(weights, dense_vector, at = at)
    features <- at[at > design$intercept] - design$intercept
    design$rows <- features
    src <- source_keep(src, features - 1L)
    xt <- build_core(src, design$intercept, arg = "newx", call = call)$xt
    check_finite_entries(xt, "newx", design, call)
  }
  list(xt = xt, w = w, n = nrow(newx), rows = seq_len(nrow(newx)),
       names = rownames(newx))
}

# The coefficients (1-based) with a non-zero weight in some vector of
# `weights`, the intercept's always (its row is kept whatever its weight).
weight_support <- function(weights, intercept) {
  at <- sort(unique(unlist(lapply(weights, function(v) v@i),
                           use.names = FALSE)))
  if (intercept && (length(at) == 0L || at[1L] != 1L)) at <- c(1L, at)
  as.integer(at)
}

# A sparse vector as a dense one, over all its elements or those at `at`.
dense_vector <- function(v, at = NULL) {
  if (is.null(at)) {
    w <- double(v@length)
    w[v@i] <- v@x
    return(w)
  }
  w <- double(length(at))
  w[match(v@i, at)] <- v@x
  w
}

# New samples of a formula fit as list(xt, n, rows, names): the model frame
# of `newdata` under the training terms and levels, in all the rows of the
# fit's design; rows with missing values are left out and get NA.
formula_newdata <- function(object, newdata, call) {
  if (!is.data.frame(newdata)) {
    abort(sprintf("`newdata` must be a data frame, not %s.",
                  describe(newdata)), call = call)
  }
  if (!is.null(object$hash)) {
    d <- hashed_in_design(newdata, fit_design(object), FALSE, stats::na.omit,
                          "newdata", call)
    return(list(xt = d$xt, n = nrow(newdata), rows = d$rows,
                names = rownames(newdata)))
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
  list(xt = xt, n = n, rows = rows, names = rownames(newdata))
}
