# The cost of the R interface on 10^6 samples x 4096 features (the first
# shape of bench/generate.R, binomial): velmora() and predict() against the
# entry points they call, side by side in one run, what the difference is
# made of, and the peak resident memory beyond the input of each call in a
# fresh R process.
#
#   Rscript bench/overhead_rapi.R          10^6 samples (a few minutes)
#   Rscript bench/overhead_rapi.R quick    10^5 samples, a smoke run
#   Rscript bench/overhead_rapi.R threads=1   the design built on 1 thread
#                                             (default 2: the machine is shared)
#
# The rows of the defaults are also timed on the package's default count of
# design threads (design_threads() without the option: the machine's cores,
# at most 4).
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).
# With VELMORA_LIB_BEFORE set to another library holding an earlier build,
# the end-to-end calls of that build are timed and measured beside them.
# Results: bench/results-rapi.md (bench/results-rapi-quick.md).

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
threads_arg <- grep("^threads=", args, value = TRUE)
threads <- if (length(threads_arg)) as.integer(sub("^threads=", "", threads_arg[1])) else 2L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/overhead_rapi.R"
bench_dir <- dirname(normalizePath(script))
source(file.path(bench_dir, "generate.R"))
memory_file <- file.path(bench_dir, "memory.R")
source(memory_file)
source(file.path(bench_dir, "report.R"))
suppressPackageStartupMessages(library(Velmora))
vm <- asNamespace("Velmora")
# the threads of the design builder (the core runs on one)
options(velmora.threads = threads)
default_threads <- local({
  old <- options(velmora.threads = NULL)
  on.exit(options(old))
  vm$design_threads()
})

shape <- bench_shapes(quick)[[1]]
prob <- load_problem(shape, file.path(bench_dir, "data"))
problem_file <- file.path(bench_dir, "data",
                          paste0(shape$name, "_seed", shape$seed, ".rds"))
xt <- prob$x
y <- prob$y$binomial
rm(prob)
n <- ncol(xt)
reps <- if (quick) 3L else 7L
params <- list(alpha = 0.5, beta = 1, l1 = 1, l2 = 1)
before_lib <- Sys.getenv("VELMORA_LIB_BEFORE")

# Samples in rows, as users give them: the same data as a dgCMatrix (one
# transpose of the features-in-rows matrix) and as a dgRMatrix (its slots).
x_c <- Matrix::t(xt)
x_r <- new("dgRMatrix", j = xt@i, p = xt@p, x = xt@x, Dim = rev(xt@Dim))
# The features-in-rows design with the intercept row, as velmora() gives it
# to the core.
xt1 <- vm$features_in_rows(x_c, TRUE)

direct <- function(x, passes) {
  vm$native_train(x, y, "binomial", params, passes, FALSE)
}
# velmora() set to do what the entry point does (the learning rate of
# `params`, the columns as given, the samples in the order given), so that
# the difference is the interface; fit_defaults() adds what the defaults do
# on top (scaling, a shuffled order).
fit <- function(x, passes, ...) {
  velmora(x, y, family = "binomial", passes = passes, alpha = params$alpha,
          standardize = FALSE, shuffle = FALSE, ...)
}
fit_defaults <- function(x, passes) {
  velmora(x, y, family = "binomial", passes = passes, alpha = params$alpha)
}
w_of <- function(f) vm$dense_weights(f)

# The results agree bit for bit before their times mean anything.
f_c <- fit(x_c, 1L)
stopifnot(identical(w_of(f_c), direct(xt1, 1L)),
          identical(w_of(fit(x_r, 1L)), direct(xt1, 1L)),
          identical(w_of(fit(x_c, 1L, intercept = FALSE)), direct(xt, 1L)),
          identical(unname(predict(f_c, x_c)),
                    vm$native_predict(xt1, w_of(f_c), "binomial")),
          identical(predict(f_c, x_r), predict(f_c, x_c)))

# Runs each function reps times, interleaved (the order flips every round so
# that drift on a busy machine does not favour one side); the medians.
race <- function(fns) {
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(reps)) {
    order <- if (r %% 2 == 1) seq_along(fns) else rev(seq_along(fns))
    for (k in order) {
      invisible(gc(FALSE))
      t0 <- proc.time()[["elapsed"]]
      fns[[k]]()
      times[r, k] <- proc.time()[["elapsed"]] - t0
    }
  }
  apply(times, 2, stats::median)
}

