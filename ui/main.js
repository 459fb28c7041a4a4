// The frame: reads the settings, routes the URL's hash to a view, keeps the left rail and the
// connection dot current, and owns the keys that work on every page.

import { docker, loadSettings, onConnectionChange, subscribeEvents } from "./api.js";
import { errorState, h, loading } from "./dom.js";

// Longest pattern first does not matter here: each pattern is anchored and unambiguous.
const routes = [
  { re: /^containers$/, mod: () => import("./containers.js"), fn: "list", nav: "containers" },
  { re: /^containers\/([^/]+)(?:\/(logs|terminal|stats|inspect))?$/, mod: () => import("./containers.js"), fn: "details", nav: "containers",
    params: (m) => ({ id: decodeURIComponent(m[1]), tab: m[2] || "overview" }) },
  { re: /^create$/, mod: () => import("./create.js"), fn: "view", nav: "containers" },
  { re: /^images$/, mod: () => import("./images.js"), fn: "list", nav: "images" },
  { re: /^images\/(.+)$/, mod: () => import("./images.js"), fn: "details", nav: "images", params: (m) => ({ id: decodeURIComponent(m[1]) }) },
  { re: /^volumes$/, mod: () => import("./volumes.js"), fn: "view", nav: "volumes" },
  { re: /^networks$/, mod: () => import("./networks.js"), fn: "view", nav: "networks" },
  { re: /^system$/, mod: () => import("./system.js"), fn: "view", nav: "system" },
  { re: /^swarm\/(nodes|services|tasks)$/, mod: () => import("./swarm.js"), fn: "view", nav: (m) => `swarm/${m[1]}`, swarm: true,
    params: (m) => ({ kind: m[1] }) },
];

const viewEl = document.getElementById("view");
let current = null; // { route, key, handle }
let routeSeq = 0;

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, "").replace(/\/+$/, "");
  const [p] = raw.split("?");
  return p || "containers";
}

async function route() {
  const seq = ++routeSeq;
  const p = parseHash();
  let r = null;
  let m = null;
  for (const cand of routes) {
    m = cand.re.exec(p);
    if (m) {
      r = cand;
      break;
    }
  }
  const settings = await loadSettings().catch(() => ({ swarm: false }));
  if (seq !== routeSeq) return;
  if (!r || (r.swarm && !settings.swarm)) {
    teardown();
    viewEl.replaceChildren(h("div", { class: "page" }, errorState(new Error(r ? "Swarm support is off on this server (start it with --swarm)." : `No page at #/${p}.`)),
      h("p", {}, h("a", { href: "#/containers" }, "Go to the containers"))));
    markNav("");
    return;
  }
  const params = r.params ? r.params(m) : {};
  const nav = typeof r.nav === "function" ? r.nav(m) : r.nav;
  markNav(nav);
  const key = `${r.fn}:${r.re.source}:${params.id ?? params.kind ?? ""}`;
  // Same page, another tab: the view switches without a reload.
  if (current && current.key === key && current.handle?.update) {
    current.handle.update(params);
    return;
  }
  teardown();
  viewEl.replaceChildren(loading());
  let mod;
  try {
    mod = await r.mod();
  } catch (e) {
    if (seq !== routeSeq) return;
    viewEl.replaceChildren(errorState(new Error(`This page could not be loaded: ${e.message}`)));
    return;
  }
  if (seq !== routeSeq) return;
  viewEl.replaceChildren();
  const box = h("div", { class: "page" });
  viewEl.append(box);
  current = { key, handle: null };
  try {
    current.handle = mod[r.fn](box, params) || null;
  } catch (e) {
    console.error(e);
    box.replaceChildren(errorState(e));
  }
  document.getElementById("nav").classList.remove("open");
}

function teardown() {
  if (current?.handle?.destroy) {
    try {
      current.handle.destroy();
    } catch (e) {
      console.error(e);
    }
  }
  current = null;
}

