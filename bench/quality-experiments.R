# The experiments that choose the defaults for good models without hand
# tuning, through the compiled core and the plain-R reference of
# bench/quality-core.R, on the data sets of bench/quality-data.R:
#
#   top        the smallest l1 that keeps every weight at 0 through pass 1
#              (and through all passes), checked against the core
#   scaling    velmora()'s fixed settings under each column-scaling rule
#   path       cross-validation over an l1 path and the passes: the top of
#              the path and the intercept, scaling, alpha and passes, path
#              length and density, alpha chosen too; against cv.glmnet
#   penalties  fixed l1 = l2 = 1 against penalties that grow with n
#   null       the intercept-only model, %Dev, and the fits worse than it
#
#   R_LIBS=<library> Rscript bench/quality-experiments.R [section ...]
#
# writes bench/results-quality-experiments.md (all sections) or prints the
# tables of the sections named. Uses up to VELMORA_BENCH_CORES forked
# workers (default 8) for the cross-validations; about 6 minutes on 15
# cores. Needs glmnet, MASS, AER, kernlab and modeldata.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
source(file.path(bench_dir, "quality-core.R"))
suppressPackageStartupMessages(library(glmnet))

args <- commandArgs(trailingOnly = TRUE)
all_sections <- c("top", "scaling", "path", "penalties", "null")
sections <- if (length(args)) intersect(args, all_sections) else all_sections
cores <- as.integer(Sys.getenv("VELMORA_BENCH_CORES", "8"))
sets <- quality_sets(c("boston", "doctorvisits", "cps1988", "spam", "fine_foods"))
defaults <- list(alpha = 0.5, beta = 1, l1 = 1, l2 = 1, passes = 10L)
out <- c("# Experiments behind the defaults for models without hand tuning", "",
         "Command: `R_LIBS=<library> Rscript bench/quality-experiments.R`  ",
         sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; %d cores.",
                 format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
                 paste(R.version$major, R.version$minor, sep = "."),
                 format(utils::packageVersion("Velmora")),
                 format(utils::packageVersion("glmnet")), parallel::detectCores()),
         "",
         "The data sets and their fixed splits are those of bench/quality.R (bench/results-quality.md). Every fit goes through the compiled core; scaling, the path and the choice are the plain-R reference in bench/quality-core.R. Deviance is per held-out sample; `glmnet` is cv.glmnet's held-out deviance at lambda.min (10 folds, set.seed(1)).",
         "")
emit <- function(...) {
  lines <- c(...)
  out <<- c(out, lines)
  cat(lines, sep = "\n")
}
fmt <- function(x, digits = 4) {
  ifelse(is.na(x), "NA", formatC(signif(x, digits), digits = digits,
                                 format = "fg", flag = "#"))
}
md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

# The held-out deviance of cv.glmnet at lambda.min on every set (the target).
glmnet_target <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      cache <<- vapply(sets, function(d) {
        set.seed(1)
        g <- cv.glmnet(d$x_train, d$y_train, family = d$family,
                       nfolds = 10)
        mean_deviance(d$family, as.numeric(predict(g, d$x_test,
                                                   s = "lambda.min",
                                                   type = "response")),
                      d$y_test)
      }, double(1))
    }
    cache
  }
})

null_dev <- function(d) null_deviance(d$family, d$y_train, d$y_test)

# The divisors and centres of rule "<scaling>[+centre|+centre_dense]":
# `+centre` centres every numeric column, `+centre_dense` those where at
# least half the samples have a stored entry.
rule_transform <- function(x, rule) {
  s <- scale_factors(x, sub("\\+.*", "", rule))
  cm <- switch(sub("^[^+]*", "", rule), "+centre" = centre_means(x),
               "+centre_dense" = centre_means(x, 0.5), NULL)
  list(s = s, cm = cm)
}

# Training and held-out designs of a set under a rule.
designs <- function(d, rule) {
  tr <- rule_transform(d$x_train, rule)
  list(xt = core_design(d$x_train, tr$s, tr$cm),
       test_xt = core_design(d$x_test, tr$s, tr$cm), s = tr$s, cm = tr$cm)
}

