# velmora() and its methods: check the arguments, put the data in the
# features-in-rows layout of the core, train (recording a metric after every
# pass), and build the model object.

#' Fit a GLM with FTRL-Proximal
#'
#' `alpha` is the FTRL learning rate (the per-coordinate step size), not the
#' elastic-net mixing parameter of glmnet: the L1 and L2 penalties are `l1`
#' and `l2`. `velmora()` fits a gaussian, binomial (logistic) or poisson
#' generalised linear model to a sparse or dense design by making `passes`
#' sweeps over the samples with FTRL-Proximal, and records a metric after
#' every pass on the training data and, when given, on validation data.
#'
#' The core visits the samples in the order given, one at a time, in every
#' pass; a sorted data set (by class, by time) can give a poor model, so use
#' `shuffle = TRUE` for such data. Training is deterministic: the same data
#' and settings give the same weights to the bit, which is how
#' `select = "best"` and `patience` return the weights of the best pass
#' exactly (by training again for that many passes).
#'
#' The intercept is a constant feature, "(Intercept)", that the core
#' penalises by `l1` and `l2` like any other feature. The weight of a feature
#' is the one computed at its last use during training, from the accumulators
#' as they stood before that sample's update.
#'
#' Features that have no stored entry in the training data keep weight 0
#' exactly.
#'
#' @param x For `velmora.default()`: the design with samples in rows and
#'   features in columns: a `dgCMatrix`, a row-compressed `dgRMatrix` (used
#'   as it is, without a copy), any other matrix of the Matrix package
#'   (coerced) or a dense numeric or logical matrix. Column names, when
#'   given, name the features.
#' @param y The response, one value per row of `x`: numbers for the gaussian
#'   family; for binomial, numbers between 0 and 1, a logical vector or a
#'   factor with two levels (the second level is the event, as in [glm()]);
#'   non-negative counts for poisson.
#' @param formula A model formula such as `class ~ .` or `y ~ a * b`; factors
#'   are coded by their contrasts and interactions are expanded by
#'   [Matrix::sparse.model.matrix()]. The formula decides the intercept
#'   (`y ~ x - 1` leaves it out).
#' @param data A data frame holding the variables of `formula`.
#' @param subset,na.action As in [lm()]: the rows to use and what to do with
#'   missing values (by default [na.omit()]).
#' @param contrasts An optional list of contrasts for factors, as the
#'   `contrasts.arg` of [stats::model.matrix()].
#' @param family `"gaussian"`, `"binomial"` or `"poisson"`, a family function
#'   ([binomial]) or a family object ([binomial()]) with its canonical link
#'   (identity, logit, log).
#' @param alpha The learning rate of FTRL-Proximal, a number > 0. Larger
#'   values learn faster and, too large, overshoot.
#' @param beta The smoothing of the per-coordinate learning rate, a
#'   number >= 0: the step of a feature is `alpha / (beta + sqrt(sum of its squared
#'   gradients))`.
#' @param l1 The L1 (lasso) penalty, a number >= 0. Larger values set more
#'   weights to exactly zero.
#' @param l2 The L2 (ridge) penalty, a number >= 0.
#' @param passes The number of passes (epochs) over the training samples,
#'   a whole number >= 1.
#' @param intercept `TRUE` adds the constant feature "(Intercept)" (penalised
#'   like any feature).
#' @param validation Held-out data measured after every pass:
#'   `list(x = , y = )` for `velmora.default()` (x with the same columns as
#'   the training `x`), a data frame for the formula method.
#' @param metric What to record after every pass: `"auto"` (the deviance of
#'   the family), `"deviance"`, `"logloss"`, `"auc"`, `"class_error"` (these
#'   three for binomial), `"mse"`, `"rmse"`, `"mae"`, or a function
#'   `function(predicted, actual)` returning one number (smaller is better;
#'   see [velmora_metric()] for one where larger is better). See
#'   [velmora_metrics()].
#' @param select Which weights to return: `"last"`, those after the last pass
#'   run, or `"best"`, those of the pass with the best validation metric.
#'   `"best"` needs `validation`. With `patience` and no `select`, `"best"`.
#' @param patience `NULL`, or a whole number k >= 1: stop after k passes
#'   without improvement of the validation metric. Needs `validation`.
#' @param shuffle `TRUE` trains on the samples in a random order, drawn once
#'   from `seed` and stored in the fit (`$permutation`); `FALSE` keeps the
#'   order given.
#' @param seed `NULL` or a whole number: the seed of the shuffle. With `NULL`
#'   a seed is drawn from R's random-number generator and stored, so every
#'   fit can be reproduced from `$seed`.
#' @param verbose `TRUE` prints one line per pass (the metrics) and shows
#'   the core's progress bar while it trains again for the best pass.
#' @param ... For the formula method, the arguments of `velmora.default()`
#'   other than `x`, `y` and `intercept`. Anything else is refused.
#'
#' @return An object of class `"velmora"`, a plain list (no pointers: it
#'   survives [saveRDS()] and [readRDS()]) that holds no training data, with
#'   the fields:
#'   \describe{
#'   \item{`coefficients`}{the weights, a named numeric vector in the order
#'     of the features, "(Intercept)" first when there is one.}
#'   \item{`family`}{the family name, `"gaussian"`, `"binomial"` or
#'     `"poisson"`.}
#'   \item{`params`}{`list(alpha, beta, l1, l2)`.}
#'   \item{`passes`}{passes requested.}
#'   \item{`passes_run`}{passes run (fewer when `patience` stopped the run).}
#'   \item{`passes_used`}{the pass whose weights are returned.}
#'   \item{`best_pass`}{the pass with the best validation metric (`NA`
#'     without validation).}
#'   \item{`history`}{a data frame with one row per pass run: `pass`,
#'     `train` (the metric of the predictions made during the pass, each
#'     before its own sample's update: out of sample in the first pass) and
#'     `validation` (`NA` without validation data).}
#'   \item{`metric`}{the name of the metric; `maximize`: whether larger is
#'     better.}
#'   \item{`select`, `patience`}{as used.}
#'   \item{`intercept`}{whether the model has the "(Intercept)" feature.}
#'   \item{`feature_names`}{the names of the features without
#'     "(Intercept)"; `named_features`: whether they came from the data
#'     (`FALSE`: generated "V1", "V2", ... and predictions match columns by
#'     position).}
#'   \item{`levels`}{for binomial, the two class labels (failure, event);
#'     `response_type`: `"numeric"`, `"logical"` or `"factor"`.}
#'   \item{`nobs`, `nfeatures`}{training samples and features (without the
#'     intercept); `n_empty_features`: features without any stored entry
#'     in the training data (their weight is 0).}
#'   \item{`shuffle`, `seed`, `permutation`}{the sample order: `permutation`
#'     is the order in which the training rows were visited (`NULL` when not
#'     shuffled).}
#'   \item{`call`}{the call.}
#'   \item{`terms`, `xlevels`, `contrasts`, `na.action`}{formula fits only
#'     (`NULL` otherwise): what prediction from a data frame needs. The
#'     environment of the terms is set to the global environment so that the
#'     object does not hold the data of a calling function.}
#'   }
#'   Methods: [print()][print.velmora], [summary()][summary.velmora],
#'   [coef()][coef.velmora], [predict()][predict.velmora],
#'   [plot()][plot.velmora], [family()][family.velmora], [nobs()],
#'   [update()][update.velmora].
#'
#' @seealso [predict.velmora()], [velmora_metrics()], the vignette
#'   `vignette("getting-started", package = "Velmora")`.
#' @examples
#' # Poisonous or edible, from the bundled mushroom data
#' set.seed(1)
#' rows <- sample(nrow(mushroom), 6000)
#' fit <- velmora(class ~ ., data = mushroom[rows, ], family = "binomial",
#'                validation = mushroom[-rows, ], metric = "logloss")
#' fit
#' head(predict(fit, mushroom[-rows, ], type = "class"))
#'
#' # A sparse matrix with samples in rows
#' x <- Matrix::rsparsematrix(200, 20, density = 0.2)
#' y <- as.vector(x %*% rnorm(20)) + rnorm(200, sd = 0.1)
#' fit2 <- velmora(x, y, passes = 5)
#' coef(fit2)[1:5, ]
#' @export
velmora <- function(x, ...) UseMethod("velmora")

