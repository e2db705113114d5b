// Conversions of the entry points' arguments (see convert.h).
#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "messages.h"

namespace velmora {

std::string as_family(SEXP x) {
  if (TYPEOF(x) != STRSXP) throw Rcpp::not_compatible(msg::expecting_string);
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  return std::string(CHAR(STRING_ELT(x, 0)));
}

// The length test comes first, so element 0 exists when it is read. An NA survives coercion and is
// returned as NA_INTEGER.
int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  Rcpp::Shield<SEXP> v(coerce_vector(x, INTSXP));
  return INTEGER(v)[0];
}

// NA is stored as a nonzero integer, so an NA flag reads as true.
bool as_flag(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  Rcpp::Shield<SEXP> v(coerce_vector(x, LGLSXP));
  return LOGICAL(v)[0] != 0;
}

Rcpp::NumericVector as_numeric(SEXP x) {
  return Rcpp::NumericVector(coerce_vector(x, REALSXP));
}

Rcpp::List as_params(SEXP x) {
  if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
  SEXP res;
  try {
    // An R-level failure of as.list is caught here and replaced by the fixed text; other exception
    // types pass through unchanged.
    res = eval_caught(Rf_install("as.list"), x);
  } catch (Rcpp::eval_error&) {
    throw Rcpp::not_compatible(msg::as_list_failed);
  }
  // as.list dispatches on class, so a method may return something that is not a list.
  if (TYPEOF(res) != VECSXP) throw Rcpp::not_compatible(msg::as_list_failed);
  return Rcpp::List(res);
}

Rcpp::Function as_function(SEXP x) {
  switch (TYPEOF(x)) {
    case CLOSXP:
    case BUILTINSXP:
    case SPECIALSXP:
      return Rcpp::Function(x);
    default:
      throw Rcpp::not_compatible(msg::not_function);
  }
}

namespace {

SEXP slot_of(SEXP obj, const char* name) {
  SEXP sym = Rf_install(name);
  // R_do_slot raises an R error on a missing slot, which would jump past C++ destructors; testing
  // first turns that case into an exception.
  if (!R_has_slot(obj, sym)) throw Rcpp::no_such_slot(name);
  return R_do_slot(obj, sym);
}

[[noreturn]] void invalid(const std::string& what) {
  throw std::invalid_argument("invalid sparse matrix: " + what);
}

std::string show_int(int v) {
  // NA_INTEGER is the smallest int and would otherwise print as -2147483648.
  return v == NA_INTEGER ? std::string("NA") : std::to_string(v);
}

}  // namespace

SparseMatrix as_sparse(SEXP x, Structure check) {
  if (!Rf_isS4(x)) throw Rcpp::not_s4();

  Rcpp::IntegerVector dim(coerce_vector(slot_of(x, "Dim"), INTSXP));
  Rcpp::IntegerVector i(coerce_vector(slot_of(x, "i"), INTSXP));
  Rcpp::IntegerVector p(coerce_vector(slot_of(x, "p"), INTSXP));
  Rcpp::NumericVector v(coerce_vector(slot_of(x, "x"), REALSXP));

  // Every claim of the object is checked against what R holds before the
  // model reads a single entry or allocates anything in proportion to it.
  if (dim.size() != 2)
    invalid("\"Dim\" must hold 2 values, not " + std::to_string(dim.size()));
  if (dim[0] == NA_INTEGER || dim[1] == NA_INTEGER || dim[0] < 0 || dim[1] < 0)
    invalid("\"Dim\" must be two non-negative numbers, not " +
            show_int(dim[0]) + " x " + show_int(dim[1]));
  const std::uint32_t n_rows = static_cast<std::uint32_t>(dim[0]);
  const std::uint32_t n_cols = static_cast<std::uint32_t>(dim[1]);

  const R_xlen_t nnz = v.size();
  // Once this holds, p has at least one element, even for a matrix with no columns, so p[0] and
  // p[n_cols] below can be read.
  if (p.size() != R_xlen_t(n_cols) + 1)
    invalid("\"p\" must hold " + std::to_string(std::uint64_t(n_cols) + 1) +
            " values (columns + 1), not " + std::to_string(p.size()));
  if (p[0] != 0) invalid("\"p\" must start at 0, not " + show_int(p[0]));
  if (i.size() != nnz)
    invalid("\"i\" holds " + std::to_string(i.size()) + " values but \"x\" holds " +
            std::to_string(nnz));
  // Equality with an int also caps nnz at the int range, which the narrowing in nnz() and the
  // int(k) cast in verify() depend on.
  if (R_xlen_t(p[n_cols]) != nnz)
    invalid("\"p\" ends at " + show_int(p[n_cols]) + " but \"x\" holds " +
            std::to_string(nnz) + " values");

  SparseMatrix m(n_rows, n_cols, p, i, v);
  if (check == Structure::verified) m.verify();
  return m;
}

void SparseMatrix::verify() {
  if (verified_) return;
  // With p starting at 0, ending at length(x) and never decreasing, every
  // column's entries lie within the stored values.
  const int* pp = p_.begin();
  for (std::uint32_t c = 0; c < n_cols_; ++c) {
    // Starting from 0, this test also rules out negative and NA pointers, since either would be
    // below its predecessor.
    if (pp[c + 1] < pp[c])
      invalid("\"p\" decreases at column " + std::to_string(c + 1) + " (" +
              show_int(pp[c + 1]) + " after " + show_int(pp[c]) + ")");
  }

  // Row indices are range-checked in one vectorisable read-only pass; a
  // negative index reads as a large unsigned one.
  const int* ii = i_.begin();
  const R_xlen_t nnz = x_.size();
  // Only the largest index is kept, so the loop has no early exit; an index of -1 becomes
  // 4294967295 and fails the test below.
  std::uint32_t top = 0;
  for (R_xlen_t k = 0; k < nnz; ++k) {
    const std::uint32_t r = static_cast<std::uint32_t>(ii[k]);
    top = r > top ? r : top;
  }
  if (nnz > 0 && top >= n_rows_) {
    // The slower search for the first bad entry runs only on failure, and it must stop because top
    // came from such an entry.
    R_xlen_t k = 0;
    while (static_cast<std::uint32_t>(ii[k]) < n_rows_) ++k;
    // The first pointer above k sits at the 1-based column number. With p = 0, 2, 2, 5 and k = 2
    // it is p[3], so column 3 is named and the empty column 2 is skipped. The search needs the
    // ordering established above.
    const std::uint32_t c = static_cast<std::uint32_t>(
        std::upper_bound(pp, pp + n_cols_ + 1, int(k)) - pp);
    invalid("row index " + show_int(ii[k]) + " of column " +
            std::to_string(c) +
            (n_rows_ == 0 ? std::string(" is outside a matrix without rows")
                          : " is outside 0.." + std::to_string(n_rows_ - 1)));
  }
  // Reached only when both passes succeed, so a failed check is repeated on the next call.
  verified_ = true;
}


}  // namespace velmora
