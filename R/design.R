# The one builder of the features-in-rows design that the core takes, from a
# matrix or from a formula, for fitting, validation, cross-validation and
# prediction.
#
# A design is a list:
# - xt: a dgCMatrix without dimnames, one row per feature ("(Intercept)"
#   first when `intercept`) and one column per sample;
# - intercept: whether xt has the "(Intercept)" row;
# - names: the feature names, or NULL when the data named none (then "V1",
#   "V2", ... are made where they are shown, see feature_names());
# - nfeatures: the number of features, the intercept not counted;
# - rows: NULL, or the features (1-based) that the feature rows of xt hold
#   when the features without entries were left out, and n_empty, their
#   count (both from leave_out_empty());
# - levels: for validation data, the labels of the training response;
# - for a formula: response (its name), y, terms, xlevels, contrasts and
#   na.action;
# - for a hashed formula, also hash (the hashing, see hash.R) and
#   hash_stats (its training keys), and no names; its training design has
#   in place of xt the source that the core's design is built from
#   (`src`, see hashed_source()).

# ---- sparse matrices from their parts -----------------------------------------

# A dgCMatrix from its parts, without the O(nnz) validity check of new().
make_dgc <- function(i, p, x, dim) {
  m <- new("dgCMatrix")
  m@Dim <- as.integer(dim)
  m@p <- p
  m@i <- i
  m@x <- x
  m
}

# A general double matrix of the Matrix package in the same storage form.
as_general_double <- function(x) {
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  x
}

# ---- the core's design ----------------------------------------------------------

# The source of a design: the data as given, not copied, in one of two
# layouts that the builder reads (`m` a dgCMatrix):
# - transpose = FALSE: features in rows, samples in columns (a dgRMatrix's
#   slots, a model matrix); the intercept row is there unless
#   `add_intercept`;
# - transpose = TRUE: samples in rows (a dgCMatrix as users give it).
# `keep`: NULL, or the features (0-based) that the design keeps (see
# leave_out_empty()); `zeros_dropped`: `m` is known to store no zeros (the
# builder then need not read every value to find them). finite_source()
# adds `finite`, whether every entry is finite (absent: not known).
design_source <- function(m, transpose, add_intercept, zeros_dropped = FALSE) {
  list(m = m, transpose = transpose, add_intercept = add_intercept,
       keep = NULL, zeros_dropped = zeros_dropped)
}

# A source restricted to the features `features` (0-based, increasing): the
# builder skips the others of a transposed source; a features-in-rows one
# keeps only their rows.
source_keep <- function(src, features) {
  if (src$transpose) {
    src$keep <- features
  } else {
    src$m <- keep_rows(src$m, features)
  }
  # a value that is not finite may have been in a feature left out
  if (isFALSE(src$finite)) src$finite <- NULL
  src
}

# Samples-in-rows `x` (a sparse or dense matrix) as the source of a design,
# with at most one coercion of the data:
# - dgRMatrix: its slots already are the features-in-rows layout (no copy);
# - dgCMatrix: used as it is, transposed by the builder;
# - dense and other forms of the Matrix package: coerced to a dgCMatrix.
# Stored zeros are dropped (see drop_stored_zeros()).
matrix_source <- function(x, intercept) {
  if (methods::is(x, "dgRMatrix")) {
    m <- make_dgc(x@j, x@p, x@x, rev(x@Dim))
    return(finite_source(m, FALSE, intercept))
  }
  if (!methods::is(x, "dgCMatrix")) {
    if (methods::is(x, "Matrix")) {
      x <- as_general_double(methods::as(x, "CsparseMatrix"))
    } else {
      if (!is.double(x)) storage.mode(x) <- "double"
      # Matrix makes a symmetric or triangular matrix of such dense input,
      # which stores half of it: the core needs every entry.
      x <- as_general_double(methods::as(x, "CsparseMatrix"))
    }
  }
  finite_source(make_dgc(x@i, x@p, x@x, x@Dim), TRUE, intercept)
}

# The source of `m` without its stored zeros, knowing from the one scan of
# its values (their range and zeros, VelmoraDesign::value_scan()) whether
# every entry is finite (`finite`, which the checks of the data then read
# instead of scanning again).
finite_source <- function(m, transpose, intercept) {
  scan <- VelmoraDesign::value_scan(m@x, build_threads(length(m@x)))
  src <- design_source(drop_stored_zeros(m, scan[1:2], scan[3L]), transpose,
                       intercept, TRUE)
  src$finite <- all(is.finite(scan[1:2]))
  src
}

