#' Family, number of samples, deviance and refit of a Velmora model
#'
#' `family()` gives the model's family object ([gaussian()], [binomial()] or
#' [poisson()], with the canonical link); `nobs()` the number of training
#' samples; `deviance()` the deviance of the returned weights on the
#' training data; `update()` refits the model with some arguments changed,
#' as for [glm()].
#'
#' `deviance()` is a sum over the training samples, as [glm()] and glmnet
#' give it (for gaussian, the residual sum of squares): `nobs()` times the
#' mean deviance that `fit$deviance` holds in its `"train"` row, next to that
#' of the intercept-only model and the validation data. It is `NA` for a fit
#' whose weights are not all finite. A multinomial fit stores no deviance
#' and refuses.
#'
#' @param object A fit from [velmora()].
#' @param ... For `update()`: the arguments of [velmora()] to change (an
#'   argument set to `NULL` is removed). Otherwise not used.
#' @param formula. For `update()` of a formula fit: changes to the formula,
#'   as in [update.formula()] (`. ~ . - odor`).
#' @param evaluate `FALSE` returns the new call instead of evaluating it.
#' @return `family()`: an object of class `"family"`; `nobs()`: an integer;
#'   `deviance()`: a number; `update()`: a new `"velmora"` fit (or a call).
#' @examples
#' fit <- velmora(class ~ odor, data = mushroom, family = "binomial",
#'                passes = 2)
#' family(fit)
#' nobs(fit)
#' deviance(fit)
#' fit4 <- update(fit, passes = 4)
#' fit4$passes
#' @name family.velmora
#' @export
family.velmora <- function(object, ...) {
  switch(object$family,
         gaussian = stats::gaussian(),
         binomial = stats::binomial(),
         poisson = stats::poisson())
}

#' @rdname family.velmora
#' @export
nobs.velmora <- function(object, ...) object$nobs

#' @rdname family.velmora
#' @export
deviance.velmora <- function(object, ...) {
  if (inherits(object, "velmora_multinomial")) {
    abort("`deviance()` has no value for a multinomial fit, which stores no deviance: read the log loss of every pass in `$history`.",
          class = "velmora_error_unsupported")
  }
  check_fit(object)
  dv <- object$deviance
  if (!is.data.frame(dv) || !"train" %in% rownames(dv) ||
      !is.numeric(dv$deviance)) {
    abort("`deviance()` needs the training deviance that a fit stores in `$deviance`, which this fit does not hold: predict the training data with `predict()` instead.",
          class = "velmora_error_unsupported")
  }
  dv["train", "deviance"] * object$nobs
}

#' @rdname family.velmora
#' @export
update.velmora <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) {
    abort("`object` has no call to update.")
  }
  if (!missing(formula.)) {
    if (is.null(object$terms)) {
      abort("`formula.` can only change a fit made from a formula.")
    }
    call$formula <- stats::update.formula(stats::formula(object$terms),
                                          formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    if (is.null(names(extras)) || any(names(extras) == "")) {
      abort("`update()` needs every argument named, as in `update(fit, passes = 20)`.")
    }
    for (a in names(extras)) {
      # NULL removes an argument, which the call may not have.
      if (!is.null(extras[[a]])) {
        call[[a]] <- extras[[a]]
      } else if (a %in% names(call)) {
        call[[a]] <- NULL
      }
    }
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' What a Velmora fit can't give: training values, likelihood, covariance
#'
#' A Velmora fit holds no training data (so that it stays small however
#' large the data), so `fitted()` and `residuals()` can't be computed from
#' it: predict the training data with [predict.velmora()] instead, or read
#' the metric of every pass in `fit$history` ([deviance()][deviance.velmora]
#' is stored with the fit). FTRL-Proximal fits the penalised weights online,
#' one sample at a time, not at a maximum of the likelihood, so `logLik()`
#' (and with it `AIC()`) and `vcov()` have no value for it. Each refuses
#' with an error of class `"velmora_error_unsupported"` that says so.
#'
#' @param object A fit from [velmora()].
#' @param ... Not used.
#' @return None: each raises an error.
#' @examples
#' fit <- velmora(class ~ odor, data = mushroom, family = "binomial",
#'                passes = 2)
#' try(fitted(fit))
#' head(predict(fit, mushroom))
#' @name fitted.velmora
#' @export
fitted.velmora <- function(object, ...) {
  abort("`fitted()` needs the training data, which a Velmora fit does not hold: use `predict()` on them.",
        class = "velmora_error_unsupported")
}

#' @rdname fitted.velmora
#' @export
residuals.velmora <- function(object, ...) {
  abort("`residuals()` needs the training data, which a Velmora fit does not hold: subtract `predict()` on them from their response.",
        class = "velmora_error_unsupported")
}

#' @rdname fitted.velmora
#' @export
logLik.velmora <- function(object, ...) {
  abort("`logLik()` has no value for a Velmora fit: FTRL-Proximal fits penalised weights online, not at a maximum of the likelihood.",
        class = "velmora_error_unsupported")
}

#' @rdname fitted.velmora
#' @export
vcov.velmora <- function(object, ...) {
  abort("`vcov()` has no value for a Velmora fit: an online, penalised fit gives no covariance of its weights (compare settings by `cv_velmora()`).",
        class = "velmora_error_unsupported")
}
