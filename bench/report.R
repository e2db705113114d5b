# The pieces of the benchmarks' Markdown reports.

# A number with `digits` decimals, as the tables show it.
fmt <- function(v, digits = 3) formatC(v, format = "f", digits = digits)

# The lines of a Markdown table of the data frame `df`.
md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