# The smallest and largest of some values (NA or NaN when one is missing,
# infinite when one is), c(0, 0) for none: max() and min() allocate nothing.
value_range <- function(v) {
  if (length(v) == 0L) return(c(0, 0))
  c(min(v), max(v))
}

# The number of samples and of features (rows of the design, the intercept
# included) of a source.
source_nobs <- function(src) {
  if (!is.null(src$hashed)) return(src$hashed$n)
  src$m@Dim[if (src$transpose) 1L else 2L]
}
source_nrows <- function(src) {
  (if (!is.null(src$keep)) length(src$keep)
   else src$m@Dim[if (src$transpose) 2L else 1L]) + src$add_intercept
}

# The features-in-rows design of a source, in one copy of its data (see
# VelmoraDesign::design_build()): the samples `order` (NULL: all, as given)
# in that order, the intercept row first, the scaling learnt from the result
# (`standardize`) or the one given (`scaling`) applied. Returns list(xt,
# scaling); `scaling` is NULL unless learnt or given.
build_core <- function(src, intercept, order = NULL, standardize = FALSE,
                       scaling = NULL, arg = "x", call = NULL) {
  if (!is.null(src$hashed)) return(hashed_core(src, order, standardize, scaling))
  m <- src$m
  if (!src$transpose && !src$add_intercept && is.null(order) &&
      is.null(src$keep) && !standardize && is.null(scaling)) {
    return(list(xt = m, scaling = NULL))
  }
  rows <- source_nrows(src)
  if (rows > .Machine$integer.max) {
    abort(sprintf("`%s` has too many features for one design with the intercept: %s, at most %s. Set `intercept = FALSE` or leave out columns.",
                  arg, format(rows - 1, scientific = FALSE),
                  format(.Machine$integer.max - 1L)),
          class = "velmora_error_size", call = call)
  }
  n <- if (is.null(order)) source_nobs(src) else length(order)
  if (length(m@x) + as.double(n) * src$add_intercept > .Machine$integer.max) {
    abort(sprintf("`%s` has too many stored values for one design: %s with the intercept's, at most %s.",
                  arg, format(length(m@x) + as.double(n) * src$add_intercept,
                              scientific = FALSE),
                  format(.Machine$integer.max)),
          class = "velmora_error_size", call = call)
  }
  b <- VelmoraDesign::design_build(
    m@p, m@i, m@x, m@Dim, transpose = src$transpose, order = order,
    keep = src$keep, add_intercept = src$add_intercept,
    intercept = intercept, standardize = standardize,
    centre = scaling$centre, scale = scaling$scale,
    drop_zeros = !isTRUE(src$zeros_dropped),
    threads = build_threads(length(m@x)))
  list(xt = make_dgc(b$i, b$p, b$x, b$dim),
       scaling = if (!is.null(b$centre)) {
         list(centre = b$centre, scale = b$scale)
       })
}

# The scaling that build_core(src, intercept, standardize = TRUE) learns,
# for all the samples in their stored order, without building the design
# (a hashed source is built, then dropped): list(centre, scale), or NULL
# when some entry is not finite, as build_core() gives it.
source_scaling <- function(src, intercept) {
  if (!is.null(src$hashed)) {
    return(build_core(src, intercept, standardize = TRUE)$scaling)
  }
  m <- src$m
  s <- VelmoraDesign::design_scaling(
    m@p, m@i, m@x, m@Dim, transpose = src$transpose, keep = src$keep,
    add_intercept = src$add_intercept, intercept = intercept,
    drop_zeros = !isTRUE(src$zeros_dropped))
  if (!is.null(s$centre)) s[c("centre", "scale")]
}

# The threads a build over `entries` stored values may use: one below
# 2^20 entries, where starting threads costs about what they save (a
# shuffled, scaled build of 2^19 entries took 6.3 ms on one thread and
# 6.9 ms on two; 2^20 entries 13.6 and 12.6 ms).
build_threads <- function(entries) {
  if (entries < 2^20) 1L else design_threads()
}

# Samples-in-rows `x` as a features-in-rows dgCMatrix without dimnames, with
# a constant first row "(Intercept)" when `intercept`, in one copy.
features_in_rows <- function(x, intercept = FALSE) {
  build_core(matrix_source(x, intercept), intercept)$xt
}

# The number of samples of a design.
design_nobs <- function(design) {
  if (!is.null(design$xt)) design$xt@Dim[2L] else source_nobs(design$src)
}

