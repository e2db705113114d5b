# The run of cv_velmora(): the cv table and the choice of passes, the folds,
# each fold's run against a direct velmora() fit, the final fits,
# independence of the plan, grid search and divergence.

test_that("the cv table and the choices match a hand-computed table", {
  # 4 passes x 3 folds of sizes 4, 4 and 2; the last fold has no value at
  # pass 4 (as AUC on a fold with one class).
  raw <- rbind(c(3, 5, 4),
               c(2.5, 2.1, 2.3),
               c(1, 3, 2.5),
               c(2.2, 2.6, NA))
  sizes <- c(4, 4, 2)
  tab <- Velmora:::cv_table(raw, sizes)
  # cvm = sum(n_k m_k) / sum(n_k); cvsd = sqrt(sum(n_k (m_k - cvm)^2) /
  # sum(n_k) / (folds - 1)), over the folds with a value.
  expect_equal(tab$cvm, c(4, 2.3, 2.1, 2.4))
  expect_equal(tab$cvsd, sqrt(c(0.4, 0.016, 0.42, 0.04)))
  expect_equal(tab$cvup, tab$cvm + tab$cvsd)
  expect_equal(tab$cvlo, tab$cvm - tab$cvsd)
  expect_identical(tab$folds, c(3, 3, 3, 2))
  # Best at pass 3 (2.1); within one SE (2.1 + 0.648) the fewest passes is 2.
  expect_identical(Velmora:::cv_choose(tab), list(passes_min = 3L,
                                                  passes_1se = 2L))
  # Larger is better: the mirror image gives the same choices ...
  tab_up <- Velmora:::cv_table(10 - raw, sizes)
  expect_identical(Velmora:::cv_choose(tab_up, maximize = TRUE),
                   list(passes_min = 3L, passes_1se = 2L))
  # ... and read as smaller-is-better it picks the worst pass, 1.
  expect_identical(Velmora:::cv_choose(tab_up)$passes_min, 1L)

  # Ties go to the fewest passes; an SE of zero keeps 1se at the minimum;
  # one fold with a value gives no SE.
  tie <- Velmora:::cv_table(rbind(c(5, 5), c(2, 2), c(2, 2)), c(3, 3))
  expect_identical(Velmora:::cv_choose(tie), list(passes_min = 2L,
                                                  passes_1se = 2L))
  one <- Velmora:::cv_table(rbind(c(1, NA), c(NA, NA)), c(3, 3))
  expect_identical(one$cvm, c(1, NA))
  expect_identical(one$cvsd, c(NA_real_, NA_real_))
  expect_identical(Velmora:::cv_choose(one), list(passes_min = 1L,
                                                  passes_1se = 1L))
})

