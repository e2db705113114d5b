# Hashed designs: the hash functions compared on many unique keys, and on
# 10^6 generated event rows (six categorical columns and two interactions)
# the hashed design against Matrix::sparse.model.matrix() on the same
# formula, and the whole fit (data frame to weights, 3 passes) through
# velmora() and through the core's entry points, with glmnet where it can
# take the design (in the quick mode: its path takes minutes already at
# 10^5 rows). Each measurement runs in a
# fresh R process that reads the same data: time of the first call in that
# process, median of the calls after it, and peak resident memory beyond
# what the process held before the call.
#
# A second part measures the design and the whole fit on click-like data
# of 10^6 rows with 8 categorical columns of 10 to 10^6 levels, a numeric
# column and two interactions, against another installed build of Velmora
# when given one (`--before=LIB`, e.g. the build of the previous commit).
#
#   Rscript bench/hash.R          10^6 rows, writes bench/results-hash.md
#   Rscript bench/hash.R quick    10^5 rows, writes bench/results-hash-quick.md
#   Rscript bench/hash.R ctr [--before=LIB]
#                                 the click-like part alone, 10^6 rows,
#                                 writes bench/results-hash-ctr.md
#   Rscript bench/hash.R ctr-large
#                                 velmora() on 10^7 click-like rows, 1 and 3
#                                 passes (about 6 GB at its peak), writes
#                                 bench/results-hash-ctr-large.md
#   Rscript bench/hash.R bits30   predict() on 10 rows and coef() of a fit
#                                 with 2^30 buckets on 2,000 rows, writes
#                                 bench/results-hash-bits30.md
#   Rscript bench/hash.R profile [--before=LIB]
#                                 where a default fit on the click-like data
#                                 (10^6 rows) spends its time, step by step,
#                                 writes bench/results-hash-profile.md
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
ctr_only <- "ctr" %in% args
large_only <- "ctr-large" %in% args
bits30_only <- "bits30" %in% args
profile_only <- "profile" %in% args
before_lib <- sub("^--before=", "", grep("^--before=", args, value = TRUE)[1])
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (is.na(script)) script <- "bench/hash.R"
bench_dir <- dirname(normalizePath(script))
memory_file <- file.path(bench_dir, "memory.R")
source(memory_file)
out_file <- file.path(bench_dir, if (ctr_only) "results-hash-ctr.md"
                      else if (large_only) "results-hash-ctr-large.md"
                      else if (bits30_only) "results-hash-bits30.md"
                      else if (profile_only) "results-hash-profile.md"
                      else if (quick) "results-hash-quick.md" else "results-hash.md")

n_train <- if (quick) 1e5 else 1e6
n_test <- n_train / 10
bits <- 22L
passes <- 3L
params <- list(alpha = 0.05, beta = 1, l1 = 1, l2 = 1)
formulas <- list(
  full = click ~ site + app + device + hour + pos + conn + site:app +
    device:hour,
  main = click ~ site + app + device + hour + pos + conn)
# Each child process caps its address space, so that a design that does not
# fit fails there instead of taking the machine's memory.
memory_cap <- 12 * 2^30
lines <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}

# ---- 1. the hash: digest2int against MurmurHash3 in vectorised R -------------

# MurmurHash3_x86_32 of the UTF-8 bytes of each key, vectorised over the keys
# (32-bit arithmetic in doubles, exact below 2^53): the other candidate.
u32 <- 4294967296
mul32 <- function(a, c) {
  lo <- c %% 65536
  hi <- (c - lo) / 65536
  (a * lo + ((a * hi) %% 65536) * 65536) %% u32
}
xor32 <- function(a, b) {
  ah <- a %/% 65536
  bh <- b %/% 65536
  bitwXor(as.integer(ah), as.integer(bh)) * 65536 +
    bitwXor(as.integer(a - ah * 65536), as.integer(b - bh * 65536))
}
rotl32 <- function(x, r) (x * 2^r) %% u32 + x %/% 2^(32 - r)
murmur3_r <- function(keys, seed = 0) {
  raw <- lapply(enc2utf8(keys), charToRaw)
  len <- lengths(raw)
  bytes <- as.double(unlist(raw, use.names = FALSE))
  start <- c(0, cumsum(len))[seq_along(len)]
  h <- rep(seed, length(keys))
  c1 <- 0xcc9e2d51
  c2 <- 0x1b873593
  nblocks <- len %/% 4
  for (b in seq_len(max(c(nblocks, 0)))) {
    on <- which(nblocks >= b)
    at <- start[on] + (b - 1) * 4
    k <- bytes[at + 1] + bytes[at + 2] * 256 + bytes[at + 3] * 65536 +
      bytes[at + 4] * 16777216
    k <- mul32(rotl32(mul32(k, c1), 15), c2)
    hh <- rotl32(xor32(h[on], k), 13)
    h[on] <- (mul32(hh, 5) + 0xe6546b64) %% u32
  }
  tail <- len %% 4
  on <- which(tail > 0)
  if (length(on)) {
    at <- start[on] + nblocks[on] * 4
    k <- bytes[at + 1]
    k <- k + ifelse(tail[on] >= 2, bytes[at + 2] * 256, 0)
    k <- k + ifelse(tail[on] >= 3, bytes[at + 3] * 65536, 0)
    h[on] <- xor32(h[on], mul32(rotl32(mul32(k, c1), 15), c2))
  }
  h <- xor32(h, len)
  h <- mul32(xor32(h, h %/% 65536), 0x85ebca6b)
  h <- mul32(xor32(h, h %/% 8192), 0xc2b2ae35)
  xor32(h, h %/% 65536)
}
# Published values of MurmurHash3_x86_32.
stopifnot(murmur3_r(c("", "hello", "The quick brown fox jumps over the lazy dog")) ==
            c(0, 0x248bfa47, 0x2e4ff723), murmur3_r("", 1) == 0x514e28b7)