# A sparse matrix without its stored zeros (a logical matrix such as `x > 0`
# stores its FALSE entries). The core counts a stored entry as a use of the
# feature, whatever its value, so the same data in another storage form
# would give another model. Entries that are not numbers are kept for the
# checks of finite values. No copy is made when there is no stored zero,
# and values of one sign (counts, indicators) are not even scanned;
# `zeros`, when known, is the count of stored zeros.
drop_stored_zeros <- function(xt, range = value_range(xt@x), zeros = NULL) {
  v <- xt@x
  if (length(v) == 0L) return(xt)
  if (!anyNA(range) && (range[1L] > 0 || range[2L] < 0)) return(xt)
  if (!is.null(zeros)) {
    if (zeros == 0) return(xt)
  } else if (!isTRUE(any(v == 0))) return(xt)
  # Matrix's compiled drop keeps NaN entries and is 2-3 times faster than
  # the same in R (0.28 s against 0.69 s on 10^7 values, 10^5 of them zero).
  Matrix::drop0(xt)
}

# The rows `keep` (0-based, increasing) of a features-in-rows matrix, the
# entries of the other rows dropped.
keep_rows <- function(xt, keep) {
  row <- match(xt@i, keep) - 1L
  ok <- !is.na(row)
  if (all(ok)) return(make_dgc(row, xt@p, xt@x, c(length(keep), xt@Dim[2L])))
  n <- xt@Dim[2L]
  sample <- rep.int(seq_len(n), diff(xt@p))[ok]
  make_dgc(row[ok], c(0L, cumsum(tabulate(sample, n))), xt@x[ok],
           c(length(keep), n))
}

# The rows (0-based, increasing) of a features-in-rows matrix that hold at
# least one stored entry, found without a vector as long as the rows when
# there are fewer entries than rows.
rows_with_entries <- function(xt) {
  nr <- xt@Dim[1L]
  i <- xt@i
  if (length(i) == 0L) return(integer())
  if (length(i) < nr) return(sort(unique(i)))
  # tabulate() skips the 0-based row 0, which min() finds.
  counts <- if (nr > 1L) tabulate(i, nbins = nr - 1L) else integer()
  c(if (min(i) == 0L) 0L, which(counts > 0L))
}

# A design whose features without any stored entry are counted
# (`n_empty`) and, when they outnumber the stored values, left out of the
# design: they keep weight 0 and change no score, and a core call over all
# of them costs time and memory in proportion to the declared features, not
# to the entries (bench/declared.R). `rows` then lists the features kept.
# A design of a formula holds `xt`, one of a matrix or a hashed formula its
# source (`src`).
leave_out_empty <- function(design) {
  if (!is.null(design$src$hashed)) return(hashed_leave_out_empty(design))
  if (!is.null(design$xt)) {
    xt <- design$xt
    used <- rows_with_entries(xt)
    features <- if (design$intercept) used[used > 0L] else used + 1L
    design$n_empty <- design$nfeatures - length(features)
    if (design$n_empty > length(xt@i)) {
      design$xt <- keep_rows(xt, used)
      design$rows <- features
    }
    return(design)
  }
  src <- design$src
  m <- src$m
  used <- if (src$transpose) which(diff(m@p) > 0L) - 1L else rows_with_entries(m)
  design$n_empty <- design$nfeatures - length(used)
  if (design$n_empty > length(m@i) + design$intercept * source_nobs(src)) {
    design$src <- source_keep(src, used)
    design$rows <- used + 1L
  }
  design
}

# A features-in-rows matrix over all the features of `design`, restricted to
# the rows its xt holds.
in_design_rows <- function(xt, design) {
  if (is.null(design$rows)) return(xt)
  keep_rows(xt, c(if (design$intercept) 0L, design$rows - !design$intercept))
}

# ---- checks of the data --------------------------------------------------------

