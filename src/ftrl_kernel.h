// The numeric core of Velmora: FTRL-Proximal weights, the per-sample update
// and the sparse product, over plain compressed-sparse-column arrays.
//
// Nothing here knows R. Every formula runs its operations in one fixed order
// so that results are the same to the bit on every build; the package is
// compiled without floating-point contraction (no fused multiply-add).
#ifndef VELMORA_FTRL_KERNEL_H
#define VELMORA_FTRL_KERNEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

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

template <Family F>
inline double inverse_link(double score) {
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

inline double inverse_link(double score, Family family) {
  switch (family) {
    case Family::gaussian: return inverse_link<Family::gaussian>(score);
    case Family::binomial: return inverse_link<Family::binomial>(score);
    case Family::poisson: return inverse_link<Family::poisson>(score);
    default: return inverse_link<Family::other>(score);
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

// Weights of m coordinates. Fails (returns false) when the lengths differ or at
// the first coordinate whose mask is undefined; reads nothing beyond either
// array.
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
struct alignas(32) FeatureState {
  double z, n, sqrt_n, w;
};

// A compressed-sparse-column design matrix: features in rows, samples in
// columns, 32-bit indices.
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
  for (std::uint32_t k = 0; k < m; ++k) {
    FeatureState& s = state[rows[k]];
    double wk;
    if (!coordinate_weight(h, s.z, s.sqrt_n, wk)) return false;
    if (!UniqueRows) {
      scratch->z[k] = s.z;
      scratch->n[k] = s.n;
      scratch->sqrt_n[k] = s.sqrt_n;
      scratch->w[k] = wk;
    }
    // A failure at a later coordinate ends the whole call, so storing the
    // weight now is not observable before the sample completes.
    s.w = wk;
    score = score + vals[k] * wk;
  }
  const double p = inverse_link<F>(score);
  prediction = p;

  const double d = p - y;
  for (std::uint32_t k = 0; k < m; ++k) {
    FeatureState& s = state[rows[k]];
    const double zk = UniqueRows ? s.z : scratch->z[k];
    const double nk = UniqueRows ? s.n : scratch->n[k];
    const double sqk = UniqueRows ? s.sqrt_n : scratch->sqrt_n[k];
    const double wk = UniqueRows ? s.w : scratch->w[k];
    const double g = vals[k] * d;
    const double g2 = g * g;
    const double n_new = nk + g2;
    const double sqrt_new = std::sqrt(n_new);
    const double sigma = (sqrt_new - sqk) / h.alpha;
    s.z = (zk + g) - sigma * wk;
    s.n = n_new;
    s.sqrt_n = sqrt_new;
  }
  return true;
}

// Sweeps columns [begin, end) in order. Stores each sample's prediction in
// predictions[t] when predictions is not null. Returns end, or the column at
// which the weights failed.
template <Family F, bool UniqueRows>
inline std::uint32_t sweep_columns(const CscView& x, std::uint32_t begin,
                                   std::uint32_t end, const double* y,
                                   const Hyper& h, FeatureState* state,
                                   SampleScratch* scratch,
                                   double* predictions) {
  for (std::uint32_t t = begin; t < end; ++t) {
    double p;
    if (!sample_update<F, UniqueRows>(x, t, y[t], h, state, scratch, p))
      return t;
    if (predictions) predictions[t] = p;
  }
  return end;
}

// Linear scores of all samples: for every stored entry in storage order,
// score[j] = (w[i] * v) + score[j], starting from 0.0.
inline void linear_scores(const CscView& x, const double* w, double* out) {
  for (std::uint32_t j = 0; j < x.n_cols; ++j) {
    double s = 0.0;
    for (std::uint32_t k = x.col_ptrs[j]; k < x.col_ptrs[j + 1]; ++k)
      s = (w[x.row_idx[k]] * x.values[k]) + s;
    out[j] = s;
  }
}

// Applies the inverse link in place, element by element.
inline void transform_scores(double* s, std::size_t m, Family family) {
  switch (family) {
    case Family::gaussian:
      return;
    case Family::binomial:
      for (std::size_t j = 0; j < m; ++j)
        s[j] = inverse_link<Family::binomial>(s[j]);
      return;
    case Family::poisson:
      for (std::size_t j = 0; j < m; ++j)
        s[j] = inverse_link<Family::poisson>(s[j]);
      return;
    default:
      for (std::size_t j = 0; j < m; ++j) s[j] = 0.0;
      return;
  }
}

}  // namespace velmora

#endif
