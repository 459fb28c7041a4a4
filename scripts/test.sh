#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and process tests (the latter against a
# private Docker daemon that the tests start themselves), then both again under the address
# and undefined-behaviour sanitizers, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
# The browser test's driver, pinned by its lock file.
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
scripts/ui-vendor.sh

# The tests that need the real daemon must run here, not skip.
export KESTRANE_REQUIRE_DOCKERD=${KESTRANE_REQUIRE_DOCKERD:-1}
# A sanitizer report fails the test that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

extra=()
# Warnings are errors here; KESTRANE_WERROR=0 turns that off.
if [[ ${KESTRANE_WERROR:-1} == 1 ]]; then extra+=(-DKESTRANE_WERROR=ON); fi

jobs=${KESTRANE_TEST_JOBS:-4}
start=$SECONDS

scripts/build.sh "${extra[@]}"
ctest --test-dir build --output-on-failure -j "$jobs"

scripts/build.sh asan -DKESTRANE_BENCH=OFF "${extra[@]}"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Fuzzing: every libFuzzer target from its seed corpus for a bounded time, under the
# address and undefined-behaviour sanitizers, two at a time: about 2 minutes on 2 cores, and
# as long again or more for the clang build. A finding fails the run and names its input.
fuzz_start=$SECONDS
KESTRANE_FUZZ_SECONDS=${KESTRANE_FUZZ_SECONDS:-20} KESTRANE_FUZZ_JOBS=${KESTRANE_FUZZ_JOBS:-2} scripts/fuzz.sh
echo "test: fuzzing took $((SECONDS - fuzz_start)) s" >&2

echo "test: all passed in $((SECONDS - start)) s" >&2
