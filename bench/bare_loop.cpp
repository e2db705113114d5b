// The benchmark's yardsticks: FTRL-Proximal training and prediction written
// the plain way, straight over the slots of a dgCMatrix (features in rows,
// samples in columns), with no checks and no conversion. Separate z, n and w
// arrays, two square roots per stored entry. The arithmetic runs in the
// library's documented order, so the weights must come out identical.
//
// Compiled by bench/run.R with Rcpp::sourceCpp and -ffp-contract=off.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Family codes: 0 gaussian, 1 binomial, 2 poisson.
template <int F>
inline double link(double s) {
  if (F == 0) return s;
  if (F == 1) return 1.0 / (std::exp(-s) + 1.0);
  return std::exp(s);
}

template <int F>
void train_loop(const int* ii, const int* pp, const double* xx, const double* y,
                int n_samples, double alpha, double beta, double l1, double l2,
                int passes, double* z, double* n, double* w) {
  for (int pass = 0; pass < passes; ++pass) {
    for (int t = 0; t < n_samples; ++t) {
      const int b = pp[t], e = pp[t + 1];
      // Weights of the sample's features from z and n, and the score.
      double s = 0.0;
      for (int k = b; k < e; ++k) {
        const int j = ii[k];
        const double zj = z[j];
        const double d = ((std::sqrt(n[j]) + beta) / alpha) + l2;
        const double sign = zj > 0.0 ? 1.0 : (zj < 0.0 ? -1.0 : 0.0);
        const double q = -1.0 / d;
        const double u = zj - sign * l1;
        double wk = q * u;
        if (std::fabs(zj) <= l1) wk = 0.0;
        w[j] = wk;
        s = s + xx[k] * wk;
      }
      const double pr = link<F>(s);
      const double dd = pr - y[t];
      // Accumulators of the same features.
      for (int k = b; k < e; ++k) {
        const int j = ii[k];
        const double g = xx[k] * dd;
        const double g2 = g * g;
        const double nj = n[j];
        const double sigma = (std::sqrt(nj + g2) - std::sqrt(nj)) / alpha;
        z[j] = (z[j] + g) - sigma * w[j];
        n[j] = nj + g2;
      }
    }
  }
}

template <int F>
void predict_loop(const int* ii, const int* pp, const double* xx, int n_cols,
                  const double* w, double* out) {
  for (int j = 0; j < n_cols; ++j) {
    double s = 0.0;
    for (int k = pp[j]; k < pp[j + 1]; ++k) s = (w[ii[k]] * xx[k]) + s;
    out[j] = s;
  }
  if (F != 0)
    for (int j = 0; j < n_cols; ++j) out[j] = link<F>(out[j]);
}

}  // namespace

// Weights after `passes` sweeps over the first length(y) columns.
// [[Rcpp::export]]
Rcpp::NumericVector bare_train(Rcpp::IntegerVector i, Rcpp::IntegerVector p,
                               Rcpp::NumericVector x, int n_rows,
                               Rcpp::NumericVector y, int family, double alpha,
                               double beta, double l1, double l2, int passes) {
  Rcpp::NumericVector w(n_rows);
  std::vector<double> z(n_rows, 0.0), n(n_rows, 0.0);
  const int m = static_cast<int>(y.size());
  switch (family) {
    case 0:
      train_loop<0>(i.begin(), p.begin(), x.begin(), y.begin(), m, alpha, beta,
                    l1, l2, passes, z.data(), n.data(), w.begin());
      break;
    case 1:
      train_loop<1>(i.begin(), p.begin(), x.begin(), y.begin(), m, alpha, beta,
                    l1, l2, passes, z.data(), n.data(), w.begin());
      break;
    default:
      train_loop<2>(i.begin(), p.begin(), x.begin(), y.begin(), m, alpha, beta,
                    l1, l2, passes, z.data(), n.data(), w.begin());
  }
  return w;
}

// One prediction per column: the CSC product with w, then the inverse link.
// With copy = TRUE the index and value arrays are first copied into 32-bit
// unsigned indices and doubles, as a library's converted matrix would be.
// [[Rcpp::export]]
Rcpp::NumericVector bare_predict(Rcpp::IntegerVector i, Rcpp::IntegerVector p,
                                 Rcpp::NumericVector x, Rcpp::NumericVector w,
                                 int family, bool copy) {
  const int n_cols = static_cast<int>(p.size()) - 1;
  Rcpp::NumericVector out(Rcpp::no_init(n_cols));
  const int* ii = i.begin();
  const int* pp = p.begin();
  const double* xx = x.begin();
  std::vector<std::uint32_t> ci, cp;
  std::vector<double> cx;
  if (copy) {
    ci.assign(i.begin(), i.end());
    cp.assign(p.begin(), p.end());
    cx.assign(x.begin(), x.end());
    ii = reinterpret_cast<const int*>(ci.data());
    pp = reinterpret_cast<const int*>(cp.data());
    xx = cx.data();
  }
  switch (family) {
    case 0: predict_loop<0>(ii, pp, xx, n_cols, w.begin(), out.begin()); break;
    case 1: predict_loop<1>(ii, pp, xx, n_cols, w.begin(), out.begin()); break;
    default: predict_loop<2>(ii, pp, xx, n_cols, w.begin(), out.begin());
  }
  return out;
}
