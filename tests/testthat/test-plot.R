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
