#' Velmora: FTRL-Proximal generalised linear models for sparse data
#'
#' Velmora fits gaussian, binomial and poisson GLMs with the FTRL-Proximal
#' online-learning algorithm over large sparse designs, records a metric on
#' training and validation data after every pass, and predicts. The compiled
#' core is deterministic: the same data and settings give the same weights
#' to the bit.
#'
#' Start with [velmora()] and `vignette("getting-started", package =
#' "Velmora")`; the bundled data set is [mushroom].
#'
#' @section Options:
#' Velmora reads two options:
#' \describe{
#'   \item{`velmora.threads`}{the number of threads that may build a design
#'     from a matrix (the core trains on one): by default the
#'     `VELMORA_THREADS` environment variable, else the machine's cores, at
#'     most 4. Designs of fewer than 2^20 stored values are built on one.
#'     The design, and so every result, is the same whatever the number.}
#'   \item{`Velmora.cv_future`}{`TRUE` (the default) runs the folds of
#'     [cv_velmora()] (and the classes of a multinomial fit) as futures
#'     when the future package is installed, so that the plan of
#'     [future::plan()] decides where they run; `FALSE` runs them one after
#'     the other in this R session. The results are the same
#'     either way.}
#' }
#'
#' @keywords internal
#' @useDynLib Velmora
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef family nobs predict update
#' @import methods
#' @importClassesFrom Matrix dgCMatrix dsparseVector
"_PACKAGE"
