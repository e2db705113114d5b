# The parsnip engine "velmora" for linear_reg(), logistic_reg(),
# poisson_reg() and multinom_reg(), registered with parsnip when parsnip is loaded (see zzz.R);
# parsnip is not a dependency. Its fits keep the training data so that
# multi_predict() can give the predictions after any number of passes from
# one training run. The fits on the variables that a framework hands over
# (a matrix, or a data frame fitted from a formula) serve the mlr3 learners
# too (mlr3.R).

#' The parsnip engine "velmora"
#'
#' With parsnip installed, `set_engine("velmora")` fits
#' [parsnip::linear_reg()], [parsnip::logistic_reg()],
#' [parsnip::poisson_reg()] and [parsnip::multinom_reg()] models with
#' [velmora()] (gaussian, binomial, poisson and multinomial families; see
#' [velmora_multinomial] for the last). A `multinom_reg()` fit is a plain
#' multinomial fit: `passes` is tuned as an ordinary argument there (one
#' fit per pass count), and it has no `multi_predict()`. The engine is registered when
#' parsnip is loaded, before or after Velmora. `velmora_parsnip_fit()` is the
#' function the engine calls; it can be called directly too.
#'
#' The main arguments map to the FTRL penalties as in an elastic net:
#' `penalty` is the total penalty and `mixture` the share of L1, so
#' `l1 = penalty * mixture` and `l2 = penalty * (1 - mixture)`. Unset, they
#' take the values of Velmora's defaults (`l1 = 1`, `l2 = 1`, that is
#' `penalty = 2`, `mixture = 0.5`). FTRL-Proximal applies its penalties to
#' the gradients summed over all the samples seen so far, not to a mean
#' loss as glmnet does, so a good `penalty` grows with the number of
#' samples and values tuned for glmnet do not carry over: tune them for
#' this engine (a log-scale range around 0.01 to 100 is a usual start).
#'
#' Engine arguments, given to [parsnip::set_engine()]: `alpha` (the FTRL
#' learning rate, not glmnet's mixing parameter), `beta`, `passes`,
#' `keep_data`, `hash_bits` and `hash_seed`, and the other arguments of
#' [velmora()] (`standardize`, `shuffle`, `seed`, `metric`, `intercept`, or
#' `l1` and `l2` themselves in place of `penalty` and `mixture`).
#' parsnip hands the engine the variables themselves, not dummy columns:
#' numeric predictors reach [velmora()] as a matrix, and predictors with
#' factors (or character or logical columns) are fitted from the formula
#' `..y ~ .` on the data frame, so that [velmora()] codes the factors
#' (one-hot without the first level, in a sparse design) or, with the
#' engine argument `hash_bits`, hashes them straight into 2^`hash_bits`
#' buckets, with no column per level: the way to factors with many levels.
#' The formula given to [parsnip::fit()] chooses the variables; a formula
#' with interactions is refused (parsnip passes the variables only, which
#' would lose them), so cross variables in a recipe or call [velmora()]
#' with the formula. parsnip and
#' workflows hold new data to the levels of training (a new level is
#' refused, or becomes `NA`); the fit itself, `extract_fit_engine()`,
#' predicts levels that a hashed model did not see. The
#' intercept is Velmora's own ("(Intercept)", penalised like any feature).
#' A sparse matrix `x` given to [parsnip::fit_xy()] reaches the core
#' without being made dense. Prediction types: `"numeric"` for
#' regression, `"class"` and `"prob"` for classification (the second level
#' of the outcome is the event, as for [glm()]), and `"raw"` (the response
#' scale, or `opts = list(type = "link")`).
#'
#' @section Tuning:
#' `penalty`, `mixture` and the engine arguments `alpha`, `beta` and
#' `passes` can be tuned with `tune()`; `tunable()` gives their dials
#' parameters: [dials::penalty()] on 0.01 to 100 (log scale),
#' [dials::mixture()], [dials::learn_rate()] for `alpha` on 0.01 to about
#' 3.2 (log scale), [velmora_beta()] on 0 to 2, [dials::epochs()] for
#' `passes` on 1 to 30, and [velmora_hash_bits()] for `hash_bits` on 10 to
#' 22 bits.
#'
#' `parsnip::multi_predict(fit, new_data, passes = c(2, 5, 10))` predicts
#' with the weights after each of those passes from one training run that
#' measures `new_data` after every pass (the predictions are those of
#' separate fits with that many passes: to the bit with
#' `standardize = FALSE`, to rounding otherwise, as the run predicts from
#' the scaled design). `passes` is not registered as a sub-model argument:
#' tune's grids for these models take such an argument to be tuned
#' whenever the engine has one, and fail when only `penalty` or `mixture`
#' is, so `tune::tune_grid()` fits every pass count of a grid on its own.
#' The run of `multi_predict()` needs the training data, so the fit keeps
#' them (`$training`, a reference to the matrix that the fit was given, not
#' a copy while that matrix is alive); `keep_data = FALSE` leaves them out (a
#' smaller saved model), and `multi_predict()` then refuses.
#'
#' @param x The predictors, samples in rows: a numeric matrix or a sparse
#'   matrix with column names, or a data frame of variables.
#' @param y The outcome: numbers for `"gaussian"` and `"poisson"`, a factor
#'   with two levels for `"binomial"`.
#' @param family `"gaussian"`, `"binomial"`, `"poisson"` or
#'   `"multinomial"`.
#' @param penalty `NULL` or the total penalty, a number >= 0.
#' @param mixture `NULL` or the share of the L1 penalty, a number in
#'   \[0, 1\].
#' @param keep_data `TRUE` keeps `x` and `y` in the fit for `multi_predict()`
#'   over `passes`; `FALSE` leaves them out.
#' @param hash_bits `NULL`, or the number of bits of the hashed design
#'   (see [velmora()]): `x` must then be a data frame, whose variables are
#'   hashed.
#' @param hash_seed The seed of the hash (only with `hash_bits`).
#' @param ... Further arguments of [velmora()], such as `alpha`, `beta`,
#'   `passes`, `l1`, `l2` (these two only without `penalty` and `mixture`).
#' @return A fit from [velmora()] of class `c("velmora_parsnip", "velmora")`
#'   (a fit from a formula when `x` was fitted as a data frame) with one more
#'   field, `training`: `list(x, y)`, or `NULL` with
#'   `keep_data = FALSE`. Every method of `"velmora"` applies; `predict()`
#'   takes `passes` too (see [predict.velmora_parsnip()]).
#' @seealso [parsnip::multi_predict()], [velmora_beta()], the vignette
#'   `vignette("tidymodels", package = "Velmora")`.
#' @examples
#' x <- model.matrix(~ odor + gill_size, data = mushroom)[, -1]
#' fit <- velmora_parsnip_fit(x, mushroom$class, family = "binomial",
#'                            penalty = 0.5, mixture = 0.8, passes = 3)
#' fit$params
#'
#' if (requireNamespace("parsnip", quietly = TRUE)) {
#'   spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.5),
#'                               "velmora", passes = 3)
#'   pfit <- parsnip::fit(spec, class ~ odor + gill_size, data = mushroom)
#'   head(predict(pfit, mushroom[1:3, ], type = "prob"))
#'   # the probabilities after 1, 2 and 3 passes, from one training run
#'   parsnip::multi_predict(pfit, mushroom[1:2, ], type = "prob",
#'                          passes = 1:3)$.pred[[1]]
#' }
#' @export
velmora_parsnip_fit <- function(x, y, family = "gaussian", penalty = NULL,
                                mixture = NULL, keep_data = TRUE,
                                hash_bits = NULL, hash_seed = 0, ...) {
  call <- match.call()
  dots <- list(...)
  keep_data <- check_flag(keep_data, "keep_data", call = call)
  if (!is.null(penalty) || !is.null(mixture)) {
    both <- intersect(names(dots), c("l1", "l2"))
    if (length(both)) {
      abort(sprintf("`%s` can't be given with `penalty` or `mixture`: they set `l1` and `l2` together.",
                    both[1L]), call = call)
    }
    defaults <- formals(velmora.default)
    l1 <- eval(defaults$l1, baseenv())
    l2 <- eval(defaults$l2, baseenv())
    penalty <- if (is.null(penalty)) l1 + l2 else {
      check_number(penalty, "penalty", 0, call = call)
    }
    mixture <- if (is.null(mixture)) l1 / (l1 + l2) else {
      check_number(mixture, "mixture", 0, call = call)
    }
    if (mixture > 1) {
      abort(sprintf("`mixture` must be a single number between 0 and 1, not %s.",
                    describe(mixture)), call = call)
    }
    dots$l1 <- penalty * mixture
    dots$l2 <- penalty * (1 - mixture)
  }
  refuse_parsnip_interactions(call)
  x <- variables_design(x, hash_bits, call)
  fit <- variables_fit(x, y, family, dots, hash_bits,
                       if (!missing(hash_seed)) hash_seed, call)
  # A multinomial fit has no predictions after other pass counts: it stays
  # a plain multinomial fit.
  if (identical(family, "multinomial")) return(fit)
  fit$training <- if (keep_data) list(x = x, y = y)
  class(fit) <- c("velmora_parsnip", class(fit))
  fit
}

