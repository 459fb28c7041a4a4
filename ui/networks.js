// The networks: the list with remove and prune. The daemon's own networks cannot be removed.

import { docker } from "./api.js";
import { confirmAction, h, shortId, timeCell, toast } from "./dom.js";
import { listPage, rowButton } from "./listpage.js";

const enc = encodeURIComponent;
const PREDEFINED = new Set(["bridge", "host", "none"]);

export function view(el) {
  let page = null;

  async function remove(n) {
    if (!(await confirmAction(`Remove network ${n.Name}?`))) return;
    try {
      await docker.del(`/networks/${enc(n.Id)}`);
      toast(`Removed network ${n.Name}`);
      page.reload();
    } catch (err) {
      page.showError(`Could not remove network ${n.Name}: ${err.message}`);
    }
  }

  async function prune() {
    if (!(await confirmAction("Remove unused networks?", { confirmText: "Prune", detail: "Networks that no container uses are removed." }))) return;
    try {
      const r = await docker.post("/networks/prune");
      toast(`Removed ${(r?.NetworksDeleted || []).length} networks`);
      page.reload();
    } catch (err) {
      page.showError(`Could not prune networks: ${err.message}`);
    }
  }

  const subnets = (n) => (n.IPAM?.Config || []).map((c) => c.Subnet).filter(Boolean).join(", ");
  page = listPage(el, {
    title: "Networks",
    tools: [h("button", { type: "button", onclick: prune }, "Prune…")],
    eventTypes: ["network"],
    emptyText: "No networks.",
    load: () => docker.get("/networks"),
    rowKey: (n) => n.Id,
    filterText: (n) => `${n.Name} ${n.Driver} ${n.Scope} ${subnets(n)} ${n.Id}`,
    columns: [
      { key: "name", label: "Name", sort: (n) => n.Name, cell: (n) => h("div", {}, h("strong", {}, n.Name), h("div", { class: "sub mono" }, shortId(n.Id))) },
      { key: "driver", label: "Driver", sort: (n) => n.Driver, cell: (n) => n.Driver },
      { key: "scope", label: "Scope", class: "hide-narrow", sort: (n) => n.Scope, cell: (n) => n.Scope },
      { key: "subnet", label: "Subnet", class: "mono hide-narrow", sort: subnets, cell: subnets },
      { key: "flags", label: "", class: "hide-narrow", cell: (n) => [n.Internal ? "internal" : "", n.Attachable ? "attachable" : "", n.Ingress ? "ingress" : ""].filter(Boolean).join(", ") },
      { key: "created", label: "Created", class: "nowrap hide-narrow", sort: (n) => n.Created, cell: (n) => timeCell(n.Created) },
      { key: "actions", label: "", class: "actions", cell: (n) => (PREDEFINED.has(n.Name) ? h("span", { class: "sub" }, "built in") : rowButton("Remove…", () => remove(n), { action: "remove" })) },
    ],
  });
  return { destroy: () => page.destroy() };
}
