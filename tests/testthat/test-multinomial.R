# family = "multinomial": K one-vs-rest binomial fits, combined.

# The columns' part of the calibrated links of a multinomial fit for the
# rows of `x` (0 for a calibration of the scores alone).
direct_links <- function(fit, x) {
  direct <- fit$calibration$direct
  if (is.null(direct)) return(0)
  vapply(direct, function(v) {
    w <- as.vector(v)
    as.vector(x %*% w[-1L]) + w[1L]
  }, double(nrow(x)))
}

# The weights of a fit as a plain vector, for a binomial fit or one class of
# a multinomial fit.
class_weights <- function(fit, k) {
  if (is.null(k)) return(dense_weights(fit))
  dense_weights(list(weights = fit$weights[[k]]))
}

test_that("every class's weights equal a binomial fit on the recoded response, to the bit", {
  # Validation rows of the same problem, where a large rate overfits after
  # some passes (so that the best pass and patience stop early) without
  # falling below the intercept-only model.
  all <- multi_problem(420, seed = 2)
  tr <- seq_len(300)
  d <- list(x = all$x[tr, ], y = all$y[tr])
  val <- list(x = all$x[-tr, ], y = all$y[-tr])
  cases <- list(
    list(name = "no validation", args = list(passes = 4)),
    list(name = "validation, shuffled, last pass",
         args = list(passes = 5, validation = val, shuffle = TRUE, seed = 9)),
    list(name = "best pass", args = list(passes = 12, alpha = 1,
                                         validation = val, select = "best")),
    list(name = "patience", args = list(passes = 12, alpha = 1, l1 = 0,
                                        validation = val, patience = 1)))
  for (cs in cases) {
    fit <- do.call(velmora, c(list(d$x, d$y, family = "multinomial"),
                              cs$args))
    expect_s3_class(fit, "velmora_multinomial")
    for (k in levels(d$y)) {
      args <- cs$args
      args$passes <- fit$passes_used
      args$select <- NULL
      args$patience <- NULL
      if (!is.null(args$validation)) {
        args$validation$y <- as.double(val$y == k)
      }
      b <- do.call(velmora, c(list(d$x, as.double(d$y == k),
                                   family = "binomial", metric = "logloss"),
                              args))
      expect_identical(class_weights(fit, k), class_weights(b, NULL),
                       info = paste(cs$name, k))
      if (!is.null(cs$args$validation) && fit$passes_used == fit$passes_run) {
        ch <- fit$class_history[fit$class_history$class == k, ]
        expect_identical(ch$validation, b$history$validation,
                         info = paste(cs$name, k))
        expect_identical(ch$train, b$history$train, info = paste(cs$name, k))
      }
    }
  }
  # The best-pass cases did select an earlier pass, so the refit ran.
  best <- do.call(velmora, c(list(d$x, d$y, family = "multinomial"),
                             cases[[3]]$args))
  expect_lt(best$passes_used, best$passes_run)
})

test_that("the combined history is the metric of the softmax of the class scores after each pass", {
  d <- multi_problem(200, seed = 4)
  v <- multi_problem(80, seed = 5)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 3,
                 validation = list(x = v$x, y = v$y))
  for (p in 1:3) {
    scores <- sapply(levels(d$y), function(k) {
      predict(velmora(d$x, as.double(d$y == k), family = "binomial",
                      passes = p), v$x, type = "link")
    })
    probs <- exp(scores) / rowSums(exp(scores))
    expected <- -mean(log(probs[cbind(seq_along(v$y), as.integer(v$y))]))
    expect_equal(fit$history$validation[p], expected, tolerance = 1e-12,
                 info = p)
  }
  err <- velmora(d$x, d$y, family = "multinomial", passes = 3,
                 validation = list(x = v$x, y = v$y), metric = "class_error")
  last <- predict(err, v$x, type = "class", calibrated = FALSE)
  expect_identical(err$history$validation[3], mean(last != v$y))
  seen <- NULL
  custom <- velmora(d$x, d$y, family = "multinomial", passes = 2,
                    validation = list(x = v$x, y = v$y),
                    metric = velmora_metric(function(p, y) {
                      seen <<- list(p = p, y = y)
                      mean(p[cbind(seq_along(y), as.integer(y))])
                    }, name = "p_true", maximize = TRUE))
  expect_identical(dim(seen$p), c(80L, 4L))
  expect_identical(colnames(seen$p), levels(d$y))
  expect_identical(seen$y, v$y)
  expect_identical(custom$metric, "p_true")
  expect_true(custom$maximize)
})