#' Predict with a fit of the parsnip engine, after any number of passes
#'
#' Without `passes`, as [predict.velmora()]. With `passes`, the predictions
#' after each of those passes of training with the settings of the fit, from
#' one training run for the most passes that measures `newx` after every
#' pass: column `k` holds what a fit with `passes[k]` passes predicts
#' (exactly with `standardize = FALSE`, to rounding otherwise). That run needs the training data that the fit keeps (see
#' [velmora_parsnip_fit()]). This is what [parsnip::multi_predict()] calls.
#'
#' @param object A fit from [velmora_parsnip_fit()].
#' @param newx,newdata,type As for [predict.velmora()]; with `passes`,
#'   `type` is `"response"` or `"class"`.
#' @param passes `NULL`, or whole numbers >= 1: the pass counts to predict
#'   after.
#' @param ... As for [predict.velmora()].
#' @return Without `passes`, as [predict.velmora()]. With `passes`, a matrix
#'   with one row per sample and one column per value of `passes` (named by
#'   it) of predictions on the response scale, or for `type = "class"` a
#'   data frame of factors.
#' @examples
#' set.seed(3)
#' x <- Matrix::rsparsematrix(200, 6, density = 0.5)
#' colnames(x) <- paste0("f", 1:6)
#' y <- as.vector(x %*% rnorm(6)) + rnorm(200, sd = 0.2)
#' fit <- velmora_parsnip_fit(x, y, passes = 4)
#' predict(fit, x[1:3, ], passes = c(1, 4))
#' @export
predict.velmora_parsnip <- function(object, newx, newdata,
                                    type = c("response", "link", "class"),
                                    ..., passes = NULL) {
  call <- match.call()
  if (is.null(passes)) {
    call[[1L]] <- quote(predict.velmora)
    call$passes <- NULL
    return(eval(call, list(predict.velmora = predict.velmora),
                parent.frame()))
  }
  type <- if (missing(type)) "response" else {
    check_choice(type, "type", c("response", "class"), call = call)
  }
  if (type == "class" && object$family != "binomial") {
    abort(sprintf("`type = \"class\"` needs a binomial model, not %s.",
                  object$family), call = call)
  }
  if (missing(newx)) {
    if (missing(newdata)) {
      abort("`newx` is missing: give the new samples as a matrix, samples in rows.",
            call = call)
    }
    newx <- newdata
  }
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "predict",
                   c("object", "newx", "newdata", "type", "passes"), call)
  passes <- check_pass_counts(passes, call)
  out <- predict_after_passes(object, newx, passes, call)
  colnames(out) <- as.character(passes)
  rownames(out) <- rownames(newx)
  if (type == "class") {
    lev <- object$levels
    out <- as.data.frame(lapply(seq_along(passes), function(j) {
      factor(lev[(out[, j] > 0.5) + 1L], levels = lev)
    }), col.names = colnames(out), check.names = FALSE)
  }
  out
}

