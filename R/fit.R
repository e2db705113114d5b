# velmora() and its methods: the settings of a fit, the call of the
# training run on the design, and the model object with its weights.

#' Fit a GLM with FTRL-Proximal
#'
#' `alpha` is the FTRL learning rate (the per-coordinate step size), not the
#' elastic-net mixing parameter of glmnet: the L1 and L2 penalties are `l1`
#' and `l2`. `velmora()` fits a gaussian, binomial (logistic) or poisson
#' generalised linear model to a sparse or dense design by making `passes`
#' sweeps over the samples with FTRL-Proximal, and records a metric after
#' every pass on the training data and, when given, on validation data.
#'
#' The core visits the samples one at a time, in the same order in every
#' pass. An online learner is sensitive to that order: data sorted by class,
#' by time or by a covariate (as many packaged data sets are) give a poor
#' model when visited as stored, so by default (`shuffle = TRUE`) the
#' samples are visited in a random order drawn once from `seed` (1 unless
#' given; `seed = NULL` draws one from R's random-number generator). The
#' order is kept in the fit (`$seed`, `$permutation`); `shuffle = FALSE`
#' visits the samples as given, for data whose order matters. Training is
#' deterministic: the same data and settings give the same weights to the
#' bit, which is how `select = "best"` and `patience` return the weights of
#' the best pass exactly (by training again for that many passes).
#'
#' The intercept is a constant feature, "(Intercept)", that the core
#' penalises by `l1` and `l2` like any other feature. The weight of a feature
#' is the one computed at its last use during training, from the accumulators
#' as they stood before that sample's update.
#'
#' Features that have no stored entry in the training data keep weight 0
#' exactly and change no score. When they outnumber the stored values (many
#' declared features, few of them used), they are left out of the call to
#' the core, which changes no result: such features cost next to nothing.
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
#' @param hash_bits `NULL` (the default) for the design of
#'   [Matrix::sparse.model.matrix()], or a whole number from 1 to 30 to hash
#'   the terms of `formula` into 2^`hash_bits` buckets (the "hashing trick"):
#'   every (variable, level) key and every combination of levels in an
#'   interaction falls in a bucket, so no column per level is made, levels
#'   that training did not see predict, and the design has 2^`hash_bits`
#'   features after "(Intercept)" (named "bucket_1", "bucket_2", ...). Given
#'   as bits, as other online learners take it, so that the count of buckets
#'   is always a power of two. See [hash_keys()] for the hash and for the
#'   keys that drive a hashed model; `contrasts` can't be used with it.
#' @param hash_seed The seed of the hash, a whole number (only with
#'   `hash_bits`): another seed gives other buckets, and other collisions,
#'   to the same keys.
#' @param family `"gaussian"`, `"binomial"` or `"poisson"`, a family function
#'   ([binomial]) or a family object ([binomial()]) with its canonical link
#'   (identity, logit, log); or `"multinomial"` for a factor or character
#'   response with two or more classes, fitted as one binomial model per
#'   class against the rest and calibrated jointly (see
#'   [velmora_multinomial], whose object and
#'   metrics differ).
#' @param alpha The learning rate of FTRL-Proximal, a number > 0. Larger
#'   values learn faster and, too large, overshoot. The default, 0.1, gave
#'   fits better than the intercept-only model on held-out data on five
#'   real data sets where 0.5 gave two that were worse (bench/quality.R).
#' @param beta The smoothing of the per-coordinate learning rate, a
#'   number >= 0: the step of a feature is `alpha / (beta + sqrt(sum of its squared
#'   gradients))`.
#' @param l1 The L1 (lasso) penalty, a number >= 0. Larger values set more
#'   weights to exactly zero. The penalties act on the gradients summed over
#'   all the samples seen (a weight stays 0 while the size of its summed
#'   gradient is at most `l1`), so per sample they weigh less as the data
#'   grow: `l1 = 1` over 10,000 samples is a penalty of 1e-4 per sample and
#'   pass. [cv_velmora()] without `l1` chooses it from a path.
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
#'   [velmora_metrics()]. With `"auto"`, no `validation` and
#'   `verbose = FALSE`, nothing asks for a metric: none is computed, the
#'   core trains without evaluating each pass, and `history$train` is `NA`.
#' @param select Which weights to return: `"last"`, those after the last pass
#'   run, or `"best"`, those of the pass with the best validation metric.
#'   `"best"` needs `validation`. With `patience` and no `select`, `"best"`.
#' @param patience `NULL`, or a whole number k >= 1: stop after k passes
#'   without improvement of the validation metric. Needs `validation`.
#' @param shuffle `TRUE` (the default) trains on the samples in a random
#'   order, drawn once from `seed` and stored in the fit (`$permutation`);
#'   `FALSE` keeps the order given (a stream in time order, or to compare
#'   with another learner sample by sample).
#' @param seed A whole number, the seed of the shuffle (1 by default, so
#'   the same data give the same fit), or `NULL`: a seed drawn from R's
#'   random-number generator (see [set.seed()]) and stored in `$seed`, so
#'   every fit can be reproduced.
#' @param verbose `TRUE` prints one line per pass (the metrics) and shows
#'   the core's progress bar while it trains again for the best pass.
#' @param standardize `TRUE` (the default) trains on scaled features and
#'   returns the weights on the scale of the data, so [coef()][coef.velmora],
#'   [predict()][predict.velmora] and [tidy()][tidy.velmora] see the original
#'   features. FTRL's first steps move every weight by about `alpha` whatever
#'   the size of its feature, so without scaling a feature measured in
#'   thousands swamps the score (measured on five real data sets, default
#'   fits on unscaled data were often worse than the intercept-only model).
#'   The scaling is learnt from the training data: 0/1 indicator columns are
#'   left as they are (dividing a rare indicator by its small spread would
#'   act like raising its learning rate); columns with a stored entry in at
#'   least half of the samples are centred and divided by their standard
#'   deviation (centred only when there is an intercept to absorb the
#'   centres); the other columns are divided by the root mean square of
#'   their non-zero values, which keeps them sparse. A gaussian response is
#'   scaled too, as glmnet scales it: centred on its mean (when there is an
#'   intercept) and divided by its root mean square around it, so the model
#'   does not depend on the units of `y` (`velmora(x, 1000 * y)` predicts
#'   1000 times `velmora(x, y)`). The weights, predictions and metrics are in
#'   the units of `y`; the penalties `l1` and `l2` act on the scaled
#'   response, so they mean the same whatever its units. Validation data get
#'   the training centres and divisors.
#'   `FALSE` trains on the data as given.
#' @param calibrate For `family = "multinomial"`: `TRUE` (the default)
#'   calibrates the classes jointly (see [velmora_multinomial]), which costs
#'   about four more fits of the K classes on small data; `FALSE` predicts
#'   by the softmax of the K scores and makes no other fit. Other families
#'   ignore it.
#' @param ... For the formula method, the arguments of `velmora.default()`
#'   other than `x`, `y` and `intercept`. Anything else is refused.
#'
#' @return An object of class `"velmora"`, a plain list (no pointers: it
#'   survives [saveRDS()] and [readRDS()]) that holds no training data, with
#'   the fields:
#'   \describe{
#'   \item{`weights`}{the weights as a sparse vector (a `dsparseVector` of
#'     the Matrix package) with one element per coefficient, "(Intercept)"
#'     first when there is one, then the features in their order; only the
#'     non-zero weights are stored, so the fit is small however many
#'     features the data declare. [coef()][coef.velmora] gives them with
#'     their names.}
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
#'     before its own sample's update: out of sample in the first pass; `NA`
#'     when nothing asked for a metric, see `metric`) and `validation` (`NA`
#'     without validation data).}
#'   \item{`metric`}{the name of the metric; `maximize`: whether larger is
#'     better.}
#'   \item{`select`, `patience`, `standardize`}{as used.}
#'   \item{`deviance`}{a data frame with the rows `train` and `validation`
#'     (`NA` without validation data) and the columns `deviance` (the mean
#'     deviance of the returned weights), `null` (that of the intercept-only
#'     model, the training mean) and `dev_ratio` (`1 - deviance / null`,
#'     glmnet's %Dev). A fit worse than the intercept-only model warns with
#'     class `velmora_warning_null_model`.}
#'   \item{`intercept`}{whether the model has the "(Intercept)" feature.}
#'   \item{`feature_names`}{the names of the features without
#'     "(Intercept)", `NULL` when the data named none; `named_features`:
#'     whether they came from the data (`FALSE`: they are shown as "V1",
#'     "V2", ... and predictions match columns by position).}
#'   \item{`levels`}{for binomial, the two class labels (failure, event);
#'     `response_type`: `"numeric"`, `"logical"` or `"factor"`.}
#'   \item{`nobs`, `nfeatures`}{training samples and features (without the
#'     intercept); `n_empty_features`: features without any stored entry
#'     in the training data (their weight is 0).}
#'   \item{`shuffle`, `seed`, `permutation`}{the sample order: `permutation`
#'     is the order in which the training rows were visited (`NULL` when not
#'     shuffled).}
#'   \item{`call`}{the call.}
#'   \item{`hash`, `hash_stats`}{hashed fits only (`NULL` otherwise): the
#'     hashing of the formula (class `"velmora_hash"`, what prediction and
#'     [hash_keys()] need) and the figures of the training keys that
#'     [print()][print.velmora] shows: `buckets`, `keys`, `buckets_used`,
#'     `share_used` and `colliding_keys` (keys that share their bucket with
#'     another training key).}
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
#' # (every feature is a 0/1 indicator: a larger learning rate suits them)
#' fit <- velmora(class ~ ., data = mushroom[rows, ], family = "binomial",
#'                validation = mushroom[-rows, ], metric = "logloss",
#'                alpha = 0.5)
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
                            alpha = 0.1, beta = 1, l1 = 1, l2 = 1,
                            passes = 10, intercept = TRUE, validation = NULL,
                            metric = "auto", select = c("last", "best"),
                            patience = NULL, shuffle = TRUE, seed = 1,
                            verbose = FALSE, standardize = TRUE,
                            calibrate = TRUE, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velmora")
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "velmora",
                   names(formals(velmora.default)), call)
  if (missing(y)) {
    abort("`y` is missing: give the response, one value per row of `x`.",
          call = call)
  }
  intercept <- check_flag(intercept, "intercept", call)
  settings <- fit_settings(mget(setting_names), !missing(select), call,
                           seed_given = !missing(seed))
  design <- matrix_design(x, intercept, "x", call)
  if (design$nfeatures == 0L && !intercept) {
    abort("`x` must have at least one column (feature) when `intercept = FALSE`.",
          call = call)
  }
  velmora_fit(design, y, "y", settings, matrix_validation, call)
}

