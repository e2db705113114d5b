// Adapters between Velmora's C++ code and R (see r_bridge.h).
#include "r_bridge.h"

#include <algorithm>
#include <string>

#include "messages.h"

namespace velmora {

SEXP unwind_protected(SEXP (*f)(void*), void* data) {
  return Rcpp::unwindProtect(f, data);
}

namespace {

struct AllocArgs {
  R_xlen_t n;
  bool zero;
};

SEXP alloc_double(void* data) {
  const AllocArgs* a = static_cast<const AllocArgs*>(data);
  SEXP v = Rf_allocVector(REALSXP, a->n);
  if (a->zero && a->n > 0) {
    double* p = REAL(v);
    std::fill(p, p + a->n, 0.0);
  }
  return v;
}

struct CoerceArgs {
  SEXP x;
  SEXPTYPE type;
};

SEXP coerce_and_materialise(void* data) {
  const CoerceArgs* a = static_cast<const CoerceArgs*>(data);
  SEXP v = a->x;
  if (TYPEOF(v) != a->type) v = Rf_coerceVector(v, a->type);
  if (Rf_xlength(v) > 0) {
    PROTECT(v);
    // Touching the data materialises a compact (ALTREP) vector here, where an
    // allocation failure can still unwind safely.
    switch (a->type) {
      case REALSXP: (void)REAL(v); break;
      case INTSXP: (void)INTEGER(v); break;
      case LGLSXP: (void)LOGICAL(v); break;
      default: break;
    }
    UNPROTECT(1);
  }
  return v;
}

bool is_coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

struct CallArgs {
  SEXP fun, a, b;
};

// tryCatch(evalq(fun(a, b), .GlobalEnv), error = identity,
//          interrupt = identity), evaluated in the base environment
SEXP eval_trycatch(void* data) {
  const CallArgs* c = static_cast<const CallArgs*>(data);
  SEXP call = PROTECT(c->b ? Rf_lang3(c->fun, c->a, c->b)
                           : Rf_lang2(c->fun, c->a));
  SEXP identity = PROTECT(Rf_findFun(Rf_install("identity"), R_BaseNamespace));
  SEXP evalq = PROTECT(Rf_lang3(Rf_install("evalq"), call, R_GlobalEnv));
  SEXP tc = PROTECT(Rf_lang4(Rf_install("tryCatch"), evalq, identity, identity));
  SET_TAG(CDDR(tc), Rf_install("error"));
  SET_TAG(CDR(CDDR(tc)), Rf_install("interrupt"));
  SEXP res = Rf_eval(tc, R_BaseEnv);
  UNPROTECT(4);
  return res;
}

SEXP condition_message(void* data) {
  SEXP cond = static_cast<SEXP>(data);
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), cond));
  SEXP msg = PROTECT(Rf_eval(call, R_BaseEnv));
  SEXP text = R_NilValue;
  if (TYPEOF(msg) == STRSXP && Rf_xlength(msg) > 0) text = STRING_ELT(msg, 0);
  UNPROTECT(2);
  return text;
}

SEXP message_call(void* data) {
  SEXP text = PROTECT(Rf_mkString(static_cast<const char*>(data)));
  SEXP call = PROTECT(Rf_lang2(Rf_install("message"), text));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

SEXP r_error(void* data) {
  Rf_error("%s", static_cast<const char*>(data));
  return R_NilValue;
}

}  // namespace

Rcpp::NumericVector new_double_vector(R_xlen_t n, bool zero) {
  AllocArgs a{n, zero};
  return Rcpp::NumericVector(unwind_protected(alloc_double, &a));
}

SEXP coerce_vector(SEXP x, SEXPTYPE type) {
  if (TYPEOF(x) != type && !is_coercible(x))
    throw Rcpp::not_compatible(msg::not_compatible);
  CoerceArgs a{x, type};
  return unwind_protected(coerce_and_materialise, &a);
}

double as_single_double(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(msg::expecting_single);
  Rcpp::Shield<SEXP> v(coerce_vector(x, REALSXP));
  return REAL(v)[0];
}