# ---- fits on the variables that parsnip and mlr3 hand over -------------------

# parsnip hands the engine the variables of the formula given to
# parsnip::fit(), not its terms: interactions in it would be lost without a
# word, so such a formula is refused. The formula is that of the call of
# parsnip's fit() method on the stack, when there is one.
refuse_parsnip_interactions <- function(call) {
  if (!isNamespaceLoaded("parsnip")) return(invisible())
  method <- get0("fit.model_spec", envir = asNamespace("parsnip"),
                 inherits = FALSE)
  if (is.null(method)) return(invisible())
  for (k in rev(seq_len(sys.nframe()))) {
    if (!identical(sys.function(k), method)) next
    env <- sys.frame(k)
    formula <- get0("formula", envir = env, inherits = FALSE)
    if (!inherits(formula, "formula")) return(invisible())
    data <- get0("data", envir = env, inherits = FALSE)
    tt <- tryCatch(stats::terms(formula, data = if (is.data.frame(data)) data),
                   error = function(e) NULL)
    if (is.null(tt) || !any(attr(tt, "order") > 1L)) return(invisible())
    terms <- attr(tt, "term.labels")[attr(tt, "order") > 1L]
    abort(sprintf("`formula` has interactions (%s) that the engine \"velmora\" can't see: parsnip hands it the variables only. Make them in a recipe (`recipes::step_interact()`), or fit with `velmora()` and the formula.",
                  quote_first(terms)), call = call)
  }
  invisible()
}

