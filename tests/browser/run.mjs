// Runs the browser tests: one private dockerd, one Kestrane in front of it, one headless
// Chromium, then every tests/browser/*.test.mjs (or those named on the command line), each
// test on a fresh page. A file exports `tests = [{ name, run: async (ctx) => {} }]`; a file
// that exports `runLast = true` runs after the others (it may change the daemon, as a swarm does).
//
// Run: node tests/browser/run.mjs [containers logs ...] (after `npm ci --prefix tests/browser`).
// Environment:
//   KESTRANE_BINARY     the server binary (default: <repo>/build/kestrane)
//   KESTRANE_UI         the assets directory (default: <repo>/ui)
//   KESTRANE_ARTIFACTS  where screenshots go (default: <repo>/build/browser-artifacts)
//   CHROMIUM            the browser (default: chromium found on PATH)
//   KESTRANE_BUSYBOX    a static busybox for the test image (default: /bin/busybox)
//   KESTRANE_DOCKER_CLI the docker CLI (default: /usr/bin/docker, else docker on PATH)
//   KESTRANE_REQUIRE_DOCKERD=1 turns a missing prerequisite into a failure instead of a skip.
// Exit status: 0 passed, 1 failed, 77 skipped.

import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { chromiumArgs, Harness, here, imageName, log, repo, Skip, tail, readText, waitFor } from "./lib.mjs";

const SKIP = 77;
const required = process.env.KESTRANE_REQUIRE_DOCKERD === "1";
const overallTimeoutMs = 280_000;
const testTimeoutMs = 90_000;
const artifacts = process.env.KESTRANE_ARTIFACTS || path.join(repo, "build", "browser-artifacts");

const harness = new Harness();
let browser = null;

function testFiles(names) {
  let files = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort();
  if (names.length > 0) {
    const want = new Set(names.map((n) => path.basename(n).replace(/\.test\.mjs$/, "")));
    const unknown = [...want].filter((n) => !files.includes(`${n}.test.mjs`));
    if (unknown.length > 0) throw new Error(`no such test file: ${unknown.join(", ")}`);
    files = files.filter((f) => want.has(f.replace(/\.test\.mjs$/, "")));
  }
  return files;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function safeName(s) {
  return s.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "");
}

// The context a test works with; `made` collects the containers to remove afterwards.
function makeContext(page, server, made, file) {
  return {
    page,
    baseURL: server.baseURL,
    image: imageName,
    docker: (...args) => harness.docker(args.flat()),
    dockerApi: (method, target, body) => harness.dockerApi(method, target, body),
    // Creates and (unless start is false) starts a container without a network; returns its id.
    run(name, cmd = ["sleep", "600"], { tty = false, labels = {}, env = {}, start = true, args = [], image = imageName } = {}) {
      const a = [start ? "run" : "create", "--network", "none", "--stop-timeout", "1", "--name", name];
      if (start) a.splice(1, 0, "-d");
      if (tty) a.push("-t");
      for (const [k, v] of Object.entries(labels)) a.push("--label", `${k}=${v}`);
      for (const [k, v] of Object.entries(env)) a.push("--env", `${k}=${v}`);
      a.push(...args, image, ...cmd);
      const id = harness.docker(a).trim();
      made.push(id);
      return id;
    },
    // The whole page by default; {fullPage: false} for the window alone (a long list).
    async screenshot(name, { fullPage = true } = {}) {
      fs.mkdirSync(artifacts, { recursive: true });
      const file = path.join(artifacts, `${safeName(name)}.png`);
      await page.screenshot({ path: file, fullPage });
      return file;
    },
    waitFor,
    async startServer(extraArgs = []) {
      return harness.startServer(extraArgs);
    },
    log: (m) => log(`  ${file}: ${m}`),
  };
}

