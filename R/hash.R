# Hashed designs (the "hashing trick"): the variables of a formula go into
# 2^bits buckets, so that data with many levels and their crossings need
# neither a column per level nor the levels of training at prediction. The
# design is assembled straight into the features-in-rows layout of the core.
#
# How a key becomes a bucket (also on the help page of hash_keys()):
# - key text: a categorical variable at a level is `name=level`, a numeric
#   variable is `name`; within names and levels the characters \ = : | < are
#   escaped with a backslash, every byte of the UTF-8 text from 0x80 up is
#   written `<hh>` (so the hashed text is ASCII: the same on platforms whose
#   `char` is signed and on those where it is not), and a missing level is
#   `\N`;
# - hash: Jenkins's one-at-a-time hash (32 bits) of the key text with the
#   seed as its initial state, from digest::digest2int();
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

# The 32-bit hashes of key texts (as R integers: the hash 2^31 is NA).
hash_text <- function(text, seed) {
  digest::digest2int(text, seed)
}

# Buckets 0 .. 2^bits - 1 of hashes (NA is 2^31, whose low bits are 0).
hash_low_bits <- function(h, bits) {
  b <- bitwAnd(h, as.integer(2^bits - 1))
  b[is.na(b)] <- 0L
  b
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
# integer codes into their levels (with the levels that occur and their key
# texts), numeric ones as doubles. Checks their kinds against those of
# training when `kinds` is given.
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
      list(kind = "categorical", codes = as.integer(v), levels = levels(v))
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
    if (var$kind == "categorical") {
      # The levels that occur and their key texts, made once per variable.
      var[c("present", "counts")] <- hash_present(var$codes,
                                                  length(var$levels))
      var$escaped <- hash_escape(var$levels[var$present])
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

# The levels of a categorical variable that occur in its codes (increasing)
# and their numbers of rows, found by counting codes, or from the codes
# themselves when the levels outnumber them (then counts is NULL, left for
# the keys to count).
hash_present <- function(codes, n_levels) {
  if (n_levels > length(codes)) {
    return(list(present = sort(unique(codes)), counts = NULL))
  }
  counts <- tabulate(codes, n_levels)
  present <- which(counts > 0L)
  list(present = present, counts = counts[present])
}

# The state of the hash after the bytes of `prefix` (ASCII text), before its
# closing steps: the hash of a text that starts with `prefix` is the hash of
# the rest of it started from that state, so that the prefix of a key need
# not be pasted to every level. NULL for the one state, 2^31, that an R
# integer can't hold.
hash_prefix_state <- function(prefix, seed) {
  h <- seed %% 4294967296
  for (b in as.integer(charToRaw(prefix))) {
    h <- ((h + b) * 1025) %% 4294967296
    h <- u32_xor(h, h %/% 64)
  }
  if (h == 2147483648) return(NULL)
  as.integer(if (h >= 2147483648) h - 4294967296 else h)
}

# The exclusive or of unsigned 32-bit integers held in doubles.
u32_xor <- function(a, b) {
  hi <- bitwXor(as.integer(a %/% 65536), as.integer(b %/% 65536))
  lo <- bitwXor(as.integer(a %% 65536), as.integer(b %% 65536))
  hi * 65536 + lo
}

# The hashes of `prefix` followed by each of `texts`.
hash_prefixed <- function(prefix, texts, seed,
                          state = hash_prefix_state(prefix, seed)) {
  if (is.null(state)) return(hash_text(paste0(prefix, texts), seed))
  hash_text(texts, state)
}

# The bucket (0-based) of every level of part `k` of a term (0 for the
# levels that do not occur, which no row reads); `label` is NULL for a term
# of one part, else its hash label. Each level that occurs is hashed once
# per term, whatever the number of rows that hold it.
hash_level_buckets <- function(spec, var, k, label) {
  prefix <- if (is.null(label)) "" else paste0(label, "|")
  name <- spec$escaped[k]
  if (var$kind == "numeric") {
    return(hash_low_bits(hash_text(paste0(prefix, name), spec$seed),
                         spec$bits))
  }
  out <- integer(length(var$levels))
  out[var$present] <- hash_low_bits(
    hash_prefixed(paste0(prefix, name, "="), var$escaped, spec$seed),
    spec$bits)
  out
}

# What the rows of each term need: per part, the table of buckets of its
# levels (one number for a numeric part) and its codes, and the values of
# its numeric parts. The offset of the design's rows (the intercept) is
# folded into the table of a one-part term.
hash_term_tables <- function(spec, vars, off = 0L) {
  lapply(seq_along(spec$parts), function(t) {
    p <- spec$parts[[t]]
    label <- if (length(p) > 1L) spec$hash_labels[t]
    tabs <- lapply(p, function(k) {
      b <- hash_level_buckets(spec, vars[[k]], k, label)
      if (length(p) == 1L) b + off else b
    })
    list(tabs = tabs,
         codes = lapply(p, function(k) vars[[k]]$codes),
         values = Filter(Negate(is.null),
                         lapply(p, function(k) vars[[k]]$values)),
         off = if (length(p) > 1L) off else 0L)
  })
}

# The row of the design (the bucket, 0-based, plus the offset) and the value
# of a term at `rows` of the data: list(bucket, value), where value is NULL
# when all values are 1 and bucket is one number when it is the same in
# every row.
hash_term_rows <- function(tt, rows) {
  bucket <- 0L
  for (j in seq_along(tt$tabs)) {
    b <- if (is.null(tt$codes[[j]])) tt$tabs[[j]] else
      tt$tabs[[j]][tt$codes[[j]][rows]]
    bucket <- if (j == 1L) b else bitwXor(bucket, b)
  }
  value <- NULL
  for (v in tt$values) value <- if (is.null(value)) v[rows] else value * v[rows]
  list(bucket = if (tt$off) bucket + tt$off else bucket, value = value)
}

# ---- the design -------------------------------------------------------------

# The hashed design of `data`: a features-in-rows dgCMatrix with the
# constant "(Intercept)" first when the formula has one, then 2^bits bucket
# rows; duplicate buckets within a sample are summed, zeros are not stored.
# `response`: whether to read the response (training, validation data).
# `keys`: whether to count the keys of the data and their collisions.
# Returns list(xt, y, intercept, rows, na.action, spec, stats).
hashed_design <- function(spec, data, response = TRUE, subset = NULL,
                          na.action = stats::na.omit, keys = FALSE,
                          call = NULL, arg = "data") {
  fr <- hash_frame(spec, data, response && spec$response, subset, na.action,
                   call)
  hv <- hash_variables(spec, fr$frame, call, arg)
  if (is.null(spec$kinds)) spec$kinds <- hv$kinds
  off <- as.integer(spec$intercept)
  terms <- hash_term_tables(spec, hv$vars, off)
  xt <- hash_assemble(terms, hv$n, spec$bits, spec$intercept)
  list(xt = xt,
       y = if (response && spec$response) stats::model.response(fr$frame),
       intercept = spec$intercept,
       rows = fr$rows,
       na.action = fr$na.action,
       spec = spec,
       stats = if (keys) {
         hash_stats(hash_key_table(spec, hv, terms, off), spec$bits)
       })
}

# Assembles the dgCMatrix straight from its slots (nothing as long as the
# buckets), block by block of samples so that the working vectors stay
# small. Every sample holds one entry per term, after the intercept's; the
# entries of a block are ordered by sample and row in one radix sort, which
# keeps entries of the same row in the order of their terms. The entries of
# a sample that share a row are then summed into the first of them (from
# the last to the first, as the order of a sum fixes its last bit) and
# zeros are dropped.
hash_assemble <- function(terms, n, bits, intercept, block = 32768L) {
  n_terms <- length(terms)
  off <- as.integer(intercept)
  nrow <- as.integer(2^bits) + off
  per <- n_terms + off
  if (n_terms == 0L || n == 0L) {
    return(make_dgc(integer(off * n), seq.int(0L, by = off, length.out = n + 1L),
                    rep.int(1, off * n), c(nrow, n)))
  }
  i <- integer(per * n)
  # The values other than 1, as (positions, values) pairs written into x
  # once its length is known.
  fills <- list()
  kept <- NULL
  pos <- 0L
  sample <- NULL
  for (start in seq.int(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    m <- length(rows)
    if (length(sample) != m * per) sample <- rep(seq_len(m), each = per)
    cols <- lapply(terms, hash_term_rows, rows = rows)
    bi <- do.call(rbind, c(if (off) list(integer(m)), lapply(cols, function(cl) {
      if (length(cl$bucket) == 1L) rep.int(cl$bucket, m) else cl$bucket
    })))
    dim(bi) <- NULL
    o <- order(sample, bi, method = "radix")
    bi <- bi[o]
    # Entries in the row of their left neighbour, within one sample (the
    # shifted copies are padded with -1, which is no row).
    len <- length(bi)
    same <- which(c(bi, -1L) == c(-1L, bi))
    drop <- same[sample[same] == sample[same - 1L]]
    numeric <- which(vapply(cols, function(cl) !is.null(cl$value), NA))
    # Only the entries of numeric terms can be 0, and sums.
    zeros <- any(vapply(cols[numeric], function(cl) any(cl$value == 0), NA))
    if (!length(drop) && !zeros) {
      # Every entry is kept, in place: only the values of numeric terms are
      # written, where the sort took them.
      i[seq.int(pos + 1L, length.out = len)] <- bi
      if (length(numeric)) {
        moved <- integer(len)
        moved[o] <- seq_len(len)
        for (t in numeric) {
          fills[[length(fills) + 1L]] <- list(
            at = pos + moved[seq.int(t + off, by = per, length.out = m)],
            x = cols[[t]]$value)
        }
      }
      pos <- pos + len
      next
    }
    bx <- rep.int(1, len)
    if (length(numeric)) {
      bx <- do.call(rbind, c(if (off) list(rep.int(1, m)), lapply(cols, function(cl) {
        if (is.null(cl$value)) rep.int(1, m) else cl$value
      })))
      dim(bx) <- NULL
      bx <- bx[o]
    }
    if (length(drop)) bx <- hash_sum_runs(bx, drop)
    if (zeros) {
      drop <- union(drop, which(bx == 0))
    } else if (length(numeric)) {
      # A sum can be 0 where its parts are not.
      head <- drop - 1L
      drop <- union(drop, head[bx[head] == 0])
    }
    if (length(drop)) {
      bi <- bi[-drop]
      bx <- bx[-drop]
      if (is.null(kept)) kept <- rep.int(per, n)
      kept[rows] <- per - tabulate(sample[drop], m)
    }
    i[seq.int(pos + 1L, length.out = length(bi))] <- bi
    other <- which(bx != 1 | is.na(bx))
    fills[[length(fills) + 1L]] <- list(at = pos + other, x = bx[other])
    pos <- pos + length(bi)
  }
  if (is.null(kept)) {
    p <- seq.int(0L, by = per, length.out = n + 1L)
  } else {
    p <- c(0L, cumsum(kept))
    length(i) <- pos
  }
  x <- rep.int(1, pos)
  for (f in fills) x[f$at] <- f$x
  make_dgc(i, p, x, c(nrow, n))
}

# Sums the runs of values that share a row: `same` holds the positions
# (increasing) whose entry is in the row of the entry before it; the first
# entry of each run gets v[a] + (v[a + 1] + (... + v[b])), the sum that a
# fold from the right gives.
hash_sum_runs <- function(v, same) {
  k <- length(same)
  starts <- c(TRUE, same[-1L] != same[-k] + 1L)
  head <- same[starts] - 1L
  last <- same[c(starts[-1L], TRUE)]
  len <- last - head
  acc <- v[last]
  for (step in seq_len(max(len) - 1L)) {
    on <- which(len > step)
    acc[on] <- v[last[on] - step] + acc[on]
  }
  v[head] <- v[head] + acc
  v
}

# ---- keys, collisions and buckets ------------------------------------------

# The keys present in the data, per term: for each key the level codes of
# the term's parts (NULL for a numeric part), its bucket (0-based) and its
# number of rows. Combinations are counted from the parts' codes, without
# pasting rows together: each part's codes become ranks among the levels
# that occur, counted by a table of all combinations of those when they are
# few enough, else by a radix sort of the rows by their ranks.
hash_key_table <- function(spec, hv, terms, off = 0L) {
  lapply(seq_along(spec$parts), function(t) {
    p <- spec$parts[[t]]
    vars <- hv$vars[p]
    categorical <- which(vapply(vars, function(v) v$kind == "categorical", NA))
    codes <- vector("list", length(p))
    if (hv$n == 0L) {
      n <- integer()
      for (j in categorical) codes[[j]] <- integer()
    } else if (length(categorical) == 0L) {
      n <- hv$n
    } else if (length(categorical) == 1L) {
      v <- vars[[categorical]]
      n <- if (is.null(v$counts)) {
        tabulate(v$codes, length(v$levels))[v$present]
      } else v$counts
      codes[[categorical]] <- v$present
    } else {
      ranks <- lapply(vars[categorical], function(v) {
        rank <- integer(length(v$levels))
        rank[v$present] <- seq_along(v$present)
        rank[v$codes]
      })
      sizes <- vapply(vars[categorical], function(v) length(v$present), 0L)
      span <- prod(sizes)
      if (span < 2^53) {
        # One code per combination (an integer while they fit in one).
        code <- if (span <= .Machine$integer.max) 0L else 0
        for (r in seq_along(ranks)) code <- code * sizes[r] + (ranks[[r]] - 1L)
        if (span <= max(4 * hv$n, 2^20)) {
          counts <- tabulate(code + 1L, span)
          rest <- which(counts > 0L)
          n <- counts[rest]
          rest <- rest - 1L
        } else {
          s <- sort(code, method = "radix")
          # Where a code differs from the one before it (-1 is no code).
          bounds <- which(c(-1, s) != c(s, -1))
          rest <- s[bounds[-length(bounds)]]
          n <- diff(bounds)
        }
        for (r in rev(seq_along(ranks))) {
          codes[[categorical[r]]] <- vars[[categorical[r]]]$present[rest %% sizes[r] + 1L]
          rest <- rest %/% sizes[r]
        }
      } else {
        o <- do.call(order, c(unname(ranks), method = "radix"))
        changed <- logical(length(o) + 1L)
        for (r in ranks) {
          s <- r[o]
          changed <- changed | c(-1L, s) != c(s, -1L)
        }
        bounds <- which(changed)
        first <- bounds[-length(bounds)]
        n <- diff(bounds)
        for (r in seq_along(ranks)) {
          codes[[categorical[r]]] <- vars[[categorical[r]]]$codes[o[first]]
        }
      }
    }
    tt <- terms[[t]]
    bucket <- 0L
    for (j in seq_along(p)) {
      b <- if (is.null(codes[[j]])) tt$tabs[[j]] else tt$tabs[[j]][codes[[j]]]
      bucket <- if (j == 1L) b else bitwXor(bucket, b)
    }
    bucket <- bucket + tt$off - off
    list(codes = codes, n = n,
         bucket = if (length(bucket) == 1L) rep.int(bucket, length(n))
                  else bucket)
  })
}

# The figures that print() and summary() of a hashed fit show: keys in the
# data, buckets they use (and their share of all buckets), and keys that
# share their bucket with another key.
hash_stats <- function(tabs, bits) {
  s <- sort.int(as.integer(unlist(lapply(tabs, `[[`, "bucket"))),
                method = "radix")
  k <- length(s)
  same <- s[-1L] == s[-k]
  used <- k - sum(same)
  list(buckets = 2^bits, keys = k, buckets_used = used,
       share_used = used / 2^bits,
       colliding_keys = sum(c(same, FALSE) | c(FALSE, same)))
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
  tabs <- hash_key_table(spec, hv, hash_term_tables(spec, hv$vars))
  pieces <- lapply(seq_along(tabs), function(t) {
    tab <- tabs[[t]]
    k <- length(tab$n)
    # Parts in the order the term is written.
    written <- order(spec$parts[[t]])
    p <- spec$parts[[t]][written]
    codes <- tab$codes[written]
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
