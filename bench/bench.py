#!/usr/bin/env python3
"""Side-by-side benchmarks of kestrane and nginx doing the same job on loopback.

Each scenario gives both servers the same CPUs (taskset), runs wrk from other CPUs and
prints one table. Run from the repository root after a release build:

    bench/bench.py [static] [unix] [tcp] [tls] [stream] [memory] [--cpus 0-3] [--duration 10] [--runs 3]

--fresh-connections gives the static rows a connection per request.

The relay scenarios end with a large body (--big-mb) through each server; --big-only skips
their short requests, --short-only their large body.

With --baseline BINARY (repeatable), the static and relay scenarios run another kestrane from
that binary beside the first, so that builds are compared in the same runs. The TCP and TLS tables
also give the daemon connections each relay opened per 100 requests ("dials %") and the share of
them whose TLS handshake resumed a session ("resumed %"), from the fake daemon's log.
"""

import argparse
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KESTRANE = os.environ.get("KESTRANE_BINARY", os.path.join(ROOT, "build", "kestrane"))
JSON_2K = ('[' + ','.join('{"Id":"%064x","Names":["/c%d"],"Image":"busybox","State":"running"}' % (i, i)
                          for i in range(20)) + ']')[:2048]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("port %d never opened" % port)


def wait_path(path, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise RuntimeError("%s never appeared" % path)


class Proc:
    def __init__(self, args, cpus=None, env=None):
        cmd = (["taskset", "-c", cpus] if cpus else []) + args
        self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                  start_new_session=True)

    def pids(self):
        out = [self.p.pid]
        try:
            children = subprocess.run(["pgrep", "-P", str(self.p.pid)], capture_output=True, text=True).stdout
            out += [int(x) for x in children.split()]
        except OSError:
            pass
        return out

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def anon_kib(self):
        """Anonymous resident memory (heap, stacks, copied pages), which is what a connection
        adds; the file-backed pages of code come and go with what has run lately."""
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()


def nginx(tmp, name, server_block, workers, cpus, http_extra=""):
    prefix = os.path.join(tmp, name)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
