# Top-level entry points. `make test` is what CI runs (through .ci/run).
SHELL := /bin/bash
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

.PHONY: all build install package bootstrap test test-unit test-asan fuzz interface-test e2e bench demo clean

all: build

bootstrap:
	./scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# DESTDIR=<root> installs under a scratch root.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The .deb lands in the build folder.
package: build
	cd $(BUILD) && cpack -G DEB

# Tests and benchmarks run where no host name resolves through the network (scripts/loopback-only):
# launchers built with the production addresses then cannot reach beyond loopback.
test: bootstrap
	./scripts/loopback-only ./scripts/test-all

test-unit: build
	cd $(BUILD) && $(CURDIR)/scripts/loopback-only ctest --output-on-failure -j $(JOBS)

test-asan: bootstrap
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 $(CURDIR)/scripts/loopback-only ctest --output-on-failure -j $(JOBS) -L unit

fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	./scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS)

bench: build
	./scripts/loopback-only ./bench/run-all $(BUILD)

demo: bootstrap
	./scripts/demo

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
