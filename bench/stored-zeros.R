# The cost of dropping stored zeros when a design is built: the builder of
# the features-in-rows design with the drop (features_in_rows()) and
# without it (its first step, stored_in_rows()), side by side in one run,
# medians of 7 interleaved runs, on 10^7 stored values in two storage forms
# and with values of one sign (not scanned) or of both signs (scanned).
# Command: Rscript bench/stored-zeros.R (results in
# bench/results-stored-zeros.md).
suppressMessages(library(Velmora))
with_drop <- Velmora:::features_in_rows
without <- Velmora:::stored_in_rows
timed <- function(f, x, intercept) {
  gc()
  system.time(f(x, intercept))[["elapsed"]]
}
set.seed(1)
base <- Matrix::rsparsematrix(2e5, 1000, density = 0.05, repr = "R")
cases <- list(
  list(name = "dgRMatrix (no copy), values of both signs", x = base,
       intercept = FALSE),
  list(name = "dgRMatrix (no copy), positive values", x = abs(base),
       intercept = FALSE),
  list(name = "dgCMatrix + intercept, values of both signs",
       x = methods::as(base, "CsparseMatrix"), intercept = TRUE),
  list(name = "dgCMatrix + intercept, positive values",
       x = methods::as(abs(base), "CsparseMatrix"), intercept = TRUE))
rows <- lapply(cases, function(cs) {
  t <- replicate(7, c(timed(without, cs$x, cs$intercept),
                      timed(with_drop, cs$x, cs$intercept)))
  data.frame(design = cs$name, stored = length(cs$x@x),
             without_s = median(t[1, ]), with_s = median(t[2, ]),
             extra_ms = 1000 * (median(t[2, ]) - median(t[1, ])))
})
res <- do.call(rbind, rows)
print(res, row.names = FALSE, digits = 3)