# What the predictors `x` of a framework's fit become: data frames with
# variables that are not numbers, and every data frame to be hashed, stay
# data frames, fitted from the formula `..y ~ .` so that factors are coded
# (or hashed) by velmora() itself; other data frames become matrices.
variables_design <- function(x, hash_bits, call) {
  if (!is.data.frame(x)) {
    if (!is.null(hash_bits)) {
      abort(sprintf("`hash_bits` needs the predictors as a data frame of variables, not %s: fit with a formula or give `fit_xy()` a data frame.",
                    describe(x)),
            class = "velmora_error_hash", call = call)
    }
    return(x)
  }
  if (is.null(hash_bits) && all(vapply(x, is.numeric, logical(1)))) {
    return(variables_matrix(x))
  }
  x
}

# A fit of velmora() on predictors from variables_design(): from the formula
# `..y ~ .` for a data frame, from the matrix otherwise. `hash_seed` is
# NULL when not given.
variables_fit <- function(x, y, family, dots, hash_bits, hash_seed, call) {
  if (is.null(hash_bits) && !is.null(hash_seed)) {
    abort("`hash_seed` needs `hash_bits`: give the number of bits of the buckets too.",
          class = "velmora_error_hash", call = call)
  }
  if (is.data.frame(x)) {
    return(variables_formula_fit(x, y, family, dots, hash_bits, hash_seed,
                                 call))
  }
  do.call(velmora.default, c(list(x = quote(x), y = quote(y),
                                  family = family), dots))
}

# A data frame of numbers as a matrix: parsnip turns a sparse matrix given
# to fit_xy() into a data frame of sparse columns, which becomes the sparse
# matrix again.
variables_matrix <- function(x) {
  if (requireNamespace("sparsevctrs", quietly = TRUE) &&
      sparsevctrs::has_sparse_elements(x)) {
    return(sparsevctrs::coerce_to_sparse_matrix(x))
  }
  as.matrix(x)
}

# The name of the response column next to the predictors `x`: parsnip's
# own, with dots put before it until no predictor has it.
variables_response_name <- function(x) {
  name <- "..y"
  while (name %in% names(x)) name <- paste0(".", name)
  name
}

# A fit of velmora() from the data frame of predictors `x` and the response
# `y` with the formula `..y ~ .` (`..y ~ . - 1` with `intercept = FALSE`),
# hashed when `hash_bits` is given (`hash_seed`: NULL for velmora()'s).
variables_formula_fit <- function(x, y, family, dots, hash_bits, hash_seed,
                                  call) {
  response <- variables_response_name(x)
  rhs <- quote(.)
  if (!is.null(dots$intercept)) {
    if (!check_flag(dots$intercept, "intercept", call = call)) {
      rhs <- quote(. - 1)
    }
    dots$intercept <- NULL
  }
  formula <- stats::as.formula(call("~", as.name(response), rhs),
                               env = baseenv())
  data <- x
  data[[response]] <- y
  dots$hash_bits <- hash_bits
  dots$hash_seed <- hash_seed
  do.call(velmora, c(list(formula = formula, data = quote(data),
                          family = family), dots))
}

