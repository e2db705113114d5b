#' Mushroom edibility (UCI Mushroom data)
#'
#' Descriptions of 8124 hypothetical samples of 23 species of gilled
#' mushrooms of the Agaricus and Lepiota families, each classified as edible
#' or poisonous (poisonous includes "of unknown edibility and not
#' recommended"). All variables are factors; there is no simple rule for the
#' class, but the data are close to separable (odor alone classifies about
#' 98.5% of the samples).
#'
#' The layout is a data frame with samples in rows, so that the formula
#' interface works directly: `velmora(class ~ ., data = mushroom, family =
#' "binomial")` (the second level, `"poisonous"`, is the event). The rows are
#' in the order of the UCI file, which is not random: take a random sample
#' for a train/validation split, or fit with `shuffle = TRUE`.
#'
#' @format A data frame with 8124 rows and 22 factor columns:
#' \describe{
#'   \item{class}{`edible` or `poisonous`.}
#'   \item{cap_shape, cap_surface, cap_color}{shape, surface and colour of
#'     the cap.}
#'   \item{bruises}{`bruises` or `no`.}
#'   \item{odor}{almond, anise, creosote, fishy, foul, musty, none, pungent,
#'     spicy.}
#'   \item{gill_attachment, gill_spacing, gill_size, gill_color}{the gills.}
#'   \item{stalk_shape, stalk_root}{the stalk; `stalk_root` is `missing`
#'     where the UCI file has no value (2480 rows).}
#'   \item{stalk_surface_above_ring, stalk_surface_below_ring,
#'     stalk_color_above_ring, stalk_color_below_ring}{the stalk above and
#'     below the ring.}
#'   \item{veil_color, ring_number, ring_type}{veil and ring.}
#'   \item{spore_print_color, population, habitat}{spore print colour, how the
#'     mushrooms grow (abundant, clustered, ...) and where.}
#' }
#' The veil-type column of the UCI data is left out: it has the same value,
#' "partial", in every row.
#'
#' @source The UCI Machine Learning Repository,
#'   <https://archive.ics.uci.edu/dataset/73/mushroom>, as shipped in the
#'   `Mushroom` data of the cba package (Debian package r-cran-cba), made into
#'   this data set by `data-raw/mushroom.R` in the package sources: snake_case
#'   names, missing stalk roots as the level `missing`, the level "ibrous"
#'   restored to "fibrous", veil-type dropped. Licence: Creative Commons
#'   Attribution 4.0 International (CC BY 4.0).
#' @references Schlimmer, J. (1981). Mushroom records drawn from The Audubon
#'   Society Field Guide to North American Mushrooms (G. H. Lincoff, ed.,
#'   Knopf, New York). UCI Machine Learning Repository, Mushroom data set
#'   (1987), \doi{10.24432/C5959T}.
#' @examples
#' str(mushroom)
#' table(mushroom$odor, mushroom$class)
"mushroom"