#' @rdname velmora
#' @export
velmora.default <- function(x, y, family = c("gaussian", "binomial", "poisson"),
                            alpha = 0.5, beta = 1, l1 = 1, l2 = 1,
                            passes = 10, intercept = TRUE, validation = NULL,
                            metric = "auto", select = c("last", "best"),
                            patience = NULL, shuffle = FALSE, seed = NULL,
                            verbose = FALSE, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velmora")
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "velmora",
                   names(formals(velmora.default)), call)
  if (missing(y)) {
    abort("`y` is missing: give the response, one value per row of `x`.",
          call = call)
  }
  intercept <- check_flag(intercept, "intercept", call)
  settings <- fit_settings(call, family = family, alpha = alpha, beta = beta,
                           l1 = l1, l2 = l2, passes = passes,
                           validation = validation, metric = metric,
                           select = select, patience = patience,
                           shuffle = shuffle, seed = seed, verbose = verbose,
                           .select_given = !missing(select))
  design <- matrix_design(x, intercept, "x", call)
  prepare_validation <- function(validation, family) {
    validation_from_matrix(validation, design, family, call)
  }
  velmora_fit(design, y, settings, prepare_validation, call)
}

#' @rdname velmora
#' @export
velmora.formula <- function(formula, data, ..., subset, na.action,
                            contrasts = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("velmora")
  if (missing(data)) {
    abort("`data` is missing: give the data frame that holds the variables of `formula`.",
          call = call)
  }
  if (!is.data.frame(data)) {
    abort(sprintf("`data` must be a data frame, not %s.", describe(data)),
          call = call)
  }
  settings <- fit_settings(call, ...)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- with_classed_errors(eval(mf, parent.frame()), "formula", call)
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    abort("`formula` must have a response on its left-hand side, as in `y ~ x`.",
          call = call)
  }
  y <- stats::model.response(mf)
  xt <- with_classed_errors(
    Matrix::sparse.model.matrix(mt, mf, contrasts.arg = contrasts,
                                transpose = TRUE),
    "formula", call)
  used_contrasts <- attr(xt, "contrasts")
  xlevels <- stats::.getXlevels(mt, mf)
  rn <- rownames(xt)
  has_intercept <- length(rn) > 0L && rn[1L] == "(Intercept)"
  check_finite_entries(xt, "data", rn, call = call)
  response <- deparse(attr(mt, "variables")[[2L]], width.cutoff = 500L)[1L]
  design <- list(xt = xt, intercept = has_intercept,
                 names = if (has_intercept) rn[-1L] else rn, named = TRUE,
                 response = response)
  design$xt@Dimnames <- list(NULL, NULL)
  na_act <- attr(mf, "na.action")
  terms_kept <- mt
  attr(terms_kept, ".Environment") <- globalenv()
  prepare_validation <- function(validation, family) {
    validation_from_frame(validation, mt, xlevels, used_contrasts, design,
                          family, call)
  }
  fit <- velmora_fit(design, y, settings, prepare_validation, call)
  fit$terms <- terms_kept
  fit$xlevels <- xlevels
  fit$contrasts <- used_contrasts
  fit$na.action <- na_act
  fit
}

