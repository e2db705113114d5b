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

  // Valid while this object lives. Row indices and column pointers were
  // checked to be non-negative, so their bits read as unsigned are the same
  // numbers.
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
};

// An S4 object with the slots "Dim", "i", "p" and "x" (its class is not
// examined), checked against the data it holds and viewed in place. Slots
// of another accepted type are coerced into new vectors first.
SparseMatrix as_sparse(SEXP x);

}  // namespace velmora

#endif
