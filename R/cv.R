# cv_velmora(): its arguments, the design and the final fits on all the
# data; the run itself (folds, jobs, the table and the choice) is in
# cv-run.R and the methods of its result in cv-methods.R.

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
#' from 1 to `P` is scored. The runs of one setting stop once its
#' cross-validated metric `cvm` has not improved by more than 0.01% of its
#' best for 5 passes (passes in which some fold's weights are all still 0
#' do not count): their later passes are `NA` in `cvraw` and in the table,
#' and the choice is the one of runs through every pass wherever their best
#' pass lies 5 passes before that stop. On small data (with 10 folds, below about 7
#' million stored values) and in this session, the folds of a setting are
#' trained together in one run of the core, each fold to the bit as in a
#' run of its own. For `family = "multinomial"` every class of a group of
#' folds (all of them on small data) trains in one run, which stops on the
#' metric of those folds together. Per pass,
#' `cvm` is the mean of the fold metrics weighted by the fold sizes and
#' `cvsd` its standard error (the weighted standard deviation over the
#' folds divided by `sqrt(K - 1)`); `cvup` and `cvlo` are `cvm` plus and
#' minus `cvsd`. Folds whose metric is missing (`NA`, as the area under the
#' curve of a fold with one class) are left out of that pass. `passes_min`
#' is the fewest passes with the best `cvm`; `passes_1se` the fewest passes
#' whose `cvm` is within one standard error (`cvsd` at `passes_min`) of the
#' best, a smaller model that is about as good. Metrics where larger is
#' better (`"auc"`, or a [velmora_metric()] with `maximize = TRUE`) are
#' handled as such.
#'
#' Without `l1` and without `grid` (glmnet's habit), `cv_velmora()` follows
#' a penalty path: `nl1` values of `l1` log-spaced from the smallest `l1`
#' that keeps every weight (the intercept's too) at 0 through all `passes`
#' passes over the data, computed from the data before any training (while
#' every weight is 0, the gradients summed by each feature are known), down
#' to `l1_min_ratio` of it (for `family = "multinomial"`, the largest top of
#' the classes' fits against the rest, so that every class's weights stay
#' at 0). The path is searched coarse to fine: every fourth value (and
#' the last) first, then, on the path of the chosen learning rate, the gaps
#' next to its best halved until the best has scored neighbours on both
#' sides; while the best is the smallest value scored, the path goes on
#' below `l1_min_ratio` with the same spacing, four values at a time, down
#' to `l1_min_ratio^2` of the top, as long as that improves the best `cvm`
#' by more than 0.01%. `l1` and the number of passes are chosen jointly: `min`, the pair
#' with the best `cvm` (among equals the larger `l1`, then the fewer
#' passes); `1se`, the largest `l1` scored with a `cvm` within one standard
#' error of the best, at the fewest passes that reach it. `grid` holds the
#' values scored.
#'
#' On the path two defaults differ from [velmora()]'s. `passes` defaults to
#' enough passes for about 2 million sample visits per fit, at least 10 and
#' at most 100 (100 up to 20,000 samples, 10 from 200,000): small penalties
#' need more passes to converge, small data most of all. Without `alpha`,
#' the coarse path is followed with each of the learning rates 0.1 and 0.3,
#' and the rate whose coarse path reaches the better `cvm` is kept for the
#' rest of the search: on the nine real data sets of
#' bench/quality-splits.R, either rate alone was 1-2% behind `cv.glmnet()`
#' on some of them, the better of the two on all but one. Give `alpha` to
#' follow one path. `plot()` then shows the metric against `log(l1)`.
#'
#' With `grid`, every row is cross-validated on the same folds; the best row
#' is the one with the best `cvm` over its passes (the first among equals),
#' and `passes_min` and `passes_1se` are chosen on its curve.
#'
#' A best choice at the edge of what was searched (the smallest `l1` of the
#' path once it went on below as far as it goes, the largest, where every
#' weight is 0, the edge of a grid column of three values or more, or the
#' last pass, where the `cvm` still improved by more than 0.01% in the last
#' 5 passes) is reported in a message of class `velmora_message_cv_edge` that
#' says what to widen.
#'
#' The design is scaled as by `velmora(standardize = TRUE)` (the default),
#' each fold with the centres and divisors of its training folds.
#'
#' The jobs, one per fold and setting, run as futures of the plan set with
#' [future::plan()] when the future package is installed (one future per
#' worker and round of the search, holding its share of the jobs in the
#' order of the folds): `plan(multisession)` uses the
#' local cores, a cluster plan other machines (each must have the same
#' Velmora build installed: workers that load another build are refused
#' with an error of class `velmora_error_worker_build`). Without future, or
#' with the default sequential plan, they run one after the other in this R
#' session (the option `Velmora.cv_future = FALSE` makes them run so with
#' future installed too; see [Velmora-package]). Results do not depend on
#' the plan: the folds come from `seed` (or `foldid`) alone, drawn with R's
#' default generator whatever the session uses, and every training run is
#' deterministic. Under `plan(multisession)` the data are written once per
#' cross-validation to a file of this session's temporary directory, which
#' the workers read (and which is removed at the end); `plan(multicore)`
#' shares them with its forked workers without a copy; other plans send
#' them with the jobs, once per worker and round (for data over 500 MiB
#' raise the option `future.globals.maxSize`).
#'
#' Every job ends with its result or with an error in this session that
#' names the fold, the grid row (with `alpha` and `l1`) and the worker; when
#' one job fails, the run's other jobs are told to stop and no result is
#' returned. An error of a job (a failing `metric`, say) keeps its class. A
#' worker that is interrupted gives `velmora_error_interrupted`; one that
#' runs out of memory `velmora_error_worker_memory` (use fewer workers or
#' less data per job); one that dies, is killed, or whose Slurm job expires
#' or is cancelled `velmora_error_worker_lost`, after which the plan should
#' be reset before the next run: `future::plan(future::sequential)`, then
#' the plan again (a cluster made by hand must be made again). Ctrl-C at a
#' terminal interrupts this session (and `multisession` workers, which share
#' its process group); the next run collects the jobs left and then runs,
#' or refuses with `velmora_error_workers_busy` when they still hold the
#' workers after 10 seconds. The batchtools registries of a failed run are
#' removed. batchtools finds its Slurm jobs by the environment variable
#' `USER`; when it is unset, it is set to this process's user while the
#' jobs run.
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
#' @param na.action,contrasts,hash_bits,hash_seed As for the formula method
#'   of [velmora()]: with `hash_bits`, every fold is the hashed design of its
#'   rows.
#' @param ... Arguments of [velmora()]: `family`, `alpha`, `beta`, `l1`, `l2`,
#'   `passes` (the most passes scored), `intercept` (matrix fits only),
#'   `standardize`, `shuffle` and `calibrate` (of the final multinomial
#'   fits). Training settings that cross-validation replaces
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
#'   sample order when `shuffle = TRUE`, the default). With `NULL` a seed is
#'   drawn from R's random-number generator (as `cv.glmnet()` draws its
#'   folds) and stored in `$seed`, so that the folds can be drawn again; with
#'   `foldid` and no `seed`, the sample order is that of [velmora()]'s
#'   default seed, 1.
#' @param nl1 The number of values of the penalty path, a whole number >= 1
#'   (used only without `l1` and `grid`).
#' @param l1_min_ratio The smallest `l1` of the path as a share of its
#'   largest, a number in (0, 1).
#' @param verbose `TRUE` reports the progress of the jobs through the
#'   progressr package (when installed), from parallel workers too, shown
#'   as progressr's handlers say (in a non-interactive session, set
#'   `options(progressr.enable = TRUE)`). Silent by default.
#'
#' @return An object of class `"cv_velmora"`, a list with:
#'   \describe{
#'   \item{`passes`, `cvm`, `cvsd`, `cvup`, `cvlo`}{the passes 1 to `P` and
#'     the cross-validated metric of each, with its standard error and the
#'     bounds one standard error above and below, for the chosen settings.}
#'   \item{`passes_min`, `passes_1se`}{the chosen numbers of passes.}
#'   \item{`settings`}{the chosen `list(alpha, beta, l1, l2)`.}
#'   \item{`best_row`}{the row of `grid` (or value of the path) chosen at
#'     `min` (1 without either); `row_1se`, the one chosen at `1se`.}
#'   \item{`path`}{whether `l1` came from the penalty path; `l1_top`, its
#'     largest value (`NA` without a path); `l1_min` and `l1_1se`, the `l1`
#'     of the two choices; `standardize`, as used.}
#'   \item{`grid`}{a data frame with one row per setting: `row`, `alpha`,
#'     `beta`, `l1`, `l2`, `passes_min`, `passes_1se`, `cvm` and `cvsd` at
#'     `passes_min`, `nonzero` (the median over the folds of the non-zero
#'     feature weights after the last pass; `NA` where the runs stopped
#'     early) and `best`.}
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
#' # The penalty path: l1 and passes chosen together
#' cvp <- cv_velmora(x, y, passes = 8, nfolds = 5, seed = 1, nl1 = 10)
#' cvp
#' plot(cvp)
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
                               metric = "auto", grid = NULL, seed = NULL,
                               nl1 = 20, l1_min_ratio = 1e-4,
                               verbose = FALSE) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velmora")
  if (missing(y)) {
    abort("`y` is missing: give the response, one value per row of `x`.",
          call = call)
  }
  opts <- cv_options(list(...), formula = FALSE, call)
  design <- matrix_design(x, opts$intercept, "x", call = call)
  resp <- check_response(y, opts$family, design_nobs(design), "y",
                         call = call)
  if (opts$family == "multinomial") {
    resp <- multinomial_response(y, "y", call = call)
  }
  path <- cv_path_args(nl1, l1_min_ratio, verbose, call)
  opts <- cv_path_defaults(opts, grid, design_nobs(design))
  res <- cv_run(core_source(leave_out_empty(design)), resp$values, opts, nfolds,
                foldid, metric, grid, seed, call, design$intercept,
                path$nl1, path$l1_min_ratio, path$verbose)
  cv_object(res, opts, metric, call, function(args) {
    velmora_fit(design, y, "y", settings_of_args(args, call), NULL, call)
  })
}

