#!/usr/bin/env bash
# A first look without a Docker set-up of one's own: starts a private Docker daemon in a temp
# dir (its own socket, data root and exec root, no networking for containers), imports a
# busybox image from Debian's busybox-static, runs one demo container, and serves Kestrane
# against it on a loopback port. Ctrl-C stops everything and removes it again. Needs root
# (dockerd), docker.io and busybox-static. Extra arguments go to the server.
#   sudo scripts/demo.sh [server options]
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "demo: $*" >&2; }
if [[ $(id -u) -ne 0 ]]; then
  say "the private Docker daemon needs root: sudo $0 $*"
  exit 1
fi
export PATH=$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
missing=()
command -v dockerd >/dev/null || missing+=(docker.io)
[[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1 || missing+=(busybox-static)
if [[ ${#missing[@]} -gt 0 ]]; then
  say "needs ${missing[*]}: apt-get install ${missing[*]} (or scripts/setup.sh --test)"
  exit 1
fi
docker=${DOCKER:-/usr/bin/docker}
[[ -x $docker ]] || docker=docker

# KESTRANE_BINARY: a server already built (the tests' own), else the build's.
server=${KESTRANE_BINARY:-}
if [[ -z $server ]]; then
  scripts/setup.sh
  # Under sudo, the build and the UI's files stay the invoking user's.
  as_user=()
  if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then as_user=(sudo -u "$SUDO_USER" --); fi
  "${as_user[@]}" scripts/build.sh --target kestrane >&2
  if [[ -x scripts/ui-vendor.sh ]]; then "${as_user[@]}" scripts/ui-vendor.sh; fi
  server=build/kestrane
fi

# Short, so that the sockets below it stay within the 108 bytes of a socket path.
dir=$(mktemp -d /tmp/kdemo.XXXXXX)
dockerd_pid=""
server_pid=""
cleanup() {
  trap - EXIT INT TERM
  say "stopping and removing everything"
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $dockerd_pid ]]; then
    "$docker" -H "unix://$dir/docker.sock" rm -f kestrane-demo >/dev/null 2>&1 || true
    kill -TERM "$dockerd_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$dockerd_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$dockerd_pid" 2>/dev/null || true
  fi
  # dockerd stops the containerd it started; after a KILL that one is left to us.
  local pidfile=$dir/exec/containerd/containerd.pid
  if [[ -s $pidfile ]]; then kill -TERM "$(cat "$pidfile")" 2>/dev/null || true; fi
  # Whatever the daemon left mounted below the dir (deepest first) must go before the files.
  awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r | xargs -r umount -l 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo '{}' >"$dir/daemon.json"
# A session of its own: Ctrl-C reaches the daemon only through the clean-up, in order.
setsid dockerd --host "unix://$dir/docker.sock" --data-root "$dir/root" --exec-root "$dir/exec" \
  --pidfile "$dir/docker.pid" --bridge=none --iptables=false --ip6tables=false --ip-masq=false \
  --userland-proxy=false --config-file "$dir/daemon.json" >"$dir/dockerd.log" 2>&1 </dev/null &
dockerd_pid=$!
dk() { "$docker" -H "unix://$dir/docker.sock" "$@"; }
say "starting a private Docker daemon in $dir"
for _ in $(seq 300); do
  if dk version >/dev/null 2>&1; then break; fi
  if ! kill -0 "$dockerd_pid" 2>/dev/null; then
    say "dockerd did not start; its log:"
    tail -20 "$dir/dockerd.log" >&2
    exit 1
  fi
  sleep 0.2
done

# busybox with all its applets, as an image of its own.
mkdir -p "$dir/image/bin" "$dir/image/tmp" "$dir/image/etc"
cp /bin/busybox "$dir/image/bin/busybox"
for applet in $(/bin/busybox --list); do
  [[ $applet == busybox ]] || ln -s busybox "$dir/image/bin/$applet"
done
tar -C "$dir/image" -cf - . | dk import --change 'CMD ["sh"]' - kestrane-demo/busybox:latest >/dev/null
dk run -d --name kestrane-demo --network none --label demo=kestrane kestrane-demo/busybox:latest \
  sh -c 'i=0; while :; do i=$((i + 1)); echo "tick $i"; sleep 2; done' >/dev/null

port=${KESTRANE_DEMO_PORT:-9000}
# A port someone already listens on is left to them: the next free one is taken.
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
mkdir -m 700 "$dir/data"
"$server" --host "unix://$dir/docker.sock" --bind "127.0.0.1:$port" --assets "$PWD/ui" --data "$dir/data" "$@" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || exit 1
  sleep 0.1
done
say "Kestrane serves the demo daemon at http://127.0.0.1:$port/  (Ctrl-C stops and removes it all)"
wait "$server_pid" || true
server_pid=""
