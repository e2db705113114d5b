# Hashed designs (the "hashing trick"): the variables of a formula go into
# 2^bits buckets, so that data with many levels and their crossings need
# neither a column per level nor the levels of training at prediction. The
# design is built straight into the features-in-rows layout of the core by
# VelmoraDesign's compiled builder, which hashes each level that occurs once
# per term and counts the keys.
#
# How a key becomes a bucket (also on the help page of hash_keys()):
# - key text: a categorical variable at a level is `name=level`, a numeric
#   variable is `name`; within names and levels the characters \ = : | < are
#   escaped with a backslash, every byte of the UTF-8 text from 0x80 up is
#   written `<hh>` (so the hashed text is ASCII: the same on platforms whose
#   `char` is signed and on those where it is not), and a missing level is
#   `\N`;
# - hash: Jenkins's one-at-a-time hash (32 bits) of the key text with the
#   seed as its initial state, as digest::digest2int() computes it;
# - bucket: the hash's low `bits` bits, plus one;
# - interaction: the exclusive or of the hashes of its parts, each part
#   hashed as `label|key` where the label is the parts' escaped names in
#   byte order joined by `:` (simple tabulation hashing: the buckets of an
#   interaction are independent of those of its parts and of any other
#   term, and a row costs one integer operation per part).

hash_max_bits <- 30L

# Functions a hashed term may apply to a variable: each works value by value,
# so new data are transformed as the training data were. Others (poly(),
# scale(), ns(), cut() with a number of breaks) learn from the whole column,
# and some return a matrix.
hash_calls <- c("factor", "as.factor", "as.character", "as.numeric",
                "as.double", "as.integer", "as.logical", "I", "log", "log1p",
                "log2", "log10", "sqrt", "exp", "abs")

# ---- the hash ---------------------------------------------------------------

# The key text of names or levels: the UTF-8 text with the separators
# escaped and the bytes from 0x80 up written as <hh>.
hash_escape <- function(x) {
  x <- enc2utf8(as.character(x))
  miss <- is.na(x)
  if (any(miss)) x[miss] <- "\\N"
  # Most texts need nothing: one pass finds those that do.
  odd <- which(grepl("[\\\\=:|<\\x80-\\xff]", x, perl = TRUE, useBytes = TRUE) &
                 !miss)
  if (length(odd) == 0L) return(x)
  y <- x[odd]
  special <- grepl("[\\\\=:|<]", y, perl = TRUE, useBytes = TRUE)
  if (any(special)) {
    y[special] <- gsub("([\\\\=:|<])", "\\\\\\1", y[special], perl = TRUE,
                       useBytes = TRUE)
  }
  high <- grepl("[\\x80-\\xff]", y, perl = TRUE, useBytes = TRUE)
  if (any(high)) {
    # Read as latin1, every byte is one character, and every byte from 0x80
    # up is one that ASCII lacks: each becomes <hh>.
    y[high] <- iconv(y[high], "latin1", "ASCII", sub = "byte")
  }
  x[odd] <- y
  x
}

# The 32-bit hashes of key texts (as R integers: the hash 2^31 is NA), the
# hash that the compiled builder computes as it escapes each level.
hash_text <- function(text, seed) {
  digest::digest2int(text, seed)
}

# ---- arguments --------------------------------------------------------------

check_hash_bits <- function(hash_bits, call = NULL) {
  ok <- is.numeric(hash_bits) && !is.object(hash_bits) &&
    length(hash_bits) == 1L && is.finite(hash_bits) &&
    hash_bits == trunc(hash_bits) && hash_bits >= 1 &&
    hash_bits <= hash_max_bits
  if (!ok && is.numeric(hash_bits) && length(hash_bits) == 1L &&
      isTRUE(hash_bits >= 128) && log2(hash_bits) %% 1 == 0 &&
      log2(hash_bits) <= hash_max_bits) {
    abort(sprintf("`hash_bits` is the number of bits, not of buckets: for %s buckets give `hash_bits = %d`.",
                  format(hash_bits, scientific = FALSE), as.integer(log2(hash_bits))),
          class = "velmora_error_hash", call = call)
  }
  if (!ok) {
    abort(sprintf("`hash_bits` must be a single whole number from 1 to 30 (2 to 2^30 buckets), not %s.",
                  describe(hash_bits)),
          class = "velmora_error_hash", call = call)
  }
  as.integer(hash_bits)
}

