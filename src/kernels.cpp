// The vector paths of the per-sample update and of the sparse product (see
// kernels.h). The package is compiled for the baseline of its target, so the
// wider instructions are enabled per function with target attributes and
// reached only after the CPU has been asked whether it has them.
//
// Each lane runs the scalar formula's operations in the same order, with
// separate multiplies and adds (no fused multiply-add: the package is compiled
// with -ffp-contract=off); IEEE division and square root are correctly
// rounded in every lane, so the bits are those of the scalar path. Sums over a
// sample's features stay serial, in storage order. Within one sample the
// features are distinct (the vector sweeps serve only such matrices), and a
// sample's updates are stored before the next sample reads the state.
#include "kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "messages.h"

#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__)) && defined(VELMORA_SSE2)
#define VELMORA_X86_VECTOR 1
#include <immintrin.h>
#endif

namespace velmora {

namespace {

#ifdef VELMORA_X86_VECTOR

#define VELMORA_AVX2 __attribute__((target("avx2")))
#define VELMORA_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))
// Every call in the function inlined (so the callees get its target).
#define VELMORA_FLATTEN __attribute__((flatten))

bool cpu_has(Kernel k) {
  // Asked once; the answers do not change while the process runs.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return avx2 && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
  }();
  switch (k) {
    case Kernel::avx2:
      return avx2;
    case Kernel::avx512:
      return avx512;
    default:
      return true;
  }
}

// ---- four lanes -------------------------------------------------------------

struct QuadConstants {
  __m256d alpha, beta, l1, l2, zero, one, minus_one, abs_mask;
  bool l1_nan;
  VELMORA_AVX2 explicit QuadConstants(const Hyper& h)
      : alpha(_mm256_set1_pd(h.alpha)),
        beta(_mm256_set1_pd(h.beta)),
        l1(_mm256_set1_pd(h.l1)),
        l2(_mm256_set1_pd(h.l2)),
        zero(_mm256_setzero_pd()),
        one(_mm256_set1_pd(1.0)),
        minus_one(_mm256_set1_pd(-1.0)),
        abs_mask(_mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))),
        l1_nan(std::isnan(h.l1)) {}
};

// (z, sqrt_n) of features a and c in one register, as (a.z, a.s, c.z, c.s).
VELMORA_AVX2 inline __m256d load_zs(const FeatureState& a,
                                    const FeatureState& c) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(&a.z)),
                              _mm_load_pd(&c.z), 1);
}

// The closed-form weights of z and sqrt_n, four lanes; false when a mask is
// undefined.
VELMORA_AVX2 inline bool quad_weight_of(const QuadConstants& c, __m256d z,
                                        __m256d sq, __m256d& w) {
  const __m256d d =
      _mm256_add_pd(_mm256_div_pd(_mm256_add_pd(sq, c.beta), c.alpha), c.l2);
  const __m256d q = _mm256_div_pd(c.minus_one, d);
  const __m256d sign =
      _mm256_sub_pd(_mm256_and_pd(_mm256_cmp_pd(z, c.zero, _CMP_GT_OQ), c.one),
                    _mm256_and_pd(_mm256_cmp_pd(z, c.zero, _CMP_LT_OQ), c.one));
  const __m256d t = _mm256_mul_pd(sign, c.l1);
  const __m256d u = _mm256_sub_pd(z, t);
  const __m256d raw = _mm256_mul_pd(q, u);
  const __m256d az = _mm256_and_pd(z, c.abs_mask);
  if (_mm256_movemask_pd(_mm256_cmp_pd(az, az, _CMP_UNORD_Q))) return false;
  w = _mm256_andnot_pd(_mm256_cmp_pd(az, c.l1, _CMP_LE_OQ), raw);  // +0.0
  return true;
}

// Weights of the features of rows[0..3], in that order.
VELMORA_AVX2 inline bool quad_weight(const QuadConstants& c,
                                     const FeatureState* state,
                                     const std::uint32_t* rows, __m256d& w) {
  const __m256d ac = load_zs(state[rows[0]], state[rows[2]]);
  const __m256d bd = load_zs(state[rows[1]], state[rows[3]]);
  return quad_weight_of(c, _mm256_unpacklo_pd(ac, bd),
                        _mm256_unpackhi_pd(ac, bd), w);
}

