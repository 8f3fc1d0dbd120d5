# The commands a newcomer needs; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
LIBCXX_DIR ?= build-libcxx
FUZZ_SECONDS ?= 60
# libFuzzer comes with clang; Debian's clang 16 is the one make deps installs.
FUZZ_CXX ?= $(shell command -v clang++-16 || command -v clang++)
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# LeakSanitizer does not run on macOS: there the sanitizer build checks
# memory errors and undefined behaviour only.
DETECT_LEAKS ?= $(if $(filter Darwin,$(shell uname -s)),0,1)

# Warnings are errors in make test (and so in CI), not in make build or
# make pkg: a newer compiler's new warning must not stop a user's build.
WERROR ?= ON

.PHONY: all deps build test test-build sanitize-test libcxx-test fuzz bench demo pkg clean

all: build

deps:
	@tools/install-deps.sh

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPLENKO_WERROR=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The same build, with warnings as errors.
test-build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPLENKO_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps test-build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) sanitize-test
	$(MAKE) libcxx-test
	$(MAKE) fuzz FUZZ_SECONDS=30

# The unit and end-to-end tests once more, against a build with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer.
sanitize-test:
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DPLENKO_SANITIZE=ON -DPLENKO_WERROR=$(WERROR)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=$(DETECT_LEAKS):abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) -L 'unit|e2e' --output-on-failure -j $(JOBS)

# On Linux, the unit tests against a build with clang and libc++ (close to
# the libc++ of Xcode), which catches what libstdc++ lets through. Those
# that need the dev gateway are left out: Debian's cpp-httplib is built
# against libstdc++. A Mac builds with libc++ anyway.
libcxx-test:
	@if [ "$$(uname -s)" = Linux ]; then \
	  cmake -S . -B $(LIBCXX_DIR) -DCMAKE_BUILD_TYPE=Debug -DPLENKO_LIBCXX=ON -DPLENKO_WERROR=$(WERROR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) && \
	  cmake --build $(LIBCXX_DIR) -j $(JOBS) && \
	  ctest --test-dir $(LIBCXX_DIR) -L unit --output-on-failure -j $(JOBS); \
	else \
	  echo "libcxx-test: skipped: this system builds with libc++ already"; \
	fi

# Every fuzz target for FUZZ_SECONDS each, under ASan and UBSan.
# Apple's clang has no libFuzzer: without a clang that has it, this says so
# and skips (brew install llvm, then FUZZ_CXX=$$(brew --prefix llvm)/bin/clang++).
fuzz:
	@if tools/has-libfuzzer.sh "$(FUZZ_CXX)"; then \
	  cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENKO_FUZZ=ON -DPLENKO_WERROR=$(WERROR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) && \
	  cmake --build $(FUZZ_DIR) -j $(JOBS) && \
	  tools/run-fuzz.sh $(FUZZ_SECONDS); \
	else \
	  echo "fuzz: skipped: '$(FUZZ_CXX)' cannot build with -fsanitize=fuzzer (no libFuzzer); set FUZZ_CXX to a clang that has it"; \
	fi

# plenko-installer -verify against curl; writes bench/RESULTS.md. Not run by CI.
bench: deps build
	bench/run.sh

# The installer's main job against a local dev gateway, in a sandbox home.
demo: deps build
	@tools/demo.sh

# The distribution package for device management (macOS only): the app into
# /Applications, version and identifier from the build settings. Signed with
# SIGN_IDENTITY="Developer ID Installer: ..." (and the app first with
# APP_SIGN_IDENTITY="Developer ID Application: ..."). Not part of make test.
pkg:
	@if [ "$$(uname -s)" != Darwin ]; then \
	  echo "pkg: needs a Mac (pkgbuild and productbuild come with macOS): no package built" >&2; exit 1; \
	fi
	$(MAKE) build
	SIGN_IDENTITY="$(SIGN_IDENTITY)" APP_SIGN_IDENTITY="$(APP_SIGN_IDENTITY)" sh $(BUILD_DIR)/packaging/build-pkg.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(LIBCXX_DIR) $(FUZZ_DIR)