function markNav(nav) {
  for (const a of document.querySelectorAll("#nav a[data-route]")) {
    if (a.dataset.route === nav) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  const label = document.querySelector(`#nav a[data-route="${nav}"] span`)?.textContent;
  document.title = label ? `${label} · Kestrane` : "Kestrane";
}

// --- connection -------------------------------------------------------------------------

function showConnection(up, reason) {
  const dot = document.getElementById("conn-dot");
  dot.className = `dot ${up ? "ok" : "warn"}`;
  dot.setAttribute("aria-label", up ? "Connected" : "Connection lost");
  dot.title = up ? "Connected to the Docker daemon" : "The Docker daemon or Kestrane cannot be reached; retrying";
  const banner = document.getElementById("conn-banner");
  banner.hidden = up;
  const what = reason === "daemon" ? "the Docker daemon does not answer" : reason === "server" ? "Kestrane cannot be reached" : "the daemon's event stream broke off";
  banner.textContent = up ? "" : `Connection lost: ${what}. Retrying…`;
  document.body.classList.toggle("offline", !up);
  if (up) loadDaemonName();
}

async function loadDaemonName() {
  const el = document.getElementById("daemon-name");
  try {
    const [info, version] = await Promise.all([docker.get("/info"), docker.get("/version")]);
    // Host name and version on lines of their own, so neither is cut in the narrow rail.
    const host = document.createElement("span");
    host.textContent = info.Name;
    const engine = document.createElement("span");
    engine.textContent = version.Version;
    el.replaceChildren(host, engine);
    el.title = `Docker Engine ${version.Version}, API ${version.ApiVersion}, ${version.Os}/${version.Arch}`;
  } catch (e) {
    el.textContent = "daemon unreachable";
    el.title = e.message;
  }
}

// --- keyboard ---------------------------------------------------------------------------

function typing(target) {
  if (!(target instanceof Element)) return false;
  if (target.closest(".xterm, [contenteditable=''], [contenteditable='true']")) return true;
  return /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName);
}

function rows() {
  return [...viewEl.querySelectorAll("tr[data-row]")].filter((r) => r.offsetParent !== null);
}

function moveRow(step) {
  const list = rows();
  if (list.length === 0) return;
  const cur = document.activeElement?.closest?.("tr[data-row]");
  let i = cur ? list.indexOf(cur) : -1;
  i = i < 0 ? (step > 0 ? 0 : list.length - 1) : Math.max(0, Math.min(list.length - 1, i + step));
  list[i].focus();
  list[i].scrollIntoView({ block: "nearest" });
}

let gPending = 0;
const goKeys = { c: "#/containers", i: "#/images", v: "#/volumes", n: "#/networks" };

function onKey(e) {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  if (document.querySelector("dialog[open]")) return;
  const t = e.target;
  if (t instanceof HTMLInputElement && t.dataset.filter !== undefined) {
    if (e.key === "Escape") {
      t.blur();
      e.preventDefault();
    } else if (e.key === "ArrowDown" || e.key === "Enter") {
      e.preventDefault();
      moveRow(1);
    }
    return;
  }
  if (typing(t)) return;
  if (gPending && Date.now() - gPending < 1500 && goKeys[e.key]) {
    gPending = 0;
    e.preventDefault();
    location.hash = goKeys[e.key];
    return;
  }
  gPending = 0;
  switch (e.key) {
    case "/": {
      const f = viewEl.querySelector("[data-filter]");
      if (f) {
        e.preventDefault();
        f.focus();
        f.select();
      }
      break;
    }
    case "j":
    case "ArrowDown":
      if (e.key === "ArrowDown" && !t.closest?.("tr[data-row]")) return;
      e.preventDefault();
      moveRow(1);
      break;
    case "k":
    case "ArrowUp":
      if (e.key === "ArrowUp" && !t.closest?.("tr[data-row]")) return;
      e.preventDefault();
      moveRow(-1);
      break;
    case "Enter": {
      if (!(t instanceof HTMLTableRowElement)) return;
      const link = t.querySelector("a[data-open], a");
      if (link) {
        e.preventDefault();
        link.click();
      }
      break;
    }
    case "g":
      gPending = Date.now();
      break;
    case "?":
      e.preventDefault();
      document.getElementById("help-dialog").showModal();
      break;
    default:
  }
}

// --- start ------------------------------------------------------------------------------

async function start() {
  document.addEventListener("keydown", onKey);
  document.getElementById("keys-help").addEventListener("click", () => document.getElementById("help-dialog").showModal());
  const toggle = document.getElementById("rail-toggle");
  toggle.addEventListener("click", () => {
    const open = document.getElementById("nav").classList.toggle("open");
    toggle.setAttribute("aria-expanded", String(open));
  });
  onConnectionChange(showConnection);
  window.addEventListener("hashchange", route);
  try {
    const s = await loadSettings();
    for (const li of document.querySelectorAll(".swarm-only")) li.hidden = !s.swarm;
  } catch (e) {
    console.warn("settings:", e.message);
  }
  // The shared event stream runs for as long as the page is open, so a break is noticed (and
  // the dot turns amber) whatever page is shown.
  subscribeEvents(() => {});
  loadDaemonName();
  route();
}

start();
