// What the browser tests stand on: a private dockerd with a busybox image, Kestrane in front of
// it, and the helpers a test reaches through its context. Everything started here is undone by
// cleanup(), also after a failure or a signal.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "..", "..");
export const imageName = "kestrane-test/busybox:latest";

// dockerd finds containerd, runc and docker-init through PATH; they live in sbin on Debian.
const searchPath = [process.env.PATH || "", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
  .filter(Boolean)
  .join(":");

// Chromium talks only to the test server: no background traffic, no updates, no sync.
export const chromiumArgs = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** A missing prerequisite: the suite skips (or fails under KESTRANE_REQUIRE_DOCKERD=1). */
export class Skip extends Error {}

export function log(message) {
  process.stderr.write(`browser: ${message}\n`);
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function isExecutable(file) {
  try {
    if (!fs.statSync(file).isFile()) return false;
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Full path of an executable found on the widened PATH, "" when there is none.
export function which(name) {
  if (name.includes("/")) return isExecutable(name) ? name : "";
  for (const dir of searchPath.split(":")) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return "";
}

export function readText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

export function tail(text, lines = 30) {
  return text.split("\n").slice(-lines).join("\n");
}

function childEnv(extra = {}) {
  const env = { ...process.env, PATH: searchPath, ...extra };
  for (const k of ["DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"]) delete env[k];
  return env;
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitExit(child, ms) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// TERM, then KILL after `graceMs`.
async function stopChild(child, graceMs) {
  if (!child || exited(child)) return;
  try {
    process.kill(child.pid, "SIGTERM");
  } catch {
    return;
  }
  if (await waitExit(child, graceMs)) return;
  try {
    process.kill(child.pid, "SIGKILL");
  } catch {
    return;
  }
  await waitExit(child, 5000);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function httpGet(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: 5000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(0));
  });
}

// Detaches every mount below `dir`, deepest first, so that removing it cannot reach into a
// container's file system that the daemon failed to unmount.
function unmountBelow(dir) {
  const points = readText("/proc/self/mountinfo")
    .split("\n")
    .map((line) => line.split(" ")[4])
    .filter(Boolean)
    .map((p) => p.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))))
    .filter((p) => p.startsWith(dir + "/"))
    .sort((a, b) => b.length - a.length);
  for (const p of points) spawnSync("umount", ["-l", p], { env: childEnv(), stdio: "ignore" });
}

/** The machine: one private dockerd, the test image, and the Kestrane servers started on it. */
export class Harness {
  constructor() {
    this.dir = "";
    this.dockerd = null;
    this.servers = [];
    this.pre = null;
  }

  // Finds what the suite needs; throws Skip naming the first thing missing.
  async prerequisites() {
    const binary = process.env.KESTRANE_BINARY || path.join(repo, "build", "kestrane");
    const ui = process.env.KESTRANE_UI || path.join(repo, "ui");
    if (!isExecutable(binary)) throw new Error(`server binary ${binary} not found (set KESTRANE_BINARY)`);
    if (!fs.existsSync(path.join(ui, "index.html"))) throw new Error(`no index.html in ${ui} (set KESTRANE_UI)`);
    if (process.getuid?.() !== 0) throw new Skip(`dockerd needs root; running as uid ${process.getuid?.()}`);
    const dockerd = which("dockerd");
    if (!dockerd) throw new Skip("dockerd is not installed (apt-get install docker.io)");
    const cli = process.env.KESTRANE_DOCKER_CLI || (isExecutable("/usr/bin/docker") ? "/usr/bin/docker" : which("docker"));
    if (!cli) throw new Skip("the docker CLI is not installed (apt-get install docker.io)");
    const busybox = process.env.KESTRANE_BUSYBOX || "/bin/busybox";
    if (!fs.existsSync(busybox)) throw new Skip(`${busybox} is missing (apt-get install busybox-static)`);
    if (/\/lib(64)?\/ld-linux/.test(fs.readFileSync(busybox).subarray(0, 4096).toString("latin1"))) {
      throw new Skip(`${busybox} is dynamically linked and cannot run in an empty image (apt-get install busybox-static)`);
    }
    const chromiumPath = process.env.CHROMIUM || which("chromium");
    if (!chromiumPath) throw new Skip("chromium is not installed (apt-get install chromium, or set CHROMIUM)");
    let chromium;
    try {
      ({ chromium } = await import("playwright-core"));
    } catch (e) {
      throw new Skip(`playwright-core is not installed (npm ci --prefix ${here}): ${e.message}`);
    }
    this.pre = { binary, ui, dockerd, cli, busybox, chromiumPath, chromium };
    return this.pre;
  }

