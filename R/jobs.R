# The job runner: the jobs of cross-validation and of the multinomial
# classes, run in this session or as futures of the plan, and what a job
# that fails, is interrupted or is lost with its worker becomes: a classed
# error that names the job, with the other jobs of the run stopped.

# Jobs of an earlier run that was interrupted in this session while they
# ran: the next run collects them before it starts (see collect_pending()).
job_state <- new.env(parent = emptyenv())

# How long a run waits for its other jobs to stop after one failed, and how
# long the next run waits for the jobs that an interrupted run left, in
# seconds.
jobs_grace <- 30
pending_grace <- 10

# Runs fun(job, ...) for every job and returns the values in the order of
# `jobs`. With future installed and a plan other than sequential, the jobs
# run as futures: one per worker, each over a contiguous share of the jobs,
# so the data in `...` reach each worker once. The option Velmora.cv_future
# = FALSE runs them in this session. With `verbose`, progress is reported
# through progressr (when installed) as every one of `steps` steps ends,
# from the workers too. `ship`: a function of the user's whose globals the
# workers need (the metric). `labels`: how messages name each job ("fold 3",
# "class \"b\""), by default derived from the job. `context` reaches `fun`
# as its argument of that name.
cv_apply <- function(jobs, fun, ..., steps = length(jobs), verbose = FALSE,
                     ship = NULL, labels = NULL, context = NULL) {
  call <- context$call
  args <- list(...)
  if (!is.null(context)) args$context <- context
  labels <- job_labels(jobs, labels)
  use_future <- !jobs_in_session()
  hooked <- "progress" %in% names(formals(fun))
  run <- function(progress) {
    control <- list(labels = labels, progress = progress, hooked = hooked,
                    dir = NULL, build = NULL)
    if (!use_future) return(run_in_session(jobs, fun, args, control, call))
    with_user(run_futures(jobs, fun, args, control, ship, call))
  }
  if (verbose && hooked && requireNamespace("progressr", quietly = TRUE)) {
    return(progressr::with_progress(
      run(progressr::progressor(steps = steps))))
  }
  run(NULL)
}

# Whether cv_apply() runs its jobs in this session: without future, with
# the option Velmora.cv_future = FALSE, or under a sequential plan.
jobs_in_session <- function() {
  !(isTRUE(getOption("Velmora.cv_future", TRUE)) &&
      requireNamespace("future", quietly = TRUE) &&
      !inherits(future::plan("next"), "uniprocess"))
}

# An error of a job that names, in `label`, the part of the job it happened
# in ("fold 3" of a job over all folds): messages name the job so.
abort_in_job <- function(message, label, call) {
  cond <- errorCondition(message, class = "velmora_error", call = call,
                         job_label = label)
  stop(cond)
}

# The name of every job in messages: the caller's, or "fold k" for a fold's
# job, "job k of n" otherwise.
job_labels <- function(jobs, labels) {
  if (!is.null(labels)) return(as.character(labels))
  n <- length(jobs)
  vapply(seq_len(n), function(k) {
    job <- jobs[[k]]
    if (is.list(job) && is.numeric(job$fold)) {
      sprintf("fold %d", as.integer(job$fold))
    } else sprintf("job %d of %d", k, n)
  }, character(1))
}

# The jobs one after the other in this session. An interrupt stays R's
# interrupt; an error is raised again with the job it happened in.
run_in_session <- function(jobs, fun, args, control, call) {
  lapply(seq_along(jobs), function(k) {
    out <- run_job(k, jobs[[k]], fun, args, control, catch_interrupt = FALSE)
    if (inherits(out, "velmora_job_failure")) {
      raise_failure(out, remote = FALSE, call = call)
    }
    out
  })
}

# ---- one job, where it runs ----------------------------------------------------

