#!/usr/bin/env bash
# Configures and builds Kestrane with CMake and Ninja.
#   scripts/build.sh                 -> build/         (RelWithDebInfo)
#   scripts/build.sh asan            -> build-asan/    (address,undefined sanitizers)
#   scripts/build.sh tsan            -> build-tsan/    (thread sanitizer)
#   scripts/build.sh release         -> build-release/ (optimised, stripped, server only)
#   scripts/build.sh NAME -DX=Y ...  -> build-NAME/ with the extra CMake arguments
# Extra -D arguments without a NAME go to build/. --target T (repeatable) builds only T, e.g.
# --target kestrane for the server alone.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ $# -gt 0 && $1 != -* ]]; then
  name=$1
  shift
  dir=build-$name
  case "$name" in
    asan) args+=(-DKESTRANE_SANITIZE=address,undefined) ;;
    tsan) args+=(-DKESTRANE_SANITIZE=thread) ;;
    release) args=(-DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF -DKESTRANE_BENCH=OFF) ;;
  esac
fi
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --target) targets+=("$2"); shift 2 ;;
    --target=*) targets+=("${1#--target=}"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

# Leave two cores for whatever else runs (tests, the daemon).
jobs=${KESTRANE_BUILD_JOBS:-$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))}

cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" -j "$jobs" "${targets[@]}"
echo "build: $dir" >&2