# Returns `x`, an integer64 matrix as doubles. `empty_ok`: new samples to
# predict may be none.
check_design_matrix <- function(x, arg, call, empty_ok = FALSE) {
  if (inherits(x, "integer64")) x <- integer64_as_double(x, arg, call)
  if (is.data.frame(x)) {
    abort(sprintf("`%s` must be a numeric matrix or a sparse matrix, not a data frame: use the formula interface, `velmora(y ~ ., data = df)`.",
                  arg), call = call)
  }
  ok <- methods::is(x, "Matrix") ||
    (is.matrix(x) && (is.numeric(x) || is.logical(x)))
  if (!ok) {
    abort(sprintf("`%s` must be a numeric matrix or a sparse matrix, not %s.",
                  arg, describe(x)), call = call)
  }
  if (isS4(x)) {
    # A matrix assembled slot by slot can break the rules of its class, and
    # the Matrix package's own C code (the transpose) then reads out of
    # bounds. The check costs one pass over the row indices.
    problem <- tryCatch({
      methods::validObject(x)
      NULL
    }, error = function(e) sub("^invalid class .* object: ", "",
                               conditionMessage(e)))
    if (!is.null(problem)) {
      abort(sprintf("`%s` is not a valid %s: %s.", arg, class(x)[1L],
                    sub("[.]$", "", problem)), call = call)
    }
  }
  if (nrow(x) == 0L && !empty_ok) {
    abort(sprintf("`%s` must have at least one row (sample), not 0.", arg),
          call = call)
  }
  if (is.matrix(x) && anyNA(x)) {
    bad <- which(is.na(x), arr.ind = TRUE)
    abort_nonfinite(arg, nrow(bad), colnames(x)[min(bad[, 2L])],
                    min(bad[, 2L]), call)
  }
  invisible(x)
}

# The values of an integer64 vector or matrix (of the bit64 package) as
# doubles: its storage is a double vector holding the bits of 64-bit
# integers, which would otherwise be read as tiny doubles. Values beyond
# 2^53 that a double can't hold are rounded, with a warning.
integer64_as_double <- function(v, arg, call) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort(sprintf("`%s` holds integer64 values, which need the bit64 package to be read: install it, or convert them with as.double().",
                  arg), call = call)
  }
  # (bit64 warns of the rounding in its own words; this warning names `arg`)
  out <- suppressWarnings(as.double(v))
  kept <- attributes(v)[c("dim", "dimnames", "names")]
  attributes(out) <- kept[!vapply(kept, is.null, logical(1))]
  back <- suppressWarnings(bit64::as.integer64(out) != v)
  big <- sum(!is.na(out) & (is.na(back) | back))
  if (big > 0L) {
    warn(sprintf(ngettext(big,
                          "`%s` has %d integer64 value beyond 2^53, which a double can't hold exactly: it was rounded.",
                          "`%s` has %d integer64 values beyond 2^53, which a double can't hold exactly: they were rounded."),
                 arg, big),
         class = "velmora_warning_integer64", call = call)
  }
  out
}

# A model frame with its integer64 columns as doubles.
frame_doubles <- function(mf, arg, call) {
  for (j in which(vapply(mf, inherits, logical(1), "integer64"))) {
    mf[[j]] <- integer64_as_double(mf[[j]],
                                   sprintf("%s$%s", arg, names(mf)[j]), call)
  }
  mf
}

# Refuses a design with missing or infinite values, naming the first
# column (by name when it has one, else by number).
abort_nonfinite <- function(arg, count, name, column, call) {
  where <- if (length(name) && !is.na(name) && nzchar(name)) {
    sprintf("\"%s\"", name)
  } else as.character(column)
  abort(sprintf("`%s` can't contain missing or infinite values (%d found, first in column %s).",
                arg, count, where), call = call)
}

check_unique_names <- function(cn, arg, call) {
  dup <- duplicated(cn)
  if (any(dup)) {
    abort(sprintf("`%s` must have unique column names: \"%s\" is used more than once.",
                  arg, cn[dup][1L]), call = call)
  }
}

check_column_names <- function(cn, arg, intercept, call) {
  empty <- is.na(cn) | !nzchar(cn)
  if (any(empty)) {
    abort(sprintf("`%s` must name every column or none: column %d has no name.",
                  arg, which(empty)[1L]), call = call)
  }
  check_unique_names(cn, arg, call)
  if (intercept && "(Intercept)" %in% cn) {
    abort(sprintf("`%s` already has a column \"(Intercept)\": set `intercept = FALSE` or drop that column.",
                  arg), call = call)
  }
}

# Whether every stored entry is finite, found without allocating: max() and
# min() are NA, NaN or infinite when an entry is.
entries_finite <- function(xt) {
  v <- xt@x
  length(v) == 0L || (is.finite(max(v)) && is.finite(min(v)))
}

# Whether every stored entry of a source is finite: known from its making
# (finite_source()) or found.
source_finite <- function(src) {
  if (is.null(src$finite)) entries_finite(src$m) else src$finite
}

# Refuses missing and infinite values among the stored entries of a
# features-in-rows matrix whose rows are those of `design`.
check_finite_entries <- function(xt, arg, design, call) {
  if (entries_finite(xt)) return(invisible(xt))
  bad <- !is.finite(xt@x)
  row <- min(xt@i[bad]) + 1L - design$intercept
  feature <- if (is.null(design$rows)) row else design$rows[row]
  abort_nonfinite(arg, sum(bad), design$names[feature], feature, call)
}

