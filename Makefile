# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 120

.PHONY: all deps build run test bench fuzz fuzz-build soak install package clean

all: build

deps:
	@./scripts/install-deps

# The release binary: build/quorvane.
build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	@cmake --build build --target quorvane -j $(JOBS)

# Runs the service: against the Authelia installed on this host, or against the
# one QUORVANE_AUTHELIA_CONFIG names, or else in a local sandbox under .demo/.
run: build
	@./scripts/run-sandbox

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer in
# their own build folder, run by ctest; the fuzz programs run briefly too, and
# the Debian package is installed and started once.
test: deps fuzz-build package
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON \
		-DBUILD_TESTING=ON -DQUORVANE_FUZZ_BIN_DIR=$(CURDIR)/build-fuzz/fuzz \
		-DQUORVANE_PACKAGE=$(CURDIR)/build-package/quorvane.deb $(CMAKE_ARGS) >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ctest --output-on-failure -j $(JOBS)

# The reliability tests (tests/e2e/test_reliability_*.py) in their long form,
# against the sanitizer build of `make test`: SOAK_SECONDS of mixed load, at
# least 200 kills, 500 slow connections, a client that never reads. Each test
# program is bounded by `timeout` and ends by itself; its figures are the
# lines that begin with FIGURES. Then the property test of Authelia's rules
# (tests/e2e/test_authelia_property.py) with SOAK_SYNCS syncs per combination
# of the search settings, checked by the users file checker.
SOAK_SYNCS ?= 1000
soak: deps
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON \
		-DBUILD_TESTING=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build build-test --target quorvane authelia_checker -j $(JOBS)
	@echo "soaking test_authelia_property (QUORVANE_PROPERTY_SYNCS=$(SOAK_SYNCS))"
	@cd tests/e2e && QUORVANE_PROPERTY_SYNCS=$(SOAK_SYNCS) QUORVANE_BIN=$(CURDIR)/build-test/quorvane \
		QUORVANE_CHECKER=$(CURDIR)/build-test/tests/authelia-checker PYTHONDONTWRITEBYTECODE=1 \
		timeout --kill-after=30 $$(( $(SOAK_SYNCS) * 4 + 600 )) \
		/usr/bin/python3 -m unittest -v test_authelia_property
	@set -e; cd tests/e2e; for test in test_reliability_*.py; do \
		echo "soaking $${test%.py} (QUORVANE_SOAK_SECONDS=$(SOAK_SECONDS))"; \
		QUORVANE_SOAK_SECONDS=$(SOAK_SECONDS) QUORVANE_BIN=$(CURDIR)/build-test/quorvane \
		QUORVANE_FIXTURES=$(CURDIR)/tests/fixtures PYTHONDONTWRITEBYTECODE=1 \
		timeout --kill-after=30 $$(( $(SOAK_SECONDS) * 4 + 900 )) \
			/usr/bin/python3 -m unittest -v $${test%.py}; \
	done

# The libFuzzer programs (clang, with AddressSanitizer and UndefinedBehaviorSanitizer): build-fuzz/fuzz/.
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		"-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQUORVANE_FUZZ=ON >/dev/null
	@cmake --build build-fuzz --target fuzzers -j $(JOBS)

# Runs every fuzz program for FUZZ_SECONDS on a copy of its seed corpus
# (build-fuzz/corpus/<name>); a crash stops it, its input saved in
# build-fuzz/artifacts/.
fuzz: fuzz-build
	@set -e; mkdir -p build-fuzz/artifacts; \
	for program in build-fuzz/fuzz/*_fuzz; do \
		name=$$(basename $$program _fuzz); \
		work=build-fuzz/corpus/$$name; \
		rm -rf $$work && mkdir -p $$work && cp -R tests/fuzz/corpus/$$name/. $$work/; \
		echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
		$$program -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=build-fuzz/artifacts/$$name- $$work; \
	done

# Installs the binary, the systemd unit and the documentation under PREFIX
# (default /usr/local): `make install PREFIX=/usr`.
PREFIX ?= /usr/local
install: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) >/dev/null
	@cmake --build build --target quorvane -j $(JOBS)
	@cmake --install build

# The Debian package: build-package/quorvane.deb (installs under /usr).
package: deps
	@cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS) >/dev/null
	@cmake --build build-package --target quorvane -j $(JOBS)
	@cd build-package && cpack -G DEB >/dev/null && ln -sf $$(ls -t quorvane_*.deb | head -n 1) quorvane.deb
	@echo "build-package/quorvane.deb -> $$(readlink build-package/quorvane.deb)"

# Every benchmark, on a release build of its own (build-bench): one line per
# figure with its value, the reference measured in the same run, the ratio and
# the goal. A missed goal is reported as MISS; only a benchmark that cannot run
# fails the target.
bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON \
		$(CMAKE_ARGS) >/dev/null
	@cmake --build build-bench --target quorvane quorvane_bench quorvane_library_floor -j $(JOBS)
	@/usr/bin/python3 bench/run.py --build build-bench

clean:
	rm -rf build build-test build-fuzz build-bench build-package
