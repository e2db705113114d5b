# Hashed designs: the fixed hash of keys, the design built from a formula
# (terms, interactions, missing values, unseen levels, the extremes of
# hash_bits), its agreement with the explicit one-column-per-level design
# when no keys collide, and hash_keys().

# ---- an independent reference of the documented hash ----------------------

# Jenkins's one-at-a-time hash of bytes, in doubles modulo 2^32.
ref_u32 <- function(v) v %% 4294967296
ref_xor32 <- function(a, b) {
  hi <- bitwXor(as.integer(a %/% 65536), as.integer(b %/% 65536))
  lo <- bitwXor(as.integer(a %% 65536), as.integer(b %% 65536))
  hi * 65536 + lo
}
ref_oaat <- function(bytes, seed = 0) {
  h <- ref_u32(seed)
  for (b in as.integer(bytes)) {
    h <- ref_u32(h + b)
    h <- ref_u32(h + ref_u32(h * 1024))
    h <- ref_xor32(h, h %/% 64)
  }
  h <- ref_u32(h + ref_u32(h * 8))
  h <- ref_xor32(h, h %/% 2048)
  ref_u32(h + ref_u32(h * 32768))
}

# The key text of one name or level, byte by byte: \ = : | < escaped with a
# backslash, bytes from 0x80 up as <hh>, a missing level as \N.
ref_escape <- function(s) {
  if (is.na(s)) return("\\N")
  bytes <- as.integer(charToRaw(enc2utf8(s)))
  paste(vapply(bytes, function(b) {
    ch <- rawToChar(as.raw(b))
    if (b >= 128L) sprintf("<%02x>", b)
    else if (ch %in% c("\\", "=", ":", "|", "<")) paste0("\\", ch)
    else ch
  }, ""), collapse = "")
}

# The bucket (1-based) of a key given as a list of parts, each
# c(name) for a numeric variable or c(name, level) for a categorical one.
ref_bucket <- function(parts, bits, seed = 0) {
  text <- vapply(parts, function(p) {
    if (length(p) == 1L) ref_escape(p) else
      paste0(ref_escape(p[1L]), "=", ref_escape(p[2L]))
  }, "")
  if (length(parts) > 1L) {
    names <- vapply(parts, function(p) ref_escape(p[1L]), "")
    label <- paste(sort(names, method = "radix"), collapse = ":")
    text <- paste0(label, "|", text)
  }
  h <- 0
  for (t in text) h <- ref_xor32(h, ref_oaat(charToRaw(t), seed))
  h %% 2^bits + 1
}

test_that("the reference hash is Jenkins's one-at-a-time hash", {
  # Published values of the hash (seed 0).
  expect_identical(ref_oaat(charToRaw("a")), 3392050242)
  expect_identical(
    ref_oaat(charToRaw("The quick brown fox jumps over the lazy dog")),
    1369346549)
})

# ---- the fixed table of keys ------------------------------------------------

# A data frame whose keys cover the escapes: separators in levels and in a
# name, bytes of two to four in UTF-8, an empty level, a factor level NA, a
# numeric variable, a logical one and a function of a variable.
key_levels <- c("abc", "a=b", "x:y", "back\\slash", "pipe|", "<lt>",
                "caf\u00e9", "\u4e2d\u6587", "\U0001F600", "")
key_frame <- function() {
  df <- data.frame(
    site = factor(c(key_levels, NA), levels = c(key_levels, NA),
                  exclude = NULL),
    age = c(seq(20, 65, by = 5), 0),
    flag = rep(c(TRUE, FALSE), 6)[1:11],
    hour = c(0:9, 23))
  df[["k:v"]] <- rep(c("p", "q"), 6)[1:11]
  df
}
key_formula <- ~ site + age + flag + `k:v` + factor(hour) + site:flag +
  flag:`k:v` + age:`k:v`

test_that("keys fall in fixed buckets: the hash is stable", {
  # Computed once from the documented function; a change of the hash, of
  # the key texts or of the bucket numbering fails here.
  golden <- data.frame(
    key = c("site=abc", "site=a=b", "site=x:y", "site=back\\slash",
            "site=pipe|", "site=<lt>", "site=caf\u00e9", "site=\u4e2d\u6587",
            "site=\U0001F600", "site=", "site=<NA>", "age", "flag=FALSE",
            "flag=TRUE", "k:v=p", "k:v=q", paste0("factor(hour)=", c(0:9, 23)),
            "site=abc:flag=TRUE", "site=a=b:flag=FALSE", "site=x:y:flag=TRUE",
            "site=back\\slash:flag=FALSE", "site=pipe|:flag=TRUE",
            "site=<lt>:flag=FALSE", "site=caf\u00e9:flag=TRUE",
            "site=\u4e2d\u6587:flag=FALSE", "site=\U0001F600:flag=TRUE",
            "site=:flag=FALSE", "site=<NA>:flag=TRUE", "flag=FALSE:k:v=q",
            "flag=TRUE:k:v=p", "age:k:v=p", "age:k:v=q"),
    bits30_seed0 = c(
      466007396, 235348255, 665611459, 580272070, 292563409, 1066366999,
      905783354, 195235948, 260931598, 319907803, 550163638, 527205095,
      853320943, 986698145, 120826629, 907413706, 65213977, 244984711,
      656694424, 846099244, 163291595, 461784416, 765258126, 1055034393,
      302002773, 608098002, 261466202, 837993806, 207652244, 341832491,
      1046727569, 71196298, 937713084, 472402418, 478344091, 346285800,
      299823684, 384629018, 102426786, 722797474, 521383897, 771689144),
    bits22_seed12345 = c(
      976633, 1259056, 886175, 3300331, 1721373, 4134979, 1423077, 3676836,
      1719151, 2214897, 1584827, 2784712, 1299266, 399602, 2875346, 341508,
      4061567, 3907066, 3755515, 1806399, 407188, 3103078, 1524272, 3532525,
      3148649, 3125224, 223376, 4035305, 114637, 33337, 497649, 2796818,
      3290072, 429543, 3351078, 3431386, 2672871, 3434888, 2305662, 330781,
      3374781, 3988002),
    stringsAsFactors = FALSE)
  k30 <- hash_keys(key_formula, key_frame(), hash_bits = 30)
  k22 <- hash_keys(key_formula, key_frame(), hash_bits = 22,
                   hash_seed = 12345)
  expect_identical(k30$key, golden$key)
  expect_identical(k30$bucket, as.integer(golden$bits30_seed0))
  expect_identical(k22$key, golden$key)
  expect_identical(k22$bucket, as.integer(golden$bits22_seed12345))

  # The documented definition, computed independently, gives the table.
  df <- key_frame()
  lv <- c(key_levels, NA)
  part <- function(name, level = NULL) c(name, level)
  keys <- c(
    lapply(lv, function(l) list(part("site", l))),
    list(list(part("age"))),
    lapply(c("FALSE", "TRUE"), function(l) list(part("flag", l))),
    lapply(c("p", "q"), function(l) list(part("k:v", l))),
    lapply(as.character(c(0:9, 23)), function(l) {
      list(part("factor(hour)", l))
    }),
    lapply(seq_along(lv), function(i) {
      list(part("site", lv[i]), part("flag", as.character(df$flag[i])))
    }),
    list(list(part("flag", "FALSE"), part("k:v", "q")),
         list(part("flag", "TRUE"), part("k:v", "p")),
         list(part("age"), part("k:v", "p")),
         list(part("age"), part("k:v", "q"))))
  expect_identical(vapply(keys, ref_bucket, 0, bits = 30),
                   golden$bits30_seed0)
  expect_identical(vapply(keys, ref_bucket, 0, bits = 22, seed = 12345),
                   golden$bits22_seed12345)
})

test_that("a key is the same whatever the encoding or order it comes in", {
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  utf8 <- "caf\u00e9"
  a <- hash_keys(~ v, data.frame(v = utf8), hash_bits = 30)
  b <- hash_keys(~ v, data.frame(v = latin), hash_bits = 30)
  expect_identical(a$bucket, b$bucket)
  # A factor, a character vector and a logical vector with the same labels
  # are the same keys; an interaction does not depend on the order of its
  # parts in the formula.
  forms <- list(factor = factor(c("TRUE", "FALSE")), character = c("TRUE", "FALSE"),
                logical = c(TRUE, FALSE))
  one <- function(f, v) {
    hash_keys(f, data.frame(v = v, g = c("x", "y")), hash_bits = 30)$bucket
  }
  for (nm in names(forms)) {
    expect_identical(sort(one(~ v, forms[[nm]])), sort(one(~ v, forms$logical)),
                     info = nm)
  }
  f <- forms$factor
  expect_identical(sort(one(~ v:g, f)), sort(one(~ g:v, f)))
})

