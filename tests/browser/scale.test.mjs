// Three hundred containers: the list shows them all within 3 s of opening the page, with one
// list request and no request per container, and stays quick to filter and current with events.

const COUNT = 300;

// Creates `n` containers straight through the daemon's socket, a few at a time.
async function createMany(ctx, prefix, n) {
  const ids = [];
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const i = next++;
      const labels = i % 3 === 0 ? { "com.docker.compose.project": `stack${i % 10}`, "com.docker.compose.service": `svc${i}` } : {};
      const r = await ctx.dockerApi("POST", `/containers/create?name=${prefix}-${String(i).padStart(3, "0")}`, {
        Image: ctx.image, Cmd: ["sleep", "600"], Labels: labels, HostConfig: { NetworkMode: "none" }, StopTimeout: 1,
      });
      ids.push(r.Id);
    }
  };
  await Promise.all(Array.from({ length: 12 }, worker));
  return ids;
}

async function removeAll(ctx, ids) {
  let next = 0;
  const worker = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      await ctx.dockerApi("DELETE", `/containers/${id}?force=1`).catch(() => {});
    }
  };
  await Promise.all(Array.from({ length: 12 }, worker));
}

export const tests = [
  {
    name: `${COUNT} containers are all listed within 3 s and the list stays responsive`,
    async run(ctx) {
      const { page } = ctx;
      const prefix = `many${process.pid}`;
      const ids = await createMany(ctx, prefix, COUNT);
      try {
        const apiCalls = [];
        page.on("request", (r) => {
          const u = new URL(r.url());
          if (u.pathname.startsWith("/dockerapi/containers/")) apiCalls.push(u.pathname + u.search);
        });
        // Grouping folds nothing by default, so every row is drawn.
        const started = Date.now();
        await page.goto(ctx.baseURL + "/#/containers");
        const rows = page.locator(`tr[data-row][data-name^="${prefix}-"]`);
        await ctx.waitFor(async () => (await rows.count()) === COUNT, 3000, `${COUNT} rows`);
        const shownIn = Date.now() - started;
        ctx.log(`${COUNT} rows shown ${shownIn} ms after opening the page`);
        const perContainer = apiCalls.filter((p) => !p.startsWith("/dockerapi/containers/json"));
        if (perContainer.length > 0) throw new Error(`the list made per-container requests: ${perContainer.slice(0, 5).join(", ")}`);
        const lists = apiCalls.filter((p) => p.startsWith("/dockerapi/containers/json"));
        if (lists.length !== 1) throw new Error(`want one list request, got ${lists.length}: ${lists.join(", ")}`);
        await ctx.screenshot("containers-300", { fullPage: false });
        // A group's actions are its buttons and nothing else: no stray text beside them.
        const stray = await page.$$eval(".group-actions", (els) => els.map((el) => [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("")).filter((t) => t.trim()));
        if (stray.length > 0) throw new Error(`group actions show text outside their buttons: ${JSON.stringify(stray.slice(0, 3))}`);

        // Typing into the filter answers within a frame or two.
        const ms = await page.evaluate(async (name) => {
          const f = document.querySelector("[data-filter]");
          const t0 = performance.now();
          f.focus();
          f.value = name;
          f.dispatchEvent(new Event("input", { bubbles: true }));
          await new Promise((r) => requestAnimationFrame(() => r()));
          const n = document.querySelectorAll("tr[data-row]").length;
          return n === 1 ? performance.now() - t0 : -n;
        }, `${prefix}-299`);
        if (ms < 0) throw new Error(`the filter left ${-ms} rows`);
        ctx.log(`filter answered in ${ms.toFixed(0)} ms`);
        if (ms > 250) throw new Error(`the filter took ${ms.toFixed(0)} ms`);
        await page.locator("[data-filter]").fill("");
        await ctx.waitFor(async () => (await rows.count()) === COUNT, 2000, "all rows back");

        // One started from outside turns running in place.
        const name = `${prefix}-150`;
        ctx.docker("start", name);
        await ctx.waitFor(async () => (await page.locator(`tr[data-name="${name}"]`).getAttribute("data-state")) === "running", 5000, `${name} running`);
      } finally {
        await removeAll(ctx, ids);
      }
    },
  },
];
