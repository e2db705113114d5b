# The public interface gives the numbers it gave before the R layer was
# restructured (golden-rlayer.rds, see helper-golden.R). One expectation
# changed on purpose: the multinomial case's `pred`, since multinomial fits
# predict by their joint calibration (whose model now takes the columns of
# narrow data and chooses its ridge); its weights, history and `softmax`
# (the softmax of its class scores, which `pred` was) are the earlier
# build's.
test_that("fits, predictions and cross-validations are identical to the bit to the earlier build's", {
  golden <- readRDS(test_path("golden-rlayer.rds"))
  cases <- golden_cases()
  expect_identical(names(cases), names(golden))
  for (nm in setdiff(names(cases), "cv_path")) {
    expect_identical(cases[[nm]](), golden[[nm]], info = nm)
  }
  # The runs of a path value now stop together, once the cross-validated
  # metric has not improved for 5 passes, where the earlier build's folds
  # stopped one by one: the same choice, fit and grid, but the curve ends
  # at that stop and the non-zero counts of the values whose runs stopped
  # early are not known.
  cv <- cases$cv_path()
  ref <- golden$cv_path
  expect_identical(cv[c("min", "fit")], ref[c("min", "fit")])
  scored <- !is.na(cv$cvm)
  expect_identical(cv$cvm[scored], ref$cvm[scored])
  expect_gt(sum(scored), cv$min)
  # The search now goes on below the path's end before it halves the gaps
  # next to the best, and halves them once: here it scores two values that
  # the earlier one did not and leaves out one, with the same choice; the
  # values both scored have the same rows to the bit, but for the path's
  # top, which is now the top itself, not exp(log(top)) a rounding away.
  key <- function(g) paste(g$alpha, g$l1)
  expect_setequal(setdiff(key(ref$grid), key(cv$grid)), key(ref$grid)[3L])
  at <- match(key(ref$grid), key(cv$grid))
  both <- !is.na(at)
  keep <- setdiff(names(ref$grid), c("row", "nonzero"))
  mine <- cv$grid[at[both], keep]
  theirs <- ref$grid[both, keep]
  rownames(mine) <- rownames(theirs) <- NULL
  expect_equal(mine$l1, theirs$l1, tolerance = 4 * .Machine$double.eps)
  mine$l1 <- theirs$l1 <- NULL
  expect_identical(mine, theirs)
  known <- !is.na(cv$grid$nonzero[at[both]])
  expect_identical(cv$grid$nonzero[at[both]][known],
                   ref$grid$nonzero[both][known])
})
