// The frame around the views: the keys, the other list pages, a narrow window and dark mode, and
// a lost connection shown and recovered from.

export const tests = [
  {
    name: "keys move through the list, open a row and go to the other lists",
    async run(ctx) {
      const { page } = ctx;
      const a = `keys-a-${process.pid}`;
      const b = `keys-b-${process.pid}`;
      ctx.run(a, ["sleep", "600"]);
      ctx.run(b, ["true"], { start: false });
      await page.goto(ctx.baseURL + "/#/containers");
      await page.locator(`tr[data-name="${b}"]`).waitFor();
      await page.keyboard.press("/");
      await page.keyboard.type(`keys-`);
      await page.keyboard.press("Enter"); // from the filter to the first row
      const focused = () => page.evaluate(() => document.activeElement?.dataset?.name || "");
      if ((await focused()) !== a) throw new Error(`first row focused: ${await focused()}`);
      await page.keyboard.press("j");
      if ((await focused()) !== b) throw new Error(`after j: ${await focused()}`);
      await page.keyboard.press("k");
      if ((await focused()) !== a) throw new Error(`after k: ${await focused()}`);
      await ctx.screenshot("containers-keyboard-focus");
      await page.keyboard.press("Enter");
      await page.waitForURL(/#\/containers\/[0-9a-f]{64}$/);
      await page.locator("h1", { hasText: a }).waitFor();
      for (const [key, route, title] of [["i", "images", "Images"], ["v", "volumes", "Volumes"], ["n", "networks", "Networks"], ["c", "containers", "Containers"]]) {
        await page.keyboard.press("g");
        await page.keyboard.press(key);
        await page.waitForURL(new RegExp(`#/${route}$`));
        await page.locator("h1", { hasText: title }).waitFor();
      }
      await page.keyboard.press("?");
      await page.locator("#help-dialog[open]").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("#help-dialog[open]").waitFor({ state: "detached" });
    },
  },
  {
    name: "volumes, networks and system pages show the daemon's objects, and a volume is removed",
    async run(ctx) {
      const { page } = ctx;
      const vol = `vol-${process.pid}`;
      ctx.docker("volume", "create", "--label", "com.docker.compose.project=demo", vol);
      const net = `net-${process.pid}`;
      ctx.docker("network", "create", "--internal", net);
      try {
        await page.goto(ctx.baseURL + "/#/volumes");
        const v = page.locator("tr[data-row]", { hasText: vol });
        await v.waitFor();
        await ctx.screenshot("volumes");
        await v.getByRole("button", { name: "Remove…" }).click();
        await page.locator("dialog[open]", { hasText: `Remove volume ${vol}?` }).waitFor();
        await page.keyboard.press("Enter");
        await v.waitFor({ state: "detached" });
        if (ctx.docker("volume", "ls", "-q").split("\n").includes(vol)) throw new Error("the volume is still there");

        await page.goto(ctx.baseURL + "/#/networks");
        const n = page.locator("tr[data-row]", { hasText: net });
        await n.waitFor();
        if (!(await n.textContent()).includes("internal")) throw new Error(`network row: ${await n.textContent()}`);
        if ((await page.locator("tr[data-row]", { hasText: "none" }).getByRole("button").count()) !== 0) throw new Error("the built-in network offers removal");
        await ctx.screenshot("networks");

        await page.goto(ctx.baseURL + "/#/system");
        await page.locator(".page[data-loaded]").waitFor();
        const version = JSON.parse(ctx.docker("version", "--format", "{{json .Server}}")).Version;
        await page.locator(".card", { hasText: version }).first().waitFor();
        await page.locator("table.df tr", { hasText: "Images" }).waitFor();
        await ctx.screenshot("system");
      } finally {
        ctx.docker("network", "rm", net);
        try {
          ctx.docker("volume", "rm", "-f", vol);
        } catch {
          // removed by the test itself
        }
      }
    },
  },
  {
    name: "a narrow window and dark mode keep the list readable",
    async run(ctx) {
      const { page } = ctx;
      ctx.run(`narrow-${process.pid}`, ["sleep", "600"]);
      await page.setViewportSize({ width: 390, height: 760 });
      await page.emulateMedia({ colorScheme: "dark" });
      await page.goto(ctx.baseURL + "/#/containers");
      await page.locator(`tr[data-name="narrow-${process.pid}"]`).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (overflow > 0) throw new Error(`the page is ${overflow} px wider than the window`);
      await ctx.screenshot("containers-narrow-dark");
      await page.getByRole("button", { name: "Menu" }).click();
      await page.locator("#nav.open").waitFor();
      await page.getByRole("link", { name: "Images" }).click();
      await page.waitForURL(/#\/images$/);
      await page.locator("#nav.open").waitFor({ state: "detached" });
    },
  },
  {
    name: "a lost connection is shown, and the page recovers with its event stream when it is back",
    async run(ctx) {
      const { page } = ctx;
      const server = await ctx.startServer();
      try {
        await page.goto(server.baseURL + "/#/containers");
        await page.locator(".page[data-loaded]").waitFor();
        await page.locator("#conn-dot.ok").waitFor();
        await server.stop();
        await page.locator("#conn-banner:not([hidden])", { hasText: "Kestrane cannot be reached" }).waitFor({ timeout: 10_000 });
        await page.locator("#conn-dot.warn").waitFor();
        await ctx.screenshot("connection-lost");
        await server.restart();
        await page.locator("#conn-banner").waitFor({ state: "hidden", timeout: 15_000 });
        await page.locator("#conn-dot.ok").waitFor();
        // Events flow again: a container started now appears.
        const name = `after-${process.pid}`;
        ctx.run(name, ["sleep", "600"]);
        await page.locator(`tr[data-name="${name}"][data-state="running"]`).waitFor({ timeout: 5000 });
      } finally {
        await server.stop();
      }
    },
  },
];