test_that("runs stopped early give the choice of the full runs when its minimum lies before the stop", {
  # Where a fold's run of one setting stops with patience k: the first pass
  # that is k passes past the best so far (the last pass never stops).
  stop_at <- function(v, k, maximize) {
    if (all(is.na(v))) return(length(v))
    best <- 1L
    for (i in seq_along(v)) {
      if (if (maximize) v[i] > v[best] else v[i] < v[best]) best <- i
      if (i < length(v) && i - best >= k) return(i)
    }
    length(v)
  }
  stopped <- function(full, k, maximize) {
    ran <- apply(full, 2L, stop_at, k = k, maximize = maximize)
    raw <- full
    for (f in seq_along(ran)) raw[seq_len(nrow(raw)) > ran[f], f] <- NA
    list(raw = raw, ran = ran)
  }
  h <- function(...) cbind(...)
  # Curves over 12 passes, one column per fold.
  down <- 10 / (1:12)
  u <- c(5, 3, 2, 1.5, 1.4, 1.45, 1.6, 1.8, 2, 2.3, 2.6, 3)
  dip <- c(5, 3, 2.2, 2.25, 2.3, 2.35, 2.4, 2.5, 2.6, 2.2, 2.1, 2)
  cases <- list(
    list(info = "still improving: nothing stops", full = h(down, down + 1, down * 1.1)),
    list(info = "U-shaped folds, minimum early", full = h(u, u + 0.1, u * 0.9)),
    list(info = "folds stop at different passes", full = h(u, c(u[-1], 3.5), down + 1)),
    list(info = "a second dip after the stop", full = h(dip, dip + 0.2, u)),
    list(info = "larger is better", full = -h(u, u + 0.1, u * 0.9), maximize = TRUE),
    list(info = "a fold without any value", full = h(u, u + 0.3, rep(NA, 12))))
  sizes <- c(5, 4, 4)
  for (case in cases) {
    maximize <- isTRUE(case$maximize)
    for (k in c(1L, 2L, 3L, 5L)) {
      info <- paste(case$info, "patience", k)
      st <- stopped(case$full, k, maximize)
      # A fold without any value has nothing to stop.
      st$ran[colSums(!is.na(case$full)) == 0] <- 12L
      full <- cv_choose(cv_table(case$full, sizes), maximize)
      tab <- cv_table(st$raw, sizes, st$ran)
      early <- cv_choose(tab, maximize)
      # No pass that some fold did not reach has a metric.
      expect_true(all(is.na(tab$cvm[-seq_len(min(st$ran))])), info = info)
      if (full$passes_min <= min(st$ran)) {
        expect_identical(early$passes_min, full$passes_min, info = info)
        expect_identical(early$passes_1se, full$passes_1se, info = info)
      } else {
        expect_lte(early$passes_min, min(st$ran))
      }
      # The runs of the row stopped together where its cvm settled: the
      # full runs' choice wherever their minimum lies before that stop.
      at <- row_stop(case$full, sizes, 12L, 12L, k, wait = FALSE,
                     maximize = maximize)
      if (!is.na(at)) {
        cut <- case$full
        cut[seq_len(12L) > at, ] <- NA
        row <- cv_choose(cv_table(cut, sizes, rep(at, 3L)), maximize)
        if (full$passes_min <= at) {
          expect_identical(row, full, info = info)
        }
      }
      # Only a second dip after a settled stretch lies beyond the stop.
      if (!grepl("dip", case$info)) {
        expect_true(is.na(at) || at > full$passes_min, info = info)
      }
    }
  }
  # Over a path (largest l1 first): the same cell wherever it lies before
  # every stop.
  paths <- list(list(h(down + 3, down + 3), h(u, u), h(u + 0.2, u)),
                list(h(u + 1, u + 1), h(down, down + 0.5), h(u, u + 0.2)),
                list(h(dip, dip), h(u + 0.5, u + 0.5)))
  for (i in seq_along(paths)) {
    fulls <- lapply(paths[[i]], function(f) cv_table(f, c(3, 3)))
    early <- lapply(paths[[i]], function(f) {
      st <- stopped(f, 2L, FALSE)
      cv_table(st$raw, c(3, 3), st$ran)
    })
    a <- cv_choose_path(fulls, FALSE)
    b <- cv_choose_path(early, FALSE)
    if (!is.na(early[[a$row_min]]$cvm[a$passes_min])) {
      expect_identical(b[c("passes_min", "row_min")],
                       a[c("passes_min", "row_min")], info = paste("path", i))
    }
  }
})

