#!/usr/bin/env python3
"""Resident memory of a just-started kestrane, by kind of mapping, for one or more builds side
by side. Each build is started --runs times, the builds taking turns in alternating order, the
way bench.py's memory scenario starts it (a fresh data directory, so the key is made; an
existing file as the Unix socket; the same CPUs); once its port answers a connect, VmRSS is
read 0.3 s, 1 s and 3 s later, and /proc/PID/smaps at 0.3 s is summed by kind:

- "<file> code/rodata": clean pages of a library's or the program's file mappings, which the
  page cache holds for every process that maps the file (dropping them lowers RSS only);
- "<file> data/relro": its pages copied on write (relocated tables, .data, .bss);
- "heap", "thread arenas" (the allocator's per-thread heaps), "thread stacks", "main stack",
  "other anon" (anonymous mappings of no other kind).

Prints two markdown tables: VmRSS per run with the medians, and the kinds (medians) with the
anonymous total. Run it under the machine-wide lock:

    flock /work/bench.lock bench/resident.py build-rel/kestrane [other/kestrane ...] [--runs 5]
        [--cpus 0-3 | --cpus all] [--args "--tlsverify ..."]
"""

import argparse
import collections
import os
import shlex
import signal
import socket
import statistics
import subprocess
import tempfile
import time

WAITS = (0.3, 1.0, 3.0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def kinds(pid):
    """KiB resident by kind of mapping."""
    out = collections.Counter()
    mappings = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                mappings.append({"start": start, "size": end - start, "name": fields[5] if len(fields) > 5 else "",
                                 "Rss": 0, "Anonymous": 0})
            elif fields[0] in ("Rss:", "Anonymous:"):
                mappings[-1][fields[0][:-1]] = int(fields[1])
    for m in mappings:
        name, rss, anon = m["name"], m["Rss"], m["Anonymous"]
        if name.startswith("/"):
            base = os.path.basename(name).split(".so")[0]
            out[base + " code/rodata"] += rss - anon
            out[base + " data/relro"] += anon
            continue
        if name == "[heap]":
            kind = "heap"
        elif name == "[stack]":
            kind = "main stack"
        elif name.startswith("["):
            kind = name
        elif m["start"] % (64 << 20) == 0:
            kind = "thread arenas"  # glibc aligns each per-thread heap to its 64 MiB reserve
        elif m["size"] == 8 << 20:
            kind = "thread stacks"
        else:
            kind = "other anon"
        out[kind] += rss
    return out


def start_once(binary, cpus, extra):
    tmp = tempfile.mkdtemp(prefix="resident.")
    try:
        sock = os.path.join(tmp, "docker.sock")
        open(sock, "w").close()
        assets = os.path.join(tmp, "assets")
        data = os.path.join(tmp, "data")
        os.makedirs(assets)
        os.makedirs(data)
        with open(os.path.join(assets, "index.html"), "w") as f:
            f.write("<p>hi</p>")
        port = free_port()
        host = [] if "--host" in extra else ["--host", "unix://" + sock]
        cmd = ([] if cpus == "all" else ["taskset", "-c", cpus]) + [binary, "--data", data, "--assets", assets,
                                                                     "--bind", "127.0.0.1:%d" % port] + host + extra
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            deadline = time.time() + 10
            while True:
                if p.poll() is not None:
                    raise SystemExit("%s ended: %s" % (binary, p.stderr.read().decode().strip()))
                if time.time() > deadline:
                    raise SystemExit("%s did not open its port" % binary)
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.02)
            t0 = time.time()
            rss, by_kind = [], None
            for w in WAITS:
                time.sleep(max(0.0, t0 + w - time.time()))
                rss.append(status_kib(p.pid, "VmRSS"))
                if by_kind is None:
                    by_kind = kinds(p.pid)
                    anon = status_kib(p.pid, "RssAnon")
            return rss, anon, by_kind
        finally:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait()
    finally:
        subprocess.run(["rm", "-rf", tmp])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cpus", default="0-3", help='CPUs for the server (bench.py\'s default), or "all"')
    ap.add_argument("--args", default="", help="more server arguments")
    args = ap.parse_args()
    extra = shlex.split(args.args)
    names = [os.path.relpath(b) for b in args.binaries]
    results = {b: [] for b in args.binaries}
    for i in range(args.runs):
        for b in args.binaries if i % 2 == 0 else list(reversed(args.binaries)):
            results[b].append(start_once(b, args.cpus, extra))

    print("VmRSS KiB just started (CPUs %s), %d runs\n" % (args.cpus, args.runs))
    print("| build | " + " | ".join("run %d" % (i + 1) for i in range(args.runs)) +
          " | median 0.3 s | median 1 s | median 3 s | RssAnon 0.3 s |")
    print("|---|" + "---:|" * (args.runs + 4))
    for b, name in zip(args.binaries, names):
        r = results[b]
        print("| %s | %s | %d | %d | %d | %d |" % (
            name, " | ".join(str(x[0][0]) for x in r), *(statistics.median(x[0][i] for x in r) for i in range(3)),
            statistics.median(x[1] for x in r)))

    all_kinds = {k for b in args.binaries for x in results[b] for k in x[2]}
    rows = []
    for k in all_kinds:
        vals = [statistics.median(x[2].get(k, 0) for x in results[b]) for b in args.binaries]
        if any(vals):
            rows.append((k, vals))
    rows.sort(key=lambda r: -max(r[1]))
    print("\nKiB resident at 0.3 s by kind of mapping (medians)\n")
    print("| kind | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    for k, vals in rows:
        print("| %s | %s |" % (k, " | ".join("%d" % v for v in vals)))


if __name__ == "__main__":
    main()
