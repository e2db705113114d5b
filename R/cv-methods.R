# The methods of a cross-validation's result: print(), plot(), predict()
# and coef() (tidy(), glance() and augment() are with those of fits in
# tidy.R).

# The arguments in `...` of the matched call `mc` other than `pass_on`,
# those that the method of the final fit takes.
dots_except <- function(mc, pass_on) {
  d <- dots_of(mc)
  nm <- names(d)
  if (is.null(nm)) return(d)
  d[!nm %in% pass_on]
}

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
  check_cv(x, "x")
  print_cv_head(x)
  s <- x$settings
  path <- isTRUE(x$path)
  if (path) {
    rates <- unique(x$grid$alpha)
    # The values scored on the chosen rate's path.
    l1 <- x$grid$l1[x$grid$alpha == s$alpha]
    cat(sprintf("Settings: alpha = %s%s, beta = %s, l2 = %s; l1 from a path of %d values, %s down to %s\n\n",
                format(s$alpha),
                if (length(rates) > 1L) {
                  sprintf(" (the better of %s)",
                          paste(format(rates), collapse = ", "))
                } else "",
                format(s$beta), format(s$l2), length(l1),
                format(signif(l1[1L], digits)),
                format(signif(l1[length(l1)], digits))))
  } else {
    cat(sprintf("Settings: alpha = %s, beta = %s, l1 = %s, l2 = %s%s\n\n",
                format(s$alpha), format(s$beta), format(s$l1), format(s$l2),
                if (nrow(x$grid) > 1L) {
                  sprintf(" (grid row %d of %d)", x$best_row, nrow(x$grid))
                } else ""))
  }
  p <- c(x$passes_min, x$passes_1se)
  rows <- c(x$best_row, if (is.null(x$row_1se)) x$best_row else x$row_1se)
  at <- cbind(pass = p, row = rows)
  cvm <- vapply(1:2, function(i) {
    x$table$cvm[x$table$row == at[i, 2L] & x$table$pass == at[i, 1L]]
  }, double(1))
  cvsd <- vapply(1:2, function(i) {
    x$table$cvsd[x$table$row == at[i, 2L] & x$table$pass == at[i, 1L]]
  }, double(1))
  tab <- data.frame(l1 = signif(x$grid$l1[rows], digits), passes = p,
                    metric = signif(cvm, digits),
                    SE = signif(cvsd, digits),
                    nonzero = c(n_nonzero(x$fit), n_nonzero(x$fit_1se)),
                    row.names = c("min", "1se"))
  if (!path) tab$l1 <- NULL
  names(tab)[names(tab) == "metric"] <- x$metric
  print(tab)
  if (!path && nrow(x$grid) > 1L) {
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
#' After a cross-validation over the penalty path (no `l1` and no `grid`
#' given), the default plot is that of `plot.cv_glmnet()` in glmnet: the
#' cross-validated metric of every `l1` of the path (at its best number of
#' passes) against `log(l1)`, with bars one standard error above and below,
#' the two choices `min` and `1se` marked by dotted lines, and on the top
#' axis the number of non-zero feature weights: the median over the folds'
#' fits after the last pass where every fold's run went through all the
#' passes, and at the two choices, where the folds' runs stopped early, that
#' of the final fit on all the data (as glmnet's plot counts). Otherwise, or
#' with `row`, the metric of every pass of one setting, with its
#' standard-error bars and the choices
#' `passes_min` and `passes_1se` marked.
#'
#' @param x A result of [cv_velmora()].
#' @param row The row of the grid (or value of the path) whose passes to
#'   show; by default the chosen one, or the path when there is one.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `main` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(200, 8, density = 0.3)
#' y <- as.vector(x %*% rnorm(8)) + rnorm(200, sd = 0.5)
#' cv <- cv_velmora(x, y, passes = 6, nfolds = 4, seed = 2, nl1 = 8)
#' plot(cv)
#' plot(cv, row = cv$best_row)
#' @export
plot.cv_velmora <- function(x, row = x$best_row, ...) {
  check_cv(x, "x")
  if (isTRUE(x$path) && missing(row)) return(plot_cv_path(x, ...))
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
                                  format(signif(s$l1, 4)), format(s$l2)),
                   cex.main = 0.9)
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  error_bars(tab$pass, tab$cvlo, tab$cvup)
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

# The opening lines of print() of a cross-validation and of its summary:
# the call, the folds and the metric.
print_cv_head <- function(x) {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d-fold cross-validation of a %s model, %d samples\n",
              x$nfolds, x$family, x$nobs))
  cat(sprintf("Metric: %s (%s is better)\n", x$metric,
              if (x$maximize) "larger" else "smaller"))
}