#' @rdname velmora
#' @export
velmora.formula <- function(formula, data, ..., subset, na.action,
                            contrasts = NULL, hash_bits = NULL,
                            hash_seed = 0) {
  call <- match.call()
  call[[1L]] <- as.name("velmora")
  if (missing(data)) {
    abort("`data` is missing: give the data frame that holds the variables of `formula`.",
          call = call)
  }
  check_formula_data(data, call)
  settings <- settings_from_dots(list(...), call)
  mc <- match.call(expand.dots = FALSE)
  if (is.null(hash_bits) && !missing(hash_seed)) {
    abort("`hash_seed` needs `hash_bits`: give the number of bits of the buckets too.",
          class = "velmora_error_hash", call = call)
  }
  design <- if (is.null(hash_bits)) {
    formula_design(model_frame(mc, parent.frame(), call), contrasts, call)
  } else {
    hashed_design_of_call(mc, formula, data, hash_bits, hash_seed, contrasts,
                          parent.frame(), call)
  }
  meta <- design[c("terms", "xlevels", "contrasts", "na.action", "hash",
                   "hash_stats")]
  y <- design$y
  response <- design$response
  # The design goes to the fit in a box, so that its model matrix can be
  # freed once the core's design is built from it.
  box <- new.env(parent = emptyenv())
  box$design <- design
  rm(design)
  formula_fit(velmora_fit(box, y, response, settings, frame_validation, call),
              meta)
}