# ---- matrices ----------------------------------------------------------------

# The training design of a matrix with samples in rows: its source, not a
# copy (the core's design is built from it in its visiting order).
matrix_design <- function(x, intercept, arg, call) {
  x <- check_design_matrix(x, arg, call)
  cn <- colnames(x)
  if (!is.null(cn)) check_column_names(cn, arg, intercept, call)
  design <- list(src = matrix_source(x, intercept), intercept = intercept,
                 names = cn, nfeatures = ncol(x))
  check_finite_source(design$src, arg, design, call)
  design
}

# Refuses missing and infinite values among the stored entries of the source
# of a matrix design.
check_finite_source <- function(src, arg, design, call) {
  if (source_finite(src)) return(invisible(src))
  m <- src$m
  bad <- !is.finite(m@x)
  feature <- if (src$transpose) {
    min(rep.int(seq_len(m@Dim[2L]), diff(m@p))[bad])
  } else min(m@i[bad]) + 1L
  abort_nonfinite(arg, sum(bad), design$names[feature], feature, call)
}

# Refuses new data that lack some of the model's features, naming them.
abort_missing_columns <- function(miss, arg, call) {
  abort(sprintf(ngettext(length(miss),
                         "`%s` lacks %d column of the model: %s.",
                         "`%s` lacks %d columns of the model: %s."),
                arg, length(miss),
                quote_first(miss)),
        class = "velmora_error_columns", call = call)
}

# `x` (samples in rows) with its columns in the order of the model's
# features: by name when both sides have names, by position otherwise.
align_columns <- function(x, design, arg, call) {
  cn <- colnames(x)
  if (!is.null(design$names) && !is.null(cn)) {
    # Matched by name, a duplicated name would silently take its first column.
    check_unique_names(cn, arg, call)
    idx <- match(design$names, cn)
    if (anyNA(idx)) {
      abort_missing_columns(design$names[is.na(idx)], arg, call)
    }
  } else {
    if (ncol(x) != design$nfeatures) {
      abort(sprintf(ngettext(design$nfeatures,
                             "`%s` must have %d column, one per feature of the model, not %d.",
                             "`%s` must have %d columns, one per feature of the model, not %d."),
                    arg, design$nfeatures, ncol(x)),
            class = "velmora_error_columns", call = call)
    }
    return(x)
  }
  if (length(idx) == ncol(x) && all(idx == seq_along(idx))) return(x)
  x[, idx, drop = FALSE]
}

# New samples of a matrix in the features-in-rows layout of `design` (in
# its rows when features were left out), in one copy.
matrix_in_design <- function(x, design, arg, call) {
  x <- check_design_matrix(x, arg, call)
  src <- matrix_source(align_columns(x, design, arg, call), design$intercept)
  if (!is.null(design$rows)) src <- source_keep(src, design$rows - 1L)
  xt <- build_core(src, design$intercept, arg = arg, call = call)$xt
  check_finite_entries(xt, arg, design, call)
  xt
}

# ---- formulas ----------------------------------------------------------------

check_formula_data <- function(data, call) {
  if (!is.data.frame(data)) {
    abort(sprintf("`data` must be a data frame, not %s.", describe(data)),
          call = call)
  }
}

# Evaluates `expr`; an error becomes a velmora_error about `arg` that keeps
# the original message.
with_classed_errors <- function(expr, arg, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "velmora_error")) stop(e)
    abort(sprintf("`%s` can't be used: %s", arg, conditionMessage(e)),
          call = call)
  })
}

# The model frame of a formula method's call `mc` (its formula, data, subset
# and na.action), evaluated in `env`. Every level of a factor stays a
# feature, used in the data or not, so that a design made from a part of the
# data has the features of one made from all of it.
model_frame <- function(mc, env, call) {
  mf <- mc[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mc), 0L))]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  frame_doubles(with_classed_errors(eval(mf, env), "formula", call), "data",
                call)
}