# ---- predictions after other pass counts ---------------------------------------

# Whole numbers >= 1, as integers, in the order given.
check_pass_counts <- function(passes, call) {
  ok <- is.numeric(passes) && !is.object(passes) && length(passes) > 0L &&
    all(is.finite(passes)) && all(passes == trunc(passes)) &&
    all(passes >= 1) && all(passes <= .Machine$integer.max)
  if (!ok) {
    abort(sprintf("`passes` must be whole numbers >= 1, not %s.",
                  describe(passes)), call = call)
  }
  as.integer(passes)
}

# One training run for max(passes) passes with the settings of the fit and
# `newx` as validation data: the core hands over the validation predictions
# after every pass (each made with that pass's weights, as a fit with that
# many passes makes them) to the metric, which keeps those of the pass counts
# asked for. The metric is called on the training predictions first and on
# the validation predictions second, every pass.
predict_after_passes <- function(object, newx, passes, call) {
  train <- object$training
  if (is.null(train)) {
    abort("`passes` needs the training data, which this fit left out: fit with `keep_data = TRUE`.",
          class = "velmora_error_no_training_data", call = call)
  }
  by_formula <- is.data.frame(train$x)
  if (by_formula) {
    if (!is.data.frame(newx)) {
      abort(sprintf("`newx` must be a data frame for a fit from a data frame, not %s.",
                    describe(newx)), call = call)
    }
  } else {
    check_design_matrix(newx, "newx", call)
  }
  want <- sort(unique(passes))
  n <- nrow(newx)
  kept <- matrix(NA_real_, n, length(want))
  calls <- 0L
  keep_predictions <- function(predicted, actual) {
    calls <<- calls + 1L
    if (calls %% 2L == 0L) {
      j <- match(calls %/% 2L, want)
      if (!is.na(j)) kept[, j] <<- predicted
    }
    0
  }
  p <- object$params
  settings <- list(family = object$family, alpha = p$alpha, beta = p$beta,
                   l1 = p$l1, l2 = p$l2, passes = max(want),
                   metric = keep_predictions, shuffle = object$shuffle,
                   seed = if (isTRUE(object$shuffle)) object$seed,
                   standardize = isTRUE(object$standardize),
                   intercept = object$intercept)
  # The validation responses are placeholders: the comparison with the
  # intercept-only model on them means nothing.
  run <- if (by_formula) {
    newdata <- newx
    newdata[[variables_response_name(train$x)]] <- train$y[rep(1L, n)]
    settings$validation <- newdata
    function() {
      variables_formula_fit(train$x, train$y, object$family,
                            settings[names(settings) != "family"],
                            object$hash$bits, object$hash$seed, call)
    }
  } else {
    settings$validation <- list(x = newx, y = double(n))
    function() {
      do.call(velmora.default, c(list(quote(train$x), quote(train$y)),
                                 settings))
    }
  }
  withCallingHandlers(
    run(),
    velmora_warning_null_model = function(w) invokeRestart("muffleWarning"))
  kept[, match(passes, want), drop = FALSE]
}

