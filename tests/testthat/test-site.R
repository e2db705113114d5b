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

# README.md is the site's home page and the repository's front page; its
# links and the articles' images point at files of the tree (tools/site.R
# maps vignettes/NAME.Rmd to the site's articles), so a renamed or missing
# file fails here, naming the link.
test_that("the README's links and the articles' images lead to files of the tree", {
  root <- test_path("..", "..")
  skip_if_not(file.exists(file.path(root, "_pkgdown.yml")),
              "not run from a source tree with _pkgdown.yml")
  targets <- function(file) {
    txt <- paste(readLines(file, warn = FALSE), collapse = "\n")
    refs <- regmatches(txt, gregexpr("\\]\\(([^)\\s]+)", txt, perl = TRUE))[[1L]]
    refs <- sub("#.*$", "", substring(refs, 3L))
    refs[nzchar(refs) & !grepl("^[a-z][a-z0-9+.-]*:", refs)]
  }
  files <- c(file.path(root, "README.md"),
             list.files(file.path(root, "vignettes"), "[.]Rmd$", full.names = TRUE))
  for (f in files) {
    for (ref in targets(f)) {
      expect_true(file.exists(file.path(dirname(f), ref)),
                  info = sprintf("%s links to %s", basename(f), ref))
    }
  }
  # the articles the README points to, among them, exist
  expect_true(any(grepl("vignettes/speed.Rmd", targets(files[[1L]]), fixed = TRUE)))
})
