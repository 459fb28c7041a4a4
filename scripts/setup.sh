#!/usr/bin/env bash
# Installs what Kestrane needs on Debian 12: the build dependencies, and with --test also
# what the tests and benchmarks use. Quick when everything is there already.
set -euo pipefail

build_pkgs=(build-essential g++ cmake ninja-build ccache pkg-config libboost1.81-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev openssl)
test_pkgs=(docker.io busybox-static openssl nginx-light wrk chromium curl systemd zsh clang libclang-rt-14-dev websockify)

want=("${build_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) want+=("${test_pkgs[@]}") ;;
    -h|--help) echo "usage: $0 [--test]"; exit 0 ;;
    *) echo "$0: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

missing=()
# The UI's packages come through npm and the browser test runs on Node.js; use the machine's
# own when it has them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then want+=(nodejs npm); fi
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "$0: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "setup: installing ${missing[*]}" >&2
# Packages must not start services here (docker.io would start the machine's own daemon):
# a policy-rc.d that refuses every start, removed again afterwards unless one was there.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [[ $own_policy -eq 1 ]]; then "${sudo[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT

# NEEDRESTART_SUSPEND: no service restarts after the install either.
apt_env=(env DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1)
"${sudo[@]}" "${apt_env[@]}" apt-get update -qq
"${sudo[@]}" "${apt_env[@]}" apt-get install -y -qq -o Dpkg::Options::=--force-confold "${missing[@]}"
