# The commands a newcomer needs; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: all deps build test sanitize-test demo clean

all: build

deps:
	@tools/install-deps.sh

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) sanitize-test

# The unit tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-test:
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DPLENKO_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target plenko_unit_tests
	ctest --test-dir $(SANITIZE_DIR) -L unit --output-on-failure -j $(JOBS)

# The installer's main job against a local dev gateway, in a sandbox home.
demo: deps build
	@tools/demo.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
