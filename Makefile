# Top-level entry points. `make test` is what CI runs (through .ci/run).
SHELL := /bin/bash
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
BUILD_PACKAGE ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local
# A Node.js that scripts/bootstrap installed into .tools/ (where the system's is too old) comes first.
export PATH := $(CURDIR)/.tools/bin:$(PATH)

.PHONY: all build launcher install package bootstrap test test-unit test-asan fuzz interface-test e2e bench demo clean

all: build

bootstrap:
	./scripts/bootstrap

# configure(folder, extra flags): the Ninja build tree of one configuration.
configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2) $(CMAKE_FLAGS)
# What is installed and shipped: the launcher (with its interface) and its desktop files.
SHIPPED_TARGETS := talvex-launcher talvex_install_data

build:
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)

# Just what ships, without the tests and tools.
launcher:
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS) --target $(SHIPPED_TARGETS)

# DESTDIR=<root> installs under a scratch root.
install: launcher
	cmake --install $(BUILD) --prefix $(PREFIX)

# The .deb lands in $(BUILD_PACKAGE). A packaged launcher is updated by the package manager, so it
# is built without its self-updater, in a build tree of its own.
package: bootstrap
	$(call configure,$(BUILD_PACKAGE),-DTALVEX_SELF_UPDATE=OFF)
	cmake --build $(BUILD_PACKAGE) -j $(JOBS) --target $(SHIPPED_TARGETS)
	cd $(BUILD_PACKAGE) && cpack -G DEB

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
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_PACKAGE)