// score + v_0 w_0 + v_1 w_1 + ..., one addition at a time, in lane order.
VELMORA_AVX2 inline double add_lanes(double score, __m256d vw) {
  const __m128d lo = _mm256_castpd256_pd128(vw);
  const __m128d hi = _mm256_extractf128_pd(vw, 1);
  score = score + _mm_cvtsd_f64(lo);
  score = score + _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
  score = score + _mm_cvtsd_f64(hi);
  score = score + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
  return score;
}

// The state (z, sqrt_n, n) of the features of rows[0..3], as four lanes each.
struct QuadState {
  __m256d z, sq, n;
};

VELMORA_AVX2 inline QuadState load_quad(const FeatureState* state,
                                        const std::uint32_t* rows) {
  const __m256d ra = _mm256_load_pd(&state[rows[0]].z);  // (z, sqrt_n, n, w)
  const __m256d rb = _mm256_load_pd(&state[rows[1]].z);
  const __m256d rc = _mm256_load_pd(&state[rows[2]].z);
  const __m256d rd = _mm256_load_pd(&state[rows[3]].z);
  const __m256d t0 = _mm256_unpacklo_pd(ra, rb);  // (a.z, b.z, a.n, b.n)
  const __m256d t1 = _mm256_unpackhi_pd(ra, rb);  // (a.s, b.s, a.w, b.w)
  const __m256d t2 = _mm256_unpacklo_pd(rc, rd);
  const __m256d t3 = _mm256_unpackhi_pd(rc, rd);
  return QuadState{_mm256_permute2f128_pd(t0, t2, 0x20),
                   _mm256_permute2f128_pd(t1, t3, 0x20),
                   _mm256_permute2f128_pd(t0, t2, 0x31)};
}

// Writes each feature's whole record (z, sqrt_n, n, w) at once.
VELMORA_AVX2 inline void store_quad(FeatureState* state,
                                    const std::uint32_t* rows, __m256d z,
                                    __m256d sq, __m256d n, __m256d w) {
  const __m256d u0 = _mm256_unpacklo_pd(z, sq);  // (a.z, a.s, c.z, c.s)
  const __m256d u1 = _mm256_unpackhi_pd(z, sq);  // (b.z, b.s, d.z, d.s)
  const __m256d u2 = _mm256_unpacklo_pd(n, w);   // (a.n, a.w, c.n, c.w)
  const __m256d u3 = _mm256_unpackhi_pd(n, w);
  _mm256_store_pd(&state[rows[0]].z, _mm256_permute2f128_pd(u0, u2, 0x20));
  _mm256_store_pd(&state[rows[2]].z, _mm256_permute2f128_pd(u0, u2, 0x31));
  _mm256_store_pd(&state[rows[1]].z, _mm256_permute2f128_pd(u1, u3, 0x20));
  _mm256_store_pd(&state[rows[3]].z, _mm256_permute2f128_pd(u1, u3, 0x31));
}

// The accumulator update of the features of rows[0..3] from their gradients
// g and weights w.
VELMORA_AVX2 inline void quad_update(const QuadConstants& c,
                                     FeatureState* state,
                                     const std::uint32_t* rows, __m256d g,
                                     __m256d w) {
  const QuadState s = load_quad(state, rows);
  const __m256d g2 = _mm256_mul_pd(g, g);
  const __m256d n_new = _mm256_add_pd(s.n, g2);
  const __m256d sq_new = _mm256_sqrt_pd(n_new);
  const __m256d sigma = _mm256_div_pd(_mm256_sub_pd(sq_new, s.sq), c.alpha);
  const __m256d z_new =
      _mm256_sub_pd(_mm256_add_pd(s.z, g), _mm256_mul_pd(sigma, w));
  store_quad(state, rows, z_new, sq_new, n_new, w);
}

