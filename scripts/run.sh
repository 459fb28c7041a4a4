#!/usr/bin/env bash
# Builds the server alone and runs it against the local Docker daemon with the bundled UI in
# ui/, on 127.0.0.1:9000. Extra arguments go to the server (e.g. --bind :9000 or --host
# tcp://...); a --bind, --assets or --data given there replaces the default below.
#   scripts/run.sh [server options]
#   scripts/run.sh --demo [server options]   a private demo daemon instead (scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --demo ]]; then
  shift
  exec scripts/demo.sh "$@"
fi

scripts/setup.sh
scripts/build.sh --target kestrane
scripts/ui-vendor.sh

defaults=()
given() {
  local a
  for a in "${@:3}"; do
    case "$a" in "$1" | "$1"=* | "$2" | "$2"?*) return 0 ;; esac
  done
  return 1
}
# The loopback unless told otherwise: whoever reaches the server commands the daemon.
given --bind -p "$@" || defaults+=(--bind 127.0.0.1:9000)
given --assets -a "$@" || defaults+=(--assets "$PWD/ui")
if ! given --data -d "$@"; then
  data=${XDG_DATA_HOME:-$HOME/.local/share}/kestrane
  mkdir -p "$data"
  chmod 700 "$data"
  defaults+=(--data "$data")
fi

# The endpoint the server will use, for a word of advice before it starts.
endpoint=unix:///var/run/docker.sock
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --) break ;;
    --host=*) endpoint=${args[i]#--host=} ;;
    --host | -H) endpoint=${args[i + 1]:-} ;;
    -H?*) endpoint=${args[i]#-H} ;;
  esac
done

# Why no daemon answers at the endpoint, or nothing when one does.
problem() {
  case "$endpoint" in
    unix://*)
      local sock=${endpoint#unix://}
      if [[ ! -S $sock ]]; then
        echo "no Docker daemon socket at $sock"
      elif [[ ! -r $sock || ! -w $sock ]]; then
        echo "$sock is there, but this user may not use it (it belongs to group $(stat -c %G "$sock");" \
          "sudo usermod -aG $(stat -c %G "$sock") \$USER and a new login give access)"
      elif command -v curl >/dev/null && ! curl -s -o /dev/null --max-time 3 --unix-socket "$sock" http://docker/_ping; then
        echo "no Docker daemon answers at $sock"
      fi
      ;;
    tcp://*)
      local addr=${endpoint#tcp://}
      addr=${addr%%/*}
      local host=${addr%:*} port=${addr##*:}
      host=${host#[}
      host=${host%]}
      if ! timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>/dev/null; then
        echo "nothing answers at $endpoint"
      fi
      ;;
  esac
}
why=$(problem)
if [[ -n $why ]]; then
  {
    echo "run: $why (--host $endpoint)."
    echo "run: Start Docker there (e.g. sudo systemctl start docker), or point Kestrane at another daemon:"
    rootless=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/docker.sock
    if [[ -S $rootless && $endpoint != "unix://$rootless" ]]; then
      echo "run:   scripts/run.sh --host unix://$rootless      (the rootless daemon found here)"
    fi
    echo "run:   scripts/run.sh --host unix:///path/to/docker.sock"
    echo "run:   scripts/run.sh --host tcp://127.0.0.1:2375"
    echo "run: Or try it all against a private demo daemon: sudo scripts/run.sh --demo"
  } >&2
fi
exec build/kestrane "${defaults[@]}" "$@"
