// The logs tab: lines that arrive after the page opened, stdout and stderr told apart and
// filtered, colours as styled text (never markup), the search that highlights without hiding,
// the download of what is shown, pausing on scroll, and the stream decoding on its own.

import fs from "node:fs";

const lines = (page) => page.locator(".logs-lines .log-line");
const lineWith = (page, text) => page.locator(".logs-lines .log-line", { hasText: text });

export const tests = [
  {
    name: "logs follow live, mark stderr, render colours as text, highlight a search and download what is shown",
    async run(ctx) {
      const { page } = ctx;
      const name = `logs-${process.pid}`;
      const script = [
        "echo before-open",
        "echo '<img src=x onerror=window.__xss=1><b>not bold</b>'",
        "while [ ! -e /tmp/go ]; do sleep 0.1; done",
        "echo late-out-$((6*7))",
        "echo late-err-$((6*7)) >&2",
        "printf '\\033[32mgreen\\033[0m and \\033[1;31mbold red\\033[0m\\n'",
        "sleep 600",
      ].join("; ");
      const id = ctx.run(name, ["sh", "-c", script]);
      await page.goto(`${ctx.baseURL}/#/containers/${id}/logs`);
      await lineWith(page, "before-open").waitFor();
      ctx.docker("exec", name, "touch", "/tmp/go");

      const out = lineWith(page, "late-out-42");
      const err = lineWith(page, "late-err-42");
      await out.waitFor({ timeout: 5000 });
      await err.waitFor({ timeout: 5000 });
      if (await out.evaluate((e) => e.classList.contains("stderr"))) throw new Error("a stdout line is marked as stderr");
      if (!(await err.evaluate((e) => e.classList.contains("stderr")))) throw new Error("the stderr line is not marked");

      // Colours become styled spans, and a line's markup stays text.
      const colour = lineWith(page, "bold red");
      await colour.waitFor();
      const text = await colour.locator(".log-text").textContent();
      if (text !== "green and bold red") throw new Error(`escape codes left in the text: ${JSON.stringify(text)}`);
      if ((await colour.locator("span.ansi-fg-2", { hasText: "green" }).count()) !== 1) throw new Error("green is not coloured");
      if ((await colour.locator("span.ansi-bold", { hasText: "bold red" }).count()) !== 1) throw new Error("bold red is not bold");
      const markup = lineWith(page, "not bold");
      if ((await markup.locator("b, img").count()) !== 0 || (await page.evaluate(() => window.__xss)) !== undefined) {
        throw new Error("a log line reached the page as markup");
      }
      if (!(await markup.textContent()).includes("<b>not bold</b>")) throw new Error("the markup line is not shown as text");

      // Times are absolute, in UTC by default.
      const time = await out.locator(".log-time").textContent();
      if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(time)) throw new Error(`timestamp ${JSON.stringify(time)}`);

      // A regular expression highlights its matches; no line is hidden.
      const before = await lines(page).count();
      await page.locator(".logs-view label[title='Regular expression'] input").check();
      await page.locator(".logs-search").fill("late-(out|err)-\\d+");
      await page.locator(".logs-search").press("Enter");
      await ctx.waitFor(async () => (await page.locator(".logs-lines mark").count()) === 2, 3000, "two highlighted matches");
      if ((await lines(page).count()) !== before) throw new Error("the search hid lines");
      // stdout and stderr written in the same instant may come in either order.
      const marked = (await page.locator(".logs-lines mark").allTextContents()).sort().join(",");
      if (marked !== "late-err-42,late-out-42") throw new Error(`the matches are ${marked}, not the whole expression`);
      if (!(await page.locator(".logs-hits").textContent()).includes("of 2")) throw new Error(`hit count: ${await page.locator(".logs-hits").textContent()}`);
      await page.locator(".logs-search").fill("late-(");
      await ctx.waitFor(async () => (await page.locator(".logs-hits").textContent()) === "invalid expression", 3000, "a bad expression to be reported");
      await page.locator(".logs-search").fill("late-");
      await ctx.waitFor(async () => (await page.locator(".logs-lines mark").count()) === 2, 3000, "the plain search's matches");
      await ctx.screenshot("logs");

      // Without stderr, neither the page nor the download has its lines; the download's times are the page's.
      await page.locator(".logs-view label[title='Show standard error'] input").uncheck();
      await err.waitFor({ state: "detached" });
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download" }).click()]);
      const saved = fs.readFileSync(await download.path(), "utf8");
      if (!saved.includes(`${time} late-out-42\n`)) throw new Error(`the download lacks the stdout line with its time:\n${saved}`);
      if (saved.includes("late-err")) throw new Error("the download holds a filtered-out stderr line");
      if (saved.includes("\x1b")) throw new Error("the download holds escape codes");
    },
  },
  {
    name: "scrolling up pauses following, Follow resumes it; a TTY container's stream is read raw",
    async run(ctx) {
      const { page } = ctx;
      const name = `logs-tty-${process.pid}`;
      const id = ctx.run(name, ["sh", "-c", "seq 1 300; while :; do echo tick; sleep 0.2; done"], { tty: true });
      await page.goto(`${ctx.baseURL}/#/containers/${id}/logs`);
      await lineWith(page, "tick").first().waitFor();
      const first = await lines(page).first().locator(".log-text").textContent();
      if (first !== "1") throw new Error(`a TTY stream's first line reads ${JSON.stringify(first)}`);
      const scroller = page.locator(".logs-scroll");
      await scroller.hover();
      await page.mouse.wheel(0, -600);
      await ctx.waitFor(async () => (await page.locator(".logs-status").textContent()).includes("paused"), 3000, "following to pause");
      const top = await scroller.evaluate((e) => e.scrollTop);
      await ctx.waitFor(async () => /Follow \(\d+ new\)/.test(await page.locator(".logs-follow").textContent()), 3000, "new lines counted while paused");
      if ((await scroller.evaluate((e) => e.scrollTop)) !== top) throw new Error("the view moved while paused");
      await page.locator(".logs-follow").click();
      await ctx.waitFor(() => scroller.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight < 4), 3000, "the view at the newest line");
      if (!(await page.locator(".logs-status").textContent()).includes("following")) throw new Error("Follow did not resume following");
    },
  },
  {
    name: "the stream ends with the container and resumes when it starts again, without repeating lines",
    async run(ctx) {
      const { page } = ctx;
      const name = `logs-again-${process.pid}`;
      const id = ctx.run(name, ["sh", "-c", "echo boot-line"]);
      await page.goto(`${ctx.baseURL}/#/containers/${id}/logs`);
      await page.locator(".logs-view[data-state=ended]").waitFor();
      if ((await lineWith(page, "boot-line").count()) !== 1) throw new Error("the first run's line is not shown once");
      ctx.docker("start", name);
      await ctx.waitFor(async () => (await lineWith(page, "boot-line").count()) === 2, 5000, "the second run's line");
      await page.locator(".logs-view[data-state=ended]").waitFor();
      await page.waitForTimeout(300);
      if ((await lines(page).count()) !== 2) throw new Error(`after the restart the page holds ${await lines(page).count()} lines, want 2`);
    },
  },
  {
    name: "the multiplexed stream decodes frames split anywhere across reads; escape codes become styles",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/");
      const result = await page.evaluate(async () => {
        const { Demuxer, splitTimestamp } = await import("/logs.js");
        const enc = new TextEncoder();
        const frame = (type, text) => {
          const body = enc.encode(text);
          const f = new Uint8Array(8 + body.length);
          f[0] = type;
          new DataView(f.buffer).setUint32(4, body.length);
          f.set(body, 8);
          return f;
        };
        const parts = [frame(1, "out ü\n"), frame(2, "err\n"), frame(1, "x".repeat(70000))];
        const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
        let o = 0;
        for (const p of parts) {
          all.set(p, o);
          o += p.length;
        }
        const want = JSON.stringify([[1, "out ü\n"], [2, "err\n"], [1, "x".repeat(70000)]]);
        const failures = [];
        // Every cut point of the first two frames, and the big frame in odd pieces.
        for (const cuts of [[], [1], [7], [8], [9], [13], [14], [15], [22], [5, 6, 7, 30], [100, 4000, 65000]]) {
          const got = [];
          const d = new Demuxer((type, bytes) => got.push([type, new TextDecoder().decode(bytes)]));
          let at = 0;
          for (const c of [...cuts, all.length]) {
            d.push(all.slice(at, c));
            at = c;
          }
          // Frames of one stream arrive in pieces; join them as the line splitter would.
          const joined = [];
          for (const [t, s] of got) {
            if (joined.length && joined[joined.length - 1][0] === t && !joined[joined.length - 1][1].endsWith("\n")) joined[joined.length - 1][1] += s;
            else joined.push([t, s]);
          }
          if (JSON.stringify(joined) !== want) failures.push(`cuts ${cuts}: ${JSON.stringify(joined).slice(0, 120)}`);
        }
        const ts = splitTimestamp("2026-01-02T03:04:05.123456789Z hello");
        if (ts.text !== "hello" || ts.ms !== Date.UTC(2026, 0, 2, 3, 4, 5, 123) || ts.key !== "2026-01-02T03:04:05.123456789") failures.push(`timestamp ${JSON.stringify(ts)}`);
        const short = splitTimestamp("2026-01-02T03:04:05.1Z a b");
        if (short.key !== "2026-01-02T03:04:05.100000000" || short.text !== "a b") failures.push(`short fraction ${JSON.stringify(short)}`);
        // Escape sequences: colours kept as styles, everything else dropped, state carried to the next line.
        const { parseAnsi } = await import("/ansi.js");
        const seg = (r) => r.segments.map((x) => [x.text, x.style.fg, x.style.bg, x.style.bold].filter((v) => v !== null && v !== false));
        const ansiCases = [
          ["plain", "a\tb", [["a\tb"]]],
          ["16 colours and reset", "\x1b[31mred\x1b[0m \x1b[1;94mbright\x1b[m", [["red", 1], [" "], ["bright", 12, true]]],
          ["256 and true colour", "\x1b[38;5;196mx\x1b[48;2;1;2;3my", [["x", "rgb(255,0,0)"], ["y", "rgb(255,0,0)", "rgb(1,2,3)"]]],
          ["cursor moves, erases and titles dropped", "\x1b[2K\x1b[1Gdone\x1b]0;title\x07!\x1b(B", [["done!"]]],
          ["cut-off sequence", "ok\x1b[3", [["ok"]]],
        ];
        for (const [name, input, want] of ansiCases) {
          const got = seg(parseAnsi(input));
          if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`ansi ${name}: ${JSON.stringify(got)}`);
        }
        const carried = parseAnsi("next", parseAnsi("\x1b[32mopen").style);
        if (carried.segments[0].style.fg !== 2) failures.push("a colour left open does not carry to the next line");
        return failures;
      });
      if (result.length) throw new Error(result.join("\n"));
    },
  },
];