median_time <- function(f, reps = 5L) {
  stats::median(vapply(seq_len(reps), function(r) {
    invisible(gc(FALSE))
    system.time(f())[["elapsed"]]
  }, 0))
}

# ---- the click-like data against another build --------------------------------

# Click-like data: 8 categorical columns whose declared levels run from 10
# to 10^6, each drawn with a long tail (the level of rank r has probability
# falling as r grows, so that c8 holds a few hundred thousand of its 10^6
# levels), a numeric column u and a response from a few of them.
make_ctr <- function(n, seed = 1) {
  set.seed(seed)
  sizes <- c(10, 30, 100, 1000, 1e4, 1e5, 3e5, 1e6)
  df <- as.data.frame(lapply(stats::setNames(seq_along(sizes),
                                             paste0("c", seq_along(sizes))),
                             function(j) {
    k <- sizes[j]
    lv <- sprintf("c%d_%d", j, seq_len(k))
    factor(lv[pmin(k, ceiling(k^stats::runif(n)^1.5))], levels = lv)
  }))
  df$u <- stats::rexp(n)
  eta <- -1.5 + 0.3 * sin(as.integer(df$c1)) + 0.3 * cos(as.integer(df$c4)) +
    0.2 * df$u - 0.1 * df$u^2
  df$y <- as.numeric(stats::runif(n) < stats::plogis(eta))
  df
}
ctr_formula <- y ~ c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8 + u + c3:c4 + c5:c7
ctr_formula_cat <- y ~ c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8 + c3:c4 + c5:c7

# One task on the click-like data in a fresh R process under `lib`: the
# median of 3 calls after a first one (1 call for the fits) and the peak
# resident memory of the first call beyond what the process held before it.
ctr_child <- function(task, lib, data_file, threads = 2L) {
  callr::r(function(task, data_file, memory_file, ctr_formula,
                    ctr_formula_cat, threads) {
    # NA: the package's default count (design_threads() without the option)
    if (!is.na(threads)) options(velmora.threads = threads)
    source(memory_file)
    suppressPackageStartupMessages(loadNamespace("Velmora"))
    ns <- asNamespace("Velmora")
    d <- readRDS(data_file)
    params <- list(alpha = 0.1, beta = 1, l1 = 1, l2 = 1)
    spec <- ns$hash_spec(ctr_formula, d, 22, 0)
    spec_cat <- ns$hash_spec(ctr_formula_cat, d, 22, 0)
    core_xt <- if (task == "core") ns$hashed_design(spec, d)$xt
    fit <- function(...) {
      Velmora::velmora(ctr_formula, data = d, family = "binomial",
                       hash_bits = 22, passes = 1, ...)
    }
    tasks <- list(
      design = function() ns$hashed_design(spec, d)$xt,
      design_cat = function() ns$hashed_design(spec_cat, d)$xt,
      keys = function() ns$hashed_design(spec, d, keys = TRUE)$stats,
      core = function() {
        ns$native_train(core_xt, d$y, "binomial", params, 1L, FALSE)
      },
      unscaled = function() fit(standardize = FALSE, shuffle = FALSE),
      defaults = function() fit())
    f <- tasks[[task]]
    m <- measure_peak(f)
    reps <- if (task %in% c("unscaled", "defaults")) 0L else 3L
    times <- vapply(seq_len(reps), function(r) {
      invisible(gc(FALSE))
      system.time(f())[["elapsed"]]
    }, 0)
    list(first = m$seconds, median = if (reps) stats::median(times) else NA,
         median_all = stats::median(c(m$seconds, times)),
         peak = m$extra,
         value = if (task == "design") {
           list(i = m$value@i, p = m$value@p, x = m$value@x)
         } else if (task == "keys") m$value)
  }, list(task, data_file, memory_file, ctr_formula, ctr_formula_cat,
          threads),
  libpath = c(lib, .libPaths()), env = measure_env())
}

# The package's default count of design threads on this machine.
default_threads <- function(lib = .libPaths()[1L]) {
  callr::r(function() Velmora:::design_threads(),
           libpath = c(lib, .libPaths()))
}