#' @rdname cv_velmora
#' @export
cv_velmora.formula <- function(formula, data, ..., na.action,
                               contrasts = NULL, hash_bits = NULL,
                               hash_seed = 0, nfolds = 10, foldid = NULL,
                               metric = "auto", grid = NULL, seed = NULL,
                               nl1 = 20, l1_min_ratio = 1e-4,
                               verbose = FALSE) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velmora")
  if (missing(data)) {
    abort("`data` is missing: give the data frame that holds the variables of `formula`.",
          call = call)
  }
  opts <- cv_options(list(...), formula = TRUE, call)
  check_formula_data(data, call)
  if (is.null(hash_bits) && !missing(hash_seed)) {
    abort("`hash_seed` needs `hash_bits`: give the number of bits of the buckets too.",
          class = "velmora_error_hash", call = call)
  }
  mc <- match.call(expand.dots = FALSE)
  # Hashing works row by row, so the columns of one design of all the data
  # are the designs of the folds.
  design <- if (is.null(hash_bits)) {
    formula_design(model_frame(mc, parent.frame(), call), contrasts, call)
  } else {
    hashed_design_of_call(mc, formula, data, hash_bits, hash_seed, contrasts,
                          parent.frame(), call)
  }
  resp <- check_response(design$y, opts$family, design_nobs(design),
                         design$response, call = call)
  if (opts$family == "multinomial") {
    resp <- multinomial_response(design$y, design$response, call = call)
  }
  path <- cv_path_args(nl1, l1_min_ratio, verbose, call)
  opts <- cv_path_defaults(opts, grid, design_nobs(design))
  res <- cv_run(core_source(leave_out_empty(design)), resp$values, opts, nfolds,
                foldid, metric, grid, seed, call, design$intercept,
                path$nl1, path$l1_min_ratio, path$verbose)
  cv_object(res, opts, metric, call, function(args) {
    formula_fit(velmora_fit(design, design$y, design$response,
                            settings_of_args(args, call), NULL, call),
                design)
  })
}

