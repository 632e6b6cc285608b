# Set-up and checks for TAVO. Each step prints one line: what it installs,
# builds or runs, its time and the log in .logs/ that holds its whole output;
# a failing step prints the end of its log. Missing Debian packages are
# installed with apt-get, only those that the target needs.
#
# `make install` puts TAVO, vignette built, into your R library; everything
# else builds into the project's own library .lib, so that nothing outside
# the checkout is touched but Debian's packages.

SHELL      := /bin/bash
R_LIB      := $(CURDIR)/.lib
RSCRIPT    := R_LIBS=$(R_LIB) Rscript
STEP       := tools/step
NEED_DEBS  := tools/need-debs
VERSION    := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL    := TAVO_$(VERSION).tar.gz
# The package's compiler runs in parallel, one job per core, but no more
# jobs than there are 1.5 GB of memory free: a compile of the templated
# sources (with the sanitizers above all) takes about that much.
JOBS       := $(shell n=$$(nproc 2>/dev/null || echo 2); \
                m=$$(awk '/^MemAvailable:/ { print int($$2 / 1572864) }' /proc/meminfo 2>/dev/null); \
                if [ -n "$$m" ] && [ "$$m" -lt "$$n" ]; then n=$$m; fi; \
                if [ "$$n" -lt 1 ]; then n=1; fi; echo $$n)
R_MAKE     := env MAKEFLAGS=-j$(JOBS)

# The Debian packages of each target. Add to them with +=: the lists are read
# when a target runs, so an addition to BUILD_PKGS or EXAMPLE_PKGS reaches
# the lists built on them. What src/ compiles against belongs in BUILD_PKGS;
# libopenblas64-0-openmp serves the tiles alone (src/tile_kernels.cpp) and
# leaves R's BLAS as it is.
BUILD_PKGS    = r-base-dev r-cran-rcpp r-cran-rcpparmadillo libgsl-dev libnanoflann-dev libfftw3-dev \
                libopenblas64-0-openmp
EXAMPLE_PKGS  = $(BUILD_PKGS) r-cran-sp
TEST_PKGS     = $(EXAMPLE_PKGS) r-cran-testthat r-cran-callr r-cran-withr \
                r-cran-gstat r-cran-fields r-cran-sf r-cran-kernlab r-cran-lhs \
                r-cran-future r-cran-future.apply r-cran-parallelly r-cran-progressr \
                r-cran-stars r-cran-terra r-cran-randomfields r-cran-spacetime r-cran-sftime
VIGNETTE_PKGS = $(BUILD_PKGS) r-cran-sp r-cran-fields r-cran-sf r-cran-knitr r-cran-rmarkdown pandoc
CHECK_PKGS    = $(TEST_PKGS) $(VIGNETTE_PKGS)
DOCS_PKGS     = $(BUILD_PKGS) r-cran-roxygen2
VALGRIND_PKGS = $(BUILD_PKGS) valgrind

# Everything that goes into the package's tarball.
PKG_FILES   = DESCRIPTION NAMESPACE \
              $(shell find R src man vignettes inst tests -type f ! -name '*.o' ! -name '*.so' 2>/dev/null)
# A digest of those files, names and contents: `make install` records it
# beside the library it installed into, so that `make example` can tell
# whether that library was built from the sources as they are.
SOURCES_DIGEST = $(shell sha256sum $(sort $(PKG_FILES)) | sha256sum | cut -c1-16)
INSTALL_STAMP  := .logs/install.stamp

.PHONY: deps lib install example test fuzz check docs clean check-gct check-valgrind \
        check-sanitizers deps-build deps-example deps-test deps-vignette deps-check deps-docs \
        deps-valgrind
# one apt-get and one build at a time
.NOTPARALLEL:

deps-build:    ; @$(NEED_DEBS) $(BUILD_PKGS)
deps-example:  ; @$(NEED_DEBS) $(EXAMPLE_PKGS)
deps-test:     ; @$(NEED_DEBS) $(TEST_PKGS)
deps-vignette: ; @$(NEED_DEBS) $(VIGNETTE_PKGS)
deps-check:    ; @$(NEED_DEBS) $(CHECK_PKGS)
deps-docs:     ; @$(NEED_DEBS) $(DOCS_PKGS)
deps-valgrind: ; @$(NEED_DEBS) $(VALGRIND_PKGS)
# all of them
deps:          ; @$(NEED_DEBS) $(CHECK_PKGS) $(DOCS_PKGS) $(VALGRIND_PKGS)

