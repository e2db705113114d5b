# Cross-validation gives the sequential result to the bit wherever its jobs
# run: on a PSOCK cluster of two local R processes, and on a Slurm cluster
# through future.batchtools with the template that the package ships (the
# tests of the latter skip when no Slurm cluster answers; tools/slurm.sh
# starts a one-node one).

skip_if_not_installed("future")
skip_if_not_installed("future.apply")

cluster_cases <- function() {
  set.seed(21)
  x <- Matrix::rsparsematrix(240, 9, density = 0.35)
  colnames(x) <- paste0("f", 1:9)
  y <- as.vector(x %*% rnorm(9)) + rnorm(240, sd = 0.4)
  rows <- c(1:300, 4001:4300)
  # (short searches, whose best may sit at their edge: not what is checked)
  quiet <- function(expr) {
    suppressMessages(expr, classes = "velmora_message_cv_edge")
  }
  list(
    matrix = function() {
      quiet(cv_velmora(x, y, passes = 6, nfolds = 3, seed = 5, shuffle = TRUE,
                       grid = data.frame(alpha = c(0.2, 0.6))))
    },
    path = function() {
      quiet(cv_velmora(x, y, passes = 4, nfolds = 3, seed = 5, nl1 = 5,
                       shuffle = TRUE))
    },
    formula = function() {
      quiet(cv_velmora(class ~ odor + gill_size + habitat,
                       data = mushroom[rows, ], family = "binomial",
                       metric = "auc", passes = 4, nfolds = 3, seed = 9))
    })
}

# Runs every case under `plan` and returns the results, with the number of
# rounds of jobs (one per cross-validation, more for a path's search), the
# number of them that went to the plan's futures and the plan's own report
# of where a future runs.
run_under <- function(cases, ...) {
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  ns <- asNamespace("Velmora")
  res <- count_calls("run_futures", ns, count_calls("cv_apply", ns,
    lapply(cases, function(run) run())))
  where <- future::value(future::future(
    list(pid = Sys.getpid(), job = Sys.getenv("SLURM_JOB_ID"))))
  list(results = res$value$value, rounds = res$value$n, calls = res$n,
       where = where)
}

test_that("multisession workers give the sequential results, with and without a path", {
  skip_if_not_installed("parallelly")
  cases <- cluster_cases()
  seq_res <- run_under(cases, future::sequential)
  par_res <- run_under(cases, future::multisession, workers = 2L)
  expect_false(par_res$where$pid == Sys.getpid())
  for (name in names(cases)) {
    expect_identical(par_res$results[[name]], seq_res$results[[name]],
                     info = name)
  }
})

slurm_running <- function() {
  conf <- Sys.getenv("SLURM_CONF")
  if (!nzchar(conf) || !file.exists(conf) || !nzchar(Sys.which("sinfo"))) {
    return(FALSE)
  }
  state <- suppressWarnings(tryCatch(
    system2("sinfo", c("-h", "-N", "-o", "%T"), stdout = TRUE,
            stderr = FALSE),
    error = function(e) character()))
  length(state) > 0L && state[1L] %in% c("idle", "mixed", "allocated")
}

test_that("a PSOCK cluster of two local workers gives the sequential results", {
  skip_if_not_installed("parallelly")
  cases <- cluster_cases()
  seq_res <- run_under(cases, future::sequential)
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
  on.exit(parallel::stopCluster(cl), add = TRUE)
  par_res <- run_under(cases, future::cluster, workers = cl)
  expect_gt(par_res$rounds, length(cases))
  expect_identical(par_res$calls, par_res$rounds)
  expect_false(par_res$where$pid == Sys.getpid())
  for (name in names(cases)) {
    expect_identical(par_res$results[[name]], seq_res$results[[name]],
                     info = name)
  }
})

test_that("Slurm jobs through future.batchtools give the sequential results", {
  skip_if_not_installed("future.batchtools")
  skip_if_not(slurm_running(),
              "no Slurm cluster answers (SLURM_CONF unset or the node is down: tools/slurm.sh start)")
  template <- system.file("templates", "slurm.tmpl", package = "Velmora")
  expect_true(nzchar(template))
  old <- options(future.cache.path = file.path(tempdir(), "future-slurm"))
  on.exit(options(old), add = TRUE)
  cases <- cluster_cases()
  seq_res <- run_under(cases, future::sequential)
  slurm_res <- run_under(cases, future.batchtools::batchtools_slurm,
                         template = template)
  expect_identical(slurm_res$calls, slurm_res$rounds)
  expect_true(nzchar(slurm_res$where$job))
  for (name in names(cases)) {
    expect_identical(slurm_res$results[[name]], seq_res$results[[name]],
                     info = name)
  }
})

test_that("Slurm jobs are followed to their end with USER unset, as in CI", {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("callr")
  skip_if_not(slurm_running(),
              "no Slurm cluster answers (SLURM_CONF unset or the node is down: tools/slurm.sh start)")
  # batchtools asks for its jobs with `squeue --user=$USER` through a shell:
  # with USER unset it saw none and took a job still running for expired
  # (at random, when the job ran at the time it asked). The job runner asks
  # with USER set, which shows a running job; a cross-validation whose jobs
  # run for seconds (a metric that waits) then gives the sequential result.
  child <- function(template, cache) {
    Sys.unsetenv("USER")
    ask <- function() {
      system2("sh", c("-c", shQuote("squeue --user=$USER --noheader --format=%i")),
              stdout = TRUE)
    }
    id <- system2("sbatch", c("--parsable", "--output=/dev/null",
                              "--wrap", shQuote("sleep 60")), stdout = TRUE)
    Sys.sleep(1)
    seen <- list(unset = id %in% ask(),
                 runner = id %in% Velmora:::with_user(ask()))
    system2("scancel", id)
    options(future.cache.path = cache)
    set.seed(21)
    x <- Matrix::rsparsematrix(120, 5, density = 0.4)
    y <- as.vector(x %*% stats::rnorm(5)) + stats::rnorm(120, sd = 0.4)
    metric <- function(p, y) {
      Sys.sleep(1)
      mean((p - y)^2)
    }
    run <- function() {
      Velmora::cv_velmora(x, y, passes = 2, nfolds = 2, seed = 5,
                          grid = data.frame(alpha = 0.2, l1 = 0),
                          metric = metric)$cvraw
    }
    reference <- run()
    future::plan(future.batchtools::batchtools_slurm, template = template)
    slurm <- tryCatch(run(), error = function(e) e)
    list(reference = reference, slurm = slurm, seen = seen,
         user = Sys.getenv("USER", unset = NA))
  }
  cache <- file.path(tempdir(), "future-slurm-nouser")
  on.exit(unlink(cache, recursive = TRUE), add = TRUE)
  p <- callr::r_bg(child, list(
    template = system.file("templates", "slurm.tmpl", package = "Velmora"),
    cache = cache), libpath = .libPaths(), package = FALSE)
  p$wait(120 * 1000)
  expect_false(p$is_alive(), label = "the child still runs after 120 s")
  if (p$is_alive()) p$kill_tree()
  out <- p$get_result()
  expect_identical(out$seen, list(unset = FALSE, runner = TRUE))
  expect_identical(out$slurm, out$reference)
  # USER is unset again afterwards, and no registry is left (only
  # future.batchtools' note of the session)
  expect_identical(out$user, NA_character_)
  expect_identical(setdiff(basename(list.files(cache, recursive = TRUE)),
                           "sessioninfo.txt"), character())
})