# Fits with fixed settings under a scaling rule; returns the held-out
# deviance. `centre_y`: a gaussian response is centred on its training mean
# (added back to the intercept).
fixed_fit <- function(d, rule, params, passes, centre_y = FALSE) {
  ds <- designs(d, rule)
  xt <- ds$xt
  test_xt <- ds$test_xt
  m <- if (centre_y && d$family == "gaussian") mean(d$y_train) else 0
  r <- tryCatch(fit_predict(xt, d$y_train, d$family, params, passes, test_xt, m),
                error = function(e) NULL)
  if (is.null(r) || !all(is.finite(r$weight))) return(NA_real_)
  mean_deviance(d$family, r$mu, d$y_test)
}

# ---- top -------------------------------------------------------------------

if ("top" %in% sections) {
  rows <- list()
  for (d in sets) {
    ds <- designs(d, "hybrid+centre_dense")
    m <- if (d$family == "gaussian") mean(d$y_train) else 0
    y <- d$y_train - m
    for (P in c(1L, 10L, 100L)) {
      peaks <- first_pass_peaks(ds$xt, y, d$family, exact = TRUE, passes = P)
      approx <- first_pass_peaks(ds$xt, y, d$family, passes = P)
      top <- max(peaks)
      # predictions of all P passes that differ from link(0), and non-zero
      # weights at the end
      off <- function(l1) {
        count <- 0L
        training <- TRUE
        ev <- function(p, a) {
          if (training) count <<- count + sum(p != link_at_zero(d$family))
          training <<- !training
          0
        }
        w <- native_validate(ds$xt, y, d$family,
                             list(alpha = 0.1, beta = 1, l1 = l1, l2 = 1), P,
                             ds$xt[, 1:2], y[1:2], ev, FALSE)$weight
        sprintf("%d / %d", count, sum(w != 0))
      }
      rows[[length(rows) + 1L]] <- data.frame(
        set = d$name, passes = P, top = fmt(top, 8),
        "top / n" = fmt(top / length(y), 4),
        "intercept's peak" = fmt(peaks[1L], 6),
        "top of the other features" = fmt(max(peaks[-1L]), 6),
        "cumsum() rel. diff" = sprintf("%.1e", max(approx) / top - 1),
        "at top" = off(top), "at top (1 - 1e-12)" = off(top * (1 - 1e-12)),
        "cumsum() top (1 + 1e-6)" = off(max(approx) * (1 + 1e-6)),
        "at the next value" = off(top * 1e-4^(1 / 19)), check.names = FALSE)
    }
  }
  emit("## The top of the path", "",
       "Recommended scaling, gaussian response centred. `top`: the largest |z| any feature reaches before its last use while every weight stays 0 for `passes` passes: z before use k + 1 of pass p is (p - 1) S + (prefix sum of x * (link(0) - y) over its first k uses), S the sum over one pass; summed one term at a time in double precision as the core sums. `cumsum() rel. diff`: the same from R's cumsum() (long double accumulation), relative to `top`. The last four columns: predictions over the `passes` passes that differ from link(0) / non-zero weights at the end, at l1 = top, just below, at the cumsum() value raised by 1e-6 of itself, and at the next value of a 20-value path down to 1e-4. The closed form for several passes multiplies the one-pass sum, which the core never does, so its last bits can fall below the core's running sum (a prediction moves at l1 = top): a relative margin covers that.",
       "", md_table(do.call(rbind, rows)), "")
}

# ---- scaling with velmora()'s fixed defaults ------------------------------------

rules <- c("none", "sd", "sd_numeric", "rms", "rms_numeric", "rms_nonzero", "maxabs",
           "sd_numeric+centre_dense", "hybrid+centre_dense")

