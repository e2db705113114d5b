# The joint calibration of a multinomial fit: a small multinomial logistic
# model over the K one-vs-rest scores (K + 1 coefficients per class, the
# intercept first), learnt from cross-fitted scores, so that the classes'
# probabilities are fitted together although each class's weights come from
# its own binomial fit against the rest.

# The folds of the cross-fitted scores, the ridge of the calibration and
# the share of each class's scores held at either end (see
# multinomial_calibration()), chosen on the sets of
# bench/quality-multinomial.R.
calibration_folds <- 5L
calibration_ridge <- 1e-2
calibration_clip <- 0.01

# The ridges among which inner folds of the cross-fitted scores choose the
# calibrator's, largest first (each fit starts from the previous one); the
# inner folds, the samples they hold at most (a share of larger data: the
# choice matters less the more samples there are) and the tolerance of
# their fits: the choice needs the ranking of a few candidates, and its
# Newton steps are most of a fit's time on data with tens of columns
# (bench/quality-multinomial.R).
calibration_ridges <- 10^(0:-5)
calibration_inner_folds <- 5L
calibration_choice_samples <- 10000
calibration_choice_tol <- 1e-6

# The largest Hessian (in the products of its sums, see hessian_size())
# for which the calibrator takes the columns and chooses its ridge and
# inputs by inner folds: past it (many samples and many classes, as 20,000
# samples of 26 classes), the choice's Newton fits would cost more than
# the one-vs-rest fits, and the calibrator is that of the scores alone
# with the ridge calibration_ridge.
calibration_choice_size <- 3e8

# The products of the sums of the calibrator's Hessian for n samples, d
# inputs and K classes: d^2 per sample for each of its K (K + 1) / 2 blocks.
hessian_size <- function(n, d, K) n * d^2 * K * (K + 1) / 2

# What the calibrator of n samples, K classes and p columns of the design
# takes: the columns where its model has at most calibration_max_inputs
# coefficients per class and a Hessian of at most calibration_choice_size,
# and the choice of its ridge and inputs where its Hessian (with the
# columns or without) is that small.
calibration_plan <- function(n, K, p) {
  columns <- p > 0 && 1 + K + p <= calibration_max_inputs &&
    hessian_size(n, 1 + K + p, K) <= calibration_choice_size
  list(columns = columns,
       choose = hessian_size(n, 1 + K + if (columns) p else 0, K) <=
         calibration_choice_size)
}

# The steps of the chord method (see calibrate_multinomial()) after which
# its Hessian is computed again.
calibration_chord_steps <- 5L

# The calibrator also takes the design's columns, standardised, where the
# model has at most this many coefficients per class (the intercept, the K
# scores and the columns): with few columns, the one-vs-rest scores miss
# what a jointly fitted multinomial model sees, and the Newton steps stay
# cheap (bench/quality-multinomial.R).
calibration_max_inputs <- 64L

# The held-out scores the calibrator needs at most: past them, more folds
# add cost (four fifths of a fit each) and little to K (K + 1) coefficients.
calibration_samples <- 50000

# The number of folds, of `nf` folds of `n` samples, whose held-out samples
# are scored: all of them up to `calibration_samples` samples, else the
# fewest that hold that many (one fold of large data).
calibration_scored_folds <- function(n, nf) {
  as.integer(min(nf, max(1, ceiling(calibration_samples / (n / nf)))))
}

