# Shapes that the core refused before it read R's arrays in place: time per
# pass and peak resident memory beyond the input of one training call, each
# in a fresh R process that generates its problem itself.
#
#   Rscript bench/large.R        writes bench/results-large.md
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/large.R"
bench_dir <- dirname(normalizePath(script))
memory_file <- file.path(bench_dir, "memory.R")
source(memory_file)
source(file.path(bench_dir, "report.R"))

shapes <- list(
  list(name = "p1048576_n1e6_k20", p = 2^20, n = 1e6, k = 20, chunks = 1),
  list(name = "p4096_n1e7_k20", p = 4096, n = 1e7, k = 20, chunks = 10),
  # declared features without entries: 100 samples, 1,000 stored values
  list(name = "p1e7_n100_k10", p = 1e7, n = 100, k = 10, chunks = 1),
  list(name = "p1e8_n100_k10", p = 1e8, n = 100, k = 10, chunks = 1)
)
passes <- 3L

run_shape <- function(shape, generate_file) {
  callr::r(function(shape, generate_file, passes, memory_file) {
    source(generate_file)
    source(memory_file)
    suppressPackageStartupMessages(loadNamespace("Velmora"))
    set.seed(7)
    per <- shape$n / shape$chunks
    parts <- lapply(seq_len(shape$chunks), function(k) {
      if (shape$p > 1e6 && shape$n <= 1000) {
        # uniform rows, k distinct per sample, spread over all rows
        rows <- unlist(lapply(seq_len(per), function(j)
          sort(sample.int(shape$p, shape$k))))
        list(row = rows, col = rep(seq_len(per), each = shape$k))
      } else draw_entries(shape$p, per, shape$k)
    })
    i <- unlist(lapply(parts, function(e) e$row - 1L), use.names = FALSE)
    counts <- unlist(lapply(parts, function(e) tabulate(e$col, per)))
    rm(parts)
    x <- new("dgCMatrix", i = i, p = c(0L, cumsum(counts)),
             x = rep(1, length(i)), Dim = as.integer(c(shape$p, shape$n)))
    rm(i, counts)
    y <- as.numeric(stats::runif(shape$n) < 0.3)
    params <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)
    tiny <- new("dgCMatrix", i = 0L, p = c(0L, 1L, 1L), x = 1, Dim = c(2L, 2L))
    invisible(.Call("Velmora_Orvik_train_spMatrix", tiny, c(1, 0), "binomial",
                    params, 1L, FALSE, PACKAGE = "Velmora"))
    m <- measure_peak(function() {
      .Call("Velmora_Orvik_train_spMatrix", x, y, "binomial", params, passes,
            FALSE, PACKAGE = "Velmora")
    })
    w <- m$value
    t0 <- proc.time()[["elapsed"]]
    p <- .Call("Velmora_Orvik_predict_spMatrix", x, w, "binomial",
               PACKAGE = "Velmora")
    predict_s <- proc.time()[["elapsed"]] - t0
    c(nnz = length(x@x), x_bytes = 12 * length(x@x) + 4 * (shape$n + 1),
      seconds = m$seconds, extra = m$extra, predict_s = predict_s,
      nonzero = sum(w != 0))
  }, args = list(shape = shape, generate_file = generate_file,
                 passes = passes, memory_file = memory_file),
  env = measure_env())
}

rows <- lapply(shapes, function(shape) {
  cat("==", shape$name, "\n")
  r <- run_shape(shape, file.path(bench_dir, "generate.R"))
  target <- 5 * 8 * shape$p
  cat(sprintf("  %.3f s per pass, extra %.1f MiB (state + weights %.1f MiB), x %.1f MiB\n",
              r[["seconds"]] / passes, r[["extra"]] / 2^20, target / 2^20,
              r[["x_bytes"]] / 2^20))
  data.frame(shape = shape$name, stored = format(r[["nnz"]], big.mark = ",", scientific = FALSE),
             x_MiB = fmt(r[["x_bytes"]] / 2^20, 1),
             s_per_pass = fmt(r[["seconds"]] / passes),
             ns_entry_pass = fmt(1e9 * r[["seconds"]] / passes / r[["nnz"]], 2),
             extra_MiB = fmt(r[["extra"]] / 2^20, 1),
             declared_state_and_weights_MiB = fmt(target / 2^20, 1),
             predict_s = fmt(r[["predict_s"]]))
})
tab <- do.call(rbind, rows)
report <- c("# Velmora: shapes beyond the old cell limit", "",
            "Command: `Rscript bench/large.R`  ",
            paste0("Date: ", format(Sys.time(), "%Y-%m-%d %H:%M %Z", tz = "UTC"),
                   "; ", R.version.string, "; ", parallel::detectCores(), " cores (shared)."),
            "",
            paste0("One binomial training call of ", passes, " passes through `.Call` ",
                   "(alpha = 0.1, beta = 1, l1 = 1, l2 = 1) in a fresh R process; ",
                   "extra_MiB is its peak resident memory beyond what the process held ",
                   "before the call (x included there). The state of the features that ",
                   "no sample uses is never touched, so it costs no resident memory; ",
                   "the weights returned cost 8 bytes per declared feature."),
            "", md_table(tab), "")
writeLines(report, file.path(bench_dir, "results-large.md"))
cat(report, sep = "\n")