test_that("a run stopped early scores its passes as the full run does", {
  d <- cv_problem(n = 300, family = "binomial", seed = 5)
  xt <- Matrix::t(d$x)
  xt <- rbind(1, xt)
  tr <- 1:200
  te <- 201:300
  metric <- resolve_metric("logloss", "binomial")
  # A penalty known to keep every weight at 0 (the metric never moves; a
  # run that waits for a weight to move does not stop) and one whose
  # held-out metric turns after a few passes.
  cases <- list(list(l1 = 1e4, alpha = 0.1, wait = FALSE),
                list(l1 = 0.5, alpha = 0.5, wait = TRUE))
  for (case in cases) {
    params <- list(alpha = case$alpha, beta = 1, l1 = case$l1, l2 = 0)
    info <- paste(case$l1, case$alpha)
    run <- function(patience, wait = case$wait, floor = 0L) {
      cv_fold_curve(methods::as(xt[, tr], "CsparseMatrix"), d$y[tr],
                    methods::as(xt[, te], "CsparseMatrix"), d$y[te],
                    "binomial", params, 30L, metric, NULL,
                    patience = patience, wait = wait, floor = floor)
    }
    full <- run(NULL)
    early <- run(2L)
    expect_identical(run(2L, floor = 30L), full, info = info)
    expect_identical(full$passes_run, 30L, info = info)
    expect_lt(early$passes_run, 30L, label = info)
    ran <- seq_len(early$passes_run)
    expect_identical(early$validation[ran], full$validation[ran], info = info)
    expect_true(all(is.na(early$validation[-ran])), info = info)
    expect_null(early$weight)
  }
  # Waiting: the constant metric of all-zero weights does not stop a run.
  params <- list(alpha = 0.1, beta = 1, l1 = 1e4, l2 = 0)
  expect_identical(run(2L, wait = TRUE)$passes_run, 30L)
})

test_that("the top of the l1 path keeps every weight at 0, whatever the blocks of its sums", {
  set.seed(31)
  n <- 300
  x <- Matrix::rsparsematrix(n, 12, 0.3)
  x <- methods::as(cbind(x, Matrix::Matrix(rnorm(n, 3), sparse = TRUE)),
                   "CsparseMatrix")
  for (family in c("gaussian", "binomial", "poisson")) {
    y <- switch(family, gaussian = rnorm(n, 2), binomial = rbinom(n, 1, 0.3),
                poisson = rpois(n, 3))
    for (order in list(NULL, sample.int(n))) {
      src <- matrix_source(x, TRUE)
      top <- l1_path_top(src, y, family, 4L, TRUE, TRUE, order)
      expect_identical(l1_path_top(src, y, family, 4L, TRUE, TRUE, order,
                                   block = 11), top, info = family)
      if (is.null(order)) {
        # fits whose every weight stays 0 are worse than the training mean
        fit <- function(l1) {
          withCallingHandlers(
            velmora(x, y, family = family, l1 = l1, passes = 4,
                    shuffle = FALSE),
            velmora_warning_null_model = function(w) invokeRestart("muffleWarning"))
        }
        # features' weights (a gaussian intercept takes the centre of y)
        features <- function(f) sum(f$weights@i > 1L)
        expect_identical(features(fit(top)), 0L, info = family)
      }
    }
  }
})

test_that("folds come from the seed alone and are balanced", {
  d <- cv_problem(n = 103)
  # Two passes keep it short; a best at the last pass is not what this checks.
  cv <- function(...) {
    suppressMessages(cv_velmora(d$x, d$y, passes = 2, ...),
                     classes = "velmora_message_cv_edge")
  }
  run <- function() cv(nfolds = 5, seed = 42)
  set.seed(1)
  a <- run()
  old <- RNGkind()
  RNGkind("L'Ecuyer-CMRG")
  set.seed(99)
  state <- .Random.seed
  b <- run()
  # The caller's generator is left as it was.
  expect_identical(.Random.seed, state)
  RNGkind(old[1], old[2], old[3])
  expect_identical(a$foldid, b$foldid)
  expect_identical(a$cvraw, b$cvraw)
  expect_identical(sort(unique(a$foldid)), 1:5)
  expect_lte(diff(range(tabulate(a$foldid))), 1)
  other <- cv(nfolds = 5, seed = 43)
  expect_false(identical(a$foldid, other$foldid))

  # Without a seed one is drawn and stored: it draws the same folds again.
  c1 <- cv(nfolds = 5)
  c2 <- cv(nfolds = 5, seed = c1$seed)
  expect_identical(c1$foldid, c2$foldid)

  # foldid given: any labels, mapped to 1..K in sorted order.
  labels <- rep(c(30, 10, 20), length.out = 103)
  f <- cv(foldid = labels)
  expect_identical(f$nfolds, 3L)
  expect_identical(f$foldid, match(labels, c(10, 20, 30)))
  g <- cv(foldid = factor(labels))
  expect_identical(g$cvraw, f$cvraw)
})