ctr_part <- function() {
  n <- 1e6
  data_file <- tempfile("ctr", fileext = ".rds")
  on.exit(unlink(data_file), add = TRUE)
  d <- make_ctr(n)
  saveRDS(d, data_file)
  say("## Click-like data: %s rows, 8 categorical columns, a numeric one, two interactions",
      format(n, big.mark = ",", scientific = FALSE))
  say("")
  say("`%s`, `hash_bits = 22`. Declared levels of c1 to c8: 10, 30, 100, 1,000, 10^4, 10^5, 3 x 10^5, 10^6; levels that occur: %s. The data frame is %.0f MB.",
      paste(deparse(ctr_formula, width.cutoff = 200L), collapse = ""),
      paste(vapply(d[paste0("c", 1:8)], function(v) {
        format(length(unique(v)), big.mark = ",")
      }, ""), collapse = ", "),
      as.numeric(utils::object.size(d)) / 2^20)
  say("")
  df_bytes <- as.numeric(utils::object.size(d))
  rm(d)
  invisible(gc())
  # The design builders use threads (design_threads()): each build is
  # measured on 2 and on the package's default count on this machine.
  auto <- default_threads()
  builds <- list(
    before = if (!is.na(before_lib)) list(lib = before_lib, threads = 2L),
    before_auto = if (!is.na(before_lib)) list(lib = before_lib, threads = NA),
    after = list(lib = .libPaths()[1L], threads = 2L),
    after_auto = list(lib = .libPaths()[1L], threads = NA))
  builds <- builds[!vapply(builds, is.null, NA)]
  labels <- c(
    design = "the hashed design",
    design_cat = "the hashed design, without the numeric column",
    keys = "the hashed design with the training keys counted (for `print()`)",
    core = "one core pass on that design (the training entry point)",
    unscaled = "`velmora()`, 1 pass, `standardize = FALSE, shuffle = FALSE`",
    defaults = "`velmora()`, 1 pass, defaults")
  # A fit is timed by its first call in a fresh process (its first full
  # collection of R's heap is part of it), so each fit runs in
  # `fit_runs` processes, the builds interleaved round by round (the order
  # flipping), and the median process counts.
  fit_runs <- 3L
  tasks <- stats::setNames(names(labels), names(labels))
  runs <- lapply(builds, function(b) lapply(tasks, function(task) list()))
  for (task in tasks) {
    reps <- if (task %in% c("unscaled", "defaults")) fit_runs else 1L
    for (r in seq_len(reps)) {
      order <- if (r %% 2L == 1L) names(builds) else rev(names(builds))
      for (b in order) {
        runs[[b]][[task]][[r]] <- ctr_child(task, builds[[b]]$lib,
                                            data_file, builds[[b]]$threads)
        cat(task, "done under", builds[[b]]$lib, "on", builds[[b]]$threads,
            "threads\n")
      }
    }
  }
  median_run <- function(rs) {
    if (length(rs) == 1L) return(rs[[1L]])
    first <- vapply(rs, `[[`, 0, "first")
    out <- rs[[order(first)[(length(rs) + 1L) %/% 2L]]]
    out$peak <- stats::median(vapply(rs, `[[`, 0, "peak"))
    out
  }
  res <- lapply(runs, function(b) lapply(b, median_run))
  same <- function(a, b, what) identical(res[[a]][[what]]$value, res[[b]][[what]]$value)
  auto_head <- sprintf("%d threads (default)", auto)
  heads <- c(before = "before, 2 threads",
             before_auto = paste0("before, ", auto_head),
             after = "after, 2 threads",
             after_auto = paste0("after, ", auto_head))[names(builds)]
  say("Each figure from a fresh R process: seconds of the first call (the median of the 3 calls after it in brackets) and the peak resident memory of the first call beyond the process's before it; each `velmora()` row is the median of %d such processes, the builds interleaved.%s After: this build. Each with its design builders on 2 threads (`options(velmora.threads = 2)`) and on the package's default count here, %d (`design_threads()` without the option); the core trains on one thread. The designs of the builds are identical: %s; so are the training keys' figures: %s.",
      fit_runs,
      if ("before" %in% names(builds)) sprintf(" Before: the build in `%s`.", basename(before_lib)) else "",
      auto,
      all(vapply(names(builds)[-1L], function(b) same(names(builds)[1L], b, "design"), NA)),
      all(vapply(names(builds)[-1L], function(b) same(names(builds)[1L], b, "keys"), NA)))
  say("")
  say("| step | %s | %s |", paste(paste(heads, "(s)"), collapse = " | "),
      paste(paste(heads, "peak (MB)"), collapse = " | "))
  say("|---|%s", strrep("---|", 2L * length(builds)))
  fmt <- function(r) {
    if (is.na(r$median)) sprintf("%.2f", r$first)
    else sprintf("%.2f (%.2f)", r$first, r$median)
  }
  for (task in names(labels)) {
    cells <- vapply(res, function(b) fmt(b[[task]]), "")
    peaks <- vapply(res, function(b) sprintf("%.0f", b[[task]]$peak / 2^20), "")
    say("| %s | %s | %s |", labels[[task]], paste(cells, collapse = " | "),
        paste(peaks, collapse = " | "))
  }
  say("")
  for (b in names(res)) {
    r <- res[[b]]
    # The process that holds only the data frame, the design and the
    # core's state: the data frame, the design's slots and the peak of a
    # core pass on it.
    held <- df_bytes + 4 * (length(r$design$value$i) + length(r$design$value$p)) +
      8 * length(r$design$value$x) + r$core$peak
    # (the core pass: the median of its 4 calls, which allocate nothing
    # large, so that one slow call on a shared machine does not set it)
    say("%s: defaults / one core pass %.1f; defaults / unscaled in given order %.2f; the process of the defaults at its peak / a process holding the data frame, the design and the core's state %.2f.",
        heads[[b]], r$defaults$first / r$core$median_all,
        r$defaults$first / r$unscaled$first,
        (df_bytes + r$defaults$peak) / held)
  }
  say("")
  st <- res$after$keys$value
  say("Training keys: %s in %s buckets used (%.1f%% of 2^22); %s keys share their bucket with another.",
      format(st$keys, big.mark = ","), format(st$buckets_used, big.mark = ","),
      100 * st$share_used, format(st$colliding_keys, big.mark = ","))
  say("")
}

