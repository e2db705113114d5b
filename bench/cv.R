# Speed of cv_velmora(): the same cross-validation on the generated benchmark
# problem (bench/generate.R) with a sequential plan, with
# future::plan(multisession) on 2 and on 4 workers and with
# future::plan(multicore) on 4, and the speed-ups. The jobs, one per fold
# and setting, run through Velmora's job runner as one future per worker
# over its share of them; the data are written once per cross-validation
# for multisession workers to read, and shared without a copy by forked
# (multicore) ones.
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
reps <- if (quick) 3L else 2L
plans <- list(list(name = "multisession", workers = 2L),
              list(name = "multisession", workers = 4L),
              list(name = "multicore", workers = 4L))
settings <- list(alpha = 0.1, beta = 1)
grid <- expand.grid(l1 = c(0.5, 2), l2 = c(0.5, 2))

run_cv <- function() {
  suppressMessages(
    do.call(cv_velmora, c(list(x, y, family = family, passes = passes,
                               nfolds = nfolds, seed = 1L, grid = grid),
                          settings)))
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
  fit_args <- function(row, p) {
    c(list(x, y, family = family, passes = p), settings,
      as.list(grid[row, , drop = FALSE]))
  }
  do.call(velmora, fit_args(cv_ref$best_row, cv_ref$passes_min))
  if (cv_ref$passes_1se != cv_ref$passes_min ||
      cv_ref$row_1se != cv_ref$best_row) {
    do.call(velmora, fit_args(cv_ref$row_1se, cv_ref$passes_1se))
  }
})$seconds
seq_times <- c(first$seconds, vapply(seq_len(reps - 1L), function(r) {
  timed(run_cv())$seconds
}, double(1)))

strip <- function(cv) {
  cv$call <- NULL
  cv
}
runs <- lapply(plans, function(p) {
  workers <- p$workers
  startup <- timed({
    if (p$name == "multisession") {
      plan(multisession, workers = workers)
    } else {
      plan(multicore, workers = workers)
    }
    # Every worker loads Velmora before the runs are timed.
    fs <- lapply(seq_len(workers), function(i) {
      future::future({
        requireNamespace("Velmora")
        Sys.sleep(0.5)
      }, seed = NULL)
    })
    future::value(fs)
  })$seconds
  multi <- lapply(seq_len(reps), function(r) timed(run_cv()))
  plan(sequential)
  list(name = p$name, workers = workers, startup = startup,
       times = vapply(multi, `[[`, double(1), "seconds"),
       same = all(vapply(multi, function(m) {
         identical(strip(m$value), strip(cv_ref))
       }, logical(1))))
})
same <- all(vapply(runs, `[[`, logical(1), "same"))
seq_med <- stats::median(seq_times)
fmt <- function(v) sprintf("%.2f", v)
lines <- c(
  "# cv_velmora() speed: sequential, multisession and multicore plans",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv.R%s`  ",
          if (quick) " quick" else ""),
  sprintf("Date: %s UTC; R %s; %d cores on this machine (shared with other work, so medians of %d runs).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          parallel::detectCores(), reps),
  "",
  "Measured with at most 4 workers (the machine is shared).",
  "",
  sprintf(paste0("Problem: `%s` from bench/generate.R, %s samples x %d",
                 " features, %s stored entries, %s family; %d-fold",
                 " cross-validation over %d passes of a grid of %d settings",
                 " (l1 and l2 in {0.5, 2}; one training-with-validation run",
                 " per fold and setting: %d runs), alpha = %s, beta = %s;",
                 " seed 1."),
          shape$name, format(nrow(x), big.mark = ","), ncol(x),
          format(length(x@x), big.mark = ","), family, nfolds, passes,
          nrow(grid), nfolds * nrow(grid), settings$alpha, settings$beta),
  "",
  "| plan | median_s | runs_s | speed-up |",
  "|---|---|---|---|",
  sprintf("| sequential | %s | %s | 1.00 |", fmt(seq_med),
          paste(fmt(seq_times), collapse = ", ")),
  vapply(runs, function(r) {
    sprintf("| %s, %d workers | %s | %s | %.2f |", r$name, r$workers,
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
    sprintf(paste0("- the rest, mostly the %d runs (the part the plan",
                   " spreads): %s s sequential, %s s with %s on %d workers,",
                   " a speed-up of %.2f; it includes getting the data (design",
                   " and response) to the workers. Starting the workers",
                   " and loading Velmora there (once per plan, not in the times): %s s."),
            nfolds * nrow(grid), fmt(seq_med - final), fmt(m - final),
            r$name, r$workers, (seq_med - final) / (m - final),
            fmt(r$startup))
  }, ""))
out <- file.path(bench_dir, if (quick) "results-cv-quick.md" else "results-cv.md")
writeLines(lines, out)
cat(lines, sep = "\n")
