# Faults in parallel runs, sent from outside: each case runs in a child R
# process (its own process group, with its multisession workers) that is
# sent SIGINT or SIGKILL by pid while its jobs run. A case that hangs fails
# at its timeout; after each, no process of the child's group is left.

skip_if_not_installed("future")
skip_if_not_installed("callr")
skip_on_cran()
skip_on_os("windows")

# The pids of the processes in process group `pgid`.
group_pids <- function(pgid) {
  ps <- suppressWarnings(system2("ps", c("-e", "-o", "pid=,pgid="),
                                 stdout = TRUE))
  tab <- utils::read.table(text = ps, col.names = c("pid", "pgid"))
  tab$pid[tab$pgid == pgid]
}

wait_until <- function(cond, timeout) {
  end <- Sys.time() + timeout
  while (!cond()) {
    if (Sys.time() > end) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

# The pid of a worker that runs a job, once both workers run one (from the
# marks that the job runner leaves in the child's temporary directory).
worker_in_job <- function(dir, timeout = 30) {
  pids <- integer()
  wait_until(function() {
    tmp <- file.path(dir, "tempdir")
    if (!file.exists(tmp)) return(FALSE)
    marks <- Sys.glob(file.path(readLines(tmp), "velmora-jobs-*", "job-*"))
    lines <- unlist(lapply(marks, function(m) {
      tryCatch(readLines(m, warn = FALSE), error = function(e) character())
    }))
    lines <- lines[nzchar(lines)]
    pids <<- unique(as.integer(sub(" .*", "", lines)))
    length(pids) >= 2L
  }, timeout)
  if (length(pids)) pids[1L] else NA_integer_
}

# Runs `child(dir, kind)` in a child R process, sends `fault`
# (a function of the child's pid and of the pid of a worker in a job) once a
# job runs, and returns the child's value. Fails when the child does not end
# within `timeout` seconds or leaves processes of its group behind.
run_fault <- function(kind, fault, child = fault_child, timeout = 60) {
  dir <- tempfile("velmora-fault-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  p <- callr::r_bg(child, args = list(dir = dir, kind = kind), libpath = .libPaths(),
                   env = c(callr::rcmd_safe_env(), NOT_CRAN = "true"),
                   package = FALSE, supervise = TRUE)
  pgid <- p$get_pid()
  on.exit({
    left <- group_pids(pgid)
    if (length(left)) tools::pskill(left, tools::SIGKILL)
  }, add = TRUE, after = FALSE)
  worker <- worker_in_job(dir)
  expect_false(is.na(worker), label = "a worker running a job was seen")
  faulted <- Sys.time()
  if (!is.na(worker)) fault(p$get_pid(), worker)
  p$wait(timeout * 1000)
  ended <- !p$is_alive()
  expect_true(ended, label = sprintf("the child ended within %d s", timeout))
  if (!ended) p$kill_tree()
  out <- if (ended) tryCatch(p$get_result(), error = function(e) e)
  if (is.list(out)) {
    out$delay <- as.numeric(difftime(out$first_end, faulted, units = "secs"))
  }
  # The workers stop with the child's plan.
  expect_true(wait_until(function() length(group_pids(pgid)) == 0L, 15),
              label = "no process of the child's group is left")
  out
}

# What the child does: the data, a plan of two multisession workers, the
# run that is faulted (a cross-validation or a multinomial fit, by `kind`),
# caught, and a small cross-validation after it, with the recovery that the
# error message gives when that fails.
fault_child <- function(dir, kind) {
  {
    writeLines(tempdir(), file.path(dir, "tempdir.tmp"))
    set.seed(1)
    x <- Matrix::rsparsematrix(8000, 30, 0.2)
    y <- as.vector(x %*% stats::rnorm(30)) + stats::rnorm(8000)
    y3 <- factor(sample(letters[1:3], 8000, TRUE))
    run <- function() {
      if (kind == "multinomial") {
        Velmora::velmora(x, y3, family = "multinomial", passes = 4000)
      } else {
        # folds of about 15 s each, two per worker: a metric that never
        # moves keeps every run going (a run waits while its metric is
        # that of its first pass)
        Velmora::cv_velmora(x, y, passes = 40000, nfolds = 4, alpha = 0.1,
                            l1 = 0.01, seed = 1,
                            metric = function(predicted, actual) 1)
      }
    }
    small <- function() {
      Velmora::cv_velmora(x[1:400, ], y[1:400], passes = 3, nfolds = 2,
                          alpha = 0.1, l1 = 0.01, seed = 1)$cvraw
    }
    future::plan(future::sequential)
    reference <- small()
    future::plan(future::multisession, workers = 2)
    on.exit(future::plan(future::sequential), add = TRUE)
    file.rename(file.path(dir, "tempdir.tmp"), file.path(dir, "tempdir"))
    first <- tryCatch(run(), error = function(e) e,
                      interrupt = function(i) i)
    first_end <- Sys.time()
    second <- tryCatch(small(), error = function(e) e)
    recovered <- NULL
    if (inherits(second, "error")) {
      # The recovery that the error message gives.
      future::plan(future::sequential)
      future::plan(future::multisession, workers = 2)
      recovered <- tryCatch(small(), error = function(e) e)
    }
    list(first = first, first_end = first_end, second = second,
         recovered = recovered, reference = reference)
  }
}

# The next run on the plan works, or refuses at once (classed) until the
# plan is reset as the message says, and then works. Which of the two
# depends on the future package: recent versions replace a worker whose
# connection broke.
expect_next_run_works <- function(out) {
  if (inherits(out$second, "error")) {
    expect_s3_class(out$second, "velmora_error_worker")
    expect_match(conditionMessage(out$second), "reset the plan", fixed = TRUE)
    expect_identical(out$recovered, out$reference)
  } else {
    expect_identical(out$second, out$reference)
  }
}

test_that("SIGINT to one worker ends the run with a classed error naming the job, and the plan keeps working", {
  skip_if_not_installed("parallelly")
  sigint <- function(child, worker) tools::pskill(worker, tools::SIGINT)
  for (kind in c("cv", "multinomial")) {
    out <- run_fault(kind, sigint)
    # The multinomial case needs training that lets an interrupt reach R
    # (the core's plain training ends early without an error).
    expect_s3_class(out$first, "velmora_error_interrupted")
    if (inherits(out$first, "error")) {
      msg <- conditionMessage(out$first)
      expect_match(msg, "was interrupted on the worker with process id [0-9]+",
                   info = kind)
      expect_match(msg, if (kind == "cv") "^Fold [1-4], grid row 1 "
                        else "^(Job [1-3] of 3|Class \"[abc]\") ",
                   info = kind)
    }
    expect_identical(out$second, out$reference, info = kind)
    # The run ends at once, its jobs on the other worker stopped (they
    # would run for half a minute).
    if (kind == "cv") expect_lt(out$delay, 8)
  }
})

test_that("SIGINT to the session's process group interrupts it, and the next run works", {
  skip_if_not_installed("parallelly")
  out <- run_fault("cv", function(child, worker) {
    # as a terminal's Ctrl-C does (tools::pskill() takes no group)
    system2("kill", c("-INT", sprintf("-%d", child)))
  })
  expect_s3_class(out$first, "interrupt")
  expect_next_run_works(out)
})

test_that("a killed worker gives a prompt error that names its job and the recovery, which works", {
  skip_if_not_installed("parallelly")
  out <- run_fault("cv", function(child, worker) {
    tools::pskill(worker, tools::SIGKILL)
  })
  expect_s3_class(out$first, "velmora_error_worker_lost")
  expect_match(conditionMessage(out$first),
               "^Fold [1-4] ended without a result: the worker with process id [0-9]+ on .* died, was killed")
  expect_match(conditionMessage(out$first), "reset the plan", fixed = TRUE)
  expect_next_run_works(out)
  expect_lt(out$delay, 8)
})

# ---- in this session -----------------------------------------------------------

test_that("a failing metric is located: fold, grid row, settings and worker", {
  skip_if_not_installed("parallelly")
  d <- cv_problem(n = 120)
  metric <- function(p, y) if (length(y) < 50) stop("boom") else mean(p)
  foldid <- rep(c(1L, 1L, 2L, 3L), 30)  # fold 1 has 60 samples, 2 and 3 30
  run <- function() {
    tryCatch(cv_velmora(d$x, d$y, metric = metric, passes = 2,
                        foldid = foldid, grid = data.frame(alpha = 0.1, l1 = 0.5)),
             error = function(e) e)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  e <- run()
  expect_s3_class(e, "velmora_error")
  expect_identical(conditionMessage(e),
                   "Fold 2, grid row 1 (alpha 0.1, l1 0.5): `metric` failed on the held-out data after pass 1: boom")
  future::plan(future::multisession, workers = 2)
  e <- run()
  expect_s3_class(e, "velmora_error")
  expect_match(conditionMessage(e),
               "^Fold [23], grid row 1 \\(alpha 0.1, l1 0.5\\), on the worker with process id [0-9]+ on [^:]+: `metric` failed on the held-out data after pass 1: boom$")
})

test_that("a worker out of memory gives a velmora_error saying what to change", {
  skip_if_not_installed("parallelly")
  d <- cv_problem(n = 60)
  # more than the machine can give, refused at once
  metric <- function(p, y) length(numeric(2^40))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  e <- tryCatch(cv_velmora(d$x, d$y, metric = metric, passes = 1, nfolds = 2,
                           grid = data.frame(alpha = 0.1, l1 = 0)),
                error = function(e) e)
  expect_s3_class(e, "velmora_error_worker_memory")
  expect_match(conditionMessage(e),
               "^Fold [12], grid row 1 .* ran out of memory on the worker with process id [0-9]+ .*cannot allocate.*Use fewer workers, or less data per job")
})

test_that("workers that load another Velmora build are refused", {
  skip_if_not_installed("parallelly")
  # a copy of the installed package whose build stamp differs
  lib <- tempfile("velmora-lib-")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  file.copy(system.file(package = "Velmora"), lib, recursive = TRUE)
  desc <- file.path(lib, "Velmora", "DESCRIPTION")
  lines <- readLines(desc)
  lines[startsWith(lines, "Built:")] <- "Built: R 4.0.0; ; 2020-01-01 00:00:00 UTC; unix"
  writeLines(lines, desc)
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = c(lib, .libPaths()))
  on.exit(parallel::stopCluster(cl), add = TRUE, after = FALSE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  d <- cv_problem(n = 60)
  expect_error(cv_velmora(d$x, d$y, passes = 1, nfolds = 2,
                          grid = data.frame(alpha = 0.1, l1 = 0)),
               "run another Velmora build than this session",
               class = "velmora_error_worker_build")
})

test_that("the Slurm template writes large resources as whole numbers", {
  skip_if_not_installed("batchtools")
  template <- system.file("templates", "slurm.tmpl", package = "Velmora")
  # as batchtools renders it for a job
  render <- function(resources) {
    reg <- list(file.dir = tempfile(), cluster.functions = list(fs.latency = 0))
    dir.create(file.path(reg$file.dir, "jobs"), recursive = TRUE)
    on.exit(unlink(reg$file.dir, recursive = TRUE))
    jc <- list2env(list(job.hash = "j1", job.name = "j1", log.file = "j1.log",
                        uri = "j1.rds", resources = resources))
    out <- batchtools::cfBrewTemplate(reg, paste(readLines(template),
                                                 collapse = "\n"), jc)
    grep("^#SBATCH", readLines(out), value = TRUE)
  }
  lines <- render(list(memory = 1e5, walltime = 6e6, ncpus = 1e1))
  expect_true("#SBATCH --mem-per-cpu=100000" %in% lines)
  expect_true("#SBATCH --time=100000" %in% lines)
  expect_true("#SBATCH --cpus-per-task=10" %in% lines)
  # part of a MiB or a minute is rounded up
  lines <- render(list(memory = 2047.5, walltime = 61))
  expect_true("#SBATCH --mem-per-cpu=2048" %in% lines)
  expect_true("#SBATCH --time=2" %in% lines)
  expect_true("#SBATCH --cpus-per-task=1" %in% lines)
})

test_that("jobs left by an interrupted run are collected by the next, which refuses while they hold the workers", {
  skip_if_not_installed("parallelly")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  on.exit(assign("pending", NULL, envir = Velmora:::job_state), add = TRUE)
  d <- cv_problem(n = 60)
  run <- function() {
    cv_velmora(d$x, d$y, passes = 1, nfolds = 2, seed = 1,
               grid = data.frame(alpha = 0.1, l1 = 0))$cvraw
  }
  reference <- run()
  # As an interrupted run leaves them: jobs on both workers that end soon,
  # then jobs that hold them longer than the next run waits. Each job
  # writes its worker's pid, so that the test can stop it.
  pid_files <- c(tempfile(), tempfile())
  left <- function(seconds) {
    fs <- lapply(pid_files, function(pf) {
      future::future({
        cat(Sys.getpid(), file = pf)
        Sys.sleep(seconds)
      }, globals = list(pf = pf, seconds = seconds))
    })
    assign("pending", list(futures = fs, dir = tempfile(),
                           plan = future::plan("next")),
           envir = Velmora:::job_state)
  }
  left(1)
  expect_identical(run(), reference)
  left(60)
  on.exit({
    pids <- unlist(lapply(pid_files, readLines, warn = FALSE))
    tools::pskill(setdiff(as.integer(pids), Sys.getpid()), tools::SIGKILL)
  }, add = TRUE, after = FALSE)
  expect_error(run(), "still hold workers of the future plan after 10 seconds: reset the plan",
               class = "velmora_error_workers_busy")
  # the reset that the message asks for
  future::plan(future::sequential)
  future::plan(future::multisession, workers = 2L)
  expect_identical(run(), reference)
})
