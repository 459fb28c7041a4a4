#!/usr/bin/env bash
# Places the UI's third-party code where the pages load it: installs ui/package-lock.json's
# packages into ui/node_modules and copies the few files the UI uses into ui/vendor/.
# Quick when ui/vendor/ already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../ui"

# What the pages load, as source in node_modules and name in vendor/.
files=(
  "@xterm/xterm/lib/xterm.mjs xterm.mjs"
  "@xterm/xterm/css/xterm.css xterm.css"
  "@xterm/addon-fit/lib/addon-fit.mjs addon-fit.mjs"
)

stamp=vendor/.lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
current() {
  [[ -f $stamp && $(cat "$stamp") == "$want" ]] || return 1
  local f
  for f in "${files[@]}"; do [[ -f vendor/${f#* } ]] || return 1; done
}
current && exit 0

command -v npm >/dev/null || { echo "$0: npm is needed to install the UI's packages (scripts/setup.sh installs it)" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
rm -rf vendor.new
mkdir vendor.new
for f in "${files[@]}"; do cp "node_modules/${f% *}" "vendor.new/${f#* }"; done
# The packages' licences travel with their code.
cp node_modules/@xterm/xterm/LICENSE vendor.new/LICENSE.xterm
cp node_modules/@xterm/addon-fit/LICENSE vendor.new/LICENSE.addon-fit
echo "$want" >vendor.new/.lock-sha256
rm -rf vendor
mv vendor.new vendor
