// The FTRL-Proximal model over sparse matrices (features in rows, samples in
// columns): prediction, training, and training with per-pass evaluation.
#ifndef VELMORA_MODEL_H
#define VELMORA_MODEL_H

#include "r_bridge.h"

#include <string>

// The prediction of one score under a family's inverse link.
double PredTransform(double score, std::string family);

// One prediction per column of x from the weights w (one per row of x).
Rcpp::NumericVector Orvik_predict_spMatrix(arma::SpMat<double> x,
                                           Rcpp::NumericVector w,
                                           std::string family);

// The weights after epoch passes over the columns of x, in column order.
Rcpp::NumericVector Orvik_train_spMatrix(arma::SpMat<double> x,
                                         Rcpp::NumericVector y,
                                         std::string family,
                                         Rcpp::List params, int epoch,
                                         bool verbose);

// Training as above, evaluating eval(predictions, responses) after every
// pass on the training and on the validation data.
Rcpp::List Orvik_validate_spMatrix(arma::SpMat<double> x,
                                   Rcpp::NumericVector y, std::string family,
                                   Rcpp::List params, int epoch,
                                   arma::SpMat<double> val_x,
                                   Rcpp::NumericVector val_y,
                                   Rcpp::Function eval, bool verbose);

#endif
