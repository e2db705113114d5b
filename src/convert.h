// Conversions of the arguments that R passes to the entry points. Each tests
// its input first and fails with the library's exception types and fixed
// texts, whatever the installed binding libraries would say themselves.
#ifndef VELMORA_CONVERT_H
#define VELMORA_CONVERT_H

#include "r_bridge.h"

#include <cstdint>
#include <string>

#include <velmora/ftrl_kernel.h>

namespace velmora {

// A character vector of one element; NA gives "NA".
std::string as_family(SEXP x);

// One element of logical, integer, double, complex or raw type, coerced by
// R's rules (a double is truncated towards zero).
int as_int(SEXP x);
bool as_flag(SEXP x);

// A vector of logical, integer, double, complex or raw type; a double vector
// is used in place.
Rcpp::NumericVector as_numeric(SEXP x);

// A list as it is; anything else through R's as.list().
Rcpp::List as_params(SEXP x);

// A closure, builtin or special function.
Rcpp::Function as_function(SEXP x);

// A read-only view of an R sparse matrix in compressed-sparse-column form,
// reading R's own arrays in place. It holds the slot vectors (or their
// coerced copies) through protected handles, so the arrays stay alive and
// unmoved for as long as the view exists; nothing ever writes through it.
class SparseMatrix {
 public:
  SparseMatrix(std::uint32_t n_rows, std::uint32_t n_cols, Rcpp::IntegerVector p,
               Rcpp::IntegerVector i, Rcpp::NumericVector x)
      : n_rows_(n_rows), n_cols_(n_cols), p_(p), i_(i), x_(x) {}

  std::uint32_t n_rows() const { return n_rows_; }
  std::uint32_t n_cols() const { return n_cols_; }
  std::uint32_t nnz() const { return static_cast<std::uint32_t>(x_.size()); }

  // Whether the column pointers and row indices have been checked entry by
  // entry (verify()), or only their counts and ends.
  bool verified() const { return verified_; }

  // Checks that the column pointers never decrease and that every row index
  // lies within the rows; fails with the text that says what and where.
  void verify();

  // Valid while this object lives. Row indices and column pointers read as
  // unsigned: once verified they are non-negative, so the same numbers.
  CscView view() const {
    return CscView{n_rows_, n_cols_,
                   reinterpret_cast<const std::uint32_t*>(p_.begin()),
                   reinterpret_cast<const std::uint32_t*>(i_.begin()),
                   x_.begin()};
  }

 private:
  std::uint32_t n_rows_, n_cols_;
  Rcpp::IntegerVector p_, i_;
  Rcpp::NumericVector x_;
  bool verified_ = false;
};

// How much of a sparse matrix's structure its conversion checks: all of it,
// or only what costs O(1) (its dimensions, slot lengths and the ends of the
// column pointers), for a reader that checks every pointer and index as it
// goes and calls verify() on the first one out of place.
enum class Structure { verified, deferred };

// An S4 object with the slots "Dim", "i", "p" and "x" (its class is not
// examined), checked against the data it holds and viewed in place. Slots
// of another accepted type are coerced into new vectors first.
SparseMatrix as_sparse(SEXP x, Structure check = Structure::verified);

}  // namespace velmora

#endif
