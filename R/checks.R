# The checks of single arguments (numbers, counts, flags, choices, the
# family, the response, unknown arguments) and the helpers that raise
# classed conditions, in one style: each failure is an error of class
# "velmora_error" whose message names the argument, says what it must be and
# what it got. Checks that relate the data to each other or to a model
# (columns, levels, stored values) live with the design in design.R; those
# of cross-validation's own arguments (grid, folds) with it in cv.R and
# cv-run.R. Everything is checked before it reaches the compiled core.

# Raises a classed error. `class` adds more specific classes in front of
# "velmora_error".
abort <- function(message, class = NULL, call = NULL) {
  cond <- errorCondition(message, class = c(class, "velmora_error"),
                         call = call)
  stop(cond)
}

# Raises a classed warning.
warn <- function(message, class = NULL, call = NULL) {
  cond <- warningCondition(message, class = c(class, "velmora_warning"),
                           call = call)
  warning(cond)
}

# Signals a classed message.
inform <- function(message, class = NULL) {
  cond <- structure(class = c(class, "velmora_message", "message",
                              "condition"),
                    list(message = paste0(message, "\n"), call = NULL))
  message(cond)
}

# A short description of a value, for the "not ..." part of a message.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return("a data frame")
  if (isS4(x)) return(sprintf("a <%s> object", class(x)[1L]))
  if (is.factor(x)) {
    return(if (length(x) == 1L) "a factor of length 1"
           else sprintf("a factor of length %d", length(x)))
  }
  if (is.matrix(x)) {
    type <- if (is.numeric(x)) "numeric" else typeof(x)
    return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), type))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.atomic(x)) {
    type <- switch(typeof(x), double = "numeric", integer = "integer",
                   logical = "logical", character = "character",
                   complex = "complex", raw = "raw", typeof(x))
    if (length(x) == 0L) return(sprintf("an empty %s vector", type))
    if (length(x) == 1L) {
      if (is.character(x)) {
        return(if (is.na(x)) "NA" else sprintf("\"%s\"", x))
      }
      if (is.numeric(x) || is.logical(x)) {
        return(format(x, digits = 15))
      }
    }
    return(sprintf("%s %s vector of length %d",
                   if (type == "integer") "an" else "a", type, length(x)))
  }
  sprintf("an object of class \"%s\"", class(x)[1L])
}

# A single finite number, at least `lower` (or above it when `strict`).
check_number <- function(x, arg, lower = -Inf, strict = FALSE, call = NULL) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x) &&
    (if (strict) x > lower else x >= lower)
  if (!ok) {
    bound <- if (is.finite(lower)) {
      sprintf(" %s %s", if (strict) ">" else ">=", format(lower))
    } else ""
    abort(sprintf("`%s` must be a single finite number%s, not %s.", arg,
                  bound, describe(x)), call = call)
  }
  as.double(x)
}

# A single whole number in [lower, upper]; returned as an integer.
check_count <- function(x, arg, lower = 1, upper = .Machine$integer.max,
                        call = NULL) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x) &&
    x == trunc(x) && x >= lower && x <= upper
  if (!ok) {
    abort(sprintf("`%s` must be a single whole number >= %s, not %s.", arg,
                  format(lower), describe(x)), call = call)
  }
  as.integer(x)
}

# NULL (handled by the caller) or a single whole number >= lower.
check_optional_count <- function(x, arg, lower, call = NULL) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x) &&
    x == trunc(x) && x >= lower && x <= .Machine$integer.max
  if (!ok) {
    abort(sprintf("`%s` must be NULL or a single whole number%s, not %s.", arg,
                  if (lower > -.Machine$integer.max) {
                    sprintf(" >= %s", format(lower))
                  } else "", describe(x)), call = call)
  }
  as.integer(x)
}

# TRUE or FALSE.
check_flag <- function(x, arg, call = NULL) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe(x)),
          call = call)
  }
  x
}

