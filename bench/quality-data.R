# Real data sets for the model-quality benchmarks, each with one fixed seeded
# train/test split, in two forms: data frames and a formula for the public
# API, and the same design as samples-in-rows dgCMatrix (no intercept column)
# for glmnet and the experiments. Also the generated 150,000-sample binomial
# problem, and the held-out metrics every script reports.
#
# Data come from Debian's r-cran-* packages: MASS (Boston, Pima), AER
# (DoctorVisits, CPS1988, HousePrices, SwissLabor, NMES1988), kernlab (spam)
# and modeldata (small_fine_foods: Amazon fine-food reviews, a bag-of-words
# text set).

suppressPackageStartupMessages(library(Matrix))

quality_split_seed <- 20260113L
quality_train_share <- 0.75

# Rows of `n` for training, drawn once from the fixed seed.
quality_split <- function(n, seed = quality_split_seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  sort(sample.int(n, round(quality_train_share * n)))
}

# One data set from a data frame and a formula: the design is built on all
# rows at once so that train and test share their columns.
formula_set <- function(name, family, formula, data, note,
                        seed = quality_split_seed) {
  data <- as.data.frame(data)
  rows <- quality_split(nrow(data), seed)
  mf <- model.frame(formula, data)
  x <- Matrix::sparse.model.matrix(formula, mf)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  y <- model.response(mf)
  if (is.factor(y)) y <- as.numeric(y == levels(y)[2L])
  list(name = name, family = family, formula = formula, note = note,
       train = data[rows, , drop = FALSE], test = data[-rows, , drop = FALSE],
       x_train = x[rows, , drop = FALSE], y_train = y[rows],
       x_test = x[-rows, , drop = FALSE], y_test = y[-rows])
}

# Word counts of documents: lower-case runs of letters (and apostrophes),
# features kept when they occur in at least `min_docs` training documents.
bag_of_words <- function(text, train_rows, min_docs = 3L) {
  text <- tolower(text)
  tokens <- regmatches(text, gregexpr("[a-z][a-z']*", text))
  doc <- rep(seq_along(tokens), lengths(tokens))
  word <- unlist(tokens, use.names = FALSE)
  vocab <- sort(unique(word))
  j <- match(word, vocab)
  counts <- Matrix::sparseMatrix(i = doc, j = j, x = 1,
                                 dims = c(length(text), length(vocab)),
                                 dimnames = list(NULL, vocab))
  df <- Matrix::colSums(counts[train_rows, , drop = FALSE] > 0)
  counts[, df >= min_docs, drop = FALSE]
}

text_set <- function(seed = quality_split_seed) {
  e <- new.env()
  utils::data("small_fine_foods", package = "modeldata", envir = e)
  reviews <- rbind(as.data.frame(e$training_data), as.data.frame(e$testing_data))
  rows <- quality_split(nrow(reviews), seed)
  x <- bag_of_words(reviews$review, rows)
  y <- as.numeric(reviews$score == "other")
  list(name = "fine_foods", family = "binomial", formula = NULL,
       note = sprintf("modeldata small_fine_foods, 5000 reviews, score \"other\" (not great) as event; word counts, %d words in >= 3 training reviews",
                      ncol(x)),
       x_train = x[rows, , drop = FALSE], y_train = y[rows],
       x_test = x[-rows, , drop = FALSE], y_test = y[-rows])
}

# The nine sets, in a fixed order; `seed` draws the split.
quality_sets <- function(which = NULL, seed = quality_split_seed) {
  makers <- list(
    boston = function() {
      formula_set("boston", "gaussian", medv ~ ., MASS::Boston,
                  "MASS Boston, medv ~ ., unscaled", seed)
    },
    doctorvisits = function() {
      e <- new.env()
      utils::data("DoctorVisits", package = "AER", envir = e)
      formula_set("doctorvisits", "poisson",
                  visits ~ (gender + health + illness + reduced)^2 + age +
                    income + private + freepoor,
                  e$DoctorVisits, "AER DoctorVisits, poisson, with interactions",
                  seed)
    },
    cps1988 = function() {
      e <- new.env()
      utils::data("CPS1988", package = "AER", envir = e)
      formula_set("cps1988", "gaussian",
                  log(wage) ~ education + experience + I(experience^2) +
                    ethnicity + smsa + region + parttime,
                  e$CPS1988, "AER CPS1988, log(wage), experience and its square unscaled",
                  seed)
    },
    spam = function() {
      e <- new.env()
      utils::data("spam", package = "kernlab", envir = e)
      formula_set("spam", "binomial", type ~ ., e$spam,
                  "kernlab spam, 57 numeric features, spam as event", seed)
    },
    fine_foods = function() text_set(seed),
    houseprices = function() {
      e <- new.env()
      utils::data("HousePrices", package = "AER", envir = e)
      formula_set("houseprices", "gaussian",
                  log(price) ~ lotsize + bedrooms + bathrooms + stories +
                    driveway + recreation + fullbase + gasheat + aircon +
                    garage + prefer, e$HousePrices,
                  "AER HousePrices, log(price), lot size in square feet unscaled",
                  seed)
    },
    swisslabor = function() {
      e <- new.env()
      utils::data("SwissLabor", package = "AER", envir = e)
      formula_set("swisslabor", "binomial",
                  participation ~ income + age + I(age^2) + education +
                    youngkids + oldkids + foreign, e$SwissLabor,
                  "AER SwissLabor, labour-force participation, age and its square",
                  seed)
    },
    nmes1988 = function() {
      e <- new.env()
      utils::data("NMES1988", package = "AER", envir = e)
      formula_set("nmes1988", "poisson",
                  visits ~ health + chronic + adl + region + age + afam +
                    gender + married + school + income + employed +
                    insurance + medicaid,
                  e$NMES1988, "AER NMES1988, physician office visits, poisson",
                  seed)
    },
    pima = function() {
      formula_set("pima", "binomial", type ~ .,
                  rbind(MASS::Pima.tr, MASS::Pima.te),
                  "MASS Pima.tr and Pima.te, diabetes", seed)
    }
  )
  if (!is.null(which)) makers <- makers[which]
  lapply(makers, function(f) f())
}

