# Set-up and checks for TAVO. Everything is installed into a library inside
# the project (.lib), so nothing outside the checkout is touched but Debian's
# packages, which `deps` installs when they are missing.

R_LIB      := $(CURDIR)/.lib
RSCRIPT    := R_LIBS=$(R_LIB) Rscript
DEB_PKGS   := r-base-dev r-cran-rcpp r-cran-rcpparmadillo libgsl-dev r-cran-testthat \
              r-cran-callr r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-sp pandoc
VERSION    := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL    := TAVO_$(VERSION).tar.gz

.PHONY: deps install example test check docs clean

deps:
	@missing=""; for p in $(DEB_PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" -ne 0 ]; then echo "run as root, or install:$$missing" >&2; exit 1; fi; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

install: deps
	@mkdir -p $(R_LIB)
	R CMD INSTALL --no-multiarch -l $(R_LIB) .

example: install
	$(RSCRIPT) inst/examples/worked_example.R

test: install
	$(RSCRIPT) tests/run-tests.R

docs:
	Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

check: deps
	rm -rf $(TARBALL) TAVO.Rcheck
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual $(TARBALL)
	@if grep -q "^Status: OK" TAVO.Rcheck/00check.log || ! grep -qE "^Status: .*(ERROR|WARNING)" TAVO.Rcheck/00check.log; then \
	  grep "^Status" TAVO.Rcheck/00check.log; else grep "^Status" TAVO.Rcheck/00check.log; exit 1; fi

clean:
	rm -rf $(R_LIB) TAVO.Rcheck $(TARBALL) src/*.o src/*.so
