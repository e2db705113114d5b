# print, summary, coef, plot, family, nobs and update of a velmora fit.

mt_fit <- function(...) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(11)
  df <- data.frame(g = factor(sample(c("a", "b", "c"), 120, TRUE)),
                   z = round(rnorm(120), 2))
  df$y <- as.double(runif(120) < plogis(2 * (df$g == "b") - df$z))
  list(df = df, fit = velmora(y ~ g + z, data = df[1:80, ], family = "binomial",
                              validation = df[81:120, ], ...))
}

test_that("print shows the call, data, weights, passes and last metrics", {
  m <- mt_fit(passes = 4)
  out <- utils::capture.output(res <- print(m$fit))
  expect_identical(res, m$fit)
  expect_identical(out[2], paste0(
    "Call:  velmora(formula = y ~ g + z, data = df[1:80, ], family = \"binomial\", "))
  expect_true("Family:   binomial (logit link)" %in% out)
  expect_true("Data:     80 samples x 3 features + intercept" %in% out)
  nz <- sum(m$fit$coefficients != 0)
  expect_true(sprintf("Weights:  %d non-zero of 4", nz) %in% out)
  expect_true("Passes:   4, weights of pass 4 (select = \"last\")" %in% out)
  h <- m$fit$history[4, ]
  expect_true(sprintf("Metric:   deviance at pass 4: train %s, validation %s",
                      format(signif(h$train, 4)),
                      format(signif(h$validation, 4))) %in% out)
  # Early stopping is shown as such: a constant metric never improves.
  s <- mt_fit(passes = 40, patience = 1, metric = function(p, y) 1)
  out <- utils::capture.output(print(s$fit))
  expect_true("Passes:   2 of 40 (stopped early), weights of pass 1 (select = \"best\")" %in% out)
  expect_true("Metric:   custom at pass 1: train 1, validation 1" %in% out)
})

test_that("summary adds settings, best pass and the largest weights", {
  m <- mt_fit(passes = 4)
  s <- summary(m$fit, n = 2)
  expect_s3_class(s, "summary.velmora")
  w <- m$fit$coefficients
  top <- names(sort(abs(w[w != 0]), decreasing = TRUE))[1:2]
  expect_identical(s$top$feature, top)
  expect_identical(s$top$weight, unname(w[top]))
  out <- utils::capture.output(res <- print(s))
  expect_identical(res, s)
  expect_true("Settings: alpha = 0.5, beta = 1, l1 = 1, l2 = 1" %in% out)
  expect_true(any(grepl("^Best:     pass [0-9]+, validation deviance ", out)))
  expect_true(sprintf("Largest weights (2 of %d non-zero):", sum(w != 0)) %in% out)
})

test_that("coef is a one-column sparse matrix with the intercept first", {
  m <- mt_fit(passes = 2)
  cf <- coef(m$fit)
  expect_s4_class(cf, "dgCMatrix")
  expect_identical(dim(cf), c(4L, 1L))
  expect_identical(rownames(cf), c("(Intercept)", "gb", "gc", "z"))
  expect_identical(colnames(cf), "weight")
  expect_identical(cf[, 1], m$fit$coefficients)
  expect_identical(coef(m$fit, sparse = FALSE), m$fit$coefficients)
  # Without an intercept the row is still there, at 0.
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3, dimnames = list(NULL, c("p", "q")))
  f <- velmora(x, c(1, 2, 3), intercept = FALSE, passes = 2)
  expect_identical(rownames(coef(f)), c("(Intercept)", "p", "q"))
  expect_identical(coef(f)[1, 1], 0)
  expect_identical(coef(f, sparse = FALSE)[-1], f$coefficients)
})

test_that("family, nobs and update behave as for glm", {
  m <- mt_fit(passes = 2)
  expect_identical(family(m$fit), binomial())
  expect_identical(nobs(m$fit), 80L)
  df <- m$df
  u <- update(m$fit, passes = 3)
  expect_identical(u$passes, 3L)
  expect_identical(u$coefficients,
                   velmora(y ~ g + z, data = df[1:80, ], family = "binomial",
                           passes = 3)$coefficients)
  expect_identical(update(m$fit, passes = 3, evaluate = FALSE)$passes, 3)
  v <- update(m$fit, . ~ . - z)
  expect_identical(names(v$coefficients), c("(Intercept)", "gb", "gc"))
  n <- update(m$fit, validation = NULL)
  expect_true(all(is.na(n$history$validation)))
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3)
  y <- c(1, 2, 3)
  f <- velmora(x, y, passes = 1)
  expect_identical(family(f)$family, "gaussian")
  expect_identical(update(f, l1 = 0)$params$l1, 0)
  expect_error(update(f, . ~ .), class = "velmora_error")
})

test_that("plot draws both curves and returns the fit invisibly", {
  m <- mt_fit(passes = 5)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_invisible(res <- plot(m$fit))
  expect_identical(res, m$fit)
  usr <- graphics::par("usr")
  expect_identical(graphics::par("ylog"), TRUE)
  expect_invisible(plot(m$fit, log = "", main = "curve"))
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3)
  expect_invisible(plot(velmora(x, c(1, 2, 3), passes = 2)))
})
