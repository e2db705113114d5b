// The FTRL-Proximal model over sparse matrices (see model.h). The arithmetic
// lives in ftrl_kernel.h and, for the vector paths chosen per call, in
// kernels.cpp; this file holds the calls' working state, their R results,
// the progress bar, interrupts and the evaluation callback.
#include "model.h"

#include <progress.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <velmora/ftrl_kernel.h>
#include "kernels.h"
#include "messages.h"

using velmora::CscView;
using velmora::Family;
using velmora::FeatureState;
using velmora::Hyper;
using velmora::Kernel;
using velmora::SweepFn;
namespace msg = velmora::msg;

namespace {

// The first element named key, as one double.
double param(const Rcpp::List& params, const char* key) {
  SEXP names = Rf_getAttrib(params, R_NamesSymbol);
  if (names == R_NilValue)
    throw Rcpp::index_out_of_bounds(msg::index_out_of_bounds);
  const R_xlen_t n = Rf_xlength(params);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), key) == 0)
      return velmora::as_single_double(VECTOR_ELT(params, i));
  }
  throw Rcpp::index_out_of_bounds(msg::index_out_of_bounds);
}

Hyper read_params(const Rcpp::List& params) {
  Hyper h;
  h.alpha = param(params, "alpha");
  h.beta = param(params, "beta");
  h.l1 = param(params, "l1");
  h.l2 = param(params, "l2");
  return h;
}

// A pass reads one column per response: more responses than columns would
// read past the matrix.
void check_responses(const Rcpp::NumericVector& y, const CscView& x) {
  if (y.size() > R_xlen_t(x.n_cols))
    throw std::invalid_argument("y has " + std::to_string(y.size()) +
                                " values but x has " +
                                std::to_string(x.n_cols) + " columns");
}

// True when every column stores its rows in strictly increasing order (so
// no row twice). Counted over the whole array in one vectorisable pass, then
// corrected for the pairs that straddle two columns.
bool rows_unique_per_column(const CscView& x) {
  const std::uint32_t nnz = x.col_ptrs[x.n_cols];
  std::size_t out_of_order = 0;
  for (std::uint32_t k = 1; k < nnz; ++k)
    out_of_order += x.row_idx[k] <= x.row_idx[k - 1];
  for (std::uint32_t c = 0; c < x.n_cols; ++c) {
    const std::uint32_t k = x.col_ptrs[c];
    if (k > 0 && k < x.col_ptrs[c + 1])
      out_of_order -= x.row_idx[k] <= x.row_idx[k - 1];
  }
  return out_of_order == 0;
}

template <Family F>
SweepFn sweep_for(bool unique) {
  return unique ? &velmora::sweep_columns<F, true>
                : &velmora::sweep_columns<F, false>;
}

SweepFn choose_sweep(Family f, bool unique, Kernel kernel) {
  // The vector paths serve columns that store each row at most once.
  if (unique && kernel != Kernel::scalar)
    return velmora::vector_sweep(kernel, f);
  switch (f) {
    case Family::gaussian: return sweep_for<Family::gaussian>(unique);
    case Family::binomial: return sweep_for<Family::binomial>(unique);
    case Family::poisson: return sweep_for<Family::poisson>(unique);
    default: return sweep_for<Family::other>(unique);
  }
}

// The state of every feature, zero-filled. The zeros come from calloc, so
// the pages of features that no sample uses are never touched: a matrix
// with many declared features and few entries costs what its entries cost.
class StateArray {
 public:
  explicit StateArray(std::size_t n) {
    // One record more than asked for, to align the first to 32 bytes.
    raw_ = std::calloc(n + 1, sizeof(FeatureState));
    if (raw_ == nullptr) throw std::bad_alloc();
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(raw_);
    const std::uintptr_t align = alignof(FeatureState);
    data_ = reinterpret_cast<FeatureState*>((a + align - 1) & ~(align - 1));
  }
  ~StateArray() { std::free(raw_); }
  StateArray(const StateArray&) = delete;
  StateArray& operator=(const StateArray&) = delete;

  FeatureState* data() { return data_; }
  const FeatureState* data() const { return data_; }

 private:
  void* raw_;
  FeatureState* data_;
};

