# The site's configuration lists every exported topic in the reference index
# and every vignette among the articles: pkgdown refuses to build the site
# otherwise, so a topic added without a place in _pkgdown.yml fails here,
# naming it. Runs in a source tree (the file is not in the built package).

test_that("the site's reference index and articles cover every topic", {
  skip_if_not_installed("pkgdown")
  root <- test_path("..", "..")
  skip_if_not(file.exists(file.path(root, "_pkgdown.yml")),
              "not run from a source tree with _pkgdown.yml")
  expect_no_error(suppressMessages(pkgdown::check_pkgdown(root)))
})
