/* The design that Velmora's core reads, built in one copy of the data.
 *
 * The core takes a compressed-sparse-column matrix with one row per feature
 * and one column per sample, in the order the samples are visited. Users
 * give samples in rows (a dgCMatrix, whose columns are features) or the
 * model-matrix builders give features in rows; either way this builds the
 * core's matrix directly from the slots: the columns in visiting order, the
 * constant "(Intercept)" row first, stored zeros dropped and, on request,
 * the scaling learnt from the result and applied to it. The arithmetic of
 * the scaling is that of Velmora's R code before this builder existed
 * (Matrix::rowSums() over the visiting order, then vector arithmetic), so
 * the design is the same to the bit. The placing of the entries may be
 * split over threads (see run_parts()), with the same result whatever
 * their number. */

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include "design.h"

/* A hint to fetch memory that a later step reads: the samples of a shuffled
 * design and the rows of a design of many features are read in an order
 * the processor can't foresee. */
#if defined(__GNUC__) || defined(__clang__)
#define PREFETCH(addr) __builtin_prefetch(addr)
#else
#define PREFETCH(addr) ((void) 0)
#endif

/* Whether a double is finite, inline (R_FINITE is a call per value). */
static inline int finite_value(double v) { return (v - v) == 0.0; }

/* ---- work split over threads --------------------------------------------
 *
 * A build may split its data movement over threads, each part writing a
 * disjoint range of the output, so that the design is the same to the bit
 * whatever the count. The threads are started and joined inside each call
 * (no pool survives it, so a forked process can build after its parent
 * did) and call nothing of R's API: the calling thread allocates before and
 * raises errors after. */

#if defined(_WIN32)
#define THREADS_MAX 1
#else
#include <pthread.h>
#define THREADS_MAX 64
#endif

/* Runs fn on each of the n parts (`size` bytes apart from `parts`): the
 * first on the calling thread, the others on threads of their own, all
 * joined before it returns. A part whose thread can't start runs on the
 * calling thread after the first; the result is the same either way. */
static void run_parts(void *(*fn)(void *), void *parts, size_t size, int n) {
  char *base = (char *) parts;
#if THREADS_MAX > 1
  pthread_t tid[THREADS_MAX];
  int started[THREADS_MAX];
  for (int t = 1; t < n; t++) {
    started[t] = pthread_create(tid + t, NULL, fn, base + t * size) == 0;
  }
  fn(base);
  for (int t = 1; t < n; t++) {
    if (started[t]) {
      pthread_join(tid[t], NULL);
    } else {
      fn(base + t * size);
    }
  }
#else
  for (int t = 0; t < n; t++) fn(base + t * size);
#endif
}

/* The number of parts of a build asked for `threads` threads. */
static int part_count(SEXP threads) {
  int n = asInteger(threads);
  if (n == NA_INTEGER || n < 1) n = 1;
  return n > THREADS_MAX ? THREADS_MAX : n;
}

/* Asks the kernel to map the pages of `bytes` at `at` for writing, one
 * call over the range in place of a page fault at the first write of each
 * page (on a design of 2 x 10^7 entries the faults took about a third of
 * the placing). Only a hint: where the kernel can't, the pages fault in as
 * before. */
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
#define CAN_POPULATE 1
#endif

typedef struct {
  char *at;
  size_t bytes;
} populate_part;

static void *populate_range(void *arg) {
#ifdef CAN_POPULATE
  populate_part *q = (populate_part *) arg;
  uintptr_t page = 4096;
  uintptr_t from = ((uintptr_t) q->at + page - 1) & ~(page - 1);
  uintptr_t to = ((uintptr_t) q->at + q->bytes) & ~(page - 1);
  if (to > from) madvise((void *) from, to - from, MADV_POPULATE_WRITE);
#else
  (void) arg;
#endif
  return NULL;
}

/* The two ranges of one thread: its share of each array. */
static void *populate_pair(void *arg) {
  populate_part *q = (populate_part *) arg;
  populate_range(q);
  populate_range(q + 1);
  return NULL;
}

/* The pages of two output arrays populated over `nparts` threads. */
static void populate(void *a, size_t abytes, void *b, size_t bbytes,
                     int nparts) {
#ifdef CAN_POPULATE
  populate_part pp[2 * THREADS_MAX];
  for (int t = 0; t < nparts; t++) {
    size_t a0 = abytes * t / nparts, a1 = abytes * (t + 1) / nparts;
    size_t b0 = bbytes * t / nparts, b1 = bbytes * (t + 1) / nparts;
    pp[2 * t].at = (char *) a + a0;
    pp[2 * t].bytes = a1 - a0;
    pp[2 * t + 1].at = (char *) b + b0;
    pp[2 * t + 1].bytes = b1 - b0;
  }
  run_parts(populate_pair, pp, 2 * sizeof(populate_part), nparts);
#else
  (void) a; (void) abytes; (void) b; (void) bbytes; (void) nparts;
#endif
}

