# Calls of the public interface whose results are kept in golden-rlayer.rds
# (made by data-raw/golden-rlayer.R with an earlier build): the R layer may
# move its structure, never these numbers. Each case returns a list of the
# parts that must stay identical to the bit.
golden_cases <- function() {
  mk <- function(n, p, seed, density = 0.2) {
    set.seed(seed)
    x <- Matrix::rsparsematrix(n, p, density)
    x[, 1] <- round(abs(x[, 1]) * 100)       # a column in the hundreds
    x[, 2] <- as.double(x[, 2] != 0)         # an indicator
    eta <- as.vector(x %*% stats::rnorm(p, sd = 0.3)) / 10
    list(x = x, eta = eta)
  }
  parts <- function(f, newx) {
    list(i = f$weights@i, x = f$weights@x, history = f$history,
         passes_used = f$passes_used, pred = unname(predict(f, newx)))
  }
  list(
    binomial_defaults = function() {
      d <- mk(300, 12, 1)
      y <- stats::rbinom(300, 1, stats::plogis(d$eta))
      parts(Velmora::velmora(d$x, y, family = "binomial"), d$x)
    },
    poisson_no_intercept = function() {
      d <- mk(300, 12, 2)
      y <- stats::rpois(300, exp(d$eta))
      parts(Velmora::velmora(d$x, y, family = "poisson", intercept = FALSE,
                             passes = 4), d$x)
    },
    gaussian_unscaled_dgR = function() {
      d <- mk(300, 12, 3)
      y <- d$eta + stats::rnorm(300)
      xr <- methods::as(d$x, "RsparseMatrix")
      parts(Velmora::velmora(xr, y, standardize = FALSE, shuffle = FALSE,
                             passes = 3), xr)
    },
    binomial_best_pass = function() {
      d <- mk(400, 10, 4)
      y <- stats::rbinom(400, 1, stats::plogis(d$eta))
      parts(Velmora::velmora(d$x[1:300, ], y[1:300], family = "binomial",
                             passes = 30, alpha = 1, patience = 3,
                             validation = list(x = d$x[301:400, ],
                                               y = y[301:400])), d$x)
    },
    formula_validation = function() {
      set.seed(5)
      df <- data.frame(g = factor(sample(letters[1:5], 300, TRUE)),
                       u = stats::rnorm(300, 50, 10),
                       h = factor(sample(c("p", "q"), 300, TRUE)))
      df$y <- stats::rbinom(300, 1, stats::plogis((df$u - 50) / 10 +
                                                   (df$g == "a")))
      parts(Velmora::velmora(y ~ g * h + u, df[1:200, ], family = "binomial",
                             validation = df[201:300, ], passes = 6), df)
    },
    hashed = function() {
      set.seed(6)
      df <- data.frame(a = factor(sample(1:50, 300, TRUE)),
                       b = sample(c("x", "y", "z"), 300, TRUE),
                       u = stats::runif(300))
      df$y <- stats::rbinom(300, 1, 0.3 + 0.4 * (df$b == "x"))
      parts(Velmora::velmora(y ~ a + b + a:b + u, df, family = "binomial",
                             hash_bits = 8, passes = 3), df)
    },
    multinomial = function() {
      set.seed(7)
      df <- data.frame(u = stats::rnorm(300), v = stats::rnorm(300),
                       g = factor(sample(letters[1:3], 300, TRUE)))
      df$cl <- factor(ifelse(df$u > 0.5, "hi", ifelse(df$v > 0, "mid", "lo")))
      f <- Velmora::velmora(cl ~ u + v + g, df[1:200, ],
                            family = "multinomial", passes = 8,
                            validation = df[201:300, ], select = "best")
      # `pred` is of the joint calibration, `softmax` the softmax of the
      # class scores that `pred` was before the calibration came.
      list(w = lapply(f$weights, function(v) list(v@i, v@x)),
           history = f$history, pred = unname(predict(f, df)),
           softmax = unname(predict(f, df, calibrated = FALSE)))
    },
    cv_path = function() {
      d <- mk(300, 10, 8)
      y <- stats::rbinom(300, 1, stats::plogis(d$eta))
      cv <- Velmora::cv_velmora(d$x, y, family = "binomial", nl1 = 4,
                                nfolds = 3, seed = 2)
      list(cvm = cv$cvm, grid = cv$grid, min = cv$passes_min,
           fit = parts(cv$fit, d$x))
    },
    cv_multinomial = function() {
      set.seed(9)
      x <- Matrix::rsparsematrix(240, 8, 0.4)
      cl <- factor(sample(c("a", "b", "c"), 240, TRUE))
      cv <- Velmora::cv_velmora(x, cl, family = "multinomial", l1 = 0.5,
                                passes = 4, nfolds = 3, seed = 3)
      list(cvm = cv$cvm, min = cv$passes_min,
           w = lapply(cv$fit$weights, function(v) list(v@i, v@x)))
    },
    declared_features = function() {
      set.seed(10)
      x <- Matrix::sparseMatrix(i = 1:200, j = sample(1e5, 200, TRUE),
                                x = 1, dims = c(200, 1e5))
      y <- stats::rbinom(200, 1, 0.5)
      parts(Velmora::velmora(x, y, family = "binomial", passes = 2, l1 = 0), x)
    })
}