# A generated binomial problem with `n` samples (samples in rows): 4096
# one-hot features, 20 per sample, skewed popularity, a sparse true model.
generated_set <- function(n = 150000L, seed = 150001L) {
  source(file.path(quality_bench_dir(), "generate.R"), local = TRUE)
  shape <- list(name = "gen", p = 4096L, n = as.integer(n * 4 / 3), k = 20L,
                mixed = FALSE, seed = seed)
  prob <- make_problem(shape)
  xt <- prob$x
  x <- methods::as(new("dgRMatrix", p = xt@p, j = xt@i, x = xt@x,
                       Dim = rev(xt@Dim)), "CsparseMatrix")
  colnames(x) <- sprintf("f%d", seq_len(ncol(x)))
  y <- prob$y$binomial
  rows <- seq_len(n)
  list(name = sprintf("generated_%dk", n %/% 1000L), family = "binomial",
       formula = NULL,
       note = sprintf("bench/generate.R, %d training + %d test samples, 4096 one-hot features, 20 per sample",
                      n, nrow(x) - n),
       x_train = x[rows, , drop = FALSE], y_train = y[rows],
       x_test = x[-rows, , drop = FALSE], y_test = y[-rows])
}

quality_bench_dir <- function() {
  script <- sub("^--file=", "",
                grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  if (is.na(script)) "bench" else dirname(normalizePath(script))
}

# ---- the public API on a set ---------------------------------------------------

# `expr` without its messages and warnings.
quiet <- function(expr) suppressMessages(suppressWarnings(expr))

# `expr`, quietly, with its elapsed time in seconds.
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- quiet(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# velmora() or cv_velmora() on a set with the defaults and `extra`
# arguments: the formula method where the set has a formula.
fit_public <- function(fun, d, extra = list()) {
  if (!is.null(d$formula)) {
    do.call(fun, c(list(d$formula, data = d$train, family = d$family), extra))
  } else {
    do.call(fun, c(list(d$x_train, d$y_train, family = d$family), extra))
  }
}

# The predictions of a fit or cross-validation for the set's test rows.
predict_public <- function(object, d, ...) {
  if (!is.null(d$formula)) {
    as.numeric(predict(object, newdata = d$test, ...))
  } else {
    as.numeric(predict(object, newx = d$x_test, ...))
  }
}

# ---- held-out metrics ---------------------------------------------------------

unit_deviance <- function(family, mu, y) {
  switch(family,
    gaussian = (y - mu)^2,
    binomial = {
      p <- pmin(pmax(mu, 1e-15), 1 - 1e-15)
      -2 * (y * log(p) + (1 - y) * log1p(-p))
    },
    poisson = {
      mu <- pmax(mu, .Machine$double.xmin)
      2 * (ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
    })
}

mean_deviance <- function(family, mu, y) mean(unit_deviance(family, mu, y))

auc <- function(p, y) {
  n1 <- sum(y > 0.5)
  n0 <- length(y) - n1
  r <- rank(p)
  (sum(r[y > 0.5]) - n1 * (n1 + 1) / 2) / (as.double(n1) * n0)
}

# The held-out metrics of predictions `mu` (response scale) of a family:
# deviance per sample, and RMSE (gaussian, poisson) or log loss and AUC.
held_out <- function(family, mu, y) {
  out <- c(deviance = mean_deviance(family, mu, y))
  if (family == "binomial") {
    c(out, logloss = out[["deviance"]] / 2, auc = auc(mu, y))
  } else {
    c(out, rmse = sqrt(mean((y - mu)^2)))
  }
}

# The deviance of the intercept-only model: the training mean predicts.
null_deviance <- function(family, y_train, y) {
  mean_deviance(family, rep(mean(y_train), length(y)), y)
}
