// The numeric core of Velmora: FTRL-Proximal weights, the per-sample update
// and the sparse product, over plain compressed-sparse-column arrays.
//
// Nothing here knows R. Every formula runs its operations in one fixed order
// so that results are the same to the bit on every build; the package is
// compiled without floating-point contraction (no fused multiply-add), and
// code that includes this header must be too (-ffp-contract=off) to get the
// same bits.
//
// This header is the portable path, built for the baseline of the target:
// on x86-64 it takes two coordinates per instruction with SSE2, which every
// such CPU has, and elsewhere one at a time. The package adds wider paths in
// src/kernels.cpp (AVX2, four lanes, and AVX-512, eight), compiled per
// function with target attributes and chosen per call from what the CPU
// offers; they call the pieces here for the last coordinates of a sample and
// for the product's summing loop, and give the same bits as this path.
#ifndef VELMORA_FTRL_KERNEL_H
#define VELMORA_FTRL_KERNEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_SSE2 1
#endif

namespace velmora {

// The inverse link of each family; any other name predicts 0.0.
enum class Family { gaussian, binomial, poisson, other };

// Exact, case-sensitive match of a family name, tested in this order.
inline Family family_from_name(const std::string& name) {
  if (name == "gaussian") return Family::gaussian;
  if (name == "binomial") return Family::binomial;
  if (name == "poisson") return Family::poisson;
  return Family::other;
}

// PredTransform: the prediction of one score under the family's inverse
// link, the one definition that training and prediction both use.
template <Family F>
inline double PredTransform(double score) {
  switch (F) {
    case Family::gaussian:
      return score;
    case Family::binomial: {
      const double e = std::exp(-score);
      return 1.0 / (e + 1.0);
    }
    case Family::poisson:
      return std::exp(score);
    default:
      return 0.0;
  }
}

// The four hyper-parameters, used as given (no range check).
struct Hyper {
  double alpha, beta, l1, l2;
};

// Closed-form weight of one coordinate from its z and sqrt(n). Returns false
// when the l1 mask is undefined (z or l1 missing or NaN); w is then unset.
inline bool coordinate_weight(const Hyper& h, double z, double sqrt_n,
                              double& w) {
  const double d = ((sqrt_n + h.beta) / h.alpha) + h.l2;
  const double sign = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
  const double q = -1.0 / d;
  const double t = sign * h.l1;
  const double u = z - t;
  const double raw = q * u;
  const double az = std::fabs(z);
  if (std::isnan(h.l1) || std::isnan(az)) return false;
  w = (az <= h.l1) ? 0.0 : raw;
  return true;
}

// Weights of the coordinates given by their z and sqrt(n). Fails when the
// lengths differ or at the first coordinate whose mask is undefined, and
// reads nothing beyond either array.
enum class WeightStatus { ok, size_mismatch, mask_na };

inline WeightStatus Weight_Update(const Hyper& h, const double* z,
                                  std::size_t nz, const double* sqrt_n,
                                  std::size_t nn, double* w) {
  if (nz != nn) return WeightStatus::size_mismatch;
  for (std::size_t i = 0; i < nz; ++i) {
    if (!coordinate_weight(h, z[i], sqrt_n[i], w[i]))
      return WeightStatus::mask_na;
  }
  return WeightStatus::ok;
}

// Working state of one feature, kept together so that one cache line serves
// two features: the accumulators z and n, sqrt(n) (so that each update needs
// one square root), and the weight computed at the feature's latest use.
// z and sqrt(n), read together by the weight computation, share 16 bytes.
struct alignas(32) FeatureState {
  double z, sqrt_n, n, w;
};
// The paired loads read (z, sqrt_n) and (n, w) as 16-byte halves.
static_assert(sizeof(FeatureState) == 32 && alignof(FeatureState) == 32,
              "one feature's state is one aligned 32-byte record");
static_assert(offsetof(FeatureState, sqrt_n) == offsetof(FeatureState, z) + 8 &&
                  offsetof(FeatureState, n) == 16 &&
                  offsetof(FeatureState, w) == offsetof(FeatureState, n) + 8,
              "z beside sqrt_n and n beside w, each pair 16-byte aligned");

// A compressed-sparse-column design matrix: features in rows, samples in
// columns. Indices are 32-bit (each dimension and the number of stored
// entries are below 2^31); sums of them are formed in 64 bits where they
// could overflow.
struct CscView {
  std::uint32_t n_rows, n_cols;
  const std::uint32_t* col_ptrs;  // n_cols + 1 entries
  const std::uint32_t* row_idx;
  const double* values;
};

// Gathered copy of one sample's state, used when a column may store a row
// more than once (every update must then read the state from before the
// sample, and the last write wins).
struct SampleScratch {
  double* z;
  double* sqrt_n;
  double* n;
  double* w;
};

// The accumulator update of one feature whose state before the sample was
// (z, n, sqrt_n) and weight w, from its gradient g.
inline void apply_gradient(const Hyper& h, FeatureState& s, double z, double n,
                           double sqrt_n, double w, double g) {
  const double g2 = g * g;
  const double n_new = n + g2;
  const double sqrt_new = std::sqrt(n_new);
  const double sigma = (sqrt_new - sqrt_n) / h.alpha;
  s.z = (z + g) - sigma * w;
  s.n = n_new;
  s.sqrt_n = sqrt_new;
}

#ifdef VELMORA_SSE2
// Two coordinates per instruction. Every lane runs the scalar formula's
// operations in the same order, and IEEE arithmetic gives the same bits
// whatever the vector width.
struct PairConstants {
  __m128d alpha, beta, l1, l2, zero, one, minus_one, abs_mask;
  bool l1_nan;
  explicit PairConstants(const Hyper& h)
      : alpha(_mm_set1_pd(h.alpha)),
        beta(_mm_set1_pd(h.beta)),
        l1(_mm_set1_pd(h.l1)),
        l2(_mm_set1_pd(h.l2)),
        zero(_mm_setzero_pd()),
        one(_mm_set1_pd(1.0)),
        minus_one(_mm_set1_pd(-1.0)),
        abs_mask(_mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))),
        l1_nan(std::isnan(h.l1)) {}
};