if (ctr_only) {
  say("# Hashed designs: click-like data")
  say("")
  say("`Rscript bench/hash.R ctr%s` on %s, R %s, %s.",
      if (is.na(before_lib)) "" else " --before=LIB", Sys.info()[["nodename"]],
      getRversion(), format(Sys.Date()))
  say("")
  ctr_part()
  writeLines(lines, out_file)
  cat("written to", out_file, "\n")
  quit(save = "no")
}

# ---- the click-like data at 10^7 rows ----------------------------------------

# velmora() from the data frame to a fitted model on 10^7 rows of the
# click-like data, with its defaults and unscaled in the given order, 1 and
# 3 passes: seconds of one call in a fresh R process and its peak resident
# memory beyond the process's with the data frame read; the held-out log
# loss on 10^6 rows drawn alike.
large_child <- function(task, passes, data_file, test_file) {
  callr::r(function(task, passes, data_file, test_file, memory_file,
                    ctr_formula) {
    options(velmora.threads = 2L)
    source(memory_file)
    suppressPackageStartupMessages(loadNamespace("Velmora"))
    d <- readRDS(data_file)
    args <- if (task == "unscaled") list(standardize = FALSE, shuffle = FALSE)
    m <- measure_peak(function() {
      do.call(Velmora::velmora, c(list(ctr_formula, data = d,
                                       family = "binomial", hash_bits = 22,
                                       passes = passes), args))
    })
    rm(d)
    test <- readRDS(test_file)
    p <- stats::predict(m$value, test)
    loss <- -mean(test$y * log(p) + (1 - test$y) * log(1 - p))
    list(seconds = m$seconds, peak = m$extra, logloss = loss)
  }, list(task, passes, data_file, test_file, memory_file, ctr_formula),
  libpath = .libPaths(), env = measure_env())
}

large_part <- function(n = 1e7) {
  data_file <- tempfile("ctr7", fileext = ".rds")
  test_file <- tempfile("ctr7test", fileext = ".rds")
  on.exit(unlink(c(data_file, test_file)), add = TRUE)
  d <- make_ctr(n + 1e6)
  saveRDS(d[seq_len(n), ], data_file, compress = FALSE)
  saveRDS(d[n + seq_len(1e6), ], test_file, compress = FALSE)
  df_mb <- as.numeric(utils::object.size(d[seq_len(n), ])) / 2^20
  rm(d)
  invisible(gc())
  say("## Click-like data: %s rows", format(n, big.mark = ",",
                                           scientific = FALSE))
  say("")
  say("The formula, the columns and their draws as above, %s training rows (the data frame is %.0f MB) and 10^6 held-out rows drawn alike. Each figure from one call in a fresh R process (the design builders on 2 threads, the core on one): seconds from the data frame to a fitted model, the peak resident memory beyond the process's with the data frame read, and the held-out log loss.",
      format(n, big.mark = ",", scientific = FALSE), df_mb)
  say("")
  say("| `velmora()` | passes | s | peak (MB) | held-out log loss |")
  say("|---|---|---|---|---|")
  for (passes in c(1L, 3L)) {
    for (task in c("defaults", "unscaled")) {
      r <- large_child(task, passes, data_file, test_file)
      cat(task, passes, "done\n")
      say("| %s | %d | %.1f | %.0f | %.4f |",
          if (task == "defaults") "defaults" else
            "`standardize = FALSE, shuffle = FALSE`",
          passes, r$seconds, r$peak / 2^20, r$logloss)
    }
  }
  say("")
}

# ---- where a default fit spends its time ---------------------------------------

# The steps of velmora() on the click-like data, timed in a fresh R process
# by a trace on each function that starts a step: the seconds from its start
# to the next step's and the part of them that R's garbage collector took
# (gc.time()).
profile_steps <- c("hash_spec", "hash_frame", "hash_variables", "hash_build",
                   "hash_stats", "velmora_fit", "fit_response",
                   "leave_out_empty", "with_seed", "hashed_core", "train_core",
                   "fitted_weights", "unscale_weights", "sparse_weights",
                   "null_deviances", "new_velmora")