test_that("the builder hashes keys as digest2int() hashes their texts", {
  # Many levels: random code points of one to four UTF-8 bytes, the
  # separators, the empty text, "NA" and a missing level, long texts; each
  # level's bucket against digest2int() of its escaped key text, alone and
  # in an interaction with a second variable.
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20)
  points <- c(32:126, 0xa0:0xff, 0x100:0x17f, 0x4e00:0x4e40, 0x1f600:0x1f640)
  random <- vapply(seq_len(400), function(i) {
    intToUtf8(sample(points, sample(0:12, 1), TRUE))
  }, "")
  lv <- unique(c(random, "", "NA", "\\", "=", ":", "|", "<", "<e9>",
                 "a=b:c|d<e\\f", strrep("long", 200), NA))
  df <- data.frame(v = factor(lv, levels = lv, exclude = NULL),
                   w = rep_len(c("x", "\u00e9"), length(lv)),
                   stringsAsFactors = FALSE)
  low <- function(h) bitwAnd(h, as.integer(2^30 - 1)) + 1L
  for (seed in c(0L, -1L, 12345L, .Machine$integer.max,
                 -.Machine$integer.max)) {
    info <- paste("seed", seed)
    k <- hash_keys(~ v + v:w, df, hash_bits = 30, hash_seed = seed,
                   na.action = stats::na.pass)
    one <- k[k$term == "v", ]
    want <- digest::digest2int(paste0("v=", hash_escape(lv)), seed)
    expect_identical(one$bucket, low(want), info = info)
    two <- k[k$term == "v:w", ]
    pair <- bitwXor(digest::digest2int(paste0("v:w|v=", hash_escape(lv)), seed),
                    digest::digest2int(paste0("v:w|w=", hash_escape(df$w)),
                                       seed))
    expect_identical(two$bucket, low(pair), info = info)
  }
})

test_that("a missing level and the level \"NA\" are distinct keys", {
  df <- data.frame(g = factor(c("NA", NA, "NA", "b"), exclude = NULL),
                   h = c("NA", NA, NA, "b"), stringsAsFactors = FALSE)
  k <- hash_keys(~ g + h + g:h, df, hash_bits = 30, na.action = stats::na.pass)
  expect_identical(k$key, c("g=NA", "g=b", "g=<NA>", "h=NA", "h=<NA>", "h=b",
                            "g=NA:h=NA", "g=NA:h=<NA>", "g=b:h=b",
                            "g=<NA>:h=<NA>"))
  expect_identical(k$level[k$term == "h"], c("NA", "<NA>", "b"))
  expect_identical(k$rows, c(2L, 1L, 1L, 1L, 2L, 1L, 1L, 1L, 1L, 1L))
  # The buckets are those of the key texts "g=NA" and "g=\\N".
  expect_identical(k$bucket[1:3], as.integer(c(
    ref_bucket(list(c("g", "NA")), 30), ref_bucket(list(c("g", "b")), 30),
    ref_bucket(list(c("g", NA)), 30))))
  expect_identical(k$bucket[8], as.integer(
    ref_bucket(list(c("g", "NA"), c("h", NA)), 30)))
})

# ---- the design -------------------------------------------------------------

# A small frame of mixed variables: factor a, character b, numeric x (with
# zeros), logical l and a response y.
design_frame <- function(n, seed = 1) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  data.frame(
    y = rbinom(n, 1, 0.4),
    a = factor(sample(c("u", "v", "w", "z"), n, TRUE)),
    b = sample(c("p", "q", "r"), n, TRUE),
    x = round(rnorm(n), 2) * rbinom(n, 1, 0.8),
    l = sample(c(TRUE, FALSE), n, TRUE),
    stringsAsFactors = FALSE)
}

test_that("the hashing is the same in another R process", {
  skip_without_callr()
  df <- design_frame(40, seed = 5)
  spec <- hash_spec(y ~ a * b + x, df, 12, 3)
  here <- hashed_design(spec, df)$xt
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(list(spec = spec, df = df), path)
  there <- callr::r(function(path) {
    d <- readRDS(path)
    asNamespace("Velmora")$hashed_design(d$spec, d$df)$xt
  }, list(path), libpath = velmora_lib_paths())
  expect_identical(there, here)
})

# The hashed design of a frame built entry by entry from the reference hash:
# one triplet per (row, term), duplicates summed, zeros dropped. (Matrix's
# own assembly from triplets would allocate per row of the design.)
ref_design <- function(df, terms, bits, seed = 0, intercept = TRUE) {
  n <- nrow(df)
  trip <- do.call(rbind, lapply(seq_len(n), function(r) {
    do.call(rbind, lapply(terms, function(vars) {
      parts <- lapply(vars, function(v) {
        val <- df[[v]][r]
        if (is.numeric(val)) v else c(v, as.character(val))
      })
      value <- prod(vapply(vars, function(v) {
        val <- df[[v]][r]
        if (is.numeric(val)) val else 1
      }, 0))
      data.frame(i = ref_bucket(parts, bits, seed) + intercept, j = r,
                 x = value)
    }))
  }))
  if (intercept) trip <- rbind(data.frame(i = 1, j = seq_len(n), x = 1), trip)
  agg <- stats::aggregate(x ~ i + j, data = trip, FUN = sum)
  agg <- agg[agg$x != 0, ]
  agg <- agg[order(agg$j, agg$i), ]
  new("dgCMatrix", i = as.integer(agg$i - 1), x = agg$x,
      p = c(0L, cumsum(tabulate(agg$j, n))),
      Dim = as.integer(c(2^bits + intercept, n)))
}

test_that("the design holds one entry per term, summed where buckets meet", {
  df <- design_frame(30, seed = 2)
  terms <- list("a", "b", "x", "l", c("a", "b"), c("a", "x"), c("x", "l"))
  cases <- list(list(bits = 3, seed = 0), list(bits = 10, seed = 0),
                list(bits = 6, seed = -7))
  for (cs in cases) {
    spec <- hash_spec(y ~ a * b + x + a:x + l + x:l, df, cs$bits, cs$seed)
    xt <- hashed_design(spec, df)$xt
    info <- sprintf("bits %d, seed %d", cs$bits, cs$seed)
    expect_true(methods::validObject(xt), info = info)
    expect_identical(dim(xt), as.integer(c(2^cs$bits + 1, 30)), info = info)
    expect_equal(xt, ref_design(df, terms, cs$bits, cs$seed), info = info)
    expect_false(any(xt@x == 0), info = info)
  }
  # With 2^3 buckets, samples hold colliding entries: they were summed.
  expect_lt(length(hashed_design(hash_spec(y ~ a * b + x + a:x + l + x:l,
                                           df, 3, 0), df)$xt@x), 30 * 8)
})

test_that("the compiled builder gives the design and keys of the R assembly", {
  # The R assembly (helper-hash-reference.R) over cases that take each of
  # its branches: blocks with and without shared rows or zeros, levels that
  # outnumber the rows, unused and missing levels, characters, logicals,
  # numerics, interactions of up to six parts, no terms, no intercept, 0
  # rows, every sample in one bucket; and the builder's three ways of
  # counting the keys of an interaction (combinations of levels fewer than
  # the rows, more, and more than 64 bits can number).
  df <- design_frame(300, seed = 4)
  df$z <- round(runif(300, 1, 2), 2)
  df$many <- factor(sample(sprintf("m%04d", 1:2000), 300, TRUE),
                    levels = sprintf("m%04d", 1:2000))
  df$g <- factor(sample(c("NA", NA, "e\u00e9"), 300, TRUE), exclude = NULL)
  for (v in paste0("d", 1:6)) df[[v]] <- sample(sprintf("%s_%d", v, 1:40), 300, TRUE)
  # Declared levels whose combinations can't be numbered in 64 bits.
  for (v in paste0("e", 1:4)) {
    df[[v]] <- factor(sample(sprintf("%s_%d", v, 1:3), 300, TRUE),
                      levels = sprintf("%s_%d", v, 1:1e5))
  }
  cases <- list(
    list(f = y ~ a * b + x + l + z, bits = 3),
    list(f = y ~ a * b + x + l + z, bits = 7),
    list(f = y ~ a + x:z + a:x + b:l:z, bits = 12, seed = -9),
    list(f = y ~ many + many:a + g + g:b, bits = 16),
    list(f = y ~ many + a:b:l - 1, bits = 30, seed = 77),
    list(f = y ~ d1:d2:d3:d4:d5:d6 + d1:d2 + x, bits = 20),
    list(f = y ~ x + z, bits = 1),
    list(f = y ~ a + b, bits = 1),
    list(f = y ~ 1, bits = 4),
    list(f = y ~ a + x - 1, bits = 5, rows = 0L),
    list(f = y ~ a * many, bits = 10, rows = 1:7),
    list(f = y ~ e1:e2:e3:e4 + e1:e2 + e1:many, bits = 14))
  for (cs in cases) {
    data <- if (is.null(cs$rows)) df else df[cs$rows, ]
    spec <- hash_spec(cs$f, data, cs$bits, if (is.null(cs$seed)) 0 else cs$seed)
    info <- paste(deparse(cs$f), cs$bits, nrow(data))
    got <- hashed_design(spec, data, keys = TRUE, na.action = stats::na.pass)
    ref <- ref_hashed_design(spec, data, block = 64L)
    expect_identical(got$xt, ref$xt, info = info)
    expect_identical(got$stats, ref$stats, info = info)
    # The keys as hash_keys() reads them: the codes of each key, its rows
    # and its bucket.
    hv <- hash_variables(spec, hash_frame(spec, data, TRUE,
                                          na.action = stats::na.pass)$frame)
    keys <- hash_build(spec, hv, keys = TRUE, design = FALSE)$keys
    for (t in seq_along(keys)) {
      p <- spec$parts[[t]]
      cat <- which(!vapply(ref$keys[[t]]$codes, is.null, NA))
      code <- function(codes) do.call(paste, c(list(""), codes))
      mine <- code(lapply(p[cat], function(k) {
        as.integer(hv$vars[[k]]$codes[keys[[t]]$first])
      }))
      theirs <- code(ref$keys[[t]]$codes[cat])
      o <- order(mine)
      w <- order(theirs)
      expect_identical(mine[o], theirs[w], info = paste(info, t))
      expect_identical(keys[[t]]$n[o], ref$keys[[t]]$n[w], info = paste(info, t))
      expect_identical(keys[[t]]$bucket[o], as.integer(ref$keys[[t]]$bucket[w]),
                       info = paste(info, t))
    }
  }
})

