# The cost of the R interface: velmora() against the direct training entry
# point on the same generated problem, and what the difference is made of.
#
#   Rscript bench/overhead_rapi.R          n = 1e6 samples (about a minute)
#   Rscript bench/overhead_rapi.R quick    n = 2e5 samples
#
# Run it against an installed Velmora (R_LIBS pointing at the library first).
# The problem: n samples with k = 20 distinct features each out of p = 4096,
# binomial responses, 3 passes. The direct call gets the features-in-rows
# matrix the core takes; velmora() gets samples in rows, as users give them.

suppressPackageStartupMessages({
  library(Matrix)
  library(Velmora)
})
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
n <- if (quick) 200000L else 1000000L
p <- 4096L
k <- 20L
passes <- 3L
reps <- 5L
params <- list(alpha = 0.5, beta = 1, l1 = 1, l2 = 1)

set.seed(7)
# Features-in-rows: sample j stores k distinct sorted rows.
rows <- as.vector(apply(matrix(runif(n * k * 2), ncol = n), 2L,
                        function(u) sort(head(unique(ceiling(u * p)), k))))
stopifnot(length(rows) == n * k)
xt <- new("dgCMatrix", i = as.integer(rows - 1L), p = as.integer(seq(0, n * k, by = k)),
          x = round(runif(n * k, 0.5, 1.5), 3), Dim = c(p, n))
beta <- rnorm(p) * (runif(p) < 0.2)
eta <- as.vector(crossprod(xt, beta))
y <- as.double(runif(n) < plogis(eta))
x_c <- t(xt)                                       # samples in rows, dgCMatrix
x_r <- new("dgRMatrix", j = xt@i, p = xt@p, x = xt@x, Dim = c(n, p))
xt1 <- rbind(Matrix(1, 1, n, sparse = TRUE), xt)  # with the intercept row

timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- vapply(seq_len(reps), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1))
  median(t)
}
peak_mb <- function(expr) {
  expr <- substitute(expr)
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  eval(expr, parent.frame())
  sum(gc()[, 6L]) - before
}

direct <- function(x) Velmora:::native_train(x, y, "binomial", params, passes,
                                             FALSE)
fit <- function(x, ...) velmora(x, y, family = "binomial", passes = passes,
                                alpha = 0.5, ...)

rows_out <- list()
add <- function(what, seconds, base = NA) {
  rows_out[[length(rows_out) + 1L]] <<- data.frame(
    what = what, seconds = round(seconds, 3),
    overhead = if (is.na(base)) "" else sprintf("%+.0f%%", 100 * (seconds / base - 1)),
    stringsAsFactors = FALSE)
}

# The results must agree bit for bit before their times mean anything.
stopifnot(identical(unname(fit(x_c, intercept = FALSE)$coefficients), direct(xt)),
          identical(unname(fit(x_r)$coefficients), direct(xt1)))

t_direct <- timed(direct(xt))
t_direct1 <- timed(direct(xt1))
add("native_train(xt), no intercept", t_direct)
add("velmora(dgRMatrix, intercept = FALSE)", timed(fit(x_r, intercept = FALSE)), t_direct)
add("velmora(dgCMatrix, intercept = FALSE)", timed(fit(x_c, intercept = FALSE)), t_direct)
add("native_train(xt with intercept row)", t_direct1)
add("velmora(dgRMatrix)", timed(fit(x_r)), t_direct1)
add("velmora(dgCMatrix)", timed(fit(x_c)), t_direct1)

# What the overhead is made of: the steps velmora() adds, one at a time.
ev <- Velmora:::resolve_metric("auto", "binomial")$fun
pr <- runif(n)
parts <- data.frame(
  step = c("transpose of the dgCMatrix (Matrix::t)",
           "the same with the intercept column prepended first (dgCMatrix path)",
           "intercept row interleaved (dgRMatrix and dense paths)",
           "validity of the caller's matrix (validObject of the dgCMatrix)",
           "check of the values (a sum, then is.finite only if it is not finite)",
           "count of empty features (tabulate of the row indices, once per fit)",
           "deviance metric on the training predictions (once per pass)",
           "validation sweep instead of plain training (history, 3 passes)"),
  seconds = round(c(
    timed(Matrix::t(x_c)),
    timed(Velmora:::features_in_rows(x_c, TRUE)),
    timed(Velmora:::prepend_constant_row(xt)),
    timed(methods::validObject(x_c)),
    timed(Velmora:::check_finite_entries(xt, "x")),
    timed(Velmora:::count_empty_rows(xt)),
    timed(ev(pr, y)),
    timed(Velmora:::native_validate(xt, y, "binomial", params, passes,
                                    xt[, 0], double(), function(p, y) 0,
                                    FALSE)) - t_direct), 3))

mem <- data.frame(
  call = c("native_train(xt)", "velmora(dgRMatrix, intercept = FALSE)",
           "velmora(dgCMatrix, intercept = FALSE)", "velmora(dgCMatrix)"),
  peak_extra_mb = round(c(peak_mb(direct(xt)),
                          peak_mb(fit(x_r, intercept = FALSE)),
                          peak_mb(fit(x_c, intercept = FALSE)),
                          peak_mb(fit(x_c))), 1))

cat(sprintf("velmora() against the direct entry point: n = %d samples, p = %d features, k = %d per sample, %d passes, binomial, median of %d runs\n",
            n, p, k, passes, reps))
cat(sprintf("data: %.0f MB of stored entries (i and x), R %s, Matrix %s\n\n",
            (object.size(xt@i) + object.size(xt@x)) / 2^20,
            getRversion(), packageVersion("Matrix")))
print(do.call(rbind, rows_out), row.names = FALSE)
cat("\nWhat velmora() adds, step by step (seconds):\n")
print(parts, row.names = FALSE)
cat("\nMemory beyond the inputs (MB, R's peak heap during the call):\n")
print(mem, row.names = FALSE)