if ("scaling" %in% sections) {
  rows <- lapply(sets, function(d) {
    v <- vapply(rules, function(r) {
      fixed_fit(d, r, defaults[c("alpha", "beta", "l1", "l2")], defaults$passes)
    }, double(1))
    cy <- fixed_fit(d, "hybrid+centre_dense", defaults[c("alpha", "beta", "l1", "l2")],
                    defaults$passes, centre_y = TRUE)
    data.frame(set = d$name, null = fmt(null_dev(d)), glmnet = fmt(glmnet_target()[[d$name]]),
               t(setNames(fmt(v), rules)), "hybrid+centre_dense, centred y" = fmt(cy),
               check.names = FALSE)
  })
  emit("## Scaling rules with velmora()'s fixed defaults", "",
       "Held-out deviance per sample; alpha = 0.5, beta = 1, l1 = l2 = 1, 10 passes, sample order as given. `sd`/`rms`: every column divided by its standard deviation / root mean square (no centring); `_numeric`: only the columns that are not 0/1 indicators; `rms_nonzero`: by the root mean square of the column's non-zero values; `maxabs`: by the largest absolute value; `+centre_dense`: the numeric columns with a stored entry in at least half of the samples are also centred; `hybrid`: those dense columns by sd, the other numeric columns by the RMS of their non-zero values. The response is not centred but in the last column. `null`: the intercept-only model; `glmnet`: cv.glmnet at lambda.min. NA: training diverged.",
       "", md_table(do.call(rbind, rows)), "")
}

# ---- the path ------------------------------------------------------------------

# One cross-validation of a set over an l1 path and `passes` passes, 10
# folds (seed 1), beta = 1, l2 = 1. The path has `nl1` values log-spaced
# from the top down to top * `ratio`; the top is the smallest l1 that keeps
# every weight at 0 through `top_passes` passes, over all features (`all`)
# or the features other than the intercept (`features`); `centre` also
# centres a gaussian response on its training mean (added back to the
# intercept).
path_job <- function(d, rule, intercept, alpha, nl1, passes, top_passes,
                     ratio) {
  ds <- designs(d, rule)
  xt <- ds$xt
  centre <- intercept == "centre"
  m <- if (centre) mean(d$y_train) else 0
  peaks <- first_pass_peaks(xt, d$y_train - m, d$family, passes = top_passes)
  top <- if (intercept == "features") max(peaks[-1L]) else max(peaks)
  l1s <- l1_path(top, nl1, ratio)
  foldid <- draw_folds(length(d$y_train))
  folds <- fold_data(xt, d$y_train, foldid)
  t0 <- proc.time()[["elapsed"]]
  raw <- cv_raw(folds, d$family, l1s, alpha, 1, function(l1) 1, passes,
                centre = centre)
  list(set = d$name, rule = rule, intercept = intercept, alpha = alpha,
       top_passes = top_passes, l1s = l1s, raw = raw,
       sizes = tabulate(foldid, max(foldid)), s = ds$s, cm = ds$cm,
       seconds = proc.time()[["elapsed"]] - t0)
}

# The joint choice on the sub-path `idx` over passes 1..P and the held-out
# deviance of the final fits (all training data) at min and 1se.
path_outcome <- function(job, idx = seq_along(job$l1s), P = dim(job$raw)[1L]) {
  d <- sets[[job$set]]
  ch <- choose_cell(cv_summary(job$raw[seq_len(P), , idx, drop = FALSE],
                               job$sizes))
  xt <- core_design(d$x_train, job$s, job$cm)
  test_xt <- core_design(d$x_test, job$s, job$cm)
  m <- if (job$intercept == "centre") mean(d$y_train) else 0
  l1s <- job$l1s[idx]
  one <- function(cell) {
    params <- list(alpha = job$alpha, beta = 1, l1 = l1s[cell[["l1"]]], l2 = 1)
    r <- fit_predict(xt, d$y_train, d$family, params, cell[["pass"]], test_xt, m)
    mean_deviance(d$family, r$mu, d$y_test)
  }
  target <- glmnet_target()[[job$set]]
  edge <- c("top", "bottom", "last pass")[c(ch$min[["l1"]] == 1L,
                                             ch$min[["l1"]] == length(idx),
                                             ch$min[["pass"]] == P)]
  data.frame(set = job$set, ratio_min = one(ch$min) / target,
             ratio_1se = one(ch$se1) / target, l1 = l1s[ch$min[["l1"]]],
             l1_index = ch$min[["l1"]], pass = ch$min[["pass"]],
             edge = paste(edge, collapse = ", "), stringsAsFactors = FALSE)
}

spec <- function(set, rule = "hybrid+centre_dense", intercept = NULL,
                 alpha = 0.1, nl1 = 20L, passes = 100L, top_passes = passes,
                 ratio = 1e-4) {
  if (is.null(intercept)) {
    intercept <- if (sets[[set]]$family == "gaussian") "centre" else "all"
  }
  list(set = set, rule = rule, intercept = intercept, alpha = alpha,
       nl1 = nl1, passes = passes, top_passes = top_passes, ratio = ratio)
}