test_that("the builder's visiting order and scaling are design_build()'s", {
  # Built in a given order (a permutation, a subset with a repeat) and
  # scaled, the hashed design is the design in data order gathered and
  # scaled by design_build(), to the bit; so are the scaling learnt and the
  # design of a given scaling. x has zeros and a dense numeric column is
  # centred.
  df <- design_frame(200, seed = 8)
  df$z <- round(runif(200, 1, 2), 2)
  spec <- hash_spec(y ~ a * b + x + l + z + a:z, df, 6, 5)
  hv <- hash_variables(spec, hash_frame(spec, df, TRUE)$frame)
  build <- function(...) {
    VelmoraDesign::hash_design(hash_builder_vars(hv$vars), spec$escaped,
                               lapply(spec$parts, as.integer),
                               spec$hash_labels, hv$n, spec$seed, spec$bits,
                               intercept = TRUE, ...)
  }
  plain <- build()
  orders <- list(none = NULL, shuffled = order(sin(1:200)),
                 subset = c(5L, 3L, 5L, 150L))
  for (nm in names(orders)) {
    o <- orders[[nm]]
    want <- VelmoraDesign::design_build(plain$p, plain$i, plain$x, plain$dim,
                                        order = o, intercept = TRUE,
                                        standardize = TRUE)
    got <- build(order = o, standardize = TRUE)
    expect_identical(got[1:6], want[1:6], info = nm)
    given <- build(order = o, centre = want$centre, scale = want$scale)
    expect_identical(given[1:3], want[1:3], info = nm)
  }
  expect_true(any(want$centre != 0))
  expect_identical(build(order = orders$subset)[1:3],
                   VelmoraDesign::design_build(plain$p, plain$i, plain$x,
                                               plain$dim,
                                               order = orders$subset)[1:3])
})

test_that("the scaling learnt as the design is written is design_build()'s", {
  # With the rows that hold a value other than 0 and 1 given (`odd`, from
  # the pass that counts the rows), the builder learns the scaling as it
  # writes and scales only those rows. Cases: a centred numeric row in
  # every sample (z), one that some samples lack (x has zeros: the whole
  # design is scaled instead), buckets shared by colliding keys (values of
  # 2 in indicator rows), no row to scale, the rows kept and a value that
  # is not finite.
  df <- design_frame(300, seed = 9)
  df$z <- round(runif(300, 1, 2), 2)
  df$big <- ifelse(seq_len(300) == 7L, 1e200, 1)
  cases <- list(
    list(f = y ~ a * b + z + a:z, bits = 10),
    list(f = y ~ a * b + x + l + z, bits = 8),
    list(f = y ~ a * b + l + z:l, bits = 2),
    list(f = y ~ a * b + l, bits = 2),
    list(f = y ~ a * b + l, bits = 16),
    list(f = y ~ a + z - 1, bits = 12),
    list(f = y ~ a + z + big:big2, bits = 12),
    list(f = y ~ a + z + a:z, bits = 20, keep = TRUE))
  df$big2 <- df$big
  orders <- list(none = NULL, shuffled = order(sin(1:300)),
                 subset = c(5L, 3L, 5L, 150L))
  for (cs in cases) {
    spec <- hash_spec(cs$f, df, cs$bits, 3)
    hv <- hash_variables(spec, hash_frame(spec, df, TRUE)$frame)
    build <- function(...) {
      VelmoraDesign::hash_design(hash_builder_vars(hv$vars), spec$escaped,
                                 lapply(spec$parts, as.integer),
                                 spec$hash_labels, hv$n, spec$seed, spec$bits,
                                 intercept = attr(spec$terms, "intercept") == 1L,
                                 ...)
    }
    pass <- build(order = integer(), rows = TRUE)
    keep <- if (isTRUE(cs$keep)) sort(unique(pass$rows))
    plain <- build(keep = keep)
    for (nm in names(orders)) {
      o <- orders[[nm]]
      info <- paste(deparse(cs$f), cs$bits, nm)
      want <- VelmoraDesign::design_build(plain$p, plain$i, plain$x,
                                          plain$dim, order = o,
                                          intercept = spec$intercept,
                                          standardize = TRUE)
      got <- build(order = o, standardize = TRUE, counts = pass$counts,
                   keep = keep, odd = pass$odd)
      expect_identical(got[1:7], want[1:7], info = info)
    }
  }
  expect_true(all(pass$odd %in% pass$rows))
})

test_that("the builder gives the same design and keys on 1 and 3 threads", {
  # Rows enough for the passes to run on threads (20,000 and more), with
  # levels that outnumber the rows, missing levels, UTF-8 levels, a numeric
  # column, interactions and buckets shared by colliding keys; the rows
  # counted, the training keys, a shuffled scaled build, a fold's build of
  # some rows from the buckets hashed when counting, and the rows kept. The
  # design on 1 thread is the R assembly's.
  n <- 30000L
  set.seed(21)
  df <- data.frame(
    y = rbinom(n, 1, 0.3),
    a = factor(sample(sprintf("a%d", 1:9), n, TRUE)),
    m = factor(sample(sprintf("m%05d", 1:60000), n, TRUE),
               levels = sprintf("m%05d", 1:60000)),
    g = factor(sample(c("NA", NA, "e\u00e9", "\u00fc:|<"), n, TRUE),
               exclude = NULL),
    u = round(rexp(n), 3),
    stringsAsFactors = FALSE)
  df$b <- sample(c("p", "q", "\u00e5"), n, TRUE)
  cases <- list(list(f = y ~ a + m + g + b + u + a:m + g:b + a:u, bits = 18),
                list(f = y ~ a + m + g + u + a:b, bits = 6))
  for (cs in cases) {
    spec <- hash_spec(cs$f, df, cs$bits, 11)
    hv <- hash_variables(spec, hash_frame(spec, df, TRUE,
                                          na.action = stats::na.pass)$frame)
    build <- function(threads, ...) {
      VelmoraDesign::hash_design(hash_builder_vars(hv$vars), spec$escaped,
                                 lapply(spec$parts, as.integer),
                                 spec$hash_labels, hv$n, spec$seed, spec$bits,
                                 intercept = TRUE, threads = threads, ...)
    }
    info <- paste(deparse(cs$f), cs$bits)
    pass <- lapply(c(1L, 3L), build, order = integer(), rows = TRUE,
                   keys = TRUE)
    expect_identical(pass[[1]], pass[[2]], info = info)
    p1 <- pass[[1]]
    o <- sample(n)
    fold <- sort(sample(n, 21000))
    keep <- sort(unique(p1$rows))
    builds <- list(
      plain = list(),
      shuffled = list(order = o, standardize = TRUE, counts = p1$counts,
                      odd = p1$odd),
      fold = list(order = fold, standardize = TRUE, counts = p1$counts,
                  odd = p1$odd, buckets = p1$buckets),
      kept = list(order = o, keep = keep, counts = p1$counts))
    for (nm in names(builds)) {
      got <- lapply(c(1L, 3L), function(th) do.call(build, c(th, builds[[nm]])))
      expect_identical(got[[1]][1:7], got[[2]][1:7], info = paste(info, nm))
    }
    plain <- build(1L)
    ref <- ref_hashed_design(spec, df)
    expect_identical(make_dgc(plain$i, plain$p, plain$x, plain$dim), ref$xt,
                     info = info)
    want <- VelmoraDesign::design_build(plain$p, plain$i, plain$x, plain$dim,
                                        order = o, intercept = TRUE,
                                        standardize = TRUE)
    expect_identical(do.call(build, c(3L, builds$shuffled))[1:6], want[1:6],
                     info = info)
    expect_identical(do.call(build, c(3L, builds$shuffled,
                                      list(buckets = p1$buckets)))[1:6],
                     want[1:6], info = info)
  }
})