// The last fewer-than-four features of a sample, two lanes and one, as the
// portable path does them: weights into the records, score in order.
inline bool tail_weights(const Hyper& h, const PairConstants& pc,
                         FeatureState* state, const std::uint32_t* rows,
                         const double* vals, std::uint32_t k, std::uint32_t m,
                         double& score) {
  for (; k + 1 < m; k += 2) {
    FeatureState& a = state[rows[k]];
    FeatureState& b = state[rows[k + 1]];
    __m128d w;
    if (!pair_weight(pc, a, b, w)) return false;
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
  return true;
}

inline void tail_updates(const Hyper& h, const PairConstants& pc,
                         FeatureState* state, const std::uint32_t* rows,
                         const double* vals, std::uint32_t k, std::uint32_t m,
                         double d) {
  const __m128d dd = _mm_set1_pd(d);
  for (; k + 1 < m; k += 2)
    pair_update(pc, state[rows[k]], state[rows[k + 1]],
                _mm_mul_pd(_mm_loadu_pd(vals + k), dd));
  if (k < m) {
    FeatureState& s = state[rows[k]];
    apply_gradient(h, s, s.z, s.n, s.sqrt_n, s.w, vals[k] * d);
  }
}

// The per-sample update of column t, four features at a time. The weights of
// the sample's first features wait in wbuf for the update.
template <Family F>
VELMORA_AVX2 inline bool sample_update_quads(const CscView& x, std::uint32_t t,
                                             double y, const Hyper& h,
                                             const QuadConstants& c,
                                             const PairConstants& pc,
                                             FeatureState* state, double* wbuf,
                                             double& prediction) {
  const std::uint32_t begin = x.col_ptrs[t];
  const std::uint32_t m = x.col_ptrs[t + 1] - begin;
  const std::uint32_t* rows = x.row_idx + begin;
  const double* vals = x.values + begin;
  if (c.l1_nan && m > 0) return false;

  double score = 0.0;
  std::uint32_t k = 0;
  for (; k + 4 <= m; k += 4) {
    __m256d w;
    if (!quad_weight(c, state, rows + k, w)) return false;
    _mm256_storeu_pd(wbuf + k, w);
    score = add_lanes(score, _mm256_mul_pd(_mm256_loadu_pd(vals + k), w));
  }
  const std::uint32_t quads = k;
  if (!tail_weights(h, pc, state, rows, vals, k, m, score)) return false;
  const double p = PredTransform<F>(score);
  prediction = p;

  const double d = p - y;
  const __m256d dd = _mm256_set1_pd(d);
  for (k = 0; k < quads; k += 4)
    quad_update(c, state, rows + k,
                _mm256_mul_pd(_mm256_loadu_pd(vals + k), dd),
                _mm256_loadu_pd(wbuf + k));
  tail_updates(h, pc, state, rows, vals, quads, m, d);
  return true;
}

template <Family F>
VELMORA_AVX2 std::uint32_t sweep_avx2(const CscView& x, std::uint32_t begin,
                                      std::uint32_t end, const double* y,
                                      const Hyper& h, FeatureState* state,
                                      SampleScratch* scratch,
                                      double* predictions) {
  const QuadConstants c(h);
  const PairConstants pc(h);
  for (std::uint32_t t = begin; t < end; ++t) {
    double p;
    if (!sample_update_quads<F>(x, t, y[t], h, c, pc, state, scratch->w, p))
      return t;
    if (predictions) predictions[t] = p;
  }
  return end;
}

// ---- eight lanes ------------------------------------------------------------

struct OctConstants {
  __m512d alpha, beta, l1, l2, one, minus_one;
  VELMORA_AVX512 explicit OctConstants(const Hyper& h)
      : alpha(_mm512_set1_pd(h.alpha)),
        beta(_mm512_set1_pd(h.beta)),
        l1(_mm512_set1_pd(h.l1)),
        l2(_mm512_set1_pd(h.l2)),
        one(_mm512_set1_pd(1.0)),
        minus_one(_mm512_set1_pd(-1.0)) {}
};

// Eight lanes from two groups of four.
VELMORA_AVX512 inline __m512d join(__m256d lo, __m256d hi) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

// Weights of the features of rows[0..7], in that order.
VELMORA_AVX512 inline bool oct_weight(const OctConstants& c,
                                      const FeatureState* state,
                                      const std::uint32_t* rows, __m512d& w) {
  // Features 0-3 and 4-7 transposed as four lanes each, then joined.
  const __m256d ac = load_zs(state[rows[0]], state[rows[2]]);
  const __m256d bd = load_zs(state[rows[1]], state[rows[3]]);
  const __m256d eg = load_zs(state[rows[4]], state[rows[6]]);
  const __m256d fh = load_zs(state[rows[5]], state[rows[7]]);
  const __m512d z =
      join(_mm256_unpacklo_pd(ac, bd), _mm256_unpacklo_pd(eg, fh));
  const __m512d sq =
      join(_mm256_unpackhi_pd(ac, bd), _mm256_unpackhi_pd(eg, fh));
  const __m512d d =
      _mm512_add_pd(_mm512_div_pd(_mm512_add_pd(sq, c.beta), c.alpha), c.l2);
  const __m512d q = _mm512_div_pd(c.minus_one, d);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d sign = _mm512_sub_pd(
      _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(z, zero, _CMP_GT_OQ), c.one),
      _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(z, zero, _CMP_LT_OQ), c.one));
  const __m512d t = _mm512_mul_pd(sign, c.l1);
  const __m512d u = _mm512_sub_pd(z, t);
  const __m512d raw = _mm512_mul_pd(q, u);
  const __m512d az = _mm512_abs_pd(z);
  if (_mm512_cmp_pd_mask(az, az, _CMP_UNORD_Q)) return false;
  const __mmask8 masked = _mm512_cmp_pd_mask(az, c.l1, _CMP_LE_OQ);
  w = _mm512_maskz_mov_pd(static_cast<__mmask8>(~masked), raw);  // +0.0
  return true;
}