  /** Runs the docker CLI against the private daemon; returns stdout, throws with stderr. */
  docker(args, { check = true, input } = {}) {
    const r = spawnSync(this.pre.cli, ["-H", `unix://${this.dir}/docker.sock`, ...args], {
      env: childEnv({ DOCKER_CONFIG: path.join(this.dir, "cli"), DOCKER_CLI_HINTS: "false" }),
      encoding: "utf8",
      input,
      timeout: 120_000,
      maxBuffer: 64 << 20,
    });
    if (check && r.status !== 0) {
      throw new Error(`docker ${args.join(" ")} failed (${r.status ?? r.signal}): ${(r.stderr || r.error || "").toString().trim()}`);
    }
    return r.stdout;
  }

  /** One call straight to the daemon's socket: the parsed body, or an Error for status >= 400. */
  dockerApi(method, target, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const headers = { Host: "docker" };
      if (data !== undefined) {
        headers["Content-Type"] = "application/json";
        headers["Content-Length"] = Buffer.byteLength(data);
      }
      const req = http.request({ socketPath: `${this.dir}/docker.sock`, method, path: target, headers, timeout: 60_000 }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let parsed = text;
          try {
            parsed = text ? JSON.parse(text) : null;
          } catch {
            // not JSON: the text as it is
          }
          if (res.statusCode >= 400) {
            const err = new Error(`${method} ${target}: ${res.statusCode} ${parsed?.message ?? text}`);
            err.status = res.statusCode;
            reject(err);
          } else {
            resolve(parsed);
          }
        });
      });
      req.on("timeout", () => req.destroy(new Error(`${method} ${target}: no answer within 60 s`)));
      req.on("error", reject);
      if (data !== undefined) req.write(data);
      req.end();
    });
  }

  async startDockerd() {
    this.dir = fs.mkdtempSync(path.join("/tmp", "kb."));
    fs.mkdirSync(path.join(this.dir, "cli"));
    const dir = this.dir;
    const logFd = fs.openSync(path.join(dir, "dockerd.log"), "a");
    const child = spawn(
      this.pre.dockerd,
      [
        "--host", `unix://${dir}/docker.sock`,
        "--data-root", `${dir}/root`,
        "--exec-root", `${dir}/exec`,
        "--pidfile", `${dir}/docker.pid`,
        "--bridge=none",
        "--iptables=false",
        "--ip-masq=false",
      ],
      { env: childEnv(), stdio: ["ignore", logFd, logFd] },
    );
    fs.closeSync(logFd);
    this.dockerd = child;
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline && !exited(child)) {
      try {
        await this.dockerApi("GET", "/_ping");
        return;
      } catch {
        await sleep(100);
      }
    }
    throw new Error(
      `dockerd ${exited(child) ? `exited (${child.exitCode ?? child.signalCode})` : "did not answer within 60 s"}\n` +
        `--- dockerd.log (tail) ---\n${tail(readText(path.join(dir, "dockerd.log")))}`,
    );
  }

  /** Imports a static busybox with every applet linked as a one-layer image under `name`. */
  importImage(name = imageName, changes = []) {
    const ctx = fs.mkdtempSync(path.join(this.dir, "image."));
    for (const d of ["bin", "tmp", "etc", "root"]) fs.mkdirSync(path.join(ctx, d), { recursive: true });
    fs.copyFileSync(this.pre.busybox, path.join(ctx, "bin", "busybox"));
    fs.chmodSync(path.join(ctx, "bin", "busybox"), 0o755);
    const list = spawnSync(this.pre.busybox, ["--list"], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);
    for (const a of list) if (a !== "busybox") fs.symlinkSync("busybox", path.join(ctx, "bin", a));
    fs.writeFileSync(path.join(ctx, "etc", "passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    const tarPath = ctx + ".tar";
    const tar = spawnSync("tar", ["-C", ctx, "-cf", tarPath, "."], { encoding: "utf8" });
    if (tar.status !== 0) throw new Error(`tar failed: ${tar.stderr}`);
    const args = ["import", "--change", 'CMD ["sh"]'];
    for (const c of changes) args.push("--change", c);
    this.docker([...args, tarPath, name]);
    fs.rmSync(ctx, { recursive: true, force: true });
    fs.rmSync(tarPath, { force: true });
  }

  /** Starts one Kestrane on a free loopback port; resolves to {baseURL, logPath, stop()}. */
  async startServer(extraArgs = []) {
    const port = await freePort();
    const data = fs.mkdtempSync(path.join(this.dir, "data."));
    const logPath = path.join(data, "kestrane.log");
    const args = ["--host", `unix://${this.dir}/docker.sock`, "--bind", `127.0.0.1:${port}`, "--assets", this.pre.ui, "--data", data, ...extraArgs];
    const baseURL = `http://127.0.0.1:${port}`;
    const spawnIt = () => {
      const logFd = fs.openSync(logPath, "a");
      const child = spawn(this.pre.binary, args, { env: childEnv(), stdio: ["ignore", logFd, logFd] });
      fs.closeSync(logFd);
      return child;
    };
    const server = {
      baseURL,
      logPath,
      child: spawnIt(),
      stop: async () => {
        await stopChild(server.child, 5000);
        this.servers = this.servers.filter((s) => s !== server);
      },
      // Stops and starts it again on the same port with the same data (a lost connection).
      restart: async () => {
        await stopChild(server.child, 5000);
        server.child = spawnIt();
        await this.waitServing(server);
      },
    };
    this.servers.push(server);
    await this.waitServing(server);
    return server;
  }

  async waitServing(server) {
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline && !exited(server.child)) {
      if ((await httpGet(server.baseURL + "/")) === 200) return;
      await sleep(50);
    }
    throw new Error(`the server did not serve ${server.baseURL}/\n--- server log ---\n${tail(readText(server.logPath))}`);
  }

  /** A problem in a server's log (a sanitizer report, an early exit), or "". */
  serverProblem(server) {
    if (exited(server.child)) return `the server exited (${server.child.exitCode ?? server.child.signalCode})`;
    const text = readText(server.logPath);
    if (/ERROR: \w+Sanitizer|runtime error:/.test(text)) return `sanitizer report in the server's log:\n${tail(text, 60)}`;
    return "";
  }

  async cleanup() {
    for (const s of [...this.servers]) await s.stop();
    if (this.dockerd && !exited(this.dockerd)) {
      const ids = this.docker(["ps", "-aq"], { check: false }).split("\n").filter(Boolean);
      if (ids.length > 0) this.docker(["rm", "-f", ...ids], { check: false });
      await stopChild(this.dockerd, 30_000);
    }
    if (this.dir) {
      // dockerd stops the containerd it started; after a KILL that one is left to us.
      const pid = parseInt(readText(path.join(this.dir, "exec", "containerd", "containerd.pid")).trim(), 10);
      if (pid > 1 && readText(`/proc/${pid}/cmdline`).includes(this.dir)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      unmountBelow(this.dir);
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

/** Polls `fn` until it returns a truthy value and returns it; throws after `timeoutMs`. */
export async function waitFor(fn, timeoutMs = 10_000, what = "") {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      const label = what || fn.toString().slice(0, 120);
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${label}${last ? ` (last error: ${last.message})` : ""}`);
    }
    await sleep(100);
  }
}
