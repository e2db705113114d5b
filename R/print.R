#' Print and summarise a Velmora model
#'
#' `print()` shows the call, the family, the size of the training data, the
#' number of non-zero weights, the passes and the last metrics. `summary()`
#' adds the hyper-parameters, the best pass and the largest weights. For a
#' hashed fit (one made with `hash_bits`), both show the number of buckets,
#' the training keys, the buckets they use (and their share of all the
#' buckets) and how many keys share their bucket with another training key;
#' [hash_keys()] shows which.
#'
#' @param x A fit from [velmora()] (for `print()`), or its summary.
#' @param object A fit from [velmora()].
#' @param n The number of largest weights (by absolute value) to show.
#' @param digits Significant digits of the numbers shown.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.velmora"`: a list with the fields of the fit's
#'   description (`call`, `family`, `nobs`, `nfeatures`, `intercept`,
#'   `nonzero`, `ncoef` (the number of weights), `params`, `passes`,
#'   `passes_run`, `passes_used`, `best_pass`, `select`, `metric`,
#'   `history`, `shuffle`, `seed`, `hash_stats` (see [velmora()]; `NULL`
#'   unless hashed)) and `top`, a data frame of the largest
#'   weights (`feature`, `weight`).
#' @examples
#' fit <- velmora(class ~ odor + gill_size, data = mushroom,
#'                family = "binomial", passes = 3)
#' fit
#' summary(fit)
#' @name print.velmora
#' @export
print.velmora <- function(x, digits = max(3L, getOption("digits") - 3L),
                          ...) {
  check_fit(x, "x")
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(describe_fit(c(x, list(nonzero = n_nonzero(x),
                             ncoef = x$weights@length)), digits),
      sep = "\n")
  cat("\n")
  invisible(x)
}

# The lines that print() and summary() show about a fit (or its summary).
describe_fit <- function(x, digits) {
  link <- c(gaussian = "identity", binomial = "logit", poisson = "log")
  hs <- x$hash_stats
  c(
    sprintf("Family:   %s (%s link)", x$family, link[[x$family]]),
    if (is.null(hs)) {
      sprintf("Data:     %d samples x %d features%s", x$nobs, x$nfeatures,
              if (x$intercept) " + intercept" else "")
    } else {
      c(sprintf("Data:     %d samples x %s hashed buckets (2^%d)%s", x$nobs,
                format(hs$buckets, scientific = FALSE), log2(hs$buckets),
                if (x$intercept) " + intercept" else ""),
        sprintf("Hashing:  %s in %s (%s%% of them), %s",
                sprintf(ngettext(hs$keys, "%d training key", "%d training keys"),
                        hs$keys),
                sprintf(ngettext(hs$buckets_used, "%d bucket", "%d buckets"),
                        hs$buckets_used),
                format(signif(100 * hs$share_used, 2), scientific = FALSE),
                sprintf(ngettext(hs$colliding_keys,
                                 "%d key shares its bucket with another",
                                 "%d keys share their bucket with another"),
                        hs$colliding_keys)))
    },
    sprintf("Weights:  %d non-zero of %s", x$nonzero,
            format(x$ncoef, scientific = FALSE)),
    describe_passes(x, digits))
}

# The line on the settings of a fit (or its summary) and its sample order.
describe_settings <- function(x) {
  p <- x$params
  sprintf("Settings: alpha = %s, beta = %s, l1 = %s, l2 = %s%s",
          format(p$alpha), format(p$beta), format(p$l1), format(p$l2),
          if (isTRUE(x$shuffle)) sprintf(", shuffled (seed %d)", x$seed)
          else "")
}

# The lines on the passes run and on the metric of the pass whose weights a
# fit (or its summary) holds, when one was recorded.
describe_passes <- function(x, digits) {
  fmt <- function(v) format(signif(v, digits))
  used <- x$history[x$passes_used, , drop = FALSE]
  c(sprintf("Passes:   %d%s, weights of pass %d (select = \"%s\")",
            x$passes_run,
            if (x$passes_run < x$passes) {
              sprintf(" of %d (stopped early)", x$passes)
            } else "", x$passes_used, x$select),
    if (nrow(used) > 0L && !is.na(used$train)) {
      sprintf("Metric:   %s at pass %d: train %s%s", x$metric, x$passes_used,
              fmt(used$train), if (!is.na(used$validation)) {
                sprintf(", validation %s", fmt(used$validation))
              } else "")
    },
    describe_deviance(x$deviance, fmt))
}

# The line on the deviance of a fit against the intercept-only model, on
# the training data and on the validation data (none for a fit without it).
describe_deviance <- function(dv, fmt) {
  if (is.null(dv) || is.na(dv$deviance[1L])) return(NULL)
  part <- function(r, label) {
    sprintf("%s %s (null %s, %%Dev %s%%)", label, fmt(dv$deviance[r]),
            fmt(dv$null[r]), format(round(100 * dv$dev_ratio[r], 1)))
  }
  sprintf("Deviance: %s%s", part(1L, "train"),
          if (!is.na(dv$deviance[2L])) {
            paste0(", ", part(2L, "validation"))
          } else "")
}

#' @rdname print.velmora
#' @export
summary.velmora <- function(object, n = 10L, ...) {
  n <- check_count(n, "n", 0)
  check_fit(object)
  w <- object$weights
  ord <- utils::head(order(abs(w@x), decreasing = TRUE), n)
  structure(list(
    call = object$call, family = object$family, nobs = object$nobs,
    nfeatures = object$nfeatures, intercept = object$intercept,
    nonzero = n_nonzero(object), ncoef = w@length, params = object$params,
    passes = object$passes, passes_run = object$passes_run,
    passes_used = object$passes_used, best_pass = object$best_pass,
    select = object$select, metric = object$metric,
    history = object$history,
    shuffle = object$shuffle, seed = object$seed,
    hash_stats = object$hash_stats, deviance = object$deviance,
    top = data.frame(feature = coef_names(object, w@i[ord]),
                     weight = w@x[ord], stringsAsFactors = FALSE)
  ), class = "summary.velmora")
}

#' @rdname print.velmora
#' @export
print.summary.velmora <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(describe_fit(x, digits), sep = "\n")
  cat(describe_settings(x), "\n", sep = "")
  if (!is.na(x$best_pass)) {
    h <- x$history
    cat(sprintf("Best:     pass %d, validation %s %s\n", x$best_pass,
                x$metric, format(signif(h$validation[x$best_pass], digits))))
  }
  if (nrow(x$top) > 0L) {
    cat(sprintf("\nLargest weights (%d of %d non-zero):\n", nrow(x$top),
                x$nonzero))
    top <- x$top
    # Each weight with its own significant digits, not padded with zeros
    # to the largest one's.
    top$weight <- format(signif(top$weight, digits), drop0trailing = TRUE)
    print(top, row.names = FALSE)
  }
  cat("\n")
  invisible(x)
}