VELMORA_AVX512 inline double add_lanes8(double score, __m512d vw) {
  score = add_lanes(score, _mm512_castpd512_pd256(vw));
  return add_lanes(score, _mm512_extractf64x4_pd(vw, 1));
}

// The accumulator update of the features of rows[0..7] from their gradients
// g and weights w: the records moved as two groups of four, the arithmetic
// on eight lanes.
VELMORA_AVX512 inline void oct_update(const OctConstants& c,
                                      FeatureState* state,
                                      const std::uint32_t* rows, __m512d g,
                                      __m512d w) {
  const QuadState lo = load_quad(state, rows);
  const QuadState hi = load_quad(state, rows + 4);
  const __m512d z = join(lo.z, hi.z);
  const __m512d sq = join(lo.sq, hi.sq);
  const __m512d n = join(lo.n, hi.n);
  const __m512d g2 = _mm512_mul_pd(g, g);
  const __m512d n_new = _mm512_add_pd(n, g2);
  const __m512d sq_new = _mm512_sqrt_pd(n_new);
  const __m512d sigma = _mm512_div_pd(_mm512_sub_pd(sq_new, sq), c.alpha);
  const __m512d z_new =
      _mm512_sub_pd(_mm512_add_pd(z, g), _mm512_mul_pd(sigma, w));
  store_quad(state, rows, _mm512_castpd512_pd256(z_new),
             _mm512_castpd512_pd256(sq_new), _mm512_castpd512_pd256(n_new),
             _mm512_castpd512_pd256(w));
  store_quad(state, rows + 4, _mm512_extractf64x4_pd(z_new, 1),
             _mm512_extractf64x4_pd(sq_new, 1),
             _mm512_extractf64x4_pd(n_new, 1), _mm512_extractf64x4_pd(w, 1));
}