# Runs one job and returns its value, or a failure record (class
# "velmora_job_failure": what happened, the condition's classes and message,
# the grid row it was on, the process and host) when it fails, is
# interrupted (`catch_interrupt`) or is stopped because another job of the
# run failed. Only texts travel back: a condition's call can hold the data.
# On a worker, `control$dir` is the run's directory when the worker sees it
# (same machine or shared file system): a job announces itself there, looks
# there for the word to stop (at every step and every pass that calls the
# metric), and leaves that word when it fails.
run_job <- function(k, job, fun, args, control, catch_interrupt = TRUE) {
  dir <- control$dir
  stop_file <- if (!is.null(dir)) file.path(dir, "stop")
  here <- list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  stop_now <- function() {
    if (!is.null(stop_file) && file.exists(stop_file)) {
      signalCondition(structure(class = c("velmora_job_stop", "condition"),
                                list(message = "stopped", call = NULL)))
    }
  }
  done <- 0L
  failure <- function(kind, cond = NULL) {
    structure(list(index = k, kind = kind,
                   label = if (is.character(cond$job_label)) cond$job_label
                           else control$labels[[k]],
                   row = job_row(job, done, args$grid),
                   class = if (!is.null(cond)) class(cond),
                   message = if (!is.null(cond)) conditionMessage(cond),
                   pid = here$pid, host = here$host),
              class = "velmora_job_failure")
  }
  if (!is.null(dir) && dir.exists(dir)) {
    if (file.exists(stop_file)) return(failure("stopped"))
    mark <- file.path(dir, sprintf("job-%d", k))
    writeLines(sprintf("%d %s", here$pid, here$host), mark)
    on.exit(unlink(mark), add = TRUE)
  }
  progress <- control$progress
  if (control$hooked) {
    args$progress <- function(...) {
      done <<- done + 1L
      if (!is.null(progress)) progress(...)
      stop_now()
    }
  }
  if (!is.null(stop_file) && is.list(args$metric) &&
      is.function(args$metric$fun)) {
    metric_fun <- args$metric$fun
    args$metric$fun <- function(...) {
      stop_now()
      metric_fun(...)
    }
  }
  stopped <- function(c) failure("stopped")
  failed <- function(e) {
    if (!is.null(stop_file)) try(file.create(stop_file), silent = TRUE)
    failure(if (is_memory_error(e)) "memory" else "error", e)
  }
  if (catch_interrupt) {
    tryCatch(do.call(fun, c(list(job), args)), velmora_job_stop = stopped,
             error = failed, interrupt = function(i) {
               if (!is.null(stop_file)) {
                 try(file.create(stop_file), silent = TRUE)
               }
               failure("interrupt", i)
             })
  } else {
    tryCatch(do.call(fun, c(list(job), args)), error = failed)
  }
}

# The grid row that a fold's job was on after `done` steps, with its
# settings, or NULL.
job_row <- function(job, done, grid) {
  if (!is.list(job) || is.null(job$rows) || done >= length(job$rows)) {
    return(NULL)
  }
  r <- job$rows[[done + 1L]]
  if (!is.data.frame(grid) || r > nrow(grid)) return(list(row = r))
  list(row = r, alpha = grid$alpha[r], l1 = grid$l1[r])
}

is_memory_error <- function(e) {
  grepl("out of memory|cannot allocate|memory exhausted|memory allocation",
        conditionMessage(e), ignore.case = TRUE)
}

# What a worker runs: its share `index` of the jobs, after checking that it
# loaded the Velmora build of the session that sent them. The check uses base
# R alone, since an older build may lack the functions of this one.
run_chunk <- function(index, jobs, fun, args, control) {
  path <- getNamespaceInfo(asNamespace("Velmora"), "path")
  desc <- read.dcf(file.path(path, "DESCRIPTION"), c("Version", "Built"))
  if (!identical(unname(desc[1L, ]), control$build)) {
    return(structure(list(version = desc[1L, 1L], built = desc[1L, 2L],
                          path = dirname(path),
                          host = Sys.info()[["nodename"]]),
                     class = "velmora_job_build"))
  }
  # What the jobs cached of their data goes with the share (see
  # shared_value() in cv-run.R).
  on.exit(release_shared(), add = TRUE)
  lapply(seq_along(index), function(i) {
    run_job(index[[i]], jobs[[i]], fun, args, control)
  })
}

# Drops what the jobs of this process cached of their data: the data of a
# cross-validation read from its file, and the designs of its last fold.
release_shared <- function() {
  job_state$shared <- NULL
  job_state$fold <- NULL
}