profile_child <- function(data_file, threads, lib = .libPaths()[1L]) {
  callr::r(function(data_file, ctr_formula, steps, threads) {
    if (!is.na(threads)) options(velmora.threads = threads)
    suppressPackageStartupMessages(loadNamespace("Velmora"))
    ns <- asNamespace("Velmora")
    d <- readRDS(data_file)
    marks <- new.env()
    marks$at <- list()
    mark <- function(step) {
      marks$at[[length(marks$at) + 1L]] <-
        list(step = step, t = proc.time()[["elapsed"]], gc = gc.time()[3L])
    }
    # (steps that a build lacks are left out)
    for (step in intersect(steps, ls(ns, all.names = TRUE))) {
      suppressMessages(trace(step, where = ns, print = FALSE,
                             tracer = bquote(.(mark)(.(step)))))
    }
    invisible(gc())
    mark("start")
    fit <- Velmora::velmora(ctr_formula, data = d, family = "binomial",
                            hash_bits = 22, passes = 1)
    mark("end")
    at <- marks$at
    # the first entry of each step (a step may call another traced one)
    data.frame(step = vapply(at, `[[`, "", "step"),
               t = vapply(at, `[[`, 0, "t"), gc = vapply(at, `[[`, 0, "gc"))
  }, list(data_file, ctr_formula, profile_steps, threads),
  libpath = c(lib, .libPaths()), env = measure_env())
}

if (profile_only) {
  data_file <- tempfile("ctr", fileext = ".rds")
  saveRDS(make_ctr(1e6), data_file)
  say("# Hashed designs: where a default fit spends its time")
  say("")
  say("`Rscript bench/hash.R profile%s` on %s, R %s, %s.",
      if (is.na(before_lib)) "" else " --before=LIB",
      Sys.info()[["nodename"]], getRversion(), format(Sys.Date()))
  say("")
  auto <- default_threads()
  say("`velmora(%s, family = \"binomial\", hash_bits = 22, passes = 1)` on the click-like data of `ctr` (10^6 rows), in a fresh R process with the data frame read: each step from the start of the function named to the start of the next, and the part of it that R's garbage collector took. Each build's design builders on 2 threads and on the package's default count here, %d; the core trains on one.%s",
      paste(deparse(ctr_formula, width.cutoff = 200L), collapse = ""), auto,
      if (is.na(before_lib)) "" else sprintf(" Before: the build in `%s`.", basename(before_lib)))
  say("")
  runs <- list(after = profile_child(data_file, 2L),
               after_auto = profile_child(data_file, NA))
  if (!is.na(before_lib)) {
    runs <- c(list(before = profile_child(data_file, 2L, before_lib),
                   before_auto = profile_child(data_file, NA, before_lib)),
              runs)
  }
  unlink(data_file)
  row_of <- function(r) {
    dt <- diff(r$t)
    dg <- diff(r$gc)
    list(step = r$step[-nrow(r)], s = dt, gc = dg, total = sum(dt),
         gc_total = sum(dg))
  }
  rows <- lapply(runs, row_of)
  heads <- c(before = "before, 2 threads",
             before_auto = sprintf("before, %d threads", auto),
             after = "after, 2 threads",
             after_auto = sprintf("after, %d threads", auto))[names(rows)]
  say("| step | %s |", paste(paste(heads, "(s) | of which gc"), collapse = " | "))
  say("|---|%s", strrep("---|", 2L * length(rows)))
  labels <- c(start = "(the call, to its first step)",
              velmora_fit = "velmora_fit() (its set-up)",
              with_seed = "with_seed(): the visiting order, sample.int()",
              hashed_core = "hashed_core(): the core's design, shuffled and scaled",
              hash_build = "hash_build(): the rows counted and the keys' figures",
              train_core = "train_core(): one core pass",
              fitted_weights = "fitted_weights(): the weights unscaled, sparse",
              null_deviances = "null_deviances(): the training deviances")
  steps <- unique(unlist(lapply(rows, `[[`, "step")))
  for (st in steps) {
    lab <- if (st %in% names(labels)) labels[[st]] else paste0(st, "()")
    cells <- vapply(rows, function(r) {
      j <- match(st, r$step)
      if (is.na(j)) " | " else sprintf("%.3f | %.3f", r$s[j], r$gc[j])
    }, "")
    say("| %s | %s |", lab, paste(cells, collapse = " | "))
  }
  say("| all | %s |", paste(vapply(rows, function(r) {
    sprintf("%.3f | %.3f", r$total, r$gc_total)
  }, ""), collapse = " | "))
  writeLines(lines, out_file)
  cat("written to", out_file, "\n")
  quit(save = "no")
}