# One of `choices`, matched exactly (no abbreviation).
check_choice <- function(x, arg, choices, call = NULL) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort(sprintf("`%s` must be one of %s, not %s.", arg,
                  paste0("\"", choices, "\"", collapse = ", "), describe(x)),
          call = call)
  }
  x
}

# Refuses whatever reached `...`: named arguments that no method knows
# (with a hint for the usual ones from other modelling functions and for
# near-misses) and unnamed extras.
check_dots_empty <- function(dots, fun, known, call = NULL) {
  if (length(dots) == 0L) return(invisible())
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  if (any(nms == "")) {
    n <- sum(nms == "")
    abort(sprintf(ngettext(n, "`%s()` got %d unnamed argument that it can't use: name every argument after the data.",
                           "`%s()` got %d unnamed arguments that it can't use: name every argument after the data."),
                  fun, n),
          class = "velmora_error_unknown_argument", call = call)
  }
  nm <- nms[[1L]]
  hint <- switch(nm,
    weights = " Velmora fits unweighted models: repeat or drop samples instead.",
    offset = " Velmora has no offset: every feature gets a fitted, penalised weight, and an offset's coefficient is fixed at 1.",
    lambda = if (fun == "cv_velmora") {
      " The penalty path is one of `l1`: `nl1` values down to `l1_min_ratio` of the largest; give `l1` to cross-validate one value."
    } else " The penalties are `l1` and `l2`; `cv_velmora()` chooses `l1` on a penalty path, as `cv.glmnet()` chooses `lambda`.",
    nlambda = if (fun == "cv_velmora") {
      " The number of values of the penalty path is `nl1`."
    } else " The penalties are `l1` and `l2`; `cv_velmora()` chooses `l1` on a penalty path, as `cv.glmnet()` chooses `lambda`.",
    lambda.min.ratio = if (fun == "cv_velmora") {
      " The smallest `l1` of the penalty path, as a share of the largest, is `l1_min_ratio`."
    } else " The penalties are `l1` and `l2`; `cv_velmora()` chooses `l1` on a penalty path, as `cv.glmnet()` chooses `lambda`.",
    epochs = ,
    epoch = " The number of passes is `passes`.",
    s = if ("passes" %in% known) {
      " A cross-validation's fit is chosen with `passes`: `passes = \"min\"` (as glmnet's \"lambda.min\") or `passes = \"1se\"` (\"lambda.1se\")."
    } else " Velmora fits one model, not a regularisation path: there is no `s` to choose.",
    penalty.factor = " Velmora penalises every feature alike, by `l1` and `l2`.",
    type.measure = " The metric is chosen with `metric` (see `velmora_metrics()`).",
    {
      d <- utils::adist(nm, known)[1L, ]
      if (length(known) && min(d) <= 2) {
        sprintf(" Did you mean `%s`?", known[which.min(d)])
      } else ""
    })
  abort(sprintf("`%s()` has no argument `%s`.%s", fun, nm, hint),
        class = "velmora_error_unknown_argument", call = call)
}

# The family as one of the three names of the core. Accepts a name, a family
# function (`binomial`) or a family object (`binomial()`); only the canonical
# link of each family is supported.
check_family <- function(family, call = NULL) {
  canonical <- c(gaussian = "identity", binomial = "logit", poisson = "log")
  if (is.function(family)) {
    family <- tryCatch(family(), error = function(e) NULL)
    if (!inherits(family, "family")) {
      abort("`family` must be \"gaussian\", \"binomial\" or \"poisson\", a family function or a family object, not a function that returns no family.",
            call = call)
    }
  }
  if (inherits(family, "family")) {
    name <- family$family
    if (!name %in% names(canonical)) {
      abort(sprintf("`family` must be gaussian, binomial or poisson, not %s.",
                    describe(name)), call = call)
    }
    if (!identical(family$link, canonical[[name]])) {
      abort(sprintf("`family` %s is supported with its canonical link \"%s\" only, not \"%s\".",
                    name, canonical[[name]], family$link), call = call)
    }
    return(name)
  }
  if (is.character(family) && length(family) == 3L &&
      identical(family, names(canonical))) {
    return("gaussian")
  }
  check_choice(family, "family", names(canonical), call = call)
}