test_that("each fold's curve is a direct fit validated on the held-out fold", {
  cases <- list(
    list(family = "gaussian", metric = "auto", shuffle = FALSE),
    list(family = "binomial", metric = "logloss", shuffle = TRUE),
    list(family = "poisson", metric = "mae", shuffle = TRUE))
  for (case in cases) {
    d <- cv_problem(family = case$family)
    cv <- suppressMessages(
      cv_velmora(d$x, d$y, family = case$family, metric = case$metric,
                 shuffle = case$shuffle, passes = 4, nfolds = 3, seed = 5,
                 alpha = 0.2, l1 = 0.5),
      classes = "velmora_message_cv_edge")
    # The training samples of a fold are visited in the order of
    # velmora(shuffle = TRUE, seed = seed) over all samples.
    order <- if (case$shuffle) {
      set.seed(5, kind = "Mersenne-Twister", normal.kind = "Inversion",
               sample.kind = "Rejection")
      sample.int(nrow(d$x))
    } else seq_len(nrow(d$x))
    for (k in 1:3) {
      train <- order[cv$foldid[order] != k]
      test <- which(cv$foldid == k)
      direct <- velmora(d$x[train, ], d$y[train], family = case$family,
                        metric = case$metric, passes = 4, alpha = 0.2,
                        l1 = 0.5, shuffle = FALSE,
                        validation = list(x = d$x[test, ], y = d$y[test]))
      expect_identical(cv$cvraw[, k, 1], direct$history$validation,
                       info = paste(case$family, "fold", k))
    }
    # The final fits are velmora() on all the data, bit for bit, and their
    # call makes them again.
    for (which in c("min", "1se")) {
      fit <- if (which == "min") cv$fit else cv$fit_1se
      p <- if (which == "min") cv$passes_min else cv$passes_1se
      direct <- velmora(d$x, d$y, family = case$family, passes = p,
                        alpha = 0.2, l1 = 0.5, shuffle = case$shuffle,
                        seed = if (case$shuffle) 5)
      expect_identical(weight_vector(fit), weight_vector(direct),
                       info = paste(case$family, which))
      expect_identical(weight_vector(eval(fit$call)), weight_vector(fit),
                       info = paste(case$family, which))
      expect_identical(predict(cv, d$x[1:7, ], passes = which,
                               type = "link"),
                       predict(direct, d$x[1:7, ], type = "link"),
                       info = paste(case$family, which))
      expect_identical(coef(cv, passes = which), coef(direct),
                       info = paste(case$family, which))
    }
    expect_identical(predict(cv, d$x[1:3, ]), predict(cv$fit, d$x[1:3, ]))
  }
})

test_that("results do not depend on the plan or on future.apply", {
  skip_without_workers()
  d <- cv_problem(n = 400, family = "binomial")
  run <- function() {
    cv <- suppressMessages(
      cv_velmora(d$x, d$y, family = "binomial", passes = 5, nfolds = 4,
                 seed = 3, shuffle = TRUE,
                 grid = data.frame(alpha = c(0.05, 0.3), l2 = c(1, 0))),
      classes = "velmora_message_cv_edge")
    cv$call <- NULL
    cv
  }
  res <- under_plans(run)
  expect_identical(res$multisession, res$sequential)
  expect_identical(res$plain, res$sequential)
})

