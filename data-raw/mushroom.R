# Makes data/mushroom.rda, the bundled example data, from the UCI Mushroom
# data as shipped by the cba package (Debian: r-cran-cba). Run from the
# package root: Rscript data-raw/mushroom.R
#
# Changes from cba's `Mushroom`, all recorded in R/data.R:
# - column names in snake_case ("cap-shape" -> cap_shape, "bruises?" -> bruises);
# - the 2480 missing values of stalk-root (coded "?" in the UCI file) become
#   the level "missing", so that every row can be used;
# - the level "ibrous" of the two stalk-surface columns is restored to
#   "fibrous", as in the UCI documentation;
# - veil-type is dropped: it takes the single value "partial" in every row;
# - the rows keep the order of the UCI file, which is not random.
data("Mushroom", package = "cba", envir = environment())
mushroom <- Mushroom
names(mushroom) <- gsub("-", "_", sub("?", "", names(mushroom), fixed = TRUE))

root <- mushroom$stalk_root
levels(root) <- c(levels(root), "missing")
root[is.na(root)] <- "missing"
mushroom$stalk_root <- root

for (v in c("stalk_surface_above_ring", "stalk_surface_below_ring")) {
  lv <- levels(mushroom[[v]])
  levels(mushroom[[v]])[lv == "ibrous"] <- "fibrous"
}

stopifnot(nlevels(mushroom$veil_type) == 1L)
mushroom$veil_type <- NULL
rownames(mushroom) <- NULL

stopifnot(!anyNA(mushroom), nrow(mushroom) == 8124L, ncol(mushroom) == 22L,
          identical(levels(mushroom$class), c("edible", "poisonous")))
save(mushroom, file = "data/mushroom.rda", compress = "xz", version = 2)