test_that("predictions: probabilities sum to one, links are the calibrated or the classes' scores, classes the most probable", {
  d <- multi_problem(250, seed = 6)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 3)
  b <- velmora(d$x, as.double(d$y == "c"), family = "binomial", passes = 3)
  s <- predict(fit, d$x, type = "link", calibrated = FALSE)
  expect_identical(unname(s[, "c"]), unname(predict(b, d$x, type = "link")))
  cal <- fit$calibration
  held <- pmin(pmax(s, rep(cal$lower, each = 250)), rep(cal$upper, each = 250))
  links <- list(calibrated = cbind(1, held) %*% cal$coefficients +
                  direct_links(fit, d$x),
                uncalibrated = s)
  for (calibrated in c(TRUE, FALSE)) {
    info <- if (calibrated) "calibrated" else "uncalibrated"
    p <- predict(fit, d$x, calibrated = calibrated)
    expect_identical(dim(p), c(250L, 4L), info = info)
    expect_identical(colnames(p), levels(d$y), info = info)
    expect_equal(rowSums(p), rep(1, 250), tolerance = 1e-14, info = info)
    link <- predict(fit, d$x, type = "link", calibrated = calibrated)
    expect_equal(unname(link), unname(links[[info]]), tolerance = 1e-13,
                 info = info)
    expect_equal(p, exp(link) / rowSums(exp(link)), tolerance = 1e-13,
                 info = info)
    cls <- predict(fit, d$x, type = "class", calibrated = calibrated)
    expect_identical(levels(cls), levels(d$y), info = info)
    expect_identical(as.integer(cls), max.col(p, ties.method = "first"),
                     info = info)
    expect_gt(mean(cls == d$y), 0.5)
  }
  expect_identical(predict(fit, d$x), predict(fit, d$x, calibrated = TRUE))
  # augment() shows the calibrated predictions.
  aug <- generics::augment(fit, newx = d$x)
  expect_identical(unname(as.matrix(aug[paste0(".pred_", levels(d$y))])),
                   unname(predict(fit, d$x)))
  expect_identical(aug$.pred_class, unname(predict(fit, d$x, type = "class")))
})

test_that("calibrate = FALSE makes no calibration: the softmax of the scores, the same class fits", {
  d <- multi_problem(120, seed = 7)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 2)
  raw <- velmora(d$x, d$y, family = "multinomial", passes = 2,
                 calibrate = FALSE)
  expect_null(raw$calibration)
  expect_identical(raw$weights, fit$weights)
  expect_identical(predict(raw, d$x), predict(fit, d$x, calibrated = FALSE))
  expect_true(any(grepl("softmax of the scores, not calibrated",
                        capture.output(print(raw)), fixed = TRUE)))
  cv <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                    nfolds = 3, passes = 2, nl1 = 2,
                                    calibrate = FALSE),
                         classes = "velmora_message_cv_edge")
  expect_null(cv$fit$calibration)
  err <- tryCatch(velmora(d$x, d$y, family = "multinomial", calibrate = NA),
                  error = function(e) e)
  expect_s3_class(err, "velmora_error")
  # other families take it and ignore it
  b <- velmora(d$x, as.double(d$y == "c"), family = "binomial", passes = 2)
  expect_identical(velmora(d$x, as.double(d$y == "c"), family = "binomial",
                           passes = 2, calibrate = FALSE)$weights, b$weights)
})

test_that("a few new rows of a formula fit are scored by every class's weights", {
  # fewer stored entries than features: the rows of one class's weights are
  # not those of the others
  d <- with_seed(3, data.frame(
    k = factor(sample(c("p", "q", "r"), 60, TRUE)),
    g = factor(sample(letters[1:6], 60, TRUE)), z = round(rnorm(60), 2)))
  for (bits in list(NULL, 4L)) {
    fit <- velmora(k ~ g + z, data = d, family = "multinomial", passes = 3,
                   hash_bits = bits)
    info <- if (is.null(bits)) "unhashed" else "hashed"
    all_rows <- predict(fit, d, type = "link")
    for (rows in list(1L, 1:3)) {
      expect_identical(predict(fit, d[rows, ], type = "link"),
                       all_rows[rows, , drop = FALSE], info = info)
    }
  }
})

test_that("class labels round-trip by label through unusual level orders", {
  d <- multi_problem(240, labels = c("zeta", "Alpha", "10", "b c"), seed = 7)
  df <- data.frame(as.matrix(d$x), cls = d$y)
  tr <- 1:180
  fit <- velmora(cls ~ ., data = df[tr, ], family = "multinomial",
                 passes = 3)
  expect_identical(fit$levels, c("zeta", "Alpha", "10", "b c"))
  expect_identical(colnames(coef(fit)), fit$levels)
  # The same classes as characters: sorted labels, same weights by label.
  chr <- velmora(d$x[tr, ], as.character(d$y[tr]), family = "multinomial",
                 passes = 3)
  expect_identical(chr$levels, sort(levels(d$y)))
  expect_identical(as.matrix(coef(chr))[, fit$levels],
                   as.matrix(coef(fit)))
  # Validation data whose factor orders the levels otherwise, or omits one.
  vy <- factor(as.character(d$y[-tr]), levels = rev(levels(d$y)))
  a <- velmora(d$x[tr, ], d$y[tr], family = "multinomial", passes = 3,
               validation = list(x = d$x[-tr, ], y = vy))
  b <- velmora(d$x[tr, ], d$y[tr], family = "multinomial", passes = 3,
               validation = list(x = d$x[-tr, ], y = d$y[-tr]))
  expect_identical(a$history, b$history)
  short <- droplevels(d$y[-tr][d$y[-tr] != "10"])
  keep <- which(d$y[-tr] != "10")
  c1 <- velmora(d$x[tr, ], d$y[tr], family = "multinomial", passes = 2,
                validation = list(x = d$x[-tr, ][keep, ], y = short))
  expect_true(all(is.finite(c1$history$validation)))
  # augment() by label: .pred_<level> in the training order.
  new <- df[-tr, ]
  new$cls <- factor(as.character(new$cls), levels = rev(levels(d$y)))
  aug <- generics::augment(fit, newdata = new)
  expect_identical(grep("^[.]pred_", names(aug), value = TRUE),
                   c(paste0(".pred_", fit$levels), ".pred_class"))
  expect_identical(aug$.pred_class, unname(predict(fit, new, type = "class")))
  expect_identical(unname(as.matrix(aug[paste0(".pred_", fit$levels)])),
                   unname(predict(fit, new)))
})

