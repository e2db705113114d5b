# family(), nobs() and update() of a velmora fit.

test_that("family, nobs and update behave as for glm", {
  m <- mt_fit(passes = 2)
  expect_identical(family(m$fit), binomial())
  expect_identical(nobs(m$fit), 80L)
  df <- m$df
  u <- update(m$fit, passes = 3)
  expect_identical(u$passes, 3L)
  expect_identical(weight_vector(u),
                   weight_vector(velmora(y ~ g + z, data = df[1:80, ],
                                         family = "binomial", passes = 3)))
  expect_identical(update(m$fit, passes = 3, evaluate = FALSE)$passes, 3)
  v <- update(m$fit, . ~ . - z)
  expect_identical(names(weight_vector(v)), c("(Intercept)", "gb", "gc"))
  n <- update(m$fit, validation = NULL)
  expect_true(all(is.na(n$history$validation)))
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3)
  y <- c(1, 2, 3)
  f <- velmora(x, y, passes = 5)
  expect_identical(family(f)$family, "gaussian")
  expect_identical(update(f, l1 = 0)$params$l1, 0)
  expect_error(update(f, . ~ .), class = "velmora_error")
})

test_that("what a fit can't give is refused clearly, and a cross-validation has a summary", {
  fit <- velmora(chk_x, chk_y, passes = 1)
  no_data <- "needs the training data, which a Velmora fit does not hold"
  for (f in list(fitted, residuals)) {
    expect_error(f(fit), no_data, fixed = TRUE,
                 class = "velmora_error_unsupported")
  }
  expect_error(logLik(fit), "not at a maximum of the likelihood",
               class = "velmora_error_unsupported")
  expect_error(AIC(fit), class = "velmora_error_unsupported")
  expect_error(vcov(fit), "no covariance of its weights",
               class = "velmora_error_unsupported")

  d <- cv_problem(60, 4)
  cv <- cv_velmora(d$x, d$y, passes = 4, nfolds = 3, seed = 1)
  s <- summary(cv)
  expect_s3_class(s, "summary.cv_velmora")
  expect_identical(s$curve$cvm, cv$cvm)
  expect_identical(s$curve$pass[s$curve$choice %in% c("min", "min, 1se")],
                   cv$passes_min)
  expect_identical(sum(grepl("1se", s$curve$choice)), 1L)
  out <- capture.output(res <- print(s))
  expect_identical(res, s)
  expect_true(any(grepl("^Chosen:   passes_min = ", out)))
  expect_identical(sum(grepl("^ +[0-9]+ ", out)), 4L)
})

test_that("deviance() is the training deviance summed over the samples, as glm() gives it", {
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- sim_rows(80, 4, family, seed = 3, density = 0.6, coef_sd = 1)
    fit <- velmora(d$x, d$y, family = family, passes = 4)
    mu <- predict(fit, d$x)
    # glm()'s deviance of these predictions, from the family's own residuals
    ref <- sum(family(fit)$dev.resids(d$y, mu, rep(1, 80)))
    expect_equal(deviance(fit), ref, tolerance = 1e-12, info = family)
    expect_identical(deviance(fit),
                     fit$deviance["train", "deviance"] * 80L, info = family)
  }
  m <- multi_problem(40, labels = c("a", "b", "c"))
  mfit <- velmora(m$x, m$y, family = "multinomial", passes = 1)
  no_dev <- fit
  no_dev$deviance <- NULL
  expect_refusals(class = "velmora_error_unsupported", list(
    list(quote(deviance(mfit)),
         "`deviance()` has no value for a multinomial fit, which stores no deviance: read the log loss of every pass in `$history`."),
    list(quote(deviance(no_dev)),
         "`deviance()` needs the training deviance that a fit stores in `$deviance`, which this fit does not hold: predict the training data with `predict()` instead.")
  ))
})

test_that("update() removes an argument given as NULL, whether the call has it or not", {
  fit <- velmora(chk_x, chk_y, passes = 2)
  for (a in c("passes", "alpha")) {
    cl <- do.call(update, c(list(quote(fit)),
                            stats::setNames(list(NULL), a),
                            list(evaluate = FALSE)))
    expect_false(a %in% names(cl), info = a)
  }
  expect_identical(update(fit, passes = NULL)$passes, 10L)
})