// Weights of features a and b (lanes 0 and 1); false when a mask is undefined.
inline bool pair_weight(const PairConstants& c, const FeatureState& a,
                        const FeatureState& b, __m128d& w) {
  const __m128d za = _mm_load_pd(&a.z);  // (z, sqrt_n) of a
  const __m128d zb = _mm_load_pd(&b.z);
  const __m128d z = _mm_unpacklo_pd(za, zb);
  const __m128d sq = _mm_unpackhi_pd(za, zb);
  const __m128d d = _mm_add_pd(_mm_div_pd(_mm_add_pd(sq, c.beta), c.alpha), c.l2);
  const __m128d q = _mm_div_pd(c.minus_one, d);
  const __m128d sign = _mm_sub_pd(_mm_and_pd(_mm_cmpgt_pd(z, c.zero), c.one),
                                  _mm_and_pd(_mm_cmplt_pd(z, c.zero), c.one));
  const __m128d t = _mm_mul_pd(sign, c.l1);
  const __m128d u = _mm_sub_pd(z, t);
  const __m128d raw = _mm_mul_pd(q, u);
  const __m128d az = _mm_and_pd(z, c.abs_mask);
  if (_mm_movemask_pd(_mm_cmpunord_pd(az, az))) return false;
  w = _mm_andnot_pd(_mm_cmple_pd(az, c.l1), raw);  // masked: +0.0
  return true;
}