if (large_only) {
  say("# Hashed designs: click-like data at 10^7 rows")
  say("")
  say("`Rscript bench/hash.R ctr-large` on %s, R %s, %s.",
      Sys.info()[["nodename"]], getRversion(), format(Sys.Date()))
  say("")
  large_part()
  writeLines(lines, out_file)
  cat("written to", out_file, "\n")
  quit(save = "no")
}

# ---- 2^30 buckets ------------------------------------------------------------

# A fit with 2^30 buckets on 2,000 rows (as in tests/testthat/test-hash.R),
# then predict() on 10 rows and coef(), each measured in the fresh process
# that made the fit: seconds and peak resident memory beyond the process's
# with the fit made.
if (bits30_only) {
  r <- callr::r(function(memory_file) {
    source(memory_file)
    suppressPackageStartupMessages(library(Velmora))
    set.seed(40)
    n <- 2000
    df <- data.frame(y = rbinom(n, 1, 0.3), a = sample(letters, n, TRUE),
                     b = as.character(sample(500, n, TRUE)), x = rnorm(n),
                     stringsAsFactors = FALSE)
    df$y[df$a %in% c("a", "e", "i")] <- 1
    fit <- velmora(y ~ a * b + x, data = df, family = "binomial",
                   hash_bits = 30, passes = 2)
    new <- df[1:10, ]
    p <- measure_peak(function() predict(fit, new))
    p2 <- measure_peak(function() predict(fit, new))
    co <- measure_peak(function() coef(fit))
    list(predict = p[c("seconds", "extra")], predict2 = p2[c("seconds", "extra")],
         coef = co[c("seconds", "extra")], coef_class = class(co$value)[1L],
         coef_dim = dim(co$value), coef_stored = length(co$value@x),
         fit_kb = as.numeric(utils::object.size(fit)) / 2^10)
  }, list(memory_file), libpath = .libPaths(), env = measure_env())
  say("# Hashed designs: 2^30 buckets")
  say("")
  say("`Rscript bench/hash.R bits30` on %s, R %s, %s.",
      Sys.info()[["nodename"]], getRversion(), format(Sys.Date()))
  say("")
  say("A binomial fit of `y ~ a * b + x` with `hash_bits = 30` on 2,000 rows (the fit object is %.0f kB), then in the same fresh R process: seconds and peak resident memory beyond the process's before each call.",
      r$fit_kb)
  say("")
  say("| call | s | peak (MB) |")
  say("|---|---|---|")
  say("| `predict(fit, df[1:10, ])`, first call | %.3f | %.1f |",
      r$predict$seconds, r$predict$extra / 2^20)
  say("| `predict(fit, df[1:10, ])`, again | %.3f | %.1f |",
      r$predict2$seconds, r$predict2$extra / 2^20)
  say("| `coef(fit)` | %.3f | %.1f |", r$coef$seconds, r$coef$extra / 2^20)
  say("")
  say("`coef(fit)` is a %s of %s x %d with %d stored values.", r$coef_class,
      format(r$coef_dim[1L], scientific = FALSE), r$coef_dim[2L],
      r$coef_stored)
  writeLines(lines, out_file)
  cat("written to", out_file, "\n")
  quit(save = "no")
}

invisible(suppressPackageStartupMessages(loadNamespace("Velmora")))
ns <- asNamespace("Velmora")
say("# Hashed designs")
say("")
say("`Rscript bench/hash.R%s` on %s, R %s, %s.", if (quick) " quick" else "",
    Sys.info()[["nodename"]], getRversion(), format(Sys.Date()))
say("")
say("## Hash functions on unique keys (median of 5, seconds)")
say("")
say("Keys as the design makes them: `device=` and the level, one per unique level.")
say("")
say("| unique levels | escaped + digest2int | MurmurHash3 in vectorised R |")
say("|---|---|---|")
for (k in c(1e5, 1e6)) {
  levels <- sprintf("d%07d", seq_len(k))
  t_ours <- median_time(function() {
    ns$hash_text(paste0("device=", ns$hash_escape(levels)), 0L)
  })
  t_mm <- median_time(function() murmur3_r(paste0("device=", levels)),
                      reps = 3L)
  say("| %s | %.3f | %.3f |", format(k, big.mark = ",", scientific = FALSE),
      t_ours, t_mm)
}
say("")

# ---- 2. the event data -------------------------------------------------------

