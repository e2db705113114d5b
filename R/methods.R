#' Family, number of samples and refit of a Velmora model
#'
#' `family()` gives the model's family object ([gaussian()], [binomial()] or
#' [poisson()], with the canonical link); `nobs()` the number of training
#' samples; `update()` refits the model with some arguments changed, as for
#' [glm()].
#'
#' @param object A fit from [velmora()].
#' @param ... For `update()`: the arguments of [velmora()] to change (an
#'   argument set to `NULL` is removed). Otherwise not used.
#' @param formula. For `update()` of a formula fit: changes to the formula,
#'   as in [update.formula()] (`. ~ . - odor`).
#' @param evaluate `FALSE` returns the new call instead of evaluating it.
#' @return `family()`: an object of class `"family"`; `nobs()`: an integer;
#'   `update()`: a new `"velmora"` fit (or a call).
#' @examples
#' fit <- velmora(class ~ odor, data = mushroom, family = "binomial",
#'                passes = 2)
#' family(fit)
#' nobs(fit)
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
    for (a in names(extras)) call[[a]] <- extras[[a]]
  }
  if (evaluate) eval(call, parent.frame()) else call
}
