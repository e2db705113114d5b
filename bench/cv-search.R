# How the search of cv_velmora()'s penalty path trades time for quality:
# variants of the search (set in the installed package's namespace for the
# run) on bench/quality-splits.R's random splits of the nine quality sets,
# each split scored by the held-out deviance ratio to cv.glmnet() (its
# defaults, lambda.min) and timed on one core per job.
#
#   R_LIBS=<library> Rscript bench/cv-search.R [splits [cores]]
#
# Variants (knobs of search_variant() below):
# - package: the installed package's search;
# - halving to the next value, below by every value (0.4.0): the search of
#   Velmora 0.4.0, search_variant() with its defaults: the gaps next to the
#   best l1 halved until it has scored neighbours, then the path goes on
#   below its end path_step values at a time;
# - rounds = r: at most r rounds of halving the gaps next to the best l1;
# - extend = FALSE: the path does not go on below its end;
# - extend = "coarse": below the path's end one coarse value at a time,
#   and the halving (`rounds`) after it (Velmora's search since 0.4.1,
#   with rounds = 1);
# - second = "near": the second learning rate scores only the coarse values
#   next to the first rate's best, not its whole coarse path.
# Results: bench/results-cv-search.md.

args <- commandArgs(trailingOnly = TRUE)
n_splits <- if (length(args) >= 1L) as.integer(args[[1]]) else 10L
cores <- if (length(args) >= 2L) as.integer(args[[2]]) else 6L

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
source(file.path(bench_dir, "quality-data.R"))
suppressPackageStartupMessages({
  library(Velmora)
  library(glmnet)
})
ns <- asNamespace("Velmora")
current_search <- get("cv_search_path", ns)

# The package's search with knobs; with the defaults it scores what
# cv_search_path() scores.
search_variant <- function(rounds = Inf, extend = TRUE, second = "full") {
  force(rounds); force(extend); force(second)
  function(cand, score, scored, table_of, maximize) {
    step <- get("path_step", ns)
    tol <- get("cv_tolerance", ns)
    choose_rates <- get("cv_choose_rates", ns)
    choose <- get("cv_choose", ns)
    nl1 <- sum(!cand$extra & cand$rate == 1L)
    coarse <- unique(c(seq(1L, nl1, by = step), nl1))
    best_of <- function(rows) {
      tabs <- lapply(rows, table_of)
      if (!any(vapply(tabs, function(t) any(!is.na(t$cvm)), logical(1)))) {
        return(NA_integer_)
      }
      rows[choose_rates(tabs, cand$alpha[rows], maximize)$row_min]
    }
    best_value <- function(rows) {
      r <- best_of(rows)
      table_of(r)$cvm[choose(table_of(r), maximize)$passes_min]
    }
    if (second == "full" || max(cand$rate) == 1L) {
      score(which(!cand$extra & cand$index %in% coarse))
    } else {
      score(which(!cand$extra & cand$rate == 1L & cand$index %in% coarse))
      b <- best_of(scored())
      if (is.na(b)) return(invisible())
      at <- match(cand$index[b], coarse)
      near <- coarse[pmax(1L, at - 1L):pmin(length(coarse), at + 1L)]
      score(which(!cand$extra & cand$rate > 1L & cand$index %in% near))
    }
    first <- best_of(scored())
    if (is.na(first)) return(invisible())
    mine <- which(cand$rate == cand$rate[first])
    last <- max(cand$index[mine])
    # the gaps next to the best halved at most `times` times
    halve <- function(times) {
      done <- 0
      while (done < times) {
        rows <- intersect(mine, scored())
        idx <- cand$index[rows]
        at <- cand$index[best_of(rows)]
        lo <- idx[idx < at]
        hi <- idx[idx > at]
        want <- c(if (length(lo) && at - max(lo) > 1L) (max(lo) + at) %/% 2L,
                  if (length(hi) && min(hi) - at > 1L) (at + min(hi) + 1L) %/% 2L)
        if (!length(want)) break
        score(mine[cand$index[mine] %in% want])
        done <- done + 1
      }
    }
    # below the path's end while the best is the smallest value scored, by
    # blocks of values (`every`: all `step` values of a block, or only the
    # block's last), as long as that improves the best by more than `tol`
    below <- function(every) {
      repeat {
        rows <- intersect(mine, scored())
        at <- cand$index[best_of(rows)]
        reach <- max(cand$index[rows])
        if (at < reach || reach >= last) break
        before <- best_value(rows)
        end <- min(last, reach + step)
        score(mine[if (every) cand$index[mine] > reach & cand$index[mine] <= end
                   else cand$index[mine] == end])
        after <- best_value(intersect(mine, scored()))
        gain <- if (maximize) after - before else before - after
        if (!isTRUE(gain > tol * abs(before))) break
      }
    }
    if (identical(extend, "coarse")) {
      below(every = FALSE)
      halve(rounds)
    } else {
      halve(rounds)
      if (!isFALSE(extend)) below(every = TRUE)
    }
    invisible()
  }
}

