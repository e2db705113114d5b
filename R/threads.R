# Threads for the compiled design builders.
#
# Building a design is data movement and hashing that the companion
# package can split over threads without changing a bit of the result;
# the core itself runs on one thread. The number comes from
# `options(velmora.threads = )`, then the VELMORA_THREADS environment
# variable, and otherwise is the machine's cores, at most 4 (2 under
# R CMD check's core limit).
design_threads <- function() {
  n <- getOption("velmora.threads")
  arg <- "options(velmora.threads)"
  if (is.null(n)) {
    env <- Sys.getenv("VELMORA_THREADS", "")
    if (nzchar(env)) {
      n <- suppressWarnings(as.numeric(env))
      if (is.na(n)) n <- env
      arg <- "VELMORA_THREADS"
    }
  }
  if (is.null(n)) {
    cores <- parallel::detectCores()
    if (is.na(cores)) cores <- 1L
    cap <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 4L
    return(as.integer(max(1L, min(cap, cores))))
  }
  check_count(n, arg, upper = 1024)
}
