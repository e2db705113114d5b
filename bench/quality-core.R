# Plain-R reference of the defaults under study, on top of the compiled core
# (Velmora:::native_train / native_validate / native_predict, features in
# rows): column scaling (and centring of dense columns), the top of the l1
# path from the accumulated gradients while all weights are 0,
# cross-validation over (l1, passes) in one training-with-validation call
# per fold and l1, and the joint choice of l1 and passes by min and 1se.
# Used by bench/quality-experiments.R.

suppressPackageStartupMessages(library(Matrix))

native_train <- Velmora:::native_train
native_validate <- Velmora:::native_validate
native_predict <- Velmora:::native_predict

# The prediction of every sample while all weights are 0.
link_at_zero <- function(family) {
  switch(family, gaussian = 0, binomial = 0.5, poisson = 1)
}

# ---- scaling ----------------------------------------------------------------

# The means of the columns to centre, 0 for the others: columns that are
# not 0/1 indicators and in which at least `min_stored` of the samples have
# a stored entry (so centring at most multiplies their entries by
# 1 / min_stored).
centre_means <- function(x, min_stored = 0) {
  m <- Matrix::colMeans(x)
  m[indicator_columns(x)] <- 0
  stored <- diff(x@p) / nrow(x)
  m[stored < min_stored] <- 0
  m
}

# Columns of a samples-in-rows dgCMatrix whose stored values are all 0 or 1.
indicator_columns <- function(x) {
  bad <- x@x != 0 & x@x != 1
  col <- rep.int(seq_len(ncol(x)), diff(x@p))
  tabulate(col[bad], ncol(x)) == 0L
}

# The divisor of every column under `rule`: "none"; "sd" or "rms" for all
# columns; "sd_numeric" or "rms_numeric" for the columns that are not 0/1
# indicators; "rms_nonzero", the root mean square of the column's non-zero
# values (1 for an indicator, whatever its frequency); "maxabs", the largest
# absolute value. A column without spread (constant, empty) keeps 1.
scale_factors <- function(x, rule) {
  n <- nrow(x)
  s <- rep(1, ncol(x))
  if (rule == "none") return(s)
  s1 <- Matrix::colSums(x)
  s2 <- Matrix::colSums(x^2)
  col <- rep.int(seq_len(ncol(x)), diff(x@p))
  spread <- switch(rule,
    rms_nonzero = {
      nz <- x@x != 0
      sqrt(s2 / pmax(tabulate(col[nz], ncol(x)), 1))
    },
    maxabs = {
      m <- double(ncol(x))
      if (length(x@x)) {
        a <- tapply(abs(x@x), col, max)
        m[as.integer(names(a))] <- a
      }
      m
    },
    hybrid = {
      # dense columns (centred elsewhere) by sd, sparse ones by the RMS of
      # their non-zero values
      nz <- x@x != 0
      dense <- diff(x@p) / n >= 0.5
      ifelse(dense, sqrt(pmax(s2 - s1^2 / n, 0) / (n - 1)),
             sqrt(s2 / pmax(tabulate(col[nz], ncol(x)), 1)))
    },
    if (startsWith(rule, "sd")) {
      sqrt(pmax(s2 - s1^2 / n, 0) / (n - 1))
    } else sqrt(s2 / n))
  use <- spread > 0 & is.finite(spread)
  if (endsWith(rule, "_numeric") || rule == "hybrid") {
    use <- use & !indicator_columns(x)
  }
  s[use] <- spread[use]
  s
}

# The features-in-rows design of the core: "(Intercept)" first, then the
# columns of `x` less `m` (densifies those columns), divided by `s`.
core_design <- function(x, s = rep(1, ncol(x)), m = NULL) {
  if (!is.null(m) && any(m != 0)) {
    x <- methods::as(x, "matrix")
    x <- sweep(x, 2L, m)
    x <- methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
  }
  xs <- if (all(s == 1)) x else x %*% Matrix::Diagonal(x = 1 / s)
  xt <- Matrix::t(methods::as(cbind(1, xs), "generalMatrix"))
  xt <- methods::as(methods::as(xt, "CsparseMatrix"), "dMatrix")
  xt@Dimnames <- list(NULL, NULL)
  xt
}

# ---- the top of the l1 path ----------------------------------------------

# For every feature (row of the features-in-rows `xt`), the largest |z| it
# reaches before its last use in the first pass while all weights are 0: z
# after k uses is the sum of x * (link(0) - y) over those uses. `exact`
# sums in double precision one term at a time, as the core does; otherwise
# cumsum() (R accumulates in long double).
#
# With `passes` > 1: the largest |z| reached before the last use of the last
# pass while all weights stay 0 for that many passes. z before use k + 1 of
# pass p is (p - 1) S + prefix_k (S the feature's sum over one pass), which
# is largest in size in the first or the last pass.
first_pass_peaks <- function(xt, y, family, exact = FALSE, passes = 1L) {
  xs <- Matrix::t(xt)
  r <- link_at_zero(family) - y
  g <- xs@x * r[xs@i + 1L]
  grp <- rep.int(seq_len(ncol(xs)), diff(xs@p))
  cs <- if (exact) {
    unlist(lapply(split(g, grp), function(v) Reduce(`+`, v, accumulate = TRUE)),
           use.names = FALSE)
  } else {
    unlist(lapply(split(g, grp), cumsum), use.names = FALSE)
  }
  last <- c(grp[-1L] != grp[-length(grp)], TRUE)
  peaks <- double(ncol(xs))
  if (any(!last)) {
    m <- tapply(abs(cs[!last]), grp[!last], max)
    peaks[as.integer(names(m))] <- m
  }
  if (passes > 1L && length(cs)) {
    full <- double(ncol(xs))
    full[grp[last]] <- cs[last]
    shifted <- (passes - 1) * full[grp[!last]] + cs[!last]
    later <- abs((passes - 1) * full)
    if (any(!last)) {
      m <- tapply(abs(shifted), grp[!last], max)
      idx <- as.integer(names(m))
      later[idx] <- pmax(later[idx], m)
    }
    peaks <- pmax(peaks, later)
  }
  peaks
}

