# Velmora's speed and memory benchmark: training, prediction and training with
# validation through the compiled entry points, side by side in one run with a
# bare C++ loop (bench/bare_loop.cpp) over the same arrays.
#
#   Rscript bench/run.R         full shapes, results written to bench/results.md
#   Rscript bench/run.R quick   fewer samples, a smoke run (bench/results-quick.md)
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/run.R"
bench_dir <- dirname(normalizePath(script))
data_dir <- file.path(bench_dir, "data")
source(file.path(bench_dir, "generate.R"))
memory_file <- file.path(bench_dir, "memory.R")
source(memory_file)
source(file.path(bench_dir, "report.R"))

invisible(suppressPackageStartupMessages(loadNamespace("Velmora")))
Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
Rcpp::sourceCpp(file.path(bench_dir, "bare_loop.cpp"))

passes <- 3L
reps <- if (quick) 3L else 7L
# A prediction takes milliseconds, so the machine's noise is larger there:
# many more rounds, after one untimed round of every function.
predict_reps <- if (quick) 7L else 41L
params <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)
family_code <- c(gaussian = 0L, binomial = 1L, poisson = 2L)

# The vector paths of the core that this machine runs (Velmora:::kernel_path()
# names the one a call takes); each is timed, forced with VELMORA_KERNEL.
paths <- Velmora:::kernel_paths()
auto_path <- Velmora:::kernel_path()
on_path <- function(path, f) {
  force(f)
  function() {
    Sys.setenv(VELMORA_KERNEL = path)
    on.exit(Sys.unsetenv("VELMORA_KERNEL"))
    f()
  }
}
path_fns <- function(f) {
  stats::setNames(lapply(paths, on_path, f = f), paths)
}

lib_train <- function(x, y, family) {
  .Call("Velmora_Orvik_train_spMatrix", x, y, family, params, passes, FALSE,
        PACKAGE = "Velmora")
}
lib_predict <- function(x, w, family) {
  .Call("Velmora_Orvik_predict_spMatrix", x, w, family, PACKAGE = "Velmora")
}
lib_validate <- function(x, y, family, val_x, val_y) {
  .Call("Velmora_Orvik_validate_spMatrix", x, y, family, params, passes,
        val_x, val_y, function(p, y) 0, FALSE, PACKAGE = "Velmora")
}
bare_fit <- function(x, y, family) {
  bare_train(x@i, x@p, x@x, nrow(x), y, family_code[[family]], params$alpha,
             params$beta, params$l1, params$l2, passes)
}

# Runs each function reps times, interleaved (the order flips every round so
# that drift on a busy machine does not favour one side), each after the same
# collection of R's heap and with warm_up, after one untimed run of every
# function. Returns the median elapsed seconds of each and the value of its
# first timed run.
race <- function(fns, reps, warm_up = FALSE) {
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  values <- vector("list", length(fns))
  names(values) <- names(fns)
  if (warm_up) for (f in fns) invisible(f())
  for (r in seq_len(reps)) {
    order <- if (r %% 2 == 1) seq_along(fns) else rev(seq_along(fns))
    for (k in order) {
      invisible(gc(FALSE))
      t0 <- Sys.time()
      v <- fns[[k]]()
      times[r, k] <- as.numeric(Sys.time()) - as.numeric(t0)
      if (r == 1) values[[k]] <- v
    }
  }
  list(median = apply(times, 2, stats::median), values = values)
}

# Extra resident memory (bytes) of one call, measured in a fresh R process
# (bench/memory.R); where the peak can't be reset there, the rise of the peak.
measure_memory <- function(path, family, what, lib_paths) {
  callr::r(function(path, family, what, params, passes, memory_file) {
    source(memory_file)
    suppressPackageStartupMessages(loadNamespace("Velmora"))
    prob <- readRDS(path)
    x <- prob$x
    y <- prob$y[[family]]
    w <- numeric(nrow(x))
    call <- switch(what,
      train = function() .Call("Velmora_Orvik_train_spMatrix", x, y, family,
                               params, passes, FALSE, PACKAGE = "Velmora"),
      predict = function() .Call("Velmora_Orvik_predict_spMatrix", x, w,
                                 family, PACKAGE = "Velmora"))
    # Warm up: code pages and the R heap are in place before measuring.
    tiny <- Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(2, 2))
    invisible(.Call("Velmora_Orvik_train_spMatrix", tiny, c(1, 0), family,
                    params, 1L, FALSE, PACKAGE = "Velmora"))
    m <- measure_peak(call, may_fail = TRUE)
    c(extra = m$extra, reset = m$reset)
  }, args = list(path = path, family = family, what = what, params = params,
                 passes = passes, memory_file = memory_file),
  libpath = lib_paths, env = measure_env())
}

# Stops when the library and the bare loop disagree, saying where.
check_identical <- function(lib, bare, what) {
  if (identical(lib, bare)) return(invisible(TRUE))
  differ <- if (length(lib) == length(bare)) sum(!mapply(identical, lib, bare))
            else NA
  stop(sprintf("library and bare loop differ (%s): %s of %d values", what,
               format(differ), length(bare)), call. = FALSE)
}