# The version and build stamp of the Velmora that this session loaded, read
# once (a later installation over it does not change what was loaded).
session_build <- function() {
  if (is.null(job_state$build)) {
    path <- getNamespaceInfo(asNamespace("Velmora"), "path")
    job_state$build <- unname(read.dcf(file.path(path, "DESCRIPTION"),
                                       c("Version", "Built"))[1L, ])
  }
  job_state$build
}

# ---- the futures ---------------------------------------------------------------

# Runs the jobs as futures of the plan and returns their values; a failed,
# interrupted or lost job stops the others and becomes a velmora_error. An
# interrupt of this session leaves the futures to the next run, which
# collects them first.
run_futures <- function(jobs, fun, args, control, ship, call) {
  collect_pending(call)
  n <- length(jobs)
  dir <- tempfile("velmora-jobs-")
  dir.create(dir)
  control$dir <- dir
  control$build <- session_build()
  shipped <- function_globals(ship)
  workers <- suppressWarnings(future::nbrOfWorkers())
  nchunks <- max(1L, min(n, if (is.finite(workers)) workers else n))
  chunks <- unname(split(seq_len(n), ceiling(seq_len(n) * nchunks / n)))
  futures <- vector("list", nchunks)
  values <- vector("list", n)
  open <- rep(FALSE, nchunks)
  failures <- list()
  finished <- FALSE
  on.exit({
    if (!finished && any(open)) {
      # Interrupted here: the jobs still running are told to stop, and the
      # next run collects them.
      file.create(file.path(dir, "stop"))
      job_state$pending <- list(futures = futures[open], dir = dir,
                                plan = future::plan("next"))
    } else if (is.null(job_state$pending) ||
               !identical(job_state$pending$dir, dir)) {
      unlink(dir, recursive = TRUE)
    }
  }, add = TRUE)
  lost <- function(c, e, receiving = FALSE) {
    failures[[length(failures) + 1L]] <<- lost_worker(chunks[[c]], dir,
                                                      control$labels, e,
                                                      receiving)
    file.create(file.path(dir, "stop"))
  }
  for (c in seq_len(nchunks)) {
    index <- chunks[[c]]
    globals <- c(list(.velmora_chunk = run_chunk, .velmora_index = index,
                      .velmora_jobs = jobs[index], .velmora_fun = fun,
                      .velmora_args = args, .velmora_control = control),
                 shipped$globals)
    f <- tryCatch(
      future::future(quote(.velmora_chunk(.velmora_index, .velmora_jobs,
                                          .velmora_fun, .velmora_args,
                                          .velmora_control)),
                     substitute = FALSE, globals = globals,
                     packages = unique(c("Velmora", shipped$packages)),
                     # The jobs draw no random numbers, but the core opens
                     # R's random-number scope, which creates `.Random.seed`
                     # in a fresh worker: hence no check.
                     seed = NULL, lazy = FALSE,
                     label = sprintf("velmora-jobs-%d-%d", index[1L],
                                     index[length(index)])),
      error = function(e) {
        lost(c, e, receiving = TRUE)
        NULL
      })
    if (is.null(f)) break
    futures[[c]] <- f
    open[c] <- TRUE
  }
  wait <- 0.01
  deadline <- Inf
  while (any(open)) {
    for (c in which(open)) {
      ready <- tryCatch(future::resolved(futures[[c]]), error = function(e) e)
      if (isFALSE(ready)) next
      value <- if (isTRUE(ready)) {
        tryCatch(future::value(futures[[c]]),
                 error = function(e) e)
      } else ready
      open[c] <- FALSE
      if (inherits(value, "velmora_job_build")) {
        failures[[length(failures) + 1L]] <- value
        file.create(file.path(dir, "stop"))
      } else if (inherits(value, "error")) {
        lost(c, value)
      } else {
        for (i in seq_along(value)) {
          o <- value[[i]]
          if (inherits(o, "velmora_job_failure")) {
            if (o$kind != "stopped") failures[[length(failures) + 1L]] <- o
          } else {
            values[chunks[[c]][i]] <- list(o)
          }
        }
      }
      if (length(failures) && !is.finite(deadline)) {
        deadline <- Sys.time() + jobs_grace
      }
    }
    if (!any(open) || Sys.time() > deadline) break
    Sys.sleep(wait)
    wait <- min(0.25, wait * 1.5)
  }
  # What the run leaves on disk goes with it (batchtools registries of
  # failed jobs, with their data and logs); jobs that did not stop in time
  # are left to the next run.
  for (f in futures[!open]) drop_registry(f)
  if (any(open)) {
    job_state$pending <- list(futures = futures[open], dir = dir,
                              plan = future::plan("next"))
    open[] <- FALSE
  }
  finished <- TRUE
  if (length(failures)) {
    raise_failure(failures[[1L]], remote = TRUE, call = call)
  }
  values
}