# The response as doubles for the core, with what prediction of classes
# needs (`levels`) and how it was given (`type`). `levels`, when given, are
# the labels of the training response (failure, event): held-out labels
# are then matched to them by label, not by the order of their levels.
check_response <- function(y, family, n, arg = "y", x_arg = "x",
                           call = NULL, levels = NULL) {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (is.null(y) || !is.null(dim(y)) || !(is.atomic(y) || is.factor(y))) {
    abort(sprintf("`%s` must be a vector, not %s.", arg, describe(y)),
          call = call)
  }
  if (length(y) != n) {
    abort(sprintf("`%s` must have one value per row of `%s`: %s for %s.",
                  arg, x_arg,
                  sprintf(ngettext(length(y), "%d value", "%d values"),
                          length(y)),
                  sprintf(ngettext(n, "%d row", "%d rows"), n)),
          call = call)
  }
  # The classes of a multinomial response are checked in multinomial.R.
  if (family == "multinomial") return(list(values = y, levels = NULL,
                                           type = "multinomial"))
  type <- "numeric"
  if (!is.null(levels) && (is.factor(y) || is.character(y))) {
    type <- if (is.factor(y)) "factor" else "character"
    values <- label_values(y, levels, arg, call)
  } else if (is.factor(y)) {
    if (family != "binomial") {
      abort(sprintf("`%s` must be numeric for the %s family, not a factor.",
                    arg, family), call = call)
    }
    if (nlevels(y) != 2L) {
      abort(sprintf("`%s` must be a factor with two levels, not %d (%s).",
                    arg, nlevels(y),
                    quote_first(levels(y))), call = call)
    }
    levels <- levels(y)
    type <- "factor"
    values <- as.double(unclass(y) - 1L)
  } else if (is.logical(y)) {
    levels <- NULL
    if (family != "binomial") {
      abort(sprintf("`%s` must be numeric for the %s family, not logical.",
                    arg, family), call = call)
    }
    levels <- c("FALSE", "TRUE")
    type <- "logical"
    values <- as.double(y)
  } else if (is.numeric(y)) {
    values <- as.double(y)
    levels <- if (family == "binomial") c("0", "1")
  } else {
    abort(sprintf("`%s` must be %s, not %s.", arg,
                  if (family == "binomial") {
                    "numeric, logical or a factor with two levels"
                  } else "numeric", describe(y)), call = call)
  }
  # one scan of the range and no vector of flags, unless a value is refused
  range <- value_range(values)
  if (!all(is.finite(range))) {
    bad <- !is.finite(values)
    abort(sprintf("`%s` can't contain missing or infinite values (%d found, first at position %d).",
                  arg, sum(bad), which(bad)[1L]), call = call)
  }
  if (family == "binomial" && (range[1L] < 0 || range[2L] > 1)) {
    k <- which(values < 0 | values > 1)
    abort(sprintf("`%s` must hold values between 0 and 1 for the binomial family (%d outside, first %s at position %d).",
                  arg, length(k), format(values[k[1L]]), k[1L]), call = call)
  }
  if (family == "poisson" && range[1L] < 0) {
    k <- which(values < 0)
    abort(sprintf("`%s` must hold non-negative counts for the poisson family (%d negative, first %s at position %d).",
                  arg, length(k), format(values[k[1L]]), k[1L]), call = call)
  }
  list(values = values, levels = levels, type = type)
}