test_that("entries that share a row are summed from the last to the first", {
  # The order of a sum fixes its last bit: in the order of the formula's
  # terms, 1e16 + (-1e16 + 1) is 0 (and dropped), 1 + (1e16 + -1e16) is 1;
  # summed from the first, the two would be the other way round.
  df <- data.frame(y = 1, x = c(1e16, 1), z = c(-1e16, 1e16), w = c(1, -1e16))
  # With seed 14, the three keys share a bucket.
  expect_identical(length(unique(hash_keys(~ x + z + w, df, hash_bits = 1,
                                           hash_seed = 14)$bucket)), 1L)
  xt <- hashed_design(hash_spec(y ~ x + z + w - 1, df, 1, 14), df)$xt
  expect_identical(xt@p, c(0L, 0L, 1L))
  expect_identical(xt@x, 1)
})

test_that("interactions hold the product of their parts, however written", {
  df <- design_frame(25, seed = 3)
  df$z <- round(runif(25, 1, 3), 1)
  xt_of <- function(f, data = df) hashed_design(hash_spec(f, data, 16, 0),
                                               data)$xt
  # Numeric by numeric: one bucket, value x * z; factor by numeric: a bucket
  # per level, value x.
  ref <- ref_design(df, list(c("x", "z"), c("a", "z")), 16)
  expect_equal(xt_of(y ~ x:z + a:z), ref)
  # Crossings written with *, ^ and . are the terms they expand to.
  explicit <- xt_of(y ~ a + b + x + a:b + a:x + b:x)
  expect_identical(xt_of(y ~ a * b * x - a:b:x), explicit)
  expect_identical(xt_of(y ~ (a + b + x)^2), explicit)
  expect_identical(xt_of(y ~ .^2, df[c("y", "a", "b", "x")]), explicit)
  expect_identical(xt_of(y ~ b:a), xt_of(y ~ a:b))
})

test_that("the intercept is the unhashed first row, when the formula has one", {
  df <- design_frame(10, seed = 6)
  with <- hashed_design(hash_spec(y ~ a + x, df, 4, 0), df)$xt
  without <- hashed_design(hash_spec(y ~ a + x - 1, df, 4, 0), df)$xt
  expect_identical(dim(with), c(17L, 10L))
  expect_identical(dim(without), c(16L, 10L))
  expect_identical(with[1, ], rep(1, 10))
  expect_identical(with[-1, ], without)
  only <- hashed_design(hash_spec(y ~ 1, df, 4, 0), df)$xt
  expect_identical(only@i, integer(10))
  expect_identical(dim(only), c(17L, 10L))
})

test_that("hash_bits at its extremes gives a valid design", {
  df <- design_frame(20, seed = 7)
  one <- hashed_design(hash_spec(y ~ a + b + l, df, 1, 0), df)$xt
  expect_true(methods::validObject(one))
  expect_identical(dim(one), c(3L, 20L))
  # Three terms in two buckets: each sample's values sum to 3.
  expect_identical(unname(Matrix::colSums(one[-1, ])), rep(3, 20))
  big <- hashed_design(hash_spec(y ~ a + b:l, df, 30, 0), df)$xt
  expect_true(methods::validObject(big))
  expect_identical(dim(big), as.integer(c(2^30 + 1, 20)))
  expect_equal(big, ref_design(df, list("a", c("b", "l")), 30))
})

test_that("hash_bits and hash_seed are refused outside their range", {
  df <- design_frame(5)
  bad_bits <- list(0, 31, 2.5, NA, NULL, "22", c(10, 12), -1, Inf, TRUE)
  for (b in bad_bits) {
    expect_error(hash_spec(y ~ a, df, b, 0), class = "velmora_error_hash",
                 info = deparse(b))
  }
  expect_error(hash_spec(y ~ a, df, 31, 0),
               "`hash_bits` must be a single whole number from 1 to 30 (2 to 2^30 buckets), not 31.",
               fixed = TRUE)
  # The usual mistake: the number of buckets given for the bits.
  expect_error(hash_spec(y ~ a, df, 2^20, 0),
               "`hash_bits` is the number of bits, not of buckets: for 1048576 buckets give `hash_bits = 20`.",
               fixed = TRUE, class = "velmora_error_hash")
  expect_error(hash_spec(y ~ a, df, 64, 0), "from 1 to 30",
               class = "velmora_error_hash")
  for (s in list(2.5, NA, "1", 2^31, c(1, 2), NULL)) {
    expect_error(hash_spec(y ~ a, df, 10, s), class = "velmora_error_hash",
                 info = deparse(s))
  }
  expect_error(hash_spec(y ~ a, df, 10, 0.5), "`hash_seed` must be",
               class = "velmora_error_hash")
})

test_that("rows with missing values follow na.action, and the kept rows are reported", {
  df <- design_frame(12, seed = 8)
  df$a[2] <- NA
  df$x[5] <- NA
  df$b[9] <- NA
  df$l[11] <- NA
  spec <- hash_spec(y ~ a + b + x + l, df, 8, 0)
  kept <- c(1, 3, 4, 6, 7, 8, 10, 12)
  for (na in list(stats::na.omit, "na.omit", stats::na.exclude)) {
    d <- hashed_design(spec, df, na.action = na)
    expect_identical(d$rows, as.integer(kept))
    expect_identical(as.vector(d$na.action), c(2L, 5L, 9L, 11L))
    expect_identical(d$xt, hashed_design(spec, df[kept, ])$xt)
    expect_identical(unname(d$y), df$y[kept])
  }
  expect_s3_class(hashed_design(spec, df, na.action = stats::na.exclude)$na.action,
                  "exclude")
  expect_error(hashed_design(spec, df, na.action = stats::na.fail),
               class = "velmora_error")
  expect_error(hashed_design(spec, df, na.action = stats::na.pass),
               "`data` variable `a` can't contain missing or infinite values once `na.action` has run (1 found, first in row 2).",
               fixed = TRUE)
  df$x[5] <- Inf
  df <- df[-c(2, 9, 11), ]
  expect_error(hashed_design(spec, df), "`x` can't contain missing or infinite",
               class = "velmora_error")
  # A subset is taken before missing values are handled.
  full <- design_frame(12, seed = 8)
  d <- hashed_design(spec, full, subset = c(3, 5, 8))
  expect_identical(d$rows, c(3L, 5L, 8L))
  expect_identical(d$xt, hashed_design(spec, full[c(3, 5, 8), ])$xt)
  full$a[5] <- NA
  d <- hashed_design(spec, full, subset = full$y == 1)
  expect_identical(d$rows, setdiff(which(full$y == 1), 5L))
  expect_identical(d$xt, hashed_design(spec, full[d$rows, ])$xt)
  expect_identical(hashed_design(spec, full, subset = c(TRUE, NA, TRUE,
                                                        rep(FALSE, 9)))$rows,
                   c(1L, 3L))
})

test_that("new data hash as training did: unseen levels are no error", {
  train <- design_frame(40, seed = 9)
  spec <- hashed_design(hash_spec(y ~ a + b + a:b + x, train, 12, 0),
                        train)$spec
  expect_identical(spec$kinds,
                   c(a = "categorical", b = "categorical", x = "numeric"))
  new <- data.frame(a = factor(c("u", "never")), b = c("p", "seen-not"),
                    x = c(1, 2))
  d <- hashed_design(spec, new, response = FALSE)
  expect_null(d$y)
  expect_equal(d$xt, ref_design(new, list("a", "b", c("a", "b"), "x"), 12))
  # A character column where training had a factor is the same keys; a
  # variable of another kind is refused.
  as_factor <- transform(new, b = factor(b))
  expect_identical(hashed_design(spec, as_factor, response = FALSE)$xt, d$xt)
  expect_error(hashed_design(spec, transform(new, x = as.character(x)),
                             response = FALSE),
               "`data` variable `x` must be numeric, as in the training data, not categorical.",
               fixed = TRUE, class = "velmora_error_hash")
  expect_error(hashed_design(spec, new[c("a", "b")], response = FALSE),
               "object 'x' not found", class = "velmora_error")
})