# The calibration of the one-vs-rest fits of a multinomial fit on the core's
# design `xt` (features in rows, samples in visiting order) with the classes
# `y` (a factor): the samples of each fold (stratified by class, drawn from
# `seed`) are scored by K fits of `passes` passes that did not see them, and
# the calibrator is learnt from those scores (every fold's, or those of the
# first folds of large data, see calibration_scored_folds()), with the
# design's columns where it has few (see calibration_max_inputs), and its
# ridge chosen by inner folds of those samples. `weights_of` turns a vector
# over the rows of `xt` into a weight vector of the fit (its units and
# features); the columns' coefficients are kept as such weights, one per
# class (`direct`). NULL when a fold's training diverged: the fit then
# predicts by the softmax of its scores.
multinomial_calibration <- function(xt, y, params, passes, seed, call,
                                    weights_of = NULL, intercept = TRUE) {
  n <- length(y)
  K <- nlevels(y)
  nf <- min(calibration_folds, n)
  folds <- stratified_folds(rep_len(seq_len(nf), n), y, seed)
  scored <- seq_len(calibration_scored_folds(n, nf))
  out <- if (K * length(scored) * (length(xt@x) + n) <=
             multinomial_stack_entries) {
    tryCatch(
      calibration_stacked(scored, xt, as.integer(y), K, folds, params,
                          passes, call),
      velmora_error_diverged = function(e) NULL)
  }
  if (is.null(out)) {
    out <- cv_apply(scored, calibration_job, xt = xt,
                    codes = as.integer(y), K = K, folds = folds,
                    params = params, passes = passes,
                    labels = sprintf("calibration fold %d", scored),
                    context = list(call = call))
  }
  scores <- matrix(NA_real_, n, K)
  for (f in scored) {
    if (is.null(out[[f]])) return(NULL)
    scores[folds == f, ] <- out[[f]]
  }
  keep <- folds <= length(scored)
  scores <- scores[keep, , drop = FALSE]
  y <- y[keep]
  if (!all(is.finite(scores))) return(NULL)
  # Each class's scores are held between their 1% and 99% quantiles, in
  # the calibration and in prediction: through the other classes'
  # coefficients one extreme score (a sample far outside the data, scored
  # -30 against a class) would otherwise swing every probability, and on
  # real data a few such samples made most of the held-out log loss.
  lower <- apply(scores, 2L, stats::quantile, calibration_clip, type = 1L,
                 names = FALSE)
  upper <- apply(scores, 2L, stats::quantile, 1 - calibration_clip,
                 type = 1L, names = FALSE)
  held <- hold_scores(scores, lower, upper)
  m <- length(y)
  plan <- calibration_plan(m, K, nrow(xt) - intercept)
  cols <- if (!is.null(weights_of) && plan$columns) {
    calibration_columns(xt, keep, intercept)
  }
  choice <- if (plan$choose) {
    # (of more samples than calibration_choice_samples, the inner folds of
    # a stratified share of them)
    shares <- min(m, max(calibration_inner_folds,
                         ceiling(calibration_inner_folds * m /
                                   calibration_choice_samples)))
    inner <- stratified_folds(rep_len(seq_len(shares), m), y, seed)
    use <- inner <= calibration_inner_folds
    ch <- choose_calibration(held[use, , drop = FALSE], y[use], inner[use],
                             if (!is.null(cols)) cols$z[use, , drop = FALSE])
    # The ridge is on the mean of the log-likelihood: the one chosen on a
    # share of the samples, for the same weight against their sum, is that
    # share of it.
    ch$ridge <- ch$ridge * sum(use) / m
    ch
  } else list(ridge = calibration_ridge, scores = TRUE)
  cal <- calibrate_multinomial(held, y, choice$ridge, columns = cols$z,
                               use_scores = choice$scores)
  cal$lower <- lower
  cal$upper <- upper
  if (!is.null(cols)) {
    # The columns' part in the fit's units: C (x - m) / sd is x C / sd with
    # the intercepts moved by -m C / sd.
    C <- cal$columns
    cal$coefficients[1L, ] <- cal$coefficients[1L, ] -
      colSums(C * (cols$centre / cols$scale))
    cal$direct <- lapply(seq_len(K), function(j) {
      w <- double(nrow(xt))
      w[cols$rows] <- C[, j] / cols$scale
      weights_of(w)
    })
    names(cal$direct) <- levels(y)
  }
  cal$columns <- NULL
  cal$folds <- nf
  cal$scored_folds <- length(scored)
  cal
}