# ---- end to end ----------------------------------------------------------------

# The median time of velmora() (or predict() of a one-pass fit) of the build
# in `lib`, reps runs in one fresh R process, for comparing builds (two
# builds of one package can't share a process).
time_build <- function(lib, what, passes, intercept = TRUE, defaults = FALSE,
                       threads = get("threads", globalenv())) {
  callr::r(function(path, what, passes, intercept, reps, defaults, threads) {
    options(velmora.threads = threads)
    suppressPackageStartupMessages(library(Velmora))
    prob <- readRDS(path)
    xt <- prob$x
    y <- prob$y$binomial
    rm(prob)
    x <- if (grepl("dgR", what)) {
      new("dgRMatrix", j = xt@i, p = xt@p, x = xt@x, Dim = rev(xt@Dim))
    } else Matrix::t(xt)
    rm(xt)
    # the settings of the rows: those of the entry point, or the defaults
    fit <- function(passes) {
      if (defaults) {
        return(velmora(x, y, family = "binomial", passes = passes,
                       alpha = 0.5))
      }
      velmora(x, y, family = "binomial", passes = passes, alpha = 0.5,
              intercept = intercept, standardize = FALSE, shuffle = FALSE)
    }
    f <- if (grepl("predict", what)) fit(1L)
    run <- function() {
      if (grepl("predict", what)) return(predict(f, x))
      fit(passes)
    }
    stats::median(vapply(seq_len(reps), function(r) {
      invisible(gc(FALSE))
      system.time(run())[["elapsed"]]
    }, double(1)))
  }, args = list(path = problem_file, what = what, passes = passes,
                 intercept = intercept, reps = reps, defaults = defaults,
                 threads = threads),
  libpath = c(lib, .libPaths()))
}
before_time <- function(what, passes, intercept = TRUE, defaults = FALSE,
                        threads = get("threads", globalenv())) {
  if (!nzchar(before_lib)) return("")
  fmt(time_build(before_lib, what, passes, intercept, defaults, threads))
}

cat("timing end to end ...\n")
end_rows <- list()
for (passes in c(1L, 10L)) {
  tm <- race(list(
    core = function() direct(xt1, passes),
    core_no_intercept = function() direct(xt, passes),
    transpose = function() Matrix::t(x_c),
    dgR = function() fit(x_r, passes),
    dgC = function() fit(x_c, passes),
    dgR_no_intercept = function() fit(x_r, passes, intercept = FALSE),
    dgC_no_intercept = function() fit(x_c, passes, intercept = FALSE),
    dgC_defaults = function() fit_defaults(x_c, passes),
    dgC_defaults_auto = function() {
      old <- options(velmora.threads = default_threads)
      on.exit(options(old))
      fit_defaults(x_c, passes)
    }))
  add <- function(what, seconds, base, base_label, before = "") {
    end_rows[[length(end_rows) + 1L]] <<- data.frame(
      passes = passes, call = what, seconds = fmt(seconds),
      against = base_label, ratio = fmt(seconds / base, 2),
      before_seconds = before)
  }
  add("velmora(dgRMatrix)", tm[["dgR"]], tm[["core"]], "entry point",
      before_time("dgR", passes))
  add("velmora(dgCMatrix)", tm[["dgC"]], tm[["core"]] + tm[["transpose"]],
      "entry point + t(x)", before_time("dgC", passes))
  add("velmora(dgRMatrix, intercept = FALSE)", tm[["dgR_no_intercept"]],
      tm[["core_no_intercept"]], "entry point",
      before_time("dgR", passes, FALSE))
  add("velmora(dgCMatrix, intercept = FALSE)", tm[["dgC_no_intercept"]],
      tm[["core_no_intercept"]] + tm[["transpose"]], "entry point + t(x)",
      before_time("dgC", passes, FALSE))
  add(sprintf("velmora(dgCMatrix) with standardize = TRUE, shuffle = TRUE (the defaults), %d threads", threads),
      tm[["dgC_defaults"]], tm[["core"]] + tm[["transpose"]],
      "entry point + t(x)", before_time("dgC", passes, defaults = TRUE))
  add(sprintf("velmora(dgCMatrix), the defaults, %d threads (the package's default count here)",
              default_threads),
      tm[["dgC_defaults_auto"]], tm[["core"]] + tm[["transpose"]],
      "entry point + t(x)",
      before_time("dgC", passes, defaults = TRUE, threads = default_threads))
  end_rows[[length(end_rows) + 1L]] <- data.frame(
    passes = passes, call = "entry point (design with intercept row)",
    seconds = fmt(tm[["core"]]), against = "", ratio = "",
    before_seconds = "")
  end_rows[[length(end_rows) + 1L]] <- data.frame(
    passes = passes, call = "Matrix::t(x)", seconds = fmt(tm[["transpose"]]),
    against = "", ratio = "", before_seconds = "")
}

