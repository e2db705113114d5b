# Runs the test suite against the installed package and ends with the line
# "N passed, M failed" (expectations), exiting non-zero on any failure.
args <- commandArgs(TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
Sys.setenv(NOT_CRAN = "true")
reporter <- testthat::ProgressReporter$new(show_praise = FALSE)
res <- testthat::test_dir(dir, package = "Velmora", load_package = "installed",
                          reporter = reporter, stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
# The reporter's count, as testthat shows it: a skip at the top of a file
# (outside any test) has no row in the results.
skipped <- reporter$n_skip
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