# Refuses a fit whose parts do not fit together (an object edited by hand,
# or damaged): each part that its methods read is checked, in the order
# they need them, so that no method predicts from a part it misreads. A
# multinomial fit holds one weights vector per class; a hashed fit its
# hashing, whose buckets are its features.
check_fit <- function(fit, arg = "object", call = NULL) {
  bad <- function(msg) abort(msg, class = "velmora_error_object", call = call)
  family <- fit$family
  multinomial <- inherits(fit, "velmora_multinomial")
  families <- if (multinomial) "multinomial" else {
    c("gaussian", "binomial", "poisson")
  }
  if (!is.character(family) || length(family) != 1L || is.na(family) ||
      !family %in% families) {
    if (multinomial) {
      bad(sprintf("`%s` is not a valid Velmora fit: the family of a multinomial fit must be \"multinomial\", not %s.",
                  arg, describe(family)))
    }
    bad(sprintf("`%s` is not a valid Velmora fit: its family must be \"gaussian\", \"binomial\" or \"poisson\", not %s.",
                arg, describe(family)))
  }
  intercept <- fit$intercept
  nfeatures <- fit$nfeatures
  if (!is.logical(intercept) || length(intercept) != 1L || is.na(intercept) ||
      !is.numeric(nfeatures) || length(nfeatures) != 1L ||
      !is.finite(nfeatures) || nfeatures < 0 ||
      nfeatures != trunc(nfeatures)) {
    bad(sprintf("`%s` is not a valid Velmora fit: its `intercept` must be TRUE or FALSE and its `nfeatures` a whole number >= 0.",
                arg))
  }
  ncoef <- as.double(nfeatures) + intercept
  if (multinomial) {
    lev <- fit$levels
    if (!is.character(lev) || length(lev) < 2L || anyNA(lev) ||
        anyDuplicated(lev)) {
      bad(sprintf("`%s` is not a valid Velmora fit: a multinomial fit must hold its class labels, two or more distinct ones, not %s.",
                  arg, describe(lev)))
    }
    w <- fit$weights
    if (!is.list(w) || length(w) != length(lev)) {
      bad(sprintf("`%s` is not a valid Velmora fit: a multinomial fit must hold a list of %d weight vectors, one per class, not %s.",
                  arg, length(lev), describe(w)))
    }
    for (k in seq_along(w)) check_fit_weights(w[[k]], ncoef, arg, bad)
  } else {
    check_fit_weights(fit$weights, ncoef, arg, bad)
  }
  named <- fit$named_features
  if (!is.logical(named) || length(named) != 1L || is.na(named) ||
      (named && (!is.character(fit$feature_names) ||
                 length(fit$feature_names) != nfeatures))) {
    bad(sprintf("`%s` is not a valid Velmora fit: its feature names must be %s names, one per feature, not %s.",
                arg, format(nfeatures), describe(fit$feature_names)))
  }
  passes <- c(fit$passes, fit$passes_run, fit$passes_used)
  if (!is.numeric(passes) || length(passes) != 3L || anyNA(passes) ||
      any(passes < 0) || any(passes != trunc(passes)) ||
      !is.character(fit$select) || length(fit$select) != 1L ||
      !fit$select %in% c("last", "best")) {
    bad(sprintf("`%s` is not a valid Velmora fit: its `passes`, `passes_run` and `passes_used` must be whole numbers and its `select` \"last\" or \"best\".",
                arg))
  }
  if (family == "binomial" &&
      (!is.character(fit$levels) || length(fit$levels) != 2L)) {
    bad(sprintf("`%s` is not a valid Velmora fit: a binomial fit must hold its two class labels, not %s.",
                arg, describe(fit$levels)))
  }
  if (!is.null(fit$terms) && !inherits(fit$terms, "terms")) {
    bad(sprintf("`%s` is not a valid Velmora fit: its `terms` must be the terms of its formula, not %s.",
                arg, describe(fit$terms)))
  }
  h <- fit$hash
  if (!is.null(h)) {
    bits <- if (is.list(h)) h$bits
    ok <- inherits(h, "velmora_hash") && is.numeric(bits) &&
      length(bits) == 1L && is.finite(bits) && bits >= 1 && bits <= 30 &&
      bits == trunc(bits) && 2^bits == nfeatures &&
      identical(h$intercept, intercept) && is.numeric(h$seed) &&
      length(h$seed) == 1L && is.finite(h$seed) &&
      inherits(h$terms, "terms") && !named && inherits(fit$terms, "terms") &&
      hash_parts_fit(h)
    if (!ok) {
      bad(sprintf("`%s` is not a valid Velmora fit: its `hash` must be the hashing of its formula into 2^bits buckets, one per feature (%s), with its intercept and seed.",
                  arg, format(nfeatures, scientific = FALSE)))
    }
    hs <- fit$hash_stats
    fields <- c("buckets", "keys", "buckets_used", "share_used",
                "colliding_keys")
    if (!is.list(hs) || !all(fields %in% names(hs)) ||
        !all(vapply(hs[fields], function(v) {
          is.numeric(v) && length(v) == 1L && !is.na(v)
        }, logical(1)))) {
      bad(sprintf("`%s` is not a valid Velmora fit: its `hash_stats` must hold the figures of its training keys (%s), not %s.",
                  arg, paste(fields, collapse = ", "), describe(hs)))
    }
  }
  invisible(fit)
}

