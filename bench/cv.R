# Speed of cv_velmora(): the same cross-validation on the generated benchmark
# problem (bench/generate.R) with a sequential plan and with
# future::plan(multisession) on 2 and on 4 workers, and the speed-ups. The
# jobs are one per fold, run by Velmora's job runner as one future per
# worker over its share of the folds, so the data reach each worker once per
# run.
#
#   Rscript bench/cv.R         the full problem (1e6 samples), bench/results-cv.md
#   Rscript bench/cv.R quick   1e5 samples, a smoke run (bench/results-cv-quick.md)
#
# Run it against an installed Velmora with R_LIBS pointing at its library, set
# before R starts, so that the multisession workers find the same build.

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/cv.R"
bench_dir <- dirname(normalizePath(script))
source(file.path(bench_dir, "generate.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(future)
})

shape <- bench_shapes(quick)[[1]]
prob <- load_problem(shape, file.path(bench_dir, "data"))
family <- "binomial"
# Samples in rows for the R interface: the features-in-rows dgCMatrix read
# as a row-compressed matrix, which velmora() takes without a copy.
xt <- prob$x
x <- new("dgRMatrix", p = xt@p, j = xt@i, x = xt@x, Dim = rev(xt@Dim))
y <- prob$y[[family]]
rm(prob)

nfolds <- 10L
passes <- 5L
reps <- 3L
workers_list <- c(2L, 4L)
settings <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)

run_cv <- function() {
  do.call(cv_velmora, c(list(x, y, family = family, passes = passes,
                             nfolds = nfolds, seed = 1L), settings))
}
timed <- function(expr) {
  invisible(gc(FALSE))
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(seconds = proc.time()[["elapsed"]] - t0, value = value)
}

# The fixed part that no plan spreads: the two final fits on all the data.
plan(sequential)
first <- timed(run_cv())
cv_ref <- first$value
final <- timed({
  do.call(velmora, c(list(x, y, family = family, passes = cv_ref$passes_min),
                     settings))
  if (cv_ref$passes_1se != cv_ref$passes_min) {
    do.call(velmora, c(list(x, y, family = family,
                            passes = cv_ref$passes_1se), settings))
  }
})$seconds
seq_times <- c(first$seconds, vapply(seq_len(reps - 1L), function(r) {
  timed(run_cv())$seconds
}, double(1)))

strip <- function(cv) {
  cv$call <- NULL
  cv
}
runs <- lapply(workers_list, function(workers) {
  startup <- timed({
    plan(multisession, workers = workers)
    future::value(future::future(NULL))
  })$seconds
  multi <- lapply(seq_len(reps), function(r) timed(run_cv()))
  plan(sequential)
  list(workers = workers, startup = startup,
       times = vapply(multi, `[[`, double(1), "seconds"),
       same = all(vapply(multi, function(m) {
         identical(strip(m$value), strip(cv_ref))
       }, logical(1))))
})
same <- all(vapply(runs, `[[`, logical(1), "same"))
seq_med <- stats::median(seq_times)
fmt <- function(v) sprintf("%.2f", v)
lines <- c(
  "# cv_velmora() speed: sequential and multisession plans",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv.R%s`  ",
          if (quick) " quick" else ""),
  sprintf("Date: %s UTC; R %s; %d cores on this machine (shared with other work, so medians of %d runs).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          parallel::detectCores(), reps),
  "",
  sprintf(paste0("Problem: `%s` from bench/generate.R, %s samples x %d",
                 " features, %s stored entries, %s family; %d-fold",
                 " cross-validation over %d passes (one training-with-validation",
                 " run per fold: %d runs, not %d fits), alpha = %s, beta = %s,",
                 " l1 = %s, l2 = %s; seed 1."),
          shape$name, format(nrow(x), big.mark = ","), ncol(x),
          format(length(x@x), big.mark = ","), family, nfolds, passes,
          nfolds, nfolds * passes, settings$alpha, settings$beta,
          settings$l1, settings$l2),
  "",
  "| plan | median_s | runs_s | speed-up |",
  "|---|---|---|---|",
  sprintf("| sequential | %s | %s | 1.00 |", fmt(seq_med),
          paste(fmt(seq_times), collapse = ", ")),
  vapply(runs, function(r) {
    sprintf("| multisession, %d workers | %s | %s | %.2f |", r$workers,
            fmt(stats::median(r$times)), paste(fmt(r$times), collapse = ", "),
            seq_med / stats::median(r$times))
  }, ""),
  "",
  sprintf(paste0("Results identical (every field but the call) under every",
                 " plan: %s. Chosen: passes_min = %d, passes_1se = %d."),
          if (same) "yes" else "NO", cv_ref$passes_min, cv_ref$passes_1se),
  "",
  "What the time is made of (medians):",
  "",
  sprintf(paste0("- the final fits on all the data at passes_min and",
                 " passes_1se, made in this session after the folds: %s s",
                 " under every plan (timed on their own), which bounds the",
                 " speed-up;"), fmt(final)),
  vapply(runs, function(r) {
    m <- stats::median(r$times)
    sprintf(paste0("- the rest, mostly the %d fold runs (the part the plan",
                   " spreads): %s s sequential, %s s on %d workers, a",
                   " speed-up of %.2f; it includes sending the data (design",
                   " and response) to each worker once per run. Starting",
                   " the workers (once per plan, not in the times): %s s."),
            nfolds, fmt(seq_med - final), fmt(m - final), r$workers,
            (seq_med - final) / (m - final), fmt(r$startup))
  }, ""))
out <- file.path(bench_dir, if (quick) "results-cv-quick.md" else "results-cv.md")
writeLines(lines, out)
cat(lines, sep = "\n")