// The per-sample update of column t, eight features at a time, then four,
// then the portable path's two and one.
template <Family F>
VELMORA_AVX512 inline bool sample_update_octs(
    const CscView& x, std::uint32_t t, double y, const Hyper& h,
    const OctConstants& c8, const QuadConstants& c4, const PairConstants& pc,
    FeatureState* state, double* wbuf, double& prediction) {
  const std::uint32_t begin = x.col_ptrs[t];
  const std::uint32_t m = x.col_ptrs[t + 1] - begin;
  const std::uint32_t* rows = x.row_idx + begin;
  const double* vals = x.values + begin;
  if (c4.l1_nan && m > 0) return false;

  double score = 0.0;
  std::uint32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    __m512d w;
    if (!oct_weight(c8, state, rows + k, w)) return false;
    _mm512_storeu_pd(wbuf + k, w);
    score = add_lanes8(score, _mm512_mul_pd(_mm512_loadu_pd(vals + k), w));
  }
  const std::uint32_t octs = k;
  if (k + 4 <= m) {
    __m256d w;
    if (!quad_weight(c4, state, rows + k, w)) return false;
    _mm256_storeu_pd(wbuf + k, w);
    score = add_lanes(score, _mm256_mul_pd(_mm256_loadu_pd(vals + k), w));
    k += 4;
  }
  const std::uint32_t vectors = k;
  if (!tail_weights(h, pc, state, rows, vals, k, m, score)) return false;
  const double p = PredTransform<F>(score);
  prediction = p;

  const double d = p - y;
  const __m512d dd = _mm512_set1_pd(d);
  for (k = 0; k < octs; k += 8)
    oct_update(c8, state, rows + k,
               _mm512_mul_pd(_mm512_loadu_pd(vals + k), dd),
               _mm512_loadu_pd(wbuf + k));
  if (k < vectors) {
    quad_update(c4, state, rows + k,
                _mm256_mul_pd(_mm256_loadu_pd(vals + k), _mm256_set1_pd(d)),
                _mm256_loadu_pd(wbuf + k));
  }
  tail_updates(h, pc, state, rows, vals, vectors, m, d);
  return true;
}

template <Family F>
VELMORA_AVX512 std::uint32_t sweep_avx512(const CscView& x, std::uint32_t begin,
                                          std::uint32_t end, const double* y,
                                          const Hyper& h, FeatureState* state,
                                          SampleScratch* scratch,
                                          double* predictions) {
  const OctConstants c8(h);
  const QuadConstants c4(h);
  const PairConstants pc(h);
  for (std::uint32_t t = begin; t < end; ++t) {
    double p;
    if (!sample_update_octs<F>(x, t, y[t], h, c8, c4, pc, state, scratch->w, p))
      return t;
    if (predictions) predictions[t] = p;
  }
  return end;
}

// ---- prediction -------------------------------------------------------------

// Prediction is the portable product (column_scores() in ftrl_kernel.h) with
// its row check eight or sixteen indices per compare; each path's check is a
// policy whose function carries the path's target.

// Whether the row indices of entries [begin, end) are all below n_rows.
struct RowsAvx2 {
  // Read as signed, valid ones lie in [0, n_rows) (n_rows is below 2^31).
  VELMORA_AVX2 static bool valid(const CscView& x, std::uint32_t begin,
                                 std::uint32_t end) {
    const __m256i last = _mm256_set1_epi32(static_cast<int>(x.n_rows) - 1);
    const __m256i zero = _mm256_setzero_si256();
    __m256i bad = zero;
    std::uint32_t k = begin;
    for (; end - k >= 8; k += 8) {
      const __m256i r =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.row_idx + k));
      bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpgt_epi32(zero, r),
                                                 _mm256_cmpgt_epi32(r, last)));
    }
    std::uint32_t over = 0;
    for (; k < end; ++k) over |= x.row_idx[k] >= x.n_rows;
    return _mm256_testz_si256(bad, bad) && !over;
  }
};