run_jobs <- function(specs) {
  parallel::mclapply(specs, function(sp) {
    do.call(path_job, c(list(d = sets[[sp$set]]), sp[-1L]))
  }, mc.cores = cores, mc.preschedule = FALSE)
}

# A table with one row per variant (`label` of each job) and, per set, the
# held-out deviance of the min choice over cv.glmnet's; `worst` over sets.
# `detail` adds the chosen l1 index / pass and the edges.
variant_table <- function(jobs, labels, outcome = path_outcome) {
  rows <- lapply(seq_along(jobs), function(k) {
    o <- outcome(jobs[[k]])
    o$variant <- labels[[k]]
    o
  })
  tab <- do.call(rbind, rows)
  vs <- unique(tab$variant)
  out <- data.frame(variant = vs, stringsAsFactors = FALSE)
  for (nm in names(sets)) {
    out[[nm]] <- vapply(vs, function(v) {
      r <- tab[tab$variant == v & tab$set == nm, ]
      if (!nrow(r)) return("")
      sprintf("%s (%d/%d%s)", fmt(r$ratio_min, 4), r$l1_index, r$pass,
              if (nzchar(r$edge)) paste0("; ", r$edge) else "")
    }, character(1))
  }
  out$worst <- vapply(vs, function(v) fmt(max(tab$ratio_min[tab$variant == v]), 4),
                      character(1))
  out$"worst 1se" <- vapply(vs, function(v) fmt(max(tab$ratio_1se[tab$variant == v]), 4),
                            character(1))
  list(table = out, raw = tab)
}

path_note <- "Held-out deviance of the final fit at the cross-validated min choice of (l1, passes), over cv.glmnet's at lambda.min (1 = equal, below 1 = better); in brackets the chosen l1's index on its path (1 = top) / the chosen pass, and where the choice sits at an edge. `worst 1se`: the same for the 1se choice (largest l1 within one standard error, fewest passes). 10 folds (seed 1), beta = 1, l2 = 1."

