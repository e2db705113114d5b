test_that("design_threads() reads the option, then the environment, then the cores", {
  old <- options(velmora.threads = NULL)
  old_env <- Sys.getenv(c("VELMORA_THREADS", "_R_CHECK_LIMIT_CORES_"), NA)
  on.exit({
    options(old)
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v)
      else do.call(Sys.setenv, as.list(old_env[v]))
    }
  })
  Sys.unsetenv(c("VELMORA_THREADS", "_R_CHECK_LIMIT_CORES_"))
  n <- Velmora:::design_threads()
  expect_true(is.integer(n) && n >= 1L && n <= 4L)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_lte(Velmora:::design_threads(), 2L)
  Sys.setenv(VELMORA_THREADS = "3")
  expect_identical(Velmora:::design_threads(), 3L)
  options(velmora.threads = 1)
  expect_identical(Velmora:::design_threads(), 1L)
  for (bad in list(0, 1.5, "2", NA, c(1, 2))) {
    options(velmora.threads = bad)
    expect_error(Velmora:::design_threads(), "`options(velmora.threads)` must be",
                 fixed = TRUE, class = "velmora_error")
  }
  options(velmora.threads = NULL)
  Sys.setenv(VELMORA_THREADS = "many")
  expect_error(Velmora:::design_threads(), "`VELMORA_THREADS` must be",
               fixed = TRUE, class = "velmora_error")
})