# The names of the arguments that reached `...` (unevaluated).
dots_of <- function(mc) {
  d <- mc$...
  if (is.null(d)) list() else as.list(d)
}

# Evaluates `expr`; an error becomes a velmora_error about `arg` that keeps
# the original message.
with_classed_errors <- function(expr, arg, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "velmora_error")) stop(e)
    abort(sprintf("`%s` can't be used: %s", arg, conditionMessage(e)),
          call = call)
  })
}

# The training design of a matrix fit: list(xt, intercept, names, named).
matrix_design <- function(x, intercept, arg, call) {
  check_design_matrix(x, arg, call)
  cn <- colnames(x)
  named <- !is.null(cn)
  if (named) check_column_names(cn, arg, intercept, call)
  xt <- features_in_rows(x, intercept)
  names <- if (named) cn else sprintf("V%d", seq_len(ncol(x)))
  check_finite_entries(xt, arg, if (intercept) c("", names) else names,
                       call = call)
  xt@Dimnames <- list(NULL, NULL)
  list(xt = xt, intercept = intercept, names = names, named = named)
}

check_design_matrix <- function(x, arg, call) {
  if (is.data.frame(x)) {
    abort(sprintf(paste0("`%s` must be a numeric matrix or a sparse matrix,",
                         " not a data frame: use the formula interface,",
                         " `velmora(y ~ ., data = df)`."), arg), call = call)
  }
  ok <- methods::is(x, "Matrix") ||
    (is.matrix(x) && (is.numeric(x) || is.logical(x)))
  if (!ok) {
    abort(sprintf("`%s` must be a numeric matrix or a sparse matrix, not %s.",
                  arg, describe(x)), call = call)
  }
  if (isS4(x)) {
    # A matrix assembled slot by slot can break the rules of its class, and
    # the Matrix package's own C code (the transpose) then reads out of
    # bounds. The check costs one pass over the row indices.
    problem <- tryCatch({
      methods::validObject(x)
      NULL
    }, error = function(e) sub("^invalid class .* object: ", "",
                               conditionMessage(e)))
    if (!is.null(problem)) {
      abort(sprintf("`%s` is not a valid %s: %s.", arg, class(x)[1L],
                    sub("[.]$", "", problem)), call = call)
    }
  }
  if (nrow(x) == 0L) {
    abort(sprintf("`%s` must have at least one row (sample), not 0.", arg),
          call = call)
  }
  if (is.matrix(x) && anyNA(x)) {
    bad <- which(is.na(x), arr.ind = TRUE)
    col <- min(bad[, 2L])
    where <- if (!is.null(colnames(x))) {
      sprintf("\"%s\"", colnames(x)[col])
    } else as.character(col)
    abort(sprintf("`%s` can't contain missing or infinite values (%d found, first in column %s).",
                  arg, nrow(bad), where), call = call)
  }
  invisible(x)
}