if ("path" %in% sections) {
  t0 <- proc.time()[["elapsed"]]
  nms <- names(sets)
  groups <- list()
  add <- function(group, label, sp) {
    groups[[length(groups) + 1L]] <<- list(group = group, label = label, spec = sp)
  }
  base <- "hybrid+centre_dense"
  for (nm in nms) {
    # the top of the path and the intercept
    add("top", "top through all passes, intercept included", spec(nm))
    add("top", "top through pass 1 only", spec(nm, top_passes = 1L))
    add("top", "top from the features other than the intercept",
        spec(nm, intercept = "features"))
    if (sets[[nm]]$family == "gaussian") {
      add("top", "intercept included, gaussian response not centred",
          spec(nm, intercept = "all"))
    }
    # scaling
    for (r in c("none", "sd", "sd_numeric", "rms_numeric", "rms_nonzero",
                "sd_numeric+centre_dense", base)) {
      add("scaling", r, spec(nm, rule = r))
    }
    # alpha and passes
    for (a in c(0.5, 0.2, 0.1, 0.05)) for (P in c(10L, 30L, 100L)) {
      add("alpha", sprintf("alpha %s, %d passes", a, P), spec(nm, alpha = a, passes = P))
    }
    # path length and density: one fine path read at sub-paths
    add("density", "fine", spec(nm, nl1 = 61L, ratio = 1e-6))
  }
  uniq <- unique(lapply(groups, `[[`, "spec"))
  jobs <- run_jobs(uniq)
  key <- vapply(uniq, function(sp) paste(unlist(sp), collapse = "|"), "")
  job_of <- function(sp) jobs[[match(paste(unlist(sp), collapse = "|"), key)]]
  saveRDS(list(groups = groups, jobs = jobs, key = key),
          file.path(Sys.getenv("VELMORA_BENCH_CACHE", tempdir()),
                    "quality-path-jobs.rds"))
  emit("## Cross-validation over an l1 path", "",
       sprintf("%d cross-validations in %.0f s (forked workers). Unless a row says otherwise: columns scaled by the recommended rule (`hybrid+centre_dense`: 0/1 indicator columns left as they are; columns with a stored entry in at least half of the samples centred and divided by their standard deviation; other columns divided by the root mean square of their non-zero values), a gaussian response centred on its training mean, alpha = 0.1, up to 100 passes, a path of 20 values from the smallest l1 that keeps every weight at 0 through all the passes down to 1e-4 of it.",
               length(jobs), proc.time()[["elapsed"]] - t0), "", path_note, "")
  titles <- c(top = "The top of the path and the intercept",
              scaling = "Column scaling",
              alpha = "Learning rate and passes")
  for (g in names(titles)) {
    sel <- Filter(function(x) x$group == g, groups)
    vt <- variant_table(lapply(sel, function(x) job_of(x$spec)),
                        vapply(sel, `[[`, "", "label"))
    emit(paste("###", titles[[g]]), "", md_table(vt$table), "")
  }
  # density: sub-paths of the fine path (61 values over 6 decades, 0.1 apart)
  sel <- Filter(function(x) x$group == "density", groups)
  subs <- list("10 values to 1e-4" = seq(1L, 41L, length.out = 10L),
               "20 values to 1e-3" = round(seq(1L, 31L, length.out = 20L)),
               "20 values to 1e-4" = round(seq(1L, 41L, length.out = 20L)),
               "20 values to 1e-5" = round(seq(1L, 51L, length.out = 20L)),
               "40 values to 1e-4" = round(seq(1L, 41L, length.out = 40L)),
               "30 values to 1e-6" = round(seq(1L, 61L, length.out = 30L)))
  jl <- list()
  lab <- character()
  for (nm in names(subs)) for (x in sel) {
    j <- job_of(x$spec)
    jl[[length(jl) + 1L]] <- j
    lab <- c(lab, nm)
  }
  idx_of <- rep(subs, each = length(sel))
  k <- 0L
  vt <- variant_table(jl, lab, outcome = function(j) {
    k <<- k + 1L
    path_outcome(j, idx = as.integer(idx_of[[k]]))
  })
  emit("### Path length and density", "",
       "Sub-paths of one fine path (61 values over 6 decades from the 100-pass top), evenly spaced in log(l1).",
       "", md_table(vt$table), "")
  # alpha chosen with (l1, passes): the variant with the best cvm per set
  aspecs <- list()
  for (nm in nms) for (a in c(0.2, 0.1, 0.05)) for (P in c(100L, 300L)) {
    aspecs[[length(aspecs) + 1L]] <- spec(nm, alpha = a, passes = P)
  }
  ajobs <- run_jobs(aspecs)
  arows <- list()
  for (P in c(100L, 300L)) for (nm in nms) {
    js <- Filter(function(j) j$set == nm && dim(j$raw)[1L] == P, ajobs)
    cm <- vapply(js, function(j) choose_cell(cv_summary(j$raw, j$sizes))$cvm_min, 0)
    best <- js[[which.min(cm)]]
    o <- path_outcome(best)
    per <- vapply(js, function(j) path_outcome(j)$ratio_min, 0)
    arows[[length(arows) + 1L]] <- data.frame(
      set = nm, passes = P, "chosen alpha" = best$alpha,
      "vs glmnet (min)" = fmt(o$ratio_min), "1se vs glmnet" = fmt(o$ratio_1se),
      "alpha 0.2 / 0.1 / 0.05 alone" = paste(fmt(per), collapse = " / "),
      "seconds (3 cross-validations, one core)" = sprintf("%.1f", sum(vapply(js, `[[`, 0, "seconds"))),
      check.names = FALSE)
  }
  emit("### Learning rate chosen by cross-validation as well", "",
       "The same path cross-validated at alpha 0.2, 0.1 and 0.05 on the same folds; the alpha with the best cross-validated deviance is chosen with its (l1, passes).",
       "", md_table(do.call(rbind, arows)), "")
  times <- vapply(Filter(function(j) identical(j$rule, base) && j$alpha == 0.1 &&
                           dim(j$raw)[1L] == 100L && length(j$l1s) == 20L &&
                           j$top_passes == 100L && j$intercept != "features" &&
                           !(sets[[j$set]]$family == "gaussian" && j$intercept == "all"),
                         jobs), function(j) j$seconds, 0)
  emit(sprintf("Time of the 200 training-with-validation calls (10 folds x 20 values, 100 passes) of the recommended cross-validation, one core, per set: %s s.",
               paste(sprintf("%s %.1f", names(sets), times), collapse = ", ")), "")
}

