# Declared features without entries through velmora() and predict(): few
# samples, 1,000 stored values, 10^7 or 10^8 declared features (columns of a
# dgCMatrix with samples in rows). Time, peak resident memory beyond the
# input and the size of the fit, each call in a fresh R process; and what
# leaving the features without entries out of the core's call saves, the
# same training call made on the whole design and on the one velmora() makes.
#
#   Rscript bench/declared.R       writes bench/results-declared.md
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).
# With VELMORA_LIB_BEFORE set to another library holding an earlier build,
# that build is measured beside it on the 10^7 shape.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/declared.R"
bench_dir <- dirname(normalizePath(script))
memory_file <- file.path(bench_dir, "memory.R")
source(memory_file)
source(file.path(bench_dir, "report.R"))
before_lib <- Sys.getenv("VELMORA_LIB_BEFORE")
now_lib <- dirname(find.package("Velmora"))

shapes <- list(
  list(name = "100 x 10^7", n = 100L, p = 1e7, k = 10L),
  list(name = "40 x 10^8", n = 40L, p = 1e8, k = 25L))

# One measured step in a fresh R process: "fit" (velmora(), 3 passes),
# "predict" (predict() of that fit), "core_all" or "core_kept" (the training
# call on the whole design or on the one without the empty features, with
# the weights made sparse as velmora() does).
measure <- function(shape, what, lib) {
  callr::r(function(shape, what, memory_file) {
    source(memory_file)
    suppressPackageStartupMessages(library(Velmora))
    vm <- asNamespace("Velmora")
    set.seed(11)
    j <- unlist(lapply(seq_len(shape$n), function(s) sort(sample.int(shape$p, shape$k))))
    x <- Matrix::sparseMatrix(i = rep(seq_len(shape$n), each = shape$k), j = j,
                              x = round(runif(length(j), 0.5, 1.5), 2),
                              dims = c(shape$n, shape$p))
    y <- as.double(runif(shape$n) < 0.4)
    f <- if (what == "predict") velmora(x, y, family = "binomial", passes = 3)
    design <- if (startsWith(what, "core")) {
      d <- list(xt = vm$features_in_rows(x, TRUE), intercept = TRUE,
                names = NULL, nfeatures = ncol(x))
      if (what == "core_kept") vm$leave_out_empty(d) else d
    }
    params <- list(alpha = 0.5, beta = 1, l1 = 1, l2 = 1)
    invisible(velmora(x[1:2, 1:3], c(1, 0), passes = 1))
    m <- measure_peak(function() switch(what,
      fit = velmora(x, y, family = "binomial", passes = 3),
      predict = predict(f, x),
      core_all = , core_kept = vm$sparse_weights(
        vm$native_train(design$xt, y, "binomial", params, 3L, FALSE), design)))
    c(seconds = m$seconds, extra = m$extra,
      x_bytes = as.numeric(object.size(x)),
      fit_bytes = if (what == "fit") as.numeric(object.size(m$value)) else NA)
  }, args = list(shape = shape, what = what, memory_file = memory_file),
  libpath = c(lib, .libPaths()), env = measure_env())
}

rows <- list()
for (shape in shapes) {
  builds <- c(now = now_lib)
  if (nzchar(before_lib) && shape$p <= 1e7) builds <- c(builds, before = before_lib)
  for (b in names(builds)) {
    for (what in c("fit", "predict", if (b == "now") c("core_all", "core_kept"))) {
      cat("==", shape$name, b, what, "\n")
      m <- tryCatch(measure(shape, what, builds[[b]]),
                    error = function(e) c(seconds = NA, extra = NA, x_bytes = NA,
                                          fit_bytes = NA))
      rows[[length(rows) + 1L]] <- data.frame(
        shape = shape$name, build = b,
        call = switch(what, fit = "velmora(), 3 passes", predict = "predict()",
                      core_all = "core call on the whole design",
                      core_kept = "core call without the empty features"),
        seconds = fmt(m[["seconds"]]), extra_MiB = fmt(m[["extra"]] / 2^20, 1),
        x_MiB = fmt(m[["x_bytes"]] / 2^20, 1),
        fit_KiB = if (is.na(m[["fit_bytes"]])) "" else fmt(m[["fit_bytes"]] / 2^10, 1))
    }
  }
}
tab <- do.call(rbind, rows)
report <- c("# Velmora: declared features without entries", "",
            "Command: `Rscript bench/declared.R`  ",
            paste0("Date: ", format(Sys.time(), "%Y-%m-%d %H:%M %Z", tz = "UTC"),
                   "; ", R.version.string, "; ", parallel::detectCores(),
                   " cores (shared)."), "",
            paste0("Samples in rows as a dgCMatrix whose columns are the declared ",
                   "features; 1,000 stored values drawn uniformly over them; binomial, ",
                   "alpha = 0.5, beta = 1, l1 = 1, l2 = 1. extra_MiB is the peak ",
                   "resident memory of the call beyond what the process held just ",
                   "before it (x held there), in a fresh R process with large blocks ",
                   "always mapped afresh; fit_KiB is object.size() of the fit."),
            "", md_table(tab), "")
writeLines(report, file.path(bench_dir, "results-declared.md"))
cat(report, sep = "\n")
