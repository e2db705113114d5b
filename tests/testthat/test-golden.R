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
  for (nm in names(cases)) {
    expect_identical(cases[[nm]](), golden[[nm]], info = nm)
  }
})