check_hash_seed <- function(hash_seed, call = NULL) {
  ok <- is.numeric(hash_seed) && !is.object(hash_seed) &&
    length(hash_seed) == 1L && is.finite(hash_seed) &&
    hash_seed == trunc(hash_seed) && abs(hash_seed) <= .Machine$integer.max
  if (!ok) {
    abort(sprintf("`hash_seed` must be a single whole number between -2147483647 and 2147483647, not %s.",
                  describe(hash_seed)),
          class = "velmora_error_hash", call = call)
  }
  as.integer(hash_seed)
}

# ---- what a hashed design needs ---------------------------------------------

# The hashing of a formula: its terms, their parts and their hash labels,
# checked before any data are read. `data` resolves `.` in the formula.
# The kinds of the variables (categorical or numeric) are added by the first
# design built from it (the training data) and held to after that.
hash_spec <- function(formula, data, hash_bits, hash_seed, call = NULL) {
  bits <- check_hash_bits(hash_bits, call)
  seed <- check_hash_seed(hash_seed, call)
  mt <- if (inherits(formula, "terms")) formula else {
    hash_try(stats::terms(formula, data = data), "formula", call)
  }
  if (!is.null(attr(mt, "offset"))) {
    abort("`formula` can't have an offset() term: Velmora has no offset, as every feature gets a fitted, penalised weight and an offset's coefficient is fixed at 1.",
          class = c("velmora_error_offset", "velmora_error_hash"),
          call = call)
  }
  vars <- as.list(attr(mt, "variables"))[-1L]
  response <- attr(mt, "response")
  # Named as model.frame() names its columns.
  var_names <- vapply(vars, function(v) {
    paste(deparse(v, width.cutoff = 500L,
                  backtick = !is.symbol(v) && is.language(v)), collapse = " ")
  }, "")
  factors <- attr(mt, "factors")
  labels <- attr(mt, "term.labels")
  used <- if (length(labels)) which(rowSums(factors > 0L) > 0L) else integer()
  for (k in used) {
    v <- vars[[k]]
    if (is.call(v) && !(is.name(v[[1L]]) && as.character(v[[1L]]) %in% hash_calls)) {
      abort(sprintf("`formula` term `%s` can't be hashed: a hashed term may be a variable or one of %s applied to a variable.",
                    var_names[k],
                    paste0(hash_calls, "()", collapse = ", ")),
            class = "velmora_error_hash", call = call)
    }
  }
  escaped <- hash_escape(var_names)
  parts <- lapply(seq_along(labels), function(t) {
    p <- unname(which(factors[, t] > 0L))
    p[order(escaped[p], method = "radix")]
  })
  hash_labels <- vapply(parts, function(p) paste(escaped[p], collapse = ":"),
                        "")
  structure(list(
    bits = bits,
    seed = seed,
    terms = mt,
    intercept = attr(mt, "intercept") == 1L,
    response = response > 0L,
    variables = var_names,
    escaped = escaped,
    term_labels = labels,
    parts = parts,
    hash_labels = hash_labels,
    kinds = NULL
  ), class = "velmora_hash")
}

# Evaluates `expr`; an error becomes a velmora_error about `arg` that keeps
# the original message.
hash_try <- function(expr, arg, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "velmora_error")) stop(e)
    abort(sprintf("`%s` can't be used: %s", arg, conditionMessage(e)),
          call = call)
  })
}