struct RowsAvx512 {
  VELMORA_AVX512 static bool valid(const CscView& x, std::uint32_t begin,
                                   std::uint32_t end) {
    const __m512i rows = _mm512_set1_epi32(static_cast<int>(x.n_rows));
    __mmask16 bad = 0;
    std::uint32_t k = begin;
    for (; end - k >= 16; k += 16)
      bad |= _mm512_cmpge_epu32_mask(_mm512_loadu_si512(x.row_idx + k), rows);
    if (k < end) {
      // The lanes past the range are neither read nor compared.
      const __mmask16 take = static_cast<__mmask16>((1u << (end - k)) - 1u);
      bad |= _mm512_mask_cmpge_epu32_mask(
          take, _mm512_maskz_loadu_epi32(take, x.row_idx + k), rows);
    }
    return bad == 0;
  }
};

// The product compiled for each path: flatten inlines the whole call tree
// into the function that carries the target, the row check included.
template <Family F>
VELMORA_AVX2 VELMORA_FLATTEN bool predict_avx2(const CscView& x,
                                               std::uint32_t nnz,
                                               const double* w, double* out) {
  if (!column_scores<RowsAvx2>(x, nnz, w, out)) return false;
  apply_link<F>(out, x.n_cols);
  return true;
}

template <Family F>
VELMORA_AVX512 VELMORA_FLATTEN bool predict_avx512(const CscView& x,
                                                   std::uint32_t nnz,
                                                   const double* w,
                                                   double* out) {
  if (!column_scores<RowsAvx512>(x, nnz, w, out)) return false;
  apply_link<F>(out, x.n_cols);
  return true;
}

template <Family F>
SweepFn sweep_of(Kernel k) {
  return k == Kernel::avx512 ? &sweep_avx512<F> : &sweep_avx2<F>;
}

template <Family F>
bool predict_of(Kernel k, const CscView& x, std::uint32_t nnz, const double* w,
                double* out) {
  return k == Kernel::avx512 ? predict_avx512<F>(x, nnz, w, out)
                             : predict_avx2<F>(x, nnz, w, out);
}

#else  // no vector path on this target

bool cpu_has(Kernel k) { return k == Kernel::scalar; }

#endif

}  // namespace

Kernel kernel_for_call() {
  const char* asked = std::getenv("VELMORA_KERNEL");
  Kernel k;
  if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "auto") == 0) {
    return cpu_has(Kernel::avx512) ? Kernel::avx512
           : cpu_has(Kernel::avx2) ? Kernel::avx2
                                   : Kernel::scalar;
  } else if (std::strcmp(asked, "scalar") == 0) {
    k = Kernel::scalar;
  } else if (std::strcmp(asked, "avx2") == 0) {
    k = Kernel::avx2;
  } else if (std::strcmp(asked, "avx512") == 0) {
    k = Kernel::avx512;
  } else {
    throw std::invalid_argument(std::string(msg::kernel_unknown) + asked +
                                "\"");
  }
  if (!cpu_has(k))
    throw std::invalid_argument(std::string(msg::kernel_unsupported) + asked +
                                "\"");
  return k;
}

SweepFn vector_sweep(Kernel kernel, Family family) {
#ifdef VELMORA_X86_VECTOR
  switch (family) {
    case Family::gaussian:
      return sweep_of<Family::gaussian>(kernel);
    case Family::binomial:
      return sweep_of<Family::binomial>(kernel);
    case Family::poisson:
      return sweep_of<Family::poisson>(kernel);
    default:
      return sweep_of<Family::other>(kernel);
  }
#else
  (void)kernel;
  (void)family;
  return nullptr;
#endif
}

bool vector_predict(Kernel kernel, const CscView& x, std::uint32_t nnz,
                    const double* w, double* out, Family family) {
#ifdef VELMORA_X86_VECTOR
  switch (family) {
    case Family::gaussian:
      return predict_of<Family::gaussian>(kernel, x, nnz, w, out);
    case Family::binomial:
      return predict_of<Family::binomial>(kernel, x, nnz, w, out);
    case Family::poisson:
      return predict_of<Family::poisson>(kernel, x, nnz, w, out);
    default:
      return predict_of<Family::other>(kernel, x, nnz, w, out);
  }
#else
  (void)kernel;
  (void)x;
  (void)nnz;
  (void)w;
  (void)out;
  (void)family;
  return false;
#endif
}

}  // namespace velmora
