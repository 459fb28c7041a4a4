// The swarm pages: nodes, services and their tasks, shown only when the server runs with swarm
// support. Each reloads when the daemon reports a change to what it lists.

import { docker } from "./api.js";
import { h, relativeTime, exactTime, shortId, stateDot, timeCell } from "./dom.js";
import { listPage } from "./listpage.js";

const enc = encodeURIComponent;
const taskState = (s) => ({ running: "running", complete: "exited", shutdown: "exited", failed: "dead", rejected: "dead", orphaned: "dead" }[s] || "paused");
const imageName = (img) => (img || "").split("@")[0];
// A node's or service's desired settings (the Engine API's object for them), as against
// Status, which says what it is now.
const wanted = (o) => o.Spec || {};
const serviceImage = (s) => wanted(s).TaskTemplate?.ContainerSpec?.Image;

function refreshButton(page) {
  return h("button", { type: "button", onclick: () => page().reload() }, "Refresh");
}

function nodes(el) {
  let page;
  page = listPage(el, {
    title: "Nodes",
    tools: [refreshButton(() => page)],
    eventTypes: ["node"],
    emptyText: "No nodes: this daemon is not part of a swarm.",
    load: () => docker.get("/nodes"),
    rowKey: (n) => n.ID,
    filterText: (n) => `${n.Description?.Hostname} ${wanted(n).Role} ${n.Status?.State} ${wanted(n).Availability} ${n.Status?.Addr}`,
    columns: [
      { key: "host", label: "Hostname", sort: (n) => n.Description?.Hostname,
        cell: (n) => h("div", { class: "name-cell" }, stateDot(n.Status?.State === "ready" ? "running" : "dead", n.Status?.State),
          h("div", {}, h("strong", {}, n.Description?.Hostname || ""), h("div", { class: "sub mono" }, shortId(n.ID)))) },
      { key: "role", label: "Role", sort: (n) => wanted(n).Role, cell: (n) => wanted(n).Role || "" },
      { key: "status", label: "Status", sort: (n) => n.Status?.State, cell: (n) => n.Status?.State || "" },
      { key: "avail", label: "Availability", sort: (n) => wanted(n).Availability, cell: (n) => wanted(n).Availability || "" },
      { key: "manager", label: "Manager", class: "hide-narrow", cell: (n) => (n.ManagerStatus ? (n.ManagerStatus.Leader ? "leader" : n.ManagerStatus.Reachability) : "") },
      { key: "addr", label: "Address", class: "mono hide-narrow", cell: (n) => n.Status?.Addr || "" },
      { key: "engine", label: "Engine", class: "hide-narrow", sort: (n) => n.Description?.Engine?.EngineVersion, cell: (n) => n.Description?.Engine?.EngineVersion || "" },
    ],
  });
  return page;
}

function services(el) {
  let page;
  page = listPage(el, {
    title: "Services",
    tools: [refreshButton(() => page)],
    eventTypes: ["service", "container"],
    emptyText: "No services.",
    load: async () => {
      const [svcs, tasks] = await Promise.all([docker.get("/services"), docker.get(`/tasks?filters=${enc(JSON.stringify({ "desired-state": ["running"] }))}`)]);
      const running = {};
      for (const t of tasks) if (t.Status?.State === "running") running[t.ServiceID] = (running[t.ServiceID] || 0) + 1;
      return svcs.map((s) => ({ ...s, running: running[s.ID] || 0 }));
    },
    rowKey: (s) => s.ID,
    filterText: (s) => `${wanted(s).Name} ${serviceImage(s)}`,
    columns: [
      { key: "name", label: "Name", sort: (s) => wanted(s).Name,
        cell: (s) => h("div", {}, h("a", { href: `#/swarm/tasks?service=${enc(wanted(s).Name || "")}`, dataset: { open: "" } }, wanted(s).Name || ""), h("div", { class: "sub mono" }, shortId(s.ID))) },
      { key: "mode", label: "Mode", sort: (s) => (wanted(s).Mode?.Global ? "global" : "replicated"), cell: (s) => (wanted(s).Mode?.Global ? "global" : "replicated") },
      { key: "replicas", label: "Replicas", class: "num",
        cell: (s) => (wanted(s).Mode?.Replicated ? `${s.running} / ${wanted(s).Mode.Replicated.Replicas}` : `${s.running}`) },
      { key: "image", label: "Image", class: "mono", sort: (s) => imageName(serviceImage(s)), cell: (s) => imageName(serviceImage(s)) },
      { key: "ports", label: "Ports", class: "ports hide-narrow", cell: (s) => (s.Endpoint?.Ports || []).map((p) => h("span", {}, `${p.PublishedPort} → ${p.TargetPort}/${p.Protocol}`)) },
      { key: "updated", label: "Updated", class: "nowrap hide-narrow", sort: (s) => s.UpdatedAt, cell: (s) => timeCell(s.UpdatedAt) },
    ],
  });
  return page;
}