test_that("the default search gives the same result under sequential, multisession and forked plans", {
  skip_without_workers()
  d <- cv_problem(n = 300, family = "binomial", seed = 6)
  run <- function() {
    cv <- suppressMessages(cv_velmora(d$x, d$y, family = "binomial",
                                      nfolds = 5, seed = 2, nl1 = 9),
                           classes = "velmora_message_cv_edge")
    cv$call <- NULL
    cv
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  # In this session each fold's designs are built once for all its runs of
  # a round of the search.
  counted <- count_calls("fold_designs", asNamespace("Velmora"),
    suppressMessages(cv_velmora(d$x, d$y, family = "binomial", nfolds = 5,
                                seed = 2, passes = 4,
                                grid = data.frame(l1 = c(0, 1, 10))),
                     classes = "velmora_message_cv_edge"))
  expect_identical(counted$n, 5L)
  sequential <- run()
  # The coarse path and the values filled in and below it.
  expect_gt(nrow(sequential$grid), 6L)
  # Multisession workers read the data from one file, removed at the end.
  leftover <- function() {
    list.files(tempdir(), pattern = "^velmora-cv-.*[.]rds$")
  }
  before <- leftover()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), sequential)
  expect_identical(leftover(), before)
  if (future::supportsMulticore()) {
    future::plan(future::multicore, workers = 2)
    expect_identical(run(), sequential)
  }
})

test_that("a grid search finds the known best row", {
  d <- cv_problem(n = 300, family = "binomial", seed = 4)
  # Row 1 barely learns (tiny learning rate), row 3 keeps every weight at
  # zero (a huge L1 penalty): row 2 is the only sensible one. In the order
  # given: shuffled, row 1's tiny first steps already rank the samples well
  # by AUC.
  grid <- data.frame(alpha = c(1e-4, 0.3, 0.3), l1 = c(0, 0, 1e4))
  for (metric in c("logloss", "auc")) {
    cv <- cv_velmora(d$x, d$y, family = "binomial", metric = metric,
                     grid = grid, passes = 4, nfolds = 3, seed = 8,
                     shuffle = FALSE)
    expect_identical(cv$best_row, 2L, info = metric)
    expect_identical(cv$grid$best, c(FALSE, TRUE, FALSE), info = metric)
    expect_identical(cv$settings, list(alpha = 0.3, beta = 1, l1 = 0, l2 = 1),
                     info = metric)
    expect_identical(cv$fit$params, cv$settings, info = metric)
    expect_identical(nrow(cv$table), 12L, info = metric)
    expect_identical(dim(cv$cvraw), c(4L, 3L, 3L), info = metric)
    # The table holds each row's curve; the chosen one is also at the top.
    chosen <- cv$table[cv$table$row == 2L, ]
    expect_identical(chosen$cvm, cv$cvm, info = metric)
    expect_identical(chosen$cvsd, cv$cvsd, info = metric)
    expect_identical(cv$grid$cvm[2], cv$cvm[cv$passes_min], info = metric)
    expect_identical(cv$table$l1[cv$table$row == 3L], rep(1e4, 4),
                     info = metric)
    # The settings not in the grid come from the arguments.
    expect_identical(unique(cv$table$beta), 1, info = metric)
  }
  auc <- cv_velmora(d$x, d$y, family = "binomial", metric = "auc",
                    grid = grid, passes = 4, nfolds = 3, seed = 8,
                    shuffle = FALSE)
  expect_true(auc$maximize)
  # All-zero weights score every sample alike: an AUC of one half.
  expect_identical(unique(as.vector(auc$cvraw[, , 3])), 0.5)
  expect_gt(auc$grid$cvm[2], auc$grid$cvm[1])
})

test_that("training that diverges for one grid row leaves the others", {
  d <- cv_problem(n = 200, family = "poisson")
  run <- function() {
    suppressMessages(
      cv_velmora(d$x, d$y, family = "poisson", passes = 3, nfolds = 3,
                 seed = 1, grid = data.frame(alpha = c(0.1, 1e8))),
      classes = "velmora_message_cv_edge")
  }
  expect_warning(run(), "grid row 2\\)", class = "velmora_warning_nonfinite")
  cv <- suppressWarnings(run())
  expect_identical(cv$best_row, 1L)
  expect_true(all(is.na(cv$cvraw[, , 2])))
  expect_error(
    suppressWarnings(cv_velmora(d$x, d$y, family = "poisson", alpha = 1e8,
                                l1 = 1, passes = 3, nfolds = 3, seed = 1)),
    class = "velmora_error_cv")
})

