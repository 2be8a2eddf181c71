# Everything a fresh machine needs is installed by scripts/setup.sh.
SHELL := /bin/bash
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE_FLAGS ?=
WERROR := ON
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4

.PHONY: all setup configure build test test-c test-python test-sanitize test-tsan demo bench clean fuzz-build fuzz test-fuzz soak \
        docs test-docs test-typing test-layers wheel test-wheel test-arm

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DQUENRA_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@bash scripts/install_python.sh

test-c: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	@bash scripts/run_pytest.sh

test-sanitize: setup
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUENRA_WERROR=$(WERROR) -DQUENRA_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -E '^(exports|install|examples)$$'

# The aarch64 build cross-compiled, its C/C++ tests under qemu-user, and its
# golden frames, log10f and libm digests equal to the x86-64 build's.
ARM_BUILD ?= build-arm
test-arm: build
	@bash scripts/test_arm.sh $(BUILD) $(ARM_BUILD) $(JOBS)

# ThreadSanitizer run of the tests that drive a handle from two threads
# (test names containing TSAN_TESTS; only their binaries are built) and of
# the first concurrent oscillator creates.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= Threads|LoFirstUse
TSAN_TARGETS ?= test_telemetry_threads test_reliability_threads test_lo_first_use
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUENRA_WERROR=$(WERROR) -DQUENRA_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Blob fuzzing: libFuzzer targets in their own clang build with ASan/UBSan.
fuzz-build: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUENRA_WERROR=$(WERROR) -DQUENRA_FUZZ=ON -DQUENRA_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)
	@bash tests/fuzz/run_python.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A few seconds per target, so that regressions show in every test run.
test-fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) 4 $(FUZZ_JOBS)
	@bash tests/fuzz/run_python.sh $(FUZZ_BUILD) 4

# The reference builds without a warning: an undocumented public function,
# parameter or result fails here.
test-docs: docs

test: test-layers test-c test-python test-sanitize test-tsan test-fuzz test-docs test-typing test-wheel test-arm

# Reference documentation: C (Doxygen), Python (Sphinx), quenra-specan(1).
docs: build
	@bash scripts/build_docs.sh $(BUILD)/docs

# The Python package's layers (pyproject.toml, [tool.importlinter]): an upward
# import or an import cycle fails here.
test-layers: setup
	@cd python && ../$(VENV)/bin/lint-imports --config ../pyproject.toml --no-cache --no-logo

# mypy --strict over the package and the README's Python examples.
test-typing: build
	@bash scripts/check_typing.sh

# A self-contained manylinux wheel in build/wheel/dist/, and its check: a
# fresh venv without a compiler installs it and runs the package and the CLI;
# then `pip install .` of a fresh clone of the committed tree.
wheel: build
	@bash scripts/build_wheel.sh

test-wheel: wheel
	@bash tests/wheel/check_wheel.sh $$(ls build/wheel/dist/quenra-*manylinux*.whl)
	@bash tests/wheel/check_fresh_clone.sh $(JOBS)

# Long run outside the test suite: >= 1e9 samples through a spectrum analyser
# with retunes and snapshot restores (SOAK_SAMPLES to change the length).
SOAK_SAMPLES ?= 1000000000
soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quenra_soak
	@$(BUILD)/tests/reliability/quenra_soak $(SOAK_SAMPLES)

# Spectrum analysis of the built-in scene: summary on stdout, PNGs in out/.
demo: build
	@mkdir -p out && $(VENV)/bin/quenra-specan --demo --out out

# Benchmarks against the peers (not part of test): one table of ratios.
bench:
	@bash scripts/setup.sh --bench
	@cmake -S . -B build-bench -G Ninja -DQUENRA_BENCH=ON -DQUENRA_TESTS=OFF >/dev/null
	@cmake --build build-bench --target quenra_bench -j $(JOBS)
	@bash scripts/install_python.sh
	@bash bench/run.sh build-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-*
