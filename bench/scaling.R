# Time and peak memory against the number of samples: velmora() and
# cv_velmora() against glmnet() and cv.glmnet() on bench/generate.R's
# click-like binomial problem (4096 one-hot features, 20 per sample), its
# first 10^4 to 10^6 samples. Every call runs once, alone, in a fresh R
# process on one core (callr): its elapsed time, and its peak resident memory
# beyond what the process held just before the call (the data loaded), read
# from VmHWM of /proc/self/status after resetting it (bench/memory.R).
#
#   R_LIBS=<library> Rscript bench/scaling.R         10^4 .. 10^6 samples
#   R_LIBS=<library> Rscript bench/scaling.R quick   10^4 .. 10^5, a smoke run
#   Rscript bench/scaling.R redraw                   the figures again from
#                                                    bench/results-scaling.md
#
# Settings: velmora() and glmnet() with their defaults (10 passes; a path of
# 100 lambdas); both cross-validations with 5 folds, cv_velmora() at one
# learning rate (alpha = 0.1) and otherwise its defaults (a path of 20 l1
# values, about 2 million sample visits per fit), cv.glmnet() with its
# defaults. Writes bench/results-scaling.md (bench/results-scaling-quick.md)
# and the figures vignettes/figures/scaling-time.png and scaling-memory.png
# (not in quick mode), which the article "Speed and memory" shows.

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
redraw <- "redraw" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "generate.R"))
source(file.path(bench_dir, "memory.R"))

shape <- bench_shapes(quick = FALSE)[[1]]
sizes <- if (quick) c(1e4, 10^4.5, 1e5) else 10^seq(4, 6, by = 0.5)
sizes <- as.integer(round(sizes))
# A method whose call took longer than this is not run on larger samples,
# nor one whose memory, grown in proportion to the samples, would pass the
# memory budget of a benchmark on the shared machine.
budget_s <- 400
budget_mib <- 2560
nfolds <- 5L

methods <- c("velmora()", "cv_velmora()", "glmnet()", "cv.glmnet()")