# A fit on a formula's design with what prediction from a data frame needs.
formula_fit <- function(fit, design) {
  attr(design$terms, ".Environment") <- globalenv()
  fit$terms <- design$terms
  fit$xlevels <- design$xlevels
  fit$contrasts <- design$contrasts
  fit$na.action <- design$na.action
  fit$hash <- design$hash
  fit$hash_stats <- design$hash_stats
  fit
}

# The names of the arguments that reached `...` (unevaluated).
dots_of <- function(mc) {
  d <- mc$...
  if (is.null(d)) list() else as.list(d)
}

# ---- settings ------------------------------------------------------------------

# The arguments of velmora.default() that set up a fit (all but the data and
# the intercept). Their defaults are written in velmora.default() only.
setting_names <- c("family", "alpha", "beta", "l1", "l2", "passes",
                   "validation", "metric", "select", "patience", "shuffle",
                   "seed", "verbose", "standardize", "calibrate")

# The default of an argument of velmora.default().
velmora_default <- function(name) {
  eval(formals(velmora.default)[[name]], baseenv())
}

# The settings that a formula fit got through `...`, matched (by name, by
# partial name or by position) as velmora.default() matches its arguments
# after the data, with its defaults for those not given.
settings_from_dots <- function(dots, call) {
  mc <- match.call(velmora.default,
                   as.call(c(list(as.name("velmora"), x = NULL, y = NULL),
                             dots)),
                   expand.dots = FALSE)
  if ("intercept" %in% names(mc)) abort_formula_intercept(call)
  check_dots_empty(dots_of(mc), "velmora",
                   c(names(formals(velmora.formula)),
                     setdiff(names(formals(velmora.default)), "...")),
                   call)
  settings_of_args(as.list(mc)[intersect(setting_names, names(mc))], call)
}

