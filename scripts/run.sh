#!/usr/bin/env bash
# Sets up, builds and runs Kestrane against the local Docker daemon with the UI in ui/.
# Extra arguments go to the server (e.g. --bind 127.0.0.1:9000 or --host tcp://...); an
# --assets or --data given there replaces the default below.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh
scripts/ui-vendor.sh

defaults=()
given() {
  local a
  for a in "${@:3}"; do
    case "$a" in "$1" | "$1"=* | "$2" | "$2"?*) return 0 ;; esac
  done
  return 1
}
given --assets -a "$@" || defaults+=(--assets "$PWD/ui")
if ! given --data -d "$@"; then
  data=${XDG_DATA_HOME:-$HOME/.local/share}/kestrane
  mkdir -p "$data"
  chmod 700 "$data"
  defaults+=(--data "$data")
fi
exec build/kestrane "${defaults[@]}" "$@"
