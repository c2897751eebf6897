# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test bench fuzz soak install package clean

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
# their own build folder, run by ctest.
test: deps
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON \
		-DBUILD_TESTING=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ctest --output-on-failure -j $(JOBS)

bench: deps
	@echo "no benchmarks yet"

clean:
	rm -rf build build-test build-fuzz build-bench