# The settings of velmora() from the arguments `args` of a call (a named
# list), with velmora()'s defaults for the others.
settings_of_args <- function(args, call) {
  given <- intersect(setting_names, names(args))
  all <- lapply(stats::setNames(nm = setting_names), function(name) {
    if (name %in% given) args[[name]] else velmora_default(name)
  })
  fit_settings(all, "select" %in% given, call,
               seed_given = "seed" %in% given)
}

# alpha must be > 0; beta, l1 and l2 >= 0.
check_param <- function(x, name, arg = name, call = NULL) {
  check_number(x, arg, 0, strict = name == "alpha", call = call)
}

# list(alpha, beta, l1, l2), each checked.
check_params <- function(args, call) {
  lapply(stats::setNames(nm = c("alpha", "beta", "l1", "l2")), function(name) {
    check_param(args[[name]], name, call = call)
  })
}

# The checked settings of a fit from `args` (a list named by
# setting_names); checked before the data are touched.
fit_settings <- function(args, select_given, call, seed_given = TRUE) {
  family <- check_model_family(args$family, call)
  params <- check_params(args, call)
  passes <- check_count(args$passes, "passes", 1, call = call)
  patience <- args$patience
  if (!is.null(patience)) {
    patience <- check_optional_count(patience, "patience", 1, call)
  }
  select <- if (select_given) {
    check_choice(args$select, "select", c("last", "best"), call)
  } else if (!is.null(patience)) "best" else "last"
  shuffle <- check_flag(args$shuffle, "shuffle", call)
  seed <- args$seed
  if (!is.null(seed)) {
    seed <- check_optional_count(seed, "seed", -.Machine$integer.max, call)
    if (!shuffle && seed_given) {
      warn("`seed` is not used with `shuffle = FALSE`: the samples are visited in the order given. Set `shuffle = TRUE` to shuffle them.",
           class = "velmora_warning_seed", call = call)
    }
  }
  verbose <- check_flag(args$verbose, "verbose", call)
  standardize <- check_flag(args$standardize, "standardize", call)
  calibrate <- check_flag(args$calibrate, "calibrate", call)
  metric <- model_metric(args$metric, family, call)
  validation <- args$validation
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
  # Only validation data, the pass lines or a metric named by the caller ask
  # for a metric after every pass.
  recorded <- !is.null(validation) || verbose || !identical(args$metric, "auto")
  list(family = family, params = params, passes = passes,
       patience = patience, select = select, shuffle = shuffle,
       seed = if (shuffle) seed,
       verbose = verbose, standardize = standardize, calibrate = calibrate,
       metric = metric,
       recorded = recorded,
       validation = validation)
}

# ---- the fit -------------------------------------------------------------------

