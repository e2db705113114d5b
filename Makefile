# Velmora's developer tasks. `make demo` and `make test` do all set-up on a
# fresh machine (R packages from Debian's r-cran-* packages or CRAN).
R ?= R
RSCRIPT ?= Rscript
BUILD_DEPS = Rcpp RcppProgress Matrix
TEST_DEPS = testthat callr future future.apply generics
DEV_DEPS = roxygen2 knitr rmarkdown
# The real data sets and the reference fits of bench/quality*.R.
QUALITY_DEPS = glmnet MASS AER kernlab modeldata

.PHONY: deps install demo test check doc bench bench-quality fpcheck clean sanitize valgrind

deps:
	sh tools/deps.sh $(BUILD_DEPS) $(TEST_DEPS)

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch . >install.log 2>&1 || (cat install.log; exit 1)
	@rm -f install.log

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

doc:
	sh tools/deps.sh roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

check: deps
	sh tools/deps.sh $(DEV_DEPS)
	sh tools/sysdeps.sh checkbashisms:devscripts pandoc:pandoc qpdf:qpdf
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual Velmora_*.tar.gz

bench: install
	$(RSCRIPT) bench/run.R

# Model quality with default settings against cv.glmnet on real data sets
# (bench/results-quality.md), and the experiments behind the defaults
# (bench/results-quality-experiments.md).
bench-quality: install
	sh tools/deps.sh $(QUALITY_DEPS)
	$(RSCRIPT) bench/quality.R
	$(RSCRIPT) bench/quality-experiments.R

fpcheck: deps
	sh tools/fpcheck.sh

# The test suite against a build with AddressSanitizer and UBSan (fresh copy of
# the tree, private library); fails on any report from package code.
sanitize: deps
	R="$(R)" bash tools/sanitize.sh

# The test suite under valgrind (on demand: slow); fails on any valgrind error.
valgrind: deps
	R="$(R)" bash tools/valgrind.sh

clean:
	rm -rf check src/*.o src/*.so src/Makevars
