#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers) in
# build-fuzz/ and runs each for a bounded time from its seed corpus in tests/fuzz/corpus/,
# a few at a time. New inputs go to a scratch corpus outside the tree; whatever a target
# finds (crash, leak, time-out, memory blow-up) is kept there and reported.
#   scripts/fuzz.sh                  every target
#   scripts/fuzz.sh fuzz_url ...     the named targets
# KESTRANE_FUZZ_SECONDS (default 20) is the time per target, KESTRANE_FUZZ_JOBS (default 2)
# how many run at once, KESTRANE_FUZZ_DIR the scratch directory (default: a new temp dir).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KESTRANE_FUZZ_SECONDS:-20}
jobs=${KESTRANE_FUZZ_JOBS:-2}
start=$SECONDS

# Clang's warnings differ from GCC's; warnings are errors in the GCC builds.
scripts/build.sh fuzz -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_FUZZ=ON -DKESTRANE_TESTS=OFF -DKESTRANE_BENCH=OFF
built=$((SECONDS - start))

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

scratch=${KESTRANE_FUZZ_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kestrane-fuzz.XXXXXX")}
mkdir -p "$scratch"

run() {
  local t=$1 out=$scratch/$1 dict=()
  mkdir -p "$out/corpus"
  # The targets that read HTTP messages share a dictionary of its tokens.
  case "$t" in
    fuzz_server_request | fuzz_head_scan | fuzz_client_response | fuzz_transport_response | fuzz_csrf_form)
      dict=(-dict=tests/fuzz/http.dict) ;;
  esac
  # The seeds are read, never written: new inputs go to the scratch corpus, listed first.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    "build-fuzz/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    "${dict[@]}" -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "tests/fuzz/corpus/$t" \
    >"$out/log" 2>&1 || true
}

for t in "${targets[@]}"; do
  [[ -x build-fuzz/tests/fuzz/$t ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  run "$t" &
done
wait

found=0
printf '%-26s %12s %8s  %s\n' target executions exec/s found >&2
for t in "${targets[@]}"; do
  out=$scratch/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -1)
  artifacts=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'slow-unit-*' \) -printf '%f ' | sed 's/ $//')
  # A run that ended without its final figures stopped on something it could not save.
  if [[ -z $execs ]]; then artifacts=${artifacts:-"no final stats"}; fi
  printf '%-26s %12s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${artifacts:-none}" >&2
  if [[ -n $artifacts ]]; then
    found=1
    grep -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|fuzz check failed' "$out/log" >&2 || true
    echo "  log and inputs: $out" >&2
  fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time; built in ${built} s, all in $((SECONDS - start)) s" >&2
if [[ $found -ne 0 ]]; then
  echo "fuzz: findings above; reproduce with build-fuzz/tests/fuzz/<target> <input>" >&2
  exit 1
fi
[[ -n ${KESTRANE_FUZZ_DIR:-} ]] || rm -rf "$scratch"