// The accumulator update of features a and b from their gradients g.
inline void pair_update(const PairConstants& c, FeatureState& a,
                        FeatureState& b, __m128d g) {
  const __m128d za = _mm_load_pd(&a.z);
  const __m128d zb = _mm_load_pd(&b.z);
  const __m128d na = _mm_load_pd(&a.n);  // (n, w) of a
  const __m128d nb = _mm_load_pd(&b.n);
  const __m128d z = _mm_unpacklo_pd(za, zb);
  const __m128d sq = _mm_unpackhi_pd(za, zb);
  const __m128d n = _mm_unpacklo_pd(na, nb);
  const __m128d w = _mm_unpackhi_pd(na, nb);
  const __m128d g2 = _mm_mul_pd(g, g);
  const __m128d n_new = _mm_add_pd(n, g2);
  const __m128d sq_new = _mm_sqrt_pd(n_new);
  const __m128d sigma = _mm_div_pd(_mm_sub_pd(sq_new, sq), c.alpha);
  const __m128d z_new = _mm_sub_pd(_mm_add_pd(z, g), _mm_mul_pd(sigma, w));
  _mm_store_pd(&a.z, _mm_unpacklo_pd(z_new, sq_new));
  _mm_store_pd(&b.z, _mm_unpackhi_pd(z_new, sq_new));
  _mm_storel_pd(&a.n, n_new);
  _mm_storeh_pd(&b.n, n_new);
}
#endif

// The per-sample FTRL-Proximal update of column t with response y. Writes the
// weights of the sample's features into the state, then updates z and n from
// the gradient. Returns false when the weights fail (a missing value reached
// z); z and n are then unchanged. UniqueRows says that no column stores a row
// twice, so the state can be read again instead of gathered.
template <Family F, bool UniqueRows>
inline bool sample_update(const CscView& x, std::uint32_t t, double y,
                          const Hyper& h, FeatureState* state,
                          SampleScratch* scratch, double& prediction) {
  const std::uint32_t begin = x.col_ptrs[t];
  const std::uint32_t m = x.col_ptrs[t + 1] - begin;
  const std::uint32_t* rows = x.row_idx + begin;
  const double* vals = x.values + begin;

  double score = 0.0;
  if (UniqueRows) {
    for (std::uint32_t k = 0; k < m; ++k) {
      FeatureState& s = state[rows[k]];
      double wk;
      if (!coordinate_weight(h, s.z, s.sqrt_n, wk)) return false;
      // A failure at a later coordinate ends the whole call, so storing the
      // weight now is not observable before the sample completes.
      s.w = wk;
      score = score + vals[k] * wk;
    }
  } else {
    // Gather the sample's state, compute all its weights, then store them.
    for (std::uint32_t k = 0; k < m; ++k) {
      const FeatureState& s = state[rows[k]];
      scratch->z[k] = s.z;
      scratch->n[k] = s.n;
      scratch->sqrt_n[k] = s.sqrt_n;
    }
    if (Weight_Update(h, scratch->z, m, scratch->sqrt_n, m, scratch->w) !=
        WeightStatus::ok)
      return false;
    for (std::uint32_t k = 0; k < m; ++k) {
      score = score + vals[k] * scratch->w[k];
      state[rows[k]].w = scratch->w[k];
    }
  }
  const double p = PredTransform<F>(score);
  prediction = p;

  const double d = p - y;
  for (std::uint32_t k = 0; k < m; ++k) {
    FeatureState& s = state[rows[k]];
    if (UniqueRows)
      apply_gradient(h, s, s.z, s.n, s.sqrt_n, s.w, vals[k] * d);
    else
      apply_gradient(h, s, scratch->z[k], scratch->n[k], scratch->sqrt_n[k],
                     scratch->w[k], vals[k] * d);
  }
  return true;
}