// The working state of one training call: the accumulators and weights of
// every feature, created zero-filled, and the sweep chosen for the family.
// It holds pointers into its own scratch buffer, so it is not copied.
class Learner {
 public:
  Learner(const CscView& x, const Hyper& hyper, Family family, Kernel kernel)
      : x_(x), h_(hyper), state_(x.n_rows) {
    const bool unique = rows_unique_per_column(x_);
    const bool vector = unique && kernel != Kernel::scalar;
    std::uint32_t widest = 0;
    if (!unique || vector) {
      for (std::uint32_t c = 0; c < x_.n_cols; ++c)
        widest = std::max(widest, x_.col_ptrs[c + 1] - x_.col_ptrs[c]);
    }
    // A gathered copy of a sample's state, or on a vector path room for the
    // sample's weights only.
    const std::size_t arrays = !unique ? 4 : (vector ? 1 : 0);
    scratch_mem_.assign(arrays * std::size_t(widest), 0.0);
    double* s = scratch_mem_.data();
    if (unique)
      scratch_ = velmora::SampleScratch{nullptr, nullptr, nullptr, s};
    else
      scratch_ = velmora::SampleScratch{s, s + widest, s + 2 * widest,
                                        s + 3 * widest};
    sweep_ = choose_sweep(family, unique, kernel);
  }
  Learner(const Learner&) = delete;
  Learner& operator=(const Learner&) = delete;

  // Sweeps samples [begin, end); fails as the weight computation does when a
  // missing value has reached an accumulator.
  void run(std::uint32_t begin, std::uint32_t end, const double* y,
           double* predictions) {
    if (sweep_(x_, begin, end, y, h_, state_.data(), &scratch_, predictions) !=
        end)
      Rcpp::stop(msg::mask_na);
  }

  // Writes the current weights into w, which holds 0.0 for every feature that
  // has no stored entry. With fewer entries than features only the features
  // that have entries are visited.
  void copy_weights(double* w) const {
    const FeatureState* s = state_.data();
    const std::uint32_t nnz = x_.col_ptrs[x_.n_cols];
    if (nnz < x_.n_rows) {
      for (std::uint32_t k = 0; k < nnz; ++k) {
        const std::uint32_t r = x_.row_idx[k];
        w[r] = s[r].w;
      }
    } else {
      for (std::uint32_t f = 0; f < x_.n_rows; ++f) w[f] = s[f].w;
    }
  }

 private:
  CscView x_;
  Hyper h_;
  StateArray state_;
  std::vector<double> scratch_mem_;
  velmora::SampleScratch scratch_;
  SweepFn sweep_;
};

// The progress monitor is one instance for the whole process: refuse a
// second one instead of letting it replace the running one.
bool monitor_active = false;

struct MonitorGuard {
  MonitorGuard() {
    if (monitor_active) velmora::raise_r_error(msg::monitor_exists);
    monitor_active = true;
  }
  ~MonitorGuard() { monitor_active = false; }
  MonitorGuard(const MonitorGuard&) = delete;
  MonitorGuard& operator=(const MonitorGuard&) = delete;
};

// Progress is reported in blocks of samples: the bar shows the same ticks,
// without a call per sample.
constexpr std::uint32_t kProgressBlock = 4096;

// One prediction per column of x. A matrix converted without its entry-by-
// entry checks is checked by the product itself; on the first pointer or
// index out of place, or before reporting a size mismatch, the full check
// runs and reports what the conversion would have.
Rcpp::NumericVector predict_impl(velmora::SparseMatrix& x,
                                 const Rcpp::NumericVector& w,
                                 const std::string& family, Kernel kernel) {
  if (w.size() != R_xlen_t(x.n_rows())) {
    x.verify();
    const std::string text = std::string(msg::matmul) + msg::incompatible_dims +
                             "1x" + std::to_string(w.size()) + " and " +
                             std::to_string(x.n_rows()) + "x" +
                             std::to_string(x.n_cols());
    velmora::print_error_report(text);
    throw std::logic_error(text);
  }
  const Family f = velmora::family_from_name(family);
  Rcpp::NumericVector out = velmora::new_double_vector(x.n_cols(), false);
  const bool done =
      kernel == Kernel::scalar
          ? velmora::predict_columns(x.view(), x.nnz(), w.begin(), out.begin(),
                                     f)
          : velmora::vector_predict(kernel, x.view(), x.nnz(), w.begin(),
                                    out.begin(), f);
  if (!done) {
    x.verify();
    throw std::logic_error("invalid sparse matrix");  // not reached
  }
  return out;
}

}  // namespace