# ---- the variables of a hashed design --------------------------------------

# The model frame of `data` for `spec`: variables evaluated, `subset` (an
# index or logical vector, already evaluated) applied, then `na.action` when
# a variable has missing values. `rows` are the rows of `data` kept.
hash_frame <- function(spec, data, response, subset = NULL,
                       na.action = stats::na.omit, call = NULL) {
  if (!is.data.frame(data)) {
    abort(sprintf("`data` must be a data frame, not %s.", describe(data)),
          call = call)
  }
  mt <- if (response || !spec$response) spec$terms else {
    stats::delete.response(spec$terms)
  }
  # model.frame() refuses list columns in words of its own.
  for (v in as.list(attr(mt, "variables"))[-1L]) {
    if (is.name(v) && is.list(data[[as.character(v)]])) {
      hash_refuse_variable(as.character(v), data[[as.character(v)]], call)
    }
  }
  frame <- hash_try(stats::model.frame(mt, data, na.action = stats::na.pass,
                                       drop.unused.levels = FALSE),
                    "data", call)
  rows <- seq_len(nrow(frame))
  if (!is.null(subset)) {
    # A missing value in a logical subset leaves the row out, as its missing
    # values would.
    if (is.logical(subset)) subset <- subset & !is.na(subset)
    rows <- hash_try(rows[subset], "subset", call)
    if (anyNA(rows)) {
      abort("`subset` must select rows of `data`, not refer past its end.",
            call = call)
    }
    frame <- frame[rows, , drop = FALSE]
  }
  # na.omit() copies every column even when it omits nothing, so it runs
  # only when there is something to omit.
  if (any(vapply(frame, anyNA, NA))) {
    na_fun <- if (is.character(na.action)) get(na.action, mode = "function")
              else na.action
    frame <- hash_try(na_fun(frame), "na.action", call)
  }
  omitted <- attr(frame, "na.action")
  if (!is.null(omitted)) rows <- rows[-omitted]
  list(frame = frame, rows = rows, na.action = omitted)
}

# The variables of a frame as the design uses them: categorical ones as
# integer codes into their levels (a factor's codes are the factor itself),
# numeric ones as doubles. Checks their kinds against those of training
# when `kinds` is given.
hash_variables <- function(spec, frame, call = NULL, arg = "data") {
  n <- nrow(frame)
  used <- sort(unique(unlist(spec$parts)))
  out <- vector("list", length(spec$variables))
  kinds <- stats::setNames(rep(NA_character_, length(spec$variables)),
                           spec$variables)
  for (k in used) {
    name <- spec$variables[k]
    v <- frame[[name]]
    if (inherits(v, "AsIs")) v <- unclass(v)
    var <- if (is.factor(v)) {
      # The factor itself holds the codes: as.integer() would copy them.
      list(kind = "categorical", codes = v, levels = levels(v))
    } else if (is.character(v) && is.null(dim(v))) {
      lv <- unique(v)
      list(kind = "categorical", codes = match(v, lv), levels = lv)
    } else if (is.logical(v) && is.null(dim(v))) {
      list(kind = "categorical", codes = as.integer(v) + 1L,
           levels = c("FALSE", "TRUE"))
    } else if (is.numeric(v) && !is.object(v) && is.null(dim(v))) {
      list(kind = "numeric", values = as.double(v))
    } else {
      hash_refuse_variable(name, v, call, arg)
    }
    # A finite sum proves every value finite without allocating.
    ok <- if (var$kind == "numeric") is.finite(sum(var$values)) else
      !anyNA(var$codes)
    if (!ok) {
      bad <- if (var$kind == "numeric") !is.finite(var$values) else
        is.na(var$codes)
    }
    if (!ok && any(bad)) {
      abort(sprintf("`%s` variable `%s` can't contain missing or infinite values once `na.action` has run (%d found, first in row %d).",
                    arg, name, sum(bad), which(bad)[1L]), call = call)
    }
    known <- spec$kinds[name]
    if (!is.null(spec$kinds) && !is.na(known) && known != var$kind) {
      abort(sprintf("`%s` variable `%s` must be %s, as in the training data, not %s.",
                    arg, name, known, var$kind),
            class = "velmora_error_hash", call = call)
    }
    kinds[[name]] <- var$kind
    out[[k]] <- var
  }
  list(vars = out, kinds = kinds[used], n = n)
}

