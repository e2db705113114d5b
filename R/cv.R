# Cross-validation of velmora(): folds drawn from a seed, one
# training-with-validation run of the core per fold and grid row (through
# future.apply when it is installed), the cross-validated metric of every
# pass, the choice of the number of passes, and final fits on all the data.

#' Cross-validation of the number of passes and the settings
#'
#' `cv_velmora()` chooses the number of passes (and, with `grid`, the
#' settings `alpha`, `beta`, `l1`, `l2`) of [velmora()] by K-fold
#' cross-validation, the way `cv.glmnet()` of the glmnet package chooses
#' `lambda`. As in [velmora()], `alpha` is the FTRL learning rate, not an
#' elastic-net mixing parameter.
#'
#' Each fold is held out once: the model is trained on the other folds for
#' `passes` passes with the held-out fold as validation data, in one call of
#' the core that measures the held-out fold after every pass. So `K` folds
#' over `P` passes cost `K` training runs, not `K x P`, and every pass count
#' from 1 to `P` is scored. Per pass, `cvm` is the mean of the fold metrics
#' weighted by the fold sizes and `cvsd` its standard error (the weighted
#' standard deviation over the folds divided by `sqrt(K - 1)`); `cvup` and
#' `cvlo` are `cvm` plus and minus `cvsd`. Folds whose metric is missing
#' (`NA`, as the area under the curve of a fold with one class) are left out
#' of that pass. `passes_min` is the fewest passes with the best `cvm`;
#' `passes_1se` the fewest passes whose `cvm` is within one standard error
#' (`cvsd` at `passes_min`) of the best, a smaller model that is about as
#' good. Metrics where larger is better (`"auc"`, or a [velmora_metric()]
#' with `maximize = TRUE`) are handled as such.
#'
#' With `grid`, every row is cross-validated on the same folds; the best row
#' is the one with the best `cvm` over its passes (the first among equals),
#' and `passes_min` and `passes_1se` are chosen on its curve.
#'
#' The fold-by-row jobs run through [future.apply::future_lapply()] when the
#' future.apply package is installed, so the plan set with [future::plan()]
#' decides where they run: `plan(multisession)` uses the local cores, a
#' cluster plan other machines (each must have Velmora installed). Without
#' future.apply, or with the default sequential plan, they run one after
#' the other in this R session. Results do not depend on the plan: the folds
#' come from `seed` (or `foldid`) alone, drawn with R's default generator
#' whatever the session uses, and every training run is deterministic. The
#' data are sent to each worker once; for data over 500 MiB raise the
#' option `future.globals.maxSize`.
#'
#' The final fits, `fit` at `passes_min` and `fit_1se` at `passes_1se`, are
#' made on all the data with the chosen settings by [velmora()]; their call
#' is the one that makes them again.
#'
#' @param x For `cv_velmora.default()`: the design with samples in rows, in
#'   any form [velmora()] takes (a sparse or a dense matrix).
#' @param y The response, as for [velmora()].
#' @param formula,data A model formula and the data frame of its variables,
#'   as for [velmora()].
#' @param na.action,contrasts As for the formula method of [velmora()].
#' @param ... Arguments of [velmora()]: `family`, `alpha`, `beta`, `l1`, `l2`,
#'   `passes` (the most passes scored), `intercept` (matrix fits only) and
#'   `shuffle`. Training settings that cross-validation replaces
#'   (`validation`, `select`, `patience`) and unknown arguments are refused.
#' @param nfolds The number of folds, a whole number from 2 to the number of
#'   samples. Ignored when `foldid` is given.
#' @param foldid `NULL`, or the fold of every sample: a vector of whole
#'   numbers (or a factor) with one value per sample and at least two
#'   distinct values.
#' @param metric The metric scored on the held-out folds, as for
#'   [velmora()]: `"auto"` (the deviance of the family), a name from
#'   [velmora_metrics()], or a function `function(predicted, actual)`.
#' @param grid `NULL`, or a data frame with some of the columns `alpha`,
#'   `beta`, `l1` and `l2`, one row per combination to cross-validate. A
#'   setting that is not a column takes its value from `...` (or the default
#'   of [velmora()]); a setting can't be both.
#' @param seed `NULL` or a whole number: the seed of the folds (and of the
#'   sample order when `shuffle = TRUE`). With `NULL` a seed is drawn from
#'   R's random-number generator and stored in `$seed`, so that the folds can
#'   be drawn again.
#'
#' @return An object of class `"cv_velmora"`, a list with:
#'   \describe{
#'   \item{`passes`, `cvm`, `cvsd`, `cvup`, `cvlo`}{the passes 1 to `P` and
#'     the cross-validated metric of each, with its standard error and the
#'     bounds one standard error above and below, for the chosen settings.}
#'   \item{`passes_min`, `passes_1se`}{the chosen numbers of passes.}
#'   \item{`settings`}{the chosen `list(alpha, beta, l1, l2)`.}
#'   \item{`best_row`}{the row of `grid` chosen (1 without a grid).}
#'   \item{`grid`}{a data frame with one row per setting: `row`, `alpha`,
#'     `beta`, `l1`, `l2`, `passes_min`, `passes_1se`, `cvm` and `cvsd` at
#'     `passes_min`, and `best`.}
#'   \item{`table`}{the whole table: one row per setting and pass, with
#'     `row`, `alpha`, `beta`, `l1`, `l2`, `pass`, `cvm`, `cvsd`, `cvup`,
#'     `cvlo` and `folds` (the folds with a metric).}
#'   \item{`cvraw`}{the metric of every pass (rows), fold (columns) and
#'     setting (third dimension).}
#'   \item{`fit`, `fit_1se`}{the final [velmora()] fits on all the data at
#'     `passes_min` and at `passes_1se`.}
#'   \item{`foldid`, `nfolds`, `seed`, `shuffle`}{the folds and how they were
#'     drawn.}
#'   \item{`metric`, `maximize`, `family`, `nobs`, `call`}{as the names say.}
#'   }
#'   Methods: [print()][print.cv_velmora], [plot()][plot.cv_velmora],
#'   [predict()][predict.cv_velmora], [coef()][coef.cv_velmora], and
#'   `tidy()`, `glance()` and `augment()` (see [tidy.cv_velmora()]).
#'
#' @seealso [velmora()] for one fit; [predict.cv_velmora()].
#' @examples
#' set.seed(1)
#' x <- Matrix::rsparsematrix(300, 10, density = 0.3)
#' y <- as.vector(x %*% rnorm(10)) + rnorm(300, sd = 0.5)
#' cv <- cv_velmora(x, y, passes = 8, nfolds = 5, seed = 1)
#' cv
#' cv$passes_min
#' head(predict(cv, x[1:5, ], passes = "1se"))
#'
#' # A grid of learning rates and penalties on the same folds
#' grid <- expand.grid(alpha = c(0.1, 0.5), l1 = c(0, 1))
#' cv2 <- cv_velmora(x, y, passes = 8, nfolds = 5, seed = 1, grid = grid)
#' cv2$grid
#' @export
cv_velmora <- function(x, ...) UseMethod("cv_velmora")

