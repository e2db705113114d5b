/* What the builders of the core's design share: the compressed-sparse-column
 * view of a built design, the result list and its scaling step. */

#ifndef VELMORA_DESIGN_H
#define VELMORA_DESIGN_H

#include <R.h>
#include <Rinternals.h>

typedef struct {
  int nrow, ncol;
  int *p, *i;
  double *x;
} csc;

/* A list with the given names, its elements NULL. */
SEXP named_list(const char **names, int n);

/* The scaling step of a built design list(p, i, x, dim, centre, scale, ...):
 * see build.c. */
double scale_built(SEXP built, csc *m, int learn, int intercept, SEXP centre,
                   SEXP scale);

/* The hashed design of a data frame's variables: see hash.c. */
SEXP hash_design(SEXP vars, SEXP names, SEXP parts, SEXP labels, SEXP n,
                 SEXP seed, SEXP bits, SEXP intercept, SEXP order,
                 SEXP standardize, SEXP centre, SEXP scale, SEXP keys,
                 SEXP counts, SEXP keep, SEXP rows, SEXP odd,
                 SEXP threads, SEXP buckets);

#endif