hash_refuse_variable <- function(name, v, call, arg = "data") {
  abort(sprintf("`%s` variable `%s` can't be hashed: it is %s; a hashed variable must be a numeric, factor, character or logical vector (convert it with as.numeric() or as.character()).",
                arg, name, hash_describe(v)),
        class = "velmora_error_hash", call = call)
}

hash_describe <- function(v) {
  if (is.data.frame(v)) return("a data frame")
  if (is.matrix(v)) return(sprintf("a matrix with %d columns", ncol(v)))
  if (is.list(v)) return("a list")
  if (is.object(v)) return(sprintf("of class <%s>", class(v)[1L]))
  sprintf("of type %s", typeof(v))
}

# The variables of a hashed design as the compiled builder reads them: per
# variable NULL (unused), its values (numeric) or list(codes, levels).
hash_builder_vars <- function(vars) {
  lapply(vars, function(v) {
    if (is.null(v)) NULL
    else if (v$kind == "numeric") v$values
    else list(v$codes, as.character(v$levels))
  })
}

# ---- the design -------------------------------------------------------------

# The hashed design of `data`: a features-in-rows dgCMatrix with the
# constant "(Intercept)" first when the formula has one, then 2^bits bucket
# rows; duplicate buckets within a sample are summed, zeros are not stored
# (see VelmoraDesign::hash_design(), which hashes each level that occurs
# once per term).
# `response`: whether to read the response (training, validation data).
# `keys`: whether to count the keys of the data and their collisions.
# `source`: whether to return, in place of xt, the source from which the
# core's design is built in one copy (see hashed_source()).
# Returns list(xt, src, y, intercept, rows, na.action, spec, stats).
hashed_design <- function(spec, data, response = TRUE, subset = NULL,
                          na.action = stats::na.omit, keys = FALSE,
                          source = FALSE, call = NULL, arg = "data") {
  fr <- hash_frame(spec, data, response && spec$response, subset, na.action,
                   call)
  hv <- hash_variables(spec, fr$frame, call, arg)
  if (is.null(spec$kinds)) spec$kinds <- hv$kinds
  b <- hash_build(spec, hv, keys = if (keys) "stats" else FALSE,
                  design = !source, rows = source)
  list(xt = if (!source) make_dgc(b$i, b$p, b$x, b$dim),
       src = if (source) hashed_source(spec, hv, b),
       y = if (response && spec$response) frame_response(fr$frame),
       intercept = spec$intercept,
       rows = fr$rows,
       na.action = fr$na.action,
       spec = spec,
       stats = if (keys) hash_stats(b$keys, spec$bits))
}

# The response of a model frame, without the names that model.response()
# gives it: those are the frame's row names as text, a string per row that
# every later collection of R's heap would mark, and that the checks of the
# response then copy away.
frame_response <- function(frame) {
  v <- frame[[1L]]
  if (is.matrix(v) && ncol(v) == 1L) dim(v) <- NULL
  v
}

# The compiled builder's result for the variables `hv` of `spec`; without
# `design`, the design has no samples (for the keys, or the rows that hold
# entries with `rows`).
hash_build <- function(spec, hv, keys = FALSE, design = TRUE, rows = FALSE) {
  VelmoraDesign::hash_design(hash_builder_vars(hv$vars), spec$escaped,
                             lapply(spec$parts, as.integer),
                             spec$hash_labels, hv$n, spec$seed, spec$bits,
                             intercept = spec$intercept,
                             order = if (!design) integer(), keys = keys,
                             rows = rows, threads = design_threads())
}