data_file <- tempfile("events", fileext = ".rds")
on.exit(unlink(data_file), add = TRUE)
make_events <- function(n, seed) {
  set.seed(seed)
  lv <- function(prefix, k) sprintf("%s%d", prefix, seq_len(k))
  draw <- function(prefix, k, skew = 1) {
    # Levels drawn with a long tail, as sites and devices are.
    w <- 1 / seq_len(k)^skew
    factor(sample(lv(prefix, k), n, TRUE, prob = w), levels = lv(prefix, k))
  }
  df <- data.frame(site = draw("s", 5000, 0.8), app = draw("a", 2000, 0.8),
                   device = draw("d", 1e5, 0.5), hour = draw("h", 24, 0),
                   pos = draw("p", 7, 1), conn = draw("c", 4, 1))
  df
}
# The click model: effects of the levels and of the crossings (from a fixed
# function of the codes, so that training and test share them).
effects <- local({
  set.seed(99)
  list(site = rnorm(5000, sd = 0.6), app = rnorm(2000, sd = 0.6),
       device = rnorm(1e5, sd = 0.3), hour = rnorm(24, sd = 0.3),
       pos = rnorm(7, sd = 0.5), conn = rnorm(4, sd = 0.3))
})
pair_effect <- function(a, b, k) 0.8 * sin(as.integer(a) * 12.9898 + as.integer(b) * k)
add_clicks <- function(df, seed) {
  set.seed(seed)
  eta <- -1.8 + effects$site[df$site] + effects$app[df$app] +
    effects$device[df$device] + effects$hour[df$hour] + effects$pos[df$pos] +
    effects$conn[df$conn] + pair_effect(df$site, df$app, 78.233) +
    pair_effect(df$device, df$hour, 37.719)
  df$click <- as.numeric(stats::runif(nrow(df)) < stats::plogis(eta))
  df
}
train <- add_clicks(make_events(n_train, 1), 2)
test <- add_clicks(make_events(n_test, 3), 4)
saveRDS(list(train = train, test = test), data_file)
say("## Design of %s rows: 6 categorical columns (5,000 sites, 2,000 apps, 10^5 devices, 24 hours, 7 positions, 4 connection types), site:app and device:hour, 2^%d buckets",
    format(n_train, big.mark = ",", scientific = FALSE), bits)
say("")
say("Click rate %.3f. Each figure from a fresh R process: the first call there, the median of the next %d, and the peak resident memory beyond the process's before the first call (the data frame is %.0f MB).",
    mean(train$click), 3L, as.numeric(utils::object.size(train)) / 2^20)
say("")
rm(train, test)
invisible(gc())

# ---- 3. measurements in fresh processes --------------------------------------

in_child <- function(task, which) {
  callr::r(function(task, data_file, formula, bits, passes, params, cap,
                    memory_file) {
    system(sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(), cap))
    source(memory_file)
    suppressPackageStartupMessages({
      loadNamespace("Velmora")
      loadNamespace("Matrix")
    })
    ns <- asNamespace("Velmora")
    d <- readRDS(data_file)
    train <- d$train
    test <- d$test
    rm(d)
    spec <- ns$hash_spec(formula, train, bits, 0)
    hashed <- function(df) ns$hashed_design(spec, df)
    smm <- function(df) {
      Matrix::sparse.model.matrix(formula, df, transpose = TRUE)
    }
    logloss <- function(y, p) {
      p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
      -mean(y * log(p) + (1 - y) * log(1 - p))
    }
    tasks <- list(
      hashed = function() hashed(train)$xt,
      hashed_keys = function() ns$hashed_design(spec, train, keys = TRUE)$stats,
      smm = function() smm(train),
      hashed_fit = function() {
        h <- hashed(train)
        w <- ns$native_train(h$xt, h$y, "binomial", params, passes, FALSE)
        p <- ns$native_predict(hashed(test)$xt, w, "binomial")
        list(p = p, features = nrow(h$xt))
      },
      smm_fit = function() {
        xt <- smm(train)
        w <- ns$native_train(xt, train$click, "binomial", params, passes,
                             FALSE)
        p <- ns$native_predict(smm(test), w, "binomial")
        list(p = p, features = nrow(xt))
      },
      velmora_fit = function() {
        t0 <- proc.time()[["elapsed"]]
        f <- Velmora::velmora(formula, data = train, family = "binomial",
                              hash_bits = bits, passes = passes,
                              alpha = params$alpha, beta = params$beta,
                              l1 = params$l1, l2 = params$l2)
        fit_time <- proc.time()[["elapsed"]] - t0
        list(p = stats::predict(f, test), features = f$nfeatures + 1,
             fit_time = fit_time)
      },
      glmnet_fit = function() {
        x <- Matrix::sparse.model.matrix(formula, train)[, -1]
        g <- glmnet::glmnet(x, train$click, family = "binomial", nlambda = 8,
                            lambda.min.ratio = 1e-3)
        xtest <- Matrix::sparse.model.matrix(formula, test)[, -1]
        pp <- stats::predict(g, xtest, type = "response")
        # The best lambda on the held-out rows themselves: optimistic.
        best <- which.min(apply(pp, 2, function(p) logloss(test$click, p)))
        list(p = pp[, best], features = ncol(x))
      })
    f <- tasks[[task]]
    reps <- if (grepl("fit", task)) 0L else 3L
    m <- measure_peak(function() tryCatch(f(), error = function(e) e))
    value <- m$value
    first <- m$seconds
    peak <- m$extra
    if (inherits(value, "error")) {
      return(list(first = first, warm = NA, peak = peak,
                  error = conditionMessage(value)))
    }
    warm <- vapply(seq_len(reps), function(r) {
      invisible(gc(FALSE))
      system.time(f())[["elapsed"]]
    }, 0)
    out <- list(first = first, warm = if (reps) stats::median(warm) else NA,
                peak = peak)
    if (is.list(value) && !is.null(value$p)) {
      y <- test$click
      out$logloss <- logloss(y, value$p)
      r <- rank(value$p)
      n1 <- sum(y == 1)
      out$auc <- (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * sum(y == 0))
      out$features <- value$features
      out$fit_time <- value$fit_time
    }
    if (is.list(value) && !is.null(value$buckets_used)) out$stats <- value
    if (methods::is(value, "dgCMatrix")) {
      out$dim <- dim(value)
      out$nnz <- length(value@x)
    }
    out
  }, list(task, data_file, formulas[[which]], bits, passes, params,
          memory_cap, memory_file),
  libpath = .libPaths())
}

