# The only .Call sites of the package: one thin wrapper per compiled entry
# point. The compiled core takes features in rows and samples in columns.

native_predict <- function(xt, w, family) {
  .Call("Velmora_Orvik_predict_spMatrix", xt, w, family, PACKAGE = "Velmora")
}

native_train <- function(xt, y, family, params, epoch, verbose) {
  .Call("Velmora_Orvik_train_spMatrix", xt, y, family, params, epoch, verbose,
        PACKAGE = "Velmora")
}

native_validate <- function(xt, y, family, params, epoch, val_xt, val_y,
                            eval, verbose) {
  .Call("Velmora_Orvik_validate_spMatrix", xt, y, family, params, epoch,
        val_xt, val_y, eval, verbose, PACKAGE = "Velmora")
}

# ---- the features-in-rows layout of the core --------------------------------
#
# R users give samples in rows; the core takes features in rows. These helpers
# make that layout with at most one transpose or coercion of the data.

# A dgCMatrix from its parts, without the O(nnz) validity check of new().
make_dgc <- function(i, p, x, dim, dimnames = list(NULL, NULL)) {
  m <- new("dgCMatrix")
  m@Dim <- as.integer(dim)
  m@p <- p
  m@i <- i
  m@x <- x
  m@Dimnames <- dimnames
  m
}

# A general double matrix of the Matrix package in the same storage form.
as_general_double <- function(x) {
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  x
}

# Samples-in-rows `x` (a sparse or dense matrix) as a features-in-rows
# dgCMatrix, with a constant first row "(Intercept)" when `intercept`.
# - dgRMatrix: its slots already are the features-in-rows layout (no copy);
# - dgCMatrix: one transpose (the intercept column is prepended before it);
# - dense: one transpose of the dense matrix and one coercion to sparse;
# - other forms of the Matrix package: coerced to one of the above first.
features_in_rows <- function(x, intercept = FALSE) {
  if (methods::is(x, "Matrix") && !methods::is(x, "dgCMatrix") &&
      !methods::is(x, "dgRMatrix")) {
    if (methods::is(x, "TsparseMatrix")) {
      # A transposed triplet matrix is a slot swap; one coercion follows.
      xt <- methods::as(Matrix::t(as_general_double(x)), "CsparseMatrix")
      return(if (intercept) prepend_constant_row(xt) else xt)
    }
    if (!methods::is(x, "RsparseMatrix")) {
      x <- methods::as(x, "CsparseMatrix")
    }
    x <- as_general_double(x)
  }
  if (methods::is(x, "dgRMatrix")) {
    dn <- x@Dimnames
    xt <- make_dgc(x@j, x@p, x@x, rev(x@Dim), list(dn[[2L]], dn[[1L]]))
    return(if (intercept) prepend_constant_row(xt) else xt)
  }
  if (methods::is(x, "dgCMatrix")) {
    if (intercept) {
      n <- x@Dim[1L]
      dn <- x@Dimnames
      x <- make_dgc(c(seq.int(0L, length.out = n), x@i), c(0L, x@p + n),
                    c(rep.int(1, n), x@x), x@Dim + c(0L, 1L),
                    list(dn[[1L]], if (!is.null(dn[[2L]])) {
                      c("(Intercept)", dn[[2L]])
                    }))
    }
    return(Matrix::t(x))
  }
  # dense
  if (!is.double(x)) storage.mode(x) <- "double"
  # Matrix makes a symmetric or triangular matrix of such dense input, which
  # stores half of it: the core needs every entry.
  xt <- as_general_double(methods::as(t(x), "CsparseMatrix"))
  if (intercept) prepend_constant_row(xt) else xt
}

# A constant row of ones, "(Intercept)", placed first in every sample (the
# Matrix package's row binding of sparse matrices is the fastest way).
prepend_constant_row <- function(xt) {
  n <- xt@Dim[2L]
  ones <- make_dgc(integer(n), seq.int(0L, length.out = n + 1L),
                   rep.int(1, n), c(1L, n))
  dn <- xt@Dimnames
  xt@Dimnames <- list(NULL, NULL)
  out <- methods::rbind2(ones, xt)
  out@Dimnames <- list(if (!is.null(dn[[1L]])) c("(Intercept)", dn[[1L]]),
                       dn[[2L]])
  out
}