user root;
worker_processes %d;
pid %s/nginx.pid;
error_log %s/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path %s/tmp_body;
  proxy_temp_path %s/tmp_proxy;
  fastcgi_temp_path %s/tmp_fcgi;
  uwsgi_temp_path %s/tmp_uwsgi;
  scgi_temp_path %s/tmp_scgi;
  default_type application/octet-stream;
  %s
  %s
}
""" % (workers, prefix, prefix, prefix, prefix, prefix, prefix, prefix, http_extra, server_block))
    return Proc(["nginx", "-p", prefix, "-c", conf, "-g", "daemon off;"], cpus=cpus)


def kestrane(args, cpus, tmp, binary=KESTRANE):
    data = tempfile.mkdtemp(dir=tmp)
    return Proc([binary, "--data", data] + args, cpus=cpus)


def kestranes(args, server_args, tmp):
    """The kestrane under test and, with --baseline, the baseline binary beside it: a list of
    (name, process, port) started with the same arguments and each its own port."""
    out = []
    baselines = [("baseline" if i == 0 else "baseline %d" % (i + 1), b) for i, b in enumerate(args.baseline or [])]
    for name, binary in [("kestrane", KESTRANE)] + baselines:
        port = free_port()
        out.append((name, kestrane(server_args + ["--bind", "127.0.0.1:%d" % port], args.cpus, tmp, binary), port))
    return out


def kestrane_targets(servers, path):
    """compare() targets for the kestranes of kestranes(), each with a valid token cookie."""
    targets = []
    for name, proc, port in servers:
        wait_port(port)
        targets.append((name, "http://127.0.0.1:%d%s" % (port, path), ["Cookie: " + cookie_for(port)], proc))
    return targets


def cpu_ticks(proc):
    """User and system CPU time of the process and its children (nginx's workers), in ticks."""
    total = 0
    for pid in proc.pids():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime and stime, fields 14 and 15
        except (OSError, IndexError, ValueError):
            pass
    return total


def wrk(url, conns, duration, cpus, headers=()):
    # One thread per client CPU: a wrk thread that runs out of CPU measures itself.
    threads = min(conns, len(parse_cpus(cpus)))
    cmd = ["taskset", "-c", cpus, "wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % duration, "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    p99ms = float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan")
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    total = re.search(r"(\d+) requests in", out)
    return rps, p99ms, int(errors.group(1)) if errors else 0, int(total.group(1)) if total else 0


def cookie_for(port):
    """A valid token cookie, so the guard does not mint one per request."""
    with urllib.request.urlopen("http://127.0.0.1:%d/settings" % port) as r:
        sc = r.headers.get("Set-Cookie", "")
    return sc.split(";")[0]


def table(title, rows, header):
    print("\n### " + title)
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    sys.stdout.flush()


class DialLog:
    """The fake TCP daemon's log of connections: one line per connection, written with its
    first request, "r" when its TLS handshake resumed a session ("." otherwise). Lines are
    counted from where the last count ended, so each run sees only its own dials."""

    FORMAT = ("log_format dials '$ssl_session_reused';\n"
              "  map $connection_requests $first_request { 1 1; default 0; }")

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def directive(self):
        return "access_log %s dials buffer=4k flush=100ms if=$first_request;" % self.path

    def take(self):
        # The daemon flushes its log buffer every 100 ms.
        time.sleep(0.25)
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                lines = f.read().split(b"\n")
        except OSError:
            return 0, 0
        lines.pop()  # after the last newline: nothing, or a line still being written
        self.offset += sum(len(l) + 1 for l in lines)
        return len(lines), sum(1 for l in lines if l.strip() == b"r")


def children_cpu():
    """CPU seconds of the finished children of this script (wrk and curl)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def busy_share(seconds, wall, cpus):
    """CPU seconds over a wall time as a share of a CPU set, in per cent."""
    return 100.0 * seconds / (wall * len(parse_cpus(cpus))) if wall > 0 else float("nan")


def measured(proc, url, conns, args, headers, dials=None, daemon=None):
    """One wrk run with the server's CPU time per request (µs, from /proc) beside its figures,
    how busy the server's, wrk's and the daemon's CPU sets were (a row whose server is not
    near 100% measures latency or a peer, not the server's work per request), and with a
    DialLog, the share of requests that dialled and of dials that resumed TLS."""
    if dials:
        dials.take()
    tck = os.sysconf("SC_CLK_TCK")
    before, peer_before, client_before = cpu_ticks(proc), cpu_ticks(daemon) if daemon else 0, children_cpu()
    start = time.time()
    rps, p99, errors, total = wrk(url, conns, args.duration, args.client_cpus, headers)
    wall = time.time() - start
    used = (cpu_ticks(proc) - before) / tck
    load = (busy_share(used, wall, args.cpus), busy_share(children_cpu() - client_before, wall, args.client_cpus),
            busy_share((cpu_ticks(daemon) - peer_before) / tck, wall, args.daemon_cpus) if daemon else float("nan"))
    made, resumed = dials.take() if dials else (0, 0)
    return (rps, p99, errors, used * 1e6 / total if total else float("nan"),
            100.0 * made / total if total else float("nan"), 100.0 * resumed / made if made else float("nan"), load)


def compare(title, targets, conns_list, args, dials=None, daemon=None):
    """targets: (name, url, headers, server process), nginx last: the ratios are to it. With
    a DialLog (the TCP and TLS relays), the table has the dials per request and the share of
    them that resumed a TLS session. "busy %" gives how busy the CPU sets of the server, of
    wrk and of the daemon (when there is one) were during the runs, medians."""
    rows = []
    # A short run first, so that neither server is measured while it fills its caches and
    # makes its first upstream connections and TLS sessions.
    for name, url, headers, _ in targets:
        wrk(url, max(conns_list), 1, args.client_cpus, headers)
    for conns in conns_list:
        # With --runs N the servers take turns N times, in alternating order so that a drift
        # of the machine's speed favours neither. Each column shows the median of its runs;
        # "vs nginx" is the median of the ratios of runs made side by side, which is steadier
        # than the ratio of medians on a machine whose speed moves from minute to minute.
        runs = {t[0]: [] for t in targets}
        for i in range(args.runs):
            for name, url, headers, proc in (targets if i % 2 == 0 else targets[::-1]):
                runs[name].append(measured(proc, url, conns, args, headers, dials, daemon))
        median = lambda xs: sorted(xs)[len(xs) // 2]
        names = [t[0] for t in targets]
        base = runs[names[-1]]
        for name in names:
            r = runs[name]
            ratios = [r[i][0] / base[i][0] if base[i][0] else 0 for i in range(len(r))]
            p99s = [r[i][1] / base[i][1] if base[i][1] else 0 for i in range(len(r))]
            row = [conns, name, "%.0f" % median([x[0] for x in r]), "%.2f" % median([x[1] for x in r]),
                   sum(x[2] for x in r), "%.2fx" % median(ratios), "%.2fx" % median(p99s),
                   "%.1f" % median([x[3] for x in r]),
                   "/".join("-" if b != b else "%.0f" % b for b in
                            (median([x[6][k] for x in r]) for k in range(3)))]
            if dials:
                row += ["%.2f" % median([x[4] for x in r]), "%.0f" % median([x[5] for x in r])]
            rows.append(row)
    if args.runs > 1:
        title += " (median of %d runs)" % args.runs
    header = ["conns", "server", "req/s", "p99 ms", "non-2xx", "req/s vs nginx", "p99 vs nginx", "CPU µs/req",
              "busy % server/wrk/daemon"]
    if dials:
        header += ["dials %", "resumed %"]
    table(title, rows, header)


def scenario_static(tmp, args):
    assets = os.path.join(tmp, "assets")
    os.makedirs(assets, exist_ok=True)
    with open(os.path.join(assets, "file.html"), "w") as f:
        f.write(("<p>" + "x" * 96 + "</p>\n") * 98)  # about 10 KB
    sock = os.path.join(tmp, "nosock")
    open(sock, "w").close()
    np_ = free_port()
    ks = kestranes(args, ["--host", "unix://" + sock, "--assets", assets], tmp)
    n = nginx(tmp, "static", "server { listen 127.0.0.1:%d; root %s; }" % (np_, assets), args.workers, args.cpus)
    # Files need no daemon, and four wrk threads are near their limit here (86-91% busy beside
    # a server at 200 000 requests per second), so a faster server would measure wrk: wrk gets
    # the daemon's CPUs too, for both servers alike (47% busy then, the same req/s).
    clients = argparse.Namespace(**vars(args))
    clients.client_cpus = args.client_cpus + "," + args.daemon_cpus
    try:
        wait_port(np_)
        targets = kestrane_targets(ks, "/file.html") + [("nginx", "http://127.0.0.1:%d/file.html" % np_, [], n)]
        title = "Static 10 KB file, wrk on CPUs %s" % clients.client_cpus
        if args.fresh_connections:
            # A connection per request, as a browser that opens many: accepting costs as much
            # as answering.
            targets = [(name, url, headers + ["Connection: close"], proc) for name, url, headers, proc in targets]
            title += ", a connection per request"
        compare(title, targets, [64, 512], clients)
    finally:
        for _, k, _ in ks:
            k.stop()
        n.stop()


def fake_daemon_unix(tmp, args, big=None):
    sock = os.path.join(tmp, "daemon.sock")
    body = JSON_2K.replace("'", "")
    extra = ""
    if big:
        extra = "location /big { alias %s; }" % big
    return sock, nginx(tmp, "daemon", """
server {
  listen unix:%s;
  location /containers/json { default_type application/json; return 200 '%s'; }
  %s
}""" % (sock, body, extra), len(parse_cpus(args.daemon_cpus)), args.daemon_cpus)


def scenario_unix(tmp, args):
    big = big_file(tmp, args)
    sock, daemon = fake_daemon_unix(tmp, args, big)
    wait_path(sock)
    np_ = free_port()
    ks = kestranes(args, ["--host", "unix://" + sock], tmp)
    n = nginx(tmp, "relay", """
server { listen 127.0.0.1:%d;
  location /dockerapi/ { proxy_pass http://unix:%s:/; proxy_http_version 1.1; proxy_buffering off; }
}""" % (np_, sock), args.workers, args.cpus)
    try:
        wait_port(np_)
        targets = kestrane_targets(ks, "/dockerapi/containers/json")
        if not args.big_only:
            compare("Unix-socket relay, GET /dockerapi/containers/json (2 KB)", targets + [
                ("nginx", "http://127.0.0.1:%d/dockerapi/containers/json" % np_, [], n),
            ], [int(c) for c in args.conns.split(",")] if args.conns else [1, 64, 512], args, daemon=daemon)
        if args.short_only:
            return
        big_body("Unix-socket relay", big, kestrane_targets(ks, "/dockerapi/big") + [
            ("nginx", "http://127.0.0.1:%d/dockerapi/big" % np_, [], n),
        ], args)
    finally:
        for _, k, _ in ks:
            k.stop()
        n.stop()
        daemon.stop()


def big_file(tmp, args):
    """The large body the fake daemons serve: a hole of --big-mb MiB, read once so that its
    first read, which fills the page cache, is charged to neither server."""
    big = os.path.join(tmp, "big.bin")
    if not os.path.exists(big):
        with open(big, "wb") as f:
            # Short requests only: the daemon still names the file, which nobody fetches.
            f.truncate((1 if getattr(args, "short_only", False) else args.big_mb) * 1024 * 1024)
        with open(big, "rb") as f:
            while f.read(1 << 24):
                pass
    return big


def throughput(url, headers, args):
    """One download with curl from the client CPUs: seconds and bytes."""
    cmd = ["taskset", "-c", args.client_cpus, "curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[0])


def big_body(title, big, targets, args):
    """The large body through each target (compare()'s targets, nginx last), --big-runs times
    in alternating order: median seconds and MiB/s, the median of the paired ratios to nginx,
    and the server's CPU seconds per GiB (from /proc)."""
    want = os.path.getsize(big)
    runs = {t[0]: [] for t in targets}
    for i in range(args.big_runs):
        for name, url, headers, proc in (targets if i % 2 == 0 else targets[::-1]):
            before = cpu_ticks(proc)
            secs, size = throughput(url, headers, args)
            used = (cpu_ticks(proc) - before) / os.sysconf("SC_CLK_TCK")
            if size != want:
                print("bench: %s sent %d of %d bytes" % (name, size, want), file=sys.stderr)
            runs[name].append((secs, size / 1048576 / secs if secs else 0, used / (size / 2**30) if size else 0))
    median = lambda xs: sorted(xs)[len(xs) // 2]
    base = runs[targets[-1][0]]
    rows = []
    for name, _, _, _ in targets:
        r = runs[name]
        ratios = [r[i][1] / base[i][1] if base[i][1] else 0 for i in range(len(r))]
        rows.append([name, "%.2f" % median([x[0] for x in r]), "%.0f" % median([x[1] for x in r]),
                     "%.2fx" % median(ratios), "%.2f" % median([x[2] for x in r])])
    title = "%s, %d MiB body" % (title, want >> 20)
    if args.big_runs > 1:
        title += " (median of %d)" % args.big_runs
    table(title, rows, ["server", "seconds", "MiB/s", "vs nginx", "CPU s/GiB"])


def scenario_tcp(tmp, args, tls=False):
    dp = free_port()
    body = JSON_2K
    certs = None
    if tls:
        certs = make_certs(tmp)
        listen = """listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;
  ssl_client_certificate %s; ssl_verify_client on;""" % (dp, certs["server"], certs["server_key"], certs["ca"])
    else:
        listen = "listen 127.0.0.1:%d;" % dp
    dials = DialLog(os.path.join(tmp, "dials-%s.log" % ("tls" if tls else "tcp")))
    big = big_file(tmp, args)
    daemon = nginx(tmp, "tdaemon", """
server { %s keepalive_requests 1000000;
  %s
  location /containers/json { default_type application/json; return 200 '%s'; }
  location /big { alias %s; }
}""" % (listen, dials.directive(), body, big), len(parse_cpus(args.daemon_cpus)), args.daemon_cpus,
                   http_extra=DialLog.FORMAT)
    np_ = free_port()
    kargs = ["--host", "tcp://127.0.0.1:%d" % dp]
    scheme = "http"
    proxy_tls = ""
    if tls:
        kargs += ["--tlsverify", "--tlscacert", certs["ca"], "--tlscert", certs["client"], "--tlskey", certs["client_key"]]
        scheme = "https"
        proxy_tls = """proxy_ssl_certificate %s; proxy_ssl_certificate_key %s; proxy_ssl_trusted_certificate %s;
  proxy_ssl_verify on; proxy_ssl_name localhost; proxy_ssl_session_reuse on;""" % (
            certs["client"], certs["client_key"], certs["ca"])
    ks = kestranes(args, kargs, tmp)
    n = nginx(tmp, "trelay", """
upstream daemon { server 127.0.0.1:%d; keepalive 2; }
server { listen 127.0.0.1:%d;
  location /dockerapi/ { proxy_pass %s://daemon/; proxy_http_version 1.1; proxy_set_header Connection "";
    proxy_buffering off; %s }
}""" % (dp, np_, scheme, proxy_tls), args.workers, args.cpus)
    try:
        wait_port(dp)
        wait_port(np_)
        if not args.big_only:
            compare("%s relay, GET /dockerapi/containers/json (2 KB)" % ("TLS" if tls else "TCP"),
                    kestrane_targets(ks, "/dockerapi/containers/json") + [
                        ("nginx", "http://127.0.0.1:%d/dockerapi/containers/json" % np_, [], n),
                    ], [int(c) for c in (args.conns or "64,512").split(",")], args, dials, daemon)
        if not args.short_only:
            big_body("%s relay" % ("TLS" if tls else "TCP"), big, kestrane_targets(ks, "/dockerapi/big") + [
                ("nginx", "http://127.0.0.1:%d/dockerapi/big" % np_, [], n),
            ], args)
    finally:
        for _, k, _ in ks:
            k.stop()
        n.stop()
        daemon.stop()


def make_certs(tmp):
    d = os.path.join(tmp, "certs")
    os.makedirs(d, exist_ok=True)
    run = lambda *a: subprocess.run(list(a), cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=bench-ca")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n")
    for name in ("server", "client"):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name)
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", "-extfile", "ext.cnf")
    j = lambda n: os.path.join(d, n)
    return {"ca": j("ca.pem"), "server": j("server.pem"), "server_key": j("server.key"),
            "client": j("client.pem"), "client_key": j("client.key")}


def scenario_memory(tmp, args):
    """Resident memory of each server just started, with 1000 idle keep-alive connections, and
    after a load run on a 10 KB file followed by 10 s of rest."""
    sock = os.path.join(tmp, "nosock2")
    open(sock, "w").close()
    assets = os.path.join(tmp, "massets")
    os.makedirs(assets, exist_ok=True)
    with open(os.path.join(assets, "index.html"), "w") as f:
        f.write("<p>hi</p>")
    with open(os.path.join(assets, "file.html"), "w") as f:
        f.write(("<p>" + "x" * 96 + "</p>\n") * 98)
    def restart():
        out = kestranes(args, ["--host", "unix://" + sock, "--assets", assets], tmp)
        np_ = free_port()
        n = nginx(tmp, "mem", "server { listen 127.0.0.1:%d; root %s; keepalive_timeout 600s; }" % (np_, assets),
                  args.workers, args.cpus)
        out.append(("nginx", n, np_))
        return out

    servers = restart()
    rows = []
    try:
        for name, proc, port in servers:
            wait_port(port)
        # Each server once per run, in turns, each run with servers of its own just started.
        for run in range(args.runs):
            if run > 0:
                for _, proc, _ in servers:
                    proc.stop()
                servers = restart()
                for name, proc, port in servers:
                    wait_port(port)
            # Alternating order; the idle figure of every server is read at the same time
            # after its start, before any of them is measured.
            time.sleep(1)
            idle = {name: proc.rss_kib() for name, proc, _ in servers}
            memory_run(servers if run % 2 == 0 else servers[::-1], idle, rows, args, run)
    finally:
        for _, proc, _ in servers:
            proc.stop()
    table("Memory: just started, with 1000 idle keep-alive connections, after a load run and 10 s of rest",
          rows, ["run", "server", "idle RSS KiB", "RSS KiB with 1000", "KiB per connection", "anon KiB per connection",
                 "RSS KiB after load",
                 "RSS KiB after 10 s rest", "rest vs start"])


def memory_run(servers, idle_rss, rows, args, run):
    """One round of the memory scenario for each server, its rows added to rows."""
    for name, proc, port in servers:
        idle = idle_rss[name]
        # A first round of 64 connections maps the code that answering takes (in every
        # nginx worker too), so that the 1000 after it show what a connection itself costs.
        for count in (64, 1000):
            rss0, anon0 = proc.rss_kib(), proc.anon_kib()
            held = []
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            for s in held:
                s.recv(65536)
            # The same rest for every server, long enough for each to settle what an idle
            # keep-alive connection costs it: Kestrane parks a connection once it has idled
            # for 1-2 s and gives the freed memory back at its next 2 s idle check.
            time.sleep(5)
            busy = proc.rss_kib()
            if count < 1000:
                for s in held:
                    s.close()
        per_conn = (busy - rss0) / 1000.0
        per_conn_anon = (proc.anon_kib() - anon0) / 1000.0
        for s in held:
            s.close()
        wrk("http://127.0.0.1:%d/file.html" % port, 512, args.duration, args.client_cpus)
        loaded = proc.rss_kib()
        time.sleep(10)
        rested = proc.rss_kib()
        rows.append([run + 1, name, idle, busy, "%.2f" % per_conn, "%.2f" % per_conn_anon, loaded, rested,
                     "%.2fx" % (rested / idle if idle else 0)])


def scenario_guard(tmp, args):
    """The guard's cost on the relay: the same requests with a valid cookie and without one
    (the guard then mints a new token and cookie for every request)."""
    sock, daemon = fake_daemon_unix(tmp, args)
    wait_path(sock)
    kp = free_port()
    k = kestrane(["--host", "unix://" + sock, "--bind", "127.0.0.1:%d" % kp], args.cpus, tmp)
    try:
        wait_port(kp)
        cookie = cookie_for(kp)
        url = "http://127.0.0.1:%d/dockerapi/containers/json" % kp
        rows = []
        for conns in (64, 512):
            for name, headers in (("valid cookie", ["Cookie: " + cookie]), ("no cookie", [])):
                rps, p99, errs, _ = wrk(url, conns, args.duration, args.client_cpus, headers)
                rows.append([conns, name, "%.0f" % rps, "%.2f" % p99, errs, "%.2f" % (1e6 / rps * len(parse_cpus(args.cpus)))])
        table("Guard cost on the Unix-socket relay", rows, ["conns", "requests", "req/s", "p99 ms", "non-2xx", "core-µs per request"])
    finally:
        k.stop()
        daemon.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenarios", nargs="*", default=["static", "unix", "tcp", "tls", "memory"])
    ap.add_argument("--cpus", default="0-3", help="CPUs for each server under test")
    ap.add_argument("--client-cpus", default="4-7", help="CPUs for wrk/curl")
    # Four CPUs where there are enough: on two, the fake daemon can be saturated by a relay
    # that is faster than nginx, and then measures itself rather than the relay.
    ap.add_argument("--daemon-cpus", default="8-11" if (os.cpu_count() or 0) >= 12 else "8-9",
                    help="CPUs for the fake daemon")
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--big-mb", type=int, default=1024, help="size of the relays' large body")
    ap.add_argument("--big-runs", type=int, default=3, help="transfers of the large body per server")
    ap.add_argument("--big-only", action="store_true", help="the relays' large body only, not their short requests")
    ap.add_argument("--short-only", action="store_true", help="the relays' short requests only, no large body")
    ap.add_argument("--conns", help="connection counts of the relays' short requests (TCP and TLS: 64,512 unless set;"
                    " Unix socket: 1,64,512)")
    ap.add_argument("--runs", type=int, default=1, help="wrk runs per server and connection count (median shown)")
    ap.add_argument("--baseline", action="append",
                    help="another kestrane binary to measure beside the first (may be given more than once)")
    ap.add_argument("--fresh-connections", action="store_true",
                    help="static: each request on a connection of its own (Connection: close)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (configs, logs) and print it")
    args = ap.parse_args()
    args.workers = len(os.sched_getaffinity(0) & set(parse_cpus(args.cpus)))
    for tool in ("nginx", "wrk", "curl", "taskset"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is not installed (scripts/setup.sh --test installs it)" % tool)
    print("kestrane: %s; servers on CPUs %s (%d nginx workers), clients on %s" % (
        KESTRANE, args.cpus, args.workers, args.client_cpus))
    tmp = tempfile.mkdtemp(prefix="kb.")
    if args.keep:
        print("temporary directory: %s" % tmp)
    try:
        for s in args.scenarios:
            if s == "static":
                scenario_static(tmp, args)
            elif s == "unix":
                scenario_unix(tmp, args)
            elif s == "tcp":
                scenario_tcp(tmp, args, tls=False)
            elif s == "tls":
                scenario_tcp(tmp, args, tls=True)
            elif s == "memory":
                scenario_memory(tmp, args)
            elif s == "guard":
                scenario_guard(tmp, args)
            else:
                sys.exit("unknown scenario " + s)
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


def parse_cpus(cpu_list):
    out = []
    for part in cpu_list.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += range(int(a), int(b) + 1)
        else:
            out.append(int(part))
    return out


if __name__ == "__main__":
    main()