train_rows <- list()
predict_rows <- list()
val_rows <- list()
mem_rows <- list()
problems <- bench_shapes(quick)
for (shape in problems) {
  prob <- load_problem(shape, data_dir)
  path <- file.path(data_dir, paste0(shape$name, "_seed", shape$seed, ".rds"))
  x <- prob$x
  nnz <- length(x@x)
  cat(sprintf("\n== %s: %d features x %d samples, %d stored entries\n",
              shape$name, nrow(x), ncol(x), nnz))

  for (family in c("binomial", "gaussian", "poisson")) {
    y <- prob$y[[family]]
    tr <- race(c(path_fns(function() lib_train(x, y, family)),
                 list(bare = function() bare_fit(x, y, family))), reps)
    w <- tr$values[[auto_path]]
    for (kp in paths)
      check_identical(tr$values[[kp]], tr$values$bare,
                      paste("training weights,", shape$name, family, kp))
    m <- tr$median
    for (kp in paths) {
      train_rows[[length(train_rows) + 1]] <- data.frame(
        shape = shape$name, family = family, path = kp,
        library_s = fmt(m[[kp]]), bare_s = fmt(m[["bare"]]),
        ratio = fmt(m[[kp]] / m[["bare"]], 2),
        library_ns_entry_pass = fmt(1e9 * m[[kp]] / (nnz * passes), 2),
        bare_ns_entry_pass = fmt(1e9 * m[["bare"]] / (nnz * passes), 2))
      cat(sprintf("train   %-8s %-6s library %.3f s  bare %.3f s  ratio %.2f\n",
                  family, kp, m[[kp]], m[["bare"]],
                  m[[kp]] / m[["bare"]]))
    }

    pr <- race(c(path_fns(function() lib_predict(x, w, family)),
                 list(bare = function() bare_predict(x@i, x@p, x@x, w,
                                                     family_code[[family]],
                                                     FALSE))),
               predict_reps, warm_up = TRUE)
    for (kp in paths)
      check_identical(pr$values[[kp]], pr$values$bare,
                      paste("predictions,", shape$name, family, kp))
    m <- pr$median
    for (kp in paths) {
      predict_rows[[length(predict_rows) + 1]] <- data.frame(
        shape = shape$name, family = family, path = kp,
        library_ms = fmt(1e3 * m[[kp]], 1),
        bare_ms = fmt(1e3 * m[["bare"]], 1),
        ratio = fmt(m[[kp]] / m[["bare"]], 2),
        library_ns_entry = fmt(1e9 * m[[kp]] / nnz, 2))
      cat(sprintf("predict %-8s %-6s library %.1f ms  bare %.1f ms  ratio %.2f\n",
                  family, kp, 1e3 * m[[kp]], 1e3 * m[["bare"]],
                  m[[kp]] / m[["bare"]]))
    }
  }

  # Training with validation on the first four fifths, the last fifth held out.
  # Its overhead is a small difference of two long runs: twice the runs.
  family <- "binomial"
  n <- ncol(x)
  n_train <- n - n %/% 5L
  x_tr <- column_block(x, 1L, n_train)
  x_val <- column_block(x, n_train + 1L, n)
  y_tr <- prob$y[[family]][seq_len(n_train)]
  y_val <- prob$y[[family]][-seq_len(n_train)]
  w_val <- lib_train(x_tr, y_tr, family)
  va <- race(list(train = function() lib_train(x_tr, y_tr, family),
                  validate = function() lib_validate(x_tr, y_tr, family,
                                                     x_val, y_val),
                  predict_val = function() lib_predict(x_val, w_val, family),
                  bare_predict_val = function()
                    bare_predict(x_val@i, x_val@p, x_val@x, w_val,
                                 family_code[[family]], FALSE)),
             2L * reps)
  check_identical(va$values$validate$weight, va$values$train,
                  paste("weights of training with validation,", shape$name))
  m <- va$median
  overhead <- (m[["validate"]] - m[["train"]]) / passes
  val_rows[[length(val_rows) + 1]] <- data.frame(
    shape = shape$name, family = family,
    train_s = fmt(m[["train"]]), validate_s = fmt(m[["validate"]]),
    overhead_per_pass_ms = fmt(1e3 * overhead, 1),
    overhead_pct_of_pass = fmt(100 * overhead / (m[["train"]] / passes), 1),
    predict_val_ms = fmt(1e3 * m[["predict_val"]], 1),
    bare_predict_val_ms = fmt(1e3 * m[["bare_predict_val"]], 1))
  cat(sprintf("validate %s: train %.3f s  validate %.3f s  overhead/pass %.1f ms\n",
              family, m[["train"]], m[["validate"]], 1e3 * overhead))

  # Peak memory of one training and one prediction in a fresh process.
  mem <- lapply(c(train = "train", predict = "predict"), function(what)
    measure_memory(path, family, what, .libPaths()))
  x_bytes <- nnz * (8 + 4) + (ncol(x) + 1) * 4
  for (what in names(mem)) {
    target <- if (what == "train") 5 * 8 * nrow(x) else 8 * ncol(x)
    extra <- mem[[what]][["extra"]]
    mem_rows[[length(mem_rows) + 1]] <- data.frame(
      shape = shape$name, call = what,
      extra_MiB = fmt(extra / 2^20, 1),
      x_MiB = fmt(x_bytes / 2^20, 1),
      target_MiB = fmt(target / 2^20, 1),
      extra_over_target = fmt(extra / target, 2),
      peak_reset = if (mem[[what]][["reset"]] == 1) "yes" else "no")
    cat(sprintf("memory %-7s extra %.1f MiB  target %.1f MiB\n", what,
                extra / 2^20, target / 2^20))
  }
  rm(prob, x, x_tr, x_val)
  invisible(gc())
}