# Trains on a checked design with checked settings and builds the object:
# the one run of every family. `y_arg` names the response in messages;
# `validation_in` makes the validation data in the rows of the design. The
# family decides only the response and the core calls (one binomial run
# per class for "multinomial", see multinomial_run()).
velmora_fit <- function(design, y, y_arg, s, validation_in, call) {
  # A design in a box (an environment) is the fit's alone: its matrix is
  # dropped once the core's design is built.
  boxed <- is.environment(design)
  if (boxed) design <- take_design(design)
  family <- s$family
  multinomial <- family == "multinomial"
  nobs <- design_nobs(design)
  resp <- fit_response(y, family, nobs, y_arg, call)
  design <- leave_out_empty(design)
  design$levels <- resp$levels
  val <- if (!is.null(s$validation)) {
    fit_validation(s$validation, design, family, y_arg, resp$levels,
                   validation_in, call)
  }
  seed <- s$seed
  order <- NULL
  if (s$shuffle) {
    if (is.null(seed)) {
      # The drawn seed goes into the stored call, so that update() and a
      # call run again visit the samples in the same order.
      seed <- sample.int(.Machine$integer.max, 1L)
      call$seed <- seed
    }
    order <- with_seed(seed, sample.int(nobs))
  }
  # The core's design in one copy of the data: the samples in their visiting
  # order, the intercept row, and the scaling learnt in that order (so that a
  # shuffled fit is the fit of its rows in that order).
  core <- build_core(core_source(design), design$intercept, order,
                     s$standardize, call = call)
  if (boxed) design$xt <- NULL
  scaling <- core$scaling
  y_core <- if (is.null(order)) resp$values else resp$values[order]
  if (!is.null(val) && !is.null(scaling)) {
    val$xt <- build_core(design_source(val$xt, FALSE, FALSE),
                         design$intercept, scaling = scaling)$xt
  }
  metric <- if (s$recorded) s$metric
  if (multinomial) {
    run <- multinomial_run(core$xt, y_core, s$params, s$passes, val, metric,
                           s$select, s$patience, s$verbose, call)
    weights_of <- function(w) fitted_weights(w, 1, scaling, design)
    weights <- lapply(run$weights, weights_of)
    names(weights) <- resp$levels
    if (warn_nonfinite(weights, call) == 0L && s$calibrate) {
      run$calibration <- multinomial_calibration(
        core$xt, y_core, s$params, run$passes_used,
        if (is.null(seed)) 1L else seed, call, weights_of, design$intercept)
    }
    return(new_velmora(weights, family, s, run, design, resp, nobs, seed,
                       order, call))
  }
  ry <- response_scaling(y_core, family, s$standardize, design$intercept)
  run <- train_core(core$xt, y_core, family, s$params, s$passes, val, metric,
                    s$select, s$patience, s$verbose, call, ry)
  if (!is.null(val) && all(is.na(run$history$validation))) {
    warn_validation_missing(s$metric, call)
  }
  weights <- fitted_weights(run$weight, ry$scale, scaling, design, ry$centre)
  bad <- warn_nonfinite(list(weights), call)
  deviance <- null_deviances(run$weight, ry, core$xt, y_core, val, family)
  if (bad == 0L) {
    warn_null_model(deviance, call, s$shuffle, resp$values, y_arg,
                    design$nfeatures > design$n_empty)
  }
  new_velmora(weights, family, s, run, design, resp, nobs, seed, order, call,
              deviance = deviance)
}

# The design in `box`, taken out of it (the box no longer holds it).
take_design <- function(box) {
  design <- box$design
  rm("design", envir = box)
  design
}

# The source of the core's design of `design` (see design_source()).
core_source <- function(design) {
  if (is.null(design$xt)) design$src else design_source(design$xt, FALSE, FALSE)
}

# The checked training response of a family.
fit_response <- function(y, family, nobs, y_arg, call) {
  resp <- check_response(y, family, nobs, y_arg, call = call)
  if (family == "multinomial") resp <- multinomial_response(y, y_arg, call = call)
  resp
}

# The validation data in the rows of the design, the response checked
# against the training labels.
fit_validation <- function(validation, design, family, y_arg, levels,
                           validation_in, call) {
  v <- validation_in(validation, design, family, call)
  if (family == "multinomial") {
    v$y <- multinomial_response(v$y, if (y_arg == "y") "validation$y"
                                else paste0("validation$", y_arg),
                                levels, call)$values
  }
  v
}

# Warns when weights (a list of sparse vectors, one per class) are not all
# finite; returns their number.
warn_nonfinite <- function(weights, call) {
  bad <- sum(vapply(weights, function(w) sum(!is.finite(w@x)), integer(1)))
  if (bad > 0L) {
    warn(sprintf("%d of %s weights are not finite after training: the fit diverged. %s",
                 bad, format(weights[[1L]]@length * length(weights),
                             scientific = FALSE),
                 diverged_remedy),
         class = "velmora_warning_nonfinite", call = call)
  }
  bad
}