#' @rdname cv_velmora
#' @export
cv_velmora.default <- function(x, y, ..., nfolds = 10, foldid = NULL,
                               metric = "auto", grid = NULL, seed = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velmora")
  if (missing(y)) {
    abort("`y` is missing: give the response, one value per row of `x`.",
          call = call)
  }
  opts <- cv_options(list(...), formula = FALSE, call)
  design <- matrix_design(x, opts$intercept, "x", call = call)
  resp <- check_response(y, opts$family, design$xt@Dim[2L], "y",
                         call = call)
  res <- cv_run(design$xt, resp$values, opts, nfolds, foldid, metric, grid,
                seed, call)
  final <- function(passes) {
    args <- cv_final_args(opts, res, passes, metric)
    fit <- do.call(velmora.default, c(list(x = quote(x), y = quote(y)), args))
    fit$call <- cv_final_call(call, args)
    fit
  }
  cv_object(res, opts, call, final)
}

#' @rdname cv_velmora
#' @export
cv_velmora.formula <- function(formula, data, ..., na.action,
                               contrasts = NULL, nfolds = 10, foldid = NULL,
                               metric = "auto", grid = NULL, seed = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velmora")
  if (missing(data)) {
    abort("`data` is missing: give the data frame that holds the variables of `formula`.",
          call = call)
  }
  opts <- cv_options(list(...), formula = TRUE, call)
  has_na_action <- !missing(na.action)
  design <- cv_formula_design(formula, data,
                              if (has_na_action) na.action, contrasts, call)
  resp <- check_response(design$y, opts$family, design$xt@Dim[2L], "y",
                         call = call)
  res <- cv_run(design$xt, resp$values, opts, nfolds, foldid, metric, grid,
                seed, call)
  final <- function(passes) {
    args <- cv_final_args(opts, res, passes, metric)
    first <- list(formula = quote(formula), data = quote(data),
                  contrasts = quote(contrasts))
    if (has_na_action) first$na.action <- quote(na.action)
    fit <- do.call(velmora.formula, c(first, args))
    fit$call <- cv_final_call(call, args)
    fit
  }
  cv_object(res, opts, call, final)
}

