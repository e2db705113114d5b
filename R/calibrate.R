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
# first folds of large data, see calibration_scored_folds()). NULL when a
# fold's training diverged: the fit then predicts by the softmax of its
# scores.
multinomial_calibration <- function(xt, y, params, passes, seed, call) {
  n <- length(y)
  nf <- min(calibration_folds, n)
  folds <- stratified_folds(rep_len(seq_len(nf), n), y, seed)
  scored <- seq_len(calibration_scored_folds(n, nf))
  out <- cv_apply(scored, calibration_job, xt = xt,
                  codes = as.integer(y), K = nlevels(y), folds = folds,
                  params = params, passes = passes,
                  labels = sprintf("calibration fold %d", scored),
                  context = list(call = call))
  scores <- matrix(NA_real_, n, nlevels(y))
  for (f in scored) {
    if (is.null(out[[f]])) return(NULL)
    scores[folds == f, ] <- out[[f]]
  }
  keep <- folds <= length(scored)
  scores <- scores[keep, , drop = FALSE]
  y <- y[keep]
  n <- length(y)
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
  cal <- calibrate_multinomial(hold_scores(scores, lower, upper), y)
  cal$lower <- lower
  cal$upper <- upper
  cal$folds <- nf
  cal$scored_folds <- length(scored)
  cal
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

# The calibrator of one-vs-rest scores: the coefficients B ((K + 1) x K,
# the intercept first) of the multinomial logistic model
# P(class j | s) = softmax(b_j + sum_k B[k, j] s_k), fitted to the n x K
# `scores` and the classes `y` (a factor of K levels) by minimising the
# mean negative log-likelihood plus `ridge / 2` times the squared distance
# of B from the identity map (zero intercepts, B[k, j] = 1 for k = j, 0
# otherwise: the softmax of the scores), by Newton's method with a
# backtracking line search. The ridge makes the minimum unique (the
# likelihood alone does not change when a constant is added to a row of B)
# and keeps few or separable samples near the softmax of the scores.
# Returns list(coefficients, ridge, iterations, converged).
calibrate_multinomial <- function(scores, y, ridge = calibration_ridge,
                                  max_iter = 100L, tol = 1e-10) {
  K <- ncol(scores)
  n <- nrow(scores)
  z <- cbind(1, scores)
  yi <- as.integer(y)
  Y <- matrix(0, n, K)
  Y[cbind(seq_len(n), yi)] <- 1
  B0 <- rbind(0, diag(K))
  objective <- function(B) {
    eta <- z %*% B
    m <- eta[cbind(seq_len(n), max.col(eta, ties.method = "first"))]
    lse <- m + log(rowSums(exp(eta - m)))
    mean(lse - eta[cbind(seq_len(n), yi)]) + ridge / 2 * sum((B - B0)^2)
  }
  B <- B0
  value <- objective(B)
  converged <- FALSE
  iter <- 0L
  while (iter < max_iter) {
    iter <- iter + 1L
    p <- calibration_softmax(z %*% B)
    grad <- crossprod(z, p - Y) / n + ridge * (B - B0)
    H <- calibration_hessian(z, p, ridge)
    step <- matrix(solve(H, as.vector(grad)), K + 1L, K)
    t <- 1
    repeat {
      cand <- B - t * step
      cv <- objective(cand)
      if (cv <= value + 1e-4 * t * sum(grad * -step) || t < 1e-10) break
      t <- t / 2
    }
    B <- cand
    done <- abs(value - cv) <= tol * max(1, abs(value)) ||
      max(abs(t * step)) <= tol
    value <- cv
    if (done) {
      converged <- TRUE
      break
    }
  }
  dimnames(B) <- list(c("(Intercept)", levels(y)), levels(y))
  list(coefficients = B, ridge = ridge, iterations = iter,
       converged = converged)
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
calibrated_links <- function(scores, calibration) {
  held <- hold_scores(scores, calibration$lower, calibration$upper)
  out <- cbind(1, held) %*% calibration$coefficients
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
  cal
}
