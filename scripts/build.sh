#!/usr/bin/env bash
# Configures and builds Kestrane with CMake and Ninja.
#   scripts/build.sh                 -> build/       (RelWithDebInfo)
#   scripts/build.sh asan            -> build-asan/  (address,undefined sanitizers)
#   scripts/build.sh tsan            -> build-tsan/  (thread sanitizer)
#   scripts/build.sh NAME -DX=Y ...  -> build-NAME/ with the extra CMake arguments
# Extra -D arguments without a NAME go to build/.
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
  esac
fi
args+=("$@")

# Leave two cores for whatever else runs (tests, the daemon).
jobs=${KESTRANE_BUILD_JOBS:-$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))}

cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" -j "$jobs"
echo "build: $dir" >&2