# glmnet's predict() on the same matrix, of a one-lambda fit on a part of
# the data (its cost follows the new data, not the fit).
has_glmnet <- requireNamespace("glmnet", quietly = TRUE)
gfit <- if (has_glmnet) {
  glmnet::glmnet(x_c[1:20000, ], y[1:20000], family = "binomial",
                 lambda = 0.001)
}
tp <- race(c(list(
  core = function() vm$native_predict(xt1, w_of(f_c), "binomial"),
  transpose = function() Matrix::t(x_c),
  dgR = function() predict(f_c, x_r),
  dgC = function() predict(f_c, x_c)),
  if (has_glmnet) list(glmnet = function() {
    predict(gfit, newx = x_c, type = "response")
  })))
end_rows[[length(end_rows) + 1L]] <- data.frame(
  passes = "", call = c("predict(dgRMatrix)", "predict(dgCMatrix)",
                        "entry point (prediction)"),
  seconds = fmt(c(tp[["dgR"]], tp[["dgC"]], tp[["core"]])),
  against = c("entry point", "entry point + t(x)", ""),
  ratio = c(fmt(tp[["dgR"]] / tp[["core"]], 2),
            fmt(tp[["dgC"]] / (tp[["core"]] + tp[["transpose"]]), 2), ""),
  before_seconds = c(before_time("predict_dgR", 1L),
                     before_time("predict_dgC", 1L), ""))
if (has_glmnet) {
  end_rows[[length(end_rows) + 1L]] <- data.frame(
    passes = "", call = "glmnet's predict(type = \"response\") on the dgCMatrix",
    seconds = fmt(tp[["glmnet"]]), against = "ratio: predict(dgCMatrix) over it",
    ratio = fmt(tp[["dgC"]] / tp[["glmnet"]], 2), before_seconds = "")
}
end_tab <- do.call(rbind, end_rows)

# ---- what velmora() adds, step by step ----------------------------------------------

cat("timing the steps ...\n")
design <- list(xt = xt1, intercept = TRUE, names = NULL, nfeatures = ncol(x_c))
metric <- vm$resolve_metric("auto", "binomial")
p_train <- runif(n)
steps <- race(list(
  transpose = function() Matrix::t(x_c),
  design_dgC = function() vm$features_in_rows(x_c, TRUE),
  design_dgR = function() vm$features_in_rows(x_r, TRUE),
  valid = function() vm$check_design_matrix(x_c, "x", NULL),
  finite = function() vm$check_finite_entries(xt1, "x", design, NULL),
  response = function() vm$check_response(y, "binomial", n),
  empty = function() vm$leave_out_empty(design),
  metric = function() metric$fun(p_train, y),
  core_1 = function() direct(xt1, 1L),
  validate_1 = function() vm$native_validate(xt1, y, "binomial", params, 1L,
                                             xt1[, 0], double(),
                                             function(p, y) 0, FALSE)))
step_tab <- data.frame(
  step = c("transpose of the dgCMatrix (Matrix::t)",
           "design from a dgCMatrix (the compiled builder: transpose and intercept row) beyond Matrix::t",
           "design from a dgRMatrix (the compiled builder: the intercept row added to its slots)",
           "checks: validity of x (validObject)",
           "checks: values finite (max() and min())",
           "checks: the response",
           "checks: count of features without entries",
           "metric: deviance of the training predictions, per pass when asked",
           "core: one training pass through the entry point",
           "core: one pass through the validation entry point instead (when a metric is asked)"),
  seconds = fmt(c(steps[["transpose"]],
                  steps[["design_dgC"]] - steps[["transpose"]],
                  steps[["design_dgR"]], steps[["valid"]], steps[["finite"]],
                  steps[["response"]], steps[["empty"]], steps[["metric"]],
                  steps[["core_1"]], steps[["validate_1"]])))

