/* The hashed design ("hashing trick") of a data frame's variables, built
 * straight into the core's layout: one row per bucket after the constant
 * "(Intercept)" row, one column per sample in visiting order, the entries
 * of a sample that share a bucket summed and zeros left out, optionally
 * scaled as design_build() scales.
 *
 * A key's bucket is the low bits of Jenkins's one-at-a-time hash (32 bits,
 * the seed its initial state) of its key text, as Velmora's R code defines
 * it (see hash_keys()): a categorical part at a level is `name=level`, a
 * numeric part `name`, each prefixed with `label|` in an interaction, whose
 * bucket is the exclusive or of its parts'. Names and labels come escaped;
 * levels are escaped here, byte by byte, as they are hashed: \ = : | < get
 * a backslash, bytes from 0x80 up become <hh>, a missing level is \N. Each
 * level that the rows hold is hashed once per term, before the rows are
 * read.
 *
 * The passes over the levels, the rows and the samples may be split over
 * threads (each writes its own part of plain arrays; see run_shares()):
 * the design is the same to the bit whatever their number.
 *
 * The sum of the entries of a sample in one bucket is the one Velmora's R
 * assembly made: in the order of the terms, folded from the right, so that
 * the design is the same to the bit. */

#include <R.h>
#include <Rinternals.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "design.h"

#if defined(__GNUC__) || defined(__clang__)
#define PREFETCH(addr) __builtin_prefetch(addr)
#else
#define PREFETCH(addr) ((void) 0)
#endif

/* ---- scratch memory ------------------------------------------------------ */

/* The temporaries of a call live outside R's heap, so that they do not grow
 * it and bring on collections that mark the whole heap: they are held by an
 * external pointer that frees them when the call ends or, after an error,
 * when R collects it. */
typedef struct {
  void **ptr;
  int n, cap;
} scratch;

static void scratch_release(SEXP handle) {
  scratch *s = (scratch *) R_ExternalPtrAddr(handle);
  if (s == NULL) return;
  for (int k = 0; k < s->n; k++) free(s->ptr[k]);
  free(s->ptr);
  free(s);
  R_ClearExternalPtr(handle);
}