test_that("terms that can't be hashed are refused, naming what is allowed", {
  df <- design_frame(6)
  df$m <- matrix(1:12, 6)
  df$lst <- I(as.list(1:6))
  df$day <- as.Date("2024-01-01") + 0:5
  df$when <- as.POSIXct("2024-01-01", tz = "UTC") + 0:5
  df$cplx <- complex(real = 1:6)
  in_data <- list(m = "a matrix with 2 columns", lst = "a list",
                  day = "of class <Date>", when = "of class <POSIXct>",
                  cplx = "of type complex")
  for (v in names(in_data)) {
    f <- stats::as.formula(paste("y ~ a +", v))
    expect_error(hashed_design(hash_spec(f, df, 8, 0), df),
                 sprintf("`data` variable `%s` can't be hashed: it is %s;",
                         v, in_data[[v]]),
                 fixed = TRUE, class = "velmora_error_hash", info = v)
  }
  calls <- c("poly(x, 2)", "scale(x)", "cut(x, 3)", "stats::log(x)")
  for (cl in calls) {
    f <- stats::as.formula(paste("y ~ a +", cl))
    expect_error(hash_spec(f, df, 8, 0),
                 sprintf("`formula` term `%s` can't be hashed: a hashed term may be a variable or one of factor(), ",
                         cl),
                 fixed = TRUE, class = "velmora_error_hash", info = cl)
  }
  # An offset is no feature: refused as in an explicit design.
  offset_msg <- "`formula` can't have an offset() term: Velmora has no offset, as every feature gets a fitted, penalised weight and an offset's coefficient is fixed at 1."
  expect_error(hash_spec(y ~ a + offset(x), df, 8, 0), offset_msg,
               fixed = TRUE, class = "velmora_error_hash")
  expect_error(velmora(y ~ a + offset(x), data = df, hash_bits = 8),
               offset_msg, fixed = TRUE, class = "velmora_error_offset")
  # The functions that work value by value are hashed under their call.
  df$h <- c(1, 2, 2, 3, 1, 5)
  k <- hash_keys(~ factor(h) + log(h) + I(h > 2) + as.character(h), df,
                 hash_bits = 16)
  expect_identical(unique(k$term),
                   c("factor(h)", "log(h)", "I(h > 2)", "as.character(h)"))
  expect_identical(k$key[k$term == "I(h > 2)"], c("I(h > 2)=FALSE",
                                                   "I(h > 2)=TRUE"))
  expect_identical(k$key[k$term == "log(h)"], "log(h)")
})

test_that("with no two keys in a bucket, the design is the explicit one and fits the same", {
  df <- design_frame(300, seed = 10)
  bits <- 20
  f <- y ~ a * b + x + a:x + l
  keys <- hash_keys(f, df, hash_bits = bits)
  expect_true(all(keys$collisions == 0))

  # The explicit design: one column per level, per crossing of levels and
  # per numeric variable, built without the hash.
  ind <- function(v, lv) as.numeric(as.character(df[[v]]) == lv)
  cols <- list()
  for (lv in levels(df$a)) cols[[paste0("a=", lv)]] <- list(list("a", lv))
  for (lv in sort(unique(df$b))) cols[[paste0("b=", lv)]] <- list(list("b", lv))
  cols[["x"]] <- list(list("x"))
  for (lv in c("FALSE", "TRUE")) cols[[paste0("l=", lv)]] <- list(list("l", lv))
  for (la in levels(df$a)) for (lb in sort(unique(df$b))) {
    cols[[paste0("a=", la, ":b=", lb)]] <- list(list("a", la), list("b", lb))
  }
  for (la in levels(df$a)) cols[[paste0("a=", la, ":x")]] <- list(list("a", la), list("x"))
  value <- function(parts) {
    Reduce(`*`, lapply(parts, function(p) {
      if (length(p) == 1L) df[[p[[1L]]]] else ind(p[[1L]], p[[2L]])
    }))
  }
  explicit <- vapply(cols, value, double(nrow(df)))
  explicit <- explicit[, colSums(explicit != 0) > 0]
  explicit_xt <- methods::as(Matrix::t(cbind("(Intercept)" = 1, explicit)),
                             "CsparseMatrix")
  bucket <- vapply(names(cols)[names(cols) %in% colnames(explicit)],
                   function(nm) ref_bucket(lapply(cols[[nm]], unlist), bits),
                   0)

  xt <- hashed_design(hash_spec(f, df, bits, 0), df)$xt
  rows <- c(1, bucket + 1)
  explicit_xt@Dimnames <- list(NULL, NULL)
  expect_equal(xt[rows, ], explicit_xt)
  expect_equal(Matrix::nnzero(xt[-rows, ]), 0)

  params <- list(alpha = 0.3, beta = 1, l1 = 0.5, l2 = 1)
  for (family in c("binomial", "gaussian")) {
    w_hash <- native_train(xt, as.double(df$y), family, params, 3L, FALSE)
    w_exp <- native_train(explicit_xt, as.double(df$y), family, params, 3L,
                          FALSE)
    expect_equal(w_hash[rows], w_exp, tolerance = 1e-12, info = family)
    expect_true(all(w_hash[-rows] == 0), info = family)
    expect_equal(native_predict(xt, w_hash, family),
                 native_predict(explicit_xt, w_exp, family),
                 tolerance = 1e-12, info = family)
  }
})

# ---- training keys and hash_keys() -----------------------------------------

test_that("the training keys, their buckets and collisions are counted", {
  df <- data.frame(y = 1, a = c("p", "q", "r", "p"), b = c("s", "s", "t", "t"))
  d <- hashed_design(hash_spec(y ~ a + b, df, 1, 0), df, keys = TRUE)
  k <- hash_keys(~ a + b, df, hash_bits = 1)
  # Five keys in two buckets.
  expect_identical(nrow(k), 5L)
  expect_identical(d$stats$keys, 5L)
  expect_identical(d$stats$buckets, 2)
  expect_identical(d$stats$buckets_used, length(unique(k$bucket)))
  expect_identical(d$stats$share_used, length(unique(k$bucket)) / 2)
  expect_identical(d$stats$colliding_keys, sum(k$collisions > 0))
  expect_identical(sum(k$collisions > 0), 5L)

  df <- design_frame(200, seed = 11)
  f <- y ~ a * b + x + l
  for (bits in c(4, 20)) {
    s <- hashed_design(hash_spec(f, df, bits, 0), df, keys = TRUE)$stats
    k <- hash_keys(f, df, hash_bits = bits)
    info <- paste("bits", bits)
    expect_identical(s$keys, nrow(k), info = info)
    expect_identical(s$buckets_used, length(unique(k$bucket)), info = info)
    expect_identical(s$colliding_keys, sum(k$collisions > 0), info = info)
  }
  expect_identical(s$colliding_keys, 0L)
})

test_that("hash_keys() lists the keys with their rows, buckets and weights", {
  df <- data.frame(a = factor(c("u", "v", "u", "u"), levels = c("v", "u", "w")),
                   x = c(1, 0, 2, 3), b = c("p", "q", "p", "p"))
  k <- hash_keys(~ a + x + a:b, df, hash_bits = 10)
  expect_identical(names(k), c("term", "level", "key", "bucket", "rows",
                               "collisions"))
  # By term, and within a term by level (unused levels are not keys).
  expect_identical(k$key, c("a=v", "a=u", "x", "a=v:b=q", "a=u:b=p"))
  expect_identical(k$level, c("v", "u", NA, "v:q", "u:p"))
  expect_identical(k$rows, c(1L, 3L, 4L, 1L, 3L))
  expected <- list(list(c("a", "v")), list(c("a", "u")), list("x"),
                   list(c("a", "v"), c("b", "q")),
                   list(c("a", "u"), c("b", "p")))
  expect_identical(k$bucket,
                   as.integer(vapply(expected, ref_bucket, 0, bits = 10)))
  w <- seq_len(2^10 + 1) / 10
  with_w <- hash_keys(~ a + x + a:b, df, hash_bits = 10, weights = w)
  expect_identical(with_w$weight, w[k$bucket + 1])
  # Bucket weights alone, a one-column sparse matrix as coef() gives, and a
  # formula with a response (not read).
  expect_identical(hash_keys(~ a + x + a:b, df, hash_bits = 10,
                             weights = w[-1])$weight, w[k$bucket + 1])
  sparse_w <- Matrix::Matrix(w, ncol = 1, sparse = TRUE)
  expect_identical(hash_keys(~ a + x + a:b, df, hash_bits = 10,
                             weights = sparse_w)$weight, w[k$bucket + 1])
  # A sparse vector of weights, as a fit holds them, with zeros not stored.
  w[k$bucket[2] + 1] <- 0
  sparse_v <- methods::as(w, "sparseVector")
  expect_identical(hash_keys(~ a + x + a:b, df, hash_bits = 10,
                             weights = sparse_v)$weight, w[k$bucket + 1])
  w <- seq_len(2^10 + 1) / 10
  expect_identical(hash_keys(yy ~ a + x + a:b, df, hash_bits = 10), k)
  # The hashing object of a design answers the same.
  spec <- hash_spec(~ a + x + a:b, df, 10, 0)
  expect_identical(hash_keys(spec, df, weights = w), with_w)
})