# The training design of a model frame, with what fitting and prediction
# from a data frame need: the response, terms, levels and contrasts.
formula_design <- function(mf, contrasts, call) {
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    abort("`formula` must have a response on its left-hand side, as in `y ~ x`.",
          call = call)
  }
  if (nrow(mf) == 0L) {
    abort("`data` must have at least one row to fit, not 0 (after `subset` and the rows with missing values are left out).",
          class = "velmora_error_empty", call = call)
  }
  if (!is.null(attr(mt, "offset"))) {
    abort("`formula` can't have an offset() term: Velmora has no offset, as every feature gets a fitted, penalised weight and an offset's coefficient is fixed at 1.",
          class = "velmora_error_offset", call = call)
  }
  xt <- with_classed_errors(
    sparse_terms_matrix(mt, mf, contrasts), "formula", call)
  if (xt@Dim[1L] == 0L) {
    abort("`formula` must give at least one feature or the intercept.",
          call = call)
  }
  rn <- rownames(xt)
  intercept <- rn[1L] == "(Intercept)"
  names <- if (intercept) rn[-1L] else rn
  xt@Dimnames <- list(NULL, NULL)
  xt <- drop_stored_zeros(xt)
  design <- list(xt = xt, intercept = intercept, names = names,
                 nfeatures = length(names),
                 response = deparse(attr(mt, "variables")[[2L]],
                                    width.cutoff = 500L)[1L],
                 y = stats::model.response(mf), terms = mt,
                 xlevels = stats::.getXlevels(mt, mf),
                 contrasts = attr(xt, "contrasts"),
                 na.action = attr(mf, "na.action"))
  check_finite_entries(xt, "data", design, call)
  design
}

# The features-in-rows model matrix of the terms `mt` over the model frame
# `mf`, with the feature names that stats::model.matrix() gives.
# Matrix::sparse.model.matrix() needs variables with plain names: a
# non-syntactic name (`a b`), a call through `::` (splines::ns(u, 3)) or
# two matrix-valued terms (their columns named "1", "2" twice) break it.
# So the variables are renamed .V1_., .V2_., ... for the build and their names
# put back in the feature names (and in the contrasts) after.
sparse_terms_matrix <- function(mt, mf, contrasts) {
  # The variables of the terms are the first columns of the model frame, in
  # their order; the rows of `factors` are those variables as model.matrix()
  # shows them (a non-syntactic name backquoted).
  nv <- length(attr(mt, "variables")) - 1L
  factors <- attr(mt, "factors")
  shown <- if (length(factors)) rownames(factors) else names(mf)[seq_len(nv)]
  safe <- sprintf(".V%d_.", seq_len(nv))
  frame <- mf[seq_len(nv)]
  names(frame) <- safe
  # The columns of a matrix-valued variable are named after it by their
  # names (or numbers), as model.matrix() names them.
  for (k in which(vapply(frame, is.matrix, logical(1)))) {
    m <- frame[[k]]
    cn <- colnames(m)
    if (is.null(cn)) cn <- seq_len(ncol(m))
    colnames(m) <- paste0(safe[k], cn)
    frame[[k]] <- m
  }
  labels <- if (length(factors)) {
    vapply(seq_len(ncol(factors)), function(t) {
      paste(safe[factors[, t] > 0L], collapse = ":")
    }, character(1))
  } else character()
  rhs <- paste(c(if (attr(mt, "intercept") > 0L) "1" else "0", labels),
               collapse = " + ")
  tt <- stats::terms(stats::as.formula(paste("~", rhs), env = baseenv()),
                     keep.order = TRUE)
  vars <- names(mf)[seq_len(nv)]
  if (!is.null(contrasts)) {
    keep <- names(contrasts) %in% vars
    contrasts <- stats::setNames(contrasts[keep],
                                 safe[match(names(contrasts)[keep], vars)])
  }
  xt <- Matrix::sparse.model.matrix(tt, frame, contrasts.arg = contrasts,
                                    transpose = TRUE)
  rn <- rownames(xt)
  for (k in seq_along(safe)) {
    rn <- gsub(sprintf("(^|:)\\.V%d_\\.", k), sprintf("\\1%s", shown[k]), rn,
               perl = TRUE)
  }
  ctr <- attr(xt, "contrasts")
  rownames(xt) <- rn
  if (length(ctr)) names(ctr) <- vars[match(names(ctr), safe)]
  attr(xt, "contrasts") <- ctr
  xt
}

