# The run of a cross-validation: the folds, one training-with-validation run
# of the core per fold and grid row (through the job runner, R/jobs.R), the
# cross-validated metric of every pass and the choice of the number of
# passes and of the grid row.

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

# Runs the jobs of the folds (each over the grid rows or path values asked
# for) and returns what the object is made of. `src`: the source of the
# design (see design_source()), from which each job builds its fold's
# designs; `intercept`: whether the design has the intercept row.
cv_run <- function(src, y, opts, nfolds, foldid, metric, grid, seed, call,
                   intercept = TRUE, nl1 = 20, l1_min_ratio = 1e-4,
                   verbose = FALSE) {
  family <- opts$family
  metric <- model_metric(metric, family, call = call)
  n <- source_nobs(src)
  if (!is.null(seed)) {
    seed <- check_count(seed, "seed", -.Machine$integer.max, call = call)
  } else if (is.null(foldid)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else if (opts$shuffle) {
    # Given folds draw nothing: the order is velmora()'s default one.
    seed <- as.integer(velmora_default("seed"))
  }
  path <- is.null(grid) && !"l1" %in% opts$given
  passes <- opts$passes
  # The sample order of velmora(shuffle = TRUE, seed = seed): each fold's
  # training samples are visited in the order they have in it.
  order <- if (opts$shuffle) with_seed(seed, sample.int(n))
  l1_top <- NA_real_
  if (path) {
    l1_top <- if (family == "multinomial") {
      # Every class's fit against the rest keeps its weights at 0.
      codes <- as.integer(y)
      max(vapply(seq_len(nlevels(y)), function(cl) {
        l1_path_top(src, as.double(codes == cl), "binomial", passes,
                    opts$standardize, intercept, order)
      }, double(1)))
    } else {
      l1_path_top(src, y, family, passes, opts$standardize, intercept, order)
    }
    cand <- path_candidates(opts$params, opts$path_alphas, l1_top, nl1,
                            l1_min_ratio)
  } else {
    cand <- cv_grid(grid, opts$params, opts$given, call)
  }
  folds <- cv_folds(n, nfolds, foldid, seed, call)
  foldid <- if (family == "multinomial" && is.null(foldid)) {
    stratified_folds(folds, y, seed)
  } else folds
  nfolds <- max(foldid)
  data <- cv_shared(list(src = src, y = y, foldid = foldid, order = order))
  on.exit(cv_release(data), add = TRUE)
  sc <- if (family == "multinomial") {
    multinomial_scorer(cand, data, src, y, foldid, passes, metric,
                       opts$standardize, intercept, l1_top, verbose, call)
  } else {
    cv_scorer(cand, data, nfolds, tabulate(foldid, nfolds), family, passes,
              metric, opts$standardize, intercept, l1_top, verbose, call,
              stacked = use_stacked(src, nfolds, family))
  }
  if (path) {
    cv_search_path(cand, sc$score, sc$scored, sc$table_of, metric$maximize)
  } else {
    sc$score(seq_len(nrow(cand)))
  }
  kept <- sc$scored()
  grid <- cand[kept, c("alpha", "beta", "l1", "l2"), drop = FALSE]
  rownames(grid) <- NULL
  cvraw <- array(NA_real_, c(passes, nfolds, nrow(grid)),
                 dimnames = list(pass = NULL, fold = NULL, row = NULL))
  diverged <- logical(nrow(grid))
  nonzero <- matrix(NA_integer_, nfolds, nrow(grid))
  for (r in seq_along(kept)) {
    for (k in seq_len(nfolds)) {
      o <- sc$runs(kept[r])[[k]]
      cvraw[, k, r] <- o$validation
      if (o$diverged) diverged[r] <- TRUE
      nonzero[k, r] <- o$nonzero
    }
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
  tables <- lapply(kept, sc$table_of)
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
  choice <- choices[[best_row]]
  choice$row_min <- choice$row_1se <- best_row
  edge <- NA_character_
  if (path) {
    choice <- cv_choose_rates(tables, grid$alpha, metric$maximize)
    at <- cand$index[kept[choice$row_min]]
    if (max(cand$index) > 1L) {
      if (at == 1L) edge <- "top"
      if (at == max(cand$index)) edge <- "bottom"
    }
  }
  nz <- apply(nonzero, 2L, function(v) {
    if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)
  })
  grid_out <- data.frame(
    row = seq_len(nrow(grid)), grid,
    passes_min = vapply(choices, `[[`, integer(1), "passes_min"),
    passes_1se = vapply(choices, `[[`, integer(1), "passes_1se"),
    cvm = best_value,
    cvsd = vapply(seq_along(tables), function(r) {
      p <- choices[[r]]$passes_min
      if (is.na(p)) NA_real_ else tables[[r]]$cvsd[p]
    }, double(1)),
    nonzero = nz,
    best = seq_len(nrow(grid)) == choice$row_min)
  table <- do.call(rbind, lapply(seq_along(tables), function(r) {
    data.frame(row = r, grid[rep(r, passes), , drop = FALSE], tables[[r]],
               row.names = NULL)
  }))
  cv_edge_message(grid, choice, passes, path, call, edge,
                  settled = cv_settled(tables[[choice$row_min]]$cvm,
                                       metric$maximize))
  list(grid = grid, grid_table = grid_out, table = table,
       best_table = tables[[choice$row_min]], best_row = choice$row_min,
       choice = choice, cvraw = cvraw, foldid = foldid, path = path,
       l1_top = l1_top, nfolds = nfolds, seed = seed, metric = metric, n = n)
}

# Passes without improvement of the held-out metric after which a fold's
# run of one setting stops (bench/cv-patience.R: 5 was faster than 20 and
# than no stopping, with the same held-out deviance on its sets).
cv_patience <- 5L

# The share of the best value by which a pass must improve on it to count
# as an improvement when runs are stopped (bench/cv-patience.R: 1e-4 kept
# every choice's held-out deviance, 1e-3 lost up to 1% on some sets).
cv_tolerance <- 1e-4

# The first pass from which the metric `cvm` of a table improves by no more
# than cv_tolerance of its best (NA without any value).
cv_settled <- function(cvm, maximize) {
  score <- if (maximize) -cvm else cvm
  if (all(is.na(score))) return(NA_integer_)
  best <- min(score, na.rm = TRUE)
  which(score <= best + cv_tolerance * abs(best))[1L]
}

# Every `path_step`-th value of the path (and its last) is the coarse path.
path_step <- 4L

# The settings the penalty path may visit, one block per learning rate:
# the `nl1` values of l1_path() (`index` 1 to nl1, largest first) and below
# them, with the same spacing, nl1 - 1 more (down to top * ratio^2) for
# when the best l1 is the smallest of the path. The top does not depend on
# the rate: while every weight is 0, the step size moves nothing.
path_candidates <- function(params, rates, top, nl1, ratio) {
  l1 <- l1_path(top, nl1, ratio)
  if (nl1 > 1L && top > 0) {
    l1 <- c(l1, top * ratio^(1 + seq_len(nl1 - 1L) / (nl1 - 1L)))
  }
  m <- length(l1)
  out <- as.data.frame(params)[rep(1L, m * length(rates)), , drop = FALSE]
  out$alpha <- rep(rates, each = m)
  out$l1 <- rep(l1, length(rates))
  out$index <- rep(seq_len(m), length(rates))
  out$rate <- rep(seq_along(rates), each = m)
  out$extra <- rep(seq_len(m) > nl1, length(rates))
  rownames(out) <- NULL
  out
}

# The search of the penalty path, coarse to fine, through score(rows),
# which cross-validates the candidate rows (see path_candidates()),
# scored(), the rows scored so far, and table_of(row), the table of a row
# scored. First the coarse path of every rate (scoring a second rate only
# next to the first's best chose worse on bench/quality-splits.R's
# swisslabor and spam: their best l1 lies elsewhere at the other rate); the
# rate whose coarse path reaches the best metric is kept. While its best is
# the smallest value scored, its path goes on below, one coarse value at a
# time, as far as the candidates go and as long as that improves the best
# metric by more than cv_tolerance of it; then the gaps next to the best
# are halved once (bench/cv-search.R: halving them down to the next value,
# and going on below by every value, scored 21% more passes on the quality
# sets for the same held-out deviance). Where nothing has a metric (every
# run diverged), the search stops and the caller refuses the run.
cv_search_path <- function(cand, score, scored, table_of, maximize) {
  nl1 <- sum(!cand$extra & cand$rate == 1L)
  coarse <- unique(c(seq(1L, nl1, by = path_step), nl1))
  best_of <- function(rows) {
    tabs <- lapply(rows, table_of)
    if (!any(vapply(tabs, function(t) any(!is.na(t$cvm)), logical(1)))) {
      return(NA_integer_)
    }
    ch <- cv_choose_rates(tabs, cand$alpha[rows], maximize)
    rows[ch$row_min]
  }
  best_value <- function(rows) {
    r <- best_of(rows)
    ch <- cv_choose(table_of(r), maximize)
    table_of(r)$cvm[ch$passes_min]
  }
  score(which(!cand$extra & cand$index %in% coarse))
  first <- best_of(scored())
  if (is.na(first)) return(invisible())
  mine <- which(cand$rate == cand$rate[first])
  last <- max(cand$index[mine])
  repeat {
    rows <- intersect(mine, scored())
    at <- cand$index[best_of(rows)]
    reach <- max(cand$index[rows])
    if (at < reach || reach >= last) break
    before <- best_value(rows)
    score(mine[cand$index[mine] == min(last, reach + path_step)])
    after <- best_value(intersect(mine, scored()))
    gain <- if (maximize) after - before else before - after
    if (!isTRUE(gain > cv_tolerance * abs(before))) break
  }
  rows <- intersect(mine, scored())
  idx <- cand$index[rows]
  at <- cand$index[best_of(rows)]
  lo <- idx[idx < at]
  hi <- idx[idx > at]
  want <- c(if (length(lo) && at - max(lo) > 1L) (max(lo) + at) %/% 2L,
            if (length(hi) && min(hi) - at > 1L) (at + min(hi) + 1L) %/% 2L)
  if (length(want)) score(mine[cand$index[mine] %in% want])
  invisible()
}

# The scoring of a cross-validation's settings: `cand`, the candidate
# rows; `data`, what cv_shared() keeps; `sizes`, the fold sizes. Returns
# the functions score(rows), which cross-validates candidate rows not yet
# scored, scored(), the rows scored, table_of(row), a scored row's table,
# and runs(row), its per-fold results (see cv_job()).
cv_scorer <- function(cand, data, nfolds, sizes, family, passes, metric,
                      standardize, intercept, l1_top, verbose, call,
                      stacked = FALSE) {
  done <- vector("list", nrow(cand))
  scored <- function() which(!vapply(done, is.null, logical(1)))
  patience <- cv_patience
  # Runs the jobs of `todo`, a list of list(fold, row, floor), one job per
  # run, in the order of the folds (so that a worker's share holds whole
  # folds but at its ends), and keeps each run's result.
  run <- function(todo) {
    if (stacked) return(run_stacked(todo))
    key <- vapply(todo, function(t) t$fold * (nrow(cand) + 1) + t$row,
                  double(1))
    jobs <- lapply(todo[base::order(key)], function(t) {
      list(fold = t$fold, rows = t$row, floor = t$floor)
    })
    out <- cv_apply(jobs, cv_job, data = data, family = family, grid = cand,
                    passes = passes, metric = metric,
                    standardize = standardize,
                    intercept = intercept, patience = patience,
                    l1_top = l1_top, steps = length(todo),
                    verbose = verbose, context = list(call = call),
                    ship = if (!metric$builtin) metric$fun)
    for (j in seq_along(jobs)) {
      for (i in seq_along(jobs[[j]]$rows)) {
        r <- jobs[[j]]$rows[i]
        if (is.null(done[[r]])) done[[r]] <<- vector("list", nfolds)
        done[[r]][[jobs[[j]]$fold]] <<- out[[j]][[i]]
      }
    }
  }
  # The same with all folds of a row in one job (see stacked_entries): the
  # row's runs stop together, so the second runs of the loop below happen
  # only where training diverged and the folds ran one by one.
  run_stacked <- function(todo) {
    rows <- unique(vapply(todo, `[[`, integer(1), "row"))
    jobs <- lapply(rows, function(r) {
      floor <- integer(nfolds)
      for (t in todo) if (t$row == r) floor[t$fold] <- t$floor
      list(rows = r, floor = floor)
    })
    out <- cv_apply(jobs, cv_stacked_job,
                    data = data, family = family, grid = cand,
                    passes = passes, metric = metric, sizes = sizes,
                    standardize = standardize, intercept = intercept,
                    patience = patience, l1_top = l1_top,
                    steps = length(todo), verbose = verbose,
                    context = list(call = call),
                    ship = if (!metric$builtin) metric$fun)
    for (j in seq_along(rows)) done[[rows[j]]] <<- out[[j]][[1L]]
  }
  # Cross-validates the candidate rows `rows`. A row's runs end at the
  # first pass where its cross-validated metric has not improved (by more
  # than cv_tolerance of its best) for `patience` passes (see row_stop()):
  # its table ends there. Each fold's run here stops on its own curve, so
  # where the table of a row ends before its stop, the folds that stopped
  # first run again (a run can't go on from where it stopped), each time
  # at least twice as far (see rerun_floor()), until the stop is reached.
  # The folds run stacked stop at the same pass, to the bit.
  score <- function(rows) {
    rows <- setdiff(rows, scored())
    todo <- unlist(lapply(rows, function(r) {
      lapply(seq_len(nfolds), function(k) list(fold = k, row = r, floor = 0L))
    }), recursive = FALSE)
    while (length(todo)) {
      run(todo)
      todo <- unlist(lapply(unique(vapply(todo, `[[`, integer(1), "row")),
                            function(r) {
        ran <- vapply(done[[r]], `[[`, integer(1), "passes_run")
        end <- min(ran)
        if (is.null(patience)) return(NULL)
        raw <- matrix(vapply(done[[r]], `[[`, double(passes), "validation"),
                      passes)
        at <- row_stop(raw, sizes, end, passes, patience,
                       wait = !isTRUE(cand$l1[r] >= l1_top),
                       maximize = metric$maximize)
        if (!is.na(at)) {
          done[[r]] <<- lapply(done[[r]], cut_run, at = at, passes = passes)
          return(NULL)
        }
        if (end >= passes) return(NULL)
        lapply(which(ran == end), function(k) {
          list(fold = k, row = r, floor = rerun_floor(end, passes))
        })
      }), recursive = FALSE)
    }
    invisible()
  }
  table_of <- function(r) {
    o <- done[[r]]
    cv_table(matrix(vapply(o, `[[`, double(passes), "validation"), passes),
             sizes,
             vapply(o, `[[`, integer(1), "passes_run"))
  }
  list(score = score, scored = scored, table_of = table_of,
       runs = function(r) done[[r]])
}

# The pass before which a run made again may not stop, when the table of
# its row ended at pass `end`, before the row's stop: twice as far, and at
# least cv_patience passes further, so that a run that stopped on its own
# curve before the others is made again a few times at most, each time to
# at most twice the passes needed (it ran to the last pass each time).
rerun_floor <- function(end, passes) {
  as.integer(min(passes, max(2L * end, end + cv_patience)))
}

# The joint choice of (l1, passes) over a path ordered from the largest l1
# down: min, the cell with the best cvm (among equals the largest l1, then
# the fewest passes); 1se, the largest l1 with a cvm within one cvsd (at
# min) of the best, at the fewest passes that reach it.
cv_choose_path <- function(tables, maximize) {
  cvm <- vapply(tables, `[[`, double(nrow(tables[[1L]])), "cvm")
  cvsd <- vapply(tables, `[[`, double(nrow(tables[[1L]])), "cvsd")
  cvm <- matrix(cvm, ncol = length(tables))
  cvsd <- matrix(cvsd, ncol = length(tables))
  score <- if (maximize) -cvm else cvm
  best <- min(score, na.rm = TRUE)
  first_cell <- function(ok) {
    cells <- which(ok, arr.ind = TRUE)
    cells[order(cells[, 2L], cells[, 1L])[1L], ]
  }
  m <- first_cell(!is.na(score) & score <= best)
  se <- cvsd[m[1L], m[2L]]
  if (is.na(se)) se <- 0
  o <- first_cell(!is.na(score) & score <= best + se)
  list(passes_min = as.integer(m[1L]), passes_1se = as.integer(o[1L]),
       row_min = as.integer(m[2L]), row_1se = as.integer(o[2L]))
}

# The joint choice over one path of l1 per learning rate (`rates`, the
# alpha of every table, in blocks): the rate whose path reaches the best
# cvm (among equals the first), and on its path the choice of
# cv_choose_path(), as rows of all the tables. A rate without any metric
# (its training diverged in every fold) is passed over; the caller has
# refused a run where every rate is so.
cv_choose_rates <- function(tables, rates, maximize) {
  blocks <- split(seq_along(tables), factor(rates, unique(rates)))
  scored <- vapply(blocks, function(b) {
    any(vapply(tables[b], function(t) any(!is.na(t$cvm)), logical(1)))
  }, logical(1))
  blocks <- blocks[scored]
  choices <- lapply(blocks, function(b) {
    ch <- cv_choose_path(tables[b], maximize)
    ch$row_min <- b[ch$row_min]
    ch$row_1se <- b[ch$row_1se]
    ch
  })
  best <- vapply(choices, function(ch) {
    v <- tables[[ch$row_min]]$cvm[ch$passes_min]
    if (maximize) -v else v
  }, double(1))
  choices[[which(best == min(best, na.rm = TRUE))[1L]]]
}

# Says, in a classed message, when the best value sits at the edge of what
# was searched: `edge`, "top" or "bottom" of the path (the smallest l1 once
# the path went on below it as far as it goes), the edge of a grid column
# of three values or more, or the last pass where more passes would change
# the choice: `settled`, the first pass of the chosen curve within
# cv_tolerance of its best (see cv_settled()), lies in the last
# cv_patience passes (a curve settled before would have stopped a run).
cv_edge_message <- function(grid, choice, passes, path, call,
                            edge = NA_character_, settled = NA_integer_) {
  row <- choice$row_min
  if (path && identical(edge, "top")) {
    inform("The best `l1` is the largest of the path, where every weight is 0: no feature improves on the intercept-only model on the held-out folds.",
           class = "velmora_message_cv_edge")
  }
  if (path && identical(edge, "bottom")) {
    inform("The best `l1` is the smallest of the path: lower `l1_min_ratio` or raise `nl1` to search further.",
           class = "velmora_message_cv_edge")
  }
  if (!path) {
    for (s in c("alpha", "beta", "l1", "l2")) {
      v <- grid[[s]]
      # A smallest value of 0 is the least a setting can be: no edge.
      if (length(unique(v)) >= 3L &&
          ((v[row] == min(v) && v[row] > 0) || v[row] == max(v))) {
        inform(sprintf("The best row of `grid` has the %s `%s` of the grid (%s): widen the grid beyond it.",
                       if (v[row] == min(v)) "smallest" else "largest", s,
                       format(v[row])),
               class = "velmora_message_cv_edge")
      }
    }
  }
  if (passes > 1L && choice$passes_min == passes &&
      (is.na(settled) || settled > passes - cv_patience)) {
    inform(sprintf("The best number of passes is the last one scored, %d: raise `passes` to score more.",
                   passes),
           class = "velmora_message_cv_edge")
  }
  invisible()
}

# The top of the l1 path: the smallest l1 that keeps every weight (the
# intercept's too) at 0 through `passes` passes over all the samples, in the
# design the core sees. While every weight is 0, every prediction is
# link(0) and the z of a feature before use k + 1 of pass p is (p - 1) S +
# the sum of x (link(0) - y) over its first k uses (S: that sum over one
# pass); a weight stays 0 while |z| <= l1, and the size is largest in the
# first or the last pass. A margin for the rounding of the core's sums
# (summed in another order here) makes l1 = top safe.
l1_path_top <- function(src, y, family, passes, standardize, intercept,
                        order, block = 2^18) {
  y <- to_core_units(y, response_scaling(y, family, standardize, intercept))
  # The scaling is learnt in the stored order here (the path's top is a
  # bound), without a design; the one design is built in visiting order.
  scaling <- if (standardize) source_scaling(src, intercept)
  xt <- build_core(src, intercept, order = order, scaling = scaling)$xt
  if (!is.null(order)) y <- y[order]
  xs <- Matrix::t(xt)
  rm(xt)
  if (length(xs@x) == 0L) return(0)
  link0 <- switch(family, gaussian = 0, binomial = 0.5, poisson = 1)
  resid <- link0 - y
  uses <- diff(xs@p)
  # By blocks of features of about `block` entries, so that the temporaries
  # of the sums stay small: each feature's sums are those over all the
  # features at once, exactly.
  peak <- 0
  top_sum <- 0
  for (cols in feature_blocks(uses, block)) {
    from <- xs@p[cols[1L]] + 1L
    to <- xs@p[cols[length(cols)] + 1L]
    if (to < from) next
    at <- from:to
    g <- xs@x[at] * resid[xs@i[at] + 1L]
    grp <- rep.int(seq_along(cols), uses[cols])
    cs <- unlist(lapply(split(g, grp), cumsum), use.names = FALSE)
    last <- c(grp[-1L] != grp[-length(grp)], TRUE)
    full <- double(length(cols))
    full[grp[last]] <- cs[last]
    before <- cs[!last]
    peak <- max(peak, abs(before))
    if (passes > 1L) {
      peak <- max(peak, abs((passes - 1) * full),
                  abs((passes - 1) * full[grp[!last]] + before))
    }
    top_sum <- max(top_sum, tabulate_sum(grp, abs(g), length(cols)))
  }
  slack <- 4 * .Machine$double.eps * passes^2 * max(uses) * top_sum
  peak + slack
}

# The features (columns, 1-based) in consecutive blocks of at most `size`
# entries each (a feature with more entries alone in its block), from the
# entries of each feature `uses`.
feature_blocks <- function(uses, size) {
  block <- cumsum(uses) %/% size
  # a feature that would straddle a block's end starts the next one
  unname(split(seq_along(uses), cumsum(c(TRUE, diff(block) != 0))))
}

# The path: `nl1` values log-spaced from `top` down to `top * ratio`.
l1_path <- function(top, nl1, ratio) {
  if (!(top > 0)) return(rep(0, nl1))
  if (nl1 == 1L) return(top)
  l1 <- exp(seq(log(top), log(top * ratio), length.out = nl1))
  # exp(log(top)) may fall short of top by a rounding: the first value is
  # top itself, at which no run waits for a first weight (see cv_job()).
  l1[1L] <- top
  l1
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

# One fold over some rows of the grid (or values of the path): trains on
# the other folds with the fold held out as validation data, one call of
# the core per row, on the design scaled from the training folds (built
# once for the consecutive jobs of a fold, see shared_fold()). `data`: the
# design's source, the response, the folds and the sample order, as
# cv_shared() keeps them. Returns, per
# row, the validation metric after every pass (NA where training diverged,
# and after the pass where `patience` stopped the run), the passes run and
# the number of non-zero feature weights after the last pass (NA for a run
# that stopped early). `l1_top`: the top of the penalty path (NA without
# one), an l1 at which every weight stays 0. `context`
# holds the call for error messages in a list: do.call() would evaluate a
# bare call.
cv_job <- function(job, data, family, grid, passes, metric, standardize,
                   intercept, context, patience = NULL, l1_top = NA_real_,
                   progress = NULL) {
  d <- shared_value(data)
  y <- d$y
  foldid <- d$foldid
  order <- d$order
  fold <- job_fold(job, foldid, order, grid)
  split <- shared_fold(data, job$fold, function() {
    fold_designs(d$src, fold, standardize, intercept)
  })
  train <- fold$train
  test <- fold$test
  ry <- response_scaling(y[train], family, standardize, intercept)
  lapply(seq_along(job$rows), function(i) {
    r <- job$rows[[i]]
    out <- fold_run(split$train, y[train], split$test, y[test], ry, family,
                    row_params(grid, r), passes, metric, context$call,
                    patience, wait = !isTRUE(grid$l1[r] >= l1_top),
                    floor = if (is.null(job$floor)) 0L else job$floor[[i]],
                    intercept = intercept)
    if (!is.null(progress)) progress()
    out
  })
}

# The settings of row `r` of the grid.
row_params <- function(grid, r) {
  list(alpha = grid$alpha[r], beta = grid$beta[r], l1 = grid$l1[r],
       l2 = grid$l2[r])
}

# One fold's run of one setting (see cv_fold_curve()) as cv_job() returns
# it: the held-out metric of every pass, whether training diverged, the
# non-zero feature weights after the last pass (NA for a run that stopped
# early) and the passes run.
fold_run <- function(xt, y, val_xt, val_y, ry, family, params, passes, metric,
                     call, patience, wait, floor, intercept) {
  run <- tryCatch(
    cv_fold_curve(xt, y, val_xt, val_y, family, params, passes, metric, call,
                  ry, patience, wait = wait, floor = floor),
    velmora_error_diverged = function(e) NULL)
  fold_outcome(run, passes, intercept)
}

# What cv_job() returns of a run of cv_fold_curve() (NULL: training
# diverged).
fold_outcome <- function(run, passes, intercept) {
  if (is.null(run)) {
    return(list(validation = rep(NA_real_, passes), diverged = TRUE,
                nonzero = NA_integer_, passes_run = passes))
  }
  v <- run$validation
  ran <- run$passes_run
  if (is.null(run$weight)) {
    # Stopped early: no weights, and a run that diverged shows it in its
    # metric alone.
    diverged <- !all(is.finite(v[seq_len(ran)]))
    nonzero <- NA_integer_
  } else {
    diverged <- !all(is.finite(run$weight))
    w <- if (intercept) run$weight[-1L] else run$weight
    nonzero <- sum(w != 0)
  }
  # A run without any value (diverged, or a metric missing on this fold)
  # has nothing to cut.
  if (diverged) v[!is.finite(v)] <- NA_real_
  if (diverged || all(is.na(v))) ran <- passes
  list(validation = v, diverged = diverged, nonzero = nonzero,
       passes_run = ran, waited = run$waited)
}

# ---- all folds in one run ------------------------------------------------------

# FTRL keeps its state per feature and a sample touches only its own
# features, so the folds' training designs stacked block by block (fold k's
# features in rows (k - 1) p + 1 to k p, its samples after those of fold k -
# 1, each in its own visiting order) train the K folds' models in one call
# of the core, each to the bit the model of its own run; the held-out
# samples of fold k on fold k's rows give every fold's scores in one
# evaluation per pass, and the runs of a setting stop together when its
# cross-validated metric stops improving (no fold runs again). That divides
# the calls of the core and of the evaluation by K, at the cost of K - 1
# more copies of the data: on bench/quality.R's sets it took 0.2x-0.9x the
# time of one run per fold (cps1988 3.9 s against 8.8 s). Folds run so
# while (K - 1) x the stored values with the intercept's is at most
# `stacked_entries` (about 800 MB of design), and only in this session
# (workers get one job per fold, which errors name).
stacked_entries <- 2^26

# Whether the folds of a cross-validation of source `src` run stacked.
use_stacked <- function(src, nfolds, family) {
  h <- src$hashed
  entries <- if (is.null(h)) {
    length(src$m@x) + as.double(source_nobs(src)) * src$add_intercept
  } else h$entries + h$n * isTRUE(h$spec$intercept)
  nrows <- if (is.null(h)) source_nrows(src) else {
    (if (is.null(src$keep)) 2^h$spec$bits else length(src$keep)) + 1
  }
  family != "multinomial" && jobs_in_session() &&
    (nfolds - 1) * entries <= stacked_entries &&
    nrows * nfolds <= .Machine$integer.max
}

# Features-in-rows designs with the same rows, as one block-diagonal design:
# the rows of block k follow those of block k - 1, and so do its columns. A
# run of the core over it trains a model per block, each exactly as a run
# over its own matrix would (used by cross-validation, multinomial ones and
# the multinomial calibration's folds too).
stack_blocks <- function(ms) {
  nr <- ms[[1L]]@Dim[1L]
  size <- vapply(ms, function(m) length(m@x), double(1))
  before <- cumsum(c(0, size))[seq_along(ms)]
  i <- unlist(lapply(seq_along(ms), function(k) ms[[k]]@i + (k - 1L) * nr),
              use.names = FALSE)
  p <- c(0L, unlist(lapply(seq_along(ms), function(k) {
    ms[[k]]@p[-1L] + as.integer(before[k])
  }), use.names = FALSE))
  make_dgc(i, p, unlist(lapply(ms, function(m) m@x), use.names = FALSE),
           c(nr * length(ms), sum(vapply(ms, function(m) m@Dim[2L],
                                         integer(1)))))
}

# The stacked designs of all K folds (see stacked_entries): `train` and
# `test`, the block-diagonal designs; per fold, `y` and `val_y` (the
# responses of its training samples in their visiting order and of its
# held-out ones), `ry` (the scaling of its response) and `cols`, its held-out
# columns of `test`; `nrow`, the rows of one fold.
stacked_designs <- function(src, y, foldid, order, family, standardize,
                            intercept) {
  idx <- if (is.null(order)) seq_along(foldid) else order
  K <- max(foldid)
  folds <- lapply(seq_len(K), function(k) {
    list(train = idx[foldid[idx] != k], test = which(foldid == k))
  })
  parts <- lapply(folds, fold_designs, src = src, standardize = standardize,
                  intercept = intercept)
  sizes <- vapply(folds, function(f) length(f$test), integer(1))
  ends <- cumsum(sizes)
  ry <- lapply(folds, function(f) {
    response_scaling(y[f$train], family, standardize, intercept)
  })
  list(train = stack_blocks(lapply(parts, `[[`, "train")),
       test = stack_blocks(lapply(parts, `[[`, "test")),
       nrow = parts[[1L]]$train@Dim[1L],
       ntrain = vapply(folds, function(f) length(f$train), integer(1)),
       y = lapply(folds, function(f) y[f$train]),
       val_y = lapply(folds, function(f) y[f$test]),
       ry = ry,
       cols = lapply(seq_len(K), function(k) {
         seq.int(ends[k] - sizes[k] + 1L, length.out = sizes[k])
       }))
}

# Fold k's own designs, cut out of the stacked ones.
stacked_fold <- function(st, k) {
  rows <- (k - 1L) * st$nrow + seq_len(st$nrow)
  before <- sum(st$ntrain[seq_len(k - 1L)])
  list(train = st$train[rows, before + seq_len(st$ntrain[k]), drop = FALSE],
       test = st$test[rows, st$cols[[k]], drop = FALSE])
}

# The pass at which the runs of a grid row stop: the first pass p (below
# `passes`, up to `upto`) from which its cross-validated metric `cvm` (of
# `raw`, passes x folds, the fold sizes `sizes`) has not improved by more
# than cv_tolerance of its best for `patience` passes, counted from the
# first pass within cv_tolerance of the best so far (see cv_settled()) or,
# with `wait`, from the last pass at which some fold's metric was still that
# of its first pass to the bit (under a large l1 every weight can stay 0 for
# many passes while the sums of the gradients grow, and then learn); NA
# when there is none.
row_stop <- function(raw, sizes, upto, passes, patience, wait, maximize) {
  upto <- min(upto, passes - 1L)
  if (upto < 1L) return(NA_integer_)
  raw <- finite_or_na(raw[seq_len(upto), , drop = FALSE])
  cvm <- cv_mean(raw, sizes)
  same <- if (wait) same_as_first(raw) else logical(upto)
  waited <- cummax(ifelse(same, seq_len(upto), 0L))
  for (p in seq_len(upto)) {
    if (row_stops(cvm, waited[p], p, patience, maximize)) return(p)
  }
  NA_integer_
}

# The values of `m` with those that are not finite (a fold whose training
# diverged) as NA: the stop of a row counts the folds with a value.
finite_or_na <- function(m) {
  m[!is.finite(m)] <- NA_real_
  m
}

# Whether the runs of a row stop after pass p (see row_stop()).
row_stops <- function(cvm, waited, p, patience, maximize) {
  settled <- cv_settled(cvm[seq_len(p)], maximize)
  !is.na(settled) && p - max(settled, waited) >= patience
}

# Per pass (row of `raw`, passes x folds), whether some fold's metric is
# that of its first pass to the bit (never at the first pass).
same_as_first <- function(raw) {
  first <- raw[rep(1L, nrow(raw)), , drop = FALSE]
  same <- (raw == first & !is.na(raw) & !is.na(first)) |
    (is.na(raw) & is.na(first))
  same[is.na(same)] <- FALSE
  out <- rowSums(same) > 0
  out[1L] <- FALSE
  out
}

# A fold's result (see cv_job()) cut at pass `at`, where the runs of its row
# stopped: as the fold's run would be had it stopped there.
cut_run <- function(o, at, passes) {
  v <- o$validation
  v[seq_len(passes) > at] <- NA_real_
  fold_outcome(list(validation = v, weight = NULL, passes_run = at,
                    waited = o$waited), passes, intercept = FALSE)
}

# The job of one grid row over all folds at once, on the stacked designs;
# returns, per row, the list of the folds' results, each what cv_job()
# gives for its fold. Where training diverges, the folds run one by one
# (each from its floor, job$floor), so that the others keep their scores.
cv_stacked_job <- function(job, data, family, grid, passes, metric, sizes,
                           standardize, intercept, context, patience = NULL,
                           l1_top = NA_real_, progress = NULL) {
  d <- shared_value(data)
  st <- shared_fold(data, 0L, function() {
    stacked_designs(d$src, d$y, d$foldid, d$order, family, standardize,
                    intercept)
  })
  K <- length(st$y)
  lapply(job$rows, function(r) {
    params <- row_params(grid, r)
    wait <- !isTRUE(params$l1 >= l1_top)
    runs <- tryCatch(
      stacked_curve(st, family, params, passes, metric, sizes, context$call,
                    patience, wait),
      velmora_error_diverged = function(e) NULL)
    out <- if (is.null(runs)) {
      lapply(seq_len(K), function(k) {
        f <- stacked_fold(st, k)
        fold_run(f$train, st$y[[k]], f$test, st$val_y[[k]], st$ry[[k]],
                 family, params, passes, metric, context$call, patience,
                 wait, if (is.null(job$floor)) 0L else job$floor[[k]],
                 intercept)
      })
    } else lapply(runs, fold_outcome, passes = passes, intercept = intercept)
    if (!is.null(progress)) for (k in seq_len(K)) progress()
    out
  })
}

# The runs of every fold at once on the stacked designs `st`, scored as
# cv_fold_curve() scores each fold's own run, until the runs of the row stop
# (see row_stop()). Returns one list per fold as cv_fold_curve() returns it
# (`weight`, the fold's block of the weights, NULL when the runs stopped
# before the last pass).
stacked_curve <- function(st, family, params, passes, metric, sizes, call,
                          patience, wait) {
  K <- length(st$y)
  values <- matrix(NA_real_, passes, K)
  cvm <- rep(NA_real_, passes)
  same <- logical(passes)
  waited <- 0L
  ran <- 0L
  at <- 0L
  # The held-out predictions of all folds in the units of the response at
  # once (the same arithmetic, value by value, as each fold's own), cut
  # into the folds by one split().
  unit <- all(vapply(st$ry, function(r) r$centre == 0 && r$scale == 1,
                     logical(1)))
  if (!unit) {
    scale <- rep(vapply(st$ry, `[[`, double(1), "scale"), lengths(st$cols))
    centre <- rep(vapply(st$ry, `[[`, double(1), "centre"), lengths(st$cols))
  }
  fold_of <- factor(rep.int(seq_len(K), lengths(st$cols)), seq_len(K))
  evaluate <- pass_evaluator(
    function(predicted, actual, pass) 0,
    function(predicted, actual, pass) {
      p <- split(if (unit) predicted else predicted * scale + centre, fold_of)
      values[pass, ] <<- metric_values(metric, p, st$val_y, pass, "held-out",
                                       function(k) at <<- k)
      ran <<- pass
      now <- finite_or_na(values[c(1L, pass), , drop = FALSE])
      cvm[pass] <<- cv_mean(now[2L, , drop = FALSE], sizes)
      if (wait && pass > 1L && same_as_first(now)[2L]) waited <<- pass
      if (!is.null(patience) && pass < passes &&
          row_stops(cvm, waited, pass, patience, metric$maximize)) {
        invokeRestart("velmora_cv_stop")
      }
      0
    })
  y <- unlist(lapply(seq_len(K), function(k) {
    to_core_units(st$y[[k]], st$ry[[k]])
  }), use.names = FALSE)
  res <- withRestarts(
    call_core(native_validate(st$train, y, family, params, passes, st$test,
                              double(st$test@Dim[2L]), evaluate, FALSE),
              call),
    velmora_cv_stop = function() NULL,
    velmora_metric_failed = function(message) {
      abort_in_job(message, sprintf("fold %d", at), call)
    })
  lapply(seq_len(K), function(k) {
    list(validation = values[, k],
         weight = if (!is.null(res)) {
           res$weight[(k - 1L) * st$nrow + seq_len(st$nrow)]
         },
         passes_run = ran, waited = waited)
  })
}

# The training and held-out designs of a fold, each built in one copy from
# the source of the design: the training samples in their visiting order,
# with the scaling learnt from them (in that order) applied to both.
fold_designs <- function(src, fold, standardize, intercept) {
  train <- build_core(src, intercept, fold$train, standardize)
  list(train = train$xt,
       test = build_core(src, intercept, fold$test,
                         scaling = train$scaling)$xt)
}

# ---- the data of the jobs -------------------------------------------------------

# The data of a cross-validation's jobs, sent once. Under a multisession
# plan they are written to one file of this session's temporary directory,
# which the workers (on this machine) read, instead of being sent with the
# jobs of every round of the search; elsewhere they travel with the jobs
# (a forked, multicore, worker shares this session's memory without a
# copy). `token` names this cross-validation's data in the caches below.
cv_shared <- function(value) {
  token <- basename(tempfile("velmora-cv-"))
  if (!shares_by_file()) return(list(token = token, value = value))
  file <- file.path(tempdir(), paste0(token, ".rds"))
  saveRDS(value, file, compress = FALSE)
  list(token = token, file = file)
}

shares_by_file <- function() {
  isTRUE(getOption("Velmora.cv_future", TRUE)) &&
    requireNamespace("future", quietly = TRUE) &&
    inherits(future::plan("next"), "multisession")
}

# Removes the file of cv_shared() and what this session cached.
cv_release <- function(data) {
  if (!is.null(data$file)) unlink(data$file)
  release_shared()
}

# The value of cv_shared(), read once per process and share of jobs.
shared_value <- function(data) {
  if (is.null(data$file)) return(data$value)
  if (!identical(job_state$shared$token, data$token)) {
    release_shared()
    job_state$shared <- list(token = data$token, value = readRDS(data$file))
  }
  job_state$shared$value
}

# The designs of fold `fold`, made by make() for the first of the
# consecutive jobs of the fold and kept for the others.
shared_fold <- function(data, fold, make) {
  key <- list(data$token, fold)
  if (!identical(job_state$fold$key, key)) {
    job_state$fold <- NULL
    job_state$fold <- list(key = key, value = make())
  }
  job_state$fold$value
}

# One training-with-validation call of the core that scores only the
# held-out samples after every pass: the core asks for the training metric
# too (first, then the validation one), which cross-validation does not use,
# so that call returns 0 without computing it (on large data the metric over
# the training predictions costs a third of a fold). With `patience`, the
# run ends once the held-out metric has not improved (by more than
# cv_tolerance of its best) for `patience` passes, as velmora(patience = )
# stops: the evaluation leaves the core through a restart, the scores of
# the passes made are kept and the weights are not returned. With `wait`,
# passes whose metric is that of the first pass to the bit do not count:
# under a large l1 every weight can stay 0 for many passes while the sums
# of the gradients grow, and then learn (without `wait`: a penalty known to
# keep every weight at 0 throughout). No run stops before pass `floor`.
# Returns list(validation, weight, passes_run, waited, predicted):
# `validation` has NA after `passes_run`, `weight` is NULL for a run that
# stopped, `waited` is the last pass whose metric was that of the first;
# with `keep`, `predicted` holds the held-out predictions of every pass (in
# the core's units, passes in columns). `y` and `val_y` are in the units of
# the response; `ry` its scaling (see response_scaling()), in whose units
# the core learns.
cv_fold_curve <- function(xt, y, val_xt, val_y, family, params, passes,
                          metric, call, ry = list(centre = 0, scale = 1),
                          patience = NULL, wait = TRUE, floor = 0L,
                          keep = FALSE) {
  values <- rep(NA_real_, passes)
  kept <- if (keep) matrix(NA_real_, length(val_y), passes)
  best <- NA_integer_
  ran <- 0L
  start <- 0L
  better <- function(v, ref) {
    margin <- cv_tolerance * abs(ref)
    if (metric$maximize) v > ref + margin else v < ref - margin
  }
  evaluate <- pass_evaluator(
    function(predicted, actual, pass) 0,
    function(predicted, actual, pass) {
      v <- metric_value(metric, from_core_units(predicted, ry), val_y, pass,
                        "held-out")
      values[pass] <<- v
      if (keep) kept[, pass] <<- predicted
      ran <<- pass
      if (is.finite(v) && (is.na(best) || better(v, values[best]))) {
        best <<- pass
      }
      if (wait && pass > 1L && identical(v, values[1L])) start <<- pass
      if (!is.null(patience) && pass < passes && pass >= floor &&
          pass - max(start, if (is.na(best)) 0L else best) >= patience) {
        invokeRestart("velmora_cv_stop")
      }
      v
    })
  y <- to_core_units(y, ry)
  res <- withRestarts(
    call_core(native_validate(xt, y, family, params, passes, val_xt,
                              to_core_units(val_y, ry), evaluate, FALSE),
              call),
    velmora_cv_stop = function() NULL,
    velmora_metric_failed = function(message) abort(message, call = call))
  list(validation = values, weight = res$weight, passes_run = ran,
       waited = start, predicted = kept)
}

# ---- the table and the choice --------------------------------------------------

# The cross-validated metric per pass from `raw` (passes x folds) and the
# fold sizes: cvm, the mean weighted by fold size over the folds with a
# value; cvsd, the weighted standard deviation over those folds divided by
# sqrt(folds - 1) (NA with fewer than two); cvup and cvlo one cvsd above and
# below. `ran`: the passes each fold's run made (it may have stopped early);
# a pass that some fold did not reach has no cvm, so that a choice among
# the passes every fold made is the one the full runs give.
cv_table <- function(raw, sizes, ran = rep(nrow(raw), ncol(raw))) {
  ok <- !is.na(raw)
  w <- fold_weights(raw, sizes, ok)
  sw <- rowSums(w)
  cvm <- cv_mean(raw, sizes, ok, w)
  folds <- rowSums(ok)
  dev <- (raw - cvm)^2
  dev[!ok] <- 0
  cvsd <- sqrt(rowSums(dev * w) / sw / (folds - 1))
  cvm[folds == 0L] <- NA_real_
  cvsd[folds < 2L] <- NA_real_
  cut <- seq_len(nrow(raw)) > min(ran)
  cvm[cut] <- NA_real_
  cvsd[cut] <- NA_real_
  data.frame(pass = seq_len(nrow(raw)), cvm = cvm, cvsd = cvsd,
             cvup = cvm + cvsd, cvlo = cvm - cvsd, folds = folds)
}

# The fold sizes as weights of the values of `raw` (passes x folds), 0
# where a value is missing (`ok` FALSE).
fold_weights <- function(raw, sizes, ok = !is.na(raw)) {
  w <- matrix(as.double(sizes), nrow(raw), ncol(raw), byrow = TRUE)
  w[!ok] <- 0
  w
}

# The cvm of cv_table(), per row of `raw` (NaN where no fold has a value):
# each row's value depends on that row alone, so the value of one pass is
# the same computed alone as in the whole table.
cv_mean <- function(raw, sizes, ok = !is.na(raw),
                    w = fold_weights(raw, sizes, ok)) {
  v <- raw
  v[!ok] <- 0
  rowSums(v * w) / rowSums(w)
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