function tasks(el) {
  const query = new URLSearchParams(location.hash.split("?")[1] || "");
  let page;
  page = listPage(el, {
    title: "Tasks",
    tools: [refreshButton(() => page)],
    eventTypes: ["service", "node", "container"],
    emptyText: "No tasks.",
    load: async () => {
      const [list, svcs, nodeList] = await Promise.all([docker.get("/tasks"), docker.get("/services"), docker.get("/nodes")]);
      const svcName = Object.fromEntries(svcs.map((s) => [s.ID, wanted(s).Name || shortId(s.ID)]));
      const nodeName = Object.fromEntries(nodeList.map((n) => [n.ID, n.Description?.Hostname || shortId(n.ID)]));
      return list.map((t) => ({ ...t, service: svcName[t.ServiceID] || shortId(t.ServiceID), node: nodeName[t.NodeID] || shortId(t.NodeID || "") }));
    },
    rowKey: (t) => t.ID,
    filterText: (t) => `${t.service}${t.Slot ? `.${t.Slot}` : ""} ${t.node} ${t.Status?.State} ${t.DesiredState} ${t.Status?.Err || ""}`,
    initialSort: { key: "service" },
    columns: [
      { key: "service", label: "Task", sort: (t) => `${t.service}.${String(t.Slot || 0).padStart(6, "0")}.${t.Status?.Timestamp}`,
        cell: (t) => h("div", { class: "name-cell" }, stateDot(taskState(t.Status?.State), t.Status?.State),
          h("div", {}, h("strong", {}, `${t.service}${t.Slot ? `.${t.Slot}` : ""}`), h("div", { class: "sub mono" }, shortId(t.ID)))) },
      { key: "node", label: "Node", sort: (t) => t.node, cell: (t) => t.node },
      { key: "desired", label: "Desired", sort: (t) => t.DesiredState, cell: (t) => t.DesiredState || "" },
      { key: "state", label: "Current state", sort: (t) => t.Status?.State,
        cell: (t) => h("span", { title: exactTime(t.Status?.Timestamp) }, `${t.Status?.State || ""} ${t.Status?.Timestamp ? relativeTime(t.Status.Timestamp) : ""}`) },
      { key: "error", label: "Error", class: "hide-narrow", cell: (t) => t.Status?.Err || "" },
      { key: "container", label: "Container", class: "mono hide-narrow",
        cell: (t) => (t.Status?.ContainerStatus?.ContainerID ? h("a", { href: `#/containers/${enc(t.Status.ContainerStatus.ContainerID)}` }, shortId(t.Status.ContainerStatus.ContainerID)) : "") },
    ],
  });
  const f = el.querySelector("[data-filter]");
  if (query.get("service") && f) {
    f.value = query.get("service");
    f.dispatchEvent(new Event("input"));
  }
  return page;
}

export function view(el, { kind }) {
  const page = { nodes, services, tasks }[kind](el);
  return { destroy: () => page.destroy() };
}
