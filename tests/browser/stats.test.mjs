// The stats tab: a busy container's CPU drawn above zero from the live stream, and the
// figures the list's compact column shares with it, computed from known samples.

export const tests = [
  {
    name: "a busy container's stats show CPU above zero, drawn as a graph, until it stops",
    async run(ctx) {
      const { page } = ctx;
      const id = ctx.run(`busy-${process.pid}`, ["sh", "-c", "while :; do :; done"]);
      await page.goto(`${ctx.baseURL}/#/containers/${id}/stats`);
      const cpu = page.locator(".stat-card[data-metric=cpu]");
      await ctx.waitFor(async () => Number(await cpu.getAttribute("data-value")) > 5, 15_000, "CPU above zero");
      // At least two samples make a line; its points stay inside the graph.
      await ctx.waitFor(async () => {
        const pts = (await cpu.locator("polyline").getAttribute("points")).trim().split(" ").filter(Boolean);
        return pts.length >= 2 && pts.every((p) => p.split(",").map(Number).every((v) => v >= 0 && v <= 300));
      }, 10_000, "a CPU line of two samples or more");
      if (!/^\d+\.\d %$/.test(await cpu.locator(".stat-value").textContent())) throw new Error(`CPU reads ${await cpu.locator(".stat-value").textContent()}`);
      const mem = page.locator(".stat-card[data-metric=mem]");
      if (!(Number(await mem.getAttribute("data-value")) > 0)) throw new Error("memory used is not above zero");
      if (!(await mem.locator(".stat-sub").textContent()).startsWith("of ")) throw new Error("the memory limit is not shown");
      await ctx.screenshot("stats");
      // Stopped, the container sends nothing more: the page says why.
      ctx.docker("kill", id);
      await ctx.waitFor(async () => (await page.locator(".stats-status").textContent()).includes("not running"), 5000, "the stopped state");
    },
  },
  {
    name: "statsSummary: CPU share from the deltas and online CPUs, memory without the page cache",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/");
      const failures = await page.evaluate(async () => {
        const { statsSummary } = await import("/stats.js");
        const cpu = (total, system, online, preTotal, preSystem) => ({
          cpu_stats: { cpu_usage: { total_usage: total }, system_cpu_usage: system, online_cpus: online },
          precpu_stats: { cpu_usage: { total_usage: preTotal }, system_cpu_usage: preSystem },
        });
        const cases = [
          // one of four CPUs busy over the interval: 100 %
          { name: "one CPU of four", s: cpu(2e9, 20e9, 4, 1e9, 16e9), want: { cpuPercent: 100 } },
          { name: "half a CPU of two", s: cpu(1.5e9, 14e9, 2, 1e9, 12e9), want: { cpuPercent: 50 } },
          // the first sample has no previous one
          { name: "no previous sample", s: { cpu_stats: { cpu_usage: { total_usage: 5e9 }, system_cpu_usage: 9e9, online_cpus: 2 }, precpu_stats: { cpu_usage: {} } }, want: { cpuPercent: 0 } },
          // online_cpus missing (older daemons): the per-CPU list counts
          { name: "per-CPU list", s: { cpu_stats: { cpu_usage: { total_usage: 2e9, percpu_usage: [1, 1] }, system_cpu_usage: 12e9 }, precpu_stats: { cpu_usage: { total_usage: 1e9 }, system_cpu_usage: 10e9 } }, want: { cpuPercent: 100 } },
          { name: "cgroup v2", s: { memory_stats: { usage: 100e6, limit: 1e9, stats: { inactive_file: 30e6, active_file: 10e6 } } }, want: { memUsed: 70e6, memLimit: 1e9 } },
          { name: "cgroup v1", s: { memory_stats: { usage: 100e6, limit: 2e9, stats: { cache: 40e6, total_inactive_file: 5e6 } } }, want: { memUsed: 60e6, memLimit: 2e9 } },
          { name: "a stopped container", s: { read: "0001-01-01T00:00:00Z", memory_stats: {}, cpu_stats: { cpu_usage: {} }, precpu_stats: { cpu_usage: {} } }, want: { cpuPercent: 0, memUsed: 0, memLimit: 0 } },
        ];
        const out = [];
        for (const c of cases) {
          const got = statsSummary(c.s);
          for (const [k, v] of Object.entries(c.want)) if (Math.abs(got[k] - v) > 1e-6) out.push(`${c.name}: ${k} = ${got[k]}, want ${v}`);
        }
        return out;
      });
      if (failures.length) throw new Error(failures.join("\n"));
    },
  },
];
