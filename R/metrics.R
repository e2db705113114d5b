# The built-in metrics, computed in plain R, and the default of each family.
# Every metric takes (predicted, actual): predictions on the response scale
# (probabilities for binomial, means for poisson) and the responses.

# Probabilities are kept this far from 0 and 1 wherever a log is taken.
prob_eps <- 1e-15

clamp_prob <- function(p) pmin(pmax(p, prob_eps), 1 - prob_eps)

metric_mse <- function(predicted, actual) mean((actual - predicted)^2)

metric_rmse <- function(predicted, actual) sqrt(mean((actual - predicted)^2))

metric_mae <- function(predicted, actual) mean(abs(actual - predicted))

metric_logloss <- function(predicted, actual) {
  p <- clamp_prob(predicted)
  -mean(actual * log(p) + (1 - actual) * log1p(-p))
}

# Mean unit deviance of each family.
metric_deviance_gaussian <- metric_mse

# Twice the log loss less the entropy of the responses, which is 0 for
# responses of 0 and 1.
metric_deviance_binomial <- function(predicted, actual) {
  frac <- actual > 0 & actual < 1
  entropy <- if (any(frac)) {
    a <- actual[frac]
    -sum(a * log(a) + (1 - a) * log1p(-a)) / length(actual)
  } else 0
  2 * (metric_logloss(predicted, actual) - entropy)
}

metric_deviance_poisson <- function(predicted, actual) {
  mu <- pmax(predicted, .Machine$double.xmin)
  t <- actual * log(actual / mu)
  t[actual == 0] <- 0
  2 * mean(t - (actual - mu))
}

# Area under the ROC curve: the Mann-Whitney statistic with ties counted half.
# Responses above 0.5 are events. NA when only one class is present.
metric_auc <- function(predicted, actual) {
  event <- actual > 0.5
  n1 <- sum(event)
  n0 <- length(event) - n1
  if (n1 == 0 || n0 == 0) return(NA_real_)
  r <- rank(predicted, ties.method = "average")
  (sum(r[event]) - n1 * (n1 + 1) / 2) / (as.double(n1) * n0)
}

metric_class_error <- function(predicted, actual) {
  mean((predicted > 0.5) != (actual > 0.5))
}

# name, the families it suits, whether larger is better, and a description.
metric_table <- function() {
  data.frame(
    metric = c("deviance", "logloss", "auc", "class_error", "mse", "rmse",
               "mae"),
    families = c("gaussian, binomial, poisson", "binomial", "binomial",
                 "binomial", "gaussian, binomial, poisson",
                 "gaussian, binomial, poisson", "gaussian, binomial, poisson"),
    maximize = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
    description = c(
      "mean deviance of the family (the default, \"auto\")",
      "mean negative log-likelihood, probabilities clamped to [1e-15, 1 - 1e-15]",
      "area under the ROC curve (responses above 0.5 are events)",
      "share of samples on the wrong side of probability 0.5",
      "mean squared error",
      "root mean squared error",
      "mean absolute error"),
    stringsAsFactors = FALSE)
}

#' Metrics for validation and early stopping
#'
#' The table of the built-in metrics that [velmora()] records after every
#' pass, with the families each one suits and its direction.
#' `velmora_metric()` turns any R function into a metric, for example one
#' that larger values improve.
#'
#' @param fun A function `function(predicted, actual)` returning one number:
#'   `predicted` holds predictions on the response scale (probabilities for
#'   binomial, means for poisson), `actual` the responses as numbers (0 and 1
#'   for binomial).
#' @param name A short name for printing and plotting.
#' @param maximize `TRUE` when larger values are better (as for the area under
#'   the curve); `FALSE` (the default) when smaller ones are.
#' @return `velmora_metrics()`: a data frame with the columns `metric`,
#'   `families`, `maximize` and `description`. `velmora_metric()`: `fun` with
#'   the class `"velmora_metric"` and the attributes `name` and `maximize`;
#'   pass it as the `metric` of [velmora()].
#' @examples
#' velmora_metrics()
#' accuracy <- velmora_metric(function(p, y) mean((p > 0.5) == (y > 0.5)),
#'                            name = "accuracy", maximize = TRUE)
#' accuracy(c(0.9, 0.2), c(1, 1))
#' @export
velmora_metrics <- function() metric_table()

#' @rdname velmora_metrics
#' @export
velmora_metric <- function(fun, name = "custom", maximize = FALSE) {
  if (!is.function(fun)) {
    abort(sprintf("`fun` must be a function(predicted, actual), not %s.",
                  describe(fun)))
  }
  if (!is.character(name) || length(name) != 1L || is.na(name) ||
      !nzchar(name)) {
    abort(sprintf("`name` must be a single non-empty string, not %s.",
                  describe(name)))
  }
  check_flag(maximize, "maximize")
  structure(fun, name = name, maximize = maximize,
            class = c("velmora_metric", "function"))
}

#' @export
print.velmora_metric <- function(x, ...) {
  cat(sprintf("<velmora metric \"%s\", %s is better>\n", attr(x, "name"),
              if (isTRUE(attr(x, "maximize"))) "larger" else "smaller"))
  invisible(x)
}

# The metric to record: list(name, fun, maximize). `metric` is a name, a
# function or a velmora_metric.
resolve_metric <- function(metric, family, call = NULL) {
  if (is.function(metric)) {
    if (inherits(metric, "velmora_metric")) {
      return(list(name = attr(metric, "name"), fun = metric,
                  maximize = isTRUE(attr(metric, "maximize")),
                  builtin = FALSE))
    }
    return(list(name = "custom", fun = metric, maximize = FALSE,
                builtin = FALSE))
  }
  names <- c("auto", metric_table()$metric)
  if (!is.character(metric) || length(metric) != 1L || is.na(metric) ||
      !metric %in% names) {
    abort(sprintf("`metric` must be one of %s, or a function(predicted, actual), not %s.",
                  paste0("\"", names, "\"", collapse = ", "),
                  describe(metric)), call = call)
  }
  if (metric == "auto") metric <- "deviance"
  if (metric %in% c("logloss", "auc", "class_error") && family != "binomial") {
    abort(sprintf("`metric` \"%s\" needs the binomial family, not \"%s\".",
                  metric, family), call = call)
  }
  fun <- switch(metric,
    deviance = switch(family, gaussian = metric_deviance_gaussian,
                      binomial = metric_deviance_binomial,
                      poisson = metric_deviance_poisson),
    logloss = metric_logloss, auc = metric_auc,
    class_error = metric_class_error, mse = metric_mse, rmse = metric_rmse,
    mae = metric_mae)
  list(name = metric, fun = fun, maximize = metric == "auc", builtin = TRUE)
}