async function runOne(file, test, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.stack || err.message));
  const made = [];
  const ctx = makeContext(page, server, made, file);
  try {
    await withTimeout(test.run(ctx), testTimeoutMs, `"${test.name}"`);
    if (pageErrors.length > 0) throw new Error(`uncaught error in the page:\n${pageErrors.join("\n")}`);
    const problem = harness.serverProblem(server);
    if (problem) throw new Error(problem);
  } catch (e) {
    try {
      fs.mkdirSync(artifacts, { recursive: true });
      const shot = path.join(artifacts, `FAILED-${safeName(file.replace(/\.test\.mjs$/, ""))}-${safeName(test.name)}.png`);
      await page.screenshot({ path: shot, fullPage: true, timeout: 5000 });
      e.message += `\n  screenshot: ${shot}`;
    } catch {
      // the page is gone: the message has to do
    }
    if (pageErrors.length > 0 && !e.message.includes("uncaught error")) e.message += `\n  page errors:\n${pageErrors.join("\n")}`;
    throw e;
  } finally {
    await context.close().catch(() => {});
    if (made.length > 0) harness.docker(["rm", "-f", ...made], { check: false });
  }
}

async function main(names) {
  const files = testFiles(names);
  // A failure's screenshot from an earlier run would read as one of this run.
  if (fs.existsSync(artifacts)) {
    for (const f of fs.readdirSync(artifacts)) if (f.startsWith("FAILED-")) fs.rmSync(path.join(artifacts, f), { force: true });
  }
  const pre = await harness.prerequisites();
  log("starting a private dockerd");
  await harness.startDockerd();
  harness.importImage();
  const server = await harness.startServer();
  log(`server at ${server.baseURL}; starting ${pre.chromiumPath}`);
  browser = await pre.chromium.launch({ executablePath: pre.chromiumPath, args: chromiumArgs, headless: true });

  const loaded = [];
  for (const f of files) {
    const mod = await import(pathToFileURL(path.join(here, f)).href);
    if (!Array.isArray(mod.tests)) throw new Error(`${f} exports no tests array`);
    loaded.push({ file: f, tests: mod.tests, last: mod.runLast === true });
  }
  loaded.sort((a, b) => Number(a.last) - Number(b.last));

  const results = [];
  for (const { file, tests } of loaded) {
    for (const test of tests) {
      const start = Date.now();
      let error = null;
      try {
        await runOne(file, test, server);
      } catch (e) {
        error = e;
      }
      const ms = Date.now() - start;
      results.push({ file, name: test.name, ms, error });
      log(`${error ? "FAIL" : "ok  "} ${(ms / 1000).toFixed(1).padStart(5)} s  ${file}: ${test.name}`);
      if (error) log(`       ${(error.stack || error.message).replace(/\n/g, "\n       ")}`);
    }
  }

  const failed = results.filter((r) => r.error);
  const total = results.reduce((s, r) => s + r.ms, 0);
  log(`${results.length - failed.length} passed, ${failed.length} failed, ${(total / 1000).toFixed(1)} s in tests`);
  log(`artifacts: ${artifacts}`);
  if (failed.length > 0) {
    log(`--- server log (tail) ---\n${tail(readText(server.logPath))}`);
    for (const r of failed) log(`failed: ${r.file}: ${r.name}`);
  }
  return failed.length === 0;
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  await harness.cleanup();
}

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

const began = Date.now();
let status = 1;
try {
  status = (await main(process.argv.slice(2))) ? 0 : 1;
} catch (e) {
  if (e instanceof Skip) {
    status = required ? 1 : SKIP;
    log(`${required ? "FAIL (KESTRANE_REQUIRE_DOCKERD=1)" : "SKIP"}: ${e.message}`);
  } else {
    log(`FAIL: ${e.stack || e.message}`);
  }
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
log(`${status === 0 ? "PASS" : status === SKIP ? "SKIP" : "FAIL"} in ${((Date.now() - began) / 1000).toFixed(1)} s`);
process.exit(status);