# The source of a hashed training design (see design_source()): its
# variables, from which build_core() builds the core's design in its
# visiting order and scale in one copy of the data (hashed_core()), with
# what one pass over the data found: the entries of each row (`counts`,
# which spare the build that pass), the design rows that hold an entry
# (`used`, 0-based, for leave_out_empty()), those that hold a value other
# than 0 and 1 (`odd`, the only ones a scaling can change) and the buckets
# of the levels (`buckets`, not hashed again).
hashed_source <- function(spec, hv, b) {
  used <- if (isTRUE(b$rows_sorted)) b$rows else sort(unique(b$rows))
  list(hashed = list(spec = spec, vars = hash_builder_vars(hv$vars),
                     n = hv$n, counts = b$counts, used = used, odd = b$odd,
                     buckets = b$buckets,
                     entries = sum(as.double(b$counts))),
       keep = NULL)
}

# The core's design of a hashed source (see build_core()).
hashed_core <- function(src, order, standardize, scaling) {
  h <- src$hashed
  spec <- h$spec
  b <- VelmoraDesign::hash_design(
    h$vars, spec$escaped, lapply(spec$parts, as.integer), spec$hash_labels,
    h$n, spec$seed, spec$bits, intercept = spec$intercept, order = order,
    standardize = standardize, centre = scaling$centre, scale = scaling$scale,
    counts = h$counts, keep = src$keep, odd = h$odd,
    threads = design_threads(), buckets = h$buckets)
  list(xt = make_dgc(b$i, b$p, b$x, b$dim),
       scaling = if (!is.null(b$centre)) {
         list(centre = b$centre, scale = b$scale)
       })
}

# leave_out_empty() of a design with a hashed source: the rows without
# entries are counted and, when they outnumber the entries, left out of the
# core's design, as for a design built from a matrix.
hashed_leave_out_empty <- function(design) {
  h <- design$src$hashed
  features <- if (design$intercept) h$used[h$used > 0L] else h$used + 1L
  design$n_empty <- design$nfeatures - length(features)
  if (design$n_empty > h$entries) {
    design$src$keep <- h$used
    design$rows <- features
  }
  design
}

# ---- keys, collisions and buckets ------------------------------------------

# The figures that print() and summary() of a hashed fit show, from those
# the builder counted (keys, buckets used, colliding keys): keys in the
# data, buckets they use (and their share of all buckets), and keys that
# share their bucket with another key.
hash_stats <- function(figures, bits) {
  list(buckets = 2^bits, keys = figures[1L], buckets_used = figures[2L],
       share_used = figures[2L] / 2^bits, colliding_keys = figures[3L])
}

# The number of other keys in each key's bucket (counted by sorting, not by
# a table of all buckets).
bucket_others <- function(buckets) {
  o <- order(buckets, method = "radix")
  runs <- rle(buckets[o])$lengths
  out <- integer(length(buckets))
  out[o] <- rep.int(runs, runs) - 1L
  out
}

# ---- reading a hashed model -------------------------------------------------

