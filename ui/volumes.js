// The volumes: the list with remove and prune.

import { docker } from "./api.js";
import { confirmAction, formatBytes, h, timeCell, toast } from "./dom.js";
import { listPage, rowButton } from "./listpage.js";

const enc = encodeURIComponent;

export function view(el) {
  let page = null;

  async function remove(v) {
    const opts = await confirmAction(`Remove volume ${v.Name}?`, {
      detail: "Its data is deleted.",
      options: [{ name: "force", label: "Force" }],
    });
    if (!opts) return;
    try {
      await docker.del(`/volumes/${enc(v.Name)}?force=${opts.force ? 1 : 0}`);
      toast(`Removed volume ${v.Name}`);
      page.reload();
    } catch (err) {
      page.showError(`Could not remove volume ${v.Name}: ${err.message}`);
    }
  }

  async function prune() {
    const opts = await confirmAction("Remove unused volumes?", {
      confirmText: "Prune",
      detail: "Volumes that no container uses are deleted with their data.",
      options: [{ name: "all", label: "Named volumes too, not only anonymous ones" }],
    });
    if (!opts) return;
    try {
      const q = opts.all ? `?filters=${enc(JSON.stringify({ all: ["true"] }))}` : "";
      let r;
      try {
        r = await docker.post(`/volumes/prune${q}`);
      } catch (err) {
        // Daemons before API 1.42 know no "all" filter and prune named volumes anyway.
        if (!q || err.status !== 400) throw err;
        r = await docker.post("/volumes/prune");
      }
      toast(`Removed ${(r?.VolumesDeleted || []).length} volumes, reclaimed ${formatBytes(r?.SpaceReclaimed || 0)}`);
      page.reload();
    } catch (err) {
      page.showError(`Could not prune volumes: ${err.message}`);
    }
  }

  page = listPage(el, {
    title: "Volumes",
    tools: [h("button", { type: "button", onclick: prune }, "Prune…")],
    eventTypes: ["volume"],
    emptyText: "No volumes.",
    load: async () => (await docker.get("/volumes")).Volumes || [],
    rowKey: (v) => v.Name,
    filterText: (v) => `${v.Name} ${v.Driver} ${v.Mountpoint} ${Object.entries(v.Labels || {}).map(([k, x]) => `${k}=${x}`).join(" ")}`,
    columns: [
      { key: "name", label: "Name", class: "mono", sort: (v) => v.Name, cell: (v) => h("span", { title: v.Name }, v.Name.length > 40 ? `${v.Name.slice(0, 12)}…` : v.Name) },
      { key: "driver", label: "Driver", sort: (v) => v.Driver, cell: (v) => v.Driver },
      { key: "project", label: "Project", class: "hide-narrow", sort: (v) => v.Labels?.["com.docker.compose.project"] || "", cell: (v) => v.Labels?.["com.docker.compose.project"] || "" },
      { key: "mount", label: "Mount point", class: "mono hide-narrow", cell: (v) => v.Mountpoint },
      { key: "created", label: "Created", class: "nowrap hide-narrow", sort: (v) => v.CreatedAt || "", cell: (v) => (v.CreatedAt ? timeCell(v.CreatedAt) : "") },
      { key: "actions", label: "", class: "actions", cell: (v) => rowButton("Remove…", () => remove(v), { action: "remove" }) },
    ],
  });
  return { destroy: () => page.destroy() };
}