test_that("two classes are fitted as two fits, each against the other", {
  d <- multi_problem(150, labels = c("no", "yes"), seed = 8)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 3)
  expect_identical(dim(coef(fit)), c(7L, 2L))
  b <- velmora(d$x, d$y, family = "binomial", passes = 3)
  expect_identical(class_weights(fit, "yes"), class_weights(b, NULL))
  expect_equal(rowSums(predict(fit, d$x)), rep(1, 150), tolerance = 1e-14)
})

test_that("the fits and cross-validations are the same under a sequential plan and multisession workers", {
  skip_without_workers()
  d <- multi_problem(300, seed = 10)
  v <- multi_problem(100, seed = 11)
  run <- function() {
    fit <- velmora(d$x, d$y, family = "multinomial", passes = 8, alpha = 2,
                   validation = list(x = v$x, y = v$y), patience = 2,
                   shuffle = TRUE, seed = 4)
    fit$call <- NULL
    # a cross-validation's runs of every fold and class together
    cv <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                      passes = 4, nfolds = 3, seed = 1,
                                      nl1 = 3),
                           classes = "velmora_message_cv_edge")
    list(fit = fit, cv = cv[c("cvraw", "grid", "passes_min")])
  }
  res <- under_plans(run)
  expect_identical(res$multisession, res$sequential)
  expect_identical(res$plain, res$sequential)
})

test_that("coef(), tidy() and glance() hold every class", {
  d <- multi_problem(200, seed = 12)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 3, l1 = 20)
  cf <- coef(fit)
  expect_s4_class(cf, "dgCMatrix")
  expect_identical(dimnames(cf),
                   list(c("(Intercept)", paste0("f", 1:6)), levels(d$y)))
  for (k in levels(d$y)) {
    expect_identical(unname(cf[, k]), class_weights(fit, k), info = k)
  }
  expect_identical(coef(fit, sparse = FALSE), as.matrix(cf))
  td <- generics::tidy(fit)
  expect_identical(names(td), c("class", "term", "estimate"))
  expect_identical(nrow(td), length(cf@x))
  expect_identical(td$estimate[td$class == "b"], cf[cf[, "b"] != 0, "b"],
                   ignore_attr = TRUE)
  expect_identical(nrow(generics::tidy(fit, return_zeros = TRUE)), 28L)
  gl <- generics::glance(fit)
  expect_identical(gl$classes, 4L)
  expect_identical(gl$nonzero, length(cf@x))
  no_int <- velmora(d$x, d$y, family = "multinomial", passes = 2,
                    intercept = FALSE)
  expect_identical(rownames(coef(no_int))[1], "(Intercept)")
  expect_identical(unname(coef(no_int)[1, ]), rep(0, 4))
})

test_that("print, summary and plot show the combined and per-class metrics", {
  d <- multi_problem(200, seed = 13)
  v <- multi_problem(60, seed = 14)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 4,
                 validation = list(x = v$x, y = v$y))
  out <- capture.output(print(fit))
  expect_true(any(grepl("^Family:   multinomial \\(4 classes", out)))
  expect_true(any(grepl("^Classes:  \"a\", \"b\", \"c\", \"d\"$", out)))
  expect_true(any(grepl("^Metric:   logloss at pass 4", out)))
  s <- capture.output(print(summary(fit, n = 2)))
  expect_true(any(grepl("Per-class log loss at pass 4", s, fixed = TRUE)))
  expect_identical(nrow(summary(fit, n = 2)$top), 8L)
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, type = "class"), fit)
  expect_identical(family(fit)$family, "multinomial")
})