# ---- arguments ---------------------------------------------------------------

# The arguments of velmora() that reached `...`, checked, with the defaults
# of velmora() for the others. `given` names the ones the caller set.
cv_options <- function(dots, formula, call) {
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  settings <- c("alpha", "beta", "l1", "l2")
  known <- c("family", settings, "passes", "shuffle",
             if (!formula) "intercept")
  own <- c("nfolds", "foldid", "metric", "grid", "seed",
           if (formula) c("formula", "data", "na.action", "contrasts")
           else c("x", "y"))
  replaced <- intersect(nms, c("validation", "select", "patience"))
  if (length(replaced)) {
    abort(sprintf(paste0("`%s` can't be used by `cv_velmora()`: it holds out",
                         " each fold in turn and chooses the number of passes",
                         " itself (see `passes_min` and `passes_1se`)."),
                  replaced[1L]),
          class = "velmora_error_unknown_argument", call = call)
  }
  if (formula && "intercept" %in% nms) {
    abort(paste0("`intercept` can't be set for a formula fit: the formula",
                 " decides (write `- 1` in it to leave the intercept out)."),
          class = "velmora_error_unknown_argument", call = call)
  }
  check_dots_empty(dots[!nms %in% known | nms == ""], "cv_velmora",
                   c(known, own), call = call)
  defaults <- formals(velmora.default)
  value <- function(name) {
    if (name %in% nms) dots[[name]] else eval(defaults[[name]], baseenv())
  }
  params <- list(alpha = check_number(value("alpha"), "alpha", 0,
                                      strict = TRUE, call = call),
                 beta = check_number(value("beta"), "beta", 0, call = call),
                 l1 = check_number(value("l1"), "l1", 0, call = call),
                 l2 = check_number(value("l2"), "l2", 0, call = call))
  list(family = check_family(value("family"), call = call),
       params = params,
       given = intersect(nms, settings),
       passes = check_count(value("passes"), "passes", 1, call = call),
       intercept = if (formula) NA else {
         check_flag(value("intercept"), "intercept", call = call)
       },
       shuffle = check_flag(value("shuffle"), "shuffle", call = call))
}