# The features-in-rows matrix of a model frame made with the training
# terms, in the rows of `design`, found by name.
frame_in_design <- function(mf, terms, contrasts, design, arg, call) {
  want <- c(if (design$intercept) "(Intercept)", design$names)
  if (nrow(mf) == 0L) {
    xt <- make_dgc(integer(), 0L, double(), c(length(want), 0L))
    return(in_design_rows(xt, design))
  }
  xt <- with_classed_errors(
    sparse_terms_matrix(terms, mf, contrasts), arg, call)
  rn <- rownames(xt)
  if (!identical(rn, want)) {
    idx <- match(want, rn)
    if (anyNA(idx)) {
      abort_missing_columns(want[is.na(idx)], arg, call)
    }
    xt <- xt[idx, , drop = FALSE]
  }
  xt@Dimnames <- list(NULL, NULL)
  xt <- in_design_rows(drop_stored_zeros(xt), design)
  check_finite_entries(xt, arg, design, call)
  xt
}

# Refuses new data that lack variables of the formula, naming them: a
# variable that is neither a column of `data` nor a value (not a function)
# where the formula was written.
check_frame_variables <- function(terms, data, arg, call) {
  env <- environment(terms)
  if (is.null(env)) env <- globalenv()
  vars <- setdiff(all.vars(terms), names(data))
  found <- vapply(vars, function(v) {
    exists(v, envir = env) && !is.function(get(v, envir = env))
  }, logical(1))
  miss <- vars[!found]
  if (length(miss)) {
    abort(sprintf(ngettext(length(miss),
                           "`%s` lacks %d variable of the model: %s.",
                           "`%s` lacks %d variables of the model: %s."),
                  arg, length(miss),
                  quote_first(miss)),
          class = "velmora_error_columns", call = call)
  }
}

# Refuses variables of new data whose kind differs from the training data's
# (a number given as text, a factor given as codes): their columns would
# not be those of the model. Variables that are columns of `data` are
# checked before the model frame is made, which would warn of them in its
# own words; the response is checked with the response.
check_frame_classes <- function(terms, data, arg, call) {
  trained <- attr(terms, "dataClasses")
  if (is.null(trained)) return(invisible())
  if (attr(terms, "response") > 0L) {
    trained <- trained[-attr(terms, "response")]
  }
  kind <- function(cl) {
    ifelse(cl == "numeric" | startsWith(cl, "nmatrix."), "numeric",
           ifelse(cl %in% c("factor", "ordered", "character", "logical"),
                  "categorical", "other"))
  }
  vars <- intersect(names(trained), names(data))
  for (v in vars) {
    now <- stats::.MFclass(data[[v]])
    want <- kind(trained[[v]])
    if (want != "other" && kind(now) != want) {
      abort(sprintf("`%s` variable `%s` must be %s, as in the training data, not %s.",
                    arg, v, if (want == "numeric") "numeric" else {
                      "categorical (a factor, character or logical)"
                    }, now),
            class = "velmora_error_columns", call = call)
    }
  }
}

# ---- validation data ---------------------------------------------------------

# Validation data of a matrix fit, in the rows of the training design.
matrix_validation <- function(validation, design, family, call) {
  if (!is.list(validation) || is.data.frame(validation) ||
      !all(c("x", "y") %in% names(validation)) || length(validation) != 2L) {
    abort(sprintf("`validation` must be a list(x = , y = ) of held-out data, not %s.",
                  describe(validation)), call = call)
  }
  xt <- matrix_in_design(validation$x, design, "validation$x", call)
  resp <- check_response(validation$y, family, xt@Dim[2L], "validation$y",
                         "validation$x", call = call, levels = design$levels)
  list(xt = xt, y = resp$values)
}

# Validation data of a formula fit: a data frame with the response.
frame_validation <- function(validation, design, family, call) {
  if (!is.data.frame(validation)) {
    abort(sprintf("`validation` must be a data frame for a formula fit, not %s.",
                  describe(validation)), call = call)
  }
  if (!is.null(design$hash)) {
    d <- hashed_in_design(validation, design, TRUE, stats::na.omit,
                          "validation", call)
    resp <- check_response(d$y, family, d$xt@Dim[2L],
                           paste0("validation$", design$response),
                           "validation", call = call, levels = design$levels)
    return(list(xt = d$xt, y = resp$values))
  }
  check_frame_variables(design$terms, validation, "validation", call)
  check_frame_classes(design$terms, validation, "validation", call)
  mf <- with_classed_errors(
    stats::model.frame(design$terms, validation, xlev = design$xlevels,
                       na.action = stats::na.omit),
    "validation", call)
  mf <- frame_doubles(mf, "validation", call)
  if (nrow(mf) == 0L) {
    abort("`validation` must have at least one complete row, not 0.",
          class = "velmora_error_empty", call = call)
  }
  y <- stats::model.response(mf)
  xt <- frame_in_design(mf, design$terms, design$contrasts, design,
                        "validation", call)
  resp <- check_response(y, family, xt@Dim[2L],
                         paste0("validation$", design$response),
                         "validation", call = call, levels = design$levels)
  list(xt = xt, y = resp$values)
}