if (!redraw) {
  # The problem's first n samples, samples in rows (a dgCMatrix, as both
  # packages take it), saved for the child processes.
  data_dir <- file.path(bench_dir, "data")
  prob <- load_problem(shape, data_dir)
  inputs <- vapply(sizes, function(n) {
    path <- file.path(tempdir(), sprintf("scaling-%d.rds", n))
    x <- Matrix::t(column_block(prob$x, 1L, n))
    saveRDS(list(x = x, y = prob$y$binomial[seq_len(n)]), path, compress = FALSE)
    path
  }, character(1))
  rm(prob)
  invisible(gc())

  run_one <- function(method, path) {
    callr::r(function(method, path, nfolds, memory_file) {
      source(memory_file)
      suppressPackageStartupMessages({
        library(Velmora)
        library(glmnet)
      })
      d <- readRDS(path)
      x <- d$x
      y <- d$y
      rm(d)
      f <- switch(method,
        "velmora()" = function() velmora(x, y, family = "binomial"),
        "cv_velmora()" = function() cv_velmora(x, y, family = "binomial",
                                              nfolds = nfolds, alpha = 0.1,
                                              seed = 1),
        "glmnet()" = function() glmnet(x, y, family = "binomial"),
        "cv.glmnet()" = function() {
          set.seed(1)
          cv.glmnet(x, y, family = "binomial", nfolds = nfolds)
        })
      m <- measure_peak(f)
      c(seconds = m$seconds, extra = m$extra, nnz = length(x@x),
        x_bytes = as.numeric(utils::object.size(x)))
    }, args = list(method = method, path = path, nfolds = nfolds,
                   memory_file = file.path(bench_dir, "memory.R")),
    env = c(measure_env(), OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1"))
  }

  rows <- list()
  over <- character()
  skipped <- character()
  for (i in seq_along(sizes)) {
    for (method in methods) {
      if (method %in% over) next
      last <- rows[vapply(rows, function(r) r$method == method, logical(1))]
      if (length(last)) {
        last <- last[[length(last)]]
        need <- last$extra_MiB * sizes[[i]] / last$n
        if (need > budget_mib) {
          over <- c(over, method)
          skipped[[method]] <- sprintf(
            "`%s` was not run on %s samples or more: its memory, in proportion to the samples, would reach about %.1f GiB, over the %.1f GiB that a benchmark may take on the shared machine.",
            method, format(sizes[[i]], big.mark = ",", scientific = FALSE),
            need / 1024, budget_mib / 1024)
          next
        }
      }
      r <- run_one(method, inputs[[i]])
      cat(sprintf("%-13s n = %7d: %8.2f s, %8.1f MiB beyond the data (x %.1f MiB)\n",
                  method, sizes[[i]], r[["seconds"]], r[["extra"]] / 2^20,
                  r[["x_bytes"]] / 2^20))
      rows[[length(rows) + 1L]] <- data.frame(
        method = method, n = sizes[[i]], nnz = r[["nnz"]],
        x_MiB = r[["x_bytes"]] / 2^20, seconds = r[["seconds"]],
        extra_MiB = r[["extra"]] / 2^20)
      if (r[["seconds"]] > budget_s) over <- c(over, method)
    }
  }
  unlink(inputs)
  res <- do.call(rbind, rows)

  # ---- the table ---------------------------------------------------------------

  fmt_n <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  cell <- function(n, method, col, digits) {
    v <- res[[col]][res$n == n & res$method == method]
    if (length(v)) formatC(v, format = "f", digits = digits) else "not run"
  }
  header <- c(
    "# Time and peak memory against the number of samples",
    "",
    sprintf("Command: `R_LIBS=<library> Rscript bench/scaling.R%s`  ",
            if (quick) " quick" else ""),
    sprintf("Date: %s; R %s; Velmora %s; glmnet %s; one core of a shared 15-core machine, one run per call.",
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            getRversion(), utils::packageVersion("Velmora"),
            utils::packageVersion("glmnet")),
    "",
    "bench/generate.R's click-like binomial problem: 4096 one-hot features, 20 per sample, its first n samples as a dgCMatrix with samples in rows.",
    "Each call runs alone in a fresh R process; peak memory is the peak resident size (VmHWM, reset just before the call) beyond what the process held with the data loaded.",
    sprintf("`velmora()` and `glmnet()` with their defaults (10 passes; 100 lambdas). `cv_velmora(nfolds = %d, alpha = 0.1)`: the path of 20 `l1` values at one learning rate, passes from the defaults (about 2 million sample visits per fit, 10 to 100 passes). `cv.glmnet(nfolds = %d)`.", nfolds, nfolds),
    "")
  tab <- c("| samples | stored entries | x (MiB) | seconds: velmora() | cv_velmora() | glmnet() | cv.glmnet() | MiB beyond x: velmora() | cv_velmora() | glmnet() | cv.glmnet() |",
           "|---|---|---|---|---|---|---|---|---|---|---|")
  for (n in sizes) {
    one <- res[res$n == n, ][1L, ]
    tab <- c(tab, paste0("| ", paste(c(
      fmt_n(n), fmt_n(one$nnz), formatC(one$x_MiB, format = "f", digits = 1),
      vapply(methods, cell, "", n = n, col = "seconds", digits = 2),
      vapply(methods, cell, "", n = n, col = "extra_MiB", digits = 1)),
      collapse = " | "), " |"))
  }
  # The ratios of a to b at the largest sample that both were run on.
  ratios <- function(a, b) {
    big <- max(intersect(res$n[res$method == a], res$n[res$method == b]))
    get <- function(m, col) res[[col]][res$n == big & res$method == m]
    sprintf("at %s samples `%s` takes %.2f times the time of `%s` and %.2f times its memory beyond x",
            fmt_n(big), a, get(a, "seconds") / get(b, "seconds"), b,
            get(a, "extra_MiB") / get(b, "extra_MiB"))
  }
  summary_lines <- c(
    "", unname(skipped), if (length(skipped)) "",
    sprintf("Ratios: %s; %s.", ratios("velmora()", "glmnet()"),
            ratios("cv_velmora()", "cv.glmnet()")))
  out <- file.path(bench_dir, if (quick) "results-scaling-quick.md" else "results-scaling.md")
  writeLines(c(header, tab, summary_lines), out)
  cat("written", out, "\n")
} else {
  # The measurements of the last run, read back from its table.
  lines <- readLines(file.path(bench_dir, "results-scaling.md"))
  lines <- grep("^[|] [0-9]", lines, value = TRUE)
  cells <- lapply(strsplit(sub("^[|] ", "", sub(" [|]$", "", lines)), " [|] "),
                  function(v) suppressWarnings(as.numeric(gsub(",", "", v))))
  res <- do.call(rbind, lapply(cells, function(v) data.frame(
    method = methods, n = v[[1L]], nnz = v[[2L]], x_MiB = v[[3L]],
    seconds = v[4:7], extra_MiB = v[8:11])))
  res <- res[!is.na(res$seconds), ]
  sizes <- unique(res$n)
}

# ---- the figures ---------------------------------------------------------------

if (!quick) {
  fig_dir <- file.path(dirname(bench_dir), "vignettes", "figures")
  dir.create(fig_dir, showWarnings = FALSE, recursive = TRUE)
  cols <- c("velmora()" = "#1b6ca8", "cv_velmora()" = "#1b6ca8",
            "glmnet()" = "#c0392b", "cv.glmnet()" = "#c0392b")
  ltys <- c("velmora()" = 1, "cv_velmora()" = 2, "glmnet()" = 1,
            "cv.glmnet()" = 2)
  pchs <- c("velmora()" = 19, "cv_velmora()" = 17, "glmnet()" = 19,
            "cv.glmnet()" = 17)
  powers <- log10(sizes)
  xlabels <- parse(text = ifelse(abs(powers - round(powers)) < 1e-9,
                                 sprintf("10^%d", round(powers)),
                                 sprintf("%.1f %%*%% 10^%d", 10^(powers %% 1),
                                         floor(powers))))
  draw <- function(file, col, ylab, main) {
    grDevices::png(file, width = 880, height = 600, res = 110)
    on.exit(grDevices::dev.off())
    graphics::par(mar = c(7, 5.4, 2.6, 1), mgp = c(3.8, 0.8, 0))
    yr <- range(res[[col]][res[[col]] > 0]) * c(0.5, 1.6)
    plot(NA, xlim = range(sizes) * c(0.9, 1.1), ylim = yr, log = "xy",
         xaxt = "n", yaxt = "n", xlab = "", ylab = ylab, main = main)
    graphics::title(xlab = "samples", line = 2.8)
    graphics::axis(1, at = sizes, labels = xlabels, mgp = c(3, 1, 0))
    yt <- grDevices::axisTicks(log10(yr), log = TRUE)
    graphics::abline(h = yt, v = sizes, col = "grey90")
    graphics::axis(2, at = yt, labels = format(yt, scientific = FALSE,
                                               drop0trailing = TRUE, trim = TRUE),
                   las = 1)
    for (m in methods) {
      d <- res[res$method == m & res[[col]] > 0, ]
      graphics::lines(d$n, d[[col]], col = cols[[m]], lty = ltys[[m]], lwd = 2)
      graphics::points(d$n, d[[col]], col = cols[[m]], pch = pchs[[m]])
    }
    # below the plot, two columns; a method not run on the largest sample
    # says so
    labels <- vapply(methods, function(m) {
      if (max(res$n[res$method == m]) < max(sizes)) {
        sprintf("%s, not run on %s", m,
                format(max(sizes), big.mark = ",", scientific = FALSE))
      } else m
    }, character(1))
    graphics::legend("top", inset = c(0, 1.24), xpd = TRUE, ncol = 2,
                     legend = labels, col = cols[methods], lty = ltys[methods],
                     pch = pchs[methods], lwd = 2, bty = "n", cex = 0.9)
    graphics::box()
  }
  draw(file.path(fig_dir, "scaling-time.png"), "seconds", "elapsed seconds",
       "Time of one call on one core (log scales)")
  draw(file.path(fig_dir, "scaling-memory.png"), "extra_MiB", "MiB beyond the data",
       "Peak memory of one call beyond the data (log scales)")
  cat("written", file.path(fig_dir, c("scaling-time.png", "scaling-memory.png")), "\n")
}