# ---- memory --------------------------------------------------------------------

# Peak resident memory (bytes) of one call beyond what the process held just
# before it, in a fresh R process with `lib` first on the library path
# (bench/memory.R).
measure <- function(what, lib) {
  callr::r(function(path, what, params, memory_file, threads) {
    source(memory_file)
    options(velmora.threads = threads)
    suppressPackageStartupMessages(library(Velmora))
    prob <- readRDS(path)
    xt <- prob$x
    y <- prob$y$binomial
    rm(prob)
    x <- if (grepl("dgR", what)) {
      new("dgRMatrix", j = xt@i, p = xt@p, x = xt@x, Dim = rev(xt@Dim))
    } else Matrix::t(xt)
    rm(xt)
    as_core <- function(...) {
      velmora(..., family = "binomial", passes = 1, alpha = params$alpha,
              standardize = FALSE, shuffle = FALSE)
    }
    small <- as_core(x[1:1000, ], y[1:1000])
    f <- if (grepl("predict", what)) as_core(x, y)
    x_bytes <- as.numeric(object.size(x))
    m <- measure_peak(function() switch(what,
      velmora_dgC = , velmora_dgR = as_core(x, y),
      velmora_dgC_no_intercept = , velmora_dgR_no_intercept =
        as_core(x, y, intercept = FALSE),
      velmora_dgC_defaults = velmora(x, y, family = "binomial", passes = 1,
                                     alpha = params$alpha),
      predict_dgC = , predict_dgR = predict(f, x),
      # what the ratios are taken against: the transpose, then the core
      baseline_dgC = {
        xt <- Matrix::t(x)
        Velmora:::native_train(xt, y, "binomial", params, 1L, FALSE)
      },
      cv_dgC = cv_velmora(x, y, family = "binomial", passes = 1,
                          alpha = params$alpha, l1 = 1, nfolds = 3),
      # the path of l1 values, whose top is found on the whole data first
      cvpath_dgC = suppressMessages(cv_velmora(
        x, y, family = "binomial", passes = 1, alpha = 0.1, nl1 = 3,
        nfolds = 5))))
    c(extra = m$extra, x_bytes = x_bytes, seconds = m$seconds)
  }, args = list(path = problem_file, what = what, params = params,
                 memory_file = memory_file, threads = threads),
  libpath = c(lib, .libPaths()), env = measure_env())
}

cat("measuring memory ...\n")
calls <- c("baseline_dgC", "velmora_dgC", "velmora_dgR", "velmora_dgC_no_intercept",
           "velmora_dgR_no_intercept", "velmora_dgC_defaults", "predict_dgC",
           "predict_dgR", "cv_dgC", "cvpath_dgC")
libs <- c(now = dirname(find.package("Velmora")))
if (nzchar(before_lib)) libs <- c(libs, before = before_lib)
mem_rows <- list()
for (what in calls) {
  for (which_lib in names(libs)) {
    m <- measure(what, libs[[which_lib]])
    mem_rows[[length(mem_rows) + 1L]] <- data.frame(
      call = sub("_", "(", sub("_defaults", ", the defaults",
                               sub("_no_intercept", ", intercept = FALSE",
                                   what))),
      build = which_lib, seconds = fmt(m[["seconds"]]),
      extra_MiB = fmt(m[["extra"]] / 2^20, 1),
      x_MiB = fmt(m[["x_bytes"]] / 2^20, 1),
      extra_over_x = fmt(m[["extra"]] / m[["x_bytes"]], 2))
  }
}
mem_tab <- do.call(rbind, mem_rows)
mem_tab$call <- paste0(mem_tab$call, ")")
mem_tab$call <- sub("\\(dgC", "(dgCMatrix", sub("\\(dgR", "(dgRMatrix", mem_tab$call))
mem_tab$call <- sub("^baseline\\(dgCMatrix\\)$",
                    "Matrix::t(x), then the training entry point", mem_tab$call)
mem_tab$call <- sub("^cv\\(dgCMatrix\\)$", "cv_velmora(dgCMatrix, l1 = 1, 3 folds)",
                    mem_tab$call)