# The grid as a data frame with the four settings in every row: the columns
# of `grid` and, for the others, the values of `params`.
cv_grid <- function(grid, params, given, call) {
  settings <- names(params)
  if (is.null(grid)) return(as.data.frame(params))
  if (!is.data.frame(grid)) {
    abort(sprintf(paste0("`grid` must be a data frame with some of the",
                         " columns alpha, beta, l1 and l2, not %s."),
                  describe(grid)), call = call)
  }
  if (nrow(grid) == 0L || ncol(grid) == 0L) {
    abort(sprintf(paste0("`grid` must have at least one row and one column",
                         " of alpha, beta, l1 and l2, not %d x %d."),
                  nrow(grid), ncol(grid)), call = call)
  }
  cn <- names(grid)
  bad <- setdiff(cn, settings)
  if (length(bad)) {
    abort(sprintf(paste0("`grid` can only have the columns alpha, beta, l1",
                         " and l2, not \"%s\"%s."), bad[1L],
                  if (bad[1L] == "passes") {
                    ": every number of passes up to `passes` is scored"
                  } else ""), call = call)
  }
  if (anyDuplicated(cn)) {
    abort(sprintf("`grid` has the column \"%s\" more than once.",
                  cn[duplicated(cn)][1L]), call = call)
  }
  both <- intersect(cn, given)
  if (length(both)) {
    abort(sprintf(paste0("`%s` is given both as an argument and as a column",
                         " of `grid`: give it in one place."), both[1L]),
          call = call)
  }
  out <- as.data.frame(params)[rep(1L, nrow(grid)), , drop = FALSE]
  rownames(out) <- NULL
  for (s in cn) {
    v <- grid[[s]]
    out[[s]] <- vapply(seq_along(v), function(i) {
      check_number(v[[i]], sprintf("grid$%s[%d]", s, i), 0,
                   strict = s == "alpha", call = call)
    }, double(1))
  }
  out
}

# The fold of every sample, 1..K: from `foldid`, or drawn from `seed`.
cv_folds <- function(n, nfolds, foldid, seed, call) {
  if (!is.null(foldid)) {
    ok <- (is.numeric(foldid) || is.factor(foldid)) && is.null(dim(foldid))
    if (ok && is.numeric(foldid)) {
      ok <- all(is.finite(foldid)) && all(foldid == trunc(foldid))
    }
    if (!ok || anyNA(foldid)) {
      abort(sprintf(paste0("`foldid` must be a vector of whole numbers (or a",
                           " factor) giving the fold of every sample, not %s."),
                    describe(foldid)), call = call)
    }
    if (length(foldid) != n) {
      abort(sprintf("`foldid` must have one value per sample: %d value%s for %d sample%s.",
                    length(foldid), if (length(foldid) == 1L) "" else "s",
                    n, if (n == 1L) "" else "s"), call = call)
    }
    if (is.factor(foldid)) foldid <- as.character(foldid)
    ids <- sort(unique(foldid))
    if (length(ids) < 2L) {
      abort("`foldid` must give at least two folds, not 1.", call = call)
    }
    return(match(foldid, ids))
  }
  nfolds <- check_count(nfolds, "nfolds", 2, call = call)
  if (nfolds > n) {
    abort(sprintf("`nfolds` must be at most the number of samples, %d, not %d.",
                  n, nfolds), call = call)
  }
  with_seed(seed, sample(rep_len(seq_len(nfolds), n)))
}

# The features-in-rows design and the response of a formula, built as the
# formula method of velmora() builds them, so that the folds see the
# features of the final fit.
cv_formula_design <- function(formula, data, na.action, contrasts, call) {
  if (!is.data.frame(data)) {
    abort(sprintf("`data` must be a data frame, not %s.", describe(data)),
          call = call)
  }
  mf <- with_classed_errors(
    if (is.null(na.action)) {
      stats::model.frame(formula, data, drop.unused.levels = TRUE)
    } else {
      stats::model.frame(formula, data, na.action = na.action,
                         drop.unused.levels = TRUE)
    }, "data", call)
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    abort("`formula` must have a response on its left-hand side, as in `y ~ x`.",
          call = call)
  }
  xt <- with_classed_errors(
    Matrix::sparse.model.matrix(mt, mf, contrasts.arg = contrasts,
                                transpose = TRUE),
    "formula", call)
  if (xt@Dim[1L] == 0L) {
    abort("`formula` must give at least one feature or the intercept.",
          call = call)
  }
  check_finite_entries(xt, "data", rownames(xt), call = call)
  xt@Dimnames <- list(NULL, NULL)
  list(xt = xt, y = stats::model.response(mf))
}

# ---- the jobs ----------------------------------------------------------------

