#!/usr/bin/env bash
# Builds the container image kestrane:<version> from scratch with the docker CLI's daemon
# (DOCKER_HOST and the like choose it as usual): the release binary, exactly the shared
# libraries and loader it links (ldd), what glibc's name lookups read (nsswitch.conf, hosts,
# the NSS modules), the bundled UI as the default assets, a user kestrane (10001) and a /data
# volume for authKey.dat. Needs no registry: the legacy builder takes FROM scratch locally.
#   packaging/image.sh [--binary PATH] [--tag NAME] [--keep-stage] [--no-ui-vendor]
# Without --binary it builds the release binary first (scripts/build.sh release); unless told
# not to, it places the UI's third-party code first (scripts/ui-vendor.sh, where there is one).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=""
tag=""
keep=0
vendor=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    --keep-stage) keep=1; shift ;;
    --no-ui-vendor) vendor=0; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "$0: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
docker=${DOCKER:-docker}

if [[ -z $binary ]]; then
  scripts/build.sh release --target kestrane
  binary=build-release/kestrane
fi
version=$("$binary" --version 2>&1)
tag=${tag:-kestrane:$version}
if [[ $vendor -eq 1 && -x scripts/ui-vendor.sh ]]; then scripts/ui-vendor.sh; fi

stage=$(mktemp -d /tmp/kestrane-image.XXXXXX)
cleanup() { if [[ $keep -eq 0 ]]; then rm -rf "$stage"; else echo "image: staged in $stage" >&2; fi; }
trap cleanup EXIT
root=$stage/rootfs
mkdir -p "$root/etc" "$root/usr/share/kestrane" "$stage/data"
chmod 700 "$stage/data"

strip -o "$root/kestrane" "$binary"
# Every library the loader resolves, at the path it resolves it to, and the loader itself.
libs=$(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# getaddrinfo for a tcp:// host name: glibc reads nsswitch.conf and loads the NSS modules it
# names (glibc 2.34+ builds files and dns in, older ones load them from these files).
libdir=$(dirname "$(ldd "$binary" | awk '$1 ~ /^libc\.so/ { print $3 }')")
for nss in libnss_files.so.2 libnss_dns.so.2 libresolv.so.2; do
  if [[ -e $libdir/$nss ]]; then mkdir -p "$root$libdir"; cp -L "$libdir/$nss" "$root$libdir/$nss"; fi
done
cat >"$root/etc/nsswitch.conf" <<'CONF'
passwd: files
group: files
hosts: files dns
CONF
# The container runtime mounts its own hosts and resolv.conf over these.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
: >"$root/etc/resolv.conf"
printf 'root:x:0:0:root:/:/sbin/nologin\nkestrane:x:10001:10001:Kestrane:/data:/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\nkestrane:x:10001:\n' >"$root/etc/group"
# The UI as it is served: its npm tooling and dot files stay behind.
tar -C ui --exclude=node_modules --exclude='package*.json' --exclude='.[^/]*' -cf - . | tar -C "$root/usr/share/kestrane" -xf -
cp packaging/Dockerfile "$stage/Dockerfile"

# The legacy builder warns that it is deprecated; its output is shown only when it fails.
if ! out=$(DOCKER_BUILDKIT=0 "$docker" build --label "org.opencontainers.image.version=$version" -t "$tag" "$stage" 2>&1); then
  echo "$out" >&2
  exit 1
fi
size=$("$docker" image inspect --format '{{.Size}}' "$tag")
echo "image: $tag, $((size / 1024)) KiB" >&2
