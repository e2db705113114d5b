# The methods of a cross-validation's result: print(), plot(), predict()
# and coef() (tidy(), glance() and augment() are with those of fits in
# tidy.R).

# The final fit chosen by `passes`, "min" or "1se".
cv_fit_at <- function(object, passes, call) {
  passes <- check_choice(passes, "passes", c("min", "1se"), call = call)
  if (passes == "min") object$fit else object$fit_1se
}

#' Print a cross-validation
#'
#' Shows the call, the folds and the metric, the chosen settings, and for
#' `passes_min` and `passes_1se` the cross-validated metric, its standard
#' error and the non-zero weights of the final fit; with a grid, the best
#' rows.
#'
#' @param x A result of [cv_velmora()].
#' @param digits Significant digits of the numbers shown.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(200, 8, density = 0.3)
#' y <- as.vector(x %*% rnorm(8)) + rnorm(200, sd = 0.5)
#' print(cv_velmora(x, y, passes = 5, nfolds = 4, seed = 2))
#' @export
print.cv_velmora <- function(x, digits = max(3L, getOption("digits") - 3L),
                             ...) {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d-fold cross-validation of a %s model, %d samples\n",
              x$nfolds, x$family, x$nobs))
  cat(sprintf("Metric: %s (%s is better)\n", x$metric,
              if (x$maximize) "larger" else "smaller"))
  s <- x$settings
  cat(sprintf("Settings: alpha = %s, beta = %s, l1 = %s, l2 = %s%s\n\n",
              format(s$alpha), format(s$beta), format(s$l1), format(s$l2),
              if (nrow(x$grid) > 1L) {
                sprintf(" (grid row %d of %d)", x$best_row, nrow(x$grid))
              } else ""))
  p <- c(x$passes_min, x$passes_1se)
  tab <- data.frame(passes = p,
                    metric = signif(x$cvm[p], digits),
                    SE = signif(x$cvsd[p], digits),
                    nonzero = c(n_nonzero(x$fit), n_nonzero(x$fit_1se)),
                    row.names = c("min", "1se"))
  names(tab)[2L] <- x$metric
  print(tab)
  if (nrow(x$grid) > 1L) {
    g <- x$grid
    score <- if (x$maximize) -g$cvm else g$cvm
    g <- g[order(score, na.last = TRUE), , drop = FALSE]
    shown <- utils::head(g, 5L)
    shown$cvm <- signif(shown$cvm, digits)
    shown$cvsd <- signif(shown$cvsd, digits)
    cat(sprintf("\nBest %d of %d settings:\n", nrow(shown), nrow(g)))
    print(shown[, c("row", "alpha", "beta", "l1", "l2", "passes_min", "cvm",
                    "cvsd")], row.names = FALSE)
  }
  cat("\n")
  invisible(x)
}

#' Plot a cross-validation
#'
#' The cross-validated metric of every pass with bars one standard error
#' above and below, and the two choices, `passes_min` and `passes_1se`,
#' marked by dotted lines (labelled on the top axis).
#'
#' @param x A result of [cv_velmora()].
#' @param row The row of the grid to show (by default the chosen one).
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `main` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(200, 8, density = 0.3)
#' y <- as.vector(x %*% rnorm(8)) + rnorm(200, sd = 0.5)
#' plot(cv_velmora(x, y, passes = 6, nfolds = 4, seed = 2))
#' @export
plot.cv_velmora <- function(x, row = x$best_row, ...) {
  row <- check_count(row, "row", 1)
  if (row > nrow(x$grid)) {
    abort(sprintf("`row` must be a row of the grid, 1 to %d, not %d.",
                  nrow(x$grid), row))
  }
  tab <- x$table[x$table$row == row, , drop = FALSE]
  ch <- x$grid[row, ]
  values <- c(tab$cvlo, tab$cvup, tab$cvm)
  values <- values[is.finite(values)]
  if (length(values) == 0L) {
    abort("The cross-validation has no finite metric value to plot.")
  }
  s <- x$grid[row, c("alpha", "beta", "l1", "l2")]
  defaults <- list(x = tab$pass, y = tab$cvm, type = "n", xlab = "passes",
                   ylab = sprintf("%s (%d-fold cv)", x$metric, x$nfolds),
                   ylim = range(values),
                   main = sprintf("alpha = %s, beta = %s, l1 = %s, l2 = %s",
                                  format(s$alpha), format(s$beta),
                                  format(s$l1), format(s$l2)),
                   cex.main = 0.9)
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  bars <- is.finite(tab$cvlo) & is.finite(tab$cvup) & tab$cvup > tab$cvlo
  if (any(bars)) {
    graphics::arrows(tab$pass[bars], tab$cvlo[bars], tab$pass[bars],
                     tab$cvup[bars], angle = 90, code = 3, length = 0.03,
                     col = "grey55")
  }
  graphics::points(tab$pass, tab$cvm, pch = 19, col = "firebrick")
  marks <- unique(c(ch$passes_min, ch$passes_1se))
  if (!anyNA(marks)) {
    graphics::abline(v = marks, lty = 3)
    labels <- if (length(marks) == 1L) "min = 1se" else c("min", "1se")
    graphics::axis(3, at = marks, labels = labels, tick = FALSE,
                   line = -0.5)
  }
  invisible(x)
}

#' Predict with, or take the weights of, a cross-validated model
#'
#' Predictions and weights of the final fit of [cv_velmora()] at
#' `passes_min` (`passes = "min"`) or at `passes_1se` (`"1se"`), both made
#' on all the data with the chosen settings.
#'
#' @param object A result of [cv_velmora()].
#' @param newx,newdata The new samples, as for [predict.velmora()]: `newx`
#'   for a fit from a matrix, `newdata` for one from a formula.
#' @param passes `"min"` or `"1se"`.
#' @param ... Passed on to [predict.velmora()] (`type`) or [coef.velmora()]
#'   (`sparse`).
#' @return As [predict.velmora()] and [coef.velmora()].
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(200, 8, density = 0.3)
#' y <- as.vector(x %*% rnorm(8)) + rnorm(200, sd = 0.5)
#' cv <- cv_velmora(x, y, passes = 6, nfolds = 4, seed = 2)
#' predict(cv, x[1:3, ])
#' predict(cv, x[1:3, ], passes = "1se")
#' coef(cv, sparse = FALSE)
#' @export
predict.cv_velmora <- function(object, newx, newdata, passes = c("min", "1se"),
                               ...) {
  call <- match.call()
  fit <- cv_fit_at(object, if (missing(passes)) "min" else passes, call)
  stats::predict(fit, newx = newx, newdata = newdata, ...)
}

#' @rdname predict.cv_velmora
#' @export
coef.cv_velmora <- function(object, passes = c("min", "1se"), ...) {
  call <- match.call()
  fit <- cv_fit_at(object, if (missing(passes)) "min" else passes, call)
  stats::coef(fit, ...)
}
