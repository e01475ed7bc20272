# Orventa build entry points.
#
#   make run     build the release binary and serve from ./data on port 8080
#   make test    sanitizer build, unit and integration tests
#   make build   release binary at build/release/orventa
#   make bench   benchmarks (prints request rates)
#   make fuzz    libFuzzer targets in fuzz/, each run FUZZ_SECONDS (default 60)
#   make clean   remove every build output
#
# Every target installs missing Debian packages first (scripts/install-deps).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := build

ROOT        := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
RELEASE_DIR := $(ROOT)/build/release
ASAN_DIR    := $(ROOT)/build/asan
FUZZ_DIR    := $(ROOT)/build/fuzz
FUZZ_SECONDS ?= 60
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

# The integration tests run under Debian's own interpreter when it is there,
# so packages installed by install-deps (python3-*) are importable even when
# another python3 comes first on PATH.
PYTHON ?= $(shell if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else command -v python3; fi)

# ccache (CMake picks it up as the compiler launcher when installed) keeps
# its cache in its default folder (~/.cache/ccache) unless CCACHE_DIR is set.
# The sloppiness settings let it cache translation units that use the
# precompiled header.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths below the checkout are hashed relative to it, so a fresh clone in
# another folder reuses the cache of an earlier one.
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1

# Any sanitizer report fails the run: unit test binaries and the server
# started by the integration tests inherit these.
export ASAN_OPTIONS := detect_leaks=1:halt_on_error=1:abort_on_error=1:print_stacktrace=1
export UBSAN_OPTIONS := halt_on_error=1:abort_on_error=1:print_stacktrace=1

CMAKE_COMMON := -G Ninja -DPython3_EXECUTABLE=$(PYTHON)

.PHONY: all deps deps-test deps-bench deps-fuzz web build run test bench fuzz clean

all: build

deps:
	$(ROOT)/scripts/install-deps

deps-test:
	$(ROOT)/scripts/install-deps --test

deps-bench:
	$(ROOT)/scripts/install-deps --bench

deps-fuzz:
	$(ROOT)/scripts/install-deps --fuzz

# The browser client (web/) is built with npm by the CMake build
# (internal/web/client.cmake), which embeds it in the server; here only
# Node.js and npm are made available.
web: deps
	if [ -f $(ROOT)/web/package.json ]; then $(ROOT)/scripts/install-deps --web; fi

build: deps web
	cmake -S $(ROOT) -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DORVENTA_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orventa

# Defaults of the program itself apply: data in ./data, port 8080.
run: build
	cd $(ROOT) && exec $(RELEASE_DIR)/orventa

test: deps deps-test web
	cmake -S $(ROOT) -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DORVENTA_SANITIZE=ON -DORVENTA_TESTS=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j2

bench:
	$(ROOT)/bench/run-all

# Instrumented with libFuzzer, ASan and UBSan by clang; only the fuzz
# targets and the libraries they need are built. Found crashes are left in
# build/fuzz/artifacts/<target>/ and fail the run.
fuzz: deps deps-fuzz
	cmake -S $(ROOT) -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DORVENTA_TESTS=OFF -DORVENTA_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target orventa_fuzz
	$(ROOT)/fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(ROOT)/build
