# A plain-R reference of the FTRL-Proximal model: the inverse links, the
# closed-form weights, the per-sample update, training, training with
# per-pass evaluation, and prediction. Every formula runs its operations in
# the order the model defines, so results compare with identical().
#
# Matrices are read from their slots (0-based "i", "p", values "x"), with the
# entries of a column in storage order.

ref_link <- function(score, family) {
  if (identical(family, "gaussian")) return(score)
  if (identical(family, "binomial")) {
    e <- exp(-score)
    return(1.0 / (e + 1.0))
  }
  if (identical(family, "poisson")) return(exp(score))
  rep(0.0, length(score))
}

# The weights of the coordinates with accumulators z and n.
ref_weights <- function(alpha, beta, l1, l2, z, n) {
  d <- ((sqrt(n) + beta) / alpha) + l2
  s <- as.double(ifelse(z > 0, 1L, ifelse(z < 0, -1L, 0L)))
  q <- -1.0 / d
  t <- s * l1
  u <- z - t
  w <- q * u
  mask <- if (is.na(l1)) rep(NA, length(z)) else {
    a <- abs(z)
    ifelse(is.na(a), NA, a <= l1)
  }
  if (length(w) != length(mask))
    stop("logical subsetting requires vectors of identical size")
  if (anyNA(mask)) stop("can't subset using a logical vector with NAs")
  w[which(mask)] <- 0.0
  w
}

ref_hyper <- function(params) {
  params <- as.list(params)
  list(alpha = as.double(params[["alpha"]]), beta = as.double(params[["beta"]]),
       l1 = as.double(params[["l1"]]), l2 = as.double(params[["l2"]]))
}

ref_state <- function(x) {
  r <- x@Dim[[1]]
  list(z = rep(0.0, r), n = rep(0.0, r), w = rep(0.0, r))
}

# One sample (column t, 1-based) with response yt: returns the new state and
# the sample's prediction.
ref_update <- function(state, x, t, yt, family, h) {
  pos <- seq_len(x@p[[t + 1]] - x@p[[t]]) + x@p[[t]]
  rows <- x@i[pos] + 1L
  v <- as.double(x@x[pos])
  zk <- state$z[rows]
  nk <- state$n[rows]
  wk <- ref_weights(h$alpha, h$beta, h$l1, h$l2, zk, nk)
  s <- 0.0
  for (k in seq_along(v)) s <- s + v[[k]] * wk[[k]]
  p <- ref_link(s, family)
  state$w[rows] <- wk
  d <- p - yt
  g <- v * d
  g2 <- g * g
  sigma <- (sqrt(nk + g2) - sqrt(nk)) / h$alpha
  state$z[rows] <- (zk + g) - sigma * wk
  state$n[rows] <- nk + g2
  state$prediction <- p
  state
}

# One pass over the first length(y) columns; the state gains "predictions",
# one per column of x (0.0 for the columns that are not visited).
ref_pass <- function(state, x, y, family, h) {
  preds <- rep(0.0, x@Dim[[2]])
  for (t in seq_along(y)) {
    state <- ref_update(state, x, t, y[[t]], family, h)
    preds[[t]] <- state$prediction
  }
  state$prediction <- NULL
  state$predictions <- preds
  state
}

# The weights after epoch passes (epoch <= 0: none); with full = TRUE the
# whole state (z, n, w).
ref_train <- function(x, y, family, params, epoch, full = FALSE) {
  h <- ref_hyper(params)
  y <- as.double(y)
  state <- ref_state(x)
  for (pass in seq_len(max(0, epoch))) state <- ref_pass(state, x, y, family, h)
  if (full) state else state$w
}

# One prediction per column of x from the weights w.
ref_predict <- function(x, w, family) {
  w <- as.double(w)
  if (length(w) != x@Dim[[1]])
    stop(sprintf("matrix multiplication: incompatible matrix dimensions: 1x%d and %dx%d",
                 length(w), x@Dim[[1]], x@Dim[[2]]))
  m <- x@Dim[[2]]
  scores <- rep(0.0, m)
  for (j in seq_len(m)) {
    s <- 0.0
    for (k in seq_len(x@p[[j + 1]] - x@p[[j]]) + x@p[[j]])
      s <- (w[[x@i[[k]] + 1L]] * as.double(x@x[[k]])) + s
    scores[[j]] <- s
  }
  ref_link(scores, family)
}

# Training with an evaluation after every pass: eval(training predictions, y),
# then eval(predictions of val_x from the weights at the end of the pass,
# val_y).
ref_validate <- function(x, y, family, params, epoch, val_x, val_y, eval) {
  h <- ref_hyper(params)
  y <- as.double(y)
  state <- ref_state(x)
  eval_train <- rep(0.0, epoch)
  eval_val <- rep(0.0, epoch)
  preds <- rep(0.0, x@Dim[[2]])
  for (i in seq_len(epoch)) {
    for (t in seq_along(y)) {
      state <- ref_update(state, x, t, y[[t]], family, h)
      preds[[t]] <- state$prediction
    }
    eval_train[[i]] <- as.double(eval(preds, y))
    p_val <- ref_predict(val_x, state$w, family)
    eval_val[[i]] <- as.double(eval(p_val, as.double(val_y)))
  }
  list(weight = state$w, eval_train = eval_train, eval_val = eval_val)
}

# The design the core reads, in plain R over a dense matrix: samples-in-rows
# `x` transposed, the intercept row first, the samples in `order`, and with
# `standardize` the scaling of the package learnt in that order (sums taken
# one value after the other, as a sparse row sum takes them) and applied.
# Returns list(xt = dense features-in-rows matrix, centre, scale).
ref_core_design <- function(x, intercept, order = NULL, standardize = FALSE) {
  d <- t(as.matrix(x))
  if (intercept) d <- rbind(1, d)
  if (!is.null(order)) d <- d[, order, drop = FALSE]
  dimnames(d) <- NULL
  if (!standardize) return(list(xt = d, centre = NULL, scale = NULL))
  n <- ncol(d)
  centre <- double(nrow(d))
  scale <- rep(1, nrow(d))
  odd_any <- FALSE
  for (r in seq_len(nrow(d))) {
    v <- d[r, d[r, ] != 0]
    odd <- any(v != 1)
    odd_any <- odd_any || odd
    s1 <- Reduce(`+`, v, 0)
    s2 <- Reduce(`+`, v * v, 0)
    dense <- length(v) >= n / 2
    spread <- if (dense && n > 1) {
      sqrt(max(s2 - s1 * s1 / n, 0) / (n - 1))
    } else sqrt(s2 / max(length(v), 1))
    use <- odd && is.finite(spread) && spread > 0 && !(intercept && r == 1L)
    if (use) scale[r] <- spread
    if (use && dense && intercept) centre[r] <- s1 / n
  }
  if (!odd_any) return(list(xt = d, centre = centre, scale = scale))
  for (r in seq_len(nrow(d))) {
    if (centre[r] != 0) {
      d[r, ] <- d[r, ] / scale[r] - centre[r] / scale[r]
    } else {
      d[r, ] <- d[r, ] / scale[r]
    }
  }
  list(xt = d, centre = centre, scale = scale)
}