test_that("classes that are missing, unknown or alone are refused, naming them", {
  d <- multi_problem(60, seed = 15)
  lacking <- factor(as.character(d$y), levels = c(levels(d$y), "e"))
  unknown <- d$y
  levels(unknown)[2] <- "q"
  frame <- data.frame(as.matrix(d$x), cls = d$y)
  fit <- velmora(cls ~ ., data = frame, family = "multinomial", passes = 1)
  bad_new <- frame
  bad_new$cls <- as.character(bad_new$cls)
  bad_new$cls[3] <- "zz"
  expect_refusals(list(
    list(quote(velmora(d$x, lacking, family = "multinomial")),
         "`y` must have samples of every class: \"e\" never occurs (drop unused levels with `droplevels()`)."),
    list(quote(velmora(d$x, factor(rep("a", 60)), family = "multinomial")),
         "`y` must have at least two classes for the multinomial family, not one (\"a\")."),
    list(quote(velmora(d$x, d$y, family = "multinomial",
                       validation = list(x = d$x, y = unknown))),
         "`validation$y` has a class that the training response lacks: \"q\" (the model knows \"a\", \"b\", \"c\", \"d\")."),
    list(quote(velmora(cls ~ ., data = frame, family = "multinomial",
                       validation = bad_new)),
         "`validation$cls` has a class that the training response lacks: \"zz\" (the model knows \"a\", \"b\", \"c\", \"d\")."),
    list(quote(generics::augment(fit, newdata = bad_new)),
         "`newdata$cls` has a class that the training response lacks: \"zz\" (the model knows \"a\", \"b\", \"c\", \"d\")."),
    list(quote(velmora(d$x, as.double(d$y), family = "multinomial")),
         "`y` must be a factor or a character vector for the multinomial family, not a numeric vector of length 60.")
  ), class = "velmora_error_levels")
  expect_refusals(list(
    list(quote(velmora(d$x, d$y, family = "multinomial", metric = "auc")),
         "`metric` must be one of \"auto\", \"logloss\", \"class_error\" for the multinomial family, or a function(probabilities, classes), not \"auc\"."),
    list(quote(velmora(d$x, d$y, family = "multinomal")),
         "`family` must be one of \"gaussian\", \"binomial\", \"poisson\", \"multinomial\", not \"multinomal\"."),
    list(quote(velmora(d$x, d$y[1:10], family = "multinomial")),
         "`y` must have one value per row of `x`: 10 values for 60 rows.")
  ))
})

test_that("cv_velmora() stratifies the folds by class and scores the combined prediction", {
  d <- multi_problem(240, labels = c("x", "y", "z"), seed = 16)
  cv <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                    passes = 3, nfolds = 4, seed = 2),
                         classes = "velmora_message_cv_edge")
  counts <- table(cv$foldid, d$y)
  expect_lte(max(apply(counts, 2, function(v) diff(range(v)))), 1)
  expect_identical(cv$metric, "logloss")
  expect_s3_class(cv$fit, "velmora_multinomial")
  expect_identical(cv$fit$passes, cv$passes_min)
  # The fold curve is that of a fit on the other folds validated on the fold.
  k <- 2
  order <- with_seed(cv$seed, sample.int(nrow(d$x)))
  tr <- order[cv$foldid[order] != k]
  te <- cv$foldid == k
  r <- cv$best_row
  f <- velmora(d$x[tr, ], d$y[tr], family = "multinomial", passes = 3,
               alpha = cv$grid$alpha[r], l1 = cv$grid$l1[r],
               validation = list(x = d$x[te, ], y = d$y[te]), shuffle = FALSE)
  expect_identical(cv$cvraw[, k, r], f$history$validation)
  p <- predict(cv, d$x[1:5, ])
  expect_identical(dim(p), c(5L, 3L))
  expect_identical(dim(coef(cv)), c(7L, 3L))
  fm <- suppressMessages(
    cv_velmora(cls ~ ., data = data.frame(as.matrix(d$x), cls = d$y),
               family = "multinomial", passes = 2, nfolds = 3, seed = 1,
               metric = "class_error"),
    classes = "velmora_message_cv_edge")
  expect_identical(fm$metric, "class_error")
  expect_identical(fm$fit$levels, c("x", "y", "z"))
})

test_that("cv_velmora() follows the penalty path for the multinomial family too", {
  d <- multi_problem(150, labels = c("x", "y", "z"), seed = 17)
  cv <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                    passes = 3, nfolds = 3, seed = 4,
                                    nl1 = 5),
                         classes = "velmora_message_cv_edge")
  expect_true(cv$path)
  # The coarse path of both rates and the values filled in on the chosen one.
  expect_identical(unique(cv$grid$alpha), c(0.1, 0.3))
  expect_gte(sum(cv$grid$alpha == cv$settings$alpha), 4L)
  # The top keeps the weights of every class at zero through the passes,
  # the next value does not; the non-zero counts are those of the classes
  # together.
  l1 <- l1_path(cv$l1_top, 5L, 1e-4)
  expect_identical(cv$grid$l1[1], l1[1])
  at <- function(v) {
    suppressWarnings(velmora(d$x, d$y, family = "multinomial", passes = 3,
                             l1 = v, seed = 4))
  }
  feature_weights <- function(fit) as.matrix(coef(fit))[-1L, , drop = FALSE]
  expect_true(all(feature_weights(at(l1[1])) == 0))
  expect_true(any(feature_weights(at(l1[2])) != 0))
  expect_equal(cv$grid$nonzero[1], 0)
  expect_true(all(!is.na(cv$grid$nonzero)))
  expect_identical(cv$fit$params$l1, cv$l1_min)
  # A given l1: no path, as before.
  fixed <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                       passes = 2, nfolds = 3, seed = 4,
                                       l1 = 1),
                            classes = "velmora_message_cv_edge")
  expect_false(fixed$path)
  expect_identical(nrow(fixed$grid), 1L)
})

# ---- cross-validation: folds and classes in one run ----------------------------