check_column_names <- function(cn, arg, intercept, call) {
  empty <- is.na(cn) | !nzchar(cn)
  if (any(empty)) {
    abort(sprintf("`%s` must name every column or none: column %d has no name.",
                  arg, which(empty)[1L]), call = call)
  }
  dup <- duplicated(cn)
  if (any(dup)) {
    abort(sprintf("`%s` must have unique column names: \"%s\" is used more than once.",
                  arg, cn[dup][1L]), call = call)
  }
  if (intercept && "(Intercept)" %in% cn) {
    abort(sprintf(paste0("`%s` already has a column \"(Intercept)\": set",
                         " `intercept = FALSE` or drop that column."), arg),
          call = call)
  }
}

# Validation data of a matrix fit, in the layout of the training design.
validation_from_matrix <- function(validation, design, family, call) {
  if (!is.list(validation) || is.data.frame(validation) ||
      !all(c("x", "y") %in% names(validation)) || length(validation) != 2L) {
    abort(sprintf("`validation` must be a list(x = , y = ) of held-out data, not %s.",
                  describe(validation)), call = call)
  }
  vx <- validation$x
  check_design_matrix(vx, "validation$x", call = call)
  vx <- align_columns(vx, design$names, design$named, "validation$x", call = call)
  xt <- features_in_rows(vx, design$intercept)
  check_finite_entries(xt, "validation$x", call = call)
  xt@Dimnames <- list(NULL, NULL)
  resp <- check_response(validation$y, family, xt@Dim[2L], "validation$y",
                         "validation$x", call = call)
  list(xt = xt, y = resp$values)
}