#' Keys of a hashed design and their buckets
#'
#' Lists the keys, (variable, level) pairs and their combinations in
#' interactions, that occur in `data`, with the bucket each falls in, the
#' number of rows that hold it, how many other keys of the same data share
#' its bucket and, given the weights of a model, its weight. It shows which
#' levels drive a hashed model's score, and which levels a number of
#' buckets would confound (choose `hash_bits` with it before fitting).
#'
#' @section The hashed design:
#' A hashed design has one feature per bucket, 2^`hash_bits` of them, after
#' the constant feature "(Intercept)" when the formula has an intercept (it
#' is not hashed). Each term of the formula gives every row one entry:
#' - a factor, character or logical variable: the bucket of its key
#'   `name=level`, value 1;
#' - a numeric variable: the bucket of its key `name`, value the number;
#' - an interaction `a:b` (also from `a * b`, `(a + b)^2` or `.`): the bucket
#'   of the combination of its parts' keys, value the product of the parts'
#'   values (1 for a categorical part).
#'
#' Entries of one row that fall in the same bucket are summed. A level that
#' the training data lacked is no error: it has its bucket like any other
#' (usually one of weight 0). The variables of a term may be written as they
#' are or through one of `factor()`, `as.factor()`, `as.character()`,
#' `as.numeric()`, `as.double()`, `as.integer()`, `as.logical()`, `I()`,
#' `log()`, `log1p()`, `log2()`, `log10()`, `sqrt()`, `exp()` and `abs()`,
#' which work value by value; the name in the key is then the call as
#' written, such as `factor(hour)`. Other functions (`poly()`, `scale()`,
#' `offset()`, ...) are refused, and so are variables that are not numeric,
#' factor, character or logical vectors (a matrix or list column, a date:
#' convert it with `as.numeric()` or `as.character()`).
#'
#' @section The hash:
#' The hash is fixed: the same key gives the same bucket on every platform,
#' R version and session.
#' - The key text of a name or level is its UTF-8 text with each of the
#'   characters `\ = : | <` preceded by a backslash and each byte from 0x80
#'   up written as `<hh>` (two lower-case hex digits); a missing level (a
#'   factor level `NA`) is `\N`. The key text of a categorical variable at a
#'   level is `name=level`, of a numeric variable `name`.
#' - Its hash is Bob Jenkins's 32-bit one-at-a-time hash of those bytes,
#'   started from `hash_seed` as an unsigned 32-bit integer, as computed by
#'   [digest::digest2int()].
#' - The bucket of a term of one variable is the hash's low `hash_bits` bits
#'   plus one (buckets are numbered from 1).
#' - For an interaction, each part's key text is prefixed with the term's
#'   label and `|`: the label is the parts' escaped names sorted by their
#'   bytes and joined by `:` (so `b:a` is `a:b`), as in `a:b|a=x` and
#'   `a:b|b=y`. The bucket is the low `hash_bits` bits of the exclusive or
#'   of the parts' hashes, plus one. (This is simple tabulation hashing: the
#'   buckets of an interaction do not follow those of its parts, and a row
#'   costs one integer operation per part.)
#'
#' @param object A model formula, such as `~ site + app + site:app` (a
#'   response is allowed and not read), a hashed fit of [velmora()] (made
#'   with `hash_bits`; the keys then come with the fit's weights) or its
#'   hashing (`fit$hash`).
#' @param data A data frame with the variables of the formula.
#' @param hash_bits The number of buckets as a power of two: 2^`hash_bits`
#'   buckets, a whole number from 1 to 30.
#' @param hash_seed The seed of the hash, a whole number: another seed gives
#'   other buckets (and other collisions) for the same keys.
#' @param weights `NULL`, or the weights of a model on this hashed design: a
#'   numeric vector, a sparse vector of the Matrix package or a one-column
#'   matrix (as `coef()` gives) with one weight per feature, "(Intercept)"
#'   first when the formula has one, or one weight per bucket.
#' @param na.action What to do with rows that have missing values, as in
#'   [lm()] (by default [na.omit()]).
#' @param ... Not used; anything given is refused.
#' @return A data frame with one row per key present in `data`, by term in
#'   the order of the formula and within a term by level:
#'   \describe{
#'   \item{`term`}{the term as the formula names it, such as `"site:app"`.}
#'   \item{`level`}{the level, or the levels of an interaction's categorical
#'     parts joined by `:` (`NA` for a numeric variable); a missing level (a
#'     factor level `NA`, or a missing value of a character variable that
#'     `na.action` keeps) shows as `<NA>`, as R prints it, apart from the
#'     level `"NA"`.}
#'   \item{`key`}{the key, readable (not escaped): `"site=abc"`,
#'     `"site=abc:app=x1"`, `"age"`, `"site=<NA>"`.}
#'   \item{`bucket`}{its bucket, from 1 to 2^`hash_bits`; with an intercept
#'     its weight is the coefficient `bucket + 1`.}
#'   \item{`rows`}{the number of rows of `data` that hold the key.}
#'   \item{`collisions`}{the number of other keys of `data` in the same
#'     bucket (0: the bucket is the key's alone in these data).}
#'   \item{`weight`}{with `weights`, or for a fit: the weight of the
#'     bucket.}
#'   }
#' @examples
#' keys <- hash_keys(~ cap_shape + odor + cap_shape:odor, data = mushroom,
#'                   hash_bits = 8)
#' head(keys)
#' # Keys that share a bucket with another key, and the share of buckets used
#' sum(keys$collisions > 0)
#' length(unique(keys$bucket)) / 2^8
#' # With 2^16 buckets, no two of these keys collide
#' any(hash_keys(~ cap_shape * odor, mushroom, hash_bits = 16)$collisions > 0)
#'
#' # The levels that drive a hashed model's score, with their weights
#' fit <- velmora(class ~ cap_shape * odor, data = mushroom,
#'                family = "binomial", hash_bits = 12, passes = 3)
#' keys <- hash_keys(fit, mushroom)
#' head(keys[order(-abs(keys$weight)), c("key", "rows", "weight")])
#' @export
hash_keys <- function(object, data, ...) UseMethod("hash_keys")

