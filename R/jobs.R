# The job runner: the jobs of cross-validation and of the multinomial
# classes, run through the future plan or one after the other.

# Runs the jobs through future.apply when it is installed (the plan decides
# where), one after the other otherwise; the option Velmora.cv_future =
# FALSE forces the plain lapply(). future.apply cuts the jobs into one chunk
# per worker, so the data in `...` reach each worker once. With `verbose`,
# progress is reported through progressr (when installed) as every one of
# `steps` steps ends, from the workers too.
cv_apply <- function(jobs, fun, ..., steps = length(jobs), verbose = FALSE,
                     ship = NULL) {
  use_future <- isTRUE(getOption("Velmora.cv_future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
  run <- function(...) {
    if (use_future) {
      shipped <- function_globals(ship)
      # The jobs draw no random numbers, but the core opens R's random-number
      # scope, which creates `.Random.seed` in a fresh worker: hence no check.
      future.apply::future_lapply(jobs, fun, ...,
                                  future.globals = shipped$globals,
                                  future.packages = unique(c("Velmora",
                                                             shipped$packages)),
                                  future.seed = NULL)
    } else {
      lapply(jobs, fun, ...)
    }
  }
  if (verbose && "progress" %in% names(formals(fun)) &&
      requireNamespace("progressr", quietly = TRUE)) {
    return(progressr::with_progress(
      run(..., progress = progressr::progressor(steps = steps))))
  }
  run(...)
}

# The globals of function `f` (found by the future package, helper
# functions searched in turn) and the packages they come from, so that a
# worker of another R process can call `f` as this session does. Those of
# the functions of `...` are sent with them, but the variables that their
# environment holds (the global environment, say) are not.
function_globals <- function(f) {
  if (!is.function(f) || is.null(environment(f))) {
    return(list(globals = list(), packages = NULL))
  }
  env <- new.env(parent = environment(f))
  env$.velmora_metric <- f
  gp <- future::getGlobalsAndPackages(
    quote(.velmora_metric(predicted, actual)), envir = env,
    globals = TRUE)
  g <- gp$globals
  keep <- setdiff(names(g), c(".velmora_metric", "predicted", "actual"))
  list(globals = as.list(g)[keep], packages = gp$packages)
}
