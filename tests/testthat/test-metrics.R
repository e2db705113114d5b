# The built-in metrics against values worked out by hand, their numerical
# safety, and the table of metrics.

test_that("each metric gives the value worked out by hand", {
  p <- c(0.9, 0.2, 0.6, 0.4)
  y <- c(1, 0, 0, 1)
  cases <- list(
    mse = list(Velmora:::metric_mse, (0.01 + 0.04 + 0.36 + 0.36) / 4),
    rmse = list(Velmora:::metric_rmse, sqrt((0.01 + 0.04 + 0.36 + 0.36) / 4)),
    mae = list(Velmora:::metric_mae, (0.1 + 0.2 + 0.6 + 0.6) / 4),
    logloss = list(Velmora:::metric_logloss,
                   -(log(0.9) + log(0.8) + log(0.4) + log(0.4)) / 4),
    deviance_binomial = list(Velmora:::metric_deviance_binomial,
                             -2 * (log(0.9) + log(0.8) + log(0.4) + log(0.4)) / 4),
    class_error = list(Velmora:::metric_class_error, 0.5),
    # positives score 0.9 and 0.4, negatives 0.2 and 0.6: 3 of 4 pairs
    auc = list(Velmora:::metric_auc, 0.75))
  for (nm in names(cases)) {
    expect_equal(cases[[nm]][[1]](p, y), cases[[nm]][[2]], tolerance = 1e-14,
                 info = nm)
  }
  mu <- c(2, 0.5, 1)
  k <- c(3, 0, 1)
  expect_equal(Velmora:::metric_deviance_poisson(mu, k),
               2 * mean(c(3 * log(3 / 2) - 1, 0.5, 0)), tolerance = 1e-14)
  expect_identical(Velmora:::metric_deviance_gaussian(c(1, 2), c(2, 4)), 2.5)
})

test_that("metrics stay finite where naive formulas are not", {
  # Certain but wrong probabilities: the log loss clamps at 1e-15.
  expect_equal(Velmora:::metric_logloss(c(0, 1), c(1, 0)), -log(1e-15),
               tolerance = 0.01)
  expect_true(is.finite(Velmora:::metric_deviance_binomial(c(0, 1), c(1, 0))))
  right <- Velmora:::metric_logloss(c(1, 0), c(1, 0))
  expect_gt(right, 0)
  expect_lt(right, 1e-14)
  # Counts of zero add no log term; a zero mean with a positive count is
  # finite.
  expect_identical(Velmora:::metric_deviance_poisson(c(1, 1), c(0, 0)), 2)
  expect_true(is.finite(Velmora:::metric_deviance_poisson(0, 2)))
  # Fractional binomial responses: the deviance is 0 at a perfect fit and
  # agrees with the textbook form elsewhere.
  expect_equal(Velmora:::metric_deviance_binomial(c(0.5, 0.2), c(0.5, 0.2)), 0)
  p <- c(0.3, 0.6, 0.9)
  y <- c(0.25, 1, 0)
  textbook <- 2 * mean(c(0.25 * log(0.25 / 0.3) + 0.75 * log(0.75 / 0.7),
                         log(1 / 0.6), log(1 / 0.1)))
  expect_equal(Velmora:::metric_deviance_binomial(p, y), textbook,
               tolerance = 1e-14)
  # AUC: ties count half; one class only gives NA.
  expect_identical(Velmora:::metric_auc(c(0.5, 0.5), c(0, 1)), 0.5)
  expect_identical(Velmora:::metric_auc(c(0.1, 0.7), c(1, 1)), NA_real_)
})

test_that("\"auto\" is the family's deviance and the table lists every metric", {
  tab <- velmora_metrics()
  expect_identical(names(tab), c("metric", "families", "maximize",
                                 "description"))
  expect_identical(tab$metric[tab$maximize], "auc")
  for (fam in c("gaussian", "binomial", "poisson")) {
    m <- Velmora:::resolve_metric("auto", fam)
    expect_identical(m$name, "deviance", info = fam)
    expect_identical(m$fun, Velmora:::resolve_metric("deviance", fam)$fun)
    ok <- tab$metric[grepl(fam, tab$families)]
    for (name in ok) {
      expect_identical(Velmora:::resolve_metric(name, fam)$name, name,
                       info = paste(fam, name))
    }
    for (name in setdiff(tab$metric, ok)) {
      expect_error(Velmora:::resolve_metric(name, fam), class = "velmora_error",
                   info = paste(fam, name))
    }
  }
  m <- velmora_metric(function(p, y) 1, "one", maximize = TRUE)
  expect_identical(Velmora:::resolve_metric(m, "gaussian")[c("name", "maximize")],
                   list(name = "one", maximize = TRUE))
  expect_output(print(m), "<velmora metric \"one\", larger is better>",
                fixed = TRUE)
})

test_that("a deviance over blocks of samples is the deviance over all of them, to rounding", {
  set.seed(9)
  n <- 1003
  cases <- list(
    gaussian = list(p = rnorm(n), y = rnorm(n)),
    binomial = list(p = runif(n), y = rbinom(n, 1, 0.3)),
    binomial = list(p = runif(n), y = runif(n)),            # proportions
    poisson = list(p = rexp(n), y = rpois(n, 2)))
  for (k in seq_along(cases)) {
    fam <- names(cases)[k]
    dev <- Velmora:::metric_fun(fam)
    d <- cases[[k]]
    for (p in list(d$p, mean(d$y))) {
      expect_equal(Velmora:::mean_by_blocks(dev, p, d$y, size = 100L),
                   dev(p, d$y), tolerance = 1e-14, info = fam)
    }
    # the deviance of one prediction for all: the training mean, another
    # data set's mean, and one at the edge of the probabilities
    for (mu0 in c(mean(d$y), 0.37, 1)) {
      expect_equal(Velmora:::null_deviance(fam, dev, mu0, d$y),
                   dev(rep(mu0, n), d$y), tolerance = 1e-14,
                   info = paste(fam, mu0))
    }
  }
  ones <- rep(1, 10)
  expect_equal(Velmora:::null_deviance("binomial", Velmora:::metric_fun("binomial"), 1, ones),
               Velmora:::metric_deviance_binomial(ones, ones), tolerance = 1e-14)
})