# Whether the terms of a hashing fit together: each term a set of the
# formula's variables, with its label, and the kinds the training data gave.
hash_parts_fit <- function(h) {
  text <- function(v, n = length(v)) {
    is.character(v) && length(v) == n && !anyNA(v)
  }
  vars <- h$variables
  parts <- h$parts
  kinds <- h$kinds
  (isTRUE(h$response) || isFALSE(h$response)) &&
    text(vars) && text(h$escaped, length(vars)) && is.list(parts) &&
    text(h$term_labels, length(parts)) && text(h$hash_labels, length(parts)) &&
    all(vapply(parts, function(p) {
      is.numeric(p) && length(p) >= 1L && !anyNA(p) && all(p %in% seq_along(vars))
    }, logical(1))) &&
    (is.null(kinds) || (is.character(kinds) && !is.null(names(kinds)) &&
                          all(names(kinds) %in% vars)))
}

# The weights of a fit: a sparse vector of one element per coefficient, its
# stored positions increasing and within it.
check_fit_weights <- function(w, ncoef, arg, bad) {
  ok <- methods::is(w, "dsparseVector") &&
    identical(w@length, as.double(ncoef)) &&
    length(w@i) == length(w@x) &&
    (length(w@i) == 0L || (!anyNA(w@i) && min(w@i) >= 1 &&
                             max(w@i) <= ncoef &&
                             !is.unsorted(w@i, strictly = TRUE)))
  if (!ok) {
    bad(sprintf("`%s` is not a valid Velmora fit: its weights must be a sparse vector of %s elements, one per coefficient, not %s.",
                arg, format(ncoef),
                if (methods::is(w, "sparseVector")) {
                  sprintf("one of %s with %d stored", format(w@length),
                          length(w@x))
                } else describe(w)))
  }
}

