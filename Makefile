# Front door: `make run` and `make test` install what they need, build and go.
#
# Two build folders: build/ holds the program a user runs, built without test hooks, so no
# environment variable can point it anywhere but the real node and services.
# build-test/ holds the same program built with QUENVIK_TEST_HOOKS=ON, plus the tests and
# benchmarks, which point it at the doubles under tests/doubles/.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

.PHONY: all deps vendor build build-test run test test-native test-ui test-scripts test-browser test-desktop bench clean

all: build

deps:
	@scripts/install-deps

vendor: deps
	@node scripts/vendor.mjs

build: vendor
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENVIK_TEST_HOOKS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-test: vendor
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENVIK_TEST_HOOKS=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)/quenvik

test: build-test
	@scripts/run-tests $(TEST_BUILD)

test-native test-ui test-scripts test-browser test-desktop: build-test
	@scripts/run-tests $(TEST_BUILD) $(subst test-,,$@)

bench: build-test
	@scripts/run-bench $(TEST_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)

# Fuzzing and sanitizer runs, each in its own build folder; neither is part of `make test`.
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan

.PHONY: fuzz test-sanitize

fuzz:
	@scripts/install-deps fuzz
	@scripts/run-fuzz $(FUZZ_BUILD)

test-sanitize: deps
	@scripts/run-sanitize $(ASAN_BUILD)

# Installing and releasing the program a user runs, built in build/. PREFIX is where a
# per-user install goes ($$HOME/.local when empty); DIST is where the package and the
# release files are written. `make release` needs QUENVIK_RELEASE_KEY (a minisign secret
# key); RELEASE_VERSION, RELEASE_URL_BASE and RELEASE_NOTES are passed on when set.
PREFIX ?=
DIST ?= dist

.PHONY: install-user uninstall-user package release

install-user: build
	@scripts/install-user $(BUILD) "$(PREFIX)"

uninstall-user:
	@scripts/uninstall-user "$(PREFIX)"

package: build
	@scripts/make-package $(BUILD) $(DIST)

release: build
	@scripts/make-release $(BUILD) $(DIST) \
	  $(if $(RELEASE_VERSION),--version "$(RELEASE_VERSION)") \
	  $(if $(RELEASE_URL_BASE),--url-base "$(RELEASE_URL_BASE)") \
	  $(if $(RELEASE_NOTES),--notes "$(RELEASE_NOTES)")