test_that("a metric that uses global variables and helpers works on other R processes", {
  skip_without_workers()
  d <- cv_problem(n = 120)
  # as a user writes it at the top level: the metric, its helper and its
  # threshold all live in the global environment
  g <- globalenv()
  stopifnot(!any(c("vm_thr", "vm_helper") %in% ls(g)))
  assign("vm_thr", 0.5, envir = g)
  assign("vm_helper", function(p, y) mean(abs(p - y) > vm_thr), envir = g)
  on.exit(rm(list = c("vm_thr", "vm_helper"), envir = g), add = TRUE)
  metric <- function(p, y) vm_helper(p, y)
  environment(metric) <- g
  run <- function() {
    suppressMessages(cv_velmora(d$x, d$y, metric = metric, passes = 3,
                                nfolds = 3, seed = 2),
                     classes = "velmora_message_cv_edge")$cvraw
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), sequential)
})

# ---- all folds of a setting in one run -------------------------------------------

# The value of `expr` with every fold in a run of its own (the stacked runs
# of small data turned off).
with_folds_apart <- function(expr) {
  ns <- asNamespace("Velmora")
  old <- get("stacked_entries", envir = ns)
  utils::assignInNamespace("stacked_entries", 0, ns)
  on.exit(utils::assignInNamespace("stacked_entries", old, ns))
  expr
}

test_that("the folds run stacked give each fold's run of its own to the bit", {
  frame <- sim_frame(150, seed = 3)
  cases <- list(
    list(info = "gaussian path, early stops",
         run = function(d) cv_velmora(d$x, d$y, passes = 40, nfolds = 4,
                                      seed = 3, nl1 = 9)),
    list(info = "binomial without intercept or scaling, folds of unequal size, auc",
         run = function(d) {
           cv_velmora(d$x, d$y, family = "binomial", intercept = FALSE,
                      standardize = FALSE, metric = "auc", passes = 25,
                      foldid = rep(c(1L, 1L, 1L, 2L, 3L, 3L), 40),
                      grid = data.frame(l1 = c(0, 2, 20)))
         }, family = "binomial"),
    list(info = "poisson, a row that diverges, no shuffle",
         run = function(d) {
           suppressWarnings(cv_velmora(
             d$x, d$y, family = "poisson", passes = 6, nfolds = 3, seed = 1,
             shuffle = FALSE, grid = data.frame(alpha = c(0.1, 1e8))))
         }, family = "poisson"),
    list(info = "a metric of the user's",
         run = function(d) {
           cv_velmora(d$x, d$y, passes = 30, nfolds = 5, seed = 9,
                      metric = function(p, y) mean(abs(p - y)),
                      grid = data.frame(l1 = c(0.5, 50)))
         }),
    list(info = "hashed formula",
         run = function(d) {
           cv_velmora(y ~ g + h + z, data = frame, family = "binomial",
                      hash_bits = 5, passes = 30, nfolds = 3, seed = 4,
                      nl1 = 5)
         }))
  stopped <- FALSE
  for (case in cases) {
    family <- if (is.null(case$family)) "gaussian" else case$family
    d <- cv_problem(n = 240, p = 8, family = family, seed = 5)
    run <- function() {
      cv <- suppressMessages(case$run(d), classes = "velmora_message_cv_edge")
      cv$call <- cv$fit$call <- cv$fit_1se$call <- NULL
      cv
    }
    counted <- count_calls("stacked_curve", asNamespace("Velmora"), run())
    expect_gt(counted$n, 0L, label = case$info)
    apart <- count_calls("stacked_curve", asNamespace("Velmora"),
                         with_folds_apart(run()))
    expect_identical(apart$n, 0L, info = case$info)
    expect_identical(counted$value, apart$value, info = case$info)
    stopped <- stopped || anyNA(counted$value$cvraw)
  }
  # Some fold runs stopped early.
  expect_true(stopped)
})
