# The closed-form weights of the numeric core, compiled from its installed
# header and checked against hand-computed values.

weight_update <- local({
  fn <- NULL
  function(alpha, beta, l1, l2, z, n) {
    if (is.null(fn)) {
      old <- Sys.getenv("PKG_CXXFLAGS")
      Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
      on.exit(Sys.setenv(PKG_CXXFLAGS = old), add = TRUE)
      fn <<- Rcpp::cppFunction(depends = "Velmora", plugins = "cpp17",
                               includes = "#include <velmora/ftrl_kernel.h>", '
        Rcpp::List weight_update(double alpha, double beta, double l1,
                                 double l2, Rcpp::NumericVector z,
                                 Rcpp::NumericVector n) {
          // The working state keeps sqrt(n) beside n.
          Rcpp::NumericVector sq(n.size());
          for (R_xlen_t i = 0; i < n.size(); ++i) sq[i] = std::sqrt(n[i]);
          Rcpp::NumericVector w(n.size());
          velmora::Hyper h{alpha, beta, l1, l2};
          velmora::WeightStatus st = velmora::Weight_Update(
              h, z.begin(), z.size(), sq.begin(), sq.size(), w.begin());
          const char* status = st == velmora::WeightStatus::ok ? "ok" :
              st == velmora::WeightStatus::size_mismatch ? "size" : "na";
          return Rcpp::List::create(Rcpp::Named("w") = w,
                                    Rcpp::Named("status") = status);
        }')
    }
    fn(alpha, beta, l1, l2, z, n)
  }
})

sign_bit <- function(x) ifelse(x == 0, 1 / x < 0, x < 0)

test_that("weights follow the closed form, thresholded by l1", {
  skip_on_cran()
  r <- weight_update(0.1, 1, 1, 1, c(-3, 0.5, 2), c(4, 0, 9))
  expect_identical(r$status, "ok")
  # denominators 31, 11, 41; the middle coordinate is masked
  expect_identical(r$w, c((-1 / 31) * (-3 + 1), 0, (-1 / 41) * (2 - 1)))
  expect_equal(r$w, c(2 / 31, 0, -1 / 41))
  expect_false(sign_bit(r$w[2]))
})

test_that("the mask, signed zeros and the sign of l1", {
  skip_on_cran()
  d <- function(n, alpha = 1, beta = 1, l2 = 1) ((sqrt(n) + beta) / alpha) + l2
  cases <- list(
    list(name = "|z| equal to l1 is masked", l1 = 1, z = c(1, -1), n = c(1, 4),
         w = c(0, 0)),
    list(name = "signed zeros give positive zero", l1 = 0.5, z = c(0, -0),
         n = c(0, 0), w = c(0, 0)),
    list(name = "l1 = 0 zeroes only zeros", l1 = 0, z = c(0, 2, -3),
         n = c(1, 1, 16), w = c(0, (-1 / d(1)) * 2, (-1 / d(16)) * -3)),
    list(name = "negative l1 masks nothing", l1 = -1, z = c(0, 2),
         n = c(0, 9), w = c((-1 / d(0)) * (0 - 0 * -1), (-1 / d(9)) * (2 - -1))),
    list(name = "zero denominator gives infinities", l1 = 0, z = c(1, -1),
         n = c(0, 0), w = c(-Inf, Inf), beta = 0, l2 = 0)
  )
  for (cs in cases) {
    beta <- if (is.null(cs$beta)) 1 else cs$beta
    l2 <- if (is.null(cs$l2)) 1 else cs$l2
    r <- weight_update(1, beta, cs$l1, l2, cs$z, cs$n)
    expect_identical(r$status, "ok", info = cs$name)
    expect_identical(r$w, cs$w, info = cs$name)
    expect_identical(sign_bit(r$w), sign_bit(cs$w), info = cs$name)
  }
})

test_that("missing values and mismatched lengths fail as the mask does", {
  skip_on_cran()
  cases <- list(
    list(name = "NA in z", l1 = 1, z = c(1, NA), n = c(1, 1), status = "na"),
    list(name = "NaN in z", l1 = 1, z = c(NaN, 1), n = c(1, 1), status = "na"),
    list(name = "NA l1", l1 = NA, z = 2, n = 1, status = "na"),
    list(name = "NA l1, empty input", l1 = NA, z = numeric(0), n = numeric(0),
         status = "ok"),
    list(name = "unequal lengths", l1 = 1, z = c(1, 2, 3), n = c(1, 1),
         status = "size"),
    list(name = "NA in n is not refused", l1 = 0, z = c(2, 3), n = c(NA, 1),
         status = "ok")
  )
  for (cs in cases) {
    r <- weight_update(1, 1, cs$l1, 1, cs$z, cs$n)
    expect_identical(r$status, cs$status, info = cs$name)
  }
  r <- weight_update(1, 1, 0, 1, c(2, 3), c(NA, 1))
  expect_true(is.na(r$w[1]))
  expect_identical(r$w[2], (-1 / 3) * 3)
})
