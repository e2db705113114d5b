# Writes tests/testthat/golden-rlayer.rds: the results of the calls in
# tests/testthat/helper-golden.R under the installed Velmora (run it with an
# earlier build first on the library path to keep that build's numbers).
#
#   R_LIBS=/path/to/earlier/library Rscript data-raw/golden-rlayer.R
source("tests/testthat/helper-golden.R")
suppressPackageStartupMessages(library(Velmora))
cases <- golden_cases()
out <- lapply(cases, function(f) suppressWarnings(f()))
saveRDS(out, "tests/testthat/golden-rlayer.rds", version = 2)
cat("wrote", length(out), "cases with Velmora", format(packageVersion("Velmora")), "\n")
