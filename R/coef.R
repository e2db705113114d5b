#' Weights of a Velmora model
#'
#' @param object A fit from [velmora()].
#' @param sparse `TRUE` (the default) for a one-column sparse matrix as
#'   glmnet gives, `FALSE` for a named numeric vector.
#' @param ... Not used; anything given is refused.
#' @return With `sparse = TRUE`, a one-column `dgCMatrix` (column "weight")
#'   with one row per feature and "(Intercept)" first (0 for a model without
#'   an intercept); with `sparse = FALSE`, the same as a named numeric vector.
#' @examples
#' fit <- velmora(class ~ odor, data = mushroom, family = "binomial")
#' coef(fit)
#' coef(fit, sparse = FALSE)["(Intercept)"]
#' @export
coef.velmora <- function(object, sparse = TRUE, ...) {
  call <- match.call()
  # glmnet's `s` would be taken for an abbreviation of `sparse`.
  if ("s" %in% names(sys.call())) {
    check_dots_empty(list(s = NULL), "coef", c("object", "sparse"), call)
  }
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "coef",
                   c("object", "sparse"), call)
  sparse <- check_flag(sparse, "sparse", call)
  check_fit(object, call = call)
  if (!sparse) {
    w <- weight_vector(object)
    return(if (object$intercept) w else c("(Intercept)" = 0, w))
  }
  shift <- !object$intercept
  n <- object$weights@length + shift
  Matrix::sparseMatrix(i = object$weights@i + shift,
                       j = rep.int(1L, n_nonzero(object)),
                       x = object$weights@x, dims = c(n, 1L),
                       dimnames = list(c(if (shift) "(Intercept)",
                                         coef_names(object)), "weight"))
}
