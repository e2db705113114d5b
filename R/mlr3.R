# The mlr3 learners "classif.velmora" and "regr.velmora", registered in
# mlr3's dictionary of learners when mlr3 is loaded (see zzz.R). mlr3 is not
# a dependency, so their R6 classes are made when they are registered.

#' mlr3 learners: classif.velmora and regr.velmora
#'
#' With mlr3 installed, `mlr3::lrn("classif.velmora")` and
#' `mlr3::lrn("regr.velmora")` fit [velmora()] models in mlr3: a
#' classification learner for two classes (the binomial family) and more
#' (the multinomial family, see [velmora_multinomial]), with the predict
#' types `"response"` and `"prob"`, and a regression learner for the
#' gaussian family and, with `family = "poisson"`, counts. They are added to
#' mlr3's dictionary of learners when mlr3 is loaded, before or after
#' Velmora.
#'
#' Numeric features reach [velmora()] as a matrix. Tasks with factor,
#' character or logical features are fitted from the formula `..y ~ .` on
#' the data, so that [velmora()] codes the factors itself (a sparse design);
#' with `hash_bits` set, every task is fitted that way and its features are
#' hashed into 2^`hash_bits` buckets, with no column per level (see the
#' `hash_bits` argument of [velmora()]).
#'
#' The parameters are the settings of [velmora()], with its defaults:
#' `alpha`, `beta`, `l1`, `l2`, `passes`, `intercept`, `standardize`,
#' `shuffle`, `seed`, `metric`, `select`, `patience`, `hash_bits`,
#' `hash_seed`, and for `"regr.velmora"` `family` (`"gaussian"` or
#' `"poisson"`). The learners have the property `"validation"`: set their
#' field `validate` (for example to 0.2, or `"test"` in a resampling) and
#' the validation data are measured after every pass, with `metric`, which
#' `patience` and `select = "best"` need; the score of the returned weights
#' is then `$internal_valid_scores`.
#'
#' @name mlr_learners_velmora
#' @aliases mlr_learners_classif.velmora mlr_learners_regr.velmora
#' @seealso [velmora()], the vignette
#'   `vignette("mlr3", package = "Velmora")`.
#' @examples
#' if (requireNamespace("mlr3", quietly = TRUE)) {
#'   learner <- mlr3::lrn("classif.velmora", predict_type = "prob",
#'                        passes = 3, alpha = 0.5)
#'   task <- mlr3::as_task_classif(mushroom[1:500, c("class", "odor")],
#'                                 target = "class")
#'   learner$train(task)
#'   head(learner$predict(task)$prob, 3)
#' }
NULL

# The parameters of a learner: every setting of velmora() but the
# validation data (the learner's `validate` field gives them) and `verbose`,
# with velmora()'s defaults.
mlr3_param_set <- function(type) {
  def <- velmora_default
  train <- "train"
  params <- list(
    alpha = paradox::p_dbl(lower = 0, default = def("alpha"), tags = train),
    beta = paradox::p_dbl(lower = 0, default = def("beta"), tags = train),
    l1 = paradox::p_dbl(lower = 0, default = def("l1"), tags = train),
    l2 = paradox::p_dbl(lower = 0, default = def("l2"), tags = train),
    passes = paradox::p_int(lower = 1L, default = as.integer(def("passes")),
                            tags = train),
    intercept = paradox::p_lgl(default = def("intercept"), tags = train),
    standardize = paradox::p_lgl(default = def("standardize"), tags = train),
    shuffle = paradox::p_lgl(default = def("shuffle"), tags = train),
    seed = paradox::p_int(default = as.integer(def("seed")),
                          special_vals = list(NULL), tags = train),
    metric = paradox::p_uty(default = def("metric"), tags = train),
    select = paradox::p_fct(levels = def("select"), default = def("select")[1L],
                            tags = train),
    patience = paradox::p_int(lower = 1L, default = def("patience"),
                              special_vals = list(NULL), tags = train),
    hash_bits = paradox::p_int(lower = 1L, upper = hash_max_bits,
                               default = formals(velmora.formula)$hash_bits,
                               special_vals = list(NULL), tags = train),
    hash_seed = paradox::p_int(default = as.integer(formals(velmora.formula)$hash_seed),
                               tags = train))
  if (type == "classif") {
    params$calibrate <- paradox::p_lgl(default = def("calibrate"), tags = train)
  }
  if (type == "regr") {
    families <- c("gaussian", "poisson")
    params$family <- paradox::p_fct(levels = families, default = families[1L],
                                    tags = train)
  }
  do.call(paradox::ps, params)
}

