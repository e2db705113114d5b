# The run of a cross-validation: the folds, one training-with-validation run
# of the core per fold and grid row (through future.apply when it is
# installed), the cross-validated metric of every pass and the choice of the
# number of passes and of the grid row.

# The fold of every sample, 1..K: from `foldid`, or drawn from `seed`.
cv_folds <- function(n, nfolds, foldid, seed, call) {
  if (!is.null(foldid)) {
    ok <- (is.numeric(foldid) || is.factor(foldid)) && is.null(dim(foldid))
    if (ok && anyNA(foldid)) {
      abort(sprintf("`foldid` can't contain missing values (%d found, first at position %d): give the fold of every sample.",
                    sum(is.na(foldid)), which(is.na(foldid))[1L]),
            call = call)
    }
    if (ok && is.numeric(foldid)) {
      ok <- all(is.finite(foldid)) && all(foldid == trunc(foldid))
    }
    if (!ok || anyNA(foldid)) {
      abort(sprintf("`foldid` must be a vector of whole numbers (or a factor) giving the fold of every sample, not %s.",
                    describe(foldid)), call = call)
    }
    if (length(foldid) != n) {
      abort(sprintf("`foldid` must have one value per sample: %s for %s.",
                    sprintf(ngettext(length(foldid), "%d value", "%d values"),
                            length(foldid)),
                    sprintf(ngettext(n, "%d sample", "%d samples"), n)),
            call = call)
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

# ---- the jobs ----------------------------------------------------------------

# Runs every fold x grid row job and returns what the object is made of.
cv_run <- function(xt, y, opts, nfolds, foldid, metric, grid, seed, call) {
  family <- opts$family
  metric <- model_metric(metric, family, call = call)
  n <- xt@Dim[2L]
  if (!is.null(seed)) {
    seed <- check_count(seed, "seed", -.Machine$integer.max, call = call)
  } else if (is.null(foldid) || opts$shuffle) {
    seed <- sample.int(.Machine$integer.max, 1L)
  }
  grid <- cv_grid(grid, opts$params, opts$given, call)
  folds <- cv_folds(n, nfolds, foldid, seed, call)
  foldid <- if (family == "multinomial" && is.null(foldid)) {
    stratified_folds(folds, y, seed)
  } else folds
  nfolds <- max(foldid)
  # The sample order of velmora(shuffle = TRUE, seed = seed): each fold's
  # training samples are visited in the order they have in it.
  order <- if (opts$shuffle) with_seed(seed, sample.int(n))
  jobs <- cv_jobs(nfolds, nrow(grid))
  out <- cv_apply(jobs, if (family == "multinomial") multinomial_cv_job
                  else cv_job, xt = xt, y = y, foldid = foldid,
                  order = order, family = family, grid = grid,
                  passes = opts$passes, metric = metric,
                  context = list(call = call),
                  ship = if (!metric$builtin) metric$fun)
  passes <- opts$passes
  cvraw <- array(NA_real_, c(passes, nfolds, nrow(grid)),
                 dimnames = list(pass = NULL, fold = NULL, row = NULL))
  diverged <- logical(nrow(grid))
  for (j in seq_along(jobs)) {
    cvraw[, jobs[[j]]$fold, jobs[[j]]$row] <- out[[j]]$validation
    if (out[[j]]$diverged) diverged[jobs[[j]]$row] <- TRUE
  }
  if (any(diverged)) {
    warn(sprintf("Training diverged in some folds of %d of %s (%s %s): their metric is NA there. %s",
                 sum(diverged),
                 sprintf(ngettext(nrow(grid), "%d setting", "%d settings"),
                         nrow(grid)),
                 ngettext(sum(diverged), "grid row", "grid rows"),
                 paste(which(diverged), collapse = ", "), diverged_remedy),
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
    abort(sprintf("Cross-validation gave no %s value on any fold: every setting diverged or the metric was missing on every fold.",
                  metric$name),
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
# FALSE forces the plain lapply(). `ship`: NULL or a function of the caller
# (the metric) whose globals, the variables and helper functions it uses,
# the workers need too.
cv_apply <- function(jobs, fun, ..., ship = NULL) {
  if (isTRUE(getOption("Velmora.cv_future", TRUE)) &&
      requireNamespace("future.apply", quietly = TRUE)) {
    shipped <- function_globals(ship)
    # The jobs draw no random numbers, but the core opens R's random-number
    # scope, which creates `.Random.seed` in a fresh worker: hence no check.
    future.apply::future_lapply(jobs, fun, ...,
                                future.globals = shipped$globals,
                                future.packages = unique(c("Velmora",
                                                           shipped$packages)),
                                future.seed = NULL)
  } else {
    lapply(jobs, fun, ...)
  }
}

# The globals of function `f` (found by the future package, helper
# functions searched in turn) and the packages they come from, so that a
# worker of another R process can call `f` as this session does. Those of
# the functions of `...` are sent with them, but the variables that their
# environment holds (the global environment, say) are not.
function_globals <- function(f) {
  if (!is.function(f) || is.null(environment(f))) {
    return(list(globals = list(), packages = NULL))
  }
  env <- new.env(parent = environment(f))
  env$.velmora_metric <- f
  gp <- future::getGlobalsAndPackages(
    quote(.velmora_metric(predicted, actual)), envir = env,
    globals = TRUE)
  g <- gp$globals
  keep <- setdiff(names(g), c(".velmora_metric", "predicted", "actual"))
  list(globals = as.list(g)[keep], packages = gp$packages)
}

# The samples of a job: `train`, those of the other folds in the order in
# which velmora(shuffle = TRUE, seed = seed) visits them, and `test`, those
# of its fold; and `params`, the settings of its grid row.
job_fold <- function(job, foldid, order, grid) {
  idx <- if (is.null(order)) seq_along(foldid) else order
  r <- job$row
  list(train = idx[foldid[idx] != job$fold], test = which(foldid == job$fold),
       params = list(alpha = grid$alpha[r], beta = grid$beta[r],
                     l1 = grid$l1[r], l2 = grid$l2[r]))
}

# One fold of one grid row: trains on the other folds with the fold held
# out as validation data, in one call of the core. Returns the validation
# metric after every pass (NA where training diverged). `context` holds the
# call for error messages in a list: do.call() would evaluate a bare call.
cv_job <- function(job, xt, y, foldid, order, family, grid, passes, metric,
                   context) {
  fold <- job_fold(job, foldid, order, grid)
  train <- fold$train
  test <- fold$test
  params <- fold$params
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
  evaluate <- pass_evaluator(
    function(predicted, actual, pass) 0,
    function(predicted, actual, pass) {
      values[pass] <<- metric_value(metric, predicted, actual, pass,
                                    "held-out")
    })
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
