// End-to-end test in a real browser: a private dockerd, the server in front of it and headless
// Chromium driving the UI (container list, stop/start through the token guard, exec terminal).
//
// Run: node tests/browser/e2e.mjs (after `npm ci --prefix tests/browser`). Environment:
//   KESTRANE_BINARY  the server binary (default: <repo>/build/kestrane)
//   KESTRANE_UI      the assets directory (default: <repo>/ui)
//   CHROMIUM         the browser (default: chromium found on PATH)
//   KESTRANE_BUSYBOX a static busybox for the test image (default: /bin/busybox)
//   KESTRANE_DOCKER_CLI the docker CLI (default: /usr/bin/docker, else docker on PATH)
//   KESTRANE_REQUIRE_DOCKERD=1 turns a missing prerequisite into a failure instead of a skip.
//   KESTRANE_E2E_SCREENSHOT  a PNG file to save the page to once the terminal has answered
// Exit status: 0 passed, 1 failed, 77 skipped.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const required = process.env.KESTRANE_REQUIRE_DOCKERD === "1";
// Longest run before the test gives up and cleans up on its own.
const overallTimeoutMs = 240_000;
const imageName = "kestrane-e2e/busybox:latest";
const applets = ["sh", "cat", "echo", "sleep", "ls"];
// dockerd finds containerd, runc and docker-init through PATH; they live in sbin on Debian.
const searchPath = [process.env.PATH || "", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
  .filter(Boolean)
  .join(":");
// Chromium talks only to the test server: no background traffic, no updates, no sync.
const chromiumArgs = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

class Skip extends Error {}

function log(message) {
  process.stderr.write(`e2e: ${message}\n`);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Full path of an executable found on the widened PATH, "" when there is none.
function which(name) {
  if (name.includes("/")) return isExecutable(name) ? name : "";
  for (const dir of searchPath.split(":")) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return "";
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

// Everything this run started, in the order it is undone.
const started = {
  browser: null,
  server: null, // { child, logPath }
  dockerd: null, // { child, dir }
  containers: [],
  dir: "",
};

function childEnv(extra = {}) {
  const env = { ...process.env, PATH: searchPath, ...extra };
  for (const k of ["DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"]) delete env[k];
  return env;
}

function dockerCli() {
  const own = process.env.KESTRANE_DOCKER_CLI;
  if (own) return own;
  if (isExecutable("/usr/bin/docker")) return "/usr/bin/docker";
  return which("docker");
}

// Runs the docker CLI against the private daemon with a client configuration of its own.
function docker(args, { check = true } = {}) {
  const r = spawnSync(dockerCli(), ["-H", `unix://${started.dir}/docker.sock`, ...args], {
    env: childEnv({ DOCKER_CONFIG: path.join(started.dir, "cli"), DOCKER_CLI_HINTS: "false" }),
    encoding: "utf8",
    timeout: 120_000,
  });
  if (check && r.status !== 0) {
    throw new Error(`docker ${args.join(" ")} failed (${r.status ?? r.signal}): ${(r.stderr || r.error || "").toString().trim()}`);
  }
  return r;
}

// One GET straight to a Unix socket; resolves to the status, or 0 when nothing answers.
function unixGet(socketPath, target) {
  return new Promise((resolve) => {
    const req = http.get({ socketPath, path: target, headers: { Host: "docker" }, timeout: 5000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(0));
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

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Resolves when `child` has ended or `ms` have passed; true when it ended.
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

function readText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

function tail(text, lines = 30) {
  return text.split("\n").slice(-lines).join("\n");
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

let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    if (started.browser) await started.browser.close().catch(() => {});
    if (started.server) await stopChild(started.server.child, 5000);
    if (started.dockerd && !exited(started.dockerd.child)) {
      if (started.containers.length > 0) docker(["rm", "-f", ...started.containers], { check: false });
      await stopChild(started.dockerd.child, 30_000);
    }
    if (started.dir) {
      // dockerd stops the containerd it started; after a KILL that one is left to us.
      const pidFile = path.join(started.dir, "exec", "containerd", "containerd.pid");
      const pid = parseInt(readText(pidFile).trim(), 10);
      if (pid > 1 && readText(`/proc/${pid}/cmdline`).includes(started.dir)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      unmountBelow(started.dir);
      fs.rmSync(started.dir, { recursive: true, force: true });
    }
  })();
  return cleaning;
}

// Finds what the test needs; throws Skip naming the first thing missing.
async function prerequisites() {
  const binary = process.env.KESTRANE_BINARY || path.join(repo, "build", "kestrane");
  const ui = process.env.KESTRANE_UI || path.join(repo, "ui");
  if (!isExecutable(binary)) throw new Error(`server binary ${binary} not found (set KESTRANE_BINARY)`);
  if (!fs.existsSync(path.join(ui, "index.html"))) throw new Error(`no index.html in ${ui} (set KESTRANE_UI)`);

  if (process.getuid?.() !== 0) throw new Skip(`dockerd needs root; running as uid ${process.getuid?.()}`);
  const dockerd = which("dockerd");
  if (!dockerd) throw new Skip("dockerd is not installed (apt-get install docker.io)");
  if (!which(dockerCli())) throw new Skip("the docker CLI is not installed (apt-get install docker.io)");
  const busybox = process.env.KESTRANE_BUSYBOX || "/bin/busybox";
  if (!fs.existsSync(busybox)) throw new Skip(`${busybox} is missing (apt-get install busybox-static)`);
  if (/\/lib(64)?\/ld-linux/.test(fs.readFileSync(busybox).subarray(0, 4096).toString("latin1"))) {
    throw new Skip(`${busybox} is dynamically linked and cannot run in an empty image (apt-get install busybox-static)`);
  }
  const chromiumPath = process.env.CHROMIUM || which("chromium");
  if (!chromiumPath || !isExecutable(chromiumPath)) throw new Skip("chromium is not installed (apt-get install chromium, or set CHROMIUM)");
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (e) {
    throw new Skip(`playwright-core is not installed (npm ci --prefix ${here}): ${e.message}`);
  }
  return { binary, ui, dockerd, busybox, chromiumPath, chromium };
}

async function startDockerd(dockerd) {
  const dir = started.dir;
  const logFd = fs.openSync(path.join(dir, "dockerd.log"), "a");
  const child = spawn(
    dockerd,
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
  started.dockerd = { child, dir };
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    if (exited(child)) break;
    if ((await unixGet(`${dir}/docker.sock`, "/_ping")) === 200) return;
    await sleep(100);
  }
  throw new Error(
    `dockerd ${exited(child) ? `exited (${child.exitCode ?? child.signalCode})` : "did not answer within 60 s"}\n` +
      `--- dockerd.log (tail) ---\n${tail(readText(path.join(dir, "dockerd.log")))}`,
  );
}

// The test image: a static busybox with a few applet links, imported as one layer.
function importImage(busybox) {
  const ctx = path.join(started.dir, "image");
  for (const d of ["bin", "tmp", "etc"]) fs.mkdirSync(path.join(ctx, d), { recursive: true });
  fs.copyFileSync(busybox, path.join(ctx, "bin", "busybox"));
  fs.chmodSync(path.join(ctx, "bin", "busybox"), 0o755);
  for (const a of applets) fs.symlinkSync("busybox", path.join(ctx, "bin", a));
  const tar = spawnSync("tar", ["-C", ctx, "-cf", path.join(started.dir, "image.tar"), "."], { encoding: "utf8" });
  if (tar.status !== 0) throw new Error(`tar failed: ${tar.stderr}`);
  docker(["import", "--change", 'CMD ["sh"]', path.join(started.dir, "image.tar"), imageName]);
}

async function startServer(binary, ui) {
  const port = await freePort();
  const data = path.join(started.dir, "data");
  fs.mkdirSync(data);
  const logPath = path.join(started.dir, "kestrane.log");
  const logFd = fs.openSync(logPath, "a");
  const child = spawn(
    binary,
    ["--host", `unix://${started.dir}/docker.sock`, "--bind", `127.0.0.1:${port}`, "--assets", ui, "--data", data],
    { env: childEnv(), stdio: ["ignore", logFd, logFd] },
  );
  fs.closeSync(logFd);
  started.server = { child, logPath };
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline && !exited(child)) {
    if ((await httpGet(base + "/")) === 200) return base;
    await sleep(50);
  }
  throw new Error(`the server did not serve ${base}/\n--- server log ---\n${tail(readText(logPath))}`);
}

function containerRunning(id) {
  return docker(["inspect", "--format", "{{.State.Running}}", id]).stdout.trim() === "true";
}

// Polls `probe` until it returns a truthy value; throws `what` after `ms`.
async function until(what, probe, ms = 15_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function run() {
  const pre = await prerequisites();
  started.dir = fs.mkdtempSync(path.join("/tmp", "kb."));
  fs.mkdirSync(path.join(started.dir, "cli"));

  log("starting a private dockerd");
  await startDockerd(pre.dockerd);
  importImage(pre.busybox);
  const name = `kestrane-e2e-${process.pid}`;
  // A short stop timeout: `sleep` as the container's first process ignores SIGTERM.
  const id = docker(["create", "--network", "none", "--stop-timeout", "1", "--name", name, imageName, "sleep", "600"])
    .stdout.trim();
  started.containers.push(id);
  docker(["start", id]);

  log("starting the server");
  const base = await startServer(pre.binary, pre.ui);

  log(`starting ${pre.chromiumPath}`);
  started.browser = await pre.chromium.launch({ executablePath: pre.chromiumPath, args: chromiumArgs, headless: true });
  const page = await started.browser.newPage();
  page.setDefaultTimeout(15_000);
  const consoleLines = [];
  const pageErrors = [];
  const socketErrors = [];
  page.on("console", (msg) => consoleLines.push(`${msg.type()}: ${msg.text()}`));
  page.on("pageerror", (err) => pageErrors.push(err.message));
  page.on("websocket", (ws) => ws.on("socketerror", (err) => socketErrors.push(`${ws.url()}: ${err}`)));

  // The list comes through the relay.
  await page.goto(base + "/");
  const row = page.locator("#containers tbody tr", { hasText: name });
  await row.waitFor({ state: "visible" });
  const state = row.locator("td").nth(2);
  await until("the state 'running' in the list", async () => (await state.textContent()) === "running");
  log("the container is listed as running");

  // The guard is on: a POST without the token header is refused and changes nothing.
  const refused = await page.evaluate(async (target) => {
    const r = await fetch(target, { method: "POST" });
    return { status: r.status, body: await r.text() };
  }, `/dockerapi/containers/${id}/stop`);
  if (refused.status !== 403 || refused.body !== "Forbidden - CSRF token invalid\n") {
    throw new Error(`a POST without a token got ${refused.status} ${JSON.stringify(refused.body)}, want 403 "Forbidden - CSRF token invalid\\n"`);
  }
  if (!containerRunning(id)) throw new Error("a refused POST stopped the container");

  // Stop and start with the UI's buttons: POSTs carrying the token pass and take effect.
  for (const [action, want] of [["stop", "exited"], ["start", "running"]]) {
    const button = row.getByRole("button", { name: action, exact: true });
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/containers/${id}/${action}`)),
      button.click(),
    ]);
    if (!resp.ok()) throw new Error(`POST ${action} through the UI answered ${resp.status()}: ${await resp.text()}`);
    await until(`the state '${want}' in the list after ${action}`, async () => (await state.textContent()) === want);
    if (containerRunning(id) !== (want === "running")) throw new Error(`the daemon disagrees with the UI after ${action}`);
    log(`${action} through the UI: the container is ${want}`);
  }

  // The terminal: an exec instance through the relay, then the WebSocket bridge.
  const [socket] = await Promise.all([
    page.waitForEvent("websocket", (ws) => ws.url().includes("/ws/exec?id=")),
    row.getByRole("button", { name: "Terminal", exact: true }).click(),
  ]);
  const input = page.locator("#terminal-input");
  await until("the terminal input to be enabled", () => input.isEnabled());
  await input.fill("echo hello-$((6*7))");
  await input.press("Enter");
  const terminal = page.locator("#terminal");
  try {
    await until("hello-42 in the terminal", async () => (await terminal.textContent()).includes("hello-42"));
  } catch (e) {
    throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await terminal.textContent())}`);
  }
  if (socket.isClosed()) throw new Error("the terminal's WebSocket closed early");
  log("the terminal ran a command and showed its output");
  if (process.env.KESTRANE_E2E_SCREENSHOT) await page.screenshot({ path: process.env.KESTRANE_E2E_SCREENSHOT, fullPage: true });

  // Ending the shell ends the terminal.
  await input.fill("exit");
  await input.press("Enter");
  await until("the terminal to close after exit", async () => (await terminal.textContent()).includes("[terminal closed]"));
  log("exit closed the terminal");

  const wsConsole = consoleLines.filter((l) => /websocket/i.test(l));
  const problems = [
    ...socketErrors.map((e) => `WebSocket error: ${e}`),
    ...wsConsole.map((l) => `console: ${l}`),
    ...pageErrors.map((e) => `uncaught error in the page: ${e}`),
  ];
  if (problems.length > 0) throw new Error(problems.join("\n"));

  if (exited(started.server.child)) throw new Error(`the server exited (${started.server.child.exitCode ?? started.server.child.signalCode})`);
  const serverLog = readText(started.server.logPath);
  if (/ERROR: \w+Sanitizer|runtime error:/.test(serverLog)) throw new Error(`sanitizer report in the server's log:\n${tail(serverLog, 60)}`);
}

let status = 1;
const onSignal = (sig) => {
  log(`${sig}: cleaning up`);
  cleanup().finally(() => process.exit(1));
};
process.once("SIGINT", onSignal);
process.once("SIGTERM", onSignal);
const watchdog = setTimeout(() => {
  log(`FAIL: no result within ${overallTimeoutMs / 1000} s; cleaning up`);
  cleanup().finally(() => process.exit(1));
}, overallTimeoutMs);

try {
  await run();
  status = 0;
  log("PASS");
} catch (e) {
  if (e instanceof Skip) {
    status = required ? 1 : SKIP;
    log(`${required ? "FAIL (KESTRANE_REQUIRE_DOCKERD=1)" : "SKIP"}: ${e.message}`);
  } else {
    log(`FAIL: ${e.stack || e.message}`);
    if (started.server) log(`--- server log (tail) ---\n${tail(readText(started.server.logPath))}`);
  }
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
process.exit(status);