# R6 gives the methods of the learners `self`, `private` and `super`.
utils::globalVariables(c("self", "private", "super"))

# The R6 class of the learner of `type`, "classif" or "regr".
mlr3_learner_class <- function(type) {
  classif <- type == "classif"
  base <- if (classif) mlr3::LearnerClassif else mlr3::LearnerRegr
  R6::R6Class(
    if (classif) "LearnerClassifVelmora" else "LearnerRegrVelmora",
    inherit = base,
    public = list(
      initialize = function() {
        super$initialize(
          id = paste0(type, ".velmora"),
          param_set = mlr3_param_set(type),
          predict_types = if (classif) c("response", "prob") else "response",
          feature_types = c("logical", "integer", "numeric", "character",
                            "factor", "ordered"),
          properties = c(if (classif) c("twoclass", "multiclass"),
                         "validation"),
          packages = "Velmora",
          label = "FTRL-Proximal Generalised Linear Model",
          man = paste0("Velmora::mlr_learners_", type, ".velmora"))
      }),
    active = list(
      validate = function(rhs) {
        if (!missing(rhs)) private$.validate <- mlr3::assert_validate(rhs)
        private$.validate
      },
      internal_valid_scores = function() self$state$internal_valid_scores),
    private = list(
      .validate = NULL,
      .train = function(task) mlr3_train(self, task, type),
      .predict = function(task) mlr3_predict(self, task),
      .extract_internal_valid_scores = function() {
        mlr3_valid_scores(self$model)
      }))
}

# A fit of velmora() on a task, with the learner's parameters and its
# validation task, if any.
mlr3_train <- function(self, task, type) {
  pv <- self$param_set$get_values(tags = "train")
  family <- if (type == "regr") {
    if (is.null(pv$family)) velmora_default("family")[1L] else pv$family
  } else if (length(task$class_names) == 2L) "binomial" else "multinomial"
  hash_bits <- pv$hash_bits
  hash_seed <- pv$hash_seed
  dots <- pv[setdiff(names(pv), c("family", "hash_bits", "hash_seed"))]
  x <- variables_design(as.data.frame(task$data(cols = task$feature_names)),
                        hash_bits, NULL)
  valid <- task$internal_valid_task
  if (!is.null(valid)) {
    vx <- as.data.frame(valid$data(cols = task$feature_names))
    dots$validation <- if (is.data.frame(x)) {
      vx[[variables_response_name(x)]] <- valid$truth()
      vx
    } else {
      list(x = as.matrix(vx), y = valid$truth())
    }
  }
  variables_fit(x, task$truth(), family, dots, hash_bits, hash_seed, NULL)
}

# The predictions of a learner's fit on a task: classes and probabilities
# (one column per class) for classification, the mean for regression.
mlr3_predict <- function(self, task) {
  model <- self$model
  newdata <- as.data.frame(task$data(cols = self$state$feature_names))
  if (is.null(model$terms)) newdata <- as.matrix(newdata)
  if (self$task_type == "regr") {
    return(list(response = unname(stats::predict(model, newdata))))
  }
  response <- unname(stats::predict(model, newdata, type = "class"))
  if (self$predict_type == "response") return(list(response = response))
  prob <- stats::predict(model, newdata)
  if (is.matrix(prob)) {
    prob <- unclass(prob)
    dimnames(prob) <- list(NULL, colnames(prob))
  } else {
    prob <- cbind(1 - unname(prob), unname(prob))
    colnames(prob) <- model$levels
  }
  list(response = response, prob = prob)
}

# The validation score of the returned weights, named by the metric.
mlr3_valid_scores <- function(model) {
  if (is.null(model) || all(is.na(model$history$validation))) return(NULL)
  score <- model$history$validation[model$history$pass == model$passes_used]
  stats::setNames(list(score), model$metric)
}

# Adds the learners to mlr3's dictionary, once.
register_mlr3_learners <- function() {
  if (!isNamespaceLoaded("mlr3")) return(invisible(FALSE))
  learners <- mlr3::mlr_learners
  done <- FALSE
  for (type in c("classif", "regr")) {
    key <- paste0(type, ".velmora")
    if (learners$has(key)) next
    learners$add(key, mlr3_learner_class(type))
    done <- TRUE
  }
  invisible(done)
}

# Takes the learners out of mlr3's dictionary when Velmora is unloaded.
unregister_mlr3_learners <- function() {
  if (!isNamespaceLoaded("mlr3")) return(invisible(FALSE))
  learners <- mlr3::mlr_learners
  for (key in c("classif.velmora", "regr.velmora")) {
    if (learners$has(key)) learners$remove(key)
  }
  invisible(TRUE)
}