Rcpp::NumericVector Orvik_predict_spMatrix(velmora::SparseMatrix x,
                                           Rcpp::NumericVector w,
                                           std::string family) {
  const Kernel kernel = velmora::kernel_for_call();
  return predict_impl(x, w, family, kernel);
}

Rcpp::NumericVector Orvik_train_spMatrix(velmora::SparseMatrix x_in,
                                         Rcpp::NumericVector y,
                                         std::string family,
                                         Rcpp::List params, int epoch,
                                         bool verbose) {
  const CscView x = x_in.view();
  const Hyper h = read_params(params);
  check_responses(y, x);
  const Kernel kernel = velmora::kernel_for_call();
  Rcpp::NumericVector w = velmora::new_double_vector(x.n_rows, true);
  Learner learner(x, h, velmora::family_from_name(family), kernel);
  if (verbose) velmora::call_message(msg::start_message);

  const std::uint32_t n_samples = static_cast<std::uint32_t>(y.size());
  const std::uint64_t passes = epoch > 0 ? std::uint64_t(epoch) : 0;
  std::uint64_t total = std::uint64_t(x.n_cols) * passes;
  // The monitor counts in unsigned long; scale very large totals to fit.
  std::uint64_t unit = 1;
  while (total / unit > ULONG_MAX) unit *= 2;
  total /= unit;
  if (total == 0) total = 1;

  {
    MonitorGuard guard;
    Progress progress(static_cast<unsigned long>(total), verbose);
    std::uint64_t done = 0;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
      if (Progress::check_abort()) break;
      if (!verbose) {
        learner.run(0, n_samples, y.begin(), nullptr);
        continue;
      }
      for (std::uint32_t t = 0; t < n_samples;) {
        const std::uint32_t end =
            n_samples - t > kProgressBlock ? t + kProgressBlock : n_samples;
        learner.run(t, end, y.begin(), nullptr);
        const std::uint64_t before = done / unit;
        done += end - t;
        progress.increment(static_cast<unsigned long>(done / unit - before));
        t = end;
      }
    }
  }
  learner.copy_weights(w.begin());
  return w;
}

Rcpp::List Orvik_validate_spMatrix(velmora::SparseMatrix x_in,
                                   Rcpp::NumericVector y, std::string family,
                                   Rcpp::List params, int epoch,
                                   velmora::SparseMatrix val_x_in,
                                   Rcpp::NumericVector val_y,
                                   Rcpp::Function eval, bool verbose) {
  const CscView x = x_in.view();
  const Hyper h = read_params(params);
  const Kernel kernel = velmora::kernel_for_call();
  Rcpp::NumericVector w = velmora::new_double_vector(x.n_rows, true);
  Learner learner(x, h, velmora::family_from_name(family), kernel);
  Rcpp::NumericVector predictions = velmora::new_double_vector(x.n_cols, true);
  Rcpp::NumericVector eval_train = velmora::new_double_vector(epoch, true);
  Rcpp::NumericVector eval_val = velmora::new_double_vector(epoch, true);
  check_responses(y, x);

  const std::uint32_t n_samples = static_cast<std::uint32_t>(y.size());
  for (int i = 0; i < epoch; ++i) {
    // eval receives the prediction vector itself and may keep it: each pass
    // after the first writes into a new one, so what it kept stays as it was.
    if (i > 0) predictions = velmora::new_double_vector(x.n_cols, true);
    learner.run(0, n_samples, y.begin(), predictions.begin());
    Rcpp::Shield<SEXP> train_value(velmora::eval_caught(eval, predictions, y));
    eval_train[i] = velmora::as_single_double(train_value);

    learner.copy_weights(w.begin());
    Rcpp::NumericVector val_pred = predict_impl(val_x_in, w, family, kernel);
    Rcpp::Shield<SEXP> val_value(velmora::eval_caught(eval, val_pred, val_y));
    eval_val[i] = velmora::as_single_double(val_value);

    if (verbose) {
      // The stream's default format: at most six significant digits.
      std::ostringstream line;
      line << "[" << (i + 1) << "]"
           << " \t train: " << eval_train[i]
           << " \t validation: " << eval_val[i] << "\n";
      velmora::print_console(line.str());
    }
  }
  learner.copy_weights(w.begin());
  static const char* const names[] = {"weight", "eval_train", "eval_val"};
  const SEXP values[] = {w, eval_train, eval_val};
  return velmora::make_named_list(names, values, 3);
}
