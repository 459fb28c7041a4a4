#!/usr/bin/env bash
# The release binary's footprint next to nginx's: size on disk (alone and with the shared
# libraries it loads), start-up time (from exec to the first answer to a static file, median
# of --runs starts) and resident memory when idle after that answer, both servers on the same
# CPUs (--cpus, nginx with as many workers as Kestrane has threads), started in turn. Prints
# a markdown table.
#   bench/footprint.sh [--runs 30] [--cpus 0-3]
# KESTRANE_BINARY picks the binary; without it the release build is made first.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=30
cpus=0-3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--cpus LIST]" >&2; exit 2 ;;
  esac
done
if [[ -z ${KESTRANE_BINARY:-} ]]; then
  scripts/build.sh release --target kestrane >&2
  KESTRANE_BINARY=build-release/kestrane
fi
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
export KESTRANE_BINARY NGINX RUNS=$runs CPUS=$cpus

exec python3 - <<'PY'
import os, signal, socket, statistics, subprocess, tempfile, time

kestrane, nginx = os.environ["KESTRANE_BINARY"], os.environ["NGINX"]
runs, cpus = int(os.environ["RUNS"]), os.environ["CPUS"]
tmp = tempfile.mkdtemp(prefix="footprint.")
assets = os.path.join(tmp, "assets")
os.makedirs(assets)
with open(os.path.join(assets, "index.html"), "w") as f:
    f.write("<!doctype html><title>footprint</title>\n")
# Any existing file passes the start-up check of a unix endpoint; nothing is relayed here.
sock = os.path.join(tmp, "docker.sock")
open(sock, "w").close()
ncpu = int(subprocess.run(["taskset", "-c", cpus, "nproc"], capture_output=True, text=True, check=True).stdout)
# One data dir for every start, as for a service that restarts: the first start makes the key.
data = os.path.join(tmp, "data")
os.makedirs(data, mode=0o700)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx_cmd(port):
    prefix = os.path.join(tmp, "nginx%d" % port)
    os.makedirs(prefix, exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""user root;
worker_processes %d;
pid %s/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %s/b; proxy_temp_path %s/p; fastcgi_temp_path %s/f; uwsgi_temp_path %s/u; scgi_temp_path %s/s;
  server { listen 127.0.0.1:%d; root %s; }
}
""" % (ncpu, prefix, prefix, prefix, prefix, prefix, prefix, port, assets))
    return [nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"]


def kestrane_cmd(port):
    return [kestrane, "--host", "unix://" + sock, "--bind", "127.0.0.1:%d" % port, "--assets", assets, "--data", data]


def first_answer(port, deadline):
    """Seconds until GET / on the port is answered 200; polls every 0.2 ms."""
    req = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.0002)
    return False


def family(pid):
    """The process and its children (nginx's workers)."""
    out = [pid]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(p))
            except OSError:
                pass
    return out


def memory(pid, field, path):
    total = 0
    for p in family(pid):
        with open("/proc/%d/%s" % (p, path)) as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
    return total


def start_once(make, idle):
    """Seconds from exec to the first answer; with idle, also the RSS and PSS once settled."""
    port = free_port()
    t0 = time.monotonic()
    p = subprocess.Popen(["taskset", "-c", cpus] + make(port), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not first_answer(port, t0 + 10):
            raise SystemExit("%s did not answer" % make(port)[0])
        took = time.monotonic() - t0
        mem = None
        if idle:
            time.sleep(1)  # past the first answer and whatever start-up left running
            mem = memory(p.pid, "VmRSS", "status"), memory(p.pid, "Pss", "smaps_rollup")
        return took, mem
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait()


def measure():
    """Both servers started in turn, the order alternating, so that drift of a shared machine
    falls on both alike."""
    servers = {"kestrane": kestrane_cmd, "nginx": nginx_cmd}
    times = {name: [] for name in servers}
    mem = {}
    for i in range(runs):
        order = list(servers) if i % 2 == 0 else list(reversed(servers))
        for name in order:
            took, m = start_once(servers[name], i == runs - 1)
            times[name].append(took)
            if m:
                mem[name] = m
    return {name: (statistics.median(times[name]) * 1000,) + mem[name] for name in servers}


def sizes(binary):
    own = os.path.getsize(binary)
    libs = set()
    for line in subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        path = parts[2] if len(parts) > 2 and parts[1] == "=>" else parts[0]
        if path.startswith("/"):
            libs.add(os.path.realpath(path))
    return own, own + sum(os.path.getsize(l) for l in libs)


m = measure()
k_time, k_rss, k_pss = m["kestrane"]
n_time, n_rss, n_pss = m["nginx"]
k_size, k_all = sizes(kestrane)
n_size, n_all = sizes(nginx)
v = subprocess.run([nginx, "-v"], capture_output=True, text=True).stderr.strip().split("/")[-1]
print("Footprint on CPUs %s (%d threads / workers), start-up median of %d runs\n" % (cpus, ncpu, runs))
print("| measure | kestrane | nginx %s | ratio |" % v)
print("|---|---:|---:|---:|")
for name, k, n, unit in (("binary", k_size / 1024, n_size / 1024, "KiB"),
                         ("binary + shared libraries", k_all / 1024, n_all / 1024, "KiB"),
                         ("start-up to first answer", k_time, n_time, "ms"),
                         ("idle RSS (all processes)", k_rss, n_rss, "KiB"),
                         ("idle PSS (all processes)", k_pss, n_pss, "KiB")):
    fmt = "%.1f" if unit == "ms" else "%d"
    print("| %s (%s) | %s | %s | %.2f |" % (name, unit, fmt % k, fmt % n, k / n))
subprocess.run(["rm", "-rf", tmp])
PY
