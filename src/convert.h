// Conversions of the arguments that R passes to the entry points. Each tests
// its input first and fails with the library's exception types and fixed
// texts, whatever the installed binding libraries would say themselves.
#ifndef VELMORA_CONVERT_H
#define VELMORA_CONVERT_H

#include "r_bridge.h"

#include <string>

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

// An S4 object with the slots "Dim", "i", "p" and "x" (its class is not
// examined), copied into a compressed-sparse-column matrix after its
// structure has been checked against the data it holds.
arma::SpMat<double> as_sparse(SEXP x);

}  // namespace velmora

#endif
