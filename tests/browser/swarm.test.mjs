// The swarm pages, against the private daemon made a single-node swarm: they list the node, a
// service and its task, and stay out of the rail when the server runs without --swarm. This
// file runs last: it turns the daemon into a swarm manager and leaves the swarm at the end.

import { freePort } from "./lib.mjs";

export const runLast = true;

export const tests = [
  {
    name: "with --swarm the swarm pages list the node, the service and its task",
    async run(ctx) {
      const { page } = ctx;
      // Without --swarm the rail shows no swarm pages.
      await page.goto(ctx.baseURL + "/#/containers");
      await page.locator(".page[data-loaded]").waitFor();
      if (await page.locator('#nav a[data-route="swarm/nodes"]').isVisible()) throw new Error("swarm pages shown without --swarm");

      const service = `svc${process.pid}`;
      // The manager's port on loopback and free: by default it listens on every address at
      // 2377, which another daemon on the machine may hold.
      const managerPort = await freePort();
      ctx.docker("swarm", "init", "--advertise-addr", `127.0.0.1:${managerPort}`, "--listen-addr", `127.0.0.1:${managerPort}`);
      let server = null;
      try {
        ctx.docker("service", "create", "--detach", "--name", service, "--stop-grace-period", "1s", ctx.image, "sleep", "3600");
        await ctx.waitFor(() => ctx.docker("service", "ps", "--format", "{{.CurrentState}}", service).startsWith("Running"), 60_000, "the service's task to run");
        const host = ctx.docker("node", "ls", "--format", "{{.Hostname}}").trim();
        server = await ctx.startServer(["--swarm"]);

        await page.goto(server.baseURL + "/#/containers");
        await page.locator('#nav a[data-route="swarm/nodes"]').click();
        const node = page.locator("tr[data-row]", { hasText: host });
        await node.waitFor();
        for (const want of ["manager", "ready", "active", "leader"]) {
          if (!(await node.textContent()).includes(want)) throw new Error(`node row lacks ${want}: ${await node.textContent()}`);
        }
        await ctx.screenshot("swarm-nodes");

        await page.locator('#nav a[data-route="swarm/services"]').click();
        const svc = page.locator("tr[data-row]", { hasText: service });
        await svc.waitFor();
        await ctx.waitFor(async () => (await svc.textContent()).includes("1 / 1"), 10_000, "1 / 1 replicas");
        await ctx.screenshot("swarm-services");

        await svc.getByRole("link", { name: service }).click();
        await page.waitForURL(/#\/swarm\/tasks/);
        const task = page.locator("tr[data-row]", { hasText: `${service}.1` });
        await task.waitFor();
        const text = await task.textContent();
        if (!text.includes("running") || !text.includes(host)) throw new Error(`task row: ${text}`);
        await ctx.screenshot("swarm-tasks");
      } finally {
        if (server) await server.stop();
        try {
          ctx.docker("service", "rm", service);
        } finally {
          ctx.docker("swarm", "leave", "--force");
        }
      }
    },
  },
];
