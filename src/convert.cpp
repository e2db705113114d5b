// Conversions of the entry points' arguments (see convert.h).
#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "messages.h"

namespace velmora {

std::string as_family(SEXP x) {
  if (TYPEOF(x) != STRSXP) throw Rcpp::not_compatible(msg::expecting_string);
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  return std::string(CHAR(STRING_ELT(x, 0)));
}

int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  Rcpp::Shield<SEXP> v(coerce_vector(x, INTSXP));
  return INTEGER(v)[0];
}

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
    res = eval_caught(Rf_install("as.list"), x);
  } catch (Rcpp::eval_error&) {
    throw Rcpp::not_compatible(msg::as_list_failed);
  }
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
  if (!R_has_slot(obj, sym)) throw Rcpp::no_such_slot(name);
  return R_do_slot(obj, sym);
}

[[noreturn]] void invalid(const std::string& what) {
  throw std::invalid_argument("invalid sparse matrix: " + what);
}

// Large arrays are filled once right after allocation: asking for huge pages
// saves most of the page faults of that first touch.
void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t huge = std::size_t(1) << 21;
  if (bytes < 4 * huge) return;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (a + huge - 1) & ~(huge - 1);
  const std::uintptr_t to = (a + bytes) & ~(huge - 1);
  if (to > from)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

std::string show_int(int v) {
  return v == NA_INTEGER ? std::string("NA") : std::to_string(v);
}

}  // namespace

arma::SpMat<double> as_sparse(SEXP x) {
  static_assert(sizeof(arma::uword) == 4, "indices must be 32-bit");
  if (!Rf_isS4(x)) throw Rcpp::not_s4();

  Rcpp::IntegerVector dim(coerce_vector(slot_of(x, "Dim"), INTSXP));
  Rcpp::IntegerVector i(coerce_vector(slot_of(x, "i"), INTSXP));
  Rcpp::IntegerVector p(coerce_vector(slot_of(x, "p"), INTSXP));
  Rcpp::NumericVector v(coerce_vector(slot_of(x, "x"), REALSXP));

  // Every claim of the object is checked against what R holds before
  // anything is allocated in proportion to it.
  if (dim.size() != 2)
    invalid("\"Dim\" must hold 2 values, not " + std::to_string(dim.size()));
  if (dim[0] == NA_INTEGER || dim[1] == NA_INTEGER || dim[0] < 0 || dim[1] < 0)
    invalid("\"Dim\" must be two non-negative numbers, not " +
            show_int(dim[0]) + " x " + show_int(dim[1]));
  const std::uint32_t n_rows = static_cast<std::uint32_t>(dim[0]);
  const std::uint32_t n_cols = static_cast<std::uint32_t>(dim[1]);

  if ((n_rows > 0xFFFFu || n_cols > 0xFFFFu) &&
      double(n_rows) * double(n_cols) > 4294967295.0) {
    print_arma_error(msg::spmat_too_large);
    throw std::logic_error(msg::spmat_too_large);
  }

  const R_xlen_t nnz = v.size();
  if (p.size() != R_xlen_t(n_cols) + 1)
    invalid("\"p\" must hold " + std::to_string(std::uint64_t(n_cols) + 1) +
            " values (columns + 1), not " + std::to_string(p.size()));
  if (p[0] != 0) invalid("\"p\" must start at 0, not " + show_int(p[0]));
  if (i.size() != nnz)
    invalid("\"i\" holds " + std::to_string(i.size()) + " values but \"x\" holds " +
            std::to_string(nnz));
  if (R_xlen_t(p[n_cols]) != nnz)
    invalid("\"p\" ends at " + show_int(p[n_cols]) + " but \"x\" holds " +
            std::to_string(nnz) + " values");

  // With p starting at 0, ending at length(x) and never decreasing, every
  // column's entries lie within the stored values.
  const int* pp = p.begin();
  for (std::uint32_t c = 0; c < n_cols; ++c) {
    if (pp[c + 1] < pp[c])
      invalid("\"p\" decreases at column " + std::to_string(c + 1) + " (" +
              show_int(pp[c + 1]) + " after " + show_int(pp[c]) + ")");
  }

  arma::SpMat<double> m;
  try {
    m.set_size(n_rows, n_cols);
    m.mem_resize(static_cast<arma::uword>(nnz));
  } catch (std::bad_alloc&) {
    print_arma_error(msg::out_of_memory);
    throw;
  }
  m.sync();
  arma::uword* cp = arma::access::rwp(m.col_ptrs);
  arma::uword* ri = arma::access::rwp(m.row_indices);
  double* vals = arma::access::rwp(m.values);
  advise_huge_pages(ri, std::size_t(nnz) * sizeof(arma::uword));
  advise_huge_pages(vals, std::size_t(nnz) * sizeof(double));

  std::copy(pp, pp + n_cols + 1, cp);
  // Row indices are copied and range-checked in one vectorisable pass; a
  // negative index becomes a large unsigned one.
  const int* ii = i.begin();
  std::uint32_t top = 0;
  for (R_xlen_t k = 0; k < nnz; ++k) {
    const std::uint32_t r = static_cast<std::uint32_t>(ii[k]);
    ri[k] = r;
    top = r > top ? r : top;
  }
  if (nnz > 0 && top >= n_rows) {
    R_xlen_t k = 0;
    while (static_cast<std::uint32_t>(ii[k]) < n_rows) ++k;
    const std::uint32_t c = static_cast<std::uint32_t>(
        std::upper_bound(pp, pp + n_cols + 1, int(k)) - pp);
    invalid("row index " + show_int(ii[k]) + " of column " +
            std::to_string(c) +
            (n_rows == 0 ? std::string(" is outside a matrix without rows")
                         : " is outside 0.." + std::to_string(n_rows - 1)));
  }
  if (nnz > 0) std::copy(v.begin(), v.end(), vals);
  return m;
}

}  // namespace velmora
