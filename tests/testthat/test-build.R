# The Windows make file: R runs no configure script there, so
# src/Makevars.win must hold the flags that configure writes into
# src/Makevars elsewhere, and every unit must compile with exactly them.
# Both need the source tree (they skip in an installed copy of the tests).

src_dir <- function() testthat::test_path("..", "..", "src")

skip_without_sources <- function() {
  if (!file.exists(file.path(src_dir(), "Makevars.in"))) {
    skip("no source tree")
  }
}

# The assignments NAME = value of a make file, comments left out.
make_vars <- function(path) {
  lines <- grep("=", sub("#.*$", "", readLines(path)), value = TRUE)
  stats::setNames(trimws(sub("^[^=]*=", "", lines)),
                  trimws(sub("=.*$", "", lines)))
}

test_that("Makevars.win holds configure's flags, the floating-point flag filled in", {
  skip_without_sources()
  win <- make_vars(file.path(src_dir(), "Makevars.win"))
  template <- make_vars(file.path(src_dir(), "Makevars.in"))
  expect_identical(win, gsub("@FP_FLAGS@", "-ffp-contract=off", template,
                             fixed = TRUE))
  expect_match(win[["PKG_CXXFLAGS"]], "-ffp-contract=off", fixed = TRUE)
  expect_match(win[["PKG_CPPFLAGS"]], "-I../inst/include", fixed = TRUE)
})

test_that("every unit compiles with exactly the flags of Makevars.win", {
  skip_on_cran()
  skip_without_sources()
  dir <- normalizePath(src_dir())
  win <- make_vars(file.path(dir, "Makevars.win"))
  r <- file.path(R.home("bin"), "R")
  config <- function(name) {
    system2(r, c("CMD", "config", name), stdout = TRUE, stderr = FALSE)
  }
  std <- sub("^CXX", "", win[["CXX_STD"]])
  cxx <- config(sprintf("CXX%s", std))
  skip_if(!nzchar(cxx[1L]), "no C++ compiler configured")
  # CXX_VISIBILITY is a variable of R's Makeconf, which `R CMD config` does
  # not give.
  makeconf <- make_vars(file.path(R.home("etc"), "Makeconf"))
  visibility <- if ("CXX_VISIBILITY" %in% names(makeconf)) {
    makeconf[["CXX_VISIBILITY"]]
  } else ""
  cxxflags <- gsub("$(CXX_VISIBILITY)", visibility, win[["PKG_CXXFLAGS"]],
                   fixed = TRUE)
  includes <- c(config("--cppflags"),
                sprintf("-I%s", system.file("include", package = "Rcpp")),
                sprintf("-I%s", system.file("include",
                                            package = "RcppProgress")))
  flags <- c(config(sprintf("CXX%sSTD", std)), win[["PKG_CPPFLAGS"]],
             includes, cxxflags, "-fsyntax-only")
  owd <- setwd(dir)
  on.exit(setwd(owd))
  units <- list.files(".", pattern = "[.]cpp$")
  expect_true(length(units) > 0L)
  for (unit in units) {
    out <- suppressWarnings(system2(cxx[1L], c(flags, unit), stdout = TRUE,
                                    stderr = TRUE))
    expect_identical(attr(out, "status"), NULL,
                     info = paste(c(unit, out), collapse = "\n"))
  }
})
