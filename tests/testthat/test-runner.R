# The suite's closing line counts skips as testthat's reporter does, a skip at
# the top of a file included.

test_that("the runner's closing line counts every skip", {
  runner <- normalizePath(file.path("..", "..", "tools", "run-tests.R"),
                          mustWork = FALSE)
  skip_if_not(file.exists(runner), "the runner is not in this tree")
  skip_without_callr()
  dir <- tempfile("suite")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c('skip("not here")', 'test_that("a", expect_true(TRUE))'),
             file.path(dir, "test-file-skip.R"))
  writeLines(c('test_that("b", { expect_true(TRUE); skip("later") })',
               'test_that("c", expect_true(TRUE))'),
             file.path(dir, "test-inner-skip.R"))
  out <- callr::run(file.path(R.home("bin"), "Rscript"), c(runner, dir),
                    error_on_status = FALSE)$stdout
  last <- utils::tail(strsplit(out, "\n")[[1]], 1)
  expect_identical(last, "2 passed, 0 failed, 2 skipped")
})