# The design's columns of the samples `keep` for the calibrator, as an
# n x p matrix standardised to mean 0 and standard deviation 1, with their
# rows of `xt`, centres and scales (NULL where none varies). Columns that
# do not vary are left out.
calibration_columns <- function(xt, keep, intercept) {
  rows <- seq_len(nrow(xt))
  if (intercept) rows <- rows[-1L]
  x <- as.matrix(Matrix::t(xt[rows, keep, drop = FALSE]))
  centre <- colMeans(x)
  scale <- sqrt(colMeans(x^2) - centre^2)
  ok <- is.finite(scale) & scale > 1e-8 * pmax(1, abs(centre))
  if (!any(ok)) return(NULL)
  x <- x[, ok, drop = FALSE]
  list(z = sweep(sweep(x, 2L, centre[ok]), 2L, scale[ok], `/`),
       rows = rows[ok], centre = centre[ok], scale = scale[ok])
}

# The calibrator's ridge, of calibration_ridges, and its inputs: the scores
# with the columns where there are columns, or the columns alone (whose
# model then does not use the scores); the pair whose calibrators, each
# learnt on all but one of the inner folds `folds`, give the lowest log
# loss on the samples of the fold left out. `held`: the held scores;
# `columns`: the standardised columns or NULL. Returns list(ridge, scores).
choose_calibration <- function(held, y, folds, columns = NULL) {
  modes <- if (is.null(columns)) TRUE else c(TRUE, FALSE)
  loss <- matrix(0, length(calibration_ridges), length(modes))
  for (f in unique(folds)) {
    tr <- folds != f
    te <- which(!tr)
    for (m in seq_along(modes)) {
      start <- NULL
      chord <- TRUE
      for (r in seq_along(calibration_ridges)) {
        fit <- calibrate_multinomial(
          held[tr, , drop = FALSE], y[tr], calibration_ridges[r],
          columns = columns[tr, , drop = FALSE], start = start,
          use_scores = modes[m], tol = calibration_choice_tol, chord = chord)
        start <- fit$all
        chord <- fit$chord
        p <- calibration_softmax(calibration_inputs(
          held[te, , drop = FALSE], columns[te, , drop = FALSE],
          modes[m]) %*% fit$all)
        loss[r, m] <- loss[r, m] -
          sum(log(clamp_prob(p[cbind(seq_along(te), as.integer(y[te]))])))
      }
    }
  }
  at <- which(loss == min(loss), arr.ind = TRUE)[1L, ]
  list(ridge = calibration_ridges[at[[1L]]], scores = modes[at[[2L]]])
}

# The inputs of the calibrator's model: the intercept, the scores (unless
# not `use_scores`) and the columns.
calibration_inputs <- function(scores, columns, use_scores = TRUE) {
  if (use_scores) cbind(1, scores, columns) else cbind(1, columns)
}

# One fold of the cross-fitted scores: the K classes trained against the
# rest on the other folds (in their visiting order), the fold's samples
# scored by each (NULL when a class's training diverged).
calibration_job <- function(f, xt, codes, K, folds, params, passes,
                            context) {
  train <- folds != f
  tr_xt <- xt[, train, drop = FALSE]
  te_xt <- xt[, !train, drop = FALSE]
  tr_codes <- codes[train]
  out <- matrix(NA_real_, ncol(te_xt), K)
  for (k in seq_len(K)) {
    w <- tryCatch(
      train_passes(tr_xt, as.double(tr_codes == k), "binomial", params,
                   passes, context$call),
      velmora_error_diverged = function(e) NULL)
    if (is.null(w) || !all(is.finite(w))) return(NULL)
    out[, k] <- keep_rng_state(native_predict(te_xt, w, "gaussian"))
  }
  out
}

# The scores of calibration_job() for every fold of `scored` at once: the
# K classes of every fold trained in one run of the core, each (fold,
# class) pair on its own block of features (see stack_blocks()), which
# gives each pair's weights to the bit (on small data the calls of R per
# pass cost more than the passes).
calibration_stacked <- function(scored, xt, codes, K, folds, params, passes,
                                call) {
  train <- lapply(scored, function(f) xt[, folds != f, drop = FALSE])
  y <- unlist(lapply(scored, function(f) {
    lapply(seq_len(K), function(k) as.double(codes[folds != f] == k))
  }), use.names = FALSE)
  w <- train_passes(stack_blocks(rep(train, each = K)), y, "binomial",
                    params, passes, call)
  if (!all(is.finite(w))) return(NULL)
  w <- matrix(w, nrow(xt), length(scored) * K)
  lapply(seq_along(scored), function(i) {
    te_xt <- xt[, folds == scored[i], drop = FALSE]
    vapply(seq_len(K), function(k) {
      keep_rng_state(native_predict(te_xt, w[, (i - 1L) * K + k], "gaussian"))
    }, double(ncol(te_xt)))
  })
}