#' @rdname velmora_parsnip_fit
#' @param new_data For `multi_predict()`: the new samples, as for
#'   `predict()` of the parsnip fit.
#' @param object For `multi_predict()`: a parsnip fit of the engine.
#' @param type For `multi_predict()`: `"numeric"` (regression), `"class"`
#'   or `"prob"` (classification), or `"raw"` (the matrix of
#'   [predict.velmora_parsnip()]).
#' @param passes For `multi_predict()`: the pass counts to predict after
#'   (by default the passes of the fit).
#' @rawNamespace S3method(parsnip::multi_predict, "_velmora_parsnip")
`multi_predict._velmora_parsnip` <- function(object, new_data, type = NULL,
                                             passes = NULL, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "multi_predict",
                   c("object", "new_data", "type", "passes"), call)
  mode <- object$spec$mode
  types <- if (mode == "classification") c("class", "prob", "raw") else {
    c("numeric", "raw")
  }
  type <- if (is.null(type)) types[1L] else {
    check_choice(type, "type", types, call = call)
  }
  if (is.null(passes)) passes <- object$fit$passes
  passes <- check_pass_counts(passes, call)
  # parsnip prepares new_data; what it can't use is refused as ours are
  raw <- with_classed_errors(
    stats::predict(object, new_data = new_data, type = "raw",
                   opts = list(passes = passes)),
    "new_data", call)
  if (type == "raw") return(raw)
  n <- nrow(raw)
  k <- length(passes)
  # one block of k rows (one per pass count) for every sample, in order
  values <- as.vector(t(raw))
  cols <- list(passes = rep(passes, times = n))
  if (type == "numeric") {
    cols$.pred <- values
  } else if (type == "class") {
    lev <- object$lvl
    cols$.pred_class <- factor(lev[(values > 0.5) + 1L], levels = lev)
  } else {
    cols[[paste0(".pred_", object$lvl[1L])]] <- 1 - values
    cols[[paste0(".pred_", object$lvl[2L])]] <- values
  }
  long <- tibble::as_tibble(cols)
  rows <- unname(split(seq_len(n * k), rep(seq_len(n), each = k)))
  tibble::tibble(.pred = vctrs::vec_chop(long, indices = rows))
}

#' The FTRL smoothing `beta` as a dials parameter
#'
#' The tuning parameter for the engine argument `beta` of the parsnip
#' engine "velmora" (see [velmora_parsnip_fit()]): the smoothing of the
#' per-coordinate learning rate of [velmora()], which matters most for
#' features seen rarely. Needs the dials package.
#'
#' @param range The lowest and highest value, on the scale of `trans`.
#' @param trans `NULL` (no transformation) or a transformation of the
#'   scales package.
#' @return A quantitative parameter of the dials package.
#' @examples
#' if (requireNamespace("dials", quietly = TRUE)) {
#'   velmora_beta()
#'   dials::value_seq(velmora_beta(), 3)
#' }
#' @export
velmora_beta <- function(range = c(0, 2), trans = NULL) {
  if (!requireNamespace("dials", quietly = TRUE)) {
    abort("`velmora_beta()` needs the dials package: install it with `install.packages(\"dials\")`.",
          class = "velmora_error_missing_package")
  }
  dials::new_quant_param(type = "double", range = range,
                         inclusive = c(TRUE, TRUE), trans = trans,
                         label = c(velmora_beta = "FTRL smoothing (beta)"),
                         finalize = NULL)
}

#' The number of hash bits as a dials parameter
#'
#' The tuning parameter for the engine argument `hash_bits` of the parsnip
#' engine "velmora" (see [velmora_parsnip_fit()]): the terms of the formula
#' go into 2^`hash_bits` buckets (see the `hash_bits` argument of
#' [velmora()]). Fewer bits make a smaller model with more keys sharing a
#' bucket; more bits, fewer collisions and more weights to learn. Needs the
#' dials package.
#'
#' @param range The lowest and highest number of bits, whole numbers from 1
#'   to 30.
#' @param trans `NULL` (no transformation) or a transformation of the
#'   scales package.
#' @return A quantitative parameter of the dials package, of integers.
#' @examples
#' if (requireNamespace("dials", quietly = TRUE)) {
#'   velmora_hash_bits()
#'   dials::value_seq(velmora_hash_bits(), 4)
#' }
#' @export
velmora_hash_bits <- function(range = c(10L, 22L), trans = NULL) {
  if (!requireNamespace("dials", quietly = TRUE)) {
    abort("`velmora_hash_bits()` needs the dials package: install it with `install.packages(\"dials\")`.",
          class = "velmora_error_missing_package")
  }
  dials::new_quant_param(type = "integer", range = range,
                         inclusive = c(TRUE, TRUE), trans = trans,
                         label = c(velmora_hash_bits = "Hash bits"),
                         finalize = NULL)
}

# Class probabilities of a binomial fit as parsnip wants them: one column
# per level, named by the levels.
parsnip_prob_post <- function(x, object) {
  p <- unname(as.vector(x))
  res <- data.frame(1 - p, p)
  names(res) <- object$lvl
  tibble::as_tibble(res)
}

