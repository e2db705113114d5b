#' Weights of a Velmora model
#'
#' @param object A fit from [velmora()].
#' @param sparse `TRUE` (the default) for a one-column sparse matrix as
#'   glmnet gives, `FALSE` for a named numeric vector.
#' @param ... Not used; anything given is refused.
#' @return With `sparse = TRUE`, a one-column `dgCMatrix` (column "weight")
#'   with one row per feature and "(Intercept)" first (0 for a model without
#'   an intercept); with `sparse = FALSE`, the same as a named numeric vector.
#'   The sparse column of a hashed fit (one made with `hash_bits`) has no row
#'   names, so that its cost follows its non-zero weights and not the
#'   2^`hash_bits` buckets: row 1 is "(Intercept)" and row `b + 1` bucket `b`
#'   (the `bucket` of [hash_keys()]), named `bucket_b` by `sparse = FALSE`
#'   and by [tidy()][tidy.velmora].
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
  w <- object$weights
  # Made from its slots: the weights are stored in increasing order.
  out <- make_dgc(as.integer(w@i) - 1L + shift, c(0L, length(w@i)), w@x,
                  c(w@length + shift, 1L))
  out@Dimnames <- list(if (is.null(object$hash)) {
    c(if (shift) "(Intercept)", coef_names(object))
  }, "weight")
  out
}