SEXP eval_caught(SEXP fun, SEXP a, SEXP b) {
  CallArgs args{fun, a, b};
  Rcpp::Shield<SEXP> res(unwind_protected(eval_trycatch, &args));
  if (Rf_inherits(res, "condition")) {
    if (Rf_inherits(res, "error")) {
      SEXP text = unwind_protected(condition_message, (SEXP)res);
      throw Rcpp::eval_error(text == R_NilValue ? "" : CHAR(text));
    }
    if (Rf_inherits(res, "interrupt"))
      throw Rcpp::internal::InterruptedException();
  }
  return res;
}

std::string eval_error_message(const std::exception& e) {
  // Rcpp words the message as prefix + text + suffix; recover the text.
  static const std::string probe = Rcpp::eval_error("\x01").what();
  static const std::size_t mark = probe.find('\x01');
  const std::string prefix = probe.substr(0, mark);
  const std::string suffix = probe.substr(mark + 1);
  std::string what = e.what();
  if (what.size() >= prefix.size() + suffix.size() &&
      what.compare(0, prefix.size(), prefix) == 0 &&
      what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
    return what.substr(prefix.size(),
                       what.size() - prefix.size() - suffix.size());
  return what;
}

void call_message(const char* text) {
  unwind_protected(message_call, const_cast<char*>(text));
}

void raise_r_error(const char* text) {
  unwind_protected(r_error, const_cast<char*>(text));
  throw std::logic_error(text);  // not reached: R always jumps
}

namespace {

SEXP print_text(void* data) {
  Rprintf("%s", static_cast<const char*>(data));
  R_FlushConsole();
  return R_NilValue;
}

struct ListArgs {
  const char* const* names;
  const SEXP* values;
  int n;
};

SEXP named_list(void* data) {
  const ListArgs* a = static_cast<const ListArgs*>(data);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, a->n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, a->n));
  for (int i = 0; i < a->n; ++i) {
    SET_VECTOR_ELT(out, i, a->values[i]);
    SET_STRING_ELT(names, i, Rf_mkChar(a->names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

}  // namespace

void print_console(const std::string& text) {
  unwind_protected(print_text, const_cast<char*>(text.c_str()));
}

Rcpp::List make_named_list(const char* const* names, const SEXP* values,
                           int n) {
  ListArgs a{names, values, n};
  return Rcpp::List(unwind_protected(named_list, &a));
}

void print_error_report(const std::string& text) {
  // R's console output runs through the active sink and the front end, which
  // may raise an R error (a connection that fails to write): it is unwind
  // protected like any other R call made while C++ objects are alive.
  print_console("\nerror: " + text + "\n");
}

SEXP innermost_r_call() {
  // sys.calls() sees the calls of the current evaluation only from inside an
  // evaluation in the global environment; the call before that evaluation's
  // own is the innermost R function call.
  // The call holds base's sys.calls itself, not its name: a sys.calls defined
  // in the global environment would otherwise run here, and its value (any
  // R object) be walked as a pairlist.
  SEXP sys_calls = PROTECT(Rf_findFun(Rf_install("sys.calls"), R_BaseNamespace));
  SEXP inner = PROTECT(Rf_lang1(sys_calls));
  SEXP marker = PROTECT(Rf_lang3(Rf_install("evalq"), inner, R_GlobalEnv));
  SEXP calls = PROTECT(Rf_eval(marker, R_BaseEnv));
  SEXP evalq_sym = Rf_install("evalq");
  SEXP prev = R_NilValue;
  for (SEXP cur = calls; TYPEOF(cur) == LISTSXP; cur = CDR(cur)) {
    SEXP c = CAR(cur);
    if (TYPEOF(c) == LANGSXP && CAR(c) == evalq_sym && CDR(c) != R_NilValue &&
        CDDR(c) != R_NilValue && CADDR(c) == R_GlobalEnv &&
        TYPEOF(CADR(c)) == LANGSXP && CAR(CADR(c)) == CAR(inner))
      break;
    prev = c;
  }
  UNPROTECT(4);
  return prev;
}

}  // namespace velmora
