# The peak resident memory of one call, as the benchmarks measure it in a
# fresh R process. The function a script runs there sources this file itself
# (callr passes it nothing of the parent's but its arguments); the script
# sources it for measure_env().

# The child's environment: large blocks always mapped afresh (a fixed mmap
# threshold), so a call's allocations cannot hide in memory that the process
# already holds.
measure_env <- function() {
  c(callr::rcmd_safe_env(), MALLOC_MMAP_THRESHOLD_ = "131072")
}

# Bytes of this process under a key of /proc/self/status: "VmRSS" resident
# now, "VmHWM" its peak.
status_bytes <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Calls f() once, the R heap collected and the peak resident size reset just
# before: its value, its elapsed seconds and `extra`, the peak resident bytes
# beyond what the process held just before the call. With `may_fail`, where
# the peak can't be reset the rise of the peak is taken instead (`reset`
# FALSE) rather than stopping.
measure_peak <- function(f, may_fail = FALSE) {
  invisible(gc())
  invisible(gc())
  reset <- if (may_fail) {
    tryCatch({
      cat("5", file = "/proc/self/clear_refs")
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
  } else {
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }
  before <- status_bytes(if (reset) "VmRSS" else "VmHWM")
  t0 <- proc.time()[["elapsed"]]
  value <- f()
  seconds <- proc.time()[["elapsed"]] - t0
  list(value = value, seconds = seconds,
       extra = status_bytes("VmHWM") - before, reset = reset)
}