# TAVO in the project's library, for the example, the tests and the checks.
lib: deps-build
	@mkdir -p $(R_LIB)
	@$(STEP) lib "R CMD INSTALL: TAVO into .lib" $(R_MAKE) R CMD INSTALL --no-multiarch -l $(R_LIB) .

# The source package with its vignette built, for `install` and `check`.
$(TARBALL): $(PKG_FILES) | deps-vignette
	@$(STEP) build "R CMD build: $(TARBALL), vignette included" $(R_MAKE) R CMD build .

# TAVO into the first directory of R_LIBS_USER when that is set (created if
# missing), else into R's default library.
install: deps-vignette $(TARBALL)
	@lib=$$(Rscript tools/user-library.R $${R_LIBS_USER:+set}) || exit 1; \
	$(STEP) install "R CMD INSTALL: TAVO and its vignette into $$lib" \
	  $(R_MAKE) R CMD INSTALL --no-multiarch -l "$$lib" $(TARBALL) || exit 1; \
	mkdir -p .logs && printf '%s\n%s\n' "$(SOURCES_DIGEST)" "$$lib" > $(INSTALL_STAMP); \
	echo 'library(TAVO) and vignette("TAVO") now work in R started from any directory'; \
	if [ -n "$${R_LIBS_USER:-}" ]; then \
	  echo "(as long as R_LIBS_USER=$$R_LIBS_USER is set, for example in ~/.Renviron)"; fi

# The library that `make install` built, when it was built from these very
# sources; else TAVO is built into .lib first.
example: deps-example
	@digest=; lib=; \
	if [ -f $(INSTALL_STAMP) ]; then { read -r digest; read -r lib; } < $(INSTALL_STAMP); fi; \
	if [ -n "$$lib" ] && [ "$$digest" = "$(SOURCES_DIGEST)" ] && [ -f "$$lib/TAVO/DESCRIPTION" ]; then \
	  echo "TAVO as make install built it from these sources, in $$lib"; \
	else \
	  $(MAKE) --no-print-directory lib || exit 1; lib="$(R_LIB)"; \
	fi; \
	echo "Rscript inst/examples/worked_example.R (plots into $${TAVO_EXAMPLE_DIR:-example-output}/)"; \
	R_LIBS="$$lib" Rscript inst/examples/worked_example.R

test: deps-test lib
	@echo "Rscript tests/run-tests.R"
	@$(RSCRIPT) tests/run-tests.R

# A long fuzz run with a seed from the clock; the seed is printed, and
# TAVO_FUZZ_SEED=<seed> make fuzz replays it.
FUZZ_ROUNDS ?= 200
FUZZ_RUN    := testthat::test_file("tests/testthat/test-fuzz.R", package = "TAVO", \
               load_package = "installed", reporter = testthat::SummaryReporter$$new(show_praise = FALSE), \
               stop_on_failure = TRUE)
fuzz: deps-test lib
	@seed=$${TAVO_FUZZ_SEED:-$$(( $$(date +%s%N) / 1000 % 2147483647 ))}; \
	echo "tests/testthat/test-fuzz.R: $(FUZZ_ROUNDS) rounds, seed $$seed"; \
	TAVO_FUZZ_SEED=$$seed TAVO_FUZZ_ROUNDS=$(FUZZ_ROUNDS) $(RSCRIPT) -e '$(FUZZ_RUN)'

# The help's table of covariance models comes from the compiled catalogue:
# roxygen2 reads the package as it is built into .lib.
docs: deps-docs lib
	@$(STEP) docs "roxygen2: man/*.Rd and NAMESPACE from R/ and the package in .lib" \
	  env R_LIBS=$(R_LIB) Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# R CMD check without looking anything up in a package repository (there may
