# The hashed design as Velmora's R code assembled it before the compiled
# builder: vectorised R over digest::digest2int(), kept as the reference
# that the builder must match to the bit (design, key counts and buckets).

# Buckets 0 .. 2^bits - 1 of hashes (NA is 2^31, whose low bits are 0).
ref_hash_low_bits <- function(h, bits) {
  b <- bitwAnd(h, as.integer(2^bits - 1))
  b[is.na(b)] <- 0L
  b
}

# The levels of a categorical variable that occur in its codes (increasing)
# and their numbers of rows (NULL when the levels outnumber the codes).
ref_hash_present <- function(codes, n_levels) {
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
ref_hash_prefix_state <- function(prefix, seed) {
  h <- seed %% 4294967296
  for (b in as.integer(charToRaw(prefix))) {
    h <- ((h + b) * 1025) %% 4294967296
    h <- ref_u32_xor(h, h %/% 64)
  }
  if (h == 2147483648) return(NULL)
  as.integer(if (h >= 2147483648) h - 4294967296 else h)
}

# The exclusive or of unsigned 32-bit integers held in doubles.
ref_u32_xor <- function(a, b) {
  hi <- bitwXor(as.integer(a %/% 65536), as.integer(b %/% 65536))
  lo <- bitwXor(as.integer(a %% 65536), as.integer(b %% 65536))
  hi * 65536 + lo
}

# The hashes of `prefix` followed by each of `texts`.
ref_hash_prefixed <- function(prefix, texts, seed,
                          state = ref_hash_prefix_state(prefix, seed)) {
  if (is.null(state)) return(digest::digest2int(paste0(prefix, texts), seed))
  digest::digest2int(texts, state)
}

# The bucket (0-based) of every level of part `k` of a term (0 for the
# levels that do not occur, which no row reads); `label` is NULL for a term
# of one part, else its hash label. Each level that occurs is hashed once
# per term, whatever the number of rows that hold it.
ref_hash_level_buckets <- function(spec, var, k, label) {
  prefix <- if (is.null(label)) "" else paste0(label, "|")
  name <- spec$escaped[k]
  if (var$kind == "numeric") {
    return(ref_hash_low_bits(digest::digest2int(paste0(prefix, name), spec$seed),
                         spec$bits))
  }
  out <- integer(length(var$levels))
  out[var$present] <- ref_hash_low_bits(
    ref_hash_prefixed(paste0(prefix, name, "="), var$escaped, spec$seed),
    spec$bits)
  out
}

# What the rows of each term need: per part, the table of buckets of its
# levels (one number for a numeric part) and its codes, and the values of
# its numeric parts. The offset of the design's rows (the intercept) is
# folded into the table of a one-part term.
ref_hash_term_tables <- function(spec, vars, off = 0L) {
  lapply(seq_along(spec$parts), function(t) {
    p <- spec$parts[[t]]
    label <- if (length(p) > 1L) spec$hash_labels[t]
    tabs <- lapply(p, function(k) {
      b <- ref_hash_level_buckets(spec, vars[[k]], k, label)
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
ref_hash_term_rows <- function(tt, rows) {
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


# The design of `spec` on `data` as hashed_design() built it: list(xt, stats).
ref_hashed_design <- function(spec, data, off = as.integer(spec$intercept),
                              block = 32768L) {
  fr <- hash_frame(spec, data, spec$response)
  hv <- hash_variables(spec, fr$frame)
  hv$vars <- lapply(hv$vars, function(var) {
    if (!is.null(var) && var$kind == "categorical") {
      var$codes <- as.integer(var$codes)
      var[c("present", "counts")] <- ref_hash_present(var$codes,
                                                      length(var$levels))
      var$escaped <- hash_escape(var$levels[var$present])
    }
    var
  })
  terms <- ref_hash_term_tables(spec, hv$vars, off)
  xt <- ref_hash_assemble(terms, hv$n, spec$bits, spec$intercept, block)
  tabs <- ref_hash_key_table(spec, hv, terms, off)
  list(xt = xt, stats = ref_hash_stats(tabs, spec$bits), keys = tabs)
}

ref_hash_assemble <- function(terms, n, bits, intercept, block = 32768L) {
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
    cols <- lapply(terms, ref_hash_term_rows, rows = rows)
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
    if (length(drop)) bx <- ref_hash_sum_runs(bx, drop)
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
ref_hash_sum_runs <- function(v, same) {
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
ref_hash_key_table <- function(spec, hv, terms, off = 0L) {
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

# The figures of the keys that print() shows, from the keys of each term:
# keys in the data, buckets they use (and their share of all buckets), and
# keys that share their bucket with another key.
ref_hash_stats <- function(tabs, bits) {
  s <- sort.int(as.integer(unlist(lapply(tabs, `[[`, "bucket"))),
                method = "radix")
  k <- length(s)
  same <- s[-1L] == s[-k]
  used <- k - sum(same)
  list(buckets = 2^bits, keys = k, buckets_used = used,
       share_used = used / 2^bits,
       colliding_keys = sum(c(same, FALSE) | c(FALSE, same)))
}
