# Front door: `make run` and `make test` install what they need, build and go.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-native test-ui test-scripts test-browser test-desktop bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@node scripts/vendor.mjs
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)/quenvik

test: build
	@scripts/run-tests $(BUILD)

test-native test-ui test-scripts test-browser test-desktop: build
	@scripts/run-tests $(BUILD) $(subst test-,,$@)

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)

# Fuzzing and sanitizer runs, each in its own build folder; neither is part of `make test`.
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan

.PHONY: fuzz test-sanitize

fuzz:
	@scripts/install-deps fuzz
	@scripts/run-fuzz $(FUZZ_BUILD)

test-sanitize: deps
	@scripts/run-sanitize $(ASAN_BUILD)
