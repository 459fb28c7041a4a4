#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and process tests (the latter against a
# private Docker daemon that the tests start themselves), then both again under the address
# and undefined-behaviour sanitizers, then under the thread sanitizer.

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

# -O1 -g1, as for the thread sanitizer below: the reports keep their functions and lines, and
# the build takes about a third less time on two cores.
scripts/build.sh asan -DKESTRANE_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "${extra[@]}"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# --- Thread sanitizer ----------------------------------------------------------------------
# The unit and process tests once more, with every thread of the tests and of the servers
# they start watched for data races; a report fails the test (the harness reads the server's
# log when it stops it). -O1 -g1 keeps what a report shows (functions and lines) and builds
# in 269 s on two cores where -O2 -g takes 384 s.
tsan_start=$SECONDS
scripts/build.sh tsan -DKESTRANE_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "${extra[@]}"
# The detector sleeps a second at every exit by default, for threads still running to show
# their races; a tenth keeps some of that and lets a stop be as quick as the tests expect.
export TSAN_OPTIONS=${TSAN_OPTIONS:-atexit_sleep_ms=100}
tsan_run=()
# With more address randomisation than it knows (vm.mmap_rnd_bits above 28), the detector
# stops at start-up; it runs when randomisation is off for the tests and their children.
if ! build-tsan/kestrane --version >/dev/null 2>&1; then tsan_run=(setarch "$(uname -m)" -R); fi
# Left out: the browser test, which drives paths the process tests already cover at many
# times their cost here.
"${tsan_run[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^browser$'
echo "test: thread sanitizer stage took $((SECONDS - tsan_start)) s" >&2

# Fuzzing: every libFuzzer target from its seed corpus for a bounded time, under the
# address and undefined-behaviour sanitizers, two at a time: about 2 minutes on 2 cores, and
# as long again or more for the clang build. A finding fails the run and names its input.
fuzz_start=$SECONDS
KESTRANE_FUZZ_SECONDS=${KESTRANE_FUZZ_SECONDS:-20} KESTRANE_FUZZ_JOBS=${KESTRANE_FUZZ_JOBS:-2} scripts/fuzz.sh
echo "test: fuzzing took $((SECONDS - fuzz_start)) s" >&2

echo "test: all passed in $((SECONDS - start)) s" >&2