test_that("hash_keys() reports collisions within the data it is given", {
  df <- data.frame(a = c("p", "q", "r", "s", "t"))
  k <- hash_keys(~ a, df, hash_bits = 2)
  expect_identical(k$collisions,
                   as.integer(table(k$bucket)[as.character(k$bucket)]) - 1L)
  expect_true(any(k$collisions > 0))
  expect_identical(hash_keys(~ a, df[1, , drop = FALSE],
                             hash_bits = 2)$collisions, 0L)
})

test_that("keys are counted alike by a table of combinations and by sorting", {
  # Crossings of few levels are counted in a table of all combinations of
  # the levels that occur; 1,500 x 1,500 of them are counted by sorting.
  set.seed(31)
  n <- 1500
  df <- data.frame(a = sprintf("a%04d", sample(1500, n, TRUE)),
                   b = factor(sprintf("b%04d", sample(1500, n, TRUE)),
                              levels = sprintf("b%04d", 3000:1)),
                   c = sample(c("x", "y", "z"), n, TRUE), u = runif(n),
                   stringsAsFactors = FALSE)
  # Six parts of 1,500 levels each: more combinations than a double holds
  # exactly, counted by sorting the rows by their parts.
  for (v in paste0("d", 1:6)) df[[v]] <- sample(sprintf("%s_%d", v, 1:n))
  df$d6[2:10] <- df$d6[1]
  df[2:4, paste0("d", 1:5)] <- df[1, paste0("d", 1:5)]
  k <- hash_keys(~ a:b + b:c + a:c:u + d1:d2:d3:d4:d5:d6, df, hash_bits = 30)
  ref <- function(term, parts, numeric = NULL) {
    lev <- do.call(paste, c(lapply(parts, function(v) as.character(df[[v]])),
                            sep = ":"))
    counts <- table(lev)
    first <- match(names(counts), lev)
    key <- do.call(paste, c(lapply(c(parts, numeric), function(v) {
      if (identical(v, numeric)) rep(v, length(first))
      else paste0(v, "=", as.character(df[[v]])[first])
    }), sep = ":"))
    data.frame(key = key, rows = as.integer(counts), stringsAsFactors = FALSE)
  }
  cases <- list(list(term = "a:b", parts = c("a", "b")),
                list(term = "b:c", parts = c("b", "c")),
                list(term = "a:c:u", parts = c("a", "c"), numeric = "u"),
                list(term = "d1:d2:d3:d4:d5:d6", parts = paste0("d", 1:6)))
  for (cs in cases) {
    got <- k[k$term == cs$term, c("key", "rows")]
    want <- ref(cs$term, cs$parts, cs$numeric)
    o <- order(got$key)
    w <- order(want$key)
    expect_identical(got$key[o], want$key[w], info = cs$term)
    expect_identical(got$rows[o], want$rows[w], info = cs$term)
  }
  # The keys of the design and their statistics are the same keys.
  expect_identical(max(k$rows[k$term == "d1:d2:d3:d4:d5:d6"]), 4L)
  s <- hashed_design(hash_spec(~ a:b + b:c + a:c:u + d1:d2:d3:d4:d5:d6, df,
                               30, 0), df,
                     response = FALSE, keys = TRUE)$stats
  expect_identical(s$keys, nrow(k))
  expect_identical(s$buckets_used, length(unique(k$bucket)))
})

test_that("0 rows have no keys and predict nothing", {
  df <- design_frame(60, seed = 30)
  df$y <- as.integer(df$a %in% c("u", "v"))
  hashed <- velmora(y ~ a + b:x + l, data = df, family = "binomial",
                    hash_bits = 6, passes = 1)
  plain <- velmora(y ~ a + b:x + l, data = df, family = "binomial",
                   passes = 1)
  for (type in c("response", "link", "class")) {
    expect_identical(predict(hashed, df[0, ], type = type),
                     predict(plain, df[0, ], type = type), info = type)
  }
  expect_length(predict(hashed, df[0, ]), 0L)
  empty <- hash_keys(~ a + b:x + x, df[0, ], hash_bits = 6)
  expect_identical(empty, hash_keys(~ a + b:x + x, df, hash_bits = 6)[0, ])
  expect_identical(nrow(hash_keys(hashed, df[0, ])), 0L)
  expect_identical(nrow(generics::tidy(hashed, newdata = df[0, ])), 0L)
  xt <- hashed_design(hashed$hash, df[0, ], response = FALSE)$xt
  expect_true(methods::validObject(xt))
  expect_identical(dim(xt), c(65L, 0L))
})

test_that("hash_keys() refuses what it can't use", {
  df <- data.frame(a = c("p", "q"))
  errs <- list(
    list(quote(hash_keys(~ a, df, hash_bits = 4, weights = 1:3)),
         "`weights` must have one weight per feature of the hashed design (17, with the intercept first) or one per bucket (16), not 3."),
    list(quote(hash_keys(~ a, df, hash_bits = 4, weights = "w")),
         "`weights` must be a numeric vector or a one-column matrix"),
    list(quote(hash_keys(~ a, df, hash_bits = 4,
                         weights = matrix(0, 17, 2))),
         "`weights` must be a numeric vector or a one-column matrix"),
    list(quote(hash_keys(~ a, as.matrix(df), hash_bits = 4)),
         "`data` must be a data frame, not a 2 x 1 character matrix."),
    list(quote(hash_keys(~ a)), "`data` is missing"),
    list(quote(hash_keys("a", df)), "`object` must be a formula"),
    list(quote(hash_keys(~ a, df, bits = 4)),
         "`hash_keys()` has no argument `bits`."),
    list(quote(hash_keys(~ a, df, hash_bits = 40)), "`hash_bits` must be"))
  for (e in errs) {
    expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, class = "velmora_error",
                 info = deparse(e[[1]]))
  }
})

# ---- hashed fits through velmora() and its methods -------------------------

test_that("a hashed fit without collisions is the fit of the explicit design, one column per level", {
  df <- design_frame(300, seed = 20)
  df$b <- factor(df$b)
  new <- design_frame(50, seed = 21)
  new$b <- factor(new$b, levels = levels(df$b))
  # A zero of x is an entry that sparse.model.matrix() stores and the
  # hashed design does not; the core's weights then differ by when they
  # were last computed, so x has none here.
  df$x[df$x == 0] <- 0.5
  f <- y ~ a * b + x + a:x
  expect_true(all(hash_keys(f, df, hash_bits = 20)$collisions == 0))
  # Contrasts that keep every level make sparse.model.matrix() give the
  # hashed design's features, in another order.
  every_level <- list(a = diag(4), b = diag(3))
  for (family in c("binomial", "poisson", "gaussian")) {
    hashed <- velmora(f, data = df, family = family, hash_bits = 20,
                      passes = 3, alpha = 0.2, l1 = 0.5)
    explicit <- velmora(f, data = df, family = family, contrasts = every_level,
                        passes = 3, alpha = 0.2, l1 = 0.5)
    expect_equal(predict(hashed, new, type = "link"),
                 predict(explicit, new, type = "link"), tolerance = 1e-12,
                 info = family)
    expect_equal(sort(hashed$weights@x), sort(explicit$weights@x),
                 tolerance = 1e-12, info = family)
  }
})