# Those of a multinomial fit: its probability matrix, one column per class.
parsnip_multinomial_prob_post <- function(x, object) {
  tibble::as_tibble(as.data.frame(unclass(x), optional = TRUE))
}

# New samples as the fit wants them: parsnip gives a data frame, which a
# fit from a matrix takes as a matrix.
parsnip_pre <- function(new_data, object) {
  if (is.data.frame(new_data) && is.null(object$fit$terms)) {
    new_data <- as.matrix(new_data)
  }
  new_data
}

parsnip_class_post <- function(x, object) unname(x)

parsnip_numeric_post <- function(x, object) unname(x)

# The tunable arguments of the engine and their dials parameters (ranges on
# the scale of the parameter's transformation: log10 for penalty and
# learn_rate). `passes` is not a sub-model argument (see the docs above).
parsnip_tunables <- function() {
  list(penalty = list(pkg = "dials", fun = "penalty", range = c(-2, 2)),
       mixture = list(pkg = "dials", fun = "mixture"),
       alpha = list(pkg = "dials", fun = "learn_rate", range = c(-2, 0.5)),
       beta = list(pkg = "Velmora", fun = "velmora_beta"),
       passes = list(pkg = "dials", fun = "epochs", range = c(1L, 30L)),
       hash_bits = list(pkg = "Velmora", fun = "velmora_hash_bits"))
}

# Registers the engine with parsnip, once: for every model that the
# installed parsnip defines and that has no "velmora" engine yet.
register_parsnip_engine <- function() {
  if (!isNamespaceLoaded("parsnip")) return(invisible(FALSE))
  env <- parsnip::get_model_env()
  models <- list(
    linear_reg = list(mode = "regression", family = "gaussian"),
    logistic_reg = list(mode = "classification", family = "binomial"),
    poisson_reg = list(mode = "regression", family = "poisson"),
    multinom_reg = list(mode = "classification", family = "multinomial"))
  done <- FALSE
  for (model in names(models)) {
    if (!model %in% env$models) next
    engines <- env[[model]]
    if ("velmora" %in% engines$engine[engines$mode == models[[model]]$mode]) {
      next
    }
    register_parsnip_model(model, models[[model]]$mode,
                           models[[model]]$family)
    done <- TRUE
  }
  invisible(done)
}

register_parsnip_model <- function(model, mode, family) {
  parsnip::set_model_engine(model, mode = mode, eng = "velmora")
  parsnip::set_dependency(model, eng = "velmora", pkg = "Velmora",
                          mode = mode)
  args <- parsnip::get_model_env()[[paste0(model, "_args")]]
  have <- args$parsnip[args$engine == "velmora"]
  tunables <- parsnip_tunables()
  for (arg in setdiff(names(tunables), have)) {
    parsnip::set_model_arg(model = model, eng = "velmora", parsnip = arg,
                           original = arg, func = tunables[[arg]],
                           has_submodel = FALSE)
  }
  parsnip::set_fit(model = model, eng = "velmora", mode = mode,
                   value = list(interface = "data.frame",
                                protect = c("x", "y"),
                                func = c(pkg = "Velmora",
                                         fun = "velmora_parsnip_fit"),
                                defaults = list(family = family)))
  parsnip::set_encoding(model = model, eng = "velmora", mode = mode,
                        options = list(predictor_indicators = "none",
                                       compute_intercept = TRUE,
                                       remove_intercept = TRUE,
                                       allow_sparse_x = TRUE))
  pred <- function(type, post, value_type = NULL) {
    args <- list(object = quote(object$fit), newx = quote(new_data))
    if (!is.null(value_type)) args$type <- value_type
    parsnip::set_pred(model = model, eng = "velmora", mode = mode,
                      type = type,
                      value = list(pre = parsnip_pre, post = post,
                                   func = c(fun = "predict"), args = args))
  }
  if (mode == "classification") {
    pred("class", parsnip_class_post, "class")
    pred("prob", if (family == "multinomial") parsnip_multinomial_prob_post
         else parsnip_prob_post, "response")
  } else {
    pred("numeric", parsnip_numeric_post, "response")
  }
  pred("raw", NULL)
  invisible(TRUE)
}
