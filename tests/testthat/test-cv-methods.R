# print(), plot(), predict() and coef() of a cross-validation.

test_that("print and plot show the choices", {
  d <- cv_problem()
  cv <- suppressMessages(cv_velmora(d$x, d$y, passes = 5, nfolds = 4,
                                    seed = 1, grid = data.frame(l1 = c(0, 2))),
                         classes = "velmora_message_cv_edge")
  out <- capture.output(print(cv))
  expect_match(out, "4-fold cross-validation of a gaussian model, 240 samples",
               fixed = TRUE, all = FALSE)
  min_line <- grep("^min ", out, value = TRUE)
  expect_match(min_line, sprintf("^min +%d ", cv$passes_min))
  expect_match(out, sprintf("grid row %d of 2", cv$best_row), all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(cv), cv)
  expect_identical(plot(cv, row = 2), cv)
  expect_error(plot(cv, row = 3), "`row` must be a row of the grid",
               class = "velmora_error")
  expect_error(predict(cv, d$x, passes = "best"),
               "`passes` must be one of \"min\", \"1se\"",
               class = "velmora_error")
})

test_that("the path plot labels only the known non-zero counts", {
  # NA: every fold's run of that value stopped early
  labels <- nonzero_labels(c(3, NA, 12.5, NA))
  expect_identical(trimws(labels), c("3", "", "12.5", ""))
  expect_identical(nonzero_labels(c(NA_real_, NA_real_)), c("", ""))
  d <- cv_problem(120, 6)
  cv <- suppressMessages(cv_velmora(d$x, d$y, passes = 3, nfolds = 3,
                                    seed = 2, nl1 = 5),
                         classes = "velmora_message_cv_edge")
  cv$grid$nonzero[] <- NA_real_
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(cv), cv)
  # Unknown at the choices, the counts are those of the final fits there.
  g <- cv$grid[cv$grid$alpha == cv$settings$alpha, ]
  nz <- path_nonzero(cv, g)
  expect_identical(nz[g$l1 == cv$l1_min], as.double(n_nonzero(cv$fit)))
  expect_true(all(is.na(nz[!g$l1 %in% c(cv$l1_min, cv$l1_1se)])))
  g$nonzero[] <- 7
  expect_identical(path_nonzero(cv, g), rep(7, nrow(g)))
})

test_that("the summary of a path counts its values of l1, not its rows", {
  d <- cv_problem(120, 6)
  cases <- list(
    list(args = list(nl1 = 5, alpha = 0.5),
         text = " (l1 the best of a path of 5 values)"),
    list(args = list(nl1 = 5),
         text = " (l1 the best of a path of 5 values, alpha the better of "),
    list(args = list(grid = data.frame(l1 = c(0, 1, 2))),
         text = " (best of 3 grid rows)"))
  for (cs in cases) {
    cv <- suppressMessages(
      do.call(cv_velmora, c(list(d$x, d$y, passes = 3, nfolds = 3, seed = 2),
                            cs$args)),
      classes = "velmora_message_cv_edge")
    line <- grep("^Settings:", capture.output(print(summary(cv))),
                 value = TRUE)
    expect_match(line, cs$text, fixed = TRUE, info = cs$text)
  }
})