test_that("predict() of a hashed fit takes unseen levels and pads missing rows with NA", {
  df <- design_frame(200, seed = 22)
  fit <- velmora(y ~ a + b + x, data = df, family = "binomial",
                 hash_bits = 16, passes = 2)
  w <- coef(fit, sparse = FALSE)
  keys <- hash_keys(fit, df)
  weight_of <- function(key) keys$weight[keys$key == key]
  new <- data.frame(a = c("u", "never", NA, "w"), b = c("p", "seen-not", "q", "r"),
                    x = c(1, 2, 3, NA), row.names = c("r1", "r2", "r3", "r4"),
                    stringsAsFactors = FALSE)
  link <- predict(fit, new, type = "link")
  expect_identical(names(link), rownames(new))
  expect_identical(is.na(link), c(r1 = FALSE, r2 = FALSE, r3 = TRUE, r4 = TRUE))
  expect_equal(link[["r1"]], w[["(Intercept)"]] + weight_of("a=u") +
                 weight_of("b=p") + weight_of("x"))
  # Levels that training lacked fall in buckets with (here) weight 0.
  unseen <- hash_keys(fit$hash, new[2, ])
  expect_identical(unseen$weight, NULL)
  expect_equal(link[["r2"]], sum(w[c(1, unseen$bucket + 1)] *
                                   c(1, 1, 1, 2)))
  expect_equal(predict(fit, new), stats::plogis(link))
  expect_identical(levels(predict(fit, new, type = "class")), c("0", "1"))
})

test_that("validation data, select = \"best\" and shuffling work on a hashed design", {
  df <- design_frame(400, seed = 23)
  tr <- df[1:300, ]
  va <- df[301:400, ]
  # (alpha = 2 overfits on purpose; the fit may end worse than the
  # intercept-only model, which is not this test's)
  fit <- without_null_model_warning(
    velmora(y ~ a * b + x, data = tr, family = "binomial", hash_bits = 10,
            validation = va, metric = "logloss", passes = 8, alpha = 2,
            select = "best", shuffle = TRUE, seed = 4))
  p <- predict(fit, va)
  expect_equal(fit$history$validation[fit$passes_used],
               -mean(va$y * log(p) + (1 - va$y) * log(1 - p)))
  # The shuffled fit is the fit of the rows in the order it visited them.
  again <- velmora(y ~ a * b + x, data = tr[fit$permutation, ],
                   family = "binomial", hash_bits = 10, passes = fit$passes_used,
                   alpha = 2, shuffle = FALSE)
  expect_identical(again$weights, fit$weights)
})

