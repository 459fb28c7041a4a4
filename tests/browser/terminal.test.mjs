// The terminal tab: a shell found on its own, raw keys through the exec WebSocket (a command
// and its output, Ctrl-C), the exec resized with the page, the end and Enter to reconnect,
// a named command remembered, and an image without any shell.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";

const screen = (page) => page.locator(".term-box .xterm-rows");
const phase = (page) => page.locator(".terminal-view").getAttribute("data-phase");

async function shows(ctx, text, timeoutMs = 5000) {
  await ctx.waitFor(async () => (await screen(ctx.page).textContent()).includes(text), timeoutMs, `"${text}" on the terminal`)
    .catch(async (e) => {
      throw new Error(`${e.message}; the terminal shows:\n${await screen(ctx.page).textContent()}`);
    });
}

async function connected(ctx) {
  await ctx.waitFor(async () => (await phase(ctx.page)) === "connected", 10_000, "the terminal to connect");
}

export const tests = [
  {
    name: "the terminal runs a command, Ctrl-C interrupts it, a resize reaches the exec, Enter reconnects",
    async run(ctx) {
      const { page } = ctx;
      const id = ctx.run(`term-${process.pid}`, ["sleep", "600"]);
      await page.goto(`${ctx.baseURL}/#/containers/${id}/terminal`);
      await connected(ctx);
      // The image links busybox's ash but has no bash: the second choice is taken.
      if (!(await page.locator(".term-status").textContent()).includes("connected: ash")) {
        throw new Error(`status: ${await page.locator(".term-status").textContent()}`);
      }
      await page.locator(".term-box").click();
      await page.keyboard.type("echo hello-$((6*7))\n");
      await shows(ctx, "hello-42");

      // Ctrl-C reaches the foreground program as a key, not as a line.
      await page.keyboard.type("sleep 30\n");
      await page.waitForTimeout(300);
      await page.keyboard.press("Control+C");
      await page.keyboard.type("echo after-$((1+2))\n");
      await shows(ctx, "after-3", 3000);

      // Fitted to its box from the start: stty agrees with the terminal's own size.
      const size = async () => page.locator(".terminal-view").evaluate((e) => ({ rows: e.dataset.rows, cols: e.dataset.cols, sent: e.dataset.size }));
      const first = await size();
      await page.keyboard.type("stty size\n");
      await shows(ctx, `${first.rows} ${first.cols}`);
      await page.setViewportSize({ width: 900, height: 560 });
      await ctx.waitFor(async () => {
        const s = await size();
        return s.cols !== first.cols && s.sent === `${s.rows}x${s.cols}`;
      }, 5000, "the new size sent to the exec");
      const now = await size();
      await page.keyboard.type("ls --color=always /; stty size\n");
      await shows(ctx, `${now.rows} ${now.cols}`);
      await ctx.screenshot("terminal");

      // The end of the shell is shown with its exit code; Enter starts a new one.
      await page.keyboard.type("exit 3\n");
      await ctx.waitFor(async () => (await phase(page)) === "ended", 5000, "the terminal to end");
      await ctx.waitFor(async () => (await page.locator(".term-status").textContent()).includes("exit code 3"), 5000, "the exit code");
      await shows(ctx, "press Enter to reconnect");
      await page.keyboard.press("Enter");
      await connected(ctx);
      await page.keyboard.type("echo again-$((2*5))\n");
      await shows(ctx, "again-10");
    },
  },
  {
    name: "on a narrow screen Ctrl is a key; a paste is typed; a named command runs and is remembered; a missing one is reported",
    async run(ctx) {
      const { page } = ctx;
      const id = ctx.run(`term-cmd-${process.pid}`, ["sleep", "600"]);
      await page.setViewportSize({ width: 420, height: 700 });
      await page.goto(`${ctx.baseURL}/#/containers/${id}/terminal`);
      await connected(ctx);

      // The key row: Ctrl then c interrupts like Ctrl-C.
      await page.locator(".term-box").click();
      await page.keyboard.type("sleep 30\n");
      await page.waitForTimeout(300);
      await page.getByRole("button", { name: "Ctrl", exact: true }).click();
      await page.keyboard.type("c");
      await page.keyboard.type("echo keyrow-$((3+4))\n");
      await shows(ctx, "keyrow-7", 3000);

      // Ctrl+Shift+V is left to the browser's paste, which reaches the program as typed text.
      await page.keyboard.press("Control+Shift+V");
      await page.locator(".term-box textarea").evaluate((t) => {
        const data = new DataTransfer();
        data.setData("text/plain", "echo pasted-$((5*5))\n");
        t.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await shows(ctx, "pasted-25", 3000);
      await ctx.screenshot("terminal-narrow");

      await page.locator(".term-command").fill("sh -c 'echo named-$((2*4))'");
      await page.locator(".term-command").press("Enter");
      await shows(ctx, "named-8");
      await ctx.waitFor(async () => (await page.locator(".term-status").textContent()).includes("exit code 0"), 5000, "the named command's end");
      await page.reload();
      await ctx.waitFor(async () => (await page.locator(".term-command").inputValue()) === "sh -c 'echo named-$((2*4))'", 5000, "the remembered command");
      await shows(ctx, "named-8");

      await page.locator(".term-command").fill("no-such-program");
      await page.locator(".term-command").press("Enter");
      await shows(ctx, "no-such-program");
      await ctx.waitFor(async () => (await phase(page)) === "ended", 5000, "the failed command to end");
      await page.locator(".term-command").fill("");
    },
  },
  {
    name: "an image without a shell gets a clear message",
    async run(ctx) {
      const { page } = ctx;
      // An image holding busybox alone, with no applet linked: no bash, ash or sh.
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kt-noshell."));
      try {
        fs.mkdirSync(path.join(dir, "bin"));
        fs.copyFileSync(process.env.KESTRANE_BUSYBOX || "/bin/busybox", path.join(dir, "bin", "busybox"));
        fs.chmodSync(path.join(dir, "bin", "busybox"), 0o755);
        const tar = spawnSync("tar", ["-C", dir, "-cf", path.join(dir, "image.tar"), "bin"], { encoding: "utf8" });
        if (tar.status !== 0) throw new Error(`tar: ${tar.stderr}`);
        ctx.docker("import", path.join(dir, "image.tar"), "kestrane-test/noshell:latest");
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
      const id = ctx.run(`term-noshell-${process.pid}`, ["/bin/busybox", "sleep", "600"], { image: "kestrane-test/noshell:latest" });
      await page.goto(`${ctx.baseURL}/#/containers/${id}/terminal`);
      await ctx.waitFor(async () => (await page.locator(".term-status").textContent()).includes("no shell"), 10_000, "the no-shell message");
      await shows(ctx, "No shell found");
      // A named command still runs in it.
      await page.locator(".term-command").fill("/bin/busybox echo works-$((1))");
      await page.locator(".term-command").press("Enter");
      await shows(ctx, "works-$((1))");
    },
  },
];