# Refuses a cross-validation whose parts do not fit together: its two final
# fits, its grid and the table of its metric, and the choices in them.
check_cv <- function(cv, arg = "object", call = NULL) {
  bad <- function(msg) abort(msg, class = "velmora_error_object", call = call)
  for (part in c("fit", "fit_1se")) {
    if (!inherits(cv[[part]], "velmora")) {
      bad(sprintf("`%s` is not a valid cross-validation: its `%s` must be a Velmora fit, not %s.",
                  arg, part, describe(cv[[part]])))
    }
    check_fit(cv[[part]], sprintf("%s$%s", arg, part), call)
  }
  g <- cv$grid
  tab <- cv$table
  ok <- is.data.frame(g) && nrow(g) >= 1L &&
    all(c("row", "alpha", "beta", "l1", "l2", "cvm") %in% names(g)) &&
    is.data.frame(tab) &&
    all(c("row", "pass", "cvm", "cvsd") %in% names(tab))
  if (!ok) {
    bad(sprintf("`%s` is not a valid cross-validation: its `grid` and `table` must be the data frames of its settings and of their metric per pass.",
                arg))
  }
  whole <- function(v, upper) {
    is.numeric(v) && length(v) == 1L && is.finite(v) && v == trunc(v) &&
      v >= 1 && v <= upper
  }
  rows <- c(cv$best_row, if (is.null(cv$row_1se)) cv$best_row else cv$row_1se)
  passes <- max(c(tab$pass, 0), na.rm = TRUE)
  if (length(rows) != 2L || !whole(rows[1L], nrow(g)) ||
      !whole(rows[2L], nrow(g)) || !whole(cv$passes_min, passes) ||
      !whole(cv$passes_1se, passes)) {
    bad(sprintf("`%s` is not a valid cross-validation: its `best_row`, `row_1se`, `passes_min` and `passes_1se` must be rows of its grid (1 to %d) and passes of its table (1 to %s).",
                arg, nrow(g), format(passes)))
  }
  if (!is.character(cv$metric) || length(cv$metric) != 1L ||
      !is.logical(cv$maximize) || length(cv$maximize) != 1L ||
      is.na(cv$maximize)) {
    bad(sprintf("`%s` is not a valid cross-validation: its `metric` must be a name and `maximize` TRUE or FALSE.",
                arg))
  }
  number <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v)
  s <- cv$settings
  curve <- function(v) is.numeric(v) && length(v) >= max(cv$passes_min, cv$passes_1se)
  if (!is.list(s) || !all(vapply(s[c("alpha", "beta", "l1", "l2")], number, logical(1))) ||
      !curve(cv$cvm) || !curve(cv$cvsd) || !whole(cv$nobs, Inf) ||
      !whole(cv$nfolds, Inf) || !is.character(cv$family) || length(cv$family) != 1L) {
    bad(sprintf("`%s` is not a valid cross-validation: its `settings` must hold the chosen `alpha`, `beta`, `l1` and `l2`, its `cvm` and `cvsd` the metric of every pass, and its `nobs`, `nfolds` and `family` the data it was run on.",
                arg))
  }
  invisible(cv)
}

# Labels `y` (a factor or character vector) as 0 and 1 by the training
# labels `levels` (failure, event); a missing label stays NA. Labels that
# the training response does not have are refused, named.
label_values <- function(y, levels, arg, call = NULL) {
  lab <- as.character(y)
  unknown <- setdiff(unique(lab[!is.na(lab)]), levels)
  if (length(unknown)) {
    abort(sprintf(ngettext(length(unknown),
                           "`%s` has %d label that the training response does not have: %s (the training labels are \"%s\" and \"%s\").",
                           "`%s` has %d labels that the training response does not have: %s (the training labels are \"%s\" and \"%s\")."),
                  arg, length(unknown),
                  quote_first(unknown), levels[1L], levels[2L]),
          class = "velmora_error_levels", call = call)
  }
  match(lab, levels) - 1
}

# Refuses `intercept` for a formula method, whose formula decides.
abort_formula_intercept <- function(call) {
  abort("`intercept` can't be set for a formula fit: the formula decides (write `- 1` in it to leave the intercept out).",
        class = "velmora_error_unknown_argument", call = call)
}

# The first `n` of `x` in double quotes, separated by commas, with ", ..."
# when there are more: how messages list names and labels.
quote_first <- function(x, n = 5L) {
  paste0(paste0("\"", utils::head(x, n), "\"", collapse = ", "),
         if (length(x) > n) ", ..." else "")
}