# ---- penalties that grow with n ---------------------------------------------------

penalty_rule <- Sys.getenv("VELMORA_BENCH_SCALING", "hybrid+centre_dense")

if ("penalties" %in% sections) {
  gen <- generated_set()
  all_sets <- c(sets, list(generated = gen))
  grid <- expand.grid(alpha = c(0.5, 0.1, 0.05), set = names(all_sets),
                      stringsAsFactors = FALSE)
  l1_rules <- c("1" = 0, "n/1000" = 1e-3, "n/100" = 1e-2, "n/50" = 1 / 50,
                "n/20" = 1 / 20, "n/10" = 0.1, "n/3" = 1 / 3)
  rows <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
    d <- all_sets[[grid$set[i]]]
    a <- grid$alpha[i]
    n <- length(d$y_train)
    one <- function(l1, l2) {
      fixed_fit(d, penalty_rule, list(alpha = a, beta = 1, l1 = l1, l2 = l2),
                defaults$passes, centre_y = TRUE)
    }
    v <- c(vapply(l1_rules, function(c) one(if (c == 0) 1 else c * n, 1), double(1)),
           one(n / 100, n / 100))
    data.frame(set = d$name, n = n, alpha = a, null = fmt(null_dev(d)),
               t(setNames(fmt(v), c(sprintf("l1 = %s", names(l1_rules)),
                                    "l1 = l2 = n/100"))),
               check.names = FALSE)
  }, mc.cores = cores)
  ratios <- c(0.1, 0.03, 0.01, 0.003, 0.001)
  rows2 <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
    d <- all_sets[[grid$set[i]]]
    a <- grid$alpha[i]
    ds <- designs(d, penalty_rule)
    m <- if (d$family == "gaussian") mean(d$y_train) else 0
    top <- max(first_pass_peaks(ds$xt, d$y_train - m, d$family,
                                passes = defaults$passes))
    v <- vapply(ratios, function(r) {
      fixed_fit(d, penalty_rule, list(alpha = a, beta = 1, l1 = r * top, l2 = 1),
                defaults$passes, centre_y = TRUE)
    }, double(1))
    data.frame(set = d$name, alpha = a, null = fmt(null_dev(d)),
               "top / n" = fmt(top / length(d$y_train), 3),
               t(setNames(fmt(v), sprintf("l1 = %s top", ratios))),
               check.names = FALSE)
  }, mc.cores = cores)
  rows3 <- parallel::mclapply(names(all_sets), function(nm) {
    d <- all_sets[[nm]]
    n <- length(d$y_train)
    one <- function(l1, P) {
      fixed_fit(d, penalty_rule, list(alpha = 0.05, beta = 1, l1 = l1, l2 = 1),
                P, centre_y = TRUE)
    }
    data.frame(set = d$name, null = fmt(null_dev(d)),
               "10 passes, l1 = n/20" = fmt(one(n / 20, 10L)),
               "30 passes, l1 = n/20" = fmt(one(n / 20, 30L)),
               "30 passes, l1 = 0.005 n passes" = fmt(one(0.005 * n * 30, 30L)),
               "100 passes, l1 = n/20" = fmt(one(n / 20, 100L)),
               "100 passes, l1 = 0.005 n passes" = fmt(one(0.005 * n * 100, 100L)),
               check.names = FALSE)
  }, mc.cores = cores)
  emit("## Fixed penalties against penalties that grow with n", "",
       sprintf("Held-out deviance per sample (binomial: twice the log loss) of fits with 10 passes, beta = 1, l2 = 1 but in the last column, columns scaled by rule `%s`, a gaussian response centred on its training mean; n: the training samples. `generated_150k`: bench/generate.R's click-like binomial problem.", penalty_rule),
       "", md_table(do.call(rbind, rows)), "",
       "The same fits with l1 a fraction of the data's own scale: `top` is the smallest l1 that keeps every weight at 0 through all 10 passes (the top of the path for 10 passes).",
       "", md_table(do.call(rbind, rows2)), "",
       "A penalty that grows with the passes as well (l1 = 0.005 n passes, the same penalty per sample and pass whatever the passes) against a fixed one, alpha = 0.05.",
       "", md_table(do.call(rbind, rows3)), "")
}