# Warns that the validation metric is missing at every pass, with its cause
# where it is known: the AUC has no value on data of one class.
warn_validation_missing <- function(metric, call) {
  text <- if (!isTRUE(metric$builtin)) {
    sprintf("The validation metric \"%s\" returned NA at every pass: no pass can be chosen by it. Check that the metric gives a number for the validation data.",
            metric$name)
  } else if (metric$name == "auc") {
    "The validation auc is missing at every pass: the validation data hold one class only, for which the AUC has no value. No pass can be chosen by it."
  } else {
    sprintf("The validation %s is missing at every pass: no pass can be chosen by it.",
            metric$name)
  }
  warn(text, class = "velmora_warning_validation", call = call)
}

# The fit object of every family, its fields in one order. A multinomial fit
# (`weights` a list of one sparse vector per class) adds the per-class
# history after `history` and has no `deviance`.
new_velmora <- function(weights, family, s, run, design, resp, nobs, seed,
                        order, call, deviance = NULL) {
  multinomial <- family == "multinomial"
  structure(c(
    list(
      weights = weights,
      family = family,
      params = s$params,
      passes = s$passes,
      passes_run = run$passes_run,
      passes_used = run$passes_used,
      best_pass = run$best_pass,
      history = run$history
    ),
    if (multinomial) {
      list(class_history = run$class_history, calibration = run$calibration)
    },
    list(
      metric = s$metric$name,
      maximize = s$metric$maximize,
      select = s$select,
      patience = s$patience,
      standardize = s$standardize
    ),
    if (!multinomial) list(deviance = deviance),
    list(
      intercept = design$intercept,
      feature_names = design$names,
      named_features = !is.null(design$names),
      levels = resp$levels,
      response_type = resp$type,
      nobs = nobs,
      nfeatures = design$nfeatures,
      n_empty_features = design$n_empty,
      shuffle = s$shuffle,
      seed = seed,
      permutation = order,
      call = call,
      terms = NULL,
      xlevels = NULL,
      contrasts = NULL,
      na.action = NULL
    )
  ), class = c(if (multinomial) "velmora_multinomial", "velmora"))
}

# The scaling of a gaussian response when the fit is standardized, as glmnet
# scales it: the core learns (y - centre) / scale, so that the model does
# not depend on the units of y (FTRL's first steps move every weight by
# about `alpha`, which is small against a response in thousands and large
# against one in thousandths), and the weights are put back in the units of
# y. The centre, with an intercept, is the mean (the intercept is penalised
# like any feature, so starting it at the mean serves the penalty path); the
# scale the root mean square around it. Other families, and unstandardized
# fits, keep centre 0 and scale 1 (no arithmetic changes).
response_scaling <- function(y, family, standardize, intercept) {
  if (!(standardize && family == "gaussian")) {
    return(list(centre = 0, scale = 1))
  }
  centre <- if (intercept) mean(y) else 0
  scale <- sqrt(mean((y - centre)^2))
  if (!is.finite(scale) || scale <= 0) scale <- 1
  list(centre = centre, scale = scale)
}

# A response in the units the core learns, and predictions of the core in
# the units of the response. The units of every family but a standardized
# gaussian are the response's own: then the values are returned as they are.
to_core_units <- function(y, ry) {
  if (is.double(y) && ry$centre == 0 && ry$scale == 1) return(y)
  (y - ry$centre) / ry$scale
}
from_core_units <- function(p, ry) {
  if (is.double(p) && ry$centre == 0 && ry$scale == 1) return(p)
  p * ry$scale + ry$centre
}

# The mean deviance of the returned weights and of the intercept-only model
# (the training mean) on the training data and, when given, the validation
# data: a data frame with rows "train" and "validation", the columns
# deviance, null and dev_ratio (glmnet's %Dev, 1 - deviance / null). The
# scores come from the core's own design (`w` the weights learnt on it,
# `ry` the scaling of the response), `y` the responses in the order the core
# visited them: no other copy of the data. Means to rounding (see
# mean_by_blocks()).
null_deviances <- function(w, ry, xt, y, val, family) {
  dev <- metric_fun(family)
  mu0 <- mean(y)
  finite <- all(is.finite(w))
  one <- function(xt, y) {
    binary <- family == "binomial" && !any(y > 0 & y < 1)
    model <- if (finite) {
      p <- from_core_units(keep_rng_state(native_predict(xt, w, family)), ry)
      if (binary) binary_deviance_by_blocks(p, y)
      else mean_by_blocks(dev, p, y)
    } else NA_real_
    c(model, null_deviance(family, dev, mu0, y, binary))
  }
  d <- rbind(train = one(xt, y),
             validation = if (is.null(val) || length(val$y) == 0L) {
               c(NA_real_, NA_real_)
             } else one(val$xt, val$y))
  data.frame(deviance = d[, 1L], null = d[, 2L],
             dev_ratio = 1 - d[, 1L] / d[, 2L],
             row.names = c("train", "validation"))
}

