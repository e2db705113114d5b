# Which path of the compiled core runs the arithmetic: "scalar" (the portable
# build), "avx2" or "avx512". The core chooses per call: the path that the
# environment variable VELMORA_KERNEL names, or with it unset, empty or
# "auto" the widest this CPU runs; every path gives the same bits. The answer
# comes from the core itself, which refuses a path the CPU can't run.
#
# Not exported: for benchmarks, bug reports and tests
# (`Velmora:::kernel_path()`, `Velmora:::kernel_paths()`).

# The path that a call made now takes.
kernel_path <- function() {
  asked <- Sys.getenv("VELMORA_KERNEL")
  if (!asked %in% c("", "auto")) {
    if (!asked %in% kernel_names || !kernel_runs(asked)) {
      abort(sprintf("`VELMORA_KERNEL` must name a path that this CPU runs (%s), not \"%s\".",
                    quote_first(kernel_paths()), asked))
    }
    return(asked)
  }
  paths <- kernel_paths()
  paths[[length(paths)]]
}

# Every path this CPU runs, narrowest first.
kernel_paths <- function() {
  kernel_names[vapply(kernel_names, kernel_runs, logical(1))]
}

kernel_names <- c("scalar", "avx2", "avx512")

# Whether the core runs `path`: one prediction of one sample, forced onto it.
kernel_runs <- function(path) {
  old <- Sys.getenv("VELMORA_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORA_KERNEL")
          else Sys.setenv(VELMORA_KERNEL = old))
  Sys.setenv(VELMORA_KERNEL = path)
  x <- methods::new("dgCMatrix", Dim = c(1L, 1L), p = c(0L, 1L), i = 0L,
                    x = 1)
  tryCatch(identical(native_predict(x, 0.5, "gaussian"), 0.5),
           error = function(e) FALSE)
}
