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
#' @param object A fit from [velmora()].
#' @param newx For a fit from a matrix: the new samples in rows, in any of the
#'   forms [velmora()] accepts. (A data frame given here, by position, is
#'   taken as `newdata` for a fit from a formula.)
#' @param newdata For a fit from a formula: a data frame with the variables of
#'   the formula (the response is not needed). Rows with missing values get
#'   `NA`. (A matrix given here is taken as `newx` for a fit from a matrix.)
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
  type <- if (missing(type)) "response" else {
    check_choice(type, "type", c("response", "link", "class"), call)
  }
  if (type == "class" && object$family != "binomial") {
    abort(sprintf("`type = \"class\"` needs a binomial model, not %s.",
                  object$family), call = call)
  }
  formula_fit <- !is.null(object$terms)
  if (formula_fit) {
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
    built <- formula_newdata(object, newdata, call)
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
    built <- matrix_newx(object, newx, call)
  }
  family <- if (type == "link") "gaussian" else object$family
  pred <- if (built$xt@Dim[2L] > 0L) {
    native_predict(built$xt, built$w, family)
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

# New samples of a matrix fit as list(xt, w, n, rows, names): the columns the
# model uses (those with a non-zero weight, which is exact: a zero weight
# adds nothing to any score) in its order, "(Intercept)" first.
matrix_newx <- function(object, newx, call) {
  check_design_matrix(newx, "newx", call)
  w <- object$coefficients
  ww <- if (object$intercept) w[-1L] else w
  used <- ww != 0
  x <- align_columns(newx, object$feature_names, object$named_features,
                     "newx", call, keep = which(used))
  xt <- features_in_rows(x, object$intercept)
  check_finite_entries(xt, "newx", call = call)
  list(xt = xt, w = unname(c(if (object$intercept) w[1L], ww[used])),
       n = nrow(newx), rows = seq_len(nrow(newx)), names = rownames(newx))
}

# New samples of a formula fit: the model frame of `newdata` under the
# training terms and levels; rows with missing values are left out and get
# NA.
formula_newdata <- function(object, newdata, call) {
  if (!is.data.frame(newdata)) {
    abort(sprintf("`newdata` must be a data frame, not %s.",
                  describe(newdata)), call = call)
  }
  tt <- stats::delete.response(object$terms)
  mf <- with_classed_errors(
    stats::model.frame(tt, newdata, xlev = object$xlevels,
                       na.action = stats::na.pass),
    "newdata", call)
  n <- nrow(newdata)
  rows <- seq_len(n)
  complete <- stats::complete.cases(mf)
  if (!all(complete)) {
    mf <- mf[complete, , drop = FALSE]
    rows <- rows[complete]
  }
  xt <- with_classed_errors(
    Matrix::sparse.model.matrix(tt, mf, contrasts.arg = object$contrasts,
                                transpose = TRUE),
    "newdata", call)
  design <- list(intercept = object$intercept, names = object$feature_names)
  xt <- align_rows_by_name(xt, design, "newdata", call)
  check_finite_entries(xt, "newdata", call = call)
  list(xt = xt, w = unname(object$coefficients), n = n, rows = rows,
       names = rownames(newdata))
}