# A multinomial cross-validation's shared data and the job of one grid row
# over some folds, as multinomial_scorer() makes them.
stacked_job_runner <- function(d, foldid, grid, passes, standardize = TRUE) {
  src <- core_source(leave_out_empty(matrix_design(d$x, TRUE, "x",
                                                   call = NULL)))
  data <- cv_shared(list(src = src, y = d$y, foldid = foldid, order = NULL))
  withr::defer(cv_release(data), envir = parent.frame())
  function(row, folds, stacked = TRUE, patience = NULL, floor = 0L,
           metric = multinomial_metric("logloss"), l1_top = NA_real_) {
    multinomial_cv_job(list(folds = folds, rows = row, floor = floor,
                            stacked = stacked),
                       data, grid, passes, metric, standardize, TRUE,
                       list(call = NULL), patience, l1_top)
  }
}

test_that("the folds and classes of a setting run together as each class of each fold alone does", {
  d <- multi_problem(240, p = 8, labels = c("a", "b", "c"), seed = 3)
  foldid <- rep_len(1:3, 240)
  grid <- data.frame(alpha = c(0.5, 0.1), beta = 1, l1 = c(0, 2), l2 = 0)
  run <- stacked_job_runner(d, foldid, grid, 6L)
  metrics <- list(logloss = multinomial_metric("logloss"),
                  class_error = multinomial_metric("class_error"),
                  own = multinomial_metric(function(p, y) {
                    mean(p[cbind(seq_along(y), as.integer(y))])
                  }))
  for (row in 1:2) {
    for (nm in names(metrics)) {
      info <- paste("row", row, nm)
      alone <- lapply(1:3, function(k) {
        run(row, k, stacked = FALSE, metric = metrics[[nm]])[[1L]]
      })
      # every fold together, and two folds together beside the third
      together <- run(row, 1:3, metric = metrics[[nm]])
      split <- c(run(row, 1:2, metric = metrics[[nm]]),
                 run(row, 3L, metric = metrics[[nm]]))
      # (`waited` is of the folds that ran together)
      strip <- function(o) lapply(o, function(f) f[names(f) != "waited"])
      expect_identical(strip(together), strip(split), info = info)
      expect_identical(lapply(together, `[[`, "validation"),
                       lapply(alone, `[[`, "validation"), info = info)
      expect_identical(lapply(together, `[[`, "nonzero"),
                       lapply(alone, `[[`, "nonzero"), info = info)
    }
  }
  # The held-out metric of a fold is that of a velmora() fit of its
  # training samples validated on it.
  tr <- foldid != 2
  f <- velmora(d$x[tr, ], d$y[tr], family = "multinomial", passes = 6,
               alpha = 0.5, l1 = 0, l2 = 0, shuffle = FALSE,
               validation = list(x = d$x[!tr, ], y = d$y[!tr]))
  expect_identical(run(1L, 1:3)[[2L]]$validation, f$history$validation)
})

test_that("a run of the folds together stops once their metric stops improving, its passes as in a full run", {
  d <- multi_problem(240, p = 8, labels = c("a", "b", "c"), seed = 3)
  foldid <- rep_len(1:3, 240)
  grid <- data.frame(alpha = c(2, 0.1), beta = 1, l1 = c(0, 1e5), l2 = 0)
  run <- stacked_job_runner(d, foldid, grid, 40L)
  # A rate that overfits, and every weight 0 (a huge l1, not waited for).
  for (cs in list(list(row = 1L, top = NA_real_), list(row = 2L, top = 1e5))) {
    info <- paste("row", cs$row)
    full <- run(cs$row, 1:3, l1_top = cs$top)
    early <- run(cs$row, 1:3, patience = 3L, l1_top = cs$top)
    ran <- early[[1L]]$passes_run
    expect_identical(full[[1L]]$passes_run, 40L, info = info)
    expect_lt(ran, 40L, label = info)
    for (k in 1:3) {
      expect_identical(early[[k]]$validation[seq_len(ran)],
                       full[[k]]$validation[seq_len(ran)], info = info)
      expect_true(all(is.na(early[[k]]$validation[-seq_len(ran)])),
                  info = info)
      expect_identical(early[[k]]$nonzero, NA_integer_, info = info)
    }
    # no stop before the floor
    expect_identical(run(cs$row, 1:3, patience = 3L, floor = 40L,
                         l1_top = cs$top), full, info = info)
  }
  # Waiting: the constant metric of all-zero weights does not stop a run.
  expect_identical(run(2L, 1:3, patience = 3L)[[1L]]$passes_run, 40L)
})

test_that("a run that diverges falls back to each fold alone, and a fold that diverges alone has no metric", {
  d <- multi_problem(240, p = 8, labels = c("a", "b", "c"), seed = 3)
  # three samples whose values blow up the accumulators
  x <- d$x
  x[1:3, ] <- 1e200
  d$x <- x
  foldid <- rep_len(1:3, 240)
  foldid[1:3] <- 1L
  grid <- data.frame(alpha = 1e10, beta = 1, l1 = 0, l2 = 0)
  run <- stacked_job_runner(d, foldid, grid, 3L, standardize = FALSE)
  out <- run(1L, 1:3)
  alone <- lapply(1:3, function(k) run(1L, k))
  expect_identical(out, unlist(alone, recursive = FALSE))
  # (the samples are held out of fold 1, the training of folds 2 and 3;
  # fold 1's metric is not a number where their probabilities reach 0 or 1,
  # missing there as in its classes' runs one after the other)
  expect_identical(out[[1L]]$validation,
                   run(1L, 1L, stacked = FALSE)[[1L]]$validation)
  expect_identical(vapply(out, `[[`, logical(1), "diverged"),
                   c(FALSE, TRUE, TRUE))
  expect_true(all(is.na(out[[3L]]$validation)))
})