# The mean deviance of the single prediction `mu0` for every sample of `y`.
# For 0/1 responses of the binomial family, from the share of events (the
# deviance of a sample takes one of two values); otherwise the metric
# recycles the prediction. Equal to the mean over the samples to rounding.
null_deviance <- function(family, dev, mu0, y,
                          binary = family == "binomial" &&
                            !any(y > 0 & y < 1)) {
  if (binary && !is.na(mu0)) {
    p <- clamp_prob(mu0)
    share <- mean(y)
    return(-2 * (share * log(p) + (1 - share) * log1p(-p)))
  }
  mean_by_blocks(dev, mu0, y)
}

# A metric that is a mean over the samples (the deviances of the families),
# computed over blocks of samples so that its temporary vectors stay small
# whatever the data's size; equal to the metric over all samples at once to
# rounding. `p` is one prediction per sample, or one for all.
mean_by_blocks <- function(metric, p, y, size = 65536L) {
  n <- length(y)
  if (n <= size) return(metric(p, y))
  starts <- seq.int(1L, n, by = size)
  total <- 0
  for (from in starts) {
    to <- min(from + size - 1L, n)
    part <- if (length(p) == 1L) p else p[from:to]
    total <- total + metric(part, y[from:to]) * (to - from + 1L)
  }
  total / n
}

# mean_by_blocks() of the binomial deviance for responses of 0 and 1 (none
# in between), with fewer vectors per block: a sample adds log(p) when its
# response is 1 and log1p(-p) when it is 0, which is what
# y * log(p) + (1 - y) * log1p(-p) adds (the other product is a zero, and
# p is clamped away from 0 and 1), so the mean is the same to the bit.
# Predictions already within the clamp's bounds are not clamped.
binary_deviance_by_blocks <- function(p, y, size = 65536L) {
  mean_by_blocks(binary_deviance, p, y, size)
}

binary_deviance <- function(p, y) {
  inside <- length(p) && isTRUE(min(p) >= prob_eps && max(p) <= 1 - prob_eps)
  q <- if (inside) p else clamp_prob(p)
  u <- log1p(-q)
  one <- which(y == 1)
  u[one] <- log(q[one])
  2 * -mean(u)
}

# The mean deviance function of a family.
metric_fun <- function(family) {
  switch(family, gaussian = metric_deviance_gaussian,
         binomial = metric_deviance_binomial,
         poisson = metric_deviance_poisson)
}

# Warns when the returned model is worse than the intercept-only model on
# the training or the validation data, with its likely causes: a response
# `y` (named `y_arg`) of one value, which the intercept-only model fits
# exactly, or else the settings. A model without features that have
# entries (`features` FALSE) is the intercept-only model: no warning.
warn_null_model <- function(deviance, call, shuffle = TRUE, y = NULL,
                            y_arg = "y", features = TRUE) {
  if (!features) return(invisible())
  worse <- !is.na(deviance$deviance) & deviance$null > 0 &
    deviance$deviance > deviance$null
  if (!any(worse)) return(invisible())
  where <- c("training", "validation")[worse]
  d <- deviance[worse, , drop = FALSE][1L, ]
  if (length(y) && all(y == y[1L])) {
    warn(sprintf("`%s` has one value, %s: the intercept-only model fits it exactly, and the fit is worse on the %s data (mean deviance %s). Give a response with more than one value.",
                 y_arg, format(y[1L]), paste(where, collapse = " and "),
                 format(signif(d$deviance, 4))),
         class = "velmora_warning_null_model", call = call)
    return(invisible())
  }
  # Samples visited in a stored order (sorted by class or time) are a cause
  # only when they were not shuffled.
  text <- if (shuffle) {
    "The fit is worse than the intercept-only model on the %s data (mean deviance %s against %s). Likely causes: unscaled features (`standardize = FALSE`) or too large an `alpha`. Use `standardize = TRUE`, a smaller `alpha` or more passes, or choose the settings with `cv_velmora()`."
  } else {
    "The fit is worse than the intercept-only model on the %s data (mean deviance %s against %s). Likely causes: samples in a sorted order (`shuffle = FALSE`), unscaled features (`standardize = FALSE`) or too large an `alpha`. Use `shuffle = TRUE`, `standardize = TRUE`, a smaller `alpha` or more passes, or choose the settings with `cv_velmora()`."
  }
  warn(sprintf(text, paste(where, collapse = " and "),
               format(signif(d$deviance, 4)), format(signif(d$null, 4))),
       class = "velmora_warning_null_model", call = call)
}

