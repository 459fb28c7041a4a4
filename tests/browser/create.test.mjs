// The create-and-run form: a container made from the form runs with what was filled in, and the
// request it sends is shown before it is sent.

export const tests = [
  {
    name: "a container created from the form runs with its command, environment and labels",
    async run(ctx) {
      const { page } = ctx;
      const name = `made-${process.pid}`;
      try {
        await page.goto(ctx.baseURL + "/#/create");
        await page.locator("#f-image").fill(ctx.image);
        await page.locator("#f-name").fill(name);
        await page.locator("#f-command").fill(`sh -c 'echo "started $GREETING"; exec sleep 600'`);
        await page.getByRole("button", { name: "Add variable" }).click();
        await page.getByLabel("variable NAME").fill("GREETING");
        await page.getByLabel("variable value").fill("hello world");
        await page.getByRole("button", { name: "Add label" }).click();
        await page.getByLabel("label name").fill("made.by");
        await page.getByLabel("label value").fill("kestrane-ui");
        // The private daemon has no bridge: the form must offer "none".
        await page.locator("#f-network").selectOption("none");
        await page.locator("#f-restart").selectOption("unless-stopped");
        await page.getByText("Show the request").click();
        const preview = await ctx.waitFor(async () => {
          const t = await page.locator("#request-preview").textContent();
          return t.includes("{") && t;
        }, 3000, "the request preview");
        const body = JSON.parse(preview.slice(preview.indexOf("{")));
        const want = { Image: ctx.image, Cmd: ["sh", "-c", 'echo "started $GREETING"; exec sleep 600'], Env: ["GREETING=hello world"] };
        for (const [k, v] of Object.entries(want)) {
          if (JSON.stringify(body[k]) !== JSON.stringify(v)) throw new Error(`request ${k} = ${JSON.stringify(body[k])}, want ${JSON.stringify(v)}`);
        }
        if (!preview.startsWith(`POST /containers/create?name=${name}`)) throw new Error(`preview starts ${JSON.stringify(preview.slice(0, 60))}`);
        await ctx.screenshot("create-form");
        await page.getByRole("button", { name: "Create and run" }).click();
        await page.waitForURL(/#\/containers\/[0-9a-f]{64}$/, { timeout: 10_000 });
        const info = JSON.parse(ctx.docker("inspect", name))[0];
        if (!info.State.Running) throw new Error(`the container is ${info.State.Status}`);
        if (info.Config.Labels["made.by"] !== "kestrane-ui") throw new Error(`labels: ${JSON.stringify(info.Config.Labels)}`);
        if (info.HostConfig.RestartPolicy.Name !== "unless-stopped") throw new Error(`restart policy: ${JSON.stringify(info.HostConfig.RestartPolicy)}`);
        await ctx.waitFor(() => ctx.docker("logs", name).includes("started hello world"), 5000, "the container's first line");
        // The details page shows it running, with what it was given.
        await page.locator(".head-state", { hasText: "running" }).waitFor();
        await page.locator(".card", { has: page.locator("h2", { hasText: "Environment" }), hasText: "hello world" }).waitFor();
        await ctx.screenshot("container-overview");
        await page.getByRole("tab", { name: "Inspect" }).click();
        await page.locator(".json-view").waitFor();
        await ctx.screenshot("container-inspect");
      } finally {
        ctx.docker("rm", "-f", name);
      }
    },
  },
  {
    name: "the form refuses what it cannot send and shows the daemon's error in words",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/#/create");
      await page.locator("#f-image").fill(ctx.image);
      await page.getByRole("button", { name: "Add port" }).click();
      await page.getByLabel("port container port").fill("http");
      await page.getByRole("button", { name: "Create and run" }).click();
      await page.locator(".banner.error", { hasText: 'Container port "http" is not a port number.' }).waitFor();
      await page.getByRole("button", { name: "Remove this port" }).click();
      // A name that the daemon refuses: its own words come back.
      await page.locator("#f-name").fill("bad name!");
      await page.getByRole("button", { name: "Create and run" }).click();
      await page.locator(".banner.error", { hasText: /Invalid container name/i }).waitFor();
    },
  },
  {
    name: "the registries of the settings are offered and put in front of the image name",
    async run(ctx) {
      const { page } = ctx;
      const server = await ctx.startServer(["--registries", "Team registry=registry.example:5000"]);
      try {
        await page.goto(server.baseURL + "/#/create");
        const registry = page.getByLabel("Registry");
        await registry.waitFor();
        const options = await registry.locator("option").allTextContents();
        if (!options.includes("Team registry (registry.example:5000)")) throw new Error(`registries offered: ${JSON.stringify(options)}`);
        await registry.selectOption("registry.example:5000");
        await page.locator("#f-image").fill("tools/app:2");
        await page.getByText("Show the request").click();
        await ctx.waitFor(async () => (await page.locator("#request-preview").textContent()).includes('"Image": "registry.example:5000/tools/app:2"'),
          3000, "the registry in the image name");
      } finally {
        await server.stop();
      }
    },
  },
];
