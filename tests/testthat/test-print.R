# print() and summary() of a velmora fit.

test_that("print shows the call, data, weights, passes and last metrics", {
  m <- mt_fit(passes = 4)
  out <- utils::capture.output(res <- print(m$fit))
  expect_identical(res, m$fit)
  expect_identical(out[2], paste0(
    "Call:  velmora(formula = y ~ g + z, data = df[1:80, ], family = \"binomial\", "))
  expect_true("Family:   binomial (logit link)" %in% out)
  expect_true("Data:     80 samples x 3 features + intercept" %in% out)
  nz <- sum(weight_vector(m$fit) != 0)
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
  # Weights counted in whole numbers however many features are declared.
  d <- sim_rows(20, 3, seed = 2)
  wide <- cbind(no_dimnames(d$x), Matrix::Matrix(0, 20, 99996, sparse = TRUE))
  out <- utils::capture.output(print(velmora(wide, d$y, passes = 1)))
  expect_match(out, "^Weights:  [0-9]+ non-zero of 100000$", all = FALSE)
})

test_that("summary adds settings, best pass and the largest weights", {
  m <- mt_fit(passes = 4)
  s <- summary(m$fit, n = 2)
  expect_s3_class(s, "summary.velmora")
  w <- weight_vector(m$fit)
  top <- names(sort(abs(w[w != 0]), decreasing = TRUE))[1:2]
  expect_identical(s$top$feature, top)
  expect_identical(s$top$weight, unname(w[top]))
  out <- utils::capture.output(res <- print(s))
  expect_identical(res, s)
  expect_true("Settings: alpha = 0.1, beta = 1, l1 = 1, l2 = 1, shuffled (seed 1)" %in% out)
  expect_true(any(grepl("^Best:     pass [0-9]+, validation deviance ", out)))
  expect_true(sprintf("Largest weights (2 of %d non-zero):", sum(w != 0)) %in% out)
})