# Runs every fold x grid row job and returns what the object is made of.
cv_run <- function(xt, y, opts, nfolds, foldid, metric, grid, seed, call) {
  family <- opts$family
  metric <- resolve_metric(metric, family, call = call)
  n <- xt@Dim[2L]
  if (!is.null(seed)) {
    seed <- check_count(seed, "seed", -.Machine$integer.max, call = call)
  } else if (is.null(foldid) || opts$shuffle) {
    seed <- sample.int(.Machine$integer.max, 1L)
  }
  grid <- cv_grid(grid, opts$params, opts$given, call)
  foldid <- cv_folds(n, nfolds, foldid, seed, call)
  nfolds <- max(foldid)
  # The sample order of velmora(shuffle = TRUE, seed = seed): each fold's
  # training samples are visited in the order they have in it.
  order <- if (opts$shuffle) with_seed(seed, sample.int(n))
  jobs <- cv_jobs(nfolds, nrow(grid))
  out <- cv_apply(jobs, cv_job, xt = xt, y = y, foldid = foldid,
                  order = order, family = family, grid = grid,
                  passes = opts$passes, metric = metric,
                  context = list(call = call))
  passes <- opts$passes
  cvraw <- array(NA_real_, c(passes, nfolds, nrow(grid)),
                 dimnames = list(pass = NULL, fold = NULL, row = NULL))
  diverged <- logical(nrow(grid))
  for (j in seq_along(jobs)) {
    cvraw[, jobs[[j]]$fold, jobs[[j]]$row] <- out[[j]]$validation
    if (out[[j]]$diverged) diverged[jobs[[j]]$row] <- TRUE
  }
  if (any(diverged)) {
    warn(sprintf(paste0("Training diverged in some folds of %d of %d",
                        " setting%s (grid row%s %s): their metric is NA",
                        " there. Use a smaller `alpha`, a larger `beta` or",
                        " `l2`, or scale the columns of `x`."),
                 sum(diverged), nrow(grid), if (nrow(grid) == 1L) "" else "s",
                 if (sum(diverged) == 1L) "" else "s",
                 paste(which(diverged), collapse = ", ")),
         class = "velmora_warning_nonfinite", call = call)
  }
  sizes <- tabulate(foldid, nfolds)
  tables <- lapply(seq_len(nrow(grid)), function(r) {
    cv_table(matrix(cvraw[, , r], passes, nfolds), sizes)
  })
  choices <- lapply(tables, cv_choose, maximize = metric$maximize)
  best_value <- vapply(seq_along(tables), function(r) {
    p <- choices[[r]]$passes_min
    if (is.na(p)) NA_real_ else tables[[r]]$cvm[p]
  }, double(1))
  if (all(is.na(best_value))) {
    abort(sprintf(paste0("Cross-validation gave no %s value on any fold:",
                         " every setting diverged or the metric was",
                         " missing on every fold."), metric$name),
          class = "velmora_error_cv", call = call)
  }
  score <- if (metric$maximize) -best_value else best_value
  best_row <- which(score == min(score, na.rm = TRUE))[1L]
  grid_out <- data.frame(
    row = seq_len(nrow(grid)), grid,
    passes_min = vapply(choices, `[[`, integer(1), "passes_min"),
    passes_1se = vapply(choices, `[[`, integer(1), "passes_1se"),
    cvm = best_value,
    cvsd = vapply(seq_along(tables), function(r) {
      p <- choices[[r]]$passes_min
      if (is.na(p)) NA_real_ else tables[[r]]$cvsd[p]
    }, double(1)),
    best = seq_len(nrow(grid)) == best_row)
  table <- do.call(rbind, lapply(seq_along(tables), function(r) {
    data.frame(row = r, grid[rep(r, passes), , drop = FALSE], tables[[r]],
               row.names = NULL)
  }))
  list(grid = grid, grid_table = grid_out, table = table,
       best_table = tables[[best_row]], best_row = best_row,
       choice = choices[[best_row]], cvraw = cvraw, foldid = foldid,
       nfolds = nfolds, seed = seed, metric = metric, n = n)
}