# The weights that the core returned for the rows of `design`, as a sparse
# vector over all the coefficients (the intercept first when there is one),
# holding the non-zero ones (and those that are not numbers).
sparse_weights <- function(w, design) {
  nz <- which(w != 0 | is.na(w))
  sparse_at(nz, w[nz], design)
}

# The sparse weights of the core's weights `w` (learnt on the scaled
# design and response): sparse_weights() of unscale_weights() of
# `w * factor`, computed only where `w` is not 0 and at the intercept. A
# weight of 0 stays 0 and adds 0 to the intercept's shift (a divisor is
# neither 0 nor a missing number, a centre is finite; otherwise the whole
# vector is unscaled), so the numbers are the same to the bit, without
# vectors of one value per feature beyond the lookup of the non-zero ones.
fitted_weights <- function(w, factor, scaling, design, offset = 0) {
  intercept <- design$intercept
  exact <- is.null(scaling) || (!anyNA(scaling$scale) &&
                                  !any(scaling$scale == 0) &&
                                  is.finite(sum(scaling$centre)))
  if (!exact) {
    return(sparse_weights(unscale_weights(w * factor, scaling, intercept,
                                          offset), design))
  }
  at <- if (anyNA(w)) which(w != 0 | is.na(w)) else which(w != 0)
  if (intercept && !(length(at) && at[1L] == 1L)) at <- c(1L, at)
  v <- w[at] * factor
  if (!is.null(scaling)) {
    out <- v / scaling$scale[at]
    if (intercept) {
      centre <- scaling$centre[at]
      centred <- which(centre != 0)
      out[1L] <- v[1L] - sum(centre[centred] * out[centred]) + offset
    }
    v <- out
  } else if (intercept) {
    v[1L] <- v[1L] + offset
  }
  nz <- which(v != 0 | is.na(v))
  sparse_at(at[nz], v[nz], design)
}

# The weights `x` at the positions `at` (increasing, of the core's
# weights) of the rows of `design`, as a sparse vector over all the
# coefficients.
sparse_at <- function(at, x, design) {
  if (!is.null(design$rows)) {
    at <- c(if (design$intercept) 1L, design$rows + design$intercept)[at]
  }
  v <- new("dsparseVector")
  v@length <- as.double(design$nfeatures) + design$intercept
  v@i <- as.integer(at)
  v@x <- x
  v
}

# ---- what the object holds -------------------------------------------------------

# The number of non-zero weights of a fit (those that are not numbers count).
n_nonzero <- function(fit) {
  if (is.list(fit$weights)) return(sum(class_nonzero(fit)))
  length(fit$weights@x)
}

# The names of the features of a fit: those of the data or, when the data
# named none, "V1", "V2", ... ("bucket_1", ... for a hashed fit; made here:
# the fit does not store them).
feature_names <- function(fit, at = seq_len(fit$nfeatures)) {
  if (fit$named_features) return(fit$feature_names[at])
  sprintf(if (is.null(fit$hash)) "V%d" else "bucket_%d", at)
}

# The names of the coefficients at positions `at` (of the weights vector).
coef_names <- function(fit, at = seq_len(fit$weights@length)) {
  if (!fit$intercept) return(feature_names(fit, at))
  out <- character(length(at))
  out[at == 1L] <- "(Intercept)"
  out[at != 1L] <- feature_names(fit, at[at != 1L] - 1L)
  out
}

# The weights of a fit as a numeric vector, one per coefficient.
dense_weights <- function(fit) dense_vector(fit$weights)

# The same, named.
weight_vector <- function(fit) {
  w <- dense_weights(fit)
  names(w) <- coef_names(fit)
  w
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