# Validation data of a formula fit: a data frame with the response.
validation_from_frame <- function(validation, mt, xlevels, contrasts, design,
                                  family, call) {
  if (!is.data.frame(validation)) {
    abort(sprintf("`validation` must be a data frame for a formula fit, not %s.",
                  describe(validation)), call = call)
  }
  mf <- with_classed_errors(
    stats::model.frame(mt, validation, xlev = xlevels,
                       na.action = stats::na.omit),
    "validation", call)
  y <- stats::model.response(mf)
  xt <- with_classed_errors(
    Matrix::sparse.model.matrix(mt, mf, contrasts.arg = contrasts,
                                transpose = TRUE),
    "validation", call)
  xt <- align_rows_by_name(xt, design, "validation", call)
  resp <- check_response(y, family, xt@Dim[2L],
                         paste0("validation$", design$response),
                         "validation", call = call)
  check_finite_entries(xt, "validation", call = call)
  list(xt = xt, y = resp$values)
}

# Refuses new data that lack some of the model's features, naming them.
abort_missing_columns <- function(miss, arg, call) {
  abort(sprintf("`%s` lacks %d column%s of the model: %s%s.", arg,
                length(miss), if (length(miss) == 1L) "" else "s",
                paste0("\"", utils::head(miss, 5L), "\"", collapse = ", "),
                if (length(miss) > 5L) ", ..." else ""),
        class = "velmora_error_columns", call = call)
}

# `x` (samples in rows) with its columns in the order of the model's
# features: by name when both sides have names, by position otherwise.
align_columns <- function(x, names, named, arg, call, keep = NULL) {
  cn <- colnames(x)
  if (named && !is.null(cn)) {
    idx <- match(names, cn)
    if (anyNA(idx)) {
      abort_missing_columns(names[is.na(idx)], arg, call)
    }
  } else {
    if (ncol(x) != length(names)) {
      abort(sprintf(paste0("`%s` must have %d column%s, one per feature of the",
                           " model, not %d."), arg, length(names),
                    if (length(names) == 1L) "" else "s", ncol(x)),
            class = "velmora_error_columns", call = call)
    }
    idx <- seq_along(names)
  }
  if (!is.null(keep)) idx <- idx[keep]
  if (length(idx) == ncol(x) && all(idx == seq_along(idx))) return(x)
  x[, idx, drop = FALSE]
}

# A features-in-rows model matrix with the rows of the training design,
# found by name.
align_rows_by_name <- function(xt, design, arg, call) {
  want <- c(if (design$intercept) "(Intercept)", design$names)
  rn <- rownames(xt)
  if (!identical(rn, want)) {
    idx <- match(want, rn)
    if (anyNA(idx)) {
      abort_missing_columns(want[is.na(idx)], arg, call)
    }
    xt <- xt[idx, , drop = FALSE]
  }
  xt@Dimnames <- list(NULL, NULL)
  xt
}