static csc csc_of(SEXP p, SEXP i, SEXP x, int nrow, int ncol) {
  csc m;
  m.nrow = nrow;
  m.ncol = ncol;
  m.p = INTEGER(p);
  m.i = INTEGER(i);
  m.x = REAL(x);
  return m;
}

SEXP named_list(const char **names, int n) {
  SEXP out = PROTECT(allocVector(VECSXP, n));
  SEXP nm = PROTECT(allocVector(STRSXP, n));
  for (int k = 0; k < n; k++) SET_STRING_ELT(nm, k, mkChar(names[k]));
  setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

/* The scaling learnt from a built design (features in rows, samples in
 * visiting order): 0/1 indicator rows keep divisor 1; rows stored in at
 * least half of the samples are divided by their standard deviation and,
 * with an intercept, centred; other rows are divided by the root mean
 * square of their non-zero values. Returns 0 when every entry is 0 or 1
 * (nothing to scale), 1 otherwise; centre and scale are filled either way. */
/* The figures of one row that the scaling needs, kept together so that an
 * entry touches one cache line (designs of many rows are read in a random
 * row order). */
typedef struct {
  double s1, s2;
  int stored, nonzero, odd, unused;
} row_figures;

static int scaling_of_figures(const row_figures *f, int nr, int n,
                              int any_odd, int intercept, double *centre,
                              double *scale);

/* Zeroed figures for nr rows, and the scaling that changes nothing. */
static row_figures *new_figures(int nr, double *centre, double *scale) {
  row_figures *f = (row_figures *) R_alloc(nr > 0 ? nr : 1,
                                           sizeof(row_figures));
  for (int r = 0; r < nr; r++) {
    f[r].s1 = f[r].s2 = 0.0;
    f[r].stored = f[r].nonzero = f[r].odd = f[r].unused = 0;
    centre[r] = 0.0;
    scale[r] = 1.0;
  }
  return f;
}

/* The scaling learnt; `nonfinite` gets the count of entries that are not
 * finite, from the same sweep (with any, the scaling means nothing). */
static int learn_scaling(const csc *m, int intercept, double *centre,
                         double *scale, double *nonfinite) {
  int nr = m->nrow, n = m->ncol;
  row_figures *f = new_figures(nr, centre, scale);
  int any_odd = 0;
  double bad = 0;
  int64_t nnz = m->p[n];
  for (int64_t e = 0; e < nnz; e++) {
    if (e + 16 < nnz) PREFETCH(f + m->i[e + 16]);
    row_figures *g = f + m->i[e];
    double v = m->x[e];
    if (!finite_value(v)) bad++;
    g->stored++;
    if (v != 0) g->nonzero++;
    if (v != 0 && v != 1) {
      g->odd++;
      any_odd = 1;
    }
    g->s1 += v;
    g->s2 += v * v;
  }
  *nonfinite = bad;
  return scaling_of_figures(f, nr, n, any_odd, intercept, centre, scale);
}

/* The scaling from the figures of the rows of a design of n samples. */
static int scaling_of_figures(const row_figures *f, int nr, int n,
                              int any_odd, int intercept, double *centre,
                              double *scale) {
  if (!any_odd) return 0;
  double dn = (double) n;
  for (int r = 0; r < nr; r++) {
    int dense = f[r].stored >= dn / 2;
    double spread;
    if (dense && n > 1) {
      double d = f[r].s2 - f[r].s1 * f[r].s1 / dn;
      if (!(d > 0)) d = ISNAN(d) ? d : 0.0;
      spread = sqrt(d / (double) (n - 1));
    } else {
      spread = sqrt(f[r].s2 / (double) (f[r].nonzero > 1 ? f[r].nonzero : 1));
    }
    int use = f[r].odd > 0 && R_FINITE(spread) && spread > 0;
    if (intercept && r == 0) use = 0;
    if (use) scale[r] = spread;
    if (intercept && use && dense) centre[r] = f[r].s1 / dn;
  }
  return 1;
}

typedef struct {
  csc *m;
  const double *ds;
  int64_t from, to;
} divide_part;

/* The entries [from, to) divided, and shifted, by their rows' figures. */
static void *divide_entries(void *arg) {
  divide_part *q = (divide_part *) arg;
  const int *ri = q->m->i;
  double *x = q->m->x;
  const double *ds = q->ds;
  for (int64_t e = q->from; e < q->to; e++) {
    if (e + 16 < q->to) PREFETCH(ds + 2 * (size_t) ri[e + 16]);
    const double *d = ds + 2 * (size_t) ri[e];
    double v = x[e] / d[0];
    x[e] = d[1] != 0 ? v - d[1] : v;
  }
  return NULL;
}

/* Applies centre and scale to a built design: every entry divided by the
 * divisor of its row; rows with a centre hold every sample, their absent
 * entries becoming -centre / scale. Returns the design, reallocated when
 * centred rows gain entries. */
static SEXP apply_scaling(SEXP built, csc *m, const double *centre,
                          const double *scale, int nparts) {
  int nr = m->nrow, n = m->ncol;
  int any = 0, ncent = 0;
  for (int r = 0; r < nr; r++) {
    if (scale[r] != 1 || centre[r] != 0) any = 1;
    if (centre[r] != 0) ncent++;
  }
  if (!any) return built;
  double *shift = (double *) R_alloc(nr, sizeof(double));
  int *cent = (int *) R_alloc(ncent > 0 ? ncent : 1, sizeof(int));
  ncent = 0;
  for (int r = 0; r < nr; r++) {
    shift[r] = 0.0;
    if (centre[r] != 0) {
      shift[r] = centre[r] / scale[r];
      cent[ncent++] = r;
    }
  }
  /* The entries that centred rows lack, over all samples. */
  int64_t extra = 0;
  if (ncent > 0) {
    for (int k = 0; k < n; k++) {
      int have = 0;
      for (int e = m->p[k]; e < m->p[k + 1]; e++) {
        if (centre[m->i[e]] != 0) have++;
      }
      extra += ncent - have;
    }
  }
  if (extra == 0) {
    /* divisor and shift of a row side by side: one cache line an entry */
    double *ds = (double *) R_alloc(2 * (size_t) (nr > 0 ? nr : 1),
                                    sizeof(double));
    for (int r = 0; r < nr; r++) {
      ds[2 * r] = scale[r];
      ds[2 * r + 1] = shift[r];
    }
    int64_t nnz = m->p[n];
    if (nparts < 1 || nnz < nparts) nparts = 1;
    divide_part *dp = (divide_part *) R_alloc(nparts, sizeof(divide_part));
    for (int t = 0; t < nparts; t++) {
      dp[t].m = m;
      dp[t].ds = ds;
      dp[t].from = nnz * t / nparts;
      dp[t].to = nnz * (t + 1) / nparts;
    }
    run_parts(divide_entries, dp, sizeof(divide_part), nparts);
    return built;
  }
  int64_t total = (int64_t) m->p[n] + extra;
  if (total > INT_MAX) {
    error("the scaled design would hold %.0f entries, more than a sparse matrix can (%d)",
          (double) total, INT_MAX);
  }
  SEXP np = PROTECT(allocVector(INTSXP, (R_xlen_t) n + 1));
  SEXP ni = PROTECT(allocVector(INTSXP, (R_xlen_t) total));
  SEXP nx = PROTECT(allocVector(REALSXP, (R_xlen_t) total));
  int *op = INTEGER(np), *oi = INTEGER(ni);
  double *ox = REAL(nx);
  int64_t w = 0;
  op[0] = 0;
  for (int k = 0; k < n; k++) {
    int c = 0;
    for (int e = m->p[k]; e < m->p[k + 1]; e++) {
      int r = m->i[e];
      while (c < ncent && cent[c] < r) {
        oi[w] = cent[c];
        ox[w] = -shift[cent[c]];
        w++;
        c++;
      }
      double v = m->x[e] / scale[r];
      if (c < ncent && cent[c] == r) {
        v = v - shift[r];
        c++;
      }
      oi[w] = r;
      ox[w] = v;
      w++;
    }
    while (c < ncent) {
      oi[w] = cent[c];
      ox[w] = -shift[cent[c]];
      w++;
      c++;
    }
    op[k + 1] = (int) w;
  }
  SET_VECTOR_ELT(built, 0, np);
  SET_VECTOR_ELT(built, 1, ni);
  SET_VECTOR_ELT(built, 2, nx);
  UNPROTECT(3);
  m->p = op;
  m->i = oi;
  m->x = ox;
  return built;
}

/* The scaling step of a built design `m` (the csc view of list `built`):
 * with `learn`, the scaling learnt from it and applied; with a given
 * `centre` and `scale`, those applied; slots 4 and 5 of `built` get the
 * scaling. Returns the count of entries that are not finite, counted only
 * when a scaling is asked for: with such entries none is learnt or
 * applied. */
static double scale_built_parts(SEXP built, csc *m, int learn, int intercept,
                                SEXP centre, SEXP scale, int nparts) {
  int nr = m->nrow;
  int64_t total = m->p[m->ncol];
  double nonfinite = 0;
  int scaled = learn || !isNull(centre);
  if (!scaled) return 0;
  if (!isNull(centre) && (LENGTH(centre) != nr || LENGTH(scale) != nr)) {
    error("`centre` and `scale` must have one value per row of the design (%d)",
          nr);
  }
  SEXP sc = PROTECT(allocVector(REALSXP, nr));
  SEXP ss = PROTECT(allocVector(REALSXP, nr));
  double *c = REAL(sc), *s = REAL(ss);
  int apply = 1;
  if (learn) {
    /* the values not finite counted in the same sweep */
    apply = learn_scaling(m, intercept, c, s, &nonfinite);
  } else {
    for (int64_t e = 0; e < total; e++) {
      if (!finite_value(m->x[e])) nonfinite++;
    }
    for (int r = 0; r < nr; r++) {
      c[r] = REAL(centre)[r];
      s[r] = REAL(scale)[r];
    }
  }
  if (nonfinite > 0) {
    UNPROTECT(2);
    return nonfinite;
  }
  if (apply) apply_scaling(built, m, c, s, nparts);
  SET_VECTOR_ELT(built, 4, sc);
  SET_VECTOR_ELT(built, 5, ss);
  UNPROTECT(2);
  return 0;
}

double scale_built(SEXP built, csc *m, int learn, int intercept, SEXP centre,
                   SEXP scale) {
  return scale_built_parts(built, m, learn, intercept, centre, scale, 1);
}

/* One part of a transpose: the kept features [from, to), with a cursor
 * per input sample of its own. Its samples' entries of these features go
 * after those of the parts before it, so the parts write disjoint slots. */
typedef struct {
  const csc *in;
  const int *kp;
  int from, to, add, drop, nsamples, block, blocked;
  int *cur, *at, *oi;
  double *ox;
  const double *div;
  double nonfinite;
} transpose_part;

/* The entries of each input sample in the part's features. */
static void *transpose_count(void *arg) {
  transpose_part *q = (transpose_part *) arg;
  const csc *in = q->in;
  int *cur = q->cur;
  for (int s = 0; s < q->nsamples; s++) cur[s] = 0;
  for (int jj = q->from; jj < q->to; jj++) {
    int j = q->kp ? q->kp[jj] : jj;
    if (q->drop) {
      for (int e = in->p[j]; e < in->p[j + 1]; e++) {
        if (in->x[e] != 0) cur[in->i[e]]++;
      }
    } else {
      for (int e = in->p[j]; e < in->p[j + 1]; e++) cur[in->i[e]]++;
    }
  }
  return NULL;
}

/* The part's entries placed at their samples' cursors (-1: a sample left
 * out), a given divisor applied as each is placed. Samples taken in their
 * own order go to consecutive columns, so the scatter then runs over
 * blocks of samples whose cursors and columns stay in the cache, each
 * feature resumed where the last block left it. */
static void *transpose_scatter(void *arg) {
  transpose_part *q = (transpose_part *) arg;
  const csc *in = q->in;
  const double *div = q->div;
  int *cur = q->cur, *oi = q->oi, drop = q->drop;
  double *ox = q->ox;
  double nonfinite = 0;
  if (q->blocked) {
    int *at = q->at;
    for (int jj = q->from; jj < q->to; jj++) {
      at[jj] = in->p[q->kp ? q->kp[jj] : jj];
    }
    for (int from = 0; from < q->nsamples; from += q->block) {
      int to = q->nsamples - from > q->block ? from + q->block : q->nsamples;
      for (int jj = q->from; jj < q->to; jj++) {
        int j = q->kp ? q->kp[jj] : jj;
        int r = jj + q->add, end = in->p[j + 1], e = at[jj];
        double d = div ? div[r] : 1.0;
        for (; e < end && in->i[e] < to; e++) {
          double v = in->x[e];
          if (drop && v == 0) continue;
          int s = in->i[e], l = cur[s];
          oi[l] = r;
          if (div) {
            if (!finite_value(v)) nonfinite++;
            v = v / d;
          }
          ox[l] = v;
          cur[s] = l + 1;
        }
        at[jj] = e;
      }
    }
  } else {
    for (int jj = q->from; jj < q->to; jj++) {
      int j = q->kp ? q->kp[jj] : jj;
      int r = jj + q->add;
      double d = div ? div[r] : 1.0;
      for (int e = in->p[j]; e < in->p[j + 1]; e++) {
        double v = in->x[e];
        int l = cur[in->i[e]];
        if (l < 0 || (drop && v == 0)) continue;
        oi[l] = r;
        if (div) {
          if (!finite_value(v)) nonfinite++;
          v = v / d;
        }
        ox[l] = v;
        cur[in->i[e]] = l + 1;
      }
    }
  }
  q->nonfinite = nonfinite;
  return NULL;
}

/* The first slots of a transpose's parts in the output columns [from,
 * to): the intercept first, then the entries of each part in turn. */
typedef struct {
  const int *ord;
  int from, to, add, nparts;
  size_t nsa;
  const int *op;
  int *cur, *oi;
  double *ox;
} slot_part;

static void *transpose_slots(void *arg) {
  slot_part *q = (slot_part *) arg;
  int *cur = q->cur;
  for (int k = q->from; k < q->to; k++) {
    int s = q->ord ? q->ord[k] - 1 : k;
    int w = q->op[k];
    if (q->add) {
      q->oi[w] = 0;
      q->ox[w] = 1.0;
      w++;
    }
    for (int t = 0; t < q->nparts; t++) {
      int c = cur[q->nsa * t + s];
      cur[q->nsa * t + s] = w;
      w += c;
    }
  }
  return NULL;
}

/* One part of a gather of samples that are columns already: the output
 * columns [from, to). */
typedef struct {
  const csc *in;
  const int *ord;
  int from, to, add, drop, ns;
  int *cnt, *op, *oi;
  double *ox;
  const double *div;
  double nonfinite;
} gather_part;

/* The entries of each output column. */
static void *gather_count(void *arg) {
  gather_part *q = (gather_part *) arg;
  const csc *in = q->in;
  for (int k = q->from; k < q->to; k++) {
    int c = q->ord ? q->ord[k] - 1 : k;
    if (!q->drop) {
      q->cnt[k] = in->p[c + 1] - in->p[c];
      continue;
    }
    int n = 0;
    for (int e = in->p[c]; e < in->p[c + 1]; e++) {
      if (in->x[e] != 0) n++;
    }
    q->cnt[k] = n;
  }
  return NULL;
}

static void *gather_fill(void *arg) {
  gather_part *q = (gather_part *) arg;
  const csc *in = q->in;
  const int *ord = q->ord;
  const double *div = q->div;
  int *oi = q->oi;
  double *ox = q->ox;
  double nonfinite = 0;
  for (int k = q->from; k < q->to; k++) {
    int c = ord ? ord[k] - 1 : k;
    if (ord) {
      /* the column pointers of a later sample, then its entries */
      if (k + 16 < q->to) PREFETCH(in->p + ord[k + 16] - 1);
      if (k + 8 < q->to) {
        int c8 = ord[k + 8] - 1;
        PREFETCH(in->i + in->p[c8]);
        PREFETCH(in->x + in->p[c8]);
      }
    }
    int w = q->op[k];
    if (q->add) {
      oi[w] = 0;
      ox[w] = 1.0;
      w++;
    }
    for (int e = in->p[c]; e < in->p[c + 1]; e++) {
      double v = in->x[e];
      if (q->drop && v == 0) continue;
      int r = in->i[e] + q->add;
      oi[w] = r;
      if (div) {
        if (!finite_value(v)) nonfinite++;
        v = v / div[r];
      }
      ox[w] = v;
      w++;
    }
  }
  q->nonfinite = nonfinite;
  return NULL;
}

/* design_build(p, i, x, dim, transpose, order, keep, add_intercept,
 *              intercept, standardize, centre, scale, drop_zeros, threads)
 *
 * p, i, x, dim: the slots of the input dgCMatrix.
 * transpose: FALSE when the input's columns are samples (features in rows),
 *   TRUE when they are features (samples in rows).
 * order: NULL, or the samples (1-based) that the output's columns hold, in
 *   that order (a permutation or a subset; without transpose, any index).
 * keep: NULL, or (with transpose only) the input features kept, 0-based and
 *   increasing; the output row of a kept feature is its position in keep.
 * add_intercept: prepend a row of ones.
 * intercept: row 0 of the output is the intercept (neither centred nor
 *   divided; it absorbs the centres).
 * standardize: learn the scaling from the built design and apply it.
 * centre, scale: NULL, or the scaling to apply, one value per output row.
 * drop_zeros: leave out stored zeros (FALSE when the caller has dropped
 *   them already, which saves a read of every value).
 * threads: the most threads the placing of the entries may use (the same
 *   design whatever the number).
 *
 * Returns list(p, i, x, dim, centre, scale, nonfinite): nonfinite the count
 * of entries that are not finite, counted only when a scaling is asked for;
 * with such entries no scaling is learnt or applied, except a given one
 * that centres no row, which is applied to every entry as it is placed. */
static SEXP design_build(SEXP p, SEXP i, SEXP x, SEXP dim, SEXP transpose,
                         SEXP order, SEXP keep, SEXP add_intercept,
                         SEXP intercept, SEXP standardize, SEXP centre,
                         SEXP scale, SEXP drop_zeros, SEXP threads) {
  int in_nrow = INTEGER(dim)[0], in_ncol = INTEGER(dim)[1];
  csc in = csc_of(p, i, x, in_nrow, in_ncol);
  int tr = asLogical(transpose);
  int add = asLogical(add_intercept);
  int icpt = asLogical(intercept);
  int learn = asLogical(standardize);
  int drop = asLogical(drop_zeros);
  int nparts = part_count(threads);
  int nsamples = tr ? in_nrow : in_ncol;
  int nfeat_in = tr ? in_ncol : in_nrow;
  int has_order = !isNull(order);
  int ns = has_order ? LENGTH(order) : nsamples;
  const int *ord = has_order ? INTEGER(order) : NULL;
  int has_keep = !isNull(keep);
  int nkeep = has_keep ? LENGTH(keep) : nfeat_in;
  const int *kp = has_keep ? INTEGER(keep) : NULL;
  if ((int64_t) nkeep + add > INT_MAX) {
    error("the design would have %.0f rows, more than a sparse matrix can (%d)",
          (double) nkeep + add, INT_MAX);
  }
  int nr = nkeep + add;

  /* A given scaling that centres no row (a prediction's, say) divides each
   * entry as it is placed, the values that are not finite counted on the
   * way: no second sweep of the design. */
  const double *div = NULL;
  if (!isNull(centre)) {
    if (LENGTH(centre) != nr || LENGTH(scale) != nr) {
      error("`centre` and `scale` must have one value per row of the design (%d)",
            nr);
    }
    div = REAL(scale);
    for (int r = 0; r < nr; r++) {
      if (REAL(centre)[r] != 0) div = NULL;
    }
  }

  /* cnt: the entries of each output column. With transpose, each part has
   * a cursor per input sample (cur, nparts arrays of nsamples): first the
   * entries of the sample in the part's features, then the next free slot
   * of the part in the sample's output column (-1 for a sample left out),
   * so that the scatter reads one array per entry, as a plain transpose
   * does. */
  int *cnt = (int *) R_alloc(ns > 0 ? ns : 1, sizeof(int));
  int *cur = NULL, *tot = NULL;
  transpose_part *tp = NULL;
  gather_part *gp = NULL;
  if (tr) {
    int64_t in_nnz = 0;
    for (int jj = 0; jj < nkeep; jj++) {
      int j = has_keep ? kp[jj] : jj;
      in_nnz += in.p[j + 1] - in.p[j];
    }
    /* The scatter over blocks of samples pays while the features are few
     * against the entries (a loop over all of them per block); otherwise,
     * and for samples in another order, the entries go straight to their
     * columns. */
    double per_sample = nsamples > 0 ? (double) in_nnz / nsamples : 0;
    int block = (int) ((2 << 20) / (12 * per_sample + 4));
    if (block < 1024) block = 1024;
    int64_t nblocks = nsamples / block + 1;
    int blocked = !has_order && nblocks > 1 &&
      (int64_t) nkeep * nblocks * 8 <= in_nnz;
    if (nparts > nkeep) nparts = nkeep > 0 ? nkeep : 1;
    size_t nsa = nsamples > 0 ? (size_t) nsamples : 1;
    cur = (int *) R_alloc(nsa * nparts, sizeof(int));
    int *at = blocked ? (int *) R_alloc(nkeep > 0 ? nkeep : 1, sizeof(int))
                      : NULL;
    tp = (transpose_part *) R_alloc(nparts, sizeof(transpose_part));
    /* the parts' features: consecutive, of about equal entries */
    int jj = 0;
    int64_t seen = 0;
    for (int t = 0; t < nparts; t++) {
      transpose_part *q = tp + t;
      q->in = &in;
      q->kp = kp;
      q->from = jj;
      int64_t upto = in_nnz * (t + 1) / nparts;
      while (jj < nkeep && (t == nparts - 1 || seen < upto)) {
        int j = has_keep ? kp[jj] : jj;
        seen += in.p[j + 1] - in.p[j];
        jj++;
      }
      q->to = jj;
      q->add = add;
      q->drop = drop;
      q->nsamples = nsamples;
      q->block = block;
      q->blocked = blocked;
      q->cur = cur + nsa * t;
      q->at = at;
      q->div = div;
      q->nonfinite = 0;
    }
    run_parts(transpose_count, tp, sizeof(transpose_part), nparts);
    /* the entries of each sample over all parts */
    tot = cur;
    if (nparts > 1) {
      tot = (int *) R_alloc(nsa, sizeof(int));
      for (int s = 0; s < nsamples; s++) tot[s] = 0;
      for (int t = 0; t < nparts; t++) {
        const int *c = tp[t].cur;
        for (int s = 0; s < nsamples; s++) tot[s] += c[s];
      }
    }
    if (has_order) {
      /* a sample taken twice would get two columns: refused */
      for (int k = 0; k < ns; k++) {
        int s = ord[k] - 1;
        if (s < 0 || s >= nsamples || tot[s] < 0) {
          error("`order` must hold distinct samples within 1..%d", nsamples);
        }
        cnt[k] = tot[s];
        tot[s] = -1 - tot[s];
      }
    } else {
      for (int k = 0; k < ns; k++) cnt[k] = tot[k];
    }
  } else {
    if (has_keep) error("`keep` needs `transpose`");
    for (int k = 0; k < ns; k++) {
      int c = has_order ? ord[k] - 1 : k;
      if (c < 0 || c >= nsamples) {
        error("`order` must hold samples within 1..%d", nsamples);
      }
    }
    if (nparts > ns) nparts = ns > 0 ? ns : 1;
    gp = (gather_part *) R_alloc(nparts, sizeof(gather_part));
    for (int t = 0; t < nparts; t++) {
      gather_part *q = gp + t;
      q->in = &in;
      q->ord = ord;
      q->from = (int) ((int64_t) ns * t / nparts);
      q->to = (int) ((int64_t) ns * (t + 1) / nparts);
      q->add = add;
      q->drop = drop;
      q->ns = ns;
      q->cnt = cnt;
      q->div = div;
      q->nonfinite = 0;
    }
    run_parts(gather_count, gp, sizeof(gather_part), nparts);
  }

  int64_t total = 0;
  for (int k = 0; k < ns; k++) total += (int64_t) cnt[k] + add;
  if (total > INT_MAX) {
    error("the design would hold %.0f entries, more than a sparse matrix can (%d)",
          (double) total, INT_MAX);
  }
  const char *names[] = {"p", "i", "x", "dim", "centre", "scale",
                         "nonfinite"};
  SEXP built = PROTECT(named_list(names, 7));
  SEXP sp = PROTECT(allocVector(INTSXP, (R_xlen_t) ns + 1));
  SEXP si = PROTECT(allocVector(INTSXP, (R_xlen_t) total));
  SEXP sx = PROTECT(allocVector(REALSXP, (R_xlen_t) total));
  SET_VECTOR_ELT(built, 0, sp);
  SET_VECTOR_ELT(built, 1, si);
  SET_VECTOR_ELT(built, 2, sx);
  UNPROTECT(3);
  int *op = INTEGER(sp), *oi = INTEGER(si);
  double *ox = REAL(sx);
  op[0] = 0;
  for (int k = 0; k < ns; k++) op[k + 1] = op[k] + cnt[k] + add;
  if (total >= 1 << 20) {
    populate(oi, (size_t) total * sizeof(int), ox,
             (size_t) total * sizeof(double), nparts);
  }

  double nonfinite = 0;
  if (tr) {
    size_t nsa = nsamples > 0 ? (size_t) nsamples : 1;
    if (has_order) {
      /* samples left out (their totals not marked) get no slot */
      for (int s = 0; s < nsamples; s++) {
        if (tot[s] < 0) continue;
        for (int t = 0; t < nparts; t++) cur[nsa * t + s] = -1;
      }
    }
    /* the intercept of every column, and each part's first free slot:
     * split by columns, which the first writes of the output (its page
     * faults) follow */
    slot_part *sp = (slot_part *) R_alloc(nparts, sizeof(slot_part));
    for (int t = 0; t < nparts; t++) {
      slot_part *q = sp + t;
      q->ord = ord;
      q->from = (int) ((int64_t) ns * t / nparts);
      q->to = (int) ((int64_t) ns * (t + 1) / nparts);
      q->add = add;
      q->nparts = nparts;
      q->nsa = nsa;
      q->op = op;
      q->cur = cur;
      q->oi = oi;
      q->ox = ox;
    }
    run_parts(transpose_slots, sp, sizeof(slot_part), nparts);
    for (int t = 0; t < nparts; t++) {
      tp[t].oi = oi;
      tp[t].ox = ox;
    }
    run_parts(transpose_scatter, tp, sizeof(transpose_part), nparts);
    for (int t = 0; t < nparts; t++) nonfinite += tp[t].nonfinite;
  } else {
    for (int t = 0; t < nparts; t++) {
      gp[t].op = op;
      gp[t].oi = oi;
      gp[t].ox = ox;
    }
    run_parts(gather_fill, gp, sizeof(gather_part), nparts);
    for (int t = 0; t < nparts; t++) nonfinite += gp[t].nonfinite;
  }

  csc out;
  out.nrow = nr;
  out.ncol = ns;
  out.p = op;
  out.i = oi;
  out.x = ox;
  SEXP sdim = PROTECT(allocVector(INTSXP, 2));
  INTEGER(sdim)[0] = nr;
  INTEGER(sdim)[1] = ns;
  SET_VECTOR_ELT(built, 3, sdim);
  UNPROTECT(1);
  if (div) {
    /* applied as the entries were placed, the values not finite counted */
    SEXP sc = PROTECT(duplicate(centre));
    SEXP ss = PROTECT(duplicate(scale));
    SET_VECTOR_ELT(built, 4, sc);
    SET_VECTOR_ELT(built, 5, ss);
    UNPROTECT(2);
  } else {
    nonfinite = scale_built_parts(built, &out, learn, icpt, centre, scale,
                                  nparts);
  }
  SET_VECTOR_ELT(built, 6, ScalarReal(nonfinite));
  UNPROTECT(1);
  return built;
}

/* design_scaling(p, i, x, dim, transpose, keep, add_intercept, intercept,
 *                drop_zeros)
 *
 * The scaling that design_build(standardize = TRUE) learns for all the
 * samples in their stored order, without building the design: each row's
 * figures summed over its samples in the same order (a transposed input
 * holds a feature's entries in sample order; a features-in-rows input is
 * read as the design, the intercept row added). The arguments are those of
 * design_build(). Returns list(centre, scale, nonfinite); centre and scale
 * are NULL when some entry is not finite, as design_build() leaves them. */
static SEXP design_scaling(SEXP p, SEXP i, SEXP x, SEXP dim, SEXP transpose,
                           SEXP keep, SEXP add_intercept, SEXP intercept,
                           SEXP drop_zeros) {
  int in_nrow = INTEGER(dim)[0], in_ncol = INTEGER(dim)[1];
  csc in = csc_of(p, i, x, in_nrow, in_ncol);
  int tr = asLogical(transpose);
  int add = asLogical(add_intercept);
  int icpt = asLogical(intercept);
  int drop = asLogical(drop_zeros);
  int nsamples = tr ? in_nrow : in_ncol;
  int has_keep = !isNull(keep);
  if (has_keep && !tr) error("`keep` needs `transpose`");
  int nkeep = has_keep ? LENGTH(keep) : (tr ? in_ncol : in_nrow);
  const int *kp = has_keep ? INTEGER(keep) : NULL;
  if ((int64_t) nkeep + add > INT_MAX) {
    error("the design would have %.0f rows, more than a sparse matrix can (%d)",
          (double) nkeep + add, INT_MAX);
  }
  int nr = nkeep + add;
  SEXP sc = PROTECT(allocVector(REALSXP, nr));
  SEXP ss = PROTECT(allocVector(REALSXP, nr));
  double *c = REAL(sc), *s = REAL(ss);
  row_figures *f = new_figures(nr, c, s);
  int any_odd = 0;
  double bad = 0;
  if (add) {
    /* the intercept's ones: never scaled */
    f[0].stored = f[0].nonzero = nsamples;
    f[0].s1 = f[0].s2 = (double) nsamples;
  }
  if (tr) {
    for (int jj = 0; jj < nkeep; jj++) {
      int j = has_keep ? kp[jj] : jj;
      row_figures *g = f + jj + add;
      for (int e = in.p[j]; e < in.p[j + 1]; e++) {
        double v = in.x[e];
        if (drop && v == 0) continue;
        if (!finite_value(v)) bad++;
        g->stored++;
        if (v != 0) g->nonzero++;
        if (v != 0 && v != 1) {
          g->odd++;
          any_odd = 1;
        }
        g->s1 += v;
        g->s2 += v * v;
      }
    }
  } else {
    int64_t nnz = in.p[in_ncol];
    for (int64_t e = 0; e < nnz; e++) {
      double v = in.x[e];
      if (drop && v == 0) continue;
      if (e + 16 < nnz) PREFETCH(f + in.i[e + 16] + add);
      row_figures *g = f + in.i[e] + add;
      if (!finite_value(v)) bad++;
      g->stored++;
      if (v != 0) g->nonzero++;
      if (v != 0 && v != 1) {
        g->odd++;
        any_odd = 1;
      }
      g->s1 += v;
      g->s2 += v * v;
    }
  }
  const char *names[] = {"centre", "scale", "nonfinite"};
  SEXP out = PROTECT(named_list(names, 3));
  if (bad == 0) {
    scaling_of_figures(f, nr, nsamples, any_odd, icpt, c, s);
    SET_VECTOR_ELT(out, 0, sc);
    SET_VECTOR_ELT(out, 1, ss);
  }
  SET_VECTOR_ELT(out, 2, ScalarReal(bad));
  UNPROTECT(3);
  return out;
}

/* One part of a scan of values: the smallest and largest of [from, to),
 * and the counts of zeros and of values that are not numbers. */
typedef struct {
  const double *x;
  R_xlen_t from, to;
  double lo, hi, zeros, nan;
} scan_part;

static void *scan_values(void *arg) {
  scan_part *q = (scan_part *) arg;
  double lo = R_PosInf, hi = R_NegInf, zeros = 0, nan = 0;
  for (R_xlen_t e = q->from; e < q->to; e++) {
    double v = q->x[e];
    if (v != v) {
      nan++;
      continue;
    }
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    if (v == 0) zeros++;
  }
  q->lo = lo;
  q->hi = hi;
  q->zeros = zeros;
  q->nan = nan;
  return NULL;
}

/* value_scan(x, threads)
 *
 * One read of the values of a matrix for the checks and the zero drop of a
 * design: c(smallest, largest, zeros), the first two NA when a value is not
 * a number and 0 when there are no values. */
static SEXP value_scan(SEXP x, SEXP threads) {
  R_xlen_t n = XLENGTH(x);
  int nparts = part_count(threads);
  if (n < nparts) nparts = 1;
  scan_part sp[THREADS_MAX];
  for (int t = 0; t < nparts; t++) {
    sp[t].x = REAL(x);
    sp[t].from = n * t / nparts;
    sp[t].to = n * (t + 1) / nparts;
  }
  run_parts(scan_values, sp, sizeof(scan_part), nparts);
  double lo = R_PosInf, hi = R_NegInf, zeros = 0, nan = 0;
  for (int t = 0; t < nparts; t++) {
    if (sp[t].lo < lo) lo = sp[t].lo;
    if (sp[t].hi > hi) hi = sp[t].hi;
    zeros += sp[t].zeros;
    nan += sp[t].nan;
  }
  SEXP out = PROTECT(allocVector(REALSXP, 3));
  REAL(out)[0] = n == 0 ? 0 : nan > 0 ? NA_REAL : lo;
  REAL(out)[1] = n == 0 ? 0 : nan > 0 ? NA_REAL : hi;
  REAL(out)[2] = zeros;
  UNPROTECT(1);
  return out;
}

static const R_CallMethodDef call_methods[] = {
  {"design_build", (DL_FUNC) &design_build, 14},
  {"design_scaling", (DL_FUNC) &design_scaling, 9},
  {"value_scan", (DL_FUNC) &value_scan, 2},
  {"hash_design", (DL_FUNC) &hash_design, 19},
  {NULL, NULL, 0}
};

void attribute_visible R_init_VelmoraDesign(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
