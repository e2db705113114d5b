// The three routines that R calls through .Call. Each runs one frame: enter
// Rcpp's random-number scope, convert the arguments from the last to the
// first, call the model, release everything, leave the scope, and only then
// hand the result or the failure to R.
#include <R_ext/Visibility.h>

#include <string>
#include <typeinfo>

#include "convert.h"
#include "messages.h"
#include "model.h"

namespace {

// How a call ended, recorded while C++ objects still exist and acted on
// after they are gone.
struct Outcome {
  enum Kind { ok, error, interrupt, jump, unknown } kind = ok;
  std::string cls;
  std::string message;
  SEXP token = R_NilValue;
};

// The message R shows for a failure: the libraries' exception types whose
// texts they fix themselves are reported with the system's own texts.
std::string message_of(const std::exception& e) {
  if (dynamic_cast<const Rcpp::not_s4*>(&e)) return velmora::msg::not_s4;
  if (dynamic_cast<const Rcpp::no_such_slot*>(&e))
    return velmora::msg::no_such_slot;
  if (dynamic_cast<const Rcpp::eval_error*>(&e))
    return velmora::eval_error_message(e);
  return e.what();
}

void record(Outcome& out, const std::exception& e) {
  out.kind = Outcome::error;
  out.cls = ::demangle(typeid(e).name());
  out.message = message_of(e);
}

// Frees the heap storage of the recorded texts.
void release_texts(Outcome& out) {
  std::string().swap(out.cls);
  std::string().swap(out.message);
}

// c(<type>, <message>) as an R character vector.
SEXP make_texts(void* data) {
  const Outcome* out = static_cast<const Outcome*>(data);
  SEXP v = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(v, 0, Rf_mkCharLenCE(out->cls.data(), int(out->cls.size()),
                                      CE_UTF8));
  SET_STRING_ELT(v, 1, Rf_mkCharLenCE(out->message.data(),
                                      int(out->message.size()), CE_UTF8));
  UNPROTECT(1);
  return v;
}

void release_texts_on_jump(void* data, Rboolean jump) {
  if (jump) release_texts(*static_cast<Outcome*>(data));
}

// The R condition of a failure: list(message, call, cppstack) with class
// c(<type>, "C++Error", "error", "condition").
SEXP make_condition(Outcome& out) {
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP texts = PROTECT(R_UnwindProtect(make_texts, &out, release_texts_on_jump,
                                       &out, token));
  release_texts(out);

  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(cond, 0, Rf_ScalarString(STRING_ELT(texts, 1)));
  SET_VECTOR_ELT(cond, 1, velmora::innermost_r_call());
  SET_VECTOR_ELT(cond, 2, ::rcpp_get_stack_trace());
  ::rcpp_set_stack_trace(R_NilValue);

  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(cond, R_NamesSymbol, names);

  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, STRING_ELT(texts, 0));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, classes);
  UNPROTECT(5);
  return cond;
}

// "c++ exception (unknown reason)" of class "try-error", with a simpleError
// as its "condition" attribute.
SEXP make_try_error() {
  SEXP text = PROTECT(Rf_mkString(velmora::msg::unknown_exception));
  SEXP call = PROTECT(Rf_lang2(Rf_install("simpleError"), text));
  SEXP cond = PROTECT(Rf_eval(call, R_GlobalEnv));
  SEXP err = PROTECT(Rf_mkString(velmora::msg::unknown_exception));
  Rf_setAttrib(err, R_ClassSymbol, Rf_mkString("try-error"));
  Rf_setAttrib(err, Rf_install("condition"), cond);
  UNPROTECT(4);
  return err;
}

SEXP leave_rng_scope(void*) {
  Rcpp::internal::exitRNGScope();
  return R_NilValue;
}

[[noreturn]] void stop_with(SEXP cond) {
  PROTECT(cond);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_GlobalEnv);
  // R's stop() never returns; one defined in the global environment may. The
  // failure is then raised as a plain R error with the condition's message
  // and call (cond stays protected until R jumps).
  SEXP text = R_NilValue;
  SEXP where = R_NilValue;
  if (TYPEOF(cond) == VECSXP && Rf_xlength(cond) >= 2) {
    text = VECTOR_ELT(cond, 0);
    where = VECTOR_ELT(cond, 1);
  } else {
    text = cond;  // the "try-error" string
  }
  if (TYPEOF(where) != LANGSXP) where = R_NilValue;
  Rf_errorcall(where, "%s",
               TYPEOF(text) == STRSXP && Rf_xlength(text) > 0
                   ? CHAR(STRING_ELT(text, 0))
                   : velmora::msg::unknown_exception);
}