# ---- arguments ---------------------------------------------------------------

# The arguments of velmora() that reached `...`, checked, with the defaults
# of velmora() for the others. `given` names the settings the caller set.
cv_options <- function(dots, formula, call) {
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  settings <- c("alpha", "beta", "l1", "l2")
  known <- c("family", settings, "passes", "shuffle", "standardize",
             "calibrate", if (!formula) "intercept")
  own <- c("nfolds", "foldid", "metric", "grid", "seed", "nl1",
           "l1_min_ratio", "verbose",
           if (formula) c("formula", "data", "na.action", "contrasts",
                          "hash_bits", "hash_seed")
           else c("x", "y"))
  replaced <- intersect(nms, c("validation", "select", "patience"))
  if (length(replaced)) {
    abort(sprintf("`%s` can't be used by `cv_velmora()`: it holds out each fold in turn and chooses the number of passes itself (see `passes_min` and `passes_1se`).",
                  replaced[1L]),
          class = "velmora_error_unknown_argument", call = call)
  }
  if (formula && "intercept" %in% nms) abort_formula_intercept(call)
  check_dots_empty(dots[!nms %in% known | nms == ""], "cv_velmora",
                   c(known, own), call = call)
  value <- function(name) {
    if (name %in% nms) dots[[name]] else velmora_default(name)
  }
  list(family = check_model_family(value("family"), call = call),
       params = check_params(lapply(stats::setNames(nm = settings), value),
                             call),
       given = intersect(nms, settings),
       passes_given = "passes" %in% nms,
       passes = check_count(value("passes"), "passes", 1, call = call),
       standardize = check_flag(value("standardize"), "standardize",
                                call = call),
       intercept = if (formula) NA else {
         check_flag(value("intercept"), "intercept", call = call)
       },
       shuffle = check_flag(value("shuffle"), "shuffle", call = call),
       calibrate = check_flag(value("calibrate"), "calibrate", call = call))
}