test_that("folds run together in groups that fit the cap on stored entries, each alone beyond it", {
  src <- function(n, p, nnz) {
    design_source(with_seed(1, Matrix::rsparsematrix(n, p, nnz = nnz)),
                  TRUE, TRUE)
  }
  small <- src(100, 10, 400)
  # 3 classes x (400 entries + 100 intercepts) = 1500 entries per fold
  cases <- list(list(cap = 1e6, groups = list(1:10)),
                list(cap = 1500 * 4, groups = list(1:4, 5:7, 8:10)),
                list(cap = 1500 * 5, groups = list(1:5, 6:10)),
                list(cap = 1500, groups = as.list(1:10)),
                list(cap = 1499, groups = NULL))
  for (cs in cases) {
    expect_identical(multinomial_fold_groups(small, 10L, 3L, cs$cap),
                     cs$groups, info = format(cs$cap))
  }
  hashed <- small
  hashed$hashed <- list(n = 100)
  expect_null(multinomial_fold_groups(hashed, 10L, 3L))
})

test_that("print() counts the weights in whole numbers however many features are declared", {
  d <- multi_problem(60, seed = 4)
  wide <- cbind(no_dimnames(d$x), Matrix::Matrix(0, 60, 24993, sparse = TRUE))
  fit <- velmora(wide, d$y, family = "multinomial", passes = 1)
  out <- utils::capture.output(print(fit))
  expect_match(out, "^Weights:  [0-9]+ non-zero of 100000 \\(per class",
               all = FALSE)
})

# ---- the joint calibration ---------------------------------------------------

# The calibrator's objective and gradient in plain R, for optim(): the mean
# negative log-likelihood of softmax(cbind(1, s, x) %*% B) plus ridge / 2
# times the squared distance of B from the identity map on the scores (0 on
# the intercepts and the columns `x`); without `use_scores`, the model of
# cbind(1, x) and its distance from 0.
calibration_reference <- function(s, y, ridge, x = NULL, use_scores = TRUE) {
  K <- ncol(s)
  z <- if (use_scores) cbind(1, s, x) else cbind(1, x)
  d <- ncol(z)
  Y <- diag(K)[as.integer(y), ]
  B0 <- matrix(0, d, K)
  if (use_scores) B0[1 + seq_len(K), ] <- diag(K)
  softmax <- function(eta) exp(eta) / rowSums(exp(eta))
  fn <- function(b) {
    B <- matrix(b, d, K)
    p <- softmax(z %*% B)
    -mean(log(rowSums(p * Y))) + ridge / 2 * sum((B - B0)^2)
  }
  gr <- function(b) {
    B <- matrix(b, d, K)
    as.vector(crossprod(z, softmax(z %*% B) - Y) / nrow(z) + ridge * (B - B0))
  }
  fit <- stats::optim(as.vector(B0), fn, gr, method = "BFGS",
                      control = list(reltol = 1e-15, maxit = 5000))
  list(B = matrix(fit$par, d, K), p = softmax(z %*% matrix(fit$par, d, K)))
}

test_that("the calibrator is the minimum of its objective, as optim() finds it", {
  # Scores with a class that the others' scores tell apart (the mixing the
  # calibrator learns), with a strong and a weak ridge; a separable
  # problem, where the ridge alone bounds the coefficients; two columns
  # that carry what the scores miss, with the scores or alone; and the
  # chord steps of the inner fits.
  mk <- function(n, seed, sep = FALSE) {
    with_seed(seed, {
      s <- matrix(rnorm(n * 3, sd = 2), n, 3)
      x <- matrix(rnorm(n * 2), n, 2)
      y <- factor(c("u", "v", "w")[max.col(s + if (sep) 0 else
        matrix(rnorm(n * 3, sd = 1.5), n, 3))], levels = c("u", "v", "w"))
      s[, 3] <- s[, 3] - 0.5 * s[, 1]
      s[, 2] <- s[, 2] - x[, 1]
      list(s = s, y = y, x = x)
    })
  }
  cases <- list(noisy_strong = c(mk(120, 1), ridge = 0.1),
                noisy_weak = c(mk(120, 1), ridge = 1e-3),
                separable = c(mk(40, 2, TRUE), ridge = 1e-2),
                columns = c(mk(120, 1), ridge = 1e-2, columns = TRUE),
                columns_alone = c(mk(120, 1), ridge = 1e-2, columns = TRUE,
                                  alone = TRUE),
                chord = c(mk(120, 1), ridge = 1e-3, columns = TRUE,
                          chord = TRUE))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    x <- if (isTRUE(cs$columns)) cs$x
    use <- !isTRUE(cs$alone)
    cal <- calibrate_multinomial(cs$s, cs$y, cs$ridge, columns = x,
                                 use_scores = use,
                                 chord = if (isTRUE(cs$chord)) TRUE)
    ref <- calibration_reference(cs$s, cs$y, cs$ridge, x, use)
    expect_true(cal$converged, info = nm)
    expect_identical(dimnames(cal$coefficients),
                     list(c("(Intercept)", "u", "v", "w"), c("u", "v", "w")),
                     info = nm)
    expect_equal(unname(cal$all), ref$B, tolerance = 1e-5, info = nm)
    expect_equal(unname(rbind(cal$coefficients, cal$columns)),
                 if (use) ref$B else rbind(ref$B[1, ], matrix(0, 3, 3),
                                           ref$B[-1, ]),
                 tolerance = 1e-5, info = nm)
    p <- calibration_softmax(calibration_inputs(cs$s, x, use) %*% cal$all)
    expect_equal(unname(p), ref$p, tolerance = 1e-6, info = nm)
    # The likelihood does not change with a constant added to a row of B:
    # the ridge picks the one whose rows are centred on the identity's.
    B0 <- matrix(0, nrow(cal$all), 3)
    if (use) B0[2:4, ] <- diag(3)
    expect_equal(rowSums(cal$all - B0), rep(0, nrow(cal$all)),
                 tolerance = 1e-8, info = nm, ignore_attr = TRUE)
  }
})

