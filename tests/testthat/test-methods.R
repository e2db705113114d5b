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
  f <- velmora(x, y, passes = 1)
  expect_identical(family(f)$family, "gaussian")
  expect_identical(update(f, l1 = 0)$params$l1, 0)
  expect_error(update(f, . ~ .), class = "velmora_error")
})