# One job per fold and grid row.
cv_jobs <- function(nfolds, nrows) {
  g <- expand.grid(fold = seq_len(nfolds), row = seq_len(nrows))
  lapply(seq_len(nrow(g)), function(j) list(fold = g$fold[j], row = g$row[j]))
}

# Runs the jobs through future.apply when it is installed (the plan decides
# where), one after the other otherwise. The option Velmora.cv_future =
# FALSE forces the plain lapply().
cv_apply <- function(jobs, fun, ...) {
  if (isTRUE(getOption("Velmora.cv_future", TRUE)) &&
      requireNamespace("future.apply", quietly = TRUE)) {
    # The jobs draw no random numbers, but the core opens R's random-number
    # scope, which creates `.Random.seed` in a fresh worker: hence no check.
    future.apply::future_lapply(jobs, fun, ..., future.packages = "Velmora",
                                future.seed = NULL)
  } else {
    lapply(jobs, fun, ...)
  }
}

# One fold of one grid row: trains on the other folds with the fold held
# out as validation data, in one call of the core. Returns the validation
# metric after every pass (NA where training diverged). `context` holds the
# call for error messages in a list: do.call() would evaluate a bare call.
cv_job <- function(job, xt, y, foldid, order, family, grid, passes, metric,
                   context) {
  k <- job$fold
  r <- job$row
  idx <- if (is.null(order)) seq_along(foldid) else order
  train <- idx[foldid[idx] != k]
  test <- which(foldid == k)
  params <- list(alpha = grid$alpha[r], beta = grid$beta[r], l1 = grid$l1[r],
                 l2 = grid$l2[r])
  run <- tryCatch(
    cv_fold_curve(xt[, train, drop = FALSE], y[train],
                  xt[, test, drop = FALSE], y[test], family, params, passes,
                  metric, context$call),
    velmora_error_diverged = function(e) NULL)
  if (is.null(run)) {
    return(list(validation = rep(NA_real_, passes), diverged = TRUE))
  }
  v <- run$validation
  diverged <- !all(is.finite(run$weight))
  if (diverged) v[!is.finite(v)] <- NA_real_
  list(validation = v, diverged = diverged)
}

# One training-with-validation call of the core that scores only the
# held-out samples after every pass: the core asks for the training metric
# too (first, then the validation one), which cross-validation does not use,
# so that call returns 0 without computing it (on large data the metric over
# the training predictions costs a third of a fold). Returns
# list(validation, weight).
cv_fold_curve <- function(xt, y, val_xt, val_y, family, params, passes,
                          metric, call) {
  values <- rep(NA_real_, passes)
  pass <- 0L
  training <- TRUE
  evaluate <- function(predicted, actual) {
    if (training) {
      training <<- FALSE
      pass <<- pass + 1L
      return(0)
    }
    training <<- TRUE
    values[pass] <<- metric_value(metric, predicted, actual, pass,
                                  "held-out")
    values[pass]
  }
  res <- withRestarts(
    call_core(native_validate(xt, y, family, params, passes, val_xt, val_y,
                              evaluate, FALSE), call),
    velmora_metric_failed = function(message) abort(message, call = call))
  list(validation = values, weight = res$weight)
}

# ---- the table and the choice --------------------------------------------------

# The cross-validated metric per pass from `raw` (passes x folds) and the
# fold sizes: cvm, the mean weighted by fold size over the folds with a
# value; cvsd, the weighted standard deviation over those folds divided by
# sqrt(folds - 1) (NA with fewer than two); cvup and cvlo one cvsd above and
# below.
cv_table <- function(raw, sizes) {
  ok <- !is.na(raw)
  w <- matrix(as.double(sizes), nrow(raw), ncol(raw), byrow = TRUE)
  w[!ok] <- 0
  v <- raw
  v[!ok] <- 0
  sw <- rowSums(w)
  cvm <- rowSums(v * w) / sw
  folds <- rowSums(ok)
  dev <- (raw - cvm)^2
  dev[!ok] <- 0
  cvsd <- sqrt(rowSums(dev * w) / sw / (folds - 1))
  cvm[folds == 0L] <- NA_real_
  cvsd[folds < 2L] <- NA_real_
  data.frame(pass = seq_len(nrow(raw)), cvm = cvm, cvsd = cvsd,
             cvup = cvm + cvsd, cvlo = cvm - cvsd, folds = folds)
}