#' @rdname hash_keys
#' @export
hash_keys.formula <- function(object, data, hash_bits = 22, hash_seed = 0,
                              weights = NULL, na.action = stats::na.omit,
                              ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "hash_keys",
                   c("object", "data", "hash_bits", "hash_seed", "weights",
                     "na.action"), call)
  if (missing(data)) {
    abort("`data` is missing: give the data frame that holds the variables of the formula.",
          call = call)
  }
  if (!is.data.frame(data)) {
    abort(sprintf("`data` must be a data frame, not %s.", describe(data)),
          call = call)
  }
  spec <- hash_spec(object, data, hash_bits, hash_seed, call)
  hash_keys_of(spec, data, weights, na.action, call)
}

#' @rdname hash_keys
#' @export
hash_keys.velmora_hash <- function(object, data, weights = NULL,
                                   na.action = stats::na.omit, ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "hash_keys",
                   c("object", "data", "weights", "na.action"), call)
  hash_keys_of(object, data, weights, na.action, call)
}

#' @rdname hash_keys
#' @export
hash_keys.velmora <- function(object, data, na.action = stats::na.omit,
                              ...) {
  call <- match.call()
  check_dots_empty(dots_of(match.call(expand.dots = FALSE)), "hash_keys",
                   c("object", "data", "na.action"), call)
  if (missing(data)) {
    abort("`data` is missing: a fit holds no training data, so give the data frame whose keys to list.",
          call = call)
  }
  if (is.null(object$hash)) {
    abort("`object` must be a hashed fit, one made with `hash_bits`: this one has a column per level (see `coef()`).",
          class = "velmora_error_hash", call = call)
  }
  if (is.list(object$weights)) {
    abort("`object` is a multinomial fit, whose every class has its own weight per bucket: give its hashing, `hash_keys(object$hash, data)`, for the keys and their buckets, and see `coef(object)` for the weights of every class.",
          class = "velmora_error_hash", call = call)
  }
  hash_keys_of(object$hash, data, object$weights, na.action, call)
}

#' @export
hash_keys.default <- function(object, data, ...) {
  abort(sprintf("`object` must be a formula, a hashed fit or the hashing of a fit, not %s.",
                describe(object)), call = match.call())
}

