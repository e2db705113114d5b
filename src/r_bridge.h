// Small adapters between Velmora's C++ code and R: every R API call that can
// raise an R condition goes through one of these, so that an R error or jump
// becomes a C++ exception (Rcpp::LongjumpException) and unwinds the C++ frames
// before R resumes it.
#ifndef VELMORA_R_BRIDGE_H
#define VELMORA_R_BRIDGE_H

#include <Rcpp.h>

#include <string>

namespace velmora {

// Runs f (which must not throw) under R's unwind protection.
SEXP unwind_protected(SEXP (*f)(void*), void* data);

// A new double vector of length n (R's own error for a negative length or an
// allocation failure arrives as a jump); zero-filled when zero is true.
Rcpp::NumericVector new_double_vector(R_xlen_t n, bool zero);

// x itself when it has the given type; otherwise, for a logical, integer,
// double, complex or raw x, R's coercion of x (its warnings included); any
// other type fails with "not compatible with requested type". The data of the
// result are materialised, so later reads allocate nothing.
SEXP coerce_vector(SEXP x, SEXPTYPE type);

// One element of logical, integer, double, complex or raw type, as a double.
double as_single_double(SEXP x);

// Evaluates the call fun(a) or fun(a, b) (fun: a function or its name as a
// symbol) in R's global environment inside tryCatch with handlers for errors
// and interrupts: an R error becomes Rcpp::eval_error with the error's
// message, an interrupt Rcpp::internal::InterruptedException. The value is
// returned unprotected.
SEXP eval_caught(SEXP fun, SEXP a, SEXP b = nullptr);

// The message text that an Rcpp::eval_error was made from.
std::string eval_error_message(const std::exception& e);

// Calls R's message() with text, found from and evaluated in the global
// environment.
void call_message(const char* text);

// Raises an R error with text as from the current call, as a jump.
[[noreturn]] void raise_r_error(const char* text);

// The console report that precedes a size-mismatch failure of prediction:
// "\nerror: " + text + line end, on R's standard output, flushed.
void print_error_report(const std::string& text);

// Writes text to R's standard output and flushes it.
void print_console(const std::string& text);

// A list of n named elements (the values must be protected by the caller).
Rcpp::List make_named_list(const char* const* names, const SEXP* values,
                           int n);

// The call of the innermost R function from which the library was reached
// (R's NULL at top level). Calls R directly: use it only where no C++ object
// owns memory.
SEXP innermost_r_call();

}  // namespace velmora

#endif
