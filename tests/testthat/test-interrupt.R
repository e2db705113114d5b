# Ctrl-C during a fit reaches the caller as R's interrupt: no fit that
# stopped early is returned as if it had made every pass.

# Runs `fit` (a function of the data and a flag file, which it creates when
# the interrupt may come) in a child R process, interrupts it once the flag
# is there and returns what the child's call ended with: "interrupt", or the
# class of its value or error. A child still running 60 s later fails.
interrupted_outcome <- function(fit) {
  flag <- tempfile("ready")
  child <- callr::r_bg(function(fit, flag) {
    library(Velmora)
    set.seed(1)
    x <- Matrix::rsparsematrix(20000, 200, 0.05)
    y <- rbinom(20000, 1, 0.5)
    tryCatch({
      out <- fit(x, y, flag)
      class(out)[1L]
    }, interrupt = function(i) "interrupt",
    error = function(e) paste("error:", conditionMessage(e)))
  }, args = list(fit = fit, flag = flag), libpath = velmora_lib_paths())
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  interrupt_when_ready(child, flag)
  child$wait(60000)
  expect_false(child$is_alive())
  child$get_result()
}

test_that("Ctrl-C stops a fit without validation, a best-pass refit and a multinomial fit", {
  skip_without_callr()
  cases <- list(
    plain = function(x, y, flag) {
      file.create(flag)
      Velmora::velmora(x, y, family = "binomial", passes = 1e6)
    },
    # the metric creates the flag at the last pass of the first run, whose
    # best pass is the one before: the interrupt comes during the refit
    refit = function(x, y, flag) {
      passes <- 3000L
      pass <- 0L
      metric <- function(p, a) {
        pass <<- pass + 1L
        if (pass == 2L * passes) file.create(flag)
        if (pass %% 2L == 1L) 0 else if (pass < 2L * passes) -pass else 0
      }
      Velmora::velmora(x, y, family = "binomial", passes = passes,
                       validation = list(x = x[1:10, ], y = y[1:10]),
                       metric = metric, select = "best")
    },
    multinomial = function(x, y, flag) {
      file.create(flag)
      Velmora::velmora(x, factor(y + (seq_along(y) %% 2)),
                       family = "multinomial", passes = 1e6)
    })
  for (nm in names(cases)) {
    expect_identical(interrupted_outcome(cases[[nm]]), "interrupt", info = nm)
  }
})