# A failure record for a chunk whose worker was lost (it died, was killed,
# or its job was cancelled by the scheduler): the job it was on is the one
# whose mark it left in the run's directory.
lost_worker <- function(index, dir, labels, e, receiving) {
  marks <- file.path(dir, sprintf("job-%d", index))
  on <- index[file.exists(marks)]
  k <- if (length(on)) on[1L] else index[1L]
  where <- if (length(on)) strsplit(readLines(marks[index == k]), " ")[[1L]]
  kind <- if (receiving) "send"
          else if (inherits(e, "BatchtoolsFutureError")) "expired" else "lost"
  structure(list(index = k, kind = kind,
                 label = if (length(on) || length(index) == 1L) labels[[k]]
                         else paste(labels[index], collapse = " or "),
                 row = NULL, class = class(e),
                 # future's post-mortem can call a killed worker alive
                 message = sub("\\s*Post-mortem diagnostic:.*$", "",
                               conditionMessage(e)),
                 pid = if (length(where)) as.integer(where[1L]),
                 host = if (length(where)) where[2L]),
            class = "velmora_job_failure")
}

# Removes what a batchtools future keeps on disk (its registry, with the
# data and the log) when its result is no longer wanted; future.batchtools
# removes it itself after a successful value().
drop_registry <- function(f) {
  dir <- tryCatch(f$config$reg$file.dir, error = function(e) NULL)
  if (is.character(dir) && length(dir) == 1L && dir.exists(dir)) {
    unlink(dir, recursive = TRUE)
  }
}

# Collects the futures that an interrupted run left. Those that do not end
# within `pending_grace` seconds hold workers of the plan, which the next
# futures would wait for without end: the run refuses instead.
collect_pending <- function(call) {
  pending <- job_state$pending
  if (is.null(pending)) return(invisible())
  if (!identical(pending$plan, future::plan("next"))) {
    # The plan was set again since: its workers are new.
    lapply(pending$futures, drop_registry)
    job_state$pending <- NULL
    unlink(pending$dir, recursive = TRUE)
    return(invisible())
  }
  deadline <- Sys.time() + pending_grace
  open <- rep(TRUE, length(pending$futures))
  repeat {
    for (c in which(open)) {
      f <- pending$futures[[c]]
      ready <- tryCatch(future::resolved(f), error = function(e) TRUE)
      if (isTRUE(ready)) {
        try(future::value(f, stdout = FALSE, signal = FALSE), silent = TRUE)
        drop_registry(f)
        open[c] <- FALSE
      }
    }
    if (!any(open) || Sys.time() > deadline) break
    Sys.sleep(0.1)
  }
  if (any(open)) {
    pending$futures <- pending$futures[open]
    job_state$pending <- pending
    abort(sprintf(ngettext(sum(open),
                           "An earlier run of Velmora was interrupted and %d of its jobs still holds a worker of the future plan after %d seconds: reset the plan before the next run (`future::plan(future::sequential)`, then your plan again; a cluster made by hand must be made again).",
                           "An earlier run of Velmora was interrupted and %d of its jobs still hold workers of the future plan after %d seconds: reset the plan before the next run (`future::plan(future::sequential)`, then your plan again; a cluster made by hand must be made again)."),
                  sum(open), pending_grace),
          class = "velmora_error_workers_busy", call = call)
  }
  job_state$pending <- NULL
  unlink(pending$dir, recursive = TRUE)
  invisible()
}

# Evaluates `expr` with the environment variable USER set to this process's
# user when it is unset or empty (as in CI and some batch environments):
# batchtools asks the scheduler for the jobs of `--user=$USER`, and with an
# empty name it sees none and takes running jobs for expired ones.
with_user <- function(expr) {
  if (!nzchar(Sys.getenv("USER"))) {
    had <- !is.na(Sys.getenv("USER", unset = NA))
    Sys.setenv(USER = Sys.info()[["effective_user"]])
    on.exit(if (had) Sys.setenv(USER = "") else Sys.unsetenv("USER"))
  }
  expr
}

