# The parsnip engine "velmora" for linear_reg(), logistic_reg() and
# poisson_reg(), registered with parsnip when parsnip is loaded (see zzz.R);
# parsnip is not a dependency.

#' The parsnip engine "velmora"
#'
#' With parsnip installed, `set_engine("velmora")` fits
#' [parsnip::linear_reg()], [parsnip::logistic_reg()] and
#' [parsnip::poisson_reg()] models with [velmora()]
#' (gaussian, binomial and poisson families). The engine is registered when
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
#' learning rate, not glmnet's mixing parameter), `beta`, `passes`, and the
#' other arguments of [velmora()] (`shuffle`, `seed`, `metric`, `intercept`,
#' or `l1` and `l2` themselves in place of `penalty` and `mixture`).
#' Predictors are coded with dummy variables (one-hot without the first
#' level) and the intercept is Velmora's own ("(Intercept)", penalised like
#' any feature). A sparse matrix `x` given to [parsnip::fit_xy()] reaches
#' the core without being made dense. Prediction types: `"numeric"` for
#' regression, `"class"` and `"prob"` for classification (the second level
#' of the outcome is the event, as for [glm()]), and `"raw"` (the response
#' scale, or `opts = list(type = "link")`).
#'
#' @param x The predictors, samples in rows: a numeric matrix or a sparse
#'   matrix with column names.
#' @param y The outcome: numbers for `"gaussian"` and `"poisson"`, a factor
#'   with two levels for `"binomial"`.
#' @param family `"gaussian"`, `"binomial"` or `"poisson"`.
#' @param penalty `NULL` or the total penalty, a number >= 0.
#' @param mixture `NULL` or the share of the L1 penalty, a number in
#'   \[0, 1\].
#' @param ... Further arguments of [velmora()], such as `alpha`, `beta`,
#'   `passes`, `l1`, `l2` (these two only without `penalty` and `mixture`).
#' @return A fit from [velmora()].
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
#' }
#' @export
velmora_parsnip_fit <- function(x, y, family = "gaussian", penalty = NULL,
                                mixture = NULL, ...) {
  call <- match.call()
  dots <- list(...)
  if (!is.null(penalty) || !is.null(mixture)) {
    both <- intersect(names(dots), c("l1", "l2"))
    if (length(both)) {
      abort(sprintf(paste0("`%s` can't be given with `penalty` or `mixture`:",
                           " they set `l1` and `l2` together."), both[1L]),
            call = call)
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
  if (is.data.frame(x)) x <- as.matrix(x)
  do.call(velmora.default, c(list(x = quote(x), y = quote(y),
                                  family = family), dots))
}

# Class probabilities of a binomial fit as parsnip wants them: one column
# per level, named by the levels.
parsnip_prob_post <- function(x, object) {
  p <- unname(as.vector(x))
  res <- data.frame(1 - p, p)
  names(res) <- object$lvl
  tibble::as_tibble(res)
}

parsnip_class_post <- function(x, object) unname(x)

parsnip_numeric_post <- function(x, object) unname(x)

# Registers the engine with parsnip, once: for every model that the
# installed parsnip defines and that has no "velmora" engine yet.
register_parsnip_engine <- function() {
  if (!isNamespaceLoaded("parsnip")) return(invisible(FALSE))
  env <- parsnip::get_model_env()
  models <- list(
    linear_reg = list(mode = "regression", family = "gaussian"),
    logistic_reg = list(mode = "classification", family = "binomial"),
    poisson_reg = list(mode = "regression", family = "poisson"))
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
  for (arg in setdiff(c("penalty", "mixture"), have)) {
    parsnip::set_model_arg(model = model, eng = "velmora", parsnip = arg,
                           original = arg,
                           func = list(pkg = "dials", fun = arg),
                           has_submodel = FALSE)
  }
  parsnip::set_fit(model = model, eng = "velmora", mode = mode,
                   value = list(interface = "matrix",
                                protect = c("x", "y"),
                                func = c(pkg = "Velmora",
                                         fun = "velmora_parsnip_fit"),
                                defaults = list(family = family)))
  parsnip::set_encoding(model = model, eng = "velmora", mode = mode,
                        options = list(predictor_indicators = "traditional",
                                       compute_intercept = TRUE,
                                       remove_intercept = TRUE,
                                       allow_sparse_x = TRUE))
  pred <- function(type, post, value_type = NULL) {
    args <- list(object = quote(object$fit), newx = quote(new_data))
    if (!is.null(value_type)) args$type <- value_type
    parsnip::set_pred(model = model, eng = "velmora", mode = mode,
                      type = type,
                      value = list(pre = NULL, post = post,
                                   func = c(fun = "predict"), args = args))
  }
  if (mode == "classification") {
    pred("class", parsnip_class_post, "class")
    pred("prob", parsnip_prob_post, "response")
  } else {
    pred("numeric", parsnip_numeric_post, "response")
  }
  pred("raw", NULL)
  invisible(TRUE)
}
