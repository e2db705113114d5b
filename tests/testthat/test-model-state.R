# Working state that R code can see during training with validation.

test_that("prediction vectors kept by eval are not overwritten by later passes", {
  x <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = 1:4, x = 1, dims = c(2, 4))
  y <- c(1, 0, 1, 0)
  params <- list(alpha = 1, beta = 1, l1 = 0, l2 = 0)
  kept <- list()
  keep <- function(p, y) {
    kept[[length(kept) + 1L]] <<- p
    0
  }
  res <- .Call("Velmora_Orvik_validate_spMatrix", x, y, "binomial", params,
               3L, x, y, keep, FALSE, PACKAGE = "Velmora")
  train <- kept[c(1, 3, 5)]
  # Each pass's training predictions differ, so a shared vector would show
  # the last pass three times.
  expect_false(identical(train[[1]], train[[3]]))
  # The first pass starts from zero weights: the first sample predicts 0.5.
  expect_identical(train[[1]][1], 0.5)
  # A second run that keeps only the last pass sees the same last vector.
  last <- NULL
  .Call("Velmora_Orvik_validate_spMatrix", x, y, "binomial", params, 3L, x, y,
        function(p, y) { last <<- p; 0 }, FALSE, PACKAGE = "Velmora")
  expect_identical(train[[3]], kept[[5]])
})

test_that("columns with unsorted or repeated rows train like sorted ones", {
  # The same samples stored in increasing row order, in another order, and
  # with a row stored twice (both entries update from the state before the
  # sample; the last write wins).
  sorted <- new("dgCMatrix", Dim = c(4L, 3L), p = c(0L, 3L, 5L, 7L),
                i = c(0L, 1L, 3L, 1L, 2L, 0L, 3L), x = c(1, 2, -1, 0.5, 1, 1, 2))
  shuffled <- sorted
  shuffled@i <- c(3L, 0L, 1L, 2L, 1L, 3L, 0L)
  shuffled@x <- c(-1, 1, 2, 1, 0.5, 2, 1)
  y <- c(1, 0, 1)
  params <- list(alpha = 0.5, beta = 1, l1 = 0.1, l2 = 0.5)
  tr <- function(x) .Call("Velmora_Orvik_train_spMatrix", x, y, "binomial",
                          params, 4L, FALSE, PACKAGE = "Velmora")
  w_sorted <- tr(sorted)
  w_shuffled <- tr(shuffled)
  # Summation order differs, so compare to rounding, not bits.
  expect_equal(w_shuffled, w_sorted, tolerance = 1e-12)
})
