# Generated click-like problems for the benchmarks: each sample stores a fixed
# number of distinct features drawn from a skewed (Zipf-like) popularity, the
# responses come from a sparse true model. The design matrix holds features in
# rows and samples in columns (a dgCMatrix, row indices strictly increasing in
# every column). Problems are cached under bench/data/ with saveRDS.
#
# Used by bench/run.R; run on its own (`Rscript bench/generate.R [quick]`) to
# build the cache ahead of a benchmark.

suppressPackageStartupMessages(library(Matrix))

# The shapes of the benchmark. Both respect the core's cell limit
# (rows x columns at most 2^32 - 1). Quick mode keeps the widths and shrinks
# the number of samples.
bench_shapes <- function(quick = FALSE) {
  shapes <- list(
    list(name = "p4096_n1e6_k20", p = 4096L, n = 1000000L, k = 20L,
         mixed = FALSE, seed = 20261L),
    list(name = "p65536_n65535_k50", p = 65536L, n = 65535L, k = 50L,
         mixed = TRUE, seed = 20262L)
  )
  if (quick) {
    shapes[[1]]$n <- 100000L
    shapes[[2]]$n <- 8192L
    for (i in seq_along(shapes))
      shapes[[i]]$name <- sub("_n[^_]+_", paste0("_n", shapes[[i]]$n, "_"),
                              shapes[[i]]$name)
  }
  stopifnot(all(vapply(shapes, function(s) as.numeric(s$p) * s$n <= 2^32 - 1,
                       logical(1))))
  shapes
}

# Feature ids of n samples with k distinct features each, drawn with
# probability proportional to 1 / rank^s over a random popularity order.
# Returns the column-sorted pairs (col, row), rows increasing in each column,
# both 1-based.
draw_entries <- function(p, n, k, s = 1) {
  popularity <- 1 / seq_len(p)^s
  feature_of_rank <- sample.int(p)
  col <- integer(0)
  row <- integer(0)
  missing <- rep(k, n)
  todo <- seq_len(n)
  while (length(todo) > 0) {
    # Over-draw, drop repeats within a sample, keep the first k per sample.
    m <- missing[todo] + ceiling(missing[todo] / 2) + 2L
    col <- c(col, rep(todo, m))
    row <- c(row, feature_of_rank[sample.int(p, sum(m), replace = TRUE,
                                             prob = popularity)])
    keep <- !duplicated((col - 1) * p + row)
    col <- col[keep]
    row <- row[keep]
    o <- order(col, method = "radix")
    col <- col[o]
    row <- row[o]
    counts <- tabulate(col, n)
    keep <- sequence(counts) <= k
    col <- col[keep]
    row <- row[keep]
    missing <- k - pmin(counts, k)
    todo <- which(missing > 0)
  }
  o <- order(col, row, method = "radix")
  list(col = col[o], row = row[o])
}

# The features-in-rows design matrix and its responses for the three
# families, all from one seed.
make_problem <- function(shape) {
  set.seed(shape$seed)
  p <- shape$p
  n <- shape$n
  e <- draw_entries(p, n, shape$k)
  nnz <- length(e$row)
  values <- rep(1, nnz)
  if (shape$mixed) {
    # One feature in eight is numeric (a positive magnitude), the rest one-hot.
    numeric_feature <- stats::runif(p) < 1 / 8
    num <- numeric_feature[e$row]
    values[num] <- round(exp(stats::rnorm(sum(num), 0, 0.5)), 4)
  }
  x <- new("dgCMatrix", i = e$row - 1L,
           p = c(0L, cumsum(tabulate(e$col, n))), x = values,
           Dim = c(p, n))
  rm(e)

  # A sparse true model: one feature in twenty carries a weight.
  beta <- ifelse(stats::runif(p) < 1 / 20, stats::rnorm(p, 0, 0.7), 0)
  eta <- as.numeric(Matrix::crossprod(x, beta))
  y <- list(
    binomial = as.numeric(stats::runif(n) < stats::plogis(eta - 1.5)),
    gaussian = eta + stats::rnorm(n),
    poisson = as.numeric(stats::rpois(n, exp(0.5 * eta - 0.5)))
  )
  list(shape = shape, x = x, y = y)
}

# The cached problem of a shape, generated on first use.
load_problem <- function(shape, data_dir) {
  dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
  path <- file.path(data_dir, paste0(shape$name, "_seed", shape$seed, ".rds"))
  if (file.exists(path)) return(readRDS(path))
  message("generating ", shape$name, " ...")
  prob <- make_problem(shape)
  saveRDS(prob, path, compress = FALSE)
  prob
}

# The columns [from, to] of a features-in-rows dgCMatrix, built from its slots.
column_block <- function(x, from, to) {
  if (to < from) {
    return(new("dgCMatrix", i = integer(0), p = 0L, x = numeric(0),
               Dim = c(nrow(x), 0L)))
  }
  lo <- x@p[from] + 1L
  hi <- x@p[to + 1L]
  idx <- if (hi >= lo) lo:hi else integer(0)
  new("dgCMatrix", i = x@i[idx], p = x@p[from:(to + 1L)] - x@p[from],
      x = x@x[idx], Dim = c(nrow(x), to - from + 1L))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  script <- sub("^--file=", "",
                grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  data_dir <- file.path(dirname(normalizePath(script)), "data")
  for (shape in bench_shapes(quick = "quick" %in% args)) {
    prob <- load_problem(shape, data_dir)
    cat(sprintf("%s: %d x %d, %d stored entries\n", shape$name,
                nrow(prob$x), ncol(prob$x), length(prob$x@x)))
  }
}