variants <- list(
  package = NULL,
  `halving to the next value, below by every value (0.4.0)` = list(),
  `rounds = 1` = list(rounds = 1),
  `extend = FALSE` = list(extend = FALSE),
  `rounds = 1, extend = FALSE` = list(rounds = 1, extend = FALSE),
  `extend = "coarse", rounds = 1` = list(extend = "coarse", rounds = 1),
  `second = "near"` = list(second = "near"),
  `second = "near", rounds = 1, extend = FALSE` =
    list(second = "near", rounds = 1, extend = FALSE)
)
if (nzchar(Sys.getenv("CV_SEARCH_VARIANTS"))) {
  variants <- variants[strsplit(Sys.getenv("CV_SEARCH_VARIANTS"), ";")[[1]]]
}

set_names <- names(quality_sets())
one_job <- function(name, split) {
  d <- quality_sets(name, seed = 1000L + split)[[1]]
  dev <- function(mu) held_out(d$family, mu, d$y_test)[["deviance"]]
  t0 <- proc.time()[["elapsed"]]
  set.seed(1)
  g <- cv.glmnet(d$x_train, d$y_train, family = d$family, nfolds = 10)
  t_glmnet <- proc.time()[["elapsed"]] - t0
  g_dev <- dev(as.numeric(predict(g, d$x_test, s = "lambda.min",
                                  type = "response")))
  do.call(rbind, lapply(names(variants), function(v) {
    knobs <- variants[[v]]
    search <- if (is.null(knobs)) current_search else do.call(search_variant, knobs)
    utils::assignInNamespace("cv_search_path", search, ns)
    on.exit(utils::assignInNamespace("cv_search_path", current_search, ns))
    t0 <- proc.time()[["elapsed"]]
    cv <- quiet(fit_public(cv_velmora, d, list(seed = 1L)))
    t_cv <- proc.time()[["elapsed"]] - t0
    data.frame(set = name, split = split, variant = v,
               ratio = dev(predict_public(cv, d)) / g_dev,
               t_glmnet = t_glmnet, t_cv = t_cv, settings = nrow(cv$grid),
               passes = sum(apply(cv$cvraw, 3L, function(m) {
                 max(colSums(!is.na(m)))
               })))
  }))
}

jobs <- expand.grid(split = seq_len(n_splits), set = set_names,
                    stringsAsFactors = FALSE)
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one_job(jobs$set[j], jobs$split[j])
}, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(rows, inherits, logical(1), "try-error")
if (any(bad)) stop(conditionMessage(attr(rows[[which(bad)[1]]], "condition")))
res <- do.call(rbind, rows)
saveRDS(res, file.path(bench_dir, "data", "cv-search.rds"))

per_set <- do.call(rbind, lapply(split(res, list(res$set, res$variant), drop = TRUE),
                                 function(r) {
  data.frame(set = r$set[1], variant = r$variant[1],
             ratio_mean = mean(r$ratio), ratio_worst = max(r$ratio),
             within_1pct = sum(r$ratio <= 1.01),
             t_ratio = stats::median(r$t_cv) / stats::median(r$t_glmnet),
             settings = stats::median(r$settings),
             passes = stats::median(r$passes))
}))
per_set <- per_set[order(match(per_set$set, set_names),
                         match(per_set$variant, names(variants))), ]
summary_rows <- do.call(rbind, lapply(names(variants), function(v) {
  s <- per_set[per_set$variant == v, ]
  data.frame(variant = v, mean_of_means = mean(s$ratio_mean),
             worst_mean = max(s$ratio_mean), worst_split = max(s$ratio_worst),
             median_time_ratio = stats::median(s$t_ratio),
             worst_time_ratio = max(s$t_ratio),
             passes = sum(s$passes))
}))

fmt <- function(x) formatC(x, digits = 3, format = "f")
out <- c(
  "# The penalty path's search: time against quality",
  "",
  sprintf("Command: `R_LIBS=<library> Rscript bench/cv-search.R %d %d`  ", n_splits, cores),
  sprintf("Date: %s UTC; R %s; Velmora %s; glmnet %s; %d jobs at a time on a shared machine, so times are indicative.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."),
          packageVersion("Velmora"), packageVersion("glmnet"), cores),
  "",
  sprintf("Each set split %d times as in bench/quality-splits.R (seeds 1001 on); on each split cv.glmnet() with its defaults at lambda.min, and cv_velmora() with its defaults under each variant of the search. ratio: held-out deviance per sample over cv.glmnet's; time ratio: median seconds of cv_velmora() over cv.glmnet()'s (both on one core per job).", n_splits),
  "",
  "| variant | mean of the sets' mean ratios | worst set mean | worst split | median time ratio | worst time ratio | passes (sum of the sets' medians) |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", summary_rows$variant,
          fmt(summary_rows$mean_of_means), fmt(summary_rows$worst_mean),
          fmt(summary_rows$worst_split), fmt(summary_rows$median_time_ratio),
          fmt(summary_rows$worst_time_ratio), summary_rows$passes),
  "",
  "passes: the passes the stacked runs of all folds made, summed over the settings scored (a measure of the work that load does not move).",
  "",
  "| set | variant | mean ratio | worst ratio | splits within 1% | time ratio | settings scored | passes |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %d | %s | %s | %s |", per_set$set, per_set$variant,
          fmt(per_set$ratio_mean), fmt(per_set$ratio_worst),
          per_set$within_1pct, fmt(per_set$t_ratio), per_set$settings,
          per_set$passes)
)
writeLines(out, file.path(bench_dir, "results-cv-search.md"))
cat(out, sep = "\n")