tables <- lapply(list(train_rows, predict_rows, val_rows, mem_rows),
                 function(rows) do.call(rbind, rows))
git_head <- tryCatch(
  system2("git", c("-C", shQuote(dirname(bench_dir)), "rev-parse", "--short",
                   "HEAD"), stdout = TRUE, stderr = FALSE),
  error = function(e) "unknown")
cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"),
                                     value = TRUE)[1]),
                error = function(e) "unknown")
built <- utils::packageDescription("Velmora")$Built
worst <- function(table, path) max(as.numeric(table$ratio[table$path == path]))
summary_line <- c(
  sprintf("Path a call takes on this machine (Velmora:::kernel_path()): %s; paths timed: %s.",
          auto_path, paste(paths, collapse = ", ")),
  "",
  vapply(paths, function(path) sprintf(
    "Worst ratios on the %s path: training %.2f (target <= 0.40), prediction %.2f against the bare product + link (target <= 1.0).",
    path, worst(tables[[1]], path), worst(tables[[2]], path)), character(1)))
command <- if (quick) "Rscript bench/run.R quick" else "Rscript bench/run.R"

report <- c(
  "# Velmora benchmark results",
  "",
  paste0("Command: `", command, "` (against the package installed in ",
         "`", dirname(find.package("Velmora")), "`)  "),
  paste0("Date: ", format(Sys.time(), "%Y-%m-%d %H:%M %Z", tz = "UTC"),
         "; tree at commit ", git_head[1], "; ", R.version.string, "; ",
         cpu, ", ", parallel::detectCores(), " cores (shared, so medians)."),
  paste0("Velmora built: ", built, "."),
  "", paste0(summary_line, "  "), "",
  paste0("Hyper-parameters alpha = 0.1, beta = 1, l1 = 1, l2 = 1; ", passes,
         " passes; medians of ", reps, " interleaved runs (prediction: ",
         predict_reps, ", after an untimed round). The library's ",
         "times go through `.Call` and include its checks of x, which it ",
         "reads in place; the bare loop ",
         "(bench/bare_loop.cpp) works on the dgCMatrix slots in place, with ",
         "separate z, n, w arrays and two square roots per stored entry. ",
         "Weights and predictions are checked identical() between the two."),
  "",
  paste0("Each path of the core is forced with VELMORA_KERNEL and timed in the ",
         "same interleaved rounds as the bare loop; the validation and memory ",
         "figures use the path a call takes by default (", auto_path, ")."),
  "",
  "## Training (target: ratio <= 0.40)",
  "", md_table(tables[[1]]), "",
  "## Prediction (target: ratio <= 1.0)",
  "",
  "bare = CSC product + inverse link on the slots, in place.",
  "", md_table(tables[[2]]), "",
  "## Training with validation",
  "",
  paste0("A held-out last fifth of the samples as val_x, metric ",
         "`function(p, y) 0`; train = plain training on the other four fifths. ",
         "overhead_per_pass = (validate - train) / passes, medians of twice as ",
         "many runs; for comparison, ",
         "predict_val = one prediction over val_x through the entry point, ",
         "bare_predict_val = the bare product + link ",
         "over val_x in place (what a pass must at least add)."),
  "", md_table(tables[[3]]), "",
  "## Peak memory",
  "",
  paste0("Extra resident memory of one call in a fresh R process (peak ",
         "resident size reset just before the call, read just after; x itself, ",
         "x_MiB, is not counted). Target ",
         "for training: the per-feature state (4 doubles) and the weight vector ",
         "returned (1 double) per feature; for prediction: one double per ",
         "sample. Each call runs in ",
         "its own process with a fixed mmap threshold (128 KiB), so its large ",
         "blocks are counted in full."),
  "", md_table(tables[[4]]), "")

cat("\n", report, sep = "\n")
out <- file.path(bench_dir, if (quick) "results-quick.md" else "results.md")
writeLines(report, out)
cat("written to", out, "\n")
