# Velmora's developer tasks. `make demo` and `make test` do all set-up on a
# fresh machine (R packages from Debian's r-cran-* packages or CRAN).
R ?= R
RSCRIPT ?= Rscript
BUILD_DEPS = Rcpp RcppProgress Matrix digest
TEST_DEPS = testthat callr future future.apply progressr generics parallelly bit64 \
	future.batchtools batchtools pkgdown
DEV_DEPS = roxygen2 knitr rmarkdown
# The real data sets and the reference fits of bench/quality*.R.
QUALITY_DEPS = glmnet MASS AER kernlab modeldata mlbench janeaustenr

# The tidymodels stack comes from CRAN into a library of the project's own
# (Debian's versions are too old), put first in R_LIBS by the targets that
# use it once `make deps-tidymodels` has made it. Without it the tidymodels
# tests skip and the rest runs on Debian's packages alone.
RLIB ?= $(CURDIR)/.rlib
WITH_RLIB = R_LIBS="$(if $(wildcard $(RLIB)),$(RLIB)$(if $(R_LIBS),:$(R_LIBS)),$(R_LIBS))"
# The one-node Slurm cluster of tools/slurm.sh, found by the tests when it runs.
SLURM_DIR ?= /tmp/velmora-slurm
WITH_SLURM = SLURM_CONF="$${SLURM_CONF:-$(wildcard $(SLURM_DIR)/slurm.conf)}"
# Containers without systemd make Sys.timezone() warn once timedatectl is
# installed (slurm-wlm brings it), and the date packages of the stack call it.
export TZ ?= UTC

.PHONY: deps deps-tidymodels install-design install demo test check doc bench bench-quality fpcheck clean \
	sanitize valgrind site site-check slurm-start slurm-stop

deps:
	sh tools/deps.sh $(BUILD_DEPS) $(TEST_DEPS)

# VelmoraDesign, the compiled design builder of this repository, which
# Velmora imports: installed before Velmora is installed or checked.
install-design: deps
	$(R) CMD INSTALL --preclean --no-multiarch VelmoraDesign >install.log 2>&1 || (cat install.log; exit 1)
	@rm -f install.log

install: install-design
	$(R) CMD INSTALL --preclean --no-multiarch . >install.log 2>&1 || (cat install.log; exit 1)
	@rm -f install.log

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(WITH_RLIB) $(WITH_SLURM) $(RSCRIPT) tools/run-tests.R

# The tidymodels packages from CRAN into $(RLIB); installs only what is
# missing or too old (VELMORA_NCPUS parallel installs, default all cores).
deps-tidymodels: deps
	$(RSCRIPT) tools/deps-tidymodels.R $(RLIB)

slurm-start:
	bash tools/slurm.sh start

slurm-stop:
	bash tools/slurm.sh stop

doc:
	sh tools/deps.sh roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

check: install-design
	sh tools/deps.sh $(DEV_DEPS)
	sh tools/sysdeps.sh checkbashisms:devscripts pandoc:pandoc qpdf:qpdf
	rm -rf check && mkdir -p check
	cd check && $(WITH_RLIB) $(R) CMD build .. && $(WITH_RLIB) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual Velmora_*.tar.gz

bench: install
	$(RSCRIPT) bench/run.R

# Model quality with default settings against cv.glmnet on real data sets
# (bench/results-quality.md, one split; bench/results-quality-splits.md, ten
# splits; bench/results-quality-spam.md, the one set left behind), and the
# experiments behind the defaults
# (bench/results-quality-experiments.md).
bench-quality: install
	sh tools/deps.sh $(QUALITY_DEPS)
	$(RSCRIPT) bench/quality.R
	$(RSCRIPT) bench/quality-splits.R
	$(RSCRIPT) bench/quality-spam.R
	$(RSCRIPT) bench/quality-large.R
	$(RSCRIPT) bench/quality-multinomial.R
	$(RSCRIPT) bench/quality-experiments.R

fpcheck: deps
	sh tools/fpcheck.sh

# The test suite against a build with AddressSanitizer and UBSan (fresh copy of
# the tree, private library); fails on any report from package code.
sanitize: deps
	$(WITH_RLIB) $(WITH_SLURM) R="$(R)" bash tools/sanitize.sh

# The test suite under valgrind (on demand: slow); fails on any valgrind error.
valgrind: deps
	R="$(R)" bash tools/valgrind.sh

# The pkgdown site in docs/ (kept out of git and of the package build), then
# its check in headless Chromium (screenshots in site-check/).
site: install
	sh tools/deps.sh $(DEV_DEPS)
	sh tools/sysdeps.sh pandoc:pandoc npm:npm openssl:openssl
	$(WITH_RLIB) $(RSCRIPT) tools/site.R
	$(MAKE) site-check

site-check:
	sh tools/sysdeps.sh chromium:chromium python3:python3
	$(RSCRIPT) tools/site-check.R docs site-check

clean:
	rm -rf check docs site-check src/*.o src/*.so src/Makevars