# Bars from lo to up where both are finite and apart.
error_bars <- function(at, lo, up) {
  bars <- is.finite(lo) & is.finite(up) & up > lo
  if (any(bars)) {
    graphics::arrows(at[bars], lo[bars], at[bars], up[bars], angle = 90,
                     code = 3, length = 0.03, col = "grey55")
  }
}

# The path plot: the metric of every l1 at its best pass against log(l1),
# on the path of the chosen learning rate (the other rates' paths in grey).
plot_cv_path <- function(x, ...) {
  g <- x$grid
  others <- g[g$alpha != x$settings$alpha & is.finite(g$cvm) & g$l1 > 0, ,
              drop = FALSE]
  g <- g[g$alpha == x$settings$alpha, , drop = FALSE]
  ok <- is.finite(g$cvm) & g$l1 > 0
  if (!any(ok)) abort("The cross-validation has no finite metric value to plot.")
  g <- g[ok, , drop = FALSE]
  lo <- g$cvm - g$cvsd
  up <- g$cvm + g$cvsd
  values <- c(lo, up, g$cvm, others$cvm)
  values <- values[is.finite(values)]
  ll <- log(g$l1)
  s <- x$settings
  defaults <- list(x = ll, y = g$cvm, type = "n", xlab = "log(l1)",
                   ylab = sprintf("%s (%d-fold cv)", x$metric, x$nfolds),
                   ylim = range(values),
                   main = sprintf("alpha = %s, beta = %s, l2 = %s; best pass of each l1",
                                  format(s$alpha), format(s$beta),
                                  format(s$l2)),
                   cex.main = 0.9, mgp = c(2.5, 0.7, 0))
  args <- utils::modifyList(defaults, list(...))
  main <- args$main
  args$main <- NULL
  old <- graphics::par(mar = c(4, 4, 5, 1))
  on.exit(graphics::par(old))
  do.call(graphics::plot, args)
  graphics::title(main = main, line = 3.3, cex.main = args$cex.main)
  if (nrow(others)) {
    rates <- unique(others$alpha)
    for (a in rates) {
      o <- others[others$alpha == a, , drop = FALSE]
      graphics::lines(log(o$l1), o$cvm, col = "grey60", lty = 2)
    }
    graphics::legend(if (x$maximize) "bottomleft" else "topleft",
                     bty = "n", cex = 0.8,
                     lty = c(NA, 2), pch = c(19, NA),
                     col = c("firebrick", "grey60"),
                     legend = c(sprintf("alpha = %s (chosen)", format(s$alpha)),
                                sprintf("alpha = %s",
                                        paste(format(rates), collapse = ", "))))
  }
  error_bars(ll, lo, up)
  graphics::points(ll, g$cvm, pch = 19, col = "firebrick")
  labels <- nonzero_labels(path_nonzero(x, g))
  graphics::axis(3, at = ll, labels = labels, tick = FALSE, line = -0.5,
                 cex.axis = 0.8)
  if (any(nzchar(labels))) {
    graphics::mtext("non-zero weights", side = 3, line = 1.6, cex = 0.8)
  }
  graphics::abline(v = log(unique(c(x$l1_min, x$l1_1se))), lty = 3)
  invisible(x)
}

# The non-zero counts of the path `g` (the chosen rate's rows of the grid):
# the folds' median where it is known, and where it is not (their runs
# stopped early), at l1_min and l1_1se, the final fit's.
path_nonzero <- function(x, g) {
  nz <- g$nonzero
  finals <- list(list(l1 = x$l1_min, fit = x$fit),
                 list(l1 = x$l1_1se, fit = x$fit_1se))
  for (f in finals) {
    at <- which(g$l1 == f$l1 & is.na(nz))
    if (length(at) && !is.null(f$fit)) nz[at] <- n_nonzero(f$fit)
  }
  nz
}

# The labels of the non-zero counts on the path plot's top axis: none where
# the count is NA (the runs of that value stopped early).
nonzero_labels <- function(nonzero) {
  out <- character(length(nonzero))
  has <- !is.na(nonzero)
  out[has] <- format(nonzero[has], drop0trailing = TRUE)
  out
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
  check_dots_empty(dots_except(match.call(expand.dots = FALSE), "type"),
                   "predict", c("object", "newx", "newdata", "passes", "type"),
                   call)
  check_cv(object, call = call)
  fit <- cv_fit_at(object, if (missing(passes)) "min" else passes, call)
  stats::predict(fit, newx = newx, newdata = newdata, ...)
}

