# The one entry point of the package: see src/build.c for what it builds.
# Velmora calls it with the slots of a checked dgCMatrix; the types are
# checked here so that the compiled code reads only what it expects.
design_build <- function(p, i, x, dim, transpose = FALSE, order = NULL,
                         keep = NULL, add_intercept = FALSE,
                         intercept = FALSE, standardize = FALSE,
                         centre = NULL, scale = NULL, drop_zeros = TRUE) {
  stopifnot(is.integer(p), is.integer(i), is.double(x), is.integer(dim),
            length(dim) == 2L, length(i) == length(x),
            length(p) == dim[2L] + 1L,
            is.null(order) || is.integer(order),
            is.null(keep) || is.integer(keep),
            is.null(centre) || is.double(centre),
            is.null(scale) || is.double(scale),
            is.null(centre) == is.null(scale))
  if (!is.null(keep) && length(keep) &&
      (min(keep) < 0L || max(keep) >= dim[2L] || is.unsorted(keep, strictly = TRUE))) {
    stop("`keep` must hold increasing input features within 0..", dim[2L] - 1L)
  }
  .Call(C_design_build, p, i, x, dim, isTRUE(transpose), order, keep,
        isTRUE(add_intercept), isTRUE(intercept), isTRUE(standardize),
        centre, scale, isTRUE(drop_zeros))
}