# The calibrator of one-vs-rest scores: the coefficients B ((K + 1) x K,
# the intercept first) of the multinomial logistic model
# P(class j | s) = softmax(b_j + sum_k B[k, j] s_k), fitted to the n x K
# `scores` and the classes `y` (a factor of K levels) by minimising the
# mean negative log-likelihood plus `ridge / 2` times the squared distance
# of B from the identity map (zero intercepts, B[k, j] = 1 for k = j, 0
# otherwise: the softmax of the scores), by Newton's method with a
# backtracking line search. The ridge makes the minimum unique (the
# likelihood alone does not change when a constant is added to a row of B)
# and keeps few or separable samples near the softmax of the scores. With
# `columns` (n x p), the model adds sum_f C[f, j] x_f to each class's link,
# C pulled towards 0 by the same ridge; without `use_scores` the model has
# the intercepts and the columns only (the scores' coefficients are 0).
# `start`: the coefficients (all of them, as `all` of an earlier result) to
# start from. Returns list(coefficients, columns (C or NULL), all, ridge,
# iterations, converged).
calibrate_multinomial <- function(scores, y, ridge = calibration_ridge,
                                  max_iter = 100L, tol = 1e-10,
                                  columns = NULL, start = NULL,
                                  use_scores = TRUE, chord = NULL) {
  K <- ncol(scores)
  n <- nrow(scores)
  z <- calibration_inputs(scores, columns, use_scores)
  yi <- as.integer(y)
  Y <- matrix(0, n, K)
  Y[cbind(seq_len(n), yi)] <- 1
  B0 <- matrix(0, ncol(z), K)
  if (use_scores) B0[1L + seq_len(K), ] <- diag(K)
  objective <- function(B) {
    eta <- z %*% B
    m <- eta[cbind(seq_len(n), max.col(eta, ties.method = "first"))]
    lse <- m + log(rowSums(exp(eta - m)))
    mean(lse - eta[cbind(seq_len(n), yi)]) + ridge / 2 * sum((B - B0)^2)
  }
  B <- if (is.null(start)) B0 else start
  value <- objective(B)
  converged <- FALSE
  iter <- 0L
  # With `chord` (the Hessian of an earlier fit, without its ridge, or TRUE
  # for none yet), the steps reuse one Hessian (the chord method, for the
  # inner fits of choose_calibration()) until a step has to be shortened.
  R <- NULL
  if (is.matrix(chord)) R <- chol(chord + diag(ridge, nrow(chord)))
  bare <- if (is.matrix(chord)) chord
  while (iter < max_iter) {
    iter <- iter + 1L
    p <- calibration_softmax(z %*% B)
    grad <- crossprod(z, p - Y) / n + ridge * (B - B0)
    if (is.null(R)) {
      H <- calibration_hessian(z, p, ridge)
      if (is.null(chord)) {
        step <- matrix(solve(H, as.vector(grad)), ncol(z), K)
      } else {
        bare <- H - diag(ridge, nrow(H))
        R <- chol(H)
      }
    }
    if (!is.null(R)) {
      step <- matrix(backsolve(R, forwardsolve(R, as.vector(grad),
                                               upper.tri = TRUE,
                                               transpose = TRUE)),
                     ncol(z), K)
    }
    t <- 1
    repeat {
      cand <- B - t * step
      cv <- objective(cand)
      if (cv <= value + 1e-4 * t * sum(grad * -step) || t < 1e-10) break
      t <- t / 2
    }
    if (t < 1 || iter %% calibration_chord_steps == 0L) R <- NULL
    B <- cand
    done <- abs(value - cv) <= tol * max(1, abs(value)) ||
      max(abs(t * step)) <= tol
    value <- cv
    if (done) {
      converged <- TRUE
      break
    }
  }
  head <- seq_len(if (use_scores) K + 1L else 1L)
  coefficients <- B[head, , drop = FALSE]
  if (!use_scores) coefficients <- rbind(coefficients, matrix(0, K, K))
  dimnames(coefficients) <- list(c("(Intercept)", levels(y)), levels(y))
  list(coefficients = coefficients,
       columns = if (ncol(z) > length(head)) B[-head, , drop = FALSE],
       all = B, ridge = ridge, iterations = iter, converged = converged,
       chord = bare)
}