#ifdef VELMORA_SSE2
// The per-sample update above, for columns that store each row at most once,
// two coordinates at a time. The score is still summed in storage order.
template <Family F>
inline bool sample_update_pairs(const CscView& x, std::uint32_t t, double y,
                                const Hyper& h, const PairConstants& c,
                                FeatureState* state, double& prediction) {
  const std::uint32_t begin = x.col_ptrs[t];
  const std::uint32_t m = x.col_ptrs[t + 1] - begin;
  const std::uint32_t* rows = x.row_idx + begin;
  const double* vals = x.values + begin;
  if (c.l1_nan && m > 0) return false;

  double score = 0.0;
  std::uint32_t k = 0;
  for (; k + 1 < m; k += 2) {
    FeatureState& a = state[rows[k]];
    FeatureState& b = state[rows[k + 1]];
    __m128d w;
    if (!pair_weight(c, a, b, w)) return false;
    _mm_storel_pd(&a.w, w);
    _mm_storeh_pd(&b.w, w);
    const __m128d vw = _mm_mul_pd(_mm_loadu_pd(vals + k), w);
    score = score + _mm_cvtsd_f64(vw);
    score = score + _mm_cvtsd_f64(_mm_unpackhi_pd(vw, vw));
  }
  if (k < m) {
    FeatureState& s = state[rows[k]];
    if (!coordinate_weight(h, s.z, s.sqrt_n, s.w)) return false;
    score = score + vals[k] * s.w;
  }
  const double p = PredTransform<F>(score);
  prediction = p;

  const double d = p - y;
  const __m128d dd = _mm_set1_pd(d);
  for (k = 0; k + 1 < m; k += 2)
    pair_update(c, state[rows[k]], state[rows[k + 1]],
                _mm_mul_pd(_mm_loadu_pd(vals + k), dd));
  if (k < m) {
    FeatureState& s = state[rows[k]];
    apply_gradient(h, s, s.z, s.n, s.sqrt_n, s.w, vals[k] * d);
  }
  return true;
}
#endif

// Sweeps columns [begin, end) in order. Stores each sample's prediction in
// predictions[t] when predictions is not null. Returns end, or the column at
// which the weights failed.
template <Family F, bool UniqueRows>
inline std::uint32_t sweep_columns(const CscView& x, std::uint32_t begin,
                                   std::uint32_t end, const double* y,
                                   const Hyper& h, FeatureState* state,
                                   SampleScratch* scratch,
                                   double* predictions) {
#ifdef VELMORA_SSE2
  if (UniqueRows) {
    const PairConstants c(h);
    for (std::uint32_t t = begin; t < end; ++t) {
      double p;
      if (!sample_update_pairs<F>(x, t, y[t], h, c, state, p)) return t;
      if (predictions) predictions[t] = p;
    }
    return end;
  }
#endif
  for (std::uint32_t t = begin; t < end; ++t) {
    double p;
    if (!sample_update<F, UniqueRows>(x, t, y[t], h, state, scratch, p))
      return t;
    if (predictions) predictions[t] = p;
  }
  return end;
}

// Whether the row indices of entries [begin, end) are all below n_rows:
// four per compare where SSE2 is there. Read as signed, valid ones lie in
// [0, n_rows) (n_rows is below 2^31).
inline bool rows_below(const CscView& x, std::uint32_t begin,
                       std::uint32_t end) {
  std::uint32_t k = begin;
  std::uint32_t over = 0;
#ifdef VELMORA_SSE2
  const __m128i last = _mm_set1_epi32(static_cast<int>(x.n_rows) - 1);
  const __m128i zero = _mm_setzero_si128();
  __m128i bad = zero;
  for (; end - k >= 4; k += 4) {
    const __m128i r =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.row_idx + k));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi32(zero, r),
                                         _mm_cmpgt_epi32(r, last)));
  }
  over = static_cast<std::uint32_t>(_mm_movemask_epi8(bad));
#endif
  for (; k < end; ++k) over |= x.row_idx[k] >= x.n_rows;
  return over == 0;
}

// The portable row check of the product.
struct RowsBelow {
  static bool valid(const CscView& x, std::uint32_t begin, std::uint32_t end) {
    return rows_below(x, begin, end);
  }
};

// The stored entries as the product reads them: once, in storage order,
// while its reads of the weights jump about. Their row indices are checked a
// block at a time, a little ahead of the column being summed (one long
// compare loop instead of one per column), and the cache lines of the
// entries beyond are asked for early, each line once and none past the
// stored values: the processor's own prefetch of the two arrays falls behind.
// Rows::valid(x, begin, end) is the row check of entries [begin, end).
template <class Rows>
class EntryWindow {
 public:
  EntryWindow(const CscView& x, std::uint32_t nnz, std::uint32_t first)
      : x_(x), nnz_(nnz), checked_(first), rows_(first), values_(first) {}

