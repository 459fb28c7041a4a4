// The containers list: what it shows and hides, how it follows the daemon's events, and the row
// actions going through the token guard, with the daemon's refusals shown in its words.

const row = (page, name) => page.locator(`tr[data-row][data-name="${name}"]`);

async function stateOf(page, name) {
  return row(page, name).getAttribute("data-state", { timeout: 2000 }).catch(() => null);
}

export const tests = [
  {
    name: "the list shows the test containers and hides a labelled one",
    async run(ctx) {
      const { page } = ctx;
      const tag = `${process.pid}`;
      ctx.run(`shown-${tag}`, ["sleep", "600"], { labels: { "com.docker.compose.project": `proj${tag}`, "com.docker.compose.service": "web" } });
      ctx.run(`idle-${tag}`, ["true"], { start: false });
      ctx.run(`secret-${tag}`, ["sleep", "600"], { labels: { "kestrane.test": "hidden" } });
      const server = await ctx.startServer(["--hide-label", "kestrane.test=hidden"]);
      try {
        await page.goto(server.baseURL + "/#/containers");
        await row(page, `shown-${tag}`).waitFor();
        await row(page, `idle-${tag}`).waitFor();
        if ((await stateOf(page, `shown-${tag}`)) !== "running") throw new Error("the running container is not shown as running");
        if ((await stateOf(page, `idle-${tag}`)) !== "created") throw new Error("the created container is not shown as created");
        if ((await row(page, `secret-${tag}`).count()) !== 0) throw new Error("the container with the hidden label is listed");
        // Grouped by its compose project, with the group's state.
        const group = page.locator(`tr.group[data-group="proj${tag}"]`);
        await group.waitFor();
        if (!(await group.textContent()).includes("1 running")) throw new Error(`group state: ${await group.textContent()}`);
        // Stop for the whole project, from its header.
        await group.getByRole("button", { name: `Stop proj${tag}` }).click();
        await ctx.waitFor(async () => (await stateOf(page, `shown-${tag}`)) === "exited", 10_000, "the project's container to stop");
        await group.filter({ hasText: "1 exited" }).waitFor();
        // The filter narrows the rows and says how many of how many.
        await page.keyboard.press("/");
        await page.keyboard.type(`idle-${tag}`);
        await ctx.waitFor(async () => (await row(page, `shown-${tag}`).count()) === 0, 3000, "the filter to hide the other rows");
        await row(page, `idle-${tag}`).waitFor();
        await page.keyboard.press("Escape");
        await ctx.screenshot("containers-list");
      } finally {
        await server.stop();
      }
    },
  },
  {
    name: "a container started from outside appears without a reload and leaves when removed",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/#/containers");
      await page.locator(".page[data-loaded]").waitFor();
      const name = `outside-${process.pid}`;
      ctx.run(name, ["sleep", "600"]);
      await row(page, name).waitFor({ timeout: 5000 });
      await ctx.waitFor(async () => (await stateOf(page, name)) === "running", 5000, "the new container's state");
      ctx.docker("rm", "-f", name);
      await row(page, name).waitFor({ state: "detached", timeout: 5000 });
    },
  },
  {
    name: "stop and start from the list change the container's state",
    async run(ctx) {
      const { page } = ctx;
      const name = `toggle-${process.pid}`;
      const id = ctx.run(name, ["sleep", "600"]);
      await page.goto(ctx.baseURL + "/#/containers");
      const r = row(page, name);
      await r.waitFor();
      // A running container on screen gets its CPU and memory in the list.
      await ctx.waitFor(async () => /%/.test(await r.locator("td.usage").textContent()), 10_000, "the usage column");
      for (const [action, want] of [["stop", "exited"], ["start", "running"]]) {
        const [resp] = await Promise.all([
          page.waitForResponse((x) => x.request().method() === "POST" && x.url().endsWith(`/containers/${id}/${action}`)),
          r.locator(`button[data-action="${action}"]`).click(),
        ]);
        if (!resp.ok()) throw new Error(`${action} answered ${resp.status()}: ${await resp.text()}`);
        await ctx.waitFor(async () => (await stateOf(page, name)) === want, 10_000, `the state ${want} after ${action}`);
        const running = ctx.docker("inspect", "--format", "{{.State.Running}}", id).trim() === "true";
        if (running !== (want === "running")) throw new Error(`the daemon disagrees with the UI after ${action}`);
      }
      await ctx.screenshot("containers-after-start");
    },
  },
  {
    name: "removing a running container without force shows the daemon's refusal in words",
    async run(ctx) {
      const { page } = ctx;
      const name = `busy-${process.pid}`;
      ctx.run(name, ["sleep", "600"]);
      await page.goto(ctx.baseURL + "/#/containers");
      const r = row(page, name);
      await r.waitFor();
      await r.getByRole("button", { name: "More actions" }).click();
      await r.locator('.menu button[data-action="remove"]').click();
      const dialog = page.locator("dialog[open]");
      if (!(await dialog.textContent()).includes(`Remove container ${name}?`)) throw new Error(`the dialog asks: ${await dialog.textContent()}`);
      await page.keyboard.press("Enter");
      const err = page.locator(`tr.row-error[data-error-for]`, { hasText: /running container|container is running/i });
      await err.waitFor({ timeout: 5000 });
      await ctx.screenshot("containers-remove-refused");
      if ((await stateOf(page, name)) !== "running") throw new Error("the refused removal changed the row");
      // Escape cancels: nothing is sent.
      await r.getByRole("button", { name: "More actions" }).click();
      await r.locator('.menu button[data-action="remove"]').click();
      await page.keyboard.press("Escape");
      await page.locator("dialog[open]").waitFor({ state: "detached" });
      await err.getByRole("button", { name: "Dismiss" }).click();
      await err.waitFor({ state: "detached" });
    },
  },
  {
    name: "the details page acts on its container, follows its events and says when it is gone",
    async run(ctx) {
      const { page } = ctx;
      const name = `detail-${process.pid}`;
      const id = ctx.run(name, ["sleep", "600"]);
      await page.goto(`${ctx.baseURL}/#/containers/${name}`);
      const state = page.locator(".head-state");
      await state.filter({ hasText: "running" }).waitFor();
      await page.locator(".page-head").getByRole("button", { name: "Stop" }).click();
      await state.filter({ hasText: "exited" }).waitFor({ timeout: 10_000 });
      // A start from outside reaches the page through the events.
      ctx.docker("start", id);
      await state.filter({ hasText: "running" }).waitFor({ timeout: 5000 });
      ctx.docker("rm", "-f", id);
      await page.locator(".state-box", { hasText: `Container ${name} was removed.` }).waitFor({ timeout: 5000 });
    },
  },
];
