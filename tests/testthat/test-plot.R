# plot() of a velmora fit.

test_that("plot draws both curves and returns the fit invisibly", {
  m <- mt_fit(passes = 5)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_invisible(res <- plot(m$fit))
  expect_identical(res, m$fit)
  usr <- graphics::par("usr")
  expect_identical(graphics::par("ylog"), TRUE)
  expect_invisible(plot(m$fit, log = "", main = "curve"))
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3)
  # the training curve alone
  expect_invisible(plot(velmora(x, c(1, 2, 3), passes = 2, metric = "mse")))
  # a fit that recorded no metric says what to do
  expect_error(plot(velmora(x, c(1, 2, 3), passes = 2)),
               "^The fit recorded no metric: give `validation`",
               class = "velmora_error")
})

test_that("the legend sits in the corner the curves leave free", {
  seen <- new.env()
  suppressMessages(trace("legend", where = asNamespace("graphics"),
                         print = FALSE,
                         tracer = bquote(assign("at", x, envir = .(seen)))))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
    suppressMessages(untrace("legend", where = asNamespace("graphics")))
  })
  for (metric in c("logloss", "auc")) {
    m <- mt_fit(passes = 4, metric = metric)
    plot(m$fit)
    expect_identical(seen$at, if (metric == "auc") "bottomright" else "topright",
                     info = metric)
  }
})

test_that("the per-class plot of a multinomial fit labels the best pass it marks", {
  seen <- new.env()
  suppressMessages(trace("legend", where = asNamespace("graphics"),
                         print = FALSE,
                         tracer = bquote(assign("labels", legend,
                                                envir = .(seen)))))
  grDevices::pdf(NULL)
  on.exit({
    grDevices::dev.off()
    suppressMessages(untrace("legend", where = asNamespace("graphics")))
  })
  m <- multi_problem(90, labels = c("a", "b", "c"), seed = 4)
  tr <- 1:60
  fit <- velmora(m$x[tr, ], m$y[tr], family = "multinomial", passes = 4,
                 validation = list(x = m$x[-tr, ], y = m$y[-tr]))
  plot(fit, type = "class")
  expect_identical(seen$labels,
                   c("a", "b", "c", sprintf("best pass (%d)", fit$best_pass)))
  # Without validation no pass is marked.
  plain <- velmora(m$x, m$y, family = "multinomial", passes = 3,
                   metric = "logloss")
  plot(plain, type = "class")
  expect_identical(seen$labels, c("a", "b", "c"))
})