# The path: `nl1` values log-spaced from `top` down to `top * ratio`.
l1_path <- function(top, nl1, ratio) {
  if (nl1 == 1L) return(top)
  exp(seq(log(top), log(top * ratio), length.out = nl1))
}

# ---- cross-validation over (l1, passes) --------------------------------------

# The folds of `n` samples, drawn as cv_velmora() draws them.
draw_folds <- function(n, nfolds = 10L, seed = 1L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  sample(rep_len(seq_len(nfolds), n))
}

fold_data <- function(xt, y, foldid) {
  lapply(seq_len(max(foldid)), function(k) {
    tr <- which(foldid != k)
    te <- which(foldid == k)
    list(xt = xt[, tr, drop = FALSE], y = y[tr],
         val_xt = xt[, te, drop = FALSE], val_y = y[te])
  })
}

# The held-out deviance of every pass, fold and l1: array passes x folds x l1.
# `offset(y_train)` is the constant added to the score (0 but for the centred
# gaussian response); `l2_of(l1)` gives l2 for each l1.
cv_raw <- function(folds, family, l1s, alpha, beta, l2_of, passes,
                   centre = FALSE) {
  raw <- array(NA_real_, c(passes, length(folds), length(l1s)))
  for (j in seq_along(l1s)) {
    params <- list(alpha = alpha, beta = beta, l1 = l1s[j], l2 = l2_of(l1s[j]))
    for (k in seq_along(folds)) {
      f <- folds[[k]]
      m <- if (centre) mean(f$y) else 0
      pass <- 0L
      training <- TRUE
      vals <- rep(NA_real_, passes)
      evaluate <- function(predicted, actual) {
        if (training) {
          training <<- FALSE
          pass <<- pass + 1L
          return(0)
        }
        training <<- TRUE
        vals[pass] <<- mean_deviance(family, predicted + m, actual + m)
        vals[pass]
      }
      res <- tryCatch(
        native_validate(f$xt, f$y - m, family, params, passes, f$val_xt,
                        f$val_y - m, evaluate, FALSE),
        error = function(e) NULL)
      if (is.null(res) || !all(is.finite(res$weight))) vals[] <- NA_real_
      raw[, k, j] <- vals
    }
  }
  raw
}

# cvm and cvsd (passes x l1) from `raw`, as cv_velmora() weighs folds.
cv_summary <- function(raw, sizes) {
  P <- dim(raw)[1L]
  L <- dim(raw)[3L]
  cvm <- cvsd <- matrix(NA_real_, P, L)
  for (j in seq_len(L)) {
    r <- matrix(raw[, , j], P)
    ok <- !is.na(r)
    w <- matrix(as.double(sizes), P, ncol(r), byrow = TRUE)
    w[!ok] <- 0
    v <- r
    v[!ok] <- 0
    sw <- rowSums(w)
    m <- rowSums(v * w) / sw
    folds <- rowSums(ok)
    dev <- (r - m)^2
    dev[!ok] <- 0
    s <- sqrt(rowSums(dev * w) / sw / (folds - 1))
    m[folds == 0L] <- NA_real_
    s[folds < 2L] <- NA_real_
    cvm[, j] <- m
    cvsd[, j] <- s
  }
  list(cvm = cvm, cvsd = cvsd)
}

# The joint choice over the cells (pass, l1) of a path ordered from the
# largest l1 down: min, the best cvm (among equals the largest l1, then the
# fewest passes); 1se, the largest l1 with a cvm within one cvsd of the
# best, at the fewest passes that reach it.
choose_cell <- function(s) {
  cvm <- s$cvm
  if (all(is.na(cvm))) return(NULL)
  best <- min(cvm, na.rm = TRUE)
  cells <- which(!is.na(cvm) & cvm <= best, arr.ind = TRUE)
  cells <- cells[order(cells[, 2L], cells[, 1L]), , drop = FALSE]
  min_cell <- cells[1L, ]
  se <- s$cvsd[min_cell[1L], min_cell[2L]]
  if (is.na(se)) se <- 0
  near <- which(!is.na(cvm) & cvm <= best + se, arr.ind = TRUE)
  near <- near[order(near[, 2L], near[, 1L]), , drop = FALSE]
  list(min = c(pass = as.integer(min_cell[1L]), l1 = as.integer(min_cell[2L])),
       se1 = c(pass = as.integer(near[1L, 1L]), l1 = as.integer(near[1L, 2L])),
       cvm_min = best,
       cvsd_min = se)
}

# Trains on all of `xt` and predicts `test_xt`; `m` is the centring constant.
fit_predict <- function(xt, y, family, params, passes, test_xt, m = 0) {
  w <- native_train(xt, y - m, family, params, passes, FALSE)
  list(weight = w, mu = native_predict(test_xt, w, family) + m)
}