# The checked settings of a fit, shared by both methods; checked before the
# data are touched.
fit_settings <- function(call, family = c("gaussian", "binomial", "poisson"),
                         alpha = 0.5, beta = 1, l1 = 1, l2 = 1,
                         passes = 10, validation = NULL, metric = "auto",
                         select = c("last", "best"), patience = NULL,
                         shuffle = FALSE, seed = NULL, verbose = FALSE,
                         ..., .select_given = !missing(select)) {
  dots <- dots_of(match.call(expand.dots = FALSE))
  if ("intercept" %in% names(dots)) {
    abort(paste0("`intercept` can't be set for a formula fit: the formula",
                 " decides (write `- 1` in it to leave the intercept out)."),
          class = "velmora_error_unknown_argument", call = call)
  }
  check_dots_empty(dots, "velmora",
                   c(names(formals(velmora.formula)),
                     setdiff(names(formals(velmora.default)), "...")),
                   call)
  select_given <- .select_given
  family <- check_family(family, call)
  params <- list(alpha = check_number(alpha, "alpha", 0, strict = TRUE, call),
                 beta = check_number(beta, "beta", 0, call = call),
                 l1 = check_number(l1, "l1", 0, call = call),
                 l2 = check_number(l2, "l2", 0, call = call))
  passes <- check_count(passes, "passes", 1, call = call)
  if (!is.null(patience)) {
    patience <- check_optional_count(patience, "patience", 1, call)
  }
  select <- if (select_given) {
    check_choice(select, "select", c("last", "best"), call)
  } else if (!is.null(patience)) "best" else "last"
  shuffle <- check_flag(shuffle, "shuffle", call)
  if (!is.null(seed)) {
    seed <- check_optional_count(seed, "seed", -.Machine$integer.max, call)
  }
  verbose <- check_flag(verbose, "verbose", call)
  metric <- resolve_metric(metric, family, call)
  if (is.null(validation)) {
    if (!is.null(patience)) {
      abort("`patience` needs validation data: give `validation`.",
            call = call)
    }
    if (select == "best") {
      abort("`select = \"best\"` needs validation data: give `validation`.",
            call = call)
    }
  }
  list(family = family, params = params, passes = passes,
       patience = patience, select = select, shuffle = shuffle, seed = seed,
       verbose = verbose, metric = metric, validation = validation)
}

# Trains on a checked design with checked settings and builds the object.
velmora_fit <- function(design, y, s, prepare_validation, call) {
  family <- s$family
  params <- s$params
  passes <- s$passes
  select <- s$select
  patience <- s$patience
  metric <- s$metric
  seed <- s$seed
  shuffle <- s$shuffle
  xt <- design$xt
  if (xt@Dim[1L] == 0L) {
    abort("`x` must have at least one column (feature) when `intercept = FALSE`.",
          call = call)
  }
  y_arg <- if (is.null(design$response)) "y" else design$response
  resp <- check_response(y, family, xt@Dim[2L], y_arg, call = call)
  val <- if (!is.null(s$validation)) {
    prepare_validation(s$validation, family)
  }

  order <- NULL
  if (shuffle) {
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
    order <- with_seed(seed, sample.int(xt@Dim[2L]))
  }
  run <- train_core(xt, resp$values, family, params, passes, val, metric,
                    select, patience, s$verbose, order, call)
  w <- run$weight
  coef_names <- c(if (design$intercept) "(Intercept)", design$names)
  names(w) <- coef_names
  bad <- !is.finite(w)
  if (any(bad)) {
    warn(sprintf(paste0("%d of %d weights are not finite after training: the",
                        " fit diverged. Use a smaller `alpha`, a larger `beta`",
                        " or `l2`, or scale the columns of `x`."),
                 sum(bad), length(w)), class = "velmora_warning_nonfinite",
         call = call)
  }
  structure(list(
    coefficients = w,
    family = family,
    params = params,
    passes = passes,
    passes_run = run$passes_run,
    passes_used = run$passes_used,
    best_pass = run$best_pass,
    history = run$history,
    metric = metric$name,
    maximize = metric$maximize,
    select = select,
    patience = patience,
    intercept = design$intercept,
    feature_names = design$names,
    named_features = design$named,
    levels = resp$levels,
    response_type = resp$type,
    nobs = xt@Dim[2L],
    nfeatures = length(design$names),
    n_empty_features = run$n_empty,
    shuffle = shuffle,
    seed = seed,
    permutation = order,
    call = call,
    terms = NULL,
    xlevels = NULL,
    contrasts = NULL,
    na.action = NULL
  ), class = "velmora")
}

# Runs `expr` with R's random-number generator seeded by `seed`, leaving the
# caller's generator state as it was.
with_seed <- function(seed, expr) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", old, envir = genv)
  } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(".Random.seed", envir = genv)
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expr
}
