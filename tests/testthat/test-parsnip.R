# The parsnip engine "velmora": registration whichever package loads first,
# the mapping of penalty and mixture, engine arguments, sparse x, and
# predictions equal to those of velmora() itself.

skip_if_not_installed("parsnip")

parsnip_data <- function(n = 300, p = 6, seed = 31) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, density = 0.4)
  colnames(x) <- paste0("f", seq_len(p))
  eta <- as.vector(x %*% rnorm(p))
  list(x = x, gaussian = eta + rnorm(n, sd = 0.3),
       poisson = rpois(n, exp(eta / 2)),
       binomial = factor(ifelse(runif(n) < plogis(eta), "yes", "no"),
                         levels = c("no", "yes")))
}

test_that("the engine is registered whether parsnip loads before or after", {
  skip_if_not_installed("callr")
  engines <- function(parsnip_first) {
    callr::r(function(parsnip_first) {
      if (parsnip_first) loadNamespace("parsnip")
      loadNamespace("Velmora")
      if (!parsnip_first) loadNamespace("parsnip")
      env <- parsnip::get_model_env()
      vapply(c("linear_reg", "logistic_reg", "poisson_reg"), function(m) {
        e <- env[[m]]
        paste(e$mode[e$engine == "velmora"], collapse = ",")
      }, "")
    }, list(parsnip_first), libpath = .libPaths())
  }
  want <- c(linear_reg = "regression", logistic_reg = "classification",
            poisson_reg = "regression")
  for (first in c(TRUE, FALSE)) {
    expect_identical(engines(first), want, info = paste("parsnip first:", first))
  }
  # Registering again changes nothing and raises nothing.
  loadNamespace("parsnip")
  expect_false(Velmora:::register_parsnip_engine())
})

test_that("fits and predictions equal velmora() with the mapped penalties", {
  d <- parsnip_data()
  cases <- list(
    list(spec = parsnip::linear_reg(penalty = 0.4, mixture = 0.25),
         family = "gaussian", y = d$gaussian, l1 = 0.1, l2 = 0.3,
         engine = list(alpha = 0.2), type = "numeric"),
    list(spec = parsnip::logistic_reg(penalty = 2, mixture = 1),
         family = "binomial", y = d$binomial, l1 = 2, l2 = 0,
         engine = list(alpha = 0.3, beta = 2, passes = 4), type = "prob"),
    list(spec = parsnip::poisson_reg(penalty = 1, mixture = 0),
         family = "poisson", y = d$poisson, l1 = 0, l2 = 1,
         engine = list(passes = 3), type = "numeric"),
    # Unset penalty and mixture: Velmora's own defaults.
    list(spec = parsnip::linear_reg(), family = "gaussian", y = d$gaussian,
         l1 = 1, l2 = 1, engine = list(), type = "numeric"),
    list(spec = parsnip::linear_reg(mixture = 0.75), family = "gaussian",
         y = d$gaussian, l1 = 1.5, l2 = 0.5, engine = list(),
         type = "numeric"))
  rec <- new.env()
  suppressMessages(
    trace("velmora_parsnip_fit", where = asNamespace("Velmora"),
          print = FALSE,
          tracer = bquote(assign("x_class", class(x), envir = .(rec)))))
  on.exit(suppressMessages(
    untrace("velmora_parsnip_fit", where = asNamespace("Velmora"))),
    add = TRUE)
  for (case in cases) {
    info <- case$family
    spec <- do.call(parsnip::set_engine, c(list(case$spec, "velmora"),
                                           case$engine))
    pfit <- parsnip::fit_xy(spec, x = d$x, y = case$y)
    # The sparse matrix reaches the fit as it is.
    expect_identical(rec$x_class, class(d$x), info = info)
    direct <- do.call(velmora, c(list(d$x, case$y, family = case$family,
                                      l1 = case$l1, l2 = case$l2),
                                 case$engine))
    expect_equal(pfit$fit$params[c("l1", "l2")],
                 list(l1 = case$l1, l2 = case$l2), info = info)
    expect_identical(pfit$fit$coefficients, direct$coefficients, info = info)
    new <- d$x[1:9, ]
    if (case$type == "prob") {
      p <- predict(pfit, new, type = "prob")
      expect_identical(names(p), c(".pred_no", ".pred_yes"), info = info)
      expect_identical(p$.pred_yes, unname(predict(direct, new)), info = info)
      expect_equal(p$.pred_no + p$.pred_yes, rep(1, 9), info = info)
      cls <- predict(pfit, new, type = "class")
      expect_identical(cls$.pred_class,
                       unname(predict(direct, new, type = "class")),
                       info = info)
    } else {
      expect_identical(predict(pfit, new)$.pred,
                       unname(predict(direct, new)), info = info)
    }
    expect_identical(predict(pfit, new, type = "raw"),
                     predict(direct, new), info = info)
  }
})

test_that("a formula fit codes factors and predicts new data frames", {
  set.seed(8)
  rows <- sample(nrow(mushroom), 1500)
  train <- mushroom[rows, ]
  test <- mushroom[-rows, ][1:30, ]
  spec <- parsnip::set_engine(parsnip::logistic_reg(penalty = 0.5,
                                                    mixture = 0.5),
                              "velmora", passes = 3)
  pfit <- parsnip::fit(spec, class ~ odor + gill_size, data = train)
  direct <- velmora(class ~ odor + gill_size, data = train,
                    family = "binomial", passes = 3, l1 = 0.25, l2 = 0.25)
  expect_identical(unname(pfit$fit$coefficients),
                   unname(direct$coefficients))
  expect_identical(names(pfit$fit$coefficients),
                   names(direct$coefficients))
  expect_identical(predict(pfit, test, type = "prob")$.pred_poisonous,
                   unname(predict(direct, test)))
  expect_identical(levels(predict(pfit, test)$.pred_class),
                   levels(mushroom$class))
  skip_if_not_installed("generics")
  expect_identical(generics::tidy(pfit), generics::tidy(direct))
})

test_that("conflicting or bad penalties are refused", {
  d <- parsnip_data(n = 40)
  cases <- list(
    list(args = list(penalty = 1, l1 = 2),
         msg = "`l1` can't be given with `penalty` or `mixture`"),
    list(args = list(mixture = 0.5, l2 = 2),
         msg = "`l2` can't be given with `penalty` or `mixture`"),
    list(args = list(mixture = 1.5),
         msg = "`mixture` must be a single number between 0 and 1, not 1.5."),
    list(args = list(penalty = -1),
         msg = "`penalty` must be a single finite number >= 0, not -1."),
    list(args = list(lambda = 1), msg = "has no argument `lambda`"))
  for (case in cases) {
    err <- tryCatch(do.call(velmora_parsnip_fit,
                            c(list(d$x, d$gaussian), case$args)),
                    error = function(e) e)
    expect_s3_class(err, "velmora_error")
    expect_match(conditionMessage(err), case$msg, fixed = TRUE,
                 info = case$msg)
  }
  # Without penalty and mixture, l1 and l2 are engine arguments.
  fit <- velmora_parsnip_fit(d$x, d$gaussian, l1 = 0.5, l2 = 0, passes = 2)
  expect_identical(fit$params[c("l1", "l2")], list(l1 = 0.5, l2 = 0))
})