hash_keys_of <- function(spec, data, weights, na.action, call) {
  n_buckets <- 2^spec$bits
  w_index <- 0L
  if (!is.null(weights)) {
    if (!(is.numeric(weights) || methods::is(weights, "Matrix") ||
          methods::is(weights, "dsparseVector")) ||
        (length(dim(weights)) == 2L && ncol(weights) != 1L)) {
      abort(sprintf("`weights` must be a numeric vector or a one-column matrix of weights, not %s.",
                    describe(weights)), call = call)
    }
    len <- if (length(dim(weights)) == 2L) nrow(weights) else length(weights)
    if (len == n_buckets + spec$intercept) {
      w_index <- as.integer(spec$intercept)
    } else if (len != n_buckets) {
      abort(sprintf("`weights` must have one weight per feature of the hashed design (%s, with the intercept first) or one per bucket (%s), not %s.",
                    format(n_buckets + spec$intercept, scientific = FALSE),
                    format(n_buckets, scientific = FALSE),
                    format(len, scientific = FALSE)), call = call)
    }
  }
  fr <- hash_frame(spec, data, response = FALSE, na.action = na.action,
                   call = call)
  hv <- hash_variables(spec, fr$frame, call)
  tabs <- hash_build(spec, hv, keys = TRUE, design = FALSE)$keys
  pieces <- lapply(seq_along(tabs), function(t) {
    tab <- tabs[[t]]
    k <- length(tab$n)
    # Parts in the order the term is written, with the level codes of each
    # key (NULL for a numeric part).
    p <- sort(spec$parts[[t]])
    codes <- lapply(hv$vars[p], function(v) {
      if (!is.null(v$codes)) as.integer(v$codes[tab$first])
    })
    cat <- !vapply(codes, is.null, NA)
    levels <- lapply(seq_along(p), function(j) {
      if (cat[j]) level_text(hv$vars[[p[j]]]$levels[codes[[j]]])
    })
    key_parts <- lapply(seq_along(p), function(j) {
      name <- spec$variables[p[j]]
      if (cat[j]) paste0(name, "=", levels[[j]]) else rep.int(name, k)
    })
    ord <- if (any(cat)) do.call(order, c(unname(codes[cat]),
                                            method = "radix"))
           else seq_len(k)
    list(term = rep.int(spec$term_labels[t], k),
         level = if (!any(cat)) rep.int(NA_character_, k)
                 else do.call(paste, c(levels[cat], sep = ":"))[ord],
         key = if (k) do.call(paste, c(key_parts, sep = ":"))[ord]
               else character(),
         bucket = (tab$bucket + 1L)[ord],
         rows = tab$n[ord])
  })
  column <- function(name, empty) {
    unlist(c(list(empty), lapply(pieces, `[[`, name)), use.names = FALSE)
  }
  out <- data.frame(term = column("term", character()),
                    level = column("level", character()),
                    key = column("key", character()),
                    bucket = column("bucket", integer()),
                    rows = column("rows", integer()),
                    stringsAsFactors = FALSE)
  out$collisions <- bucket_others(out$bucket)
  if (!is.null(weights)) out$weight <- weights_at(weights, out$bucket + w_index)
  out
}

# Levels as text for display: a missing level shows as <NA>, as R prints
# one, so that it is not the level "NA".
level_text <- function(lv) {
  lv <- as.character(lv)
  lv[is.na(lv)] <- "<NA>"
  lv
}

# The weights at positions `at` (1-based) of `weights`, a numeric vector, a
# sparse vector or a one-column matrix, without making a sparse one dense.
weights_at <- function(weights, at) {
  sparse <- methods::is(weights, "dsparseVector")
  if (sparse || methods::is(weights, "dgCMatrix")) {
    pos <- match(at, if (sparse) weights@i else weights@i + 1L)
    out <- weights@x[pos]
    out[is.na(pos)] <- 0
    return(out)
  }
  if (length(dim(weights)) == 2L) as.numeric(weights[at, 1L])
  else as.numeric(weights[at])
}
