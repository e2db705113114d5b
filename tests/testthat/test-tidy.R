# tidy(), glance() and augment() of fits and cross-validations.

skip_if_not_installed("generics")

tidy_fixture <- function() {
  rows <- with_seed(21, sample(nrow(mushroom), 1200))
  list(train = mushroom[rows, c("class", "odor", "gill_size")],
       test = mushroom[-rows, c("class", "odor", "gill_size")][1:25, ])
}

test_that("tidy() lists the weights by term, the zeros on request", {
  f <- tidy_fixture()
  fit <- velmora(class ~ odor + gill_size, data = f$train,
                 family = "binomial", passes = 3, l1 = 20)
  w <- weight_vector(fit)
  expect_gt(sum(w == 0), 0)
  all <- generics::tidy(fit, return_zeros = TRUE)
  expect_identical(names(all), c("term", "estimate"))
  expect_identical(all$term, names(w))
  expect_identical(all$estimate, unname(w))
  nz <- generics::tidy(fit)
  expect_identical(nz$term, names(w)[w != 0])
  expect_identical(nz$estimate, unname(w[w != 0]))
  expect_error(generics::tidy(fit, zeros = TRUE), class = "velmora_error")
})

test_that("glance() gives one row with the size, weights, passes and metrics", {
  f <- tidy_fixture()
  cases <- list(
    list(args = list(), validation = FALSE),
    list(args = list(select = "best", passes = 6), validation = TRUE))
  for (case in cases) {
    args <- c(list(class ~ odor + gill_size, data = f$train,
                   family = "binomial", metric = "logloss"), case$args)
    if (case$validation) args$validation <- f$test
    fit <- do.call(velmora, args)
    g <- generics::glance(fit)
    info <- paste("validation:", case$validation)
    expect_identical(names(g), c("nobs", "features", "nonzero", "passes",
                                 "family", "metric", "train", "validation"),
                     info = info)
    expect_identical(nrow(g), 1L, info = info)
    expect_identical(g$nobs, 1200L, info = info)
    expect_identical(g$features, length(weight_vector(fit)) - 1L, info = info)
    expect_identical(g$nonzero, sum(weight_vector(fit) != 0), info = info)
    expect_identical(g$passes, fit$passes_used, info = info)
    expect_identical(g$metric, "logloss", info = info)
    h <- fit$history[fit$passes_used, ]
    expect_identical(g$train, h$train, info = info)
    expect_identical(g$validation, h$validation, info = info)
    expect_identical(is.na(g$validation), !case$validation, info = info)
  }
})

test_that("augment() adds predictions, classes and residuals", {
  f <- tidy_fixture()
  fit <- velmora(class ~ odor + gill_size, data = f$train,
                 family = "binomial", passes = 3)
  a <- generics::augment(fit, newdata = f$test)
  expect_identical(names(a), c(names(f$test), ".fitted", ".pred_class",
                               ".resid"))
  expect_identical(a$.fitted, unname(predict(fit, f$test)))
  expect_identical(a$.pred_class,
                   unname(predict(fit, f$test, type = "class")))
  expect_identical(a$.resid,
                   as.double(f$test$class == "poisonous") - a$.fitted)
  link <- generics::augment(fit, newdata = f$test, type.predict = "link")
  expect_identical(link$.fitted,
                   unname(predict(fit, f$test, type = "link")))
  expect_identical(link$.pred_class, a$.pred_class)
  expect_false(".resid" %in% names(link))
  # Without the response there are no residuals; rows with missing values
  # get NA.
  holes <- f$test[, -1]
  holes$odor[2] <- NA
  b <- generics::augment(fit, newdata = holes)
  expect_false(".resid" %in% names(b))
  expect_identical(is.na(b$.fitted), c(FALSE, TRUE, rep(FALSE, 23)))
  expect_error(generics::augment(fit), "`newdata` is missing",
               class = "velmora_error")

  # Matrix fits: `newx`, optionally with a data frame to extend.
  d <- sim_rows(60, 4, "poisson", seed = 3, density = 0.5)
  x <- no_dimnames(d$x)
  y <- d$y
  mfit <- velmora(x, y, family = "poisson", passes = 2)
  m <- generics::augment(mfit, newx = x[1:5, ])
  expect_identical(names(m), ".fitted")
  expect_identical(m$.fitted, predict(mfit, x[1:5, ]))
  d <- data.frame(id = letters[1:5], y = y[1:5])
  md <- generics::augment(mfit, newx = x[1:5, ], data = d)
  expect_identical(names(md), c("id", "y", ".fitted"))
  expect_error(generics::augment(mfit, newx = x[1:5, ], data = d[1:2, ]),
               "one row per row of `newx` \\(5\\), not 2 rows",
               class = "velmora_error")
  expect_error(generics::augment(mfit), "`newx` is missing",
               class = "velmora_error")
})

test_that("cross-validations have tidy(), glance() and augment() too", {
  f <- tidy_fixture()
  cv <- suppressMessages(cv_velmora(class ~ odor + gill_size, data = f$train,
                                    family = "binomial", passes = 5,
                                    nfolds = 3, seed = 4,
                                    grid = data.frame(l1 = c(0, 3))),
                         classes = "velmora_message_cv_edge")
  t <- generics::tidy(cv)
  expect_identical(names(t), c("pass", "estimate", "std.error", "conf.low",
                               "conf.high"))
  expect_identical(t$estimate, cv$cvm)
  expect_identical(t$std.error, cv$cvsd)
  expect_identical(t$conf.low, cv$cvlo)
  expect_identical(t$conf.high, cv$cvup)
  g <- generics::glance(cv)
  expect_identical(nrow(g), 1L)
  expect_identical(g$passes_min, cv$passes_min)
  expect_identical(g$passes_1se, cv$passes_1se)
  expect_identical(g$cvm, min(cv$cvm))
  expect_identical(g$l1, cv$settings$l1)
  expect_identical(g$nonzero_min, sum(weight_vector(cv$fit) != 0))
  expect_identical(generics::augment(cv, newdata = f$test, passes = "1se"),
                   generics::augment(cv$fit_1se, newdata = f$test))
  expect_identical(generics::augment(cv, newdata = f$test),
                   generics::augment(cv$fit, newdata = f$test))
})

test_that("every tidier returns a plain data frame, whatever is installed", {
  # The class must not depend on whether tibble is installed: it never is
  # a tibble, and a tibble given as newdata comes back as a data frame.
  f <- tidy_fixture()
  fit <- velmora(class ~ odor, data = f$train, family = "binomial", passes = 2)
  cv <- suppressMessages(cv_velmora(class ~ odor, data = f$train,
                                    family = "binomial", passes = 2,
                                    nfolds = 3, seed = 1),
                         classes = "velmora_message_cv_edge")
  newdata <- f$test
  if (requireNamespace("tibble", quietly = TRUE)) {
    newdata <- tibble::as_tibble(newdata)
  }
  results <- list(tidy = generics::tidy(fit), glance = generics::glance(fit),
                  augment = generics::augment(fit, newdata = newdata),
                  tidy_cv = generics::tidy(cv), glance_cv = generics::glance(cv),
                  augment_cv = generics::augment(cv, newdata = newdata))
  for (nm in names(results)) {
    expect_identical(class(results[[nm]]), "data.frame", info = nm)
  }
})