# The Hessian of the calibrator's objective at the probabilities `p`, for
# the coefficients stacked by class (column-major B): block (j, l) is
# z' diag(p_j (1[j = l] - p_l)) z / n, plus the ridge on the diagonal.
calibration_hessian <- function(z, p, ridge) {
  K <- ncol(p)
  d <- ncol(z)
  n <- nrow(z)
  H <- matrix(0, d * K, d * K)
  for (j in seq_len(K)) {
    for (l in j:K) {
      w <- p[, j] * ((j == l) - p[, l])
      block <- crossprod(z, z * w) / n
      rj <- (j - 1L) * d + seq_len(d)
      rl <- (l - 1L) * d + seq_len(d)
      H[rj, rl] <- block
      if (l != j) H[rl, rj] <- t(block)
    }
  }
  H + diag(ridge, d * K)
}

# The row-wise softmax of an n x K matrix of linear predictors.
calibration_softmax <- function(eta) {
  m <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
  e <- exp(eta - m)
  e / rowSums(e)
}

# The calibrated linear predictors of an n x K matrix of one-vs-rest scores.
# The scores held between the calibration's ends of each class.
# `direct`: the n x K sums of the columns' part (see
# multinomial_calibration()), for a calibration that has one.
calibrated_links <- function(scores, calibration, direct = NULL) {
  held <- hold_scores(scores, calibration$lower, calibration$upper)
  out <- cbind(1, held) %*% calibration$coefficients
  if (!is.null(direct)) out <- out + direct
  dimnames(out) <- dimnames(scores)
  out
}

# The n x K scores with each column k held between lower[k] and upper[k].
hold_scores <- function(scores, lower, upper) {
  n <- nrow(scores)
  pmin(pmax(scores, rep(lower, each = n)), rep(upper, each = n))
}

# The calibration a multinomial fit predicts with, checked (NULL when it has
# none: a fit whose cross-fitted training diverged).
fit_calibration <- function(object, arg = "object", call = NULL) {
  cal <- object$calibration
  if (is.null(cal)) return(NULL)
  K <- length(object$levels)
  B <- if (is.list(cal)) cal$coefficients
  if (!is.matrix(B) || !is.double(B) ||
      !identical(dim(B), c(K + 1L, K)) || !all(is.finite(B))) {
    abort(sprintf("`%s` is not a valid Velmora fit: the calibration of a multinomial fit must hold a finite %d x %d matrix of coefficients, not %s.",
                  arg, K + 1L, K, describe(B)),
          class = "velmora_error_object", call = call)
  }
  ends <- list(cal$lower, cal$upper)
  if (!all(vapply(ends, function(v) {
    is.double(v) && length(v) == K && !anyNA(v)
  }, logical(1))) || any(cal$lower > cal$upper)) {
    abort(sprintf("`%s` is not a valid Velmora fit: the calibration of a multinomial fit must hold the lowest and highest score of each of its %d classes.",
                  arg, K),
          class = "velmora_error_object", call = call)
  }
  direct <- cal$direct
  if (!is.null(direct) && !(is.list(direct) && length(direct) == K &&
        all(vapply(direct, function(v) {
          methods::is(v, "dsparseVector") &&
            v@length == object$weights[[1L]]@length && all(is.finite(v@x))
        }, logical(1))))) {
    abort(sprintf("`%s` is not a valid Velmora fit: the calibration of a multinomial fit must hold one finite weight vector of the fit's length per class for its columns, or none, not %s.",
                  arg, describe(direct)),
          class = "velmora_error_object", call = call)
  }
  cal
}
