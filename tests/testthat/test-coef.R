# coef() of a velmora fit.

test_that("coef is a one-column sparse matrix with the intercept first", {
  m <- mt_fit(passes = 2)
  cf <- coef(m$fit)
  expect_s4_class(cf, "dgCMatrix")
  expect_identical(dim(cf), c(4L, 1L))
  expect_identical(rownames(cf), c("(Intercept)", "gb", "gc", "z"))
  expect_identical(colnames(cf), "weight")
  expect_identical(cf[, 1], weight_vector(m$fit))
  # the matrix that the dense weights make, entry for entry
  w <- weight_vector(m$fit)
  nz <- which(w != 0)
  expect_identical(cf, Matrix::sparseMatrix(i = nz, j = rep(1L, length(nz)),
                                            x = unname(w[nz]), dims = c(4L, 1L),
                                            dimnames = list(names(w), "weight")))
  expect_identical(coef(m$fit, sparse = FALSE), weight_vector(m$fit))
  # Without an intercept the row is still there, at 0.
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3, dimnames = list(NULL, c("p", "q")))
  # (three samples without an intercept: no better than their mean)
  f <- without_null_model_warning(velmora(x, c(1, 2, 3), intercept = FALSE, passes = 2))
  expect_identical(rownames(coef(f)), c("(Intercept)", "p", "q"))
  expect_identical(coef(f)[1, 1], 0)
  expect_identical(coef(f, sparse = FALSE)[-1], weight_vector(f))
})