mb <- function(bytes) sprintf("%.0f", bytes / 2^20)
runs <- list(
  list(task = "hashed", which = "full", label = "hashed design"),
  list(task = "hashed_keys", which = "full", label = "hashed design, with the training keys counted"),
  list(task = "smm", which = "full", label = "`sparse.model.matrix(transpose = TRUE)`"),
  list(task = "hashed", which = "main", label = "hashed design, main effects only"),
  list(task = "smm", which = "main", label = "`sparse.model.matrix(transpose = TRUE)`, main effects only"))
say("| design | first call (s) | later calls, median (s) | peak memory (MB) | features x samples | stored values |")
say("|---|---|---|---|---|---|")
res <- list()
for (run in runs) {
  r <- in_child(run$task, run$which)
  res[[paste(run$task, run$which)]] <- r
  cat(run$label, "done\n")
  if (!is.null(r$error)) {
    say("| %s | fails after %.1f s: %s | | %s | | |", run$label, r$first,
        gsub("\n", " ", r$error), mb(r$peak))
    next
  }
  say("| %s | %.2f | %.2f | %s | %s | %s |", run$label, r$first, r$warm,
      mb(r$peak),
      if (is.null(r$dim)) "" else paste(format(r$dim, big.mark = ",", scientific = FALSE), collapse = " x "),
      if (is.null(r$nnz)) "" else format(r$nnz, big.mark = ",", scientific = FALSE))
}
say("")
st <- res[["hashed_keys full"]]$stats
if (!is.null(st)) {
  say("Training keys: %s in %s buckets used (%.1f%% of 2^%d); %s keys share their bucket with another.",
      format(st$keys, big.mark = ","), format(st$buckets_used, big.mark = ","),
      100 * st$share_used, bits, format(st$colliding_keys, big.mark = ","))
  say("")
}

say("## Whole fit: data frame to weights, %d passes, then held-out prediction (%s rows)",
    passes, format(n_test, big.mark = ",", scientific = FALSE))
say("")
say("Velmora: alpha = %s, beta = %s, l1 = %s, l2 = %s, through `velmora()` and `predict()` (the time of `velmora()` alone in brackets: data frame to fitted model, the training keys counted for `print()`) and through the core's entry points. glmnet: a path of 8 lambdas on `sparse.model.matrix()`'s design, the one best on the held-out rows shown (optimistic for glmnet). The address space of each process is capped at %.0f GB.",
    params$alpha, params$beta, params$l1, params$l2, memory_cap / 2^30)
say("")
say("| fit | time (s) | peak memory (MB) | features | held-out log loss | held-out AUC |")
say("|---|---|---|---|---|---|")
fits <- list(
  list(task = "velmora_fit", which = "full", label = sprintf("`velmora(hash_bits = %d)` + `predict()`", bits)),
  list(task = "hashed_fit", which = "full", label = sprintf("hashed design (2^%d buckets) + core", bits)),
  list(task = "smm_fit", which = "full", label = "`sparse.model.matrix()` + core"),
  list(task = "velmora_fit", which = "main", label = sprintf("main effects: `velmora(hash_bits = %d)` + `predict()`", bits)),
  list(task = "hashed_fit", which = "main", label = sprintf("main effects: hashed design (2^%d buckets) + core", bits)),
  list(task = "smm_fit", which = "main", label = "main effects: `sparse.model.matrix()` + core"),
  list(task = "glmnet_fit", which = "main", label = "main effects: `sparse.model.matrix()` + glmnet"))
for (run in fits) {
  # glmnet's path takes minutes at 10^5 rows: it runs in the quick mode only.
  if (run$task == "glmnet_fit" &&
      (!quick || !requireNamespace("glmnet", quietly = TRUE))) next
  r <- in_child(run$task, run$which)
  cat(run$label, "done\n")
  if (!is.null(r$error)) {
    say("| %s | fails after %.1f s: %s | %s | | | |", run$label, r$first,
        gsub("\n", " ", r$error), mb(r$peak))
    next
  }
  say("| %s | %s | %s | %s | %.4f | %.4f |", run$label,
      if (is.null(r$fit_time)) sprintf("%.2f", r$first)
      else sprintf("%.2f (the fit %.2f)", r$first, r$fit_time),
      mb(r$peak), format(r$features, big.mark = ",", scientific = FALSE),
      r$logloss, r$auc)
}
say("")
ctr_part()
writeLines(lines, out_file)
cat("written to", out_file, "\n")
