# tidy(), glance() and augment() for fits and cross-validations, as methods
# of the generics package's generics (registered when generics is loaded;
# Velmora does not depend on it). They return plain data frames, whatever
# is installed: a data frame works wherever broom's tibbles do, and
# tibble::as_tibble() makes one of it without Velmora depending on tibble.

#' Tidy summaries of Velmora fits and cross-validations
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the
#' generics package (the ones broom and tidymodels use). They are
#' registered when generics is loaded; call them as `generics::tidy(fit)`,
#' or as `tidy(fit)` once broom or a tidymodels package is attached. The
#' results are plain data frames (`tibble::as_tibble()` turns one into a
#' tibble).
#'
#' - `tidy(<velmora>)`: one row per weight, `term` and `estimate` (by
#'   default only the non-zero ones, as for glmnet). For a hashed fit with
#'   `newdata`: one row per key of `newdata` whose bucket has a weight (all
#'   its keys with `return_zeros = TRUE`), with the columns of [hash_keys()]
#'   and the weight as `estimate`, so that the levels behind the buckets
#'   show.
#' - `glance(<velmora>)`: one row: `nobs`, `features` (without the
#'   intercept), `nonzero` (non-zero weights, intercept included), `passes`
#'   (the pass whose weights the model holds), `family`, `metric`, and the
#'   metric at that pass on the training data (`train`, on the predictions
#'   made during the pass) and on the validation data (`validation`, `NA`
#'   without).
#' - `augment(<velmora>)`: the new samples with `.fitted` (predictions on the
#'   scale of `type.predict`), `.pred_class` for binomial models and, for
#'   formula fits whose `newdata` holds the response on the response scale,
#'   `.resid` (response minus prediction; the event counts as 1 for a factor
#'   or logical response). A fit holds no training data, so the samples must
#'   be given: `newdata` for a formula fit, `newx` for a matrix fit (then
#'   `data`, if given, is a data frame with one row per sample to which the
#'   columns are added).
#' - `tidy(<cv_velmora>)`: the cross-validated metric of every pass for the
#'   chosen settings: `pass`, `estimate` (`cvm`), `std.error` (`cvsd`),
#'   `conf.low` (`cvlo`), `conf.high` (`cvup`).
#' - `glance(<cv_velmora>)`: one row: `nobs`, `nfolds`, `family`, `metric`,
#'   `passes_min`, `passes_1se`, the metric and its standard error at
#'   `passes_min` (`cvm`, `cvsd`), the non-zero weights of the two final fits
#'   and the chosen `alpha`, `beta`, `l1`, `l2`.
#' - `augment(<cv_velmora>)`: `augment()` of the final fit at `passes`.
#'
#' @param x A fit from [velmora()] or a result of [cv_velmora()].
#' @param return_zeros `TRUE` to list the weights that are zero too.
#' @param newdata For a formula fit: a data frame of samples (for `tidy()`,
#'   of a hashed fit only: the data whose keys to list).
#' @param newx For a matrix fit: the samples, as for [predict.velmora()].
#' @param data For a matrix fit: `NULL` or a data frame with one row per
#'   sample of `newx` to which the columns are added.
#' @param type.predict `"response"` (probabilities, means) or `"link"`.
#' @param passes For a cross-validation: `"min"` or `"1se"`.
#' @param ... Not used; anything given is refused.
#' @return A data frame.
#' @examples
#' fit <- velmora(class ~ odor + gill_size, data = mushroom,
#'                family = "binomial", passes = 3)
#' generics::tidy(fit)
#' generics::glance(fit)
#' head(generics::augment(fit, newdata = mushroom[1:5, c("class", "odor",
#'                                                         "gill_size")]))
#' @name tidy.velmora
#' @exportS3Method generics::tidy
tidy.velmora <- function(x, return_zeros = FALSE, newdata = NULL, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "tidy",
                   c("x", "return_zeros", "newdata"), call = call)
  return_zeros <- check_flag(return_zeros, "return_zeros", call = call)
  check_fit(x, "x", call = call)
  if (!is.null(newdata)) {
    if (is.null(x$hash)) {
      abort("`newdata` can only be given for a hashed fit (one made with `hash_bits`): the terms of this fit are its coefficients.",
            class = "velmora_error_hash", call = call)
    }
    keys <- hash_keys_of(x$hash, newdata, x$weights, stats::na.omit,
                         call)
    if (!return_zeros) keys <- keys[keys$weight != 0, , drop = FALSE]
    rownames(keys) <- NULL
    names(keys)[names(keys) == "weight"] <- "estimate"
    return(keys)
  }
  if (return_zeros) {
    w <- weight_vector(x)
    return(data.frame(term = names(w), estimate = unname(w),
                      stringsAsFactors = FALSE))
  }
  data.frame(term = coef_names(x, x$weights@i), estimate = x$weights@x,
             stringsAsFactors = FALSE)
}

#' @rdname tidy.velmora
#' @exportS3Method generics::glance
glance.velmora <- function(x, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "glance", "x",
                   call = call)
  check_fit(x, "x", call = call)
  h <- x$history
  at <- h[h$pass == x$passes_used, , drop = FALSE]
  data.frame(
    nobs = as.integer(x$nobs),
    features = as.integer(x$nfeatures),
    nonzero = n_nonzero(x),
    passes = as.integer(x$passes_used),
    family = x$family,
    metric = x$metric,
    train = if (nrow(at)) at$train[1L] else NA_real_,
    validation = if (nrow(at)) at$validation[1L] else NA_real_,
    stringsAsFactors = FALSE)
}