test_that("a hashed fit is the fit of its design given as a matrix", {
  # The core's design of a hashed fit is built from the variables in one
  # copy (in visiting order, scaled, the empty buckets left out); a matrix
  # fit builds it from the hashed design. Both give the same weights, to
  # the bit, over settings that take each path: order, scaling (a dense
  # column is centred), validation, best pass, many buckets left out,
  # poisson, no intercept, multinomial and cross-validation.
  df <- design_frame(300, seed = 31)
  df$z <- round(runif(300, 1, 3), 2)
  df$k <- factor(sample(c("r", "s", "t"), 300, TRUE))
  tr <- df[1:240, ]
  va <- df[241:300, ]
  matrix_of <- function(f, data, bits, intercept = TRUE) {
    xt <- hashed_design(hash_spec(f, data, bits, 0), data)$xt
    x <- Matrix::t(if (intercept) xt[-1L, , drop = FALSE] else xt)
    methods::as(x, "CsparseMatrix")
  }
  cases <- list(
    defaults = list(f = y ~ a * b + x + z + l, bits = 8, args = list()),
    unscaled = list(f = y ~ a * b + x + z + l, bits = 8,
                    args = list(standardize = FALSE, shuffle = FALSE)),
    validation = list(f = y ~ a * b + x + z, bits = 8, validation = TRUE,
                      args = list(passes = 4, select = "best", seed = 3)),
    left_out = list(f = y ~ a * b + x:z + l, bits = 20,
                    args = list(passes = 2)),
    poisson = list(f = y ~ a + b:x + z, bits = 6, family = "poisson",
                   args = list(passes = 2)),
    no_intercept = list(f = y ~ a * b + z - 1, bits = 7, intercept = FALSE,
                        args = list(passes = 2)),
    multinomial = list(f = k ~ a * b + x + z, bits = 7, y = "k",
                       family = "multinomial", args = list(passes = 2)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    family <- if (is.null(cs$family)) "binomial" else cs$family
    intercept <- !isFALSE(cs$intercept)
    y <- tr[[if (is.null(cs$y)) "y" else cs$y]]
    base <- c(list(family = family), cs$args)
    val_h <- if (isTRUE(cs$validation)) list(validation = va)
    val_m <- if (isTRUE(cs$validation)) {
      list(validation = list(x = matrix_of(cs$f, va, cs$bits), y = va$y))
    }
    hashed <- without_null_model_warning(do.call(velmora, c(
      list(cs$f, data = tr, hash_bits = cs$bits), base, val_h)))
    plain <- without_null_model_warning(do.call(velmora, c(
      list(matrix_of(cs$f, tr, cs$bits, intercept), y, intercept = intercept),
      base, val_m)))
    expect_identical(hashed$weights, plain$weights, info = nm)
    expect_identical(hashed$history, plain$history, info = nm)
    expect_identical(hashed$n_empty_features, plain$n_empty_features,
                     info = nm)
  }
  cv_h <- cv_velmora(y ~ a * b + x + z, data = tr, family = "binomial",
                     hash_bits = 8, nfolds = 3, seed = 2, l1 = 1, passes = 2)
  cv_m <- cv_velmora(matrix_of(y ~ a * b + x + z, tr, 8), tr$y,
                     family = "binomial", nfolds = 3, seed = 2, l1 = 1,
                     passes = 2)
  expect_identical(cv_h$cvm, cv_m$cvm)
})

test_that("subset and na.action of a hashed fit choose its rows", {
  df <- design_frame(120, seed = 24)
  df$x[c(3, 9)] <- NA
  fit <- velmora(y ~ a + x, data = df, hash_bits = 8, subset = l & y >= 0)
  kept <- df[df$l & !is.na(df$x), ]
  same <- velmora(y ~ a + x, data = kept, hash_bits = 8)
  expect_identical(fit$weights, same$weights)
  expect_identical(fit$nobs, nrow(kept))
  expect_identical(as.integer(fit$na.action), which(is.na(df$x[df$l])))
  expect_error(velmora(y ~ a + x, data = df, hash_bits = 8,
                       na.action = na.fail), class = "velmora_error")
})

test_that("cv_velmora() on a hashed design holds out the hashed rows of each fold", {
  df <- design_frame(240, seed = 25)
  foldid <- rep(1:3, 80)
  cv <- cv_velmora(y ~ a * b + x, data = df, family = "binomial",
                   hash_bits = 9, hash_seed = 7, foldid = foldid, passes = 4,
                   metric = "logloss", shuffle = TRUE, seed = 3, l1 = 1)
  order <- with_seed(3, sample.int(nrow(df)))
  for (k in 1:3) {
    tr <- order[foldid[order] != k]
    fit <- without_null_model_warning(
      velmora(y ~ a * b + x, data = df[tr, ], family = "binomial",
              hash_bits = 9, hash_seed = 7, passes = 4, metric = "logloss",
              validation = df[foldid == k, ], shuffle = FALSE))
    expect_identical(cv$cvraw[, k, 1], fit$history$validation, info = k)
  }
  expect_identical(cv$fit$hash$seed, 7L)
  expect_identical(cv$fit$weights,
                   velmora(y ~ a * b + x, data = df, family = "binomial",
                           hash_bits = 9, hash_seed = 7,
                           passes = cv$passes_min, shuffle = TRUE,
                           seed = 3)$weights)
  expect_length(predict(cv, df[1:5, ]), 5L)
})

test_that("a saved hashed fit predicts the same in another R process", {
  skip_without_callr()
  df <- design_frame(150, seed = 26)
  make <- function(df) {
    velmora(y ~ a * b + x + l, data = df, family = "binomial",
            hash_bits = 12, hash_seed = 5, passes = 3)
  }
  fit <- make(df)
  new <- design_frame(30, seed = 27)
  new$a <- as.character(new$a)
  new$a[1:3] <- c("unseen", "caf\u00e9", NA)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(list(fit = fit, new = new), path)
  there <- callr::r(function(path) {
    library(Velmora)
    d <- readRDS(path)
    predict(d$fit, d$new, type = "link")
  }, list(path), libpath = velmora_lib_paths())
  expect_identical(there, predict(fit, new, type = "link"))
  expect_true(is.na(there[3]) && all(!is.na(there[-3])))
})

test_that("print() and summary() of a hashed fit give its buckets and training keys", {
  df <- data.frame(y = c(1, 0, 1, 0, 1), a = c("p", "q", "r", "p", "s"),
                   b = c("s", "s", "t", "t", "s"))
  cases <- list(list(bits = 1, keys = "6 training keys in 2 buckets (100% of them), 6 keys share their bucket with another"),
                list(bits = 20, keys = "6 training keys in 6 buckets (0.00057% of them), 0 keys share their bucket with another"))
  for (cs in cases) {
    fit <- without_null_model_warning(
      velmora(y ~ a + b, data = df, hash_bits = cs$bits, passes = 1))
    k <- hash_keys(fit, df)
    expect_identical(sum(k$collisions > 0), fit$hash_stats$colliding_keys)
    data_line <- sprintf("Data:     5 samples x %s hashed buckets (2^%d) + intercept",
                         format(2^cs$bits, scientific = FALSE), cs$bits)
    for (out in list(capture_output_lines(print(fit)),
                     capture_output_lines(print(summary(fit))))) {
      expect_true(data_line %in% out, info = cs$bits)
      expect_true(paste0("Hashing:  ", cs$keys) %in% out, info = cs$bits)
    }
  }
  one <- velmora(y ~ a, data = df[1, ], hash_bits = 4, passes = 1)
  expect_true(paste0("Hashing:  1 training key in 1 bucket (6.2% of them), ",
                     "0 keys share their bucket with another") %in%
                capture_output_lines(print(one)))
  # A formula of the intercept alone has no keys.
  expect_true(paste0("Hashing:  0 training keys in 0 buckets (0% of them), ",
                     "0 keys share their bucket with another") %in%
                capture_output_lines(print(velmora(y ~ 1, data = df,
                                                   hash_bits = 3,
                                                   passes = 1))))
  expect_output(print(without_null_model_warning(
    velmora(y ~ a, data = df, passes = 1))),
                "Data:     5 samples x 3 features \\+ intercept")
})

test_that("coef(), tidy() and hash_keys() of a hashed fit name buckets and map keys to them", {
  df <- design_frame(200, seed = 28)
  fit <- velmora(y ~ a + b, data = df, family = "binomial", hash_bits = 6,
                 passes = 2)
  co <- coef(fit)
  # The sparse column has no row names (2^30 of them would not fit in
  # memory): row 1 is the intercept, row b + 1 bucket b.
  expect_identical(dim(co), c(65L, 1L))
  expect_identical(dimnames(co), list(NULL, "weight"))
  dense <- coef(fit, sparse = FALSE)
  expect_identical(names(dense)[1:3], c("(Intercept)", "bucket_1", "bucket_2"))
  expect_identical(unname(dense), as.vector(co))
  keys <- hash_keys(fit, df)
  expect_identical(keys$weight, unname(co[keys$bucket + 1L, 1]))
  td <- generics::tidy(fit)
  expect_identical(td$term, names(dense)[dense != 0])
  tk <- generics::tidy(fit, newdata = df)
  expect_identical(tk$key, keys$key[keys$weight != 0])
  expect_identical(tk$estimate, keys$weight[keys$weight != 0])
  expect_identical(nrow(generics::tidy(fit, newdata = df, return_zeros = TRUE)),
                   nrow(keys))
})

test_that("hashed fits refuse what they can't use", {
  df <- design_frame(20, seed = 29)
  plain <- velmora(y ~ a, data = df, passes = 1)
  hashed <- velmora(y ~ a, data = df, hash_bits = 4, passes = 1)
  expect_refusals(list(
    list(quote(velmora(y ~ a, data = df, hash_bits = 4,
                       contrasts = list(a = "contr.sum"))),
         "`contrasts` can't be used with `hash_bits`: a hashed design gives every level its own bucket, without contrasts."),
    list(quote(velmora(y ~ a, data = df, hash_seed = 2)),
         "`hash_seed` needs `hash_bits`: give the number of bits of the buckets too."),
    list(quote(cv_velmora(y ~ a, data = df, hash_seed = 2)),
         "`hash_seed` needs `hash_bits`: give the number of bits of the buckets too."),
    list(quote(velmora(y ~ a, data = df, hash_bits = 31)),
         "`hash_bits` must be a single whole number from 1 to 30 (2 to 2^30 buckets), not 31."),
    list(quote(cv_velmora(y ~ a, data = df, hash_bits = 1024)),
         "`hash_bits` is the number of bits, not of buckets: for 1024 buckets give `hash_bits = 10`."),
    list(quote(hash_keys(plain, df)),
         "`object` must be a hashed fit, one made with `hash_bits`: this one has a column per level (see `coef()`)."),
    list(quote(generics::tidy(plain, newdata = df)),
         "`newdata` can only be given for a hashed fit (one made with `hash_bits`): the terms of this fit are its coefficients.")
  ), class = "velmora_error_hash")
  expect_refusals(list(
    list(quote(velmora(~ a, data = df, hash_bits = 4)),
         "`formula` must have a response on its left-hand side, as in `y ~ x`."),
    list(quote(predict(hashed, as.matrix(df))),
         "This model was fitted from a formula: give `newdata`, a data frame, not `newx`."),
    list(quote(hash_keys(hashed)),
         "`data` is missing: a fit holds no training data, so give the data frame whose keys to list.")
  ))
  expect_error(predict(hashed, df["x"]), class = "velmora_error")
  expect_error(velmora(y ~ a, data = df, validation = df[, c("y", "x")],
                       hash_bits = 4), class = "velmora_error")
})

# ---- 2^30 buckets in a limited address space -------------------------------

# A fit with 2^30 buckets on 2,000 rows, and what its methods give, in a
# child process whose address space is capped at 4 GB (see limited_child()):
# a vector of 2^30 numbers would not fit there, so anything that costs in
# proportion to the buckets instead of the data fails.
big_hash_child <- function(task) {
  skip_without_callr()
  skip_on_cran()
  opts <- limited_child()
  callr::r(function(task) {
    library(Velmora)
    set.seed(40)
    n <- 2000
    df <- data.frame(y = rbinom(n, 1, 0.3),
                     a = sample(letters, n, TRUE),
                     b = as.character(sample(500, n, TRUE)), x = rnorm(n),
                     stringsAsFactors = FALSE)
    df$y[df$a %in% c("a", "e", "i")] <- 1
    fit <- velmora(y ~ a * b + x, data = df, family = "binomial",
                   hash_bits = 30, passes = 2)
    if (task == "predict") return(predict(fit, df[1:10, ], type = "link"))
    co <- coef(fit)
    list(dim = dim(co), rows = co@i + 1L, values = co@x,
         stored = list(fit$weights@i, fit$weights@x),
         tidy = generics::tidy(fit),
         keys = hash_keys(fit, df[1:50, ]),
         tidy_keys = nrow(generics::tidy(fit, newdata = df[1:50, ])),
         glance = generics::glance(fit)$nonzero,
         summary = utils::capture.output(print(summary(fit))),
         print = utils::capture.output(print(fit)))
  }, list(task), arch = opts$arch, env = opts$env,
  libpath = velmora_lib_paths())
}

test_that("coef(), tidy(), hash_keys(), summary() and print() of a 2^30-bucket fit cost what its data cost", {
  r <- big_hash_child("methods")
  expect_identical(r$dim, as.integer(c(2^30 + 1, 1)))
  expect_identical(list(r$rows, r$values), r$stored)
  expect_identical(r$tidy$estimate, r$values)
  expect_identical(r$tidy$term[1], "(Intercept)")
  expect_match(r$tidy$term[-1], "^bucket_[0-9]+$")
  expect_identical(r$glance, length(r$values))
  expect_gt(nrow(r$keys), 50L)
  expect_identical(r$tidy_keys, sum(r$keys$weight != 0))
  expect_true("Data:     2000 samples x 1073741824 hashed buckets (2^30) + intercept" %in%
                r$print)
  expect_true(any(grepl("^Hashing:  [0-9]+ training keys", r$summary)))
})

test_that("predict() of a 2^30-bucket fit costs what its new data cost", {
  link <- big_hash_child("predict")
  expect_length(link, 10L)
  expect_true(all(is.finite(link)))
})

test_that("new data of the wrong kind are named as the argument they came in, and a multinomial fit's keys point to its hashing", {
  set.seed(41)
  d <- data.frame(g = sample(letters[1:4], 60, TRUE), u = stats::rnorm(60))
  fit <- velmora(u ~ g, d, hash_bits = 6)
  expect_error(predict(fit, data.frame(g = 1:3)),
               "`newdata` variable `g` must be categorical, as in the training data, not numeric.",
               fixed = TRUE, class = "velmora_error_hash")
  expect_error(velmora(u ~ g, d, hash_bits = 6,
                       validation = data.frame(g = 1:3, u = 1:3)),
               "`validation` variable `g` must be categorical, as in the training data, not numeric.",
               fixed = TRUE, class = "velmora_error_hash")
  d$y <- factor(sample(c("a", "b", "c"), 60, TRUE))
  m <- velmora(y ~ g + u, d, family = "multinomial", hash_bits = 6)
  expect_error(hash_keys(m, d), "give its hashing, `hash_keys(object$hash, data)`",
               fixed = TRUE, class = "velmora_error_hash")
  expect_identical(hash_keys(m$hash, d)$bucket,
                   hash_keys(~ g + u, d, hash_bits = 6)$bucket)
})
