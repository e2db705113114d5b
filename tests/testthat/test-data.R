# The bundled mushroom data: its layout, and the fit the examples show.

test_that("mushroom is the documented data frame of factors", {
  expect_identical(dim(mushroom), c(8124L, 22L))
  expect_true(all(vapply(mushroom, is.factor, logical(1))))
  expect_false(anyNA(mushroom))
  expect_identical(levels(mushroom$class), c("edible", "poisonous"))
  expect_identical(as.vector(table(mushroom$class)), c(4208L, 3916L))
  expect_identical(sum(mushroom$stalk_root == "missing"), 2480L)
  expect_false("veil_type" %in% names(mushroom))
  expect_true("fibrous" %in% levels(mushroom$stalk_surface_above_ring))
  expect_true(all(grepl("^[a-z_]+$", names(mushroom))))
})

test_that("the bundled-data example reaches a sensible held-out metric", {
  rows <- with_seed(1, sample(nrow(mushroom), 6000))
  fit <- velmora(class ~ ., data = mushroom[rows, ], family = "binomial",
                 validation = mushroom[-rows, ], metric = "logloss")
  test <- mushroom[-rows, ]
  p <- predict(fit, test)
  y <- as.double(test$class == "poisonous")
  # Every held-out sample classified right, with confident probabilities.
  expect_identical(sum(predict(fit, test, type = "class") != test$class), 0L)
  expect_lt(Velmora:::metric_logloss(p, y), 0.01)
  expect_identical(Velmora:::metric_auc(p, y), 1)
  # The validation curve falls from pass to pass.
  expect_true(all(diff(fit$history$validation) < 0))
  expect_identical(fit$history$validation[10], Velmora:::metric_logloss(p, y))
})