#' @rdname tidy.velmora
#' @exportS3Method generics::augment
augment.velmora <- function(x, newdata = NULL, newx = NULL, data = NULL,
                            type.predict = c("response", "link"), ...) {
  call <- match.call()
  type <- augment_type(dots_of(match.call(expand.dots = FALSE)),
                       if (!missing(type.predict)) type.predict, call)
  check_fit(x, "x", call = call)
  if (!is.null(newdata) && !is.null(newx)) abort_two_sources(x, call)
  formula_fit <- !is.null(x$terms)
  if (formula_fit) {
    check_augment_samples(newdata, formula = TRUE, call)
    out <- as.data.frame(newdata)
    fitted <- predict.velmora(x, newdata = newdata, type = type)
  } else {
    check_augment_samples(newx, formula = FALSE, call)
    fitted <- predict.velmora(x, newx = newx, type = type)
    out <- augment_frame(newx, data, call)
  }
  out$.fitted <- unname(fitted)
  if (x$family == "binomial") {
    p <- if (type == "link") stats::plogis(fitted) else fitted
    out$.pred_class <- factor(x$levels[(unname(p) > 0.5) + 1L],
                              levels = x$levels)
  }
  if (formula_fit && type == "response") {
    resp <- augment_response(x, newdata, call)
    if (!is.null(resp)) out$.resid <- resp - out$.fitted
  }
  out
}

# The type of augment()'s predictions ("response" when `type.predict` was
# not given, NULL here), after refusing whatever reached `...`.
augment_type <- function(dots, type.predict, call) {
  check_dots_empty(dots, "augment",
                   c("x", "newdata", "newx", "data", "type.predict"),
                   call = call)
  if (is.null(type.predict)) return("response")
  check_choice(type.predict, "type.predict", c("response", "link"),
               call = call)
}

# Refuses augment() without its samples: a fit holds no training data.
check_augment_samples <- function(samples, formula, call) {
  if (formula) {
    if (is.null(samples)) {
      abort("`newdata` is missing: a fit holds no training data, so give the samples to augment as a data frame.",
            call = call)
    }
    if (!is.data.frame(samples)) {
      abort(sprintf("`newdata` must be a data frame, not %s.",
                    describe(samples)), call = call)
    }
  } else if (is.null(samples)) {
    abort("`newx` is missing: a fit holds no training data, so give the samples to augment as a matrix, samples in rows.",
          call = call)
  }
}

# The data frame that augment() of a matrix fit extends: `data`, one row
# per row of `newx`, or one with the row names of `newx` (if any).
augment_frame <- function(newx, data, call) {
  if (is.null(data)) {
    out <- data.frame(row.names = seq_len(nrow(newx)))
    if (!is.null(rownames(newx))) out$.rownames <- rownames(newx)
    return(out)
  }
  if (!is.data.frame(data) || nrow(data) != nrow(newx)) {
    abort(sprintf("`data` must be a data frame with one row per row of `newx` (%d), not %s.",
                  nrow(newx), if (is.data.frame(data)) {
                    sprintf("%d rows", nrow(data))
                  } else describe(data)), call = call)
  }
  as.data.frame(data)
}

# The response of `newdata` as numbers (the event as 1, labels matched to
# the training labels), or NULL when it is not there.
augment_response <- function(fit, newdata, call = NULL) {
  name <- all.vars(stats::formula(fit$terms))[1L]
  lhs <- deparse(stats::formula(fit$terms)[[2L]])
  if (!identical(lhs, name) || !name %in% names(newdata)) return(NULL)
  y <- newdata[[name]]
  if (is.factor(y) || is.character(y)) {
    if (is.null(fit$levels)) return(NULL)
    return(label_values(y, fit$levels, sprintf("newdata$%s", name), call))
  }
  if (is.logical(y) || is.numeric(y)) return(as.double(y))
  NULL
}

#' @rdname tidy.velmora
#' @exportS3Method generics::tidy
tidy.cv_velmora <- function(x, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "tidy", "x",
                   call = call)
  check_cv(x, "x", call = call)
  data.frame(pass = x$passes, estimate = x$cvm, std.error = x$cvsd,
             conf.low = x$cvlo, conf.high = x$cvup)
}

#' @rdname tidy.velmora
#' @exportS3Method generics::glance
glance.cv_velmora <- function(x, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "glance", "x",
                   call = call)
  check_cv(x, "x", call = call)
  s <- x$settings
  data.frame(
    nobs = as.integer(x$nobs),
    nfolds = as.integer(x$nfolds),
    family = x$family,
    metric = x$metric,
    passes_min = x$passes_min,
    passes_1se = x$passes_1se,
    cvm = x$cvm[x$passes_min],
    cvsd = x$cvsd[x$passes_min],
    nonzero_min = n_nonzero(x$fit),
    nonzero_1se = n_nonzero(x$fit_1se),
    alpha = s$alpha, beta = s$beta, l1 = s$l1, l2 = s$l2,
    stringsAsFactors = FALSE)
}

#' @rdname tidy.velmora
#' @exportS3Method generics::augment
augment.cv_velmora <- function(x, newdata = NULL, newx = NULL, data = NULL,
                               type.predict = c("response", "link"),
                               passes = c("min", "1se"), ...) {
  call <- match.call()
  check_cv(x, "x", call = call)
  fit <- cv_fit_at(x, if (missing(passes)) "min" else passes, call)
  augment_fit <- if (inherits(fit, "velmora_multinomial")) {
    augment.velmora_multinomial
  } else augment.velmora
  augment_fit(fit, newdata = newdata, newx = newx, data = data,
                  type.predict = if (missing(type.predict)) "response"
                  else type.predict, ...)
}