#' @rdname predict.cv_velmora
#' @export
coef.cv_velmora <- function(object, passes = c("min", "1se"), ...) {
  call <- match.call()
  check_dots_empty(dots_except(match.call(expand.dots = FALSE), "sparse"),
                   "coef", c("object", "passes", "sparse"), call)
  check_cv(object, call = call)
  fit <- cv_fit_at(object, if (missing(passes)) "min" else passes, call)
  stats::coef(fit, ...)
}

#' Summarise a cross-validation
#'
#' The folds, the metric, the chosen settings and passes, and the
#' cross-validated metric of every pass, with the choices marked.
#'
#' @param object A result of [cv_velmora()].
#' @param x A summary of a cross-validation.
#' @param digits Significant digits of the numbers shown.
#' @param ... Not used.
#' @return `summary()`: an object of class `"summary.cv_velmora"`, a list
#'   with `call`, `nfolds`, `nobs`, `family`, `metric`, `maximize`,
#'   `settings`, `passes_min`, `passes_1se`, `nonzero` (of the two final
#'   fits), `ngrid` (the rows of the grid), `path` (whether the grid was the
#'   penalty path), `rates` (its learning rates), `path_values` (the values
#'   of l1 at each rate) and `curve`, a data frame with one
#'   row per pass: `pass`, `cvm`, `cvsd`, `folds` and `choice` ("min",
#'   "1se", both or ""). Its `print()` method returns it invisibly.
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(200, 8, density = 0.3)
#' y <- as.vector(x %*% rnorm(8)) + rnorm(200, sd = 0.5)
#' summary(cv_velmora(x, y, passes = 5, nfolds = 4, seed = 2))
#' @export
summary.cv_velmora <- function(object, ...) {
  check_cv(object)
  tab <- object$table[object$table$row == object$best_row, , drop = FALSE]
  choice <- ifelse(tab$pass == object$passes_min,
                   ifelse(tab$pass == object$passes_1se, "min, 1se", "min"),
                   ifelse(tab$pass == object$passes_1se, "1se", ""))
  structure(list(
    call = object$call, nfolds = object$nfolds, nobs = object$nobs,
    family = object$family, metric = object$metric,
    maximize = object$maximize, settings = object$settings,
    passes_min = object$passes_min, passes_1se = object$passes_1se,
    nonzero = c(min = n_nonzero(object$fit), `1se` = n_nonzero(object$fit_1se)),
    ngrid = nrow(object$grid), path = isTRUE(object$path),
    rates = unique(object$grid$alpha),
    path_values = sum(object$grid$alpha == object$settings$alpha),
    curve = data.frame(pass = tab$pass, cvm = tab$cvm, cvsd = tab$cvsd,
                       folds = tab$folds, choice = choice,
                       stringsAsFactors = FALSE)
  ), class = "summary.cv_velmora")
}

#' @rdname summary.cv_velmora
#' @export
print.summary.cv_velmora <- function(x,
                                     digits = max(3L, getOption("digits") - 3L),
                                     ...) {
  print_cv_head(x)
  s <- x$settings
  # A path is counted by its values of l1, at each of its learning rates.
  chosen <- if (isTRUE(x$path)) {
    k <- length(x$rates)
    sprintf(" (l1 the best of a path of %d values%s)", x$path_values,
            if (k > 1L) {
              sprintf(", alpha the better of %s",
                      paste(format(x$rates), collapse = ", "))
            } else "")
  } else if (x$ngrid > 1L) {
    sprintf(" (best of %d grid rows)", x$ngrid)
  } else ""
  cat(sprintf("Settings: alpha = %s, beta = %s, l1 = %s, l2 = %s%s\n",
              format(s$alpha), format(s$beta), format(signif(s$l1, digits)),
              format(s$l2), chosen))
  cat(sprintf("Chosen:   passes_min = %d (%d non-zero weights), passes_1se = %d (%d non-zero weights)\n\n",
              x$passes_min, x$nonzero[["min"]], x$passes_1se,
              x$nonzero[["1se"]]))
  curve <- x$curve
  curve$cvm <- signif(curve$cvm, digits)
  curve$cvsd <- signif(curve$cvsd, digits)
  names(curve)[2:3] <- c(x$metric, "SE")
  print(curve, row.names = FALSE)
  cat("\n")
  invisible(x)
}