# passes_min: the fewest passes with the best cvm; passes_1se: the fewest
# passes whose cvm is within one cvsd (at passes_min) of the best.
cv_choose <- function(table, maximize = FALSE) {
  score <- if (maximize) -table$cvm else table$cvm
  if (all(is.na(score))) {
    return(list(passes_min = NA_integer_, passes_1se = NA_integer_))
  }
  best <- min(score, na.rm = TRUE)
  pmin <- which(score <= best)[1L]
  se <- table$cvsd[pmin]
  p1se <- if (is.na(se)) pmin else which(score <= best + se)[1L]
  list(passes_min = as.integer(pmin), passes_1se = as.integer(p1se))
}

# ---- the object ----------------------------------------------------------------

# The arguments of the final velmora() fit at `passes`.
cv_final_args <- function(opts, res, passes, metric) {
  s <- res$grid[res$best_row, , drop = FALSE]
  args <- list(family = opts$family, alpha = s$alpha, beta = s$beta,
               l1 = s$l1, l2 = s$l2, passes = passes)
  if (!is.na(opts$intercept)) args$intercept <- opts$intercept
  if (opts$shuffle) {
    args$shuffle <- TRUE
    args$seed <- res$seed
  }
  if (!identical(metric, "auto")) args$metric <- metric
  args
}

# The call of a final fit: the cv_velmora() call with the data as the user
# gave them and the chosen values, so that it can be run again.
cv_final_call <- function(call, args) {
  out <- call
  out[[1L]] <- as.name("velmora")
  out <- out[!names(out) %in% c("nfolds", "foldid", "grid", "seed")]
  for (a in setdiff(names(args), "metric")) out[[a]] <- args[[a]]
  out
}

cv_object <- function(res, opts, call, final) {
  ch <- res$choice
  fit <- final(ch$passes_min)
  fit_1se <- if (ch$passes_1se == ch$passes_min) fit else final(ch$passes_1se)
  tab <- res$best_table
  s <- res$grid[res$best_row, , drop = FALSE]
  structure(list(
    passes = tab$pass,
    cvm = tab$cvm,
    cvsd = tab$cvsd,
    cvup = tab$cvup,
    cvlo = tab$cvlo,
    passes_min = ch$passes_min,
    passes_1se = ch$passes_1se,
    settings = list(alpha = s$alpha, beta = s$beta, l1 = s$l1, l2 = s$l2),
    best_row = res$best_row,
    grid = res$grid_table,
    table = res$table,
    cvraw = res$cvraw,
    fit = fit,
    fit_1se = fit_1se,
    foldid = res$foldid,
    nfolds = res$nfolds,
    seed = res$seed,
    shuffle = opts$shuffle,
    metric = res$metric$name,
    maximize = res$metric$maximize,
    family = opts$family,
    nobs = res$n,
    call = call
  ), class = "cv_velmora")
}

# The final fit chosen by `passes`, "min" or "1se".
cv_fit_at <- function(object, passes, call) {
  passes <- check_choice(passes, "passes", c("min", "1se"), call = call)
  if (passes == "min") object$fit else object$fit_1se
}

# ---- methods -------------------------------------------------------------------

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
  nz <- function(fit) sum(fit$coefficients != 0 | is.na(fit$coefficients))
  p <- c(x$passes_min, x$passes_1se)
  tab <- data.frame(passes = p,
                    metric = signif(x$cvm[p], digits),
                    SE = signif(x$cvsd[p], digits),
                    nonzero = c(nz(x$fit), nz(x$fit_1se)),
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
  predict.velmora(fit, newx = newx, newdata = newdata, ...)
}

#' @rdname predict.cv_velmora
#' @export
coef.cv_velmora <- function(object, passes = c("min", "1se"), ...) {
  call <- match.call()
  fit <- cv_fit_at(object, if (missing(passes)) "min" else passes, call)
  coef.velmora(fit, ...)
}