// Runs body (which converts the arguments and calls the model) inside the
// frame and returns its result to R, or reports its failure.
template <typename Body>
SEXP run_frame(Body body) {
  SEXP result = R_NilValue;
  PROTECT_INDEX ipx;
  PROTECT_WITH_INDEX(result, &ipx);
  Rcpp::internal::enterRNGScope();
  Outcome out;
  try {
    Rcpp::RObject value = body();
    REPROTECT(result = value, ipx);
  } catch (Rcpp::LongjumpException& e) {
    out.kind = Outcome::jump;
    out.token = e.token;
  } catch (Rcpp::internal::InterruptedException&) {
    out.kind = Outcome::interrupt;
  } catch (Rcpp::exception& e) {
    record(out, e);
    // The stack trace recorded when the exception was made becomes the
    // condition's "cppstack".
    try {
      Rcpp::unwindProtect([&]() -> SEXP {
        e.copy_stack_trace_to_r();
        return R_NilValue;
      });
    } catch (Rcpp::LongjumpException& j) {
      out.kind = Outcome::jump;
      out.token = j.token;
    }
  } catch (std::exception& e) {
    record(out, e);
  } catch (...) {
    out.kind = Outcome::unknown;
  }
  // Only an error needs its texts; a jump that replaced an error (while the
  // stack trace was copied) must not leave them behind.
  if (out.kind != Outcome::error) release_texts(out);

  // Leaving the scope writes .Random.seed into the global environment, which
  // can raise an R error (a locked binding, an exhausted heap). It runs under
  // unwind protection so that such an error becomes the call's outcome instead
  // of jumping over the texts held above.
  try {
    Rcpp::unwindProtect(leave_rng_scope, nullptr);
  } catch (Rcpp::LongjumpException& j) {
    release_texts(out);
    // The new jump supersedes the recorded one, whose token is let go.
    if (out.kind == Outcome::jump) R_ReleaseObject(out.token);
    out.kind = Outcome::jump;
    out.token = j.token;
  }

  switch (out.kind) {
    case Outcome::ok:
      UNPROTECT(1);
      return result;
    case Outcome::jump:
      Rcpp::internal::resumeJump(out.token);
      break;
    case Outcome::interrupt:
      Rf_onintr();
      break;
    case Outcome::error:
      stop_with(make_condition(out));
    case Outcome::unknown:
      stop_with(make_try_error());
  }
  UNPROTECT(1);
  return R_NilValue;
}

}  // namespace

extern "C" {

attribute_visible SEXP Velmora_Orvik_predict_spMatrix(SEXP x, SEXP w,
                                                      SEXP family) {
  return run_frame([&]() -> Rcpp::RObject {
    std::string family_ = velmora::as_family(family);
    Rcpp::NumericVector w_ = velmora::as_numeric(w);
    // The product checks every entry as it reads it: one pass, not two.
    velmora::SparseMatrix x_ =
        velmora::as_sparse(x, velmora::Structure::deferred);
    return Orvik_predict_spMatrix(std::move(x_), w_, std::move(family_));
  });
}

attribute_visible SEXP Velmora_Orvik_train_spMatrix(SEXP x, SEXP y,
                                                    SEXP family, SEXP params,
                                                    SEXP epoch, SEXP verbose) {
  return run_frame([&]() -> Rcpp::RObject {
    bool verbose_ = velmora::as_flag(verbose);
    int epoch_ = velmora::as_int(epoch);
    Rcpp::List params_ = velmora::as_params(params);
    std::string family_ = velmora::as_family(family);
    Rcpp::NumericVector y_ = velmora::as_numeric(y);
    velmora::SparseMatrix x_ = velmora::as_sparse(x);
    return Orvik_train_spMatrix(std::move(x_), y_, std::move(family_),
                                params_, epoch_, verbose_);
  });
}

attribute_visible SEXP Velmora_Orvik_validate_spMatrix(
    SEXP x, SEXP y, SEXP family, SEXP params, SEXP epoch, SEXP val_x,
    SEXP val_y, SEXP eval, SEXP verbose) {
  return run_frame([&]() -> Rcpp::RObject {
    bool verbose_ = velmora::as_flag(verbose);
    Rcpp::Function eval_ = velmora::as_function(eval);
    Rcpp::NumericVector val_y_ = velmora::as_numeric(val_y);
    velmora::SparseMatrix val_x_ = velmora::as_sparse(val_x);
    int epoch_ = velmora::as_int(epoch);
    Rcpp::List params_ = velmora::as_params(params);
    std::string family_ = velmora::as_family(family);
    Rcpp::NumericVector y_ = velmora::as_numeric(y);
    velmora::SparseMatrix x_ = velmora::as_sparse(x);
    return Orvik_validate_spMatrix(std::move(x_), y_, std::move(family_),
                                   params_, epoch_, std::move(val_x_), val_y_,
                                   eval_, verbose_);
  });
}

}  // extern "C"