# be no network): a local, empty repository in place of the site's.
NO_REPOS   := $(CURDIR)/.logs/no-repos
# More arguments of R CMD check: CI gives --no-tests, as its `make test` has
# just run the suite on the same sources, and the sanitizer run runs it from
# the tarball's tests.
CHECK_ARGS ?=
check: deps-check $(TARBALL)
	@rm -rf TAVO.Rcheck
	@mkdir -p $(NO_REPOS)/src/contrib && : > $(NO_REPOS)/src/contrib/PACKAGES && \
	  printf 'options(repos = c(none = "file://%s"))\n' $(NO_REPOS) > $(NO_REPOS)/Rprofile
	@R_PROFILE=$(NO_REPOS)/Rprofile _R_CHECK_FORCE_SUGGESTS_=false STEP_TAIL=40 \
	  $(STEP) check "R CMD check: $(TARBALL), $(if $(findstring --no-tests,$(CHECK_ARGS)),vignette included (tests in make test),tests and vignette included)" \
	  $(R_MAKE) R CMD check --no-manual $(CHECK_ARGS) $(TARBALL); \
	status=$$?; grep "^Status" TAVO.Rcheck/00check.log 2>/dev/null; \
	grep -E '^\* checking .*(NOTE|WARNING|ERROR)$$' TAVO.Rcheck/00check.log | sed 's/^\*/ /'; \
	[ $$status -eq 0 ] && ! grep -qE "^Status: .*(ERROR|WARNING)" TAVO.Rcheck/00check.log

# The callback-driven and list-building computations under gctorture(TRUE),
# compared with a run without it. One thread, so that the parallel sum of the
# power distance adds up in the same order in both runs.
check-gct: lib
	@OMP_NUM_THREADS=1 R_LIBS=$(R_LIB) $(STEP) gctorture "Rscript checks/gctorture.R" \
	  Rscript checks/gctorture.R && tail -n 1 .logs/gctorture.log

# Every entry point on its main and failure paths, and random calls, under
# valgrind; checks/valgrind-report.R fails on a report in the package's code.
VALGRIND   := valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
              --track-origins=yes --log-file=$(CURDIR)/.valgrind/%p.log
check-valgrind: deps-valgrind lib
	@rm -rf .valgrind && mkdir -p .valgrind
	@echo "valgrind: R -f checks/valgrind.R (output and valgrind's logs in .valgrind/)"
	@-OMP_NUM_THREADS=4 R_LIBS=$(R_LIB) R -d "$(VALGRIND)" --vanilla -f checks/valgrind.R \
	  > .valgrind/output.txt 2>&1
	@Rscript checks/valgrind-report.R .valgrind

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own library, from a tarball so that the normal build's objects stay, and
# the tarball's test suite run against it (so that the tarball is seen to
# hold every file the tests read). R is not built with the sanitizers, so their
# runtimes are preloaded; R's own allocations are not leak-checked. UBSan
# goes on after a report, so that one fault does not hide the tests after it;
# any report fails the target. A request for more memory than there is gets
# NULL, as from R's own allocator, so that R reports it as its error (the
# fuzz test asks for huge results) instead of the sanitizer aborting.
ASAN_LIB   := $(CURDIR)/.lib-asan
SANITIZE   := -fsanitize=address,undefined -fno-omit-frame-pointer
SAN_ENV    := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
              ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0
check-sanitizers: deps-test
	@rm -rf .asan $(ASAN_LIB) && mkdir -p .asan $(ASAN_LIB)
	@$(STEP) asan-build "R CMD build: $(TARBALL) without the vignette, into .asan/" \
	  bash -c 'cd .asan && R CMD build --no-build-vignettes --no-manual $(CURDIR)'
	@printf 'CXXFLAGS += %s -g -O1\nCXX14FLAGS += %s -g -O1\nCXX17FLAGS += %s -g -O1\nLDFLAGS += %s\n' \
	  "$(SANITIZE)" "$(SANITIZE)" "$(SANITIZE)" "$(SANITIZE)" > .asan/Makevars
	@$(STEP) asan-install "R CMD INSTALL: TAVO with the sanitizers into .lib-asan" \
	  env $(SAN_ENV) MAKEFLAGS=-j$(JOBS) R_MAKEVARS_USER=$(CURDIR)/.asan/Makevars \
	  R CMD INSTALL --no-multiarch -l $(ASAN_LIB) .asan/$(TARBALL)
	@tar -xzf .asan/$(TARBALL) -C .asan
	@echo "Rscript tests/run-tests.R on the tarball's tests, against .lib-asan (output in .asan/test.log)"
	@$(SAN_ENV) R_LIBS=$(ASAN_LIB) Rscript tests/run-tests.R .asan/TAVO/tests/testthat 2>&1 | tee .asan/test.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE "ERROR: AddressSanitizer|runtime error:" .asan/test.log; then \
	    echo "sanitizer reports in .asan/test.log"; exit 1; fi; exit $$status

clean:
	rm -rf $(R_LIB) $(ASAN_LIB) .asan .valgrind .logs TAVO.Rcheck $(TARBALL) src/*.o src/*.so