# The checked arguments of the penalty path and of the progress report.
cv_path_args <- function(nl1, l1_min_ratio, verbose, call) {
  nl1 <- check_count(nl1, "nl1", 1, call = call)
  l1_min_ratio <- check_number(l1_min_ratio, "l1_min_ratio", 0, strict = TRUE,
                               call = call)
  if (l1_min_ratio >= 1) {
    abort(sprintf("`l1_min_ratio` must be below 1, not %s.",
                  format(l1_min_ratio)), call = call)
  }
  list(nl1 = nl1, l1_min_ratio = l1_min_ratio,
       verbose = check_flag(verbose, "verbose", call))
}

# Without `l1` and `grid`, cross-validation follows the penalty path. Small
# penalties need more passes than velmora()'s default to converge, on small
# data most of all: unless given, `passes` is enough for about
# `path_visits` sample visits per fit, from 10 to 100. Unless `alpha` is
# given, the path is followed with each of `path_alphas` and the better
# rate chosen (bench/quality-splits.R: either rate alone was 1-2% behind
# cv.glmnet on some sets).
cv_path_defaults <- function(opts, grid, n) {
  if (!is.null(grid) || "l1" %in% opts$given) return(opts)
  if (!opts$passes_given) opts$passes <- path_passes(n)
  opts$path_alphas <- if ("alpha" %in% opts$given) {
    opts$params$alpha
  } else path_alphas
  opts
}

# The learning rates of the penalty path when none is given.
path_alphas <- c(0.1, 0.3)

# The default number of passes of the penalty path for n samples.
path_visits <- 2e6
path_passes <- function(n) {
  as.integer(min(100, max(10, ceiling(path_visits / n))))
}