mem_tab$call <- sub("^cvpath\\(dgCMatrix\\)$",
                    "cv_velmora(dgCMatrix, a path of 3 l1 values, 5 folds)",
                    mem_tab$call)
# the defaults' peak beyond that of the transpose and the core
over_base <- vapply(names(libs), function(b) {
  at <- function(pattern) {
    as.numeric(mem_tab$extra_MiB[mem_tab$build == b &
                                   grepl(pattern, mem_tab$call, fixed = TRUE)])
  }
  (at("the defaults") - at("entry point")) / as.numeric(mem_tab$x_MiB[1L])
}, double(1))
# the cross-validation's peak beyond that of one fit with the defaults
beyond_fit <- vapply(names(libs), function(b) {
  at <- function(pattern) {
    as.numeric(mem_tab$extra_MiB[mem_tab$build == b &
                                   grepl(pattern, mem_tab$call, fixed = TRUE)])
  }
  (at("path of 3") - at("the defaults")) / as.numeric(mem_tab$x_MiB[1L])
}, double(1))

# ---- ways to add the intercept ------------------------------------------------

# The features-in-rows design with the intercept row, made from samples in
# rows in other ways than velmora()'s, each returning exactly its design:
# the time and the peak memory beyond x of each, in a fresh R process.
interleave <- function(xt) {
  p <- xt@p
  n <- length(p) - 1L
  pos <- sequence(diff(p), from = p[-(n + 1L)] + seq_len(n) + 1L)
  i <- integer(length(xt@i) + n)
  i[pos] <- xt@i + 1L
  x <- rep.int(1, length(i))
  x[pos] <- xt@x
  m <- new("dgCMatrix")
  m@Dim <- xt@Dim + c(1L, 0L)
  m@p <- p + 0:n
  m@i <- i
  m@x <- x
  m
}
ways <- list(
  "dgCMatrix: the compiled builder, transpose and row in one copy (velmora())" =
    list(from = "dgC", fun = function(x) Velmora:::features_in_rows(x, TRUE)),
  "dgCMatrix: Matrix::t(), then rbind2() of the row" =
    list(from = "dgC", fun = function(x) {
      xt <- Matrix::t(x)
      xt@Dimnames <- list(NULL, NULL)
      n <- ncol(xt)
      methods::rbind2(new("dgCMatrix", i = integer(n), p = 0:n,
                          x = rep(1, n), Dim = c(1L, n)), xt)
    }),
  "dgCMatrix: Matrix::t(), then the row interleaved in R" =
    list(from = "dgC", fun = function(x) {
      xt <- Matrix::t(x)
      xt@Dimnames <- list(NULL, NULL)
      interleave(xt)
    }),
  "dgCMatrix: a counting-sort transpose in R with the row, from the slots" =
    list(from = "dgC", fun = function(x) {
      n <- x@Dim[1L]
      cnt <- tabulate(x@i + 1L, n)
      np <- c(0L, cumsum(cnt + 1L))
      o <- order(x@i, method = "radix")
      i <- integer(length(o) + n)
      v <- numeric(length(o) + n)
      v[np[-(n + 1L)] + 1L] <- 1
      pos <- sequence(cnt, from = np[-(n + 1L)] + 2L)
      i[pos] <- findInterval(o - 1L, x@p)
      v[pos] <- x@x[o]
      m <- new("dgCMatrix")
      m@Dim <- c(x@Dim[2L] + 1L, n)
      m@p <- np
      m@i <- i
      m@x <- v
      m
    }),
  "dgRMatrix: the compiled builder, the row added to its slots (velmora())" =
    list(from = "dgR", fun = function(x) Velmora:::features_in_rows(x, TRUE)),
  "dgRMatrix: the row interleaved in R into the slots" =
    list(from = "dgR", fun = function(x) {
      interleave(Velmora:::features_in_rows(x, FALSE))
    }))