# ---- the null model ------------------------------------------------------------------

if ("null" %in% sections) {
  configs <- list(
    list(label = "defaults today (no scaling, alpha 0.5, l1 = 1)", rule = "none",
         alpha = 0.5, l1 = function(n) 1, centre_y = FALSE),
    list(label = "no scaling, alpha 0.05", rule = "none", alpha = 0.05,
         l1 = function(n) 1, centre_y = FALSE),
    list(label = "scaled, alpha 0.5, l1 = 1", rule = penalty_rule, alpha = 0.5,
         l1 = function(n) 1, centre_y = TRUE),
    list(label = "scaled, alpha 0.1, l1 = 1", rule = penalty_rule, alpha = 0.1,
         l1 = function(n) 1, centre_y = TRUE),
    list(label = "recommended (scaled, alpha 0.1, l1 = n/1000)",
         rule = penalty_rule, alpha = 0.1, l1 = function(n) n / 1000,
         centre_y = TRUE))
  rows <- list()
  for (d in sets) for (cf in configs) {
    ds <- designs(d, cf$rule)
    xt <- ds$xt
    test_xt <- ds$test_xt
    params <- list(alpha = cf$alpha, beta = 1, l1 = cf$l1(length(d$y_train)), l2 = 1)
    m <- if (cf$centre_y && d$family == "gaussian") mean(d$y_train) else 0
    prog <- double()
    training <- TRUE
    ev <- function(p, a) {
      if (training) prog[length(prog) + 1L] <<- mean_deviance(d$family, p + m, a + m)
      training <<- !training
      0
    }
    res <- tryCatch(native_validate(xt, d$y_train - m, d$family, params,
                                    defaults$passes, test_xt, d$y_test - m, ev,
                                    FALSE), error = function(e) NULL)
    null_train <- mean_deviance(d$family, rep(mean(d$y_train), length(d$y_train)), d$y_train)
    null_test <- null_dev(d)
    if (is.null(res) || !all(is.finite(res$weight))) {
      rows[[length(rows) + 1L]] <- data.frame(set = d$name, fit = cf$label,
        null_train = fmt(null_train), pass1_progressive = "diverged",
        last_progressive = "", train = "", dev_train = "", null_test = fmt(null_test),
        test = "", dev_test = "", worse = "diverged", check.names = FALSE)
      next
    }
    tr <- mean_deviance(d$family, native_predict(xt, res$weight, d$family) + m, d$y_train)
    te <- mean_deviance(d$family, native_predict(test_xt, res$weight, d$family) + m, d$y_test)
    rows[[length(rows) + 1L]] <- data.frame(set = d$name, fit = cf$label,
      null_train = fmt(null_train), pass1_progressive = fmt(prog[1L]),
      last_progressive = fmt(prog[length(prog)]), train = fmt(tr),
      dev_train = sprintf("%.1f%%", 100 * (1 - tr / null_train)),
      null_test = fmt(null_test), test = fmt(te),
      dev_test = sprintf("%.1f%%", 100 * (1 - te / null_test)),
      worse = paste(c(if (tr > null_train) "train", if (te > null_test) "held out"), collapse = ", "),
      check.names = FALSE)
  }
  emit("## The intercept-only model and the deviance explained", "",
       "Fits with l2 = 1, beta = 1, 10 passes, sample order as given; `scaled`: the recommended scaling and a centred gaussian response. `null_train`/`null_test`: deviance per sample of the training mean on the training/held-out data; `pass1_progressive`/`last_progressive`: the training deviance of the predictions made during pass 1 / the last pass, each before its own sample's update (the core's training metric); `train`/`test`: the final weights' deviance on the training/held-out data; `%Dev` = 1 - deviance / null deviance; `worse`: where the fit is worse than the null model.",
       "", md_table(do.call(rbind, rows)), "")
}

if (length(args) == 0L) {
  writeLines(out, file.path(bench_dir, "results-quality-experiments.md"))
}
