# Set-up and checks for TAVO. Everything is installed into a library inside
# the project (.lib), so nothing outside the checkout is touched but Debian's
# packages, which `deps` installs when they are missing.

SHELL      := /bin/bash
R_LIB      := $(CURDIR)/.lib
RSCRIPT    := R_LIBS=$(R_LIB) Rscript
DEB_PKGS   := r-base-dev r-cran-rcpp r-cran-rcpparmadillo libgsl-dev r-cran-testthat \
              r-cran-callr r-cran-withr r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-sp \
              pandoc valgrind libnanoflann-dev r-cran-gstat r-cran-future r-cran-future.apply \
              r-cran-progressr r-cran-parallelly
VERSION    := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL    := TAVO_$(VERSION).tar.gz

.PHONY: deps install example test check docs clean check-gct check-valgrind check-sanitizers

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
	@grep "^Status" TAVO.Rcheck/00check.log
	@! grep -qE "^Status: .*(ERROR|WARNING)" TAVO.Rcheck/00check.log

# The callback-driven and list-building computations under gctorture(TRUE),
# compared with a run without it. One thread, so that the parallel sum of the
# power distance adds up in the same order in both runs.
check-gct: install
	OMP_NUM_THREADS=1 $(RSCRIPT) checks/gctorture.R

# Every entry point on its main and failure paths, and random calls, under
# valgrind; checks/valgrind-report.R fails on a report in the package's code.
VALGRIND   := valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
              --track-origins=yes --log-file=$(CURDIR)/.valgrind/%p.log
check-valgrind: install
	@rm -rf .valgrind && mkdir -p .valgrind
	-OMP_NUM_THREADS=4 R_LIBS=$(R_LIB) R -d "$(VALGRIND)" --vanilla -f checks/valgrind.R \
	  > .valgrind/output.txt 2>&1
	Rscript checks/valgrind-report.R .valgrind

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own library, from a tarball so that the normal build's objects stay, and
# the test suite run against it. R is not built with the sanitizers, so their
# runtimes are preloaded; R's own allocations are not leak-checked. UBSan
# goes on after a report, so that one fault does not hide the tests after it;
# any report fails the target.
ASAN_LIB   := $(CURDIR)/.lib-asan
SANITIZE   := -fsanitize=address,undefined -fno-omit-frame-pointer
SAN_ENV    := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
              ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0
check-sanitizers: deps
	rm -rf .asan $(ASAN_LIB) && mkdir -p .asan $(ASAN_LIB)
	cd .asan && R CMD build --no-build-vignettes --no-manual $(CURDIR) > build.log
	printf 'CXXFLAGS += %s -g -O1\nCXX14FLAGS += %s -g -O1\nCXX17FLAGS += %s -g -O1\nLDFLAGS += %s\n' \
	  "$(SANITIZE)" "$(SANITIZE)" "$(SANITIZE)" "$(SANITIZE)" > .asan/Makevars
	$(SAN_ENV) R_MAKEVARS_USER=$(CURDIR)/.asan/Makevars R CMD INSTALL --no-multiarch -l $(ASAN_LIB) \
	  .asan/$(TARBALL) > .asan/install.log 2>&1 || { tail -30 .asan/install.log; exit 1; }
	$(SAN_ENV) R_LIBS=$(ASAN_LIB) Rscript tests/run-tests.R 2>&1 | tee .asan/test.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE "ERROR: AddressSanitizer|runtime error:" .asan/test.log; then \
	    echo "sanitizer reports in .asan/test.log"; exit 1; fi; exit $$status

clean:
	rm -rf $(R_LIB) $(ASAN_LIB) .asan .valgrind TAVO.Rcheck $(TARBALL) src/*.o src/*.so