for (k in seq_along(ways)) {
  environment(ways[[k]]$fun) <- globalenv()
  if (grepl("interleaved", names(ways)[k])) {
    ways[[k]]$helper <- interleave
    environment(ways[[k]]$helper) <- globalenv()
  }
}
cat("measuring the ways to add the intercept ...\n")
way_rows <- lapply(names(ways), function(nm) {
  w <- ways[[nm]]
  m <- callr::r(function(path, from, fun, helper, memory_file) {
    source(memory_file)
    suppressPackageStartupMessages(library(Velmora))
    if (!is.null(helper)) assign("interleave", helper, envir = globalenv())
    xt <- readRDS(path)$x
    x <- if (from == "dgR") {
      new("dgRMatrix", j = xt@i, p = xt@p, x = xt@x, Dim = rev(xt@Dim))
    } else Matrix::t(xt)
    rm(xt)
    expected <- Velmora:::features_in_rows(x, TRUE)
    same <- identical(fun(x), expected)
    rm(expected)
    m <- measure_peak(function() fun(x))
    c(extra = m$extra, x_bytes = as.numeric(object.size(x)),
      seconds = m$seconds, same = same)
  }, args = list(path = problem_file, from = w$from, fun = w$fun,
                 helper = w$helper, memory_file = memory_file),
  env = measure_env())
  data.frame(way = nm, seconds = fmt(m[["seconds"]]),
             extra_MiB = fmt(m[["extra"]] / 2^20, 1),
             extra_over_x = fmt(m[["extra"]] / m[["x_bytes"]], 2),
             same_design = if (m[["same"]] == 1) "yes" else "no")
})
way_tab <- do.call(rbind, way_rows)

report <- c(
  "# Velmora: the cost of the R interface", "",
  sprintf("Command: `VELMORA_LIB_BEFORE=<earlier build> Rscript bench/overhead_rapi.R%s%s`  ",
          if (quick) " quick" else "",
          if (threads != 2L) sprintf(" threads=%d", threads) else ""),
  paste0("Date: ", format(Sys.time(), "%Y-%m-%d %H:%M %Z", tz = "UTC"), "; ",
         R.version.string, "; Matrix ", packageVersion("Matrix"), "; ",
         parallel::detectCores(), " cores (shared, so medians); the design ",
         "builder on ", threads, ngettext(threads, " thread", " threads"),
         " (options(velmora.threads)) unless a row says otherwise, the core on one."),
  "",
  sprintf(paste0("Problem: %s samples x %d features, %d stored values each ",
                 "(bench/generate.R), binomial, alpha = 0.5, beta = 1, l1 = 1, ",
                 "l2 = 1; medians of %d interleaved runs. The entry point gets ",
                 "the features-in-rows design that velmora() builds (with the ",
                 "intercept row unless said otherwise); velmora() gets samples in ",
                 "rows. Weights and predictions are checked identical first."),
          format(n, big.mark = ","), ncol(x_c), shape$k, reps),
  "", "## End to end (targets: dgRMatrix ratio <= 1.3; dgCMatrix ratio <= 1.25)", "",
  "before_seconds: the same call of the build in VELMORA_LIB_BEFORE (median of as many runs in one fresh R process), when given.",
  "",
  md_table(end_tab), "",
  "## What velmora() adds, step by step (seconds)", "",
  "Without validation data, verbose or a metric named by the caller, no metric is computed and the core trains through the plain training entry point; the last two rows show what asking for a metric adds.",
  "", md_table(step_tab), "",
  "## Peak memory beyond the input (targets: dgCMatrix <= 1.5 x, dgRMatrix <= 0.5 x)", "",
  "One call (one pass, or one prediction by a one-pass fit) in a fresh R process, the peak resident size reset just before the call and read just after it, large blocks always mapped afresh (MALLOC_MMAP_THRESHOLD_ = 131072).",
  "", md_table(mem_tab), "",
  paste0("One fit with the defaults, beyond Matrix::t(x) and the entry point: ",
         paste(sprintf("%.2f x (%s)", over_base, names(over_base)),
               collapse = ", "), " (target: at most 0.5 x)."), "",
  paste0("The cross-validation along the path, beyond one fit with the defaults: ",
         paste(sprintf("%.2f x (%s)", beyond_fit, names(beyond_fit)),
               collapse = ", "),
         " (target: at most 2 x)."), "",
  "## Ways to add the intercept row (one call each, as above)", "",
  "Each makes exactly the design velmora() makes (same_design); velmora() uses the first way for a dgCMatrix and the fifth for a dgRMatrix.",
  "", md_table(way_tab), "")
out <- file.path(bench_dir, if (quick) "results-rapi-quick.md" else "results-rapi.md")
writeLines(report, out)
cat(report, sep = "\n")