# The grid as a data frame with the four settings in every row: the columns
# of `grid` and, for the others, the values of `params`.
cv_grid <- function(grid, params, given, call) {
  settings <- names(params)
  if (is.null(grid)) return(as.data.frame(params))
  if (!is.data.frame(grid)) {
    abort(sprintf("`grid` must be a data frame with some of the columns alpha, beta, l1 and l2, not %s.",
                  describe(grid)), call = call)
  }
  if (nrow(grid) == 0L || ncol(grid) == 0L) {
    abort(sprintf("`grid` must have at least one row and one column of alpha, beta, l1 and l2, not %d x %d.",
                  nrow(grid), ncol(grid)), call = call)
  }
  cn <- names(grid)
  bad <- setdiff(cn, settings)
  if (length(bad)) {
    if (bad[1L] == "passes") {
      abort("`grid` can only have the columns alpha, beta, l1 and l2, not \"passes\": every number of passes up to `passes` is scored.",
            call = call)
    }
    abort(sprintf("`grid` can only have the columns alpha, beta, l1 and l2, not \"%s\".",
                  bad[1L]), call = call)
  }
  if (anyDuplicated(cn)) {
    abort(sprintf("`grid` has the column \"%s\" more than once.",
                  cn[duplicated(cn)][1L]), call = call)
  }
  both <- intersect(cn, given)
  if (length(both)) {
    abort(sprintf("`%s` is given both as an argument and as a column of `grid`: give it in one place.",
                  both[1L]), call = call)
  }
  out <- as.data.frame(params)[rep(1L, nrow(grid)), , drop = FALSE]
  rownames(out) <- NULL
  for (s in cn) {
    v <- grid[[s]]
    out[[s]] <- vapply(seq_along(v), function(i) {
      check_param(v[[i]], s, sprintf("grid$%s[%d]", s, i), call = call)
    }, double(1))
  }
  out
}

# ---- the object ----------------------------------------------------------------

# The arguments of the final velmora() fit at `passes`.
cv_final_args <- function(opts, res, row, passes, metric) {
  s <- res$grid[row, , drop = FALSE]
  args <- list(family = opts$family, alpha = s$alpha, beta = s$beta,
               l1 = s$l1, l2 = s$l2, passes = passes)
  if (!opts$standardize) args$standardize <- FALSE
  if (!opts$calibrate) args$calibrate <- FALSE
  if (!is.na(opts$intercept)) args$intercept <- opts$intercept
  if (opts$shuffle) {
    args$seed <- res$seed
  } else {
    args$shuffle <- FALSE
  }
  if (!identical(metric, "auto")) args$metric <- metric
  args
}

# The call of a final fit: the cv_velmora() call with the data as the user
# gave them and the chosen values, so that it can be run again.
cv_final_call <- function(call, args) {
  out <- call
  out[[1L]] <- as.name("velmora")
  out <- out[!names(out) %in% c("nfolds", "foldid", "grid", "seed", "nl1",
                                 "l1_min_ratio", "verbose")]
  for (a in setdiff(names(args), "metric")) out[[a]] <- args[[a]]
  out
}

# The result of a cross-validation, with its final fits on all the data made
# by fit_with(arguments of velmora()), on the design the cross-validation
# built, and given the call that makes them again.
cv_object <- function(res, opts, metric, call, fit_with) {
  final <- function(row, passes) {
    args <- cv_final_args(opts, res, row, passes, metric)
    fit <- fit_with(args)
    fit$call <- cv_final_call(call, args)
    fit
  }
  ch <- res$choice
  fit <- final(ch$row_min, ch$passes_min)
  fit_1se <- if (ch$passes_1se == ch$passes_min && ch$row_1se == ch$row_min) {
    fit
  } else final(ch$row_1se, ch$passes_1se)
  tab <- res$best_table
  s <- res$grid[res$best_row, , drop = FALSE]
  s1 <- res$grid[ch$row_1se, , drop = FALSE]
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
    path = res$path,
    l1_min = s$l1,
    l1_1se = s1$l1,
    row_1se = ch$row_1se,
    l1_top = res$l1_top,
    standardize = opts$standardize,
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