static SEXP scratch_new(void) {
  scratch *s = (scratch *) calloc(1, sizeof(scratch));
  if (s == NULL) error("out of memory for the hashed design's temporaries");
  SEXP handle = PROTECT(R_MakeExternalPtr(s, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, scratch_release, TRUE);
  UNPROTECT(1);
  return handle;
}

/* `bytes` of scratch memory (at least 1), or NULL to replace `old` (held by
 * the scratch) by a larger block. */
static void *scratch_resize(SEXP handle, void *old, size_t bytes) {
  scratch *s = (scratch *) R_ExternalPtrAddr(handle);
  if (bytes == 0) bytes = 1;
  if (old != NULL) {
    for (int k = 0; k < s->n; k++) {
      if (s->ptr[k] != old) continue;
      void *q = realloc(old, bytes);
      if (q == NULL) error("out of memory for the hashed design's temporaries");
      s->ptr[k] = q;
      return q;
    }
    error("scratch memory not held");
  }
  if (s->n == s->cap) {
    int cap = s->cap ? 2 * s->cap : 16;
    void **q = (void **) realloc(s->ptr, (size_t) cap * sizeof(void *));
    if (q == NULL) error("out of memory for the hashed design's temporaries");
    s->ptr = q;
    s->cap = cap;
  }
  void *q = malloc(bytes);
  if (q == NULL) error("out of memory for the hashed design's temporaries");
  s->ptr[s->n++] = q;
  return q;
}

static void *scratch_get(SEXP handle, size_t bytes) {
  return scratch_resize(handle, NULL, bytes);
}

/* ---- the hash ------------------------------------------------------------ */

static inline uint32_t oaat_byte(uint32_t h, unsigned char b) {
  h += b;
  h += h << 10;
  h ^= h >> 6;
  return h;
}

static inline uint32_t oaat_close(uint32_t h) {
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

/* The state after the bytes of a text that is already a key text. */
static uint32_t oaat_text(uint32_t h, const char *s) {
  for (const unsigned char *c = (const unsigned char *) s; *c; c++) {
    h = oaat_byte(h, *c);
  }
  return h;
}

/* The state after the key text of a level, given as its UTF-8 bytes (NULL
 * for a missing level): the bytes escaped. Reads no R object, so that
 * threads may call it. */
static uint32_t oaat_level(uint32_t h, const char *s) {
  static const char hex[] = "0123456789abcdef";
  if (s == NULL) {
    h = oaat_byte(h, '\\');
    return oaat_byte(h, 'N');
  }
  for (const unsigned char *c = (const unsigned char *) s; *c; c++) {
    unsigned char b = *c;
    if (b == '\\' || b == '=' || b == ':' || b == '|' || b == '<') {
      h = oaat_byte(h, '\\');
      h = oaat_byte(h, b);
    } else if (b >= 0x80) {
      h = oaat_byte(h, '<');
      h = oaat_byte(h, (unsigned char) hex[b >> 4]);
      h = oaat_byte(h, (unsigned char) hex[b & 15]);
      h = oaat_byte(h, '>');
    } else {
      h = oaat_byte(h, b);
    }
  }
  return h;
}

/* The UTF-8 bytes of a level (NULL when missing), read in the main thread;
 * a translation lives until the call's end. */
static const char *level_text(SEXP level) {
  if (level == NA_STRING) return NULL;
  return getCharCE(level) == CE_BYTES ? CHAR(level) : translateCharUTF8(level);
}

/* ---- threads ------------------------------------------------------------- */

/* Work split over POSIX threads made and joined within the call: each
 * thread fills its own part of plain C arrays and calls nothing of R. A
 * thread that can't be started has its share done by the calling one. */
#define MAX_THREADS 64

typedef void (*share_fn)(void *arg, int t, int nt);

typedef struct {
  share_fn fn;
  void *arg;
  int t, nt;
} share;

#ifndef _WIN32
#include <pthread.h>
static void *share_main(void *p) {
  share *j = (share *) p;
  j->fn(j->arg, j->t, j->nt);
  return NULL;
}
#endif

static void run_shares(int nt, share_fn fn, void *arg) {
  if (nt > MAX_THREADS) nt = MAX_THREADS;
  if (nt <= 1) {
    fn(arg, 0, 1);
    return;
  }
#ifndef _WIN32
  pthread_t tid[MAX_THREADS];
  share job[MAX_THREADS];
  int started[MAX_THREADS];
  for (int t = 1; t < nt; t++) {
    job[t].fn = fn;
    job[t].arg = arg;
    job[t].t = t;
    job[t].nt = nt;
    started[t] = pthread_create(tid + t, NULL, share_main, job + t) == 0;
  }
  fn(arg, 0, nt);
  for (int t = 1; t < nt; t++) {
    if (started[t]) pthread_join(tid[t], NULL);
    else fn(arg, t, nt);
  }
#else
  for (int t = 0; t < nt; t++) fn(arg, t, nt);
#endif
}

/* The bounds of share t of nt over 0..n-1. */
static inline int64_t share_from(int64_t n, int t, int nt) {
  return n * t / nt;
}

/* ---- terms --------------------------------------------------------------- */

/* A part of a term: a categorical variable (codes into levels, the bucket
 * of each level that occurs, hashed before the rows are read) or a numeric
 * one (its values and its one bucket). `state` is the hash state after the
 * part's key prefix. */
typedef struct {
  const int *codes;
  const double *values;
  SEXP levels;
  const char **text;
  int nlevels;
  uint32_t state;
  int *bucket;
  int constant;
  uint32_t mask;
  int bad;
} part;

typedef struct {
  int nparts, ncat;
  part *parts;
} term;

static inline int part_bucket(const part *pt, int r) {
  if (pt->codes == NULL) return pt->constant;
  return pt->bucket[pt->codes[r] - 1];
}

/* The bucket (0-based) and value of term `t` in row `r`. */
static inline int term_entry(const term *t, int r, double *value) {
  int b = 0, numeric = 0;
  double v = 1.0;
  for (int j = 0; j < t->nparts; j++) {
    const part *pt = t->parts + j;
    b ^= part_bucket(pt, r);
    if (pt->values != NULL) {
      v = numeric ? v * pt->values[r] : pt->values[r];
      numeric = 1;
    }
  }
  *value = v;
  return b;
}

/* The entries of row `r` in `ri`, `rv` (room for one per term and the
 * intercept's): ordered by design row, entries of one row summed in the
 * order of their terms from the right, zero sums left out. Returns their
 * number. */
static int row_entries(const term *terms, int nterms, int off, int r, int *ri,
                       double *rv) {
  int m = 0;
  if (off) {
    ri[0] = 0;
    rv[0] = 1.0;
    m = 1;
  }
  for (int t = 0; t < nterms; t++) {
    ri[m] = term_entry(terms + t, r, rv + m) + off;
    m++;
  }
  /* a stable insertion sort: the rows are few */
  for (int a = 1; a < m; a++) {
    int key = ri[a];
    double kv = rv[a];
    int b = a - 1;
    while (b >= 0 && ri[b] > key) {
      ri[b + 1] = ri[b];
      rv[b + 1] = rv[b];
      b--;
    }
    ri[b + 1] = key;
    rv[b + 1] = kv;
  }
  int w = 0;
  for (int a = 0; a < m;) {
    int e = a;
    while (e + 1 < m && ri[e + 1] == ri[a]) e++;
    double s = rv[a];
    if (e > a) {
      double acc = rv[e];
      for (int q = e - 1; q > a; q--) acc = rv[q] + acc;
      s = rv[a] + acc;
    }
    if (s != 0) {
      ri[w] = ri[a];
      rv[w] = s;
      w++;
    }
    a = e + 1;
  }
  return w;
}

/* The number of entries of row `r` (what row_entries() would return), with
 * their design rows in `ri` (in no particular order), found without
 * ordering them when no two share a row and no value is 0, as in nearly
 * every row of a design of many buckets. */
static int row_count(const term *terms, int nterms, int off, int r, int *ri,
                     double *rv) {
  int zero = 0, same = 0;
  for (int t = 0; t < nterms; t++) {
    ri[t] = term_entry(terms + t, r, rv + t) + off;
    zero |= rv[t] == 0;
  }
  for (int a = 1; a < nterms; a++) {
    for (int b = 0; b < a; b++) same |= ri[a] == ri[b];
  }
  if (zero || same) return row_entries(terms, nterms, off, r, ri, rv);
  if (off) {
    ri[nterms] = 0;
    rv[nterms] = 1.0;
  }
  return nterms + off;
}

/* The position of `row` in the increasing rows `keep` (-1 if absent). */
static int kept_at(const int *keep, int nkeep, int row) {
  int lo = 0, hi = nkeep - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (keep[mid] < row) lo = mid + 1;
    else if (keep[mid] > row) hi = mid - 1;
    else return mid;
  }
  return -1;
}

/* ---- the scaling, learnt as the design is written ------------------------ */

static inline int finite_value(double v) { return (v - v) == 0.0; }

static int int_cmp(const void *a, const void *b) {
  int x = *(const int *) a, y = *(const int *) b;
  return (x > y) - (x < y);
}

/* The figures that the scaling of one row needs (see build.c). */
typedef struct {
  double s1, s2;
  int stored, nonzero, odd, unused;
} odd_figures;

/* The rows of the design that hold a value other than 0 and 1, which alone
 * can be scaled: an open-addressing table from their output row to their
 * figures, and the positions of their entries in the design. */
typedef struct {
  int n, mask;
  uint64_t *bit;
  int *slot_row, *slot_at, *rows;
  odd_figures *f;
  int *pos, *at;
  int64_t npos, cap;
} odd_rows;

static inline uint32_t odd_slot(int row, int mask) {
  uint32_t h = (uint32_t) row * 2654435761u;
  return (h ^ (h >> 15)) & (uint32_t) mask;
}

/* The table of the rows `odd` (design rows, 0-based, increasing), in output
 * rows (their positions in `keep` when given). */
static void odd_rows_init(odd_rows *o, SEXP odd, SEXP keep, const int *kp,
                          int nkeep, int nr, SEXP tmp) {
  int nodd = LENGTH(odd);
  const int *q = INTEGER(odd);
  int size = 16;
  while (size < 2 * nodd) size <<= 1;
  o->mask = size - 1;
  o->slot_row = (int *) scratch_get(tmp, (size_t) size * sizeof(int));
  o->slot_at = (int *) scratch_get(tmp, (size_t) size * sizeof(int));
  o->rows = (int *) scratch_get(tmp, (size_t) nodd * sizeof(int));
  o->f = (odd_figures *) scratch_get(tmp, (size_t) nodd * sizeof(odd_figures));
  memset(o->slot_row, 0xff, (size_t) size * sizeof(int));
  o->n = 0;
  /* a bit per output row, when they are not too many, rejects the entries
   * of the other rows at once */
  o->bit = NULL;
  if (nr <= ((int64_t) 1 << 27)) {
    size_t words = ((size_t) nr + 63) / 64;
    o->bit = (uint64_t *) scratch_get(tmp, words * sizeof(uint64_t));
    memset(o->bit, 0, words * sizeof(uint64_t));
  }
  for (int k = 0; k < nodd; k++) {
    int row = isNull(keep) ? q[k] : kept_at(kp, nkeep, q[k]);
    if (row < 0) continue;
    uint32_t s = odd_slot(row, o->mask);
    while (o->slot_row[s] >= 0 && o->slot_row[s] != row) {
      s = (s + 1) & (uint32_t) o->mask;
    }
    if (o->slot_row[s] == row) continue;
    if (o->bit != NULL) o->bit[row >> 6] |= (uint64_t) 1 << (row & 63);
    o->slot_row[s] = row;
    o->slot_at[s] = o->n;
    o->rows[o->n] = row;
    memset(o->f + o->n, 0, sizeof(odd_figures));
    o->n++;
  }
  o->pos = o->at = NULL;
  o->npos = o->cap = 0;
}

/* An entry written at `pos`: summed into its row's figures when the row is
 * one of the table's, in the order learn_scaling() sums them. Returns
 * whether it is. */
static inline int odd_rows_add(odd_rows *o, int row, double v, int pos,
                               SEXP tmp) {
  if (o->n == 0) return 0;
  if (o->bit != NULL && !((o->bit[row >> 6] >> (row & 63)) & 1)) return 0;
  uint32_t s = odd_slot(row, o->mask);
  int r;
  while ((r = o->slot_row[s]) >= 0 && r != row) {
    s = (s + 1) & (uint32_t) o->mask;
  }
  if (r < 0) return 0;
  int at = o->slot_at[s];
  odd_figures *g = o->f + at;
  g->stored++;
  if (v != 0) g->nonzero++;
  if (v != 0 && v != 1) g->odd++;
  g->s1 += v;
  g->s2 += v * v;
  if (o->npos == o->cap) {
    o->cap = o->cap ? 2 * o->cap : 4096;
    o->pos = (int *) scratch_resize(tmp, o->pos, (size_t) o->cap * sizeof(int));
    o->at = (int *) scratch_resize(tmp, o->at, (size_t) o->cap * sizeof(int));
  }
  o->pos[o->npos] = pos;
  o->at[o->npos++] = at;
  return 1;
}

/* The scaling of a design of `n` samples and `nr` rows from the figures of
 * its odd rows, as learn_scaling() and apply_scaling() in build.c make it,
 * applied to the entries of those rows in `x`; slots 4 and 5 of `built` get
 * it. Returns 0, and changes nothing, when a centred row is missing from a
 * sample (the design would gain entries: the caller scales it whole). */
static int odd_rows_scale(odd_rows *o, SEXP built, double *x, int n, int nr,
                          int intercept) {
  SEXP sc = PROTECT(allocVector(REALSXP, nr));
  SEXP ss = PROTECT(allocVector(REALSXP, nr));
  double *c = REAL(sc), *s = REAL(ss);
  for (int r = 0; r < nr; r++) {
    c[r] = 0.0;
    s[r] = 1.0;
  }
  int any_odd = 0;
  for (int j = 0; j < o->n; j++) any_odd |= o->f[j].odd > 0;
  if (any_odd) {
    double dn = (double) n;
    for (int j = 0; j < o->n; j++) {
      odd_figures *g = o->f + j;
      int r = o->rows[j];
      int dense = g->stored >= dn / 2;
      double spread;
      if (dense && n > 1) {
        double d = g->s2 - g->s1 * g->s1 / dn;
        if (!(d > 0)) d = ISNAN(d) ? d : 0.0;
        spread = sqrt(d / (double) (n - 1));
      } else {
        spread = sqrt(g->s2 / (double) (g->nonzero > 1 ? g->nonzero : 1));
      }
      int use = g->odd > 0 && R_FINITE(spread) && spread > 0;
      if (intercept && r == 0) use = 0;
      if (use) s[r] = spread;
      if (intercept && use && dense) c[r] = g->s1 / dn;
      if (c[r] != 0 && g->stored != n) {
        UNPROTECT(2);
        return 0;
      }
    }
    /* the divisor and shift of each odd row, then its entries */
    double *ds = (double *) R_alloc(2 * (size_t) (o->n > 0 ? o->n : 1),
                                    sizeof(double));
    for (int j = 0; j < o->n; j++) {
      int r = o->rows[j];
      ds[2 * j] = s[r];
      ds[2 * j + 1] = c[r] != 0 ? c[r] / s[r] : 0.0;
    }
    for (int64_t q = 0; q < o->npos; q++) {
      const double *d = ds + 2 * (size_t) o->at[q];
      int pos = o->pos[q];
      double v = x[pos] / d[0];
      x[pos] = d[1] != 0 ? v - d[1] : v;
    }
  }
  SET_VECTOR_ELT(built, 4, sc);
  SET_VECTOR_ELT(built, 5, ss);
  UNPROTECT(2);
  return 1;
}

/* ---- keys ---------------------------------------------------------------- */

static SEXP key_list(int nkeys, const int *first, const int *count,
                     const term *t) {
  const char *names[] = {"first", "n", "bucket"};
  SEXP out = PROTECT(named_list(names, 3));
  SEXP sf = PROTECT(allocVector(INTSXP, nkeys));
  SEXP sn = PROTECT(allocVector(INTSXP, nkeys));
  SEXP sb = PROTECT(allocVector(INTSXP, nkeys));
  for (int k = 0; k < nkeys; k++) {
    double v;
    INTEGER(sf)[k] = first[k] + 1;
    INTEGER(sn)[k] = count[k];
    INTEGER(sb)[k] = term_entry(t, first[k], &v);
  }
  SET_VECTOR_ELT(out, 0, sf);
  SET_VECTOR_ELT(out, 1, sn);
  SET_VECTOR_ELT(out, 2, sb);
  UNPROTECT(4);
  return out;
}

/* The keys of a term in the rows 0..n-1: the first row (0-based) that
 * holds each key and its number of rows. A key is a combination of levels
 * of the term's categorical parts; a term without one has one key. The
 * arrays are the caller's (see keys_room()); reads nothing of R. */
typedef struct {
  const term *t;
  int n, nkeys;
  int *first, *count, *slot;
  size_t size;
  /* when the codes of the categorical parts pack into one number (in mixed
   * radix, `space` values in `kbits` bits): the packed codes and rows, and
   * room for a radix sort of them when there are more values than rows */
  double space;
  int kbits;
  uint64_t *key, *key2;
  int *row, *row2;
} term_keys;

/* The room that the keys of a term need. */
static void keys_room(term_keys *k, const term *t, int n, SEXP tmp) {
  k->t = t;
  k->n = n;
  k->nkeys = 0;
  k->first = k->count = k->slot = k->row = k->row2 = NULL;
  k->key = k->key2 = NULL;
  k->size = 0;
  k->space = 0;
  k->kbits = 0;
  if (n == 0 || t->ncat == 0) return;
  size_t len = (size_t) n;
  if (t->ncat == 1) {
    const part *pt = t->parts;
    while (pt->codes == NULL) pt++;
    len = (size_t) pt->nlevels;
  } else {
    double space = 1;
    for (int j = 0; j < t->nparts; j++) {
      if (t->parts[j].codes != NULL) space *= (double) t->parts[j].nlevels;
    }
    if (space <= (double) n) {
      /* a count per packed value */
      k->space = space;
      len = (size_t) space;
    } else if (space < 4.0e18) {
      k->space = space;
      while (k->kbits < 62 && ldexp(1.0, k->kbits) < space) k->kbits++;
      k->key = (uint64_t *) scratch_get(tmp, len * sizeof(uint64_t));
      k->key2 = (uint64_t *) scratch_get(tmp, len * sizeof(uint64_t));
      k->row = (int *) scratch_get(tmp, len * sizeof(int));
      k->row2 = (int *) scratch_get(tmp, len * sizeof(int));
    } else {
      k->size = 1;
      while (k->size < 2 * (size_t) n) k->size <<= 1;
      k->slot = (int *) scratch_get(tmp, k->size * sizeof(int));
    }
  }
  k->first = (int *) scratch_get(tmp, len * sizeof(int));
  k->count = (int *) scratch_get(tmp, len * sizeof(int));
}

/* The codes of the categorical parts of a term at row `r` as one number,
 * in mixed radix (see keys_room()). */
static inline uint64_t packed_codes(const term *t, int r) {
  uint64_t key = 0;
  for (int j = 0; j < t->nparts; j++) {
    const part *pt = t->parts + j;
    if (pt->codes == NULL) continue;
    key = key * (uint64_t) pt->nlevels + (uint64_t) (pt->codes[r] - 1);
  }
  return key;
}

static void keys_count(term_keys *k) {
  const term *t = k->t;
  int n = k->n;
  if (n == 0) {
    k->nkeys = 0;
  } else if (t->ncat == 0) {
    k->nkeys = 1;
  } else if (t->ncat == 1) {
    const part *pt = t->parts;
    while (pt->codes == NULL) pt++;
    int nl = pt->nlevels;
    int *count = k->count, *first = k->first;
    memset(count, 0, (size_t) nl * sizeof(int));
    for (int r = 0; r < n; r++) {
      int c = pt->codes[r] - 1;
      if (count[c]++ == 0) first[c] = r;
    }
    int nkeys = 0;
    for (int c = 0; c < nl; c++) {
      if (count[c] > 0) {
        count[nkeys] = count[c];
        first[nkeys] = first[c];
        nkeys++;
      }
    }
    k->nkeys = nkeys;
  } else if (k->space > 0 && k->key == NULL) {
    /* few combinations of levels: a count per packed value */
    int nv = (int) k->space;
    int *count = k->count, *first = k->first;
    memset(count, 0, (size_t) nv * sizeof(int));
    for (int r = 0; r < n; r++) {
      int c = (int) packed_codes(t, r);
      if (count[c]++ == 0) first[c] = r;
    }
    int nkeys = 0;
    for (int c = 0; c < nv; c++) {
      if (count[c] > 0) {
        count[nkeys] = count[c];
        first[nkeys] = first[c];
        nkeys++;
      }
    }
    k->nkeys = nkeys;
  } else if (k->key != NULL) {
    /* the rows sorted by their packed codes (a stable radix sort of 11
     * bits a pass, so that each key's rows stay in their order): each run
     * of equal codes is a key, its first row the first of the run */
    uint64_t *key = k->key, *key2 = k->key2;
    int *row = k->row, *row2 = k->row2;
    for (int r = 0; r < n; r++) {
      key[r] = packed_codes(t, r);
      row[r] = r;
    }
    for (int shift = 0; shift < k->kbits; shift += 11) {
      size_t at[2048];
      memset(at, 0, sizeof(at));
      for (int r = 0; r < n; r++) at[(key[r] >> shift) & 2047]++;
      size_t sum = 0;
      for (int d = 0; d < 2048; d++) {
        size_t c = at[d];
        at[d] = sum;
        sum += c;
      }
      for (int r = 0; r < n; r++) {
        size_t q = at[(key[r] >> shift) & 2047]++;
        key2[q] = key[r];
        row2[q] = row[r];
      }
      uint64_t *kt = key;
      key = key2;
      key2 = kt;
      int *rt = row;
      row = row2;
      row2 = rt;
    }
    int *first = k->first, *count = k->count;
    int nkeys = 0;
    for (int r = 0; r < n;) {
      int e = r + 1;
      while (e < n && key[e] == key[r]) e++;
      first[nkeys] = row[r];
      count[nkeys] = e - r;
      nkeys++;
      r = e;
    }
    k->nkeys = nkeys;
  } else {
    /* combinations found in an open-addressing table of rows */
    size_t size = k->size;
    int *slot = k->slot, *first = k->first, *count = k->count;
    memset(slot, 0xff, size * sizeof(int));
    int nkeys = 0;
    for (int r = 0; r < n; r++) {
      uint64_t h = 0x9e3779b97f4a7c15ULL;
      for (int j = 0; j < t->nparts; j++) {
        if (t->parts[j].codes == NULL) continue;
        h = (h ^ (uint32_t) t->parts[j].codes[r]) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
      }
      size_t s = (size_t) h & (size - 1);
      for (;;) {
        int q = slot[s];
        if (q < 0) {
          slot[s] = nkeys;
          first[nkeys] = r;
          count[nkeys] = 1;
          nkeys++;
          break;
        }
        int f = first[q], same = 1;
        for (int j = 0; j < t->nparts && same; j++) {
          const int *codes = t->parts[j].codes;
          if (codes != NULL && codes[f] != codes[r]) same = 0;
        }
        if (same) {
          count[q]++;
          break;
        }
        s = (s + 1) & (size - 1);
      }
    }
    k->nkeys = nkeys;
  }
}

/* The keys of terms counted, a term per thread. */
typedef struct {
  term_keys *k;
  int nterms;
} keys_job;

static void keys_share(void *arg, int t, int nt) {
  keys_job *j = (keys_job *) arg;
  for (int q = t; q < j->nterms; q += nt) keys_count(j->k + q);
}

/* The keys of a term as R reads them: list(first, n, bucket), the first row
 * 1-based. */
static SEXP keys_list(term_keys *k) {
  if (k->nkeys == 1 && k->t->ncat == 0) {
    int first = 0;
    return key_list(1, &first, &k->n, k->t);
  }
  return key_list(k->nkeys, k->first, k->count, k->t);
}

/* The figures of the keys of all terms that print() shows, as an integer
 * vector: the keys, the buckets they use and the keys that share their
 * bucket with another key. The buckets are counted in a table of all
 * buckets when they are not many beside the keys, else sorted. */
static SEXP keys_figures(term_keys *tk, int nterms, int bits, SEXP tmp) {
  int64_t nkeys = 0;
  for (int t = 0; t < nterms; t++) nkeys += tk[t].nkeys;
  int *kb = (int *) scratch_get(tmp, (size_t) nkeys * sizeof(int));
  int64_t w = 0;
  for (int t = 0; t < nterms; t++) {
    for (int k = 0; k < tk[t].nkeys; k++) {
      double v;
      int first = tk[t].t->ncat == 0 ? 0 : tk[t].first[k];
      kb[w++] = term_entry(tk[t].t, first, &v);
    }
  }
  int64_t nb = ((int64_t) 1) << bits, used = 0, colliding = 0;
  if (nb <= 8 * nkeys + 1024) {
    unsigned char *seen = (unsigned char *) scratch_get(tmp, (size_t) nb);
    memset(seen, 0, (size_t) nb);
    for (int64_t k = 0; k < nkeys; k++) {
      if (seen[kb[k]] < 2) seen[kb[k]]++;
    }
    for (int64_t q = 0; q < nb; q++) used += seen[q] > 0;
    for (int64_t k = 0; k < nkeys; k++) colliding += seen[kb[k]] > 1;
  } else {
    if (nkeys > 1) qsort(kb, (size_t) nkeys, sizeof(int), int_cmp);
    for (int64_t a = 0; a < nkeys;) {
      int64_t e = a;
      while (e + 1 < nkeys && kb[e + 1] == kb[a]) e++;
      used++;
      if (e > a) colliding += e - a + 1;
      a = e + 1;
    }
  }
  SEXP out = PROTECT(allocVector(INTSXP, 3));
  INTEGER(out)[0] = (int) nkeys;
  INTEGER(out)[1] = (int) used;
  INTEGER(out)[2] = (int) colliding;
  UNPROTECT(1);
  return out;
}

/* ---- the passes over the rows, by threads ------------------------------ */

/* Below this many rows a pass runs on one thread: starting threads costs
 * more than it saves. */
#define THREAD_MIN_ROWS 20000

/* Marks the levels that the rows read (bucket -2), a part per thread, and
 * flags codes out of range. `all`: every row, else the rows `ord`. */
typedef struct {
  part **cats;
  int ncats, n, ns, all;
  const int *ord;
} mark_job;

static void mark_share(void *arg, int t, int nt) {
  mark_job *m = (mark_job *) arg;
  for (int j = t; j < m->ncats; j += nt) {
    part *pt = m->cats[j];
    int64_t rows = m->all ? m->n : m->ns;
    for (int64_t k = 0; k < rows; k++) {
      int r = m->all ? (int) k : m->ord[k] - 1;
      int c = pt->codes[r] - 1;
      if (c < 0 || c >= pt->nlevels) {
        pt->bad = 1;
        continue;
      }
      pt->bucket[c] = -2;
    }
  }
}

/* Hashes the marked levels of every part, the levels split by threads. */
typedef struct {
  part **cats;
  int ncats;
} hash_job;

static void hash_share(void *arg, int t, int nt) {
  hash_job *h = (hash_job *) arg;
  for (int j = 0; j < h->ncats; j++) {
    part *pt = h->cats[j];
    int from = (int) share_from(pt->nlevels, t, nt);
    int to = (int) share_from(pt->nlevels, t + 1, nt);
    for (int c = from; c < to; c++) {
      if (pt->bucket[c] != -2) continue;
      pt->bucket[c] =
          (int) (oaat_close(oaat_level(pt->state, pt->text[c])) & pt->mask);
    }
  }
}

/* Counts the entries of the rows r with c[r] == 0, the rows split by
 * threads, each marking the design rows of its entries in its own marks
 * (bit 1: an entry, bit 2: one neither 0 nor 1) when `marks`. `per` is the
 * room of a thread's buffers for a row's entries, with a gap so that no two
 * threads write to one cache line. */
typedef struct {
  const term *terms;
  int nterms, off, n, per;
  int *c;
  unsigned char **marks;
  int *ri;
  double *rv;
} count_job;

static void count_share(void *arg, int t, int nt) {
  count_job *j = (count_job *) arg;
  int *ri = j->ri + (size_t) t * j->per;
  double *rv = j->rv + (size_t) t * j->per;
  unsigned char *mark = j->marks != NULL ? j->marks[t] : NULL;
  int to = (int) share_from(j->n, t + 1, nt);
  for (int r = (int) share_from(j->n, t, nt); r < to; r++) {
    if (j->c[r] != 0) continue;
    int m = row_count(j->terms, j->nterms, j->off, r, ri, rv);
    j->c[r] = m;
    if (mark != NULL) {
      for (int e = 0; e < m; e++) {
        mark[ri[e]] |= (rv[e] != 0 && rv[e] != 1) ? 3 : 1;
      }
    }
  }
}

/* Writes the entries of the samples in visiting order, the samples split by
 * threads; err[t] is set when a sample's entries are not those counted (1)
 * or fall in a row that `keep` lacks (2). */
typedef struct {
  const term *terms;
  int nterms, off, ns, per, nkeep;
  const int *ord, *op, *kp;
  int *oi;
  double *ox;
  int *ri;
  double *rv;
  int err[MAX_THREADS];
} write_job;

static void write_share(void *arg, int t, int nt) {
  write_job *j = (write_job *) arg;
  int *ri = j->ri + (size_t) t * j->per;
  double *rv = j->rv + (size_t) t * j->per;
  const int *ord = j->ord;
  int ns = j->ns;
  j->err[t] = 0;
  int to = (int) share_from(ns, t + 1, nt);
  for (int k = (int) share_from(ns, t, nt); k < to; k++) {
    int r = ord != NULL ? ord[k] - 1 : k;
    if (ord != NULL) {
      /* rows are visited out of order: the variables of a later row, and
       * the buckets of the levels of a row sooner, are fetched ahead */
      int far = k + 16 < to ? ord[k + 16] - 1 : -1;
      int near = k + 4 < to ? ord[k + 4] - 1 : -1;
      for (int q = 0; q < j->nterms; q++) {
        for (int p = 0; p < j->terms[q].nparts; p++) {
          const part *pt = j->terms[q].parts + p;
          if (pt->codes == NULL) {
            if (far >= 0) PREFETCH(pt->values + far);
            continue;
          }
          if (far >= 0) PREFETCH(pt->codes + far);
          if (near >= 0) PREFETCH(pt->bucket + pt->codes[near] - 1);
        }
      }
    }
    int m = row_entries(j->terms, j->nterms, j->off, r, ri, rv);
    if (m != j->op[k + 1] - j->op[k]) {
      j->err[t] = 1;
      return;
    }
    if (j->kp != NULL) {
      for (int e = 0; e < m; e++) {
        ri[e] = kept_at(j->kp, j->nkeep, ri[e]);
        if (ri[e] < 0) {
          j->err[t] = 2;
          return;
        }
      }
    }
    memcpy(j->oi + j->op[k], ri, (size_t) m * sizeof(int));
    memcpy(j->ox + j->op[k], rv, (size_t) m * sizeof(double));
  }
}

/* ---- the design ---------------------------------------------------------- */

/* hash_design(vars, names, parts, labels, n, seed, bits, intercept, order,
 *             standardize, centre, scale, keys, counts, keep, rows)
 *
 * vars: per variable, NULL (unused), a double vector (numeric) or
 *   list(codes, levels) (categorical: 1-based integer codes, a character
 *   vector of levels); each of length n.
 * names: the escaped names of the variables.
 * parts: per term, its variables (1-based), in the order of its label.
 * labels: per term, its hash label (read for terms of two parts or more).
 * order: NULL, or the rows (1-based) that the output's columns hold.
 * intercept, standardize, centre, scale: as for design_build().
 * keys: 1 to also list the keys of every term over all n rows, 2 for
 *   their figures alone (see keys_figures()).
 * counts: NULL, or the number of entries of each of the n rows, as `rows`
 *   returned them (saves a pass over the data).
 * keep: NULL, or the design rows kept (0-based, increasing; every row that
 *   holds an entry): the output row of a kept row is its position in keep.
 * rows: also return the counts of all n rows, the design rows that hold
 *   an entry (increasing and distinct when rows_sorted, else every entry's
 *   row, for the caller to sort: a table of all rows would cost 2^bits) and
 *   `odd`, the design rows (increasing) that hold a value other than 0 and 1.
 * odd: NULL, or those rows as `rows` returned them: with `standardize`, the
 *   scaling is then learnt as the design is written, and only the entries
 *   of these rows are scaled.
 * threads: the number of threads the passes may use.
 * buckets: NULL, or the buckets of the levels of each categorical part (in
 *   the order of the terms and their parts) as `rows` returned them, which
 *   then are not hashed again.
 *
 * Returns list(p, i, x, dim, centre, scale, nonfinite, keys, counts, rows,
 * rows_sorted, odd, buckets). */
SEXP hash_design(SEXP vars, SEXP names, SEXP parts, SEXP labels, SEXP n_,
                 SEXP seed_, SEXP bits_, SEXP intercept, SEXP order,
                 SEXP standardize, SEXP centre, SEXP scale, SEXP keys,
                 SEXP counts, SEXP keep, SEXP rows, SEXP odd,
                 SEXP threads_, SEXP buckets) {
  int n = asInteger(n_);
  int threads = asInteger(threads_);
  if (threads == NA_INTEGER || threads < 1) threads = 1;
  if (threads > MAX_THREADS) threads = MAX_THREADS;
  int want_rows = asLogical(rows) == TRUE;
  int want_keys = asInteger(keys);
  if (want_keys == NA_INTEGER) want_keys = 0;
  int bits = asInteger(bits_);
  int off = asLogical(intercept) == TRUE;
  int learn = asLogical(standardize) == TRUE;
  uint32_t seed = (uint32_t) asInteger(seed_);
  if (bits < 1 || bits > 30) error("`bits` must lie within 1..30");
  uint32_t mask = (((uint32_t) 1) << bits) - 1;
  int nterms = LENGTH(parts);
  int has_order = !isNull(order);
  int ns = has_order ? LENGTH(order) : n;
  const int *ord = has_order ? INTEGER(order) : NULL;
  for (int k = 0; k < ns; k++) {
    if (has_order && (ord[k] < 1 || ord[k] > n)) {
      error("`order` must hold rows within 1..%d", n);
    }
  }

  SEXP tmp = PROTECT(scratch_new());
  term *terms = (term *) R_alloc(nterms > 0 ? nterms : 1, sizeof(term));
  for (int t = 0; t < nterms; t++) {
    SEXP pv = VECTOR_ELT(parts, t);
    int np = LENGTH(pv);
    term *tt = terms + t;
    tt->nparts = np;
    tt->ncat = 0;
    tt->parts = (part *) R_alloc(np > 0 ? np : 1, sizeof(part));
    uint32_t prefix = seed;
    if (np > 1) {
      prefix = oaat_text(prefix, CHAR(STRING_ELT(labels, t)));
      prefix = oaat_byte(prefix, '|');
    }
    for (int j = 0; j < np; j++) {
      int k = INTEGER(pv)[j] - 1;
      if (k < 0 || k >= LENGTH(vars)) error("a term's part is not a variable");
      SEXP v = VECTOR_ELT(vars, k);
      part *pt = tt->parts + j;
      uint32_t h = oaat_text(prefix, CHAR(STRING_ELT(names, k)));
      pt->codes = NULL;
      pt->values = NULL;
      pt->bucket = NULL;
      pt->levels = R_NilValue;
      pt->text = NULL;
      pt->nlevels = 0;
      pt->mask = mask;
      pt->bad = 0;
      if (TYPEOF(v) == REALSXP) {
        if (XLENGTH(v) != n) error("a numeric variable must have %d values", n);
        pt->values = REAL(v);
        pt->constant = (int) (oaat_close(h) & mask);
      } else if (TYPEOF(v) == VECSXP && LENGTH(v) == 2 &&
                 TYPEOF(VECTOR_ELT(v, 0)) == INTSXP &&
                 TYPEOF(VECTOR_ELT(v, 1)) == STRSXP) {
        if (XLENGTH(VECTOR_ELT(v, 0)) != n) {
          error("a categorical variable must have %d codes", n);
        }
        pt->codes = INTEGER(VECTOR_ELT(v, 0));
        pt->levels = VECTOR_ELT(v, 1);
        pt->nlevels = LENGTH(pt->levels);
        pt->state = oaat_byte(h, '=');
        if (isNull(buckets)) {
          pt->bucket = (int *) scratch_get(tmp, (size_t) pt->nlevels *
                                                      sizeof(int));
          memset(pt->bucket, 0xff, (size_t) pt->nlevels * sizeof(int));
        }
        tt->ncat++;
      } else {
        error("a variable must be a double vector or list(codes, levels)");
      }
    }
  }

  /* The buckets of the levels that the rows read, each level hashed once
   * per term: the levels are marked (a part per thread), their texts read
   * here, then hashed (the levels split by threads). */
  int ncats = 0;
  for (int t = 0; t < nterms; t++) ncats += terms[t].ncat;
  part **cats = (part **) R_alloc(ncats > 0 ? ncats : 1, sizeof(part *));
  ncats = 0;
  for (int t = 0; t < nterms; t++) {
    for (int j = 0; j < terms[t].nparts; j++) {
      if (terms[t].parts[j].codes != NULL) cats[ncats++] = terms[t].parts + j;
    }
  }
  int big = n >= THREAD_MIN_ROWS;
  if (!isNull(buckets)) {
    /* hashed by the pass that counted the rows, which read every row */
    if (TYPEOF(buckets) != VECSXP || LENGTH(buckets) != ncats) {
      error("`buckets` must hold the buckets of %d categorical parts", ncats);
    }
    for (int j = 0; j < ncats; j++) {
      SEXP bj = VECTOR_ELT(buckets, j);
      if (TYPEOF(bj) != INTSXP || LENGTH(bj) != cats[j]->nlevels) {
        error("`buckets` must hold the buckets of %d categorical parts", ncats);
      }
      cats[j]->bucket = INTEGER(bj);
    }
  } else {
    mark_job mj;
    mj.cats = cats;
    mj.ncats = ncats;
    mj.n = n;
    mj.ns = ns;
    mj.ord = ord;
    /* counting and keys read every row; a build of given counts, the rows
     * visited */
    mj.all = want_rows || want_keys || !has_order || isNull(counts);
    run_shares(big ? threads : 1, mark_share, &mj);
    for (int j = 0; j < ncats; j++) {
      if (cats[j]->bad) {
        error("the codes of a categorical variable must lie within 1..%d",
              cats[j]->nlevels);
      }
    }
    for (int j = 0; j < ncats; j++) {
      part *pt = cats[j];
      for (int q = 0; q < j && pt->text == NULL; q++) {
        /* the same variable in another term: the same levels marked */
        if (cats[q]->codes == pt->codes && cats[q]->levels == pt->levels) {
          pt->text = cats[q]->text;
        }
      }
      if (pt->text != NULL) continue;
      pt->text = (const char **) scratch_get(tmp, (size_t) pt->nlevels *
                                                      sizeof(char *));
      for (int c = 0; c < pt->nlevels; c++) {
        if (pt->bucket[c] != -2) pt->text[c] = NULL;
        else pt->text[c] = level_text(STRING_ELT(pt->levels, c));
      }
    }
    hash_job hj;
    hj.cats = cats;
    hj.ncats = ncats;
    run_shares(big ? threads : 1, hash_share, &hj);
  }

  /* the entries of every row first, then the entries themselves */
  int per = nterms + off;
  int *ri = (int *) R_alloc(per > 0 ? per : 1, sizeof(int));
  double *rv = (double *) R_alloc(per > 0 ? per : 1, sizeof(double));
  const char *out_names[] = {"p", "i", "x", "dim", "centre", "scale",
                             "nonfinite", "keys", "counts", "rows",
                             "rows_sorted", "odd", "buckets"};
  SEXP built = PROTECT(named_list(out_names, 13));
  SEXP sp = PROTECT(allocVector(INTSXP, (R_xlen_t) ns + 1));
  SET_VECTOR_ELT(built, 0, sp);
  UNPROTECT(1);
  int *op = INTEGER(sp);
  /* the entries of each row, counted in the order of the data, which reads
   * the variables in the order they are stored: every row for `rows`, else
   * the rows visited, unless counted before */
  const int *cnt;
  int64_t nr64 = (((int64_t) 1) << bits) + off;
  if (!isNull(counts)) {
    if (TYPEOF(counts) != INTSXP || XLENGTH(counts) != n) {
      error("`counts` must be an integer vector of %d counts", n);
    }
    cnt = INTEGER(counts);
  } else {
    SEXP sc = PROTECT(allocVector(INTSXP, n));
    SET_VECTOR_ELT(built, 8, sc);
    UNPROTECT(1);
    int *c = INTEGER(sc);
    for (int r = 0; r < n; r++) c[r] = want_rows ? 0 : -1;
    for (int k = 0; k < ns; k++) c[has_order ? ord[k] - 1 : k] = 0;
    /* with `rows`, a mark per design row when they are few beside the
     * entries (bit 1: it holds an entry, bit 2: one that is neither 0 nor
     * 1), else every entry's row and every such entry's row */
    unsigned char *mark = NULL;
    int *seen = NULL, *odd_seen = NULL;
    int64_t nseen = 0, nodd = 0, odd_cap = 0;
    if (want_rows) {
      if (nr64 <= 8 * (int64_t) n * (per > 0 ? per : 1)) {
        mark = (unsigned char *) scratch_get(tmp, (size_t) nr64);
        memset(mark, 0, (size_t) nr64);
      } else {
        if ((int64_t) n * per > INT_MAX) {
          error("the design would hold more entries than a sparse matrix can (%d)",
                INT_MAX);
        }
        seen = (int *) scratch_get(tmp, (size_t) n * per * sizeof(int));
      }
    }
    if (seen == NULL) {
      /* by threads, each with its own marks when they are few beside the
       * entries, merged after */
      int nt = big ? threads : 1;
      if (mark != NULL && (int64_t) nt * nr64 > 4 * (int64_t) n * per) nt = 1;
      count_job cj;
      cj.terms = terms;
      cj.nterms = nterms;
      cj.off = off;
      cj.n = n;
      cj.per = per + 16;
      cj.c = c;
      cj.ri = (int *) scratch_get(tmp, (size_t) nt * cj.per * sizeof(int));
      cj.rv = (double *) scratch_get(tmp, (size_t) nt * cj.per *
                                              sizeof(double));
      unsigned char *marks[MAX_THREADS];
      cj.marks = NULL;
      if (mark != NULL) {
        marks[0] = mark;
        for (int t = 1; t < nt; t++) {
          marks[t] = (unsigned char *) scratch_get(tmp, (size_t) nr64);
          memset(marks[t], 0, (size_t) nr64);
        }
        cj.marks = marks;
      }
      run_shares(nt, count_share, &cj);
      for (int t = 1; t < nt && mark != NULL; t++) {
        for (int64_t q = 0; q < nr64; q++) mark[q] |= marks[t][q];
      }
    } else {
      for (int r = 0; r < n; r++) {
        if (c[r] != 0) continue;
        int m = row_count(terms, nterms, off, r, ri, rv);
        c[r] = m;
        for (int e = 0; e < m; e++) {
          seen[nseen++] = ri[e];
          if (rv[e] == 0 || rv[e] == 1) continue;
          if (nodd == odd_cap) {
            odd_cap = odd_cap ? 2 * odd_cap : 1024;
            odd_seen = (int *) scratch_resize(tmp, odd_seen, (size_t) odd_cap *
                                                                 sizeof(int));
          }
          odd_seen[nodd++] = ri[e];
        }
      }
    }
    if (want_rows) {
      int64_t nused = 0, nodd_rows = 0;
      if (mark != NULL) {
        for (int64_t q = 0; q < nr64; q++) {
          nused += mark[q] != 0;
          nodd_rows += mark[q] == 3;
        }
      } else {
        nused = nseen;
        if (nodd > 1) qsort(odd_seen, (size_t) nodd, sizeof(int), int_cmp);
        for (int64_t q = 0; q < nodd; q++) {
          if (q == 0 || odd_seen[q] != odd_seen[q - 1]) {
            odd_seen[nodd_rows++] = odd_seen[q];
          }
        }
      }
      SEXP su = PROTECT(allocVector(INTSXP, (R_xlen_t) nused));
      SEXP so = PROTECT(allocVector(INTSXP, (R_xlen_t) nodd_rows));
      int *u = INTEGER(su), *o = INTEGER(so);
      if (mark != NULL) {
        int64_t w = 0, wo = 0;
        for (int64_t q = 0; q < nr64; q++) {
          if (mark[q]) u[w++] = (int) q;
          if (mark[q] == 3) o[wo++] = (int) q;
        }
      } else {
        if (nseen > 0) memcpy(u, seen, (size_t) nseen * sizeof(int));
        if (nodd_rows > 0) {
          memcpy(o, odd_seen, (size_t) nodd_rows * sizeof(int));
        }
      }
      SET_VECTOR_ELT(built, 9, su);
      SET_VECTOR_ELT(built, 10, ScalarLogical(mark != NULL));
      SET_VECTOR_ELT(built, 11, so);
      UNPROTECT(2);
      SEXP sb = PROTECT(allocVector(VECSXP, ncats));
      for (int j = 0; j < ncats; j++) {
        SEXP bj = allocVector(INTSXP, cats[j]->nlevels);
        SET_VECTOR_ELT(sb, j, bj);
        memcpy(INTEGER(bj), cats[j]->bucket,
               (size_t) cats[j]->nlevels * sizeof(int));
      }
      SET_VECTOR_ELT(built, 12, sb);
      UNPROTECT(1);
    }
    cnt = c;
  }
  int has_keep = !isNull(keep);
  int nkeep = has_keep ? LENGTH(keep) : 0;
  const int *kp = has_keep ? INTEGER(keep) : NULL;
  for (int q = 1; q < nkeep; q++) {
    if (kp[q] <= kp[q - 1]) error("`keep` must hold increasing rows");
  }
  int64_t total = 0;
  op[0] = 0;
  for (int k = 0; k < ns; k++) {
    int c = cnt[has_order ? ord[k] - 1 : k];
    if (c < 0 || c > per) error("`counts` must be those of the rows");
    total += c;
    if (total > INT_MAX) {
      error("the design would hold more entries than a sparse matrix can (%d)",
            INT_MAX);
    }
    op[k + 1] = (int) total;
  }
  int nr = has_keep ? nkeep : (int) nr64;
  /* With the rows that hold a value other than 0 and 1 known (`odd`), the
   * scaling is learnt as the entries are written: the other rows keep
   * centre 0 and divisor 1 whatever their entries, so only the figures of
   * these rows are summed, in the order the entries are written, which is
   * the order of a sweep over the written design. */
  odd_rows fig;
  fig.n = 0;
  int fused = learn && !isNull(odd);
  if (fused) odd_rows_init(&fig, odd, keep, kp, nkeep, nr, tmp);
  /* R's heap grows by about a fifth at each full collection: the slots of
   * a large design, allocated one after the other, and the first vectors
   * of one value per design row that a fit makes of it (weights, their
   * scaling; counted when the rows are fewer than the entries, as in a
   * training design) would each bring one, and each marks every object of
   * the session. The room for them is asked for at once, by a block that
   * is never touched (so never resident) and is free again at the next
   * collection, a young one. */
  double room = 12.0 * (double) total +
                (learn || !isNull(centre) ? 16.0 * nr : 0.0) +
                (nr <= total ? 32.0 * nr : 0.0);
  if (room > 64.0 * 1048576.0) allocVector(RAWSXP, (R_xlen_t) room);
  SEXP si = PROTECT(allocVector(INTSXP, (R_xlen_t) total));
  SEXP sx = PROTECT(allocVector(REALSXP, (R_xlen_t) total));
  SET_VECTOR_ELT(built, 1, si);
  SET_VECTOR_ELT(built, 2, sx);
  UNPROTECT(2);
  int *oi = INTEGER(si);
  double *ox = REAL(sx);
  write_job wj;
  wj.terms = terms;
  wj.nterms = nterms;
  wj.off = off;
  wj.ns = ns;
  wj.per = per + 16;
  wj.nkeep = nkeep;
  wj.ord = ord;
  wj.op = op;
  wj.kp = has_keep ? kp : NULL;
  wj.oi = oi;
  wj.ox = ox;
  int nt = ns >= THREAD_MIN_ROWS ? threads : 1;
  wj.ri = (int *) scratch_get(tmp, (size_t) nt * wj.per * sizeof(int));
  wj.rv = (double *) scratch_get(tmp, (size_t) nt * wj.per * sizeof(double));
  run_shares(nt, write_share, &wj);
  for (int t = 0; t < nt; t++) {
    if (wj.err[t] == 1) error("a row's entries changed between passes");
    if (wj.err[t] == 2) error("`keep` must hold every row that holds an entry");
  }
  /* the figures of the odd rows, summed in the order of the entries; a
   * value that is not finite is neither 0 nor 1, so only these rows can
   * hold one */
  double nonfinite = 0;
  if (fused && fig.n > 0) {
    for (int64_t e = 0; e < total; e++) {
      if (odd_rows_add(&fig, oi[e], ox[e], (int) e, tmp)) {
        if (!finite_value(ox[e])) nonfinite++;
      }
    }
  }

  SEXP sdim = PROTECT(allocVector(INTSXP, 2));
  INTEGER(sdim)[0] = nr;
  INTEGER(sdim)[1] = ns;
  SET_VECTOR_ELT(built, 3, sdim);
  UNPROTECT(1);
  csc out;
  out.nrow = nr;
  out.ncol = ns;
  out.p = op;
  out.i = oi;
  out.x = ox;
  if (!fused) {
    nonfinite = scale_built(built, &out, learn, off, centre, scale);
  } else if (nonfinite == 0 && !odd_rows_scale(&fig, built, ox, ns, nr, off)) {
    /* a centred row that some sample lacks: the design gains entries */
    nonfinite = scale_built(built, &out, learn, off, centre, scale);
  }
  SET_VECTOR_ELT(built, 6, ScalarReal(nonfinite));

  if (want_keys) {
    term_keys *tk = (term_keys *) R_alloc(nterms > 0 ? nterms : 1,
                                          sizeof(term_keys));
    for (int t = 0; t < nterms; t++) keys_room(tk + t, terms + t, n, tmp);
    keys_job kj;
    kj.k = tk;
    kj.nterms = nterms;
    run_shares(big ? threads : 1, keys_share, &kj);
    if (want_keys == 2) {
      SET_VECTOR_ELT(built, 7, keys_figures(tk, nterms, bits, tmp));
    } else {
      SEXP kl = PROTECT(allocVector(VECSXP, nterms));
      for (int t = 0; t < nterms; t++) SET_VECTOR_ELT(kl, t, keys_list(tk + t));
      SET_VECTOR_ELT(built, 7, kl);
      UNPROTECT(1);
    }
  }
  scratch_release(tmp);
  UNPROTECT(2);
  return built;
}