  // Makes sure that the row indices of the entries before end (at most nnz)
  // are checked; false when one of the entries checked is out of place.
  bool reach(std::uint32_t end) {
    if (end <= checked_) return true;
    const std::uint32_t upto = nnz_ - end > kBlock ? end + kBlock : nnz_;
    if (!Rows::valid(x_, checked_, upto)) return false;
    checked_ = upto;
    const std::uint32_t want = nnz_ - upto > kAhead ? upto + kAhead : nnz_;
    for (; rows_ < want; rows_ += kRowsPerLine) ask(x_.row_idx + rows_);
    for (; values_ < want; values_ += kValuesPerLine) ask(x_.values + values_);
    return true;
  }

 private:
  // Entries checked at once, and asked for beyond those (measured: a block
  // of 64 and 512 ahead were best, on 20 and on 50 entries per column).
  static constexpr std::uint32_t kBlock = 64;
  static constexpr std::uint32_t kAhead = 512;
  static constexpr std::uint32_t kRowsPerLine = 64 / sizeof(std::uint32_t);
  static constexpr std::uint32_t kValuesPerLine = 64 / sizeof(double);

  static void ask(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 0, 3);
#else
    (void)p;
#endif
  }

  const CscView& x_;
  std::uint32_t nnz_, checked_, rows_, values_;
};

// The score of the entries [r, r_end) (their values from v on), the products
// added one at a time in storage order; indices already checked.
inline double column_score(const double* w, const std::uint32_t* r,
                           const std::uint32_t* r_end, const double* v) {
  double s = 0.0;
  for (; r_end - r >= 4; r += 4, v += 4) {
    s = (w[r[0]] * v[0]) + s;
    s = (w[r[1]] * v[1]) + s;
    s = (w[r[2]] * v[2]) + s;
    s = (w[r[3]] * v[3]) + s;
  }
  for (; r != r_end; ++r, ++v) s = (w[*r] * *v) + s;
  return s;
}

// The scores of all samples: for every stored entry in storage order,
// score[j] = (w[i] * v) + score[j] from 0.0. The matrix is read through a
// checking loop: it returns false, having written some scores, as soon as a
// column pointer decreases or passes the stored values or a row index is not
// below n_rows, and reads nothing out of range. So a matrix whose structure
// has only been checked in O(1) (the first and last column pointers) may be
// given. Every index is checked before its weight is read.
template <class Rows>
inline bool column_scores(const CscView& x, std::uint32_t nnz,
                          const double* w, double* out) {
  const std::uint32_t n_cols = x.n_cols;
  const std::uint32_t* col_ptrs = x.col_ptrs;
  std::uint32_t begin = col_ptrs[0];
  EntryWindow<Rows> entries(x, nnz, begin);
  for (std::uint32_t j = 0; j < n_cols; ++j) {
    const std::uint32_t end = col_ptrs[j + 1];
    if (end < begin || end > nnz || !entries.reach(end)) return false;
    out[j] = column_score(w, x.row_idx + begin, x.row_idx + end,
                          x.values + begin);
    begin = end;
  }
  return true;
}

// The inverse link applied to every score, after the products: the calls of
// the exponential then follow one another.
template <Family F>
inline void apply_link(double* out, std::uint32_t n) {
  if (F == Family::gaussian) return;
  for (std::uint32_t j = 0; j < n; ++j) out[j] = PredTransform<F>(out[j]);
}

// Predictions of all samples: the scores above, then PredTransform of each.
// Returns false as column_scores() does.
template <Family F>
inline bool predict_columns(const CscView& x, std::uint32_t nnz,
                            const double* w, double* out) {
  if (!column_scores<RowsBelow>(x, nnz, w, out)) return false;
  apply_link<F>(out, x.n_cols);
  return true;
}

inline bool predict_columns(const CscView& x, std::uint32_t nnz,
                            const double* w, double* out, Family family) {
  switch (family) {
    case Family::gaussian:
      return predict_columns<Family::gaussian>(x, nnz, w, out);
    case Family::binomial:
      return predict_columns<Family::binomial>(x, nnz, w, out);
    case Family::poisson:
      return predict_columns<Family::poisson>(x, nnz, w, out);
    default:
      return predict_columns<Family::other>(x, nnz, w, out);
  }
}

}  // namespace velmora

#endif