test_that("the calibrator takes the columns where they are few, the scores alone where they are many", {
  d <- multi_problem(200, p = 8, seed = 24)
  few <- velmora(d$x, d$y, family = "multinomial", passes = 3)
  expect_length(few$calibration$direct, 4L)
  expect_true(few$calibration$ridge %in% calibration_ridges)
  # (the intercept, 4 scores and more columns than calibration_max_inputs)
  wide <- cbind(no_dimnames(d$x),
                with_seed(2, Matrix::rsparsematrix(200, calibration_max_inputs,
                                                   0.1)))
  many <- velmora(wide, d$y, family = "multinomial", passes = 3)
  expect_null(many$calibration$direct)
  expect_true(any(many$calibration$coefficients[-1L, ] != 0))
  # calibrated = FALSE ignores the columns' part too
  expect_identical(predict(few, d$x, calibrated = FALSE),
                   class_probabilities(predict(few, d$x, type = "link",
                                               calibrated = FALSE)))
  # Where the Newton fits of the choice would cost more than the fits of
  # the classes: the scores alone, the fixed ridge.
  cases <- list(list(n = 634, K = 4, p = 18, columns = TRUE, choose = TRUE),
                list(n = 4826, K = 6, p = 36, columns = TRUE, choose = TRUE),
                list(n = 100, K = 3, p = 61, columns = FALSE, choose = TRUE),
                list(n = 16000, K = 26, p = 16, columns = FALSE,
                     choose = FALSE),
                list(n = 20000, K = 6, p = 36, columns = FALSE,
                     choose = TRUE),
                list(n = 100, K = 3, p = 0, columns = FALSE, choose = TRUE))
  for (cs in cases) {
    expect_identical(calibration_plan(cs$n, cs$K, cs$p),
                     cs[c("columns", "choose")],
                     info = paste(cs$n, cs$K, cs$p))
  }
  bad <- few
  bad$calibration$direct <- bad$calibration$direct[-1L]
  expect_refusals(list(
    list(quote(predict(bad, d$x)),
         "`object` is not a valid Velmora fit: the calibration of a multinomial fit must hold one finite weight vector of the fit's length per class for its columns, or none, not a list of length 3.")),
    class = "velmora_error_object")
})

test_that("a fit is calibrated on scores of fits that did not see the samples", {
  # Unshuffled and unscaled, the core's design is the data as given, so the
  # folds' fits are plain binomial fits on the rows of the other folds.
  d <- multi_problem(200, seed = 21)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 3,
                 shuffle = FALSE, standardize = FALSE)
  folds <- stratified_folds(rep_len(1:5, 200), d$y, 1L)
  s <- matrix(NA_real_, 200, 4)
  for (f in 1:5) {
    tr <- folds != f
    for (k in 1:4) {
      b <- velmora(d$x[tr, ], as.double(d$y[tr] == levels(d$y)[k]),
                   family = "binomial", passes = 3, shuffle = FALSE,
                   standardize = FALSE)
      s[!tr, k] <- predict(b, d$x[!tr, ], type = "link")
    }
  }
  cal <- fit$calibration
  expect_identical(cal$folds, 5L)
  expect_identical(cal$scored_folds, 5L)
  # each class's scores held between their 1% and 99% quantiles (the second
  # and the 198th of 200)
  ends <- apply(s, 2, function(v) sort(v)[c(2, 198)])
  expect_identical(cal$lower, ends[1, ])
  expect_identical(cal$upper, ends[2, ])
  held <- pmin(pmax(s, rep(ends[1, ], each = 200)), rep(ends[2, ], each = 200))
  # Six columns: the calibrator's model takes them, standardised, with the
  # ridge and inputs that the inner folds chose; its links on the training
  # rows are the fit's calibrated links of those rows.
  x <- as.matrix(d$x)
  z <- scale(x, scale = sqrt(colMeans(x^2) - colMeans(x)^2))
  ref <- calibrate_multinomial(held, d$y, cal$ridge, columns = z,
                               use_scores = any(cal$coefficients[-1L, ] != 0))
  expect_true(cal$ridge %in% calibration_ridges)
  expect_equal(unname(predict(fit, d$x, type = "link")),
               unname(calibration_inputs(held, z, any(ref$coefficients[-1L, ] != 0)) %*%
                        ref$all), tolerance = 1e-10)
  # Seeded through the fit's seed: the same fit again is the same to the
  # bit, another seed draws other folds.
  a <- velmora(d$x, d$y, family = "multinomial", passes = 3, seed = 5)
  expect_identical(velmora(d$x, d$y, family = "multinomial", passes = 3,
                           seed = 5)$calibration, a$calibration)
  expect_false(identical(a$calibration$coefficients,
                         velmora(d$x, d$y, family = "multinomial", passes = 3,
                                 seed = 6)$calibration$coefficients))
  # New scores beyond the ends count as the ends.
  far <- d$x[1:2, ] * 1000
  held <- pmin(pmax(predict(fit, far, type = "link", calibrated = FALSE),
                    rep(cal$lower, each = 2)), rep(cal$upper, each = 2))
  expect_equal(unname(predict(fit, far, type = "link")),
               unname(cbind(1, held) %*% cal$coefficients +
                        direct_links(fit, far)), tolerance = 1e-13)
})

