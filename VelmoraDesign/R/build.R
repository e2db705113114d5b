# The entry points of the package: see src/build.c and src/hash.c for what
# they build.

# The design of a matrix: Velmora calls it with the slots of a checked
# dgCMatrix; the types are checked here so that the compiled code reads only
# what it expects.
design_build <- function(p, i, x, dim, transpose = FALSE, order = NULL,
                         keep = NULL, add_intercept = FALSE,
                         intercept = FALSE, standardize = FALSE,
                         centre = NULL, scale = NULL, drop_zeros = TRUE,
                         threads = 1L) {
  stopifnot(is.integer(p), is.integer(i), is.double(x), is.integer(dim),
            length(dim) == 2L, length(i) == length(x),
            length(p) == dim[2L] + 1L,
            is.null(order) || is.integer(order),
            is.null(keep) || is.integer(keep),
            is.null(centre) || is.double(centre),
            is.null(scale) || is.double(scale),
            is.null(centre) == is.null(scale),
            is.numeric(threads), length(threads) == 1L, threads >= 1)
  if (!is.null(keep) && length(keep) &&
      (min(keep) < 0L || max(keep) >= dim[2L] || is.unsorted(keep, strictly = TRUE))) {
    stop("`keep` must hold increasing input features within 0..", dim[2L] - 1L)
  }
  .Call(C_design_build, p, i, x, dim, isTRUE(transpose), order, keep,
        isTRUE(add_intercept), isTRUE(intercept), isTRUE(standardize),
        centre, scale, isTRUE(drop_zeros), as.integer(threads))
}

# The scaling that design_build(standardize = TRUE) learns over all the
# samples in their stored order, without building the design (see
# src/build.c): list(centre, scale, nonfinite).
design_scaling <- function(p, i, x, dim, transpose = FALSE, keep = NULL,
                           add_intercept = FALSE, intercept = FALSE,
                           drop_zeros = TRUE) {
  stopifnot(is.integer(p), is.integer(i), is.double(x), is.integer(dim),
            length(dim) == 2L, length(i) == length(x),
            length(p) == dim[2L] + 1L,
            is.null(keep) || is.integer(keep))
  if (!is.null(keep) && length(keep) &&
      (min(keep) < 0L || max(keep) >= dim[2L] || is.unsorted(keep, strictly = TRUE))) {
    stop("`keep` must hold increasing input features within 0..", dim[2L] - 1L)
  }
  .Call(C_design_scaling, p, i, x, dim, isTRUE(transpose), keep,
        isTRUE(add_intercept), isTRUE(intercept), isTRUE(drop_zeros))
}

# One read of a matrix's values: c(smallest, largest, zeros), the first two
# NA when a value is not a number, c(0, 0, 0) for no values.
value_scan <- function(x, threads = 1L) {
  stopifnot(is.double(x), is.numeric(threads), length(threads) == 1L,
            threads >= 1)
  .Call(C_value_scan, x, as.integer(threads))
}

# The hashed design of a data frame's variables, in the core's layout: see
# src/hash.c (the codes of a categorical variable may be a factor; `keys`
# may be "stats" for the figures of the keys alone). Velmora calls it with
# the variables it has checked; the types are checked here so that the
# compiled code reads only what it expects.
hash_design <- function(vars, names, parts, labels, n, seed, bits,
                        intercept = FALSE, order = NULL, standardize = FALSE,
                        centre = NULL, scale = NULL, keys = FALSE,
                        counts = NULL, keep = NULL, rows = FALSE,
                        odd = NULL, threads = 1L, buckets = NULL) {
  n <- as.integer(n)
  ok_var <- function(v) {
    is.null(v) || (is.double(v) && length(v) == n) ||
      (is.list(v) && length(v) == 2L && typeof(v[[1L]]) == "integer" &&
         length(v[[1L]]) == n && is.character(v[[2L]]))
  }
  stopifnot(is.list(vars), all(vapply(vars, ok_var, NA)),
            is.character(names), length(names) == length(vars),
            is.list(parts), all(vapply(parts, is.integer, NA)),
            is.character(labels), length(labels) == length(parts),
            length(n) == 1L, !is.na(n), n >= 0L,
            is.integer(seed), length(seed) == 1L, !is.na(seed),
            is.integer(bits), length(bits) == 1L,
            is.null(order) || is.integer(order),
            is.null(centre) || is.double(centre),
            is.null(scale) || is.double(scale),
            is.null(centre) == is.null(scale),
            is.null(counts) || (is.integer(counts) && length(counts) == n),
            is.null(keep) || is.integer(keep),
            is.null(odd) || is.integer(odd),
            is.numeric(threads), length(threads) == 1L, !is.na(threads),
            threads >= 1,
            is.null(buckets) || (is.list(buckets) &&
                                   all(vapply(buckets, is.integer, NA))))
  for (p in parts) {
    if (length(p) && (min(p) < 1L || max(p) > length(vars) ||
                      any(vapply(vars[p], is.null, NA)))) {
      stop("`parts` must name variables that are given")
    }
  }
  keys <- if (identical(keys, "stats")) 2L else as.integer(isTRUE(keys))
  .Call(C_hash_design, vars, names, parts, labels, n, seed, bits,
        isTRUE(intercept), order, isTRUE(standardize), centre, scale,
        keys, counts, keep, isTRUE(rows), odd, as.integer(threads), buckets)
}
