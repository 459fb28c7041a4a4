#!/usr/bin/env bash
# Load and fault runs against the real binary, on loopback only and bounded in time: many idle
# connections, terminals and slow requests, daemons that die and browsers that vanish in the
# middle of answers, slow readers, and streams and a terminal left idle. Prints what they held
# as a table.
#   scripts/soak.sh                   the full run: the idle streams and terminal sit for over
#                                     10 minutes (about 15 minutes in all); builds build/ first
#   scripts/soak.sh --short           the same checks with idle times of 35 s (about 2 minutes)
#   scripts/soak.sh --build-dir DIR   uses the binaries already built in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
dir=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) mode=short ;;
    --build-dir) dir=$2; shift ;;
    *) echo "usage: scripts/soak.sh [--short] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [[ -z $dir ]]; then
  scripts/build.sh >/dev/null
  dir=build
fi
dir=$(cd "$dir" && pwd)

# Ten thousand connections need as many descriptors on each side; the server lifts its own
# limit, the driver inherits this one.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

limit=$([[ $mode == full ]] && echo 2400 || echo 280)
KESTRANE_SOAK=$mode KESTRANE_BINARY=$dir/kestrane exec timeout -k 10 "$limit" "$dir/tests/soak_tests" --gtest_brief=1