# ---- the messages --------------------------------------------------------------

# Raises the velmora_error of a failed job: the job (and grid row), the
# worker, what happened and what to do.
raise_failure <- function(f, remote, call) {
  if (inherits(f, "velmora_job_build")) {
    abort(sprintf("The workers of the future plan run another Velmora build than this session (version %s, built \"%s\" in %s on %s; this session has version %s, built \"%s\"): install the same build for the workers, or start them with this session's library path (`.libPaths()`).",
                  f$version, f$built, f$path, f$host,
                  utils::packageVersion("Velmora"), session_build()[2L]),
          class = "velmora_error_worker_build", call = call)
  }
  what <- f$label
  if (!is.null(f$row)) {
    what <- if (is.null(f$row$alpha)) {
      sprintf("%s, grid row %d", what, f$row$row)
    } else {
      sprintf("%s, grid row %d (alpha %s, l1 %s)", what, f$row$row,
              format(f$row$alpha, digits = 4), format(f$row$l1, digits = 4))
    }
  }
  worker <- if (!is.null(f$pid)) {
    sprintf("the worker with process id %d on %s", f$pid, f$host)
  } else "its worker"
  if (f$kind %in% c("lost", "send", "expired") &&
      grepl("there is no package called", f$message, fixed = TRUE)) {
    abort(sprintf("The workers of the future plan have no Velmora installed (%s): install it where they run, or start them with this session's library path (`.libPaths()`).",
                  f$message),
          class = c("velmora_error_worker_build", "velmora_error_worker"),
          call = call)
  }
  switch(f$kind,
    interrupt = abort(sprintf("%s was interrupted on %s: no result is returned, and the run's other jobs were stopped.",
                              upper_first(what), worker),
                      class = c("velmora_error_interrupted",
                                "velmora_error_worker"), call = call),
    memory = abort(sprintf("%s ran out of memory on %s: %s. Use fewer workers, or less data per job (fewer samples or features), or give the workers more memory.",
                           upper_first(what), worker, f$message),
                   class = c("velmora_error_worker_memory",
                             "velmora_error_worker"), call = call),
    send = abort(sprintf("%s could not be sent to a worker of the future plan: %s. The worker died (a worker that dies while it receives the data may have run out of memory: use fewer workers, or less data per job) or its connection broke (an interrupt can break it); reset the plan before the next run (`future::plan(future::sequential)`, then your plan again; a cluster made by hand must be made again).",
                         upper_first(what), f$message),
                 class = c("velmora_error_worker_lost",
                           "velmora_error_worker"), call = call),
    expired = abort(sprintf("%s ended without a result: its batchtools job (%s) expired, was cancelled or failed: %s. The run's other jobs were stopped and its registries removed. If the job ran out of memory or time, ask for more (`resources`) or use less data per job.",
                            upper_first(what), worker, f$message),
                    class = c("velmora_error_worker_lost",
                              "velmora_error_worker"), call = call),
    lost = abort(sprintf("%s ended without a result: %s died, was killed or its job was cancelled (%s). The run's other jobs were stopped; reset the plan before the next run (`future::plan(future::sequential)`, then your plan again; a cluster made by hand must be made again). If it ran out of memory, use fewer workers or less data per job.",
                         upper_first(what), worker, f$message),
                 class = c("velmora_error_worker_lost",
                           "velmora_error_worker"), call = call),
    {
      # An error of the job itself: its own class, located.
      if ("velmora_error" %in% f$class) {
        extra <- setdiff(f$class, c("velmora_error", "error", "condition"))
        abort(if (remote) sprintf("%s, on %s: %s", upper_first(what), worker,
                                  f$message)
              else sprintf("%s: %s", upper_first(what), f$message),
              class = extra, call = call)
      }
      abort(if (remote) sprintf("%s failed on %s: %s", upper_first(what),
                                worker, f$message)
            else sprintf("%s failed: %s", upper_first(what), f$message),
            class = "velmora_error_worker", call = call)
    })
}

upper_first <- function(x) {
  paste0(toupper(substring(x, 1L, 1L)), substring(x, 2L))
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
