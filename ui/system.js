// The system page: the daemon's version and facts about its host, and what its objects take on
// disk (/system/df).

import { docker } from "./api.js";
import { errorState, formatBytes, h, kv, loading } from "./dom.js";

export function view(el) {
  let destroyed = false;
  const body = h("div", {}, loading());
  el.append(h("header", { class: "page-head" }, h("h1", {}, "System"),
    h("div", { class: "tools" }, h("button", { type: "button", onclick: () => load() }, "Refresh"))), body);

  async function load() {
    try {
      const [version, info, df] = await Promise.all([docker.get("/version"), docker.get("/info"), docker.get("/system/df")]);
      if (!destroyed) draw(version, info, df);
    } catch (err) {
      if (!destroyed) body.replaceChildren(errorState(err, load));
    }
  }

  function draw(v, info, df) {
    const images = df.Images || [];
    const containers = df.Containers || [];
    const volumes = df.Volumes || [];
    const cache = df.BuildCache || [];
    const sum = (xs, f) => xs.reduce((s, x) => s + (f(x) || 0), 0);
    const usage = [
      ["Images", images.length, images.filter((i) => i.Containers > 0).length, df.LayersSize ?? sum(images, (i) => i.Size),
        sum(images.filter((i) => !(i.Containers > 0)), (i) => i.Size - Math.max(0, i.SharedSize || 0))],
      ["Containers", containers.length, containers.filter((c) => c.State === "running").length, sum(containers, (c) => c.SizeRw),
        sum(containers.filter((c) => c.State !== "running"), (c) => c.SizeRw)],
      ["Local volumes", volumes.length, volumes.filter((x) => x.UsageData?.RefCount > 0).length, sum(volumes, (x) => Math.max(0, x.UsageData?.Size ?? 0)),
        sum(volumes.filter((x) => !(x.UsageData?.RefCount > 0)), (x) => Math.max(0, x.UsageData?.Size ?? 0))],
      ["Build cache", cache.length, cache.filter((c) => c.InUse).length, sum(cache, (c) => c.Size), sum(cache.filter((c) => !c.InUse && !c.Shared), (c) => c.Size)],
    ];
    body.replaceChildren(
      h("div", { class: "stats-row card" },
        stat("Containers", info.Containers, `${info.ContainersRunning} running · ${info.ContainersPaused} paused · ${info.ContainersStopped} stopped`),
        stat("Images", info.Images),
        stat("CPUs", info.NCPU),
        stat("Memory", formatBytes(info.MemTotal))),
      h("div", { class: "cards" },
        h("section", { class: "card" }, h("h2", {}, "Engine"), kv([
          ["Version", v.Version],
          ["API version", `${v.ApiVersion} (minimum ${v.MinAPIVersion || "–"})`],
          ["Go", v.GoVersion],
          ["Git commit", v.GitCommit],
          ["Built", v.BuildTime],
          ["Platform", `${v.Os}/${v.Arch}`],
          ["Experimental", v.Experimental ? "yes" : ""],
        ])),
        h("section", { class: "card" }, h("h2", {}, "Host"), kv([
          ["Name", info.Name],
          ["Operating system", info.OperatingSystem],
          ["Kernel", info.KernelVersion],
          ["Storage driver", info.Driver],
          ["Logging driver", info.LoggingDriver],
          ["Cgroup", `${info.CgroupDriver || ""} ${info.CgroupVersion ? `v${info.CgroupVersion}` : ""}`.trim()],
          ["Root dir", info.DockerRootDir],
          ["Security", (info.SecurityOptions || []).map((s) => s.replace(/^name=/, "").split(",")[0]).join(", ")],
          ["Swarm", info.Swarm?.LocalNodeState],
          ["Runtimes", Object.keys(info.Runtimes || {}).join(", ")],
        ]))),
      h("h3", {}, "Disk usage"),
      h("div", { class: "table-wrap" }, h("table", { class: "list df" },
        h("thead", {}, h("tr", {}, ["Type", "Total", "Active", "Size", "Reclaimable"].map((x, i) => h("th", { class: i ? "num" : "" }, x)))),
        h("tbody", {}, usage.map(([name, total, active, size, reclaim]) => h("tr", {},
          h("td", {}, name), h("td", { class: "num" }, String(total)), h("td", { class: "num" }, String(active)),
          h("td", { class: "num" }, formatBytes(size)),
          h("td", { class: "num" }, `${formatBytes(reclaim)}${size > 0 ? ` (${Math.round((reclaim / size) * 100)}%)` : ""}`)))))));
    el.dataset.loaded = "";
  }

  load();
  return { destroy() { destroyed = true; } };
}

function stat(label, value, sub = "") {
  return h("div", {}, h("div", { class: "muted" }, label), h("div", { class: "stat-big" }, String(value ?? "–")), sub ? h("div", { class: "sub" }, sub) : null);
}