test_that("large data score the fewest folds that hold enough samples for the calibrator", {
  cases <- list(list(n = 200, folds = 5, scored = 5L),
                list(n = 50000, folds = 5, scored = 5L),
                list(n = 60000, folds = 5, scored = 5L),
                list(n = 1e5, folds = 5, scored = 3L),
                list(n = 250000, folds = 5, scored = 1L),
                list(n = 1e6, folds = 5, scored = 1L))
  for (cs in cases) {
    expect_identical(calibration_scored_folds(cs$n, cs$folds), cs$scored,
                     info = format(cs$n))
  }
  # A fit of 10^5 samples scores three of its five folds.
  d <- multi_problem(1e5, p = 2, labels = c("a", "b", "c"), seed = 23)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 1)
  expect_identical(fit$calibration$scored_folds, 3L)
  # its calibrator's ridge chosen on 10,000 of the 60,000 scored samples,
  # and scaled to their share
  expect_true(any(abs(fit$calibration$ridge / calibration_ridges - 1 / 6) <
                    1e-12))
  expect_match(capture.output(print(fit)),
               "calibrated jointly on the held-out scores of 3 of 5 folds)",
               fixed = TRUE, all = FALSE)
})

test_that("print() says how a fit is combined; a fit without a calibration predicts the softmax of its scores", {
  d <- multi_problem(120, seed = 22)
  fit <- velmora(d$x, d$y, family = "multinomial", passes = 2)
  expect_match(capture.output(print(fit)),
               "^Family:   multinomial \\(4 classes, each against the rest, logit link; calibrated jointly on scores cross-fitted in 5 folds\\)$",
               all = FALSE)
  # what the calibrator takes: the scores, the scores and columns, or the
  # columns alone
  inputs <- function(f) grep("^Inputs:", capture.output(print(f)), value = TRUE)
  K <- length(fit$levels)
  sc <- fit
  sc$calibration$direct <- NULL
  sc$calibration$coefficients[1L + seq_len(K), ] <- diag(K)
  expect_identical(inputs(sc), "Inputs:   the one-vs-rest scores")
  both <- sc
  p1 <- fit$weights[[1L]]@length
  both$calibration$direct <- rep(list(Matrix::sparseVector(c(0.5, 1, -1),
                                                           c(1L, 2L, 4L), p1)), K)
  expect_identical(inputs(both),
                   "Inputs:   the one-vs-rest scores and 2 standardised columns")
  alone <- both
  alone$calibration$coefficients[1L + seq_len(K), ] <- 0
  expect_identical(inputs(alone), "Inputs:   2 standardised columns alone (its inner folds chose them over the scores: the probabilities do not use the one-vs-rest fits)")
  old <- fit
  old$calibration <- NULL
  expect_length(inputs(old), 0L)
  expect_match(capture.output(print(old)),
               "softmax of the scores, not calibrated)", fixed = TRUE,
               all = FALSE)
  expect_identical(predict(old, d$x), predict(fit, d$x, calibrated = FALSE))
  bad <- fit
  bad$calibration$coefficients <- bad$calibration$coefficients[-1L, ]
  no_ends <- fit
  no_ends$calibration$upper <- NULL
  expect_refusals(list(
    list(quote(predict(bad, d$x)),
         "`object` is not a valid Velmora fit: the calibration of a multinomial fit must hold a finite 5 x 4 matrix of coefficients, not a 4 x 4 numeric matrix."),
    list(quote(predict(no_ends, d$x)),
         "`object` is not a valid Velmora fit: the calibration of a multinomial fit must hold the lowest and highest score of each of its 4 classes."),
    list(quote(predict(fit, d$x, calibrated = NA)),
         "`calibrated` must be TRUE or FALSE, not NA.")
  ))
  # cross-validation's final fits are calibrated as velmora()'s are
  cv <- suppressMessages(cv_velmora(d$x, d$y, family = "multinomial",
                                    passes = 2, nfolds = 3, seed = 1, l1 = 1),
                         classes = "velmora_message_cv_edge")
  refit <- velmora(d$x, d$y, family = "multinomial", passes = cv$passes_min,
                   l1 = 1, seed = 1)
  expect_identical(cv$fit$calibration, refit$calibration)
  expect_identical(predict(cv, d$x), predict(cv$fit, d$x))
})
