#' Plot the metric of every pass
#'
#' The training metric (on the predictions made during each pass) and, when
#' the fit had validation data, the validation metric, per pass, with the
#' best validation pass marked.
#'
#' @param x A fit from [velmora()].
#' @param log `"y"` for a logarithmic metric axis (the default when every
#'   value is positive), `""` for a linear one.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `main` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' rows <- sample(nrow(mushroom), 6000)
#' fit <- velmora(class ~ ., data = mushroom[rows, ], family = "binomial",
#'                validation = mushroom[-rows, ], passes = 8)
#' plot(fit)
#' @export
plot.velmora <- function(x, log = NULL, ...) {
  check_fit(x, "x")
  plot_passes(x, log, ...)
}

# The plot of the metric per pass of a fit, checked (a multinomial fit's
# combined metric too).
plot_passes <- function(x, log, ...) {
  h <- x$history
  if (all(is.na(h$train))) {
    abort("The fit recorded no metric: give `validation` or a `metric` when fitting to record one after every pass.")
  }
  has_val <- any(!is.na(h$validation))
  values <- c(h$train, if (has_val) h$validation)
  values <- values[is.finite(values)]
  if (length(values) == 0L) {
    abort("The fit has no finite metric value to plot.")
  }
  if (is.null(log)) log <- if (all(values > 0)) "y" else ""
  args <- list(...)
  defaults <- list(x = h$pass, y = h$train, type = "n", log = log,
                   xlab = "pass", ylab = x$metric,
                   ylim = range(values),
                   main = sprintf("%s per pass (%s)", x$metric, x$family))
  do.call(graphics::plot, utils::modifyList(defaults, args))
  graphics::lines(h$pass, h$train, type = "o", pch = 1, col = "grey40")
  legend <- "train"
  col <- "grey40"
  pch <- 1
  if (has_val) {
    graphics::lines(h$pass, h$validation, type = "o", pch = 19,
                    col = "firebrick")
    legend <- c(legend, "validation")
    col <- c(col, "firebrick")
    pch <- c(pch, 19)
    if (!is.na(x$best_pass)) {
      b <- x$best_pass
      graphics::abline(v = b, lty = 3, col = "firebrick")
      graphics::points(b, h$validation[b], pch = 1, cex = 2.2,
                       col = "firebrick")
      legend <- c(legend, sprintf("best pass (%d)", b))
      col <- c(col, "firebrick")
      pch <- c(pch, 1)
    }
  }
  # A metric that grows with the passes (the AUC) leaves the bottom right
  # free, one that falls the top right.
  graphics::legend(if (isTRUE(x$maximize)) "bottomright" else "topright",
                   legend = legend, col = col, pch = pch, bty = "n")
  invisible(x)
}
