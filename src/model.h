// The FTRL-Proximal model over sparse matrices (features in rows, samples in
// columns): prediction, training, and training with per-pass evaluation.
#ifndef VELMORA_MODEL_H
#define VELMORA_MODEL_H

#include <string>

#include "convert.h"

// One prediction per column of x from the weights w (one per row of x).
Rcpp::NumericVector Orvik_predict_spMatrix(velmora::SparseMatrix x,
                                           Rcpp::NumericVector w,
                                           std::string family);

// The weights after epoch passes over the columns of x, in column order.
Rcpp::NumericVector Orvik_train_spMatrix(velmora::SparseMatrix x,
                                         Rcpp::NumericVector y,
                                         std::string family,
                                         Rcpp::List params, int epoch,
                                         bool verbose);

// Training as above, evaluating eval(predictions, responses) after every
// pass on the training and on the validation data.
Rcpp::List Orvik_validate_spMatrix(velmora::SparseMatrix x,
                                   Rcpp::NumericVector y, std::string family,
                                   Rcpp::List params, int epoch,
                                   velmora::SparseMatrix val_x,
                                   Rcpp::NumericVector val_y,
                                   Rcpp::Function eval, bool verbose);

#endif