# ---- hashed formulas ---------------------------------------------------------

# The training design of a formula hashed into 2^hash_bits buckets (see
# hash.R): features are the buckets, without names (they are made where
# shown, see feature_names()); `hash` is the hashing, with the kinds of the
# variables of the training data, and `hash_stats` the figures of its keys.
# `subset` is already evaluated.
hashed_formula_design <- function(formula, data, hash_bits, hash_seed,
                                  subset, na.action, call) {
  spec <- hash_spec(formula, data, hash_bits, hash_seed, call)
  if (!spec$response) {
    abort("`formula` must have a response on its left-hand side, as in `y ~ x`.",
          call = call)
  }
  d <- hashed_design(spec, data, response = TRUE, subset = subset,
                     na.action = na.action, keys = TRUE, source = TRUE,
                     call = call)
  spec <- d$spec
  attr(spec$terms, ".Environment") <- globalenv()
  list(src = d$src, intercept = d$intercept, names = NULL,
       nfeatures = as.integer(2^spec$bits),
       response = spec$variables[attr(spec$terms, "response")],
       y = d$y, terms = spec$terms, xlevels = NULL, contrasts = NULL,
       na.action = d$na.action, hash = spec, hash_stats = d$stats)
}

# The hashed training design of a formula method's call `mc`: its subset
# evaluated in the data as model.frame() would, its na.action or na.omit().
hashed_design_of_call <- function(mc, formula, data, hash_bits, hash_seed,
                                  contrasts, env, call) {
  if (!is.null(contrasts)) {
    abort("`contrasts` can't be used with `hash_bits`: a hashed design gives every level its own bucket, without contrasts.",
          class = "velmora_error_hash", call = call)
  }
  subset <- NULL
  if (!is.null(mc$subset)) {
    where <- if (inherits(formula, "formula")) environment(formula) else env
    subset <- with_classed_errors(eval(mc$subset, data, where), "subset",
                                  call)
  }
  na.action <- if (is.null(mc$na.action)) stats::na.omit else {
    eval(mc$na.action, env)
  }
  hashed_formula_design(formula, data, hash_bits, hash_seed, subset,
                        na.action, call)
}

# New data of a hashed design in its rows: list(xt, y, rows), `rows` the
# rows of `data` that `na.action` kept (y NULL without `response`).
hashed_in_design <- function(data, design, response, na.action, arg, call) {
  if (!is.data.frame(data)) {
    abort(sprintf("`%s` must be a data frame, not %s.", arg, describe(data)),
          call = call)
  }
  d <- hashed_design(design$hash, data, response = response,
                     na.action = na.action, call = call, arg = arg)
  list(xt = in_design_rows(d$xt, design), y = d$y, rows = d$rows)
}

# ---- scaling -----------------------------------------------------------------

# FTRL's first steps move every weight by about `alpha` whatever the size of
# its feature, so a feature measured in thousands swamps the score. The
# scaling that build_core(standardize = TRUE) learns from a training design
# (features in rows, in visiting order), one centre and one divisor per row:
# - 0/1 indicator rows are left as they are: dividing a rare indicator by
#   its small spread would act like raising its learning rate;
# - rows stored in at least half of the samples are centred (when the
#   intercept can absorb the centres) and divided by their standard
#   deviation: centring at most doubles their entries;
# - other numeric rows are divided by the root mean square of their
#   non-zero values, which keeps them sparse.
# The intercept row and rows without spread keep centre 0 and divisor 1.

# The sums of `v` by `row` (1..nr).
tabulate_sum <- function(row, v, nr) {
  out <- double(nr)
  if (length(v)) {
    s <- rowsum(v, row, reorder = FALSE)
    out[as.integer(rownames(s))] <- s[, 1L]
  }
  out
}

# Weights learnt on the scaled design as weights of the original features:
# w_j / s_j, and the intercept absorbs the centres (w_0 - sum m_j w_j / s_j)
# and `offset`, the centre of a centred response.
unscale_weights <- function(w, scaling, intercept, offset = 0) {
  if (is.null(scaling)) {
    if (intercept) w[1L] <- w[1L] + offset
    return(w)
  }
  out <- w / scaling$scale
  if (intercept) {
    centred <- which(scaling$centre != 0)
    shift <- sum(scaling$centre[centred] * out[centred])
    out[1L] <- w[1L] - shift + offset
  }
  out
}
