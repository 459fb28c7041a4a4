// The containers: the list kept current from the daemon's events (one list request, then rows
// updated in place), grouped by compose project, with the row actions; and a container's
// details page with its tabs (overview, logs, terminal, stats, inspect).

import { docker, isHidden, loadSettings, subscribeEvents } from "./api.js";
import {
  cmp, confirmAction, containerName, debounce, emptyState, errorBanner, errorState, exactTime, filterBox, h, icon,
  jsonView, kv, loading, relativeTime, shortId, stateDot, timeCell, formatBytes,
} from "./dom.js";

const PROJECT_LABEL = "com.docker.compose.project";
const SERVICE_LABEL = "com.docker.compose.service";
// Container actions that change what the list shows; the rest (exec_*, attach, top...) do not.
const LIST_ACTIONS = new Set([
  "create", "start", "restart", "stop", "die", "kill", "pause", "unpause", "rename", "update", "oom", "destroy",
]);
const DEFAULT_STOP_TIMEOUT = 10;
const STATS_INTERVAL_MS = 4000;
const STATS_PARALLEL = 2;

const enc = encodeURIComponent;

/** "0.0.0.0:8080 → 80/tcp" for each port, the IPv4 and IPv6 twins of one mapping once. */
export function formatPorts(ports) {
  const seen = new Set();
  const out = [];
  for (const p of (ports || []).slice().sort((a, b) => (a.PrivatePort - b.PrivatePort) || ((a.PublicPort || 0) - (b.PublicPort || 0)))) {
    const ip = p.IP && p.IP !== "0.0.0.0" && p.IP !== "::" ? p.IP : "";
    const text = p.PublicPort ? `${ip ? `${ip.includes(":") ? `[${ip}]` : ip}:` : ""}${p.PublicPort} → ${p.PrivatePort}/${p.Type}` : `${p.PrivatePort}/${p.Type}`;
    if (seen.has(text)) continue;
    seen.add(text);
    out.push(text);
  }
  return out;
}

/** The daemon's way of saying how long ago: "Less than a second", "About a minute", "3 hours". */
export function humanDuration(ms) {
  const sec = Math.floor(ms / 1000);
  if (sec < 1) return "Less than a second";
  if (sec === 1) return "1 second";
  if (sec < 60) return `${sec} seconds`;
  const min = Math.floor(sec / 60);
  if (min === 1) return "About a minute";
  if (min < 60) return `${min} minutes`;
  const hours = Math.round(sec / 3600);
  if (hours === 1) return "About an hour";
  if (hours < 48) return `${hours} hours`;
  if (hours < 24 * 7 * 2) return `${Math.floor(hours / 24)} days`;
  if (hours < 24 * 30 * 2) return `${Math.floor(hours / 24 / 7)} weeks`;
  if (hours < 24 * 365 * 2) return `${Math.floor(hours / 24 / 30)} months`;
  return `${Math.floor(hours / 24 / 365)} years`;
}

// The inverse of humanDuration, roughly: how long the daemon's text says, in ms.
function parseDuration(text) {
  if (/^Less than a second$/.test(text)) return 0;
  if (text === "About a minute") return 60_000;
  if (text === "About an hour") return 3_600_000;
  const m = /^(\d+) (second|minute|hour|day|week|month|year)s?$/.exec(text);
  if (!m) return null;
  const unit = { second: 1, minute: 60, hour: 3600, day: 86400, week: 604800, month: 2592000, year: 31536000 }[m[2]];
  return Number(m[1]) * unit * 1000;
}

/**
 * The status text aged to `now`: "Up 5 seconds" read at `seenAt` reads "Up 2 minutes" later.
 * `since` (ms), when known from an event, replaces the estimate. Other texts stay as they are.
 */
export function agedStatus(status, seenAt, now, since) {
  const up = /^Up (.+?)((?: \([^)]*\))*)$/.exec(status || "");
  if (up) {
    const d = parseDuration(up[1]);
    if (d === null) return status;
    return `Up ${humanDuration(now - (since ?? seenAt - d))}${up[2]}`;
  }
  const ex = /^Exited \((-?\d+)\) (.+) ago$/.exec(status || "");
  if (ex) {
    const d = parseDuration(ex[2]);
    if (d === null) return status;
    return `Exited (${ex[1]}) ${humanDuration(now - (since ?? seenAt - d))} ago`;
  }
  return status;
}

// Runs one action on a container; resolves when the daemon answered. Throws ApiError.
async function runAction(id, action, opts = {}) {
  switch (action) {
    case "remove":
      return docker.del(`/containers/${enc(id)}?force=${opts.force ? 1 : 0}&v=${opts.volumes ? 1 : 0}`);
    default:
      return docker.post(`/containers/${enc(id)}/${action}`);
  }
}

const busyText = { start: "Starting", stop: "Stopping", restart: "Restarting", kill: "Killing", pause: "Pausing", unpause: "Resuming", remove: "Removing" };

const verb = (action) => ({ unpause: "resume" }[action] || action);

/** The action buttons for a container in `state`, `onAction(action)` called on a click. */
function actionButtons(state, onAction, { compact = true } = {}) {
  const btn = (action, label, ic, cls = "") =>
    h("button", { type: "button", class: `${compact ? "small" : ""} ${cls}`.trim(), dataset: { action }, title: label, onclick: () => onAction(action) },
      ic ? icon(ic) : null, ic && compact ? h("span", { class: "label" }, label) : label);
  const main = [];
  const more = [];
  if (state === "running") {
    main.push(btn("stop", "Stop", "stop"), btn("restart", "Restart", "restart"));
    more.push(["kill", "Kill"], ["pause", "Pause"]);
  } else if (state === "paused") {
    main.push(btn("unpause", "Resume", "play"));
    more.push(["stop", "Stop"], ["kill", "Kill"]);
  } else if (state === "restarting") {
    main.push(btn("stop", "Stop", "stop"));
    more.push(["kill", "Kill"]);
  } else {
    main.push(btn("start", "Start", "play"));
  }
  more.push(["remove", "Remove…", "danger-text"]);
  return [...main, moreMenu(more, onAction, compact)];
}

function moreMenu(items, onAction, compact) {
  const menu = h("div", { class: "menu", role: "menu", hidden: true });
  const toggle = h("button", { type: "button", class: `${compact ? "small" : ""} icon-btn`, "aria-haspopup": "menu", "aria-expanded": "false", title: "More actions", "aria-label": "More actions" }, icon("more"));
  const wrap = h("div", { class: "menu-wrap" }, toggle, menu);
  const close = () => {
    menu.hidden = true;
    toggle.setAttribute("aria-expanded", "false");
    document.removeEventListener("click", outside, true);
  };
  const outside = (e) => {
    if (!wrap.contains(e.target)) close();
  };
  for (const [action, label, cls] of items) {
    menu.append(h("button", { type: "button", role: "menuitem", class: cls, dataset: { action }, onclick: () => { close(); onAction(action); } }, label));
  }
  toggle.addEventListener("click", () => {
    if (!menu.hidden) return close();
    menu.hidden = false;
    toggle.setAttribute("aria-expanded", "true");
    document.addEventListener("click", outside, true);
    menu.querySelector("button")?.focus();
  });
  menu.addEventListener("keydown", (e) => {
    const items = [...menu.querySelectorAll("button")];
    const i = items.indexOf(document.activeElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      toggle.focus();
    } else if (e.key === "ArrowDown" || e.key === "j") {
      e.preventDefault();
      e.stopPropagation();
      items[(i + 1) % items.length].focus();
    } else if (e.key === "ArrowUp" || e.key === "k") {
      e.preventDefault();
      e.stopPropagation();
      items[(i - 1 + items.length) % items.length].focus();
    }
  });
  return wrap;
}

/** A "Stopping… 3 s" indicator with a bar over the expected time. */
function busyIndicator(action, expectSeconds) {
  const label = h("span", {}, `${busyText[action] || action}…`);
  const bar = expectSeconds ? h("span", { class: "progress" }, h("i", { style: { width: "0%" } })) : null;
  const el = h("span", { class: "busy", role: "status" }, h("span", { class: "spinner" }), label, bar);
  const started = Date.now();
  const timer = setInterval(() => {
    const s = Math.floor((Date.now() - started) / 1000);
    label.textContent = `${busyText[action] || action}… ${s} s`;
    if (bar) bar.firstChild.style.width = `${Math.min(100, ((s + 1) / expectSeconds) * 100)}%`;
  }, 1000);
  return { el, stop: () => clearInterval(timer) };
}

/** Asks first where the action destroys something; resolves to the options or null. */
async function confirmFor(action, name, state) {
  if (action === "remove") {
    return confirmAction(`Remove container ${name}?`, {
      detail: state === "running" || state === "paused" ? "It is still running: without Force the daemon refuses." : "",
      options: [{ name: "force", label: "Force (kill it first if it runs)" }, { name: "volumes", label: "Also remove its anonymous volumes" }],
    });
  }
  if (action === "kill") return confirmAction(`Kill container ${name}?`, { confirmText: "Kill" });
  return {};
}

// Loads stats.js for the compact usage column; null when it is not there.
let statsModule;
function statsSummaryFn() {
  statsModule ??= import("./stats.js").then((m) => m.statsSummary || null).catch(() => null);
  return statsModule;
}

// ===== the list ============================================================================

export function list(el) {
  const entries = new Map(); // id -> { c, tr, cells, busy, error, errTr }
  const collapsed = new Set(JSON.parse(localStorage.getItem("kestrane.collapsed") || "[]"));
  const prefs = JSON.parse(localStorage.getItem("kestrane.containers") || "{}");
  const state = {
    filter: "",
    sortKey: prefs.sortKey || "name",
    dir: prefs.dir || 1,
    group: prefs.group !== false,
    loaded: false,
  };
  let destroyed = false;
  const groupRows = new Map(); // project -> tr
  const eventTimes = new Map(); // id -> { start, die } in ms, from events

  const count = h("span", { class: "count" }, "");
  const filter = filterBox("Filter containers", (e) => {
    state.filter = e.target.value;
    layout();
  });
  const groupToggle = h("label", { class: "check", title: "Group by compose project" },
    h("input", { type: "checkbox", checked: state.group, onchange: (e) => { state.group = e.target.checked; savePrefs(); layout(); } }), "Group");
  const head = h("header", { class: "page-head" },
    h("h1", {}, "Containers", count),
    h("div", { class: "tools" }, filter, groupToggle, h("a", { class: "button primary", href: "#/create" }, icon("plus"), "Create")));

  const columns = [
    { key: "name", label: "Name", sort: (c) => containerName(c) },
    { key: "image", label: "Image", sort: (c) => c.Image, class: "hide-narrow" },
    { key: "status", label: "Status", sort: (c) => `${c.State === "running" ? 0 : 1}${c.State}` },
    { key: "ports", label: "Ports", class: "hide-narrow" },
    { key: "created", label: "Created", sort: (c) => c.Created, class: "hide-narrow" },
    { key: "usage", label: "CPU / Memory", class: "hide-narrow" },
    { key: "actions", label: "", class: "actions" },
  ];
  const thead = h("thead", {}, h("tr", {}, columns.map((col) => h("th", { class: col.class, scope: "col", dataset: col.sort ? { key: col.key } : {} },
    col.sort ? h("button", { type: "button", class: "sort", onclick: () => {
      if (state.sortKey === col.key) state.dir = -state.dir;
      else {
        state.sortKey = col.key;
        state.dir = col.key === "created" ? -1 : 1;
      }
      savePrefs();
      layout();
    } }, col.label) : col.label))));
  const tbody = h("tbody");
  const table = h("table", { class: "list containers", hidden: true }, thead, tbody);
  const empty = h("div", { hidden: true });
  const wrap = h("div", { class: "table-wrap" }, table, empty);
  const status = h("div", {}, loading("Loading containers…"));
  el.append(head, status, wrap);

  function savePrefs() {
    localStorage.setItem("kestrane.containers", JSON.stringify({ sortKey: state.sortKey, dir: state.dir, group: state.group }));
  }

  // --- rows ---

  function makeEntry(c) {
    const cells = {
      name: h("td"), image: h("td", { class: "mono hide-narrow" }), status: h("td"), ports: h("td", { class: "ports hide-narrow" }),
      created: h("td", { class: "nowrap hide-narrow" }), usage: h("td", { class: "usage hide-narrow" }), actions: h("td", { class: "actions" }),
    };
    const tr = h("tr", { tabindex: "-1", dataset: { row: c.Id, id: c.Id } }, Object.values(cells));
    const e = { c, tr, cells, busy: null, error: "", errTr: null, drawn: {} };
    entries.set(c.Id, e);
    draw(e);
    return e;
  }

  // Redraws only the cells whose data changed, so focus and selection inside a row survive.
  function draw(e) {
    const c = e.c;
    const name = containerName(c);
    const d = e.drawn;
    e.tr.dataset.name = name;
    e.tr.dataset.state = c.State;
    const nameKey = `${name}|${c.State}|${c.Status}`;
    if (d.name !== nameKey) {
      d.name = nameKey;
      const svc = c.Labels?.[SERVICE_LABEL];
      e.cells.name.replaceChildren(h("div", { class: "name-cell" }, stateDot(c.State, c.Status),
        h("div", {}, h("a", { href: `#/containers/${enc(c.Id)}`, dataset: { open: "" } }, name),
          h("div", { class: "sub mono" }, shortId(c.Id), svc ? ` · ${svc}` : ""))));
    }
    if (d.image !== c.Image) {
      d.image = c.Image;
      e.cells.image.textContent = c.Image;
      e.cells.image.title = c.ImageID || "";
    }
    if (e.seen !== c) {
      e.seen = c;
      e.seenAt = Date.now();
    }
    const statusText = agedStatus(c.Status, e.seenAt, Date.now(), eventTimes.get(c.Id)?.[c.State === "running" ? "start" : "die"]) || c.State;
    if (d.status !== statusText) {
      d.status = statusText;
      e.cells.status.textContent = statusText;
    }
    const ports = formatPorts(c.Ports).join("\n");
    if (d.ports !== ports) {
      d.ports = ports;
      e.cells.ports.replaceChildren(...formatPorts(c.Ports).map((p) => h("span", {}, p)));
    }
    if (d.created !== c.Created) {
      d.created = c.Created;
      e.cells.created.replaceChildren(timeCell(c.Created));
    }
    if (c.State !== "running" && d.usage !== "") {
      d.usage = "";
      e.cells.usage.textContent = "";
    }
    const actKey = `${c.State}|${e.busy ? e.busy.action : ""}`;
    if (d.actions !== actKey) {
      d.actions = actKey;
      const focused = e.cells.actions.contains(document.activeElement) ? document.activeElement.dataset.action : null;
      if (e.busy) e.cells.actions.replaceChildren(e.busy.indicator.el);
      else e.cells.actions.replaceChildren(...actionButtons(c.State, (a) => act(e, a)));
      if (focused) (e.cells.actions.querySelector(`[data-action="${focused}"]`) || e.tr).focus();
    }
    if (e.error) {
      if (!e.errTr) {
        e.errTr = h("tr", { class: "row-error", dataset: { errorFor: c.Id } }, h("td", { colspan: columns.length },
          errorBanner(e.error, () => {
            e.error = "";
            e.errTr.remove();
            e.errTr = null;
          })));
      } else {
        e.errTr.querySelector(".msg").textContent = e.error;
      }
    } else if (e.errTr) {
      e.errTr.remove();
      e.errTr = null;
    }
    observe(e);
  }

  async function act(e, action) {
    const c = e.c;
    const opts = await confirmFor(action, containerName(c), c.State);
    if (!opts || destroyed) return;
    e.error = "";
    const indicator = busyIndicator(action, action === "stop" || action === "restart" ? DEFAULT_STOP_TIMEOUT : 0);
    e.busy = { action, indicator };
    draw(e);
    if (e.errTr?.parentNode !== tbody) layout();
    try {
      await runAction(c.Id, action, opts);
    } catch (err) {
      if (!entries.has(c.Id)) return;
      e.error = `Could not ${verb(action)} ${containerName(c)}: ${err.message}`;
    } finally {
      indicator.stop();
      e.busy = null;
    }
    if (destroyed || !entries.has(c.Id)) return;
    draw(e);
    layout();
    // The events bring the new state; ask at once as well, in case they are slow.
    refreshIds([c.Id]);
    if (!e.error) e.tr.focus({ preventScroll: true });
  }

  // --- layout: filter, sort, group; moves rows only when their order changed ---

  function matches(c, q) {
    if (!q) return true;
    const text = [containerName(c), c.Image, c.Status, c.State, shortId(c.Id), c.Labels?.[PROJECT_LABEL] || "", formatPorts(c.Ports).join(" ")]
      .join("\n").toLowerCase();
    return text.includes(q);
  }

  // A project's header row: fold toggle, name, its state at a glance and start/stop for all.
  function groupRow(project, members, isProject) {
    let tr = groupRows.get(project);
    if (!tr) {
      const toggle = h("button", { type: "button", class: "toggle", "aria-label": `Fold ${project}` }, icon("chevron"));
      const title = h("span", {}, project);
      const info = h("span", { class: "group-state" });
      const acts = h("span", { class: "group-actions" });
      tr = h("tr", { class: "group", dataset: { group: project } }, h("td", { colspan: columns.length }, toggle, title, info, acts));
      toggle.addEventListener("click", () => {
        if (collapsed.has(project)) collapsed.delete(project);
        else collapsed.add(project);
        localStorage.setItem("kestrane.collapsed", JSON.stringify([...collapsed]));
        layout();
      });
      groupRows.set(project, tr);
    }
    tr.members = members;
    tr.setAttribute("aria-expanded", String(!collapsed.has(project)));
    tr.querySelector("button.toggle").setAttribute("aria-label", `${collapsed.has(project) ? "Unfold" : "Fold"} ${project}`);
    const byState = {};
    for (const e of members) byState[e.c.State] = (byState[e.c.State] || 0) + 1;
    const running = byState.running || 0;
    const overall = running === members.length ? "running" : running === 0 ? (byState.dead ? "dead" : "exited") : "paused";
    const info = tr.querySelector(".group-state");
    info.replaceChildren(stateDot(overall, `${running} of ${members.length} running`), ...Object.entries(byState).map(([st, n]) => h("span", {}, `${n} ${st}`)));
    const acts = tr.querySelector(".group-actions");
    const canStart = isProject && members.some((e) => e.c.State === "created" || e.c.State === "exited");
    const canStop = isProject && running > 0;
    const key = `${canStart}|${canStop}`;
    if (acts.dataset.key !== key) {
      acts.dataset.key = key;
      const all = (action, want) => () => {
        for (const e of tr.members) if (want(e.c.State) && !e.busy) act(e, action);
      };
      // replaceChildren would show a null as the text "null": only the buttons that apply go in.
      acts.replaceChildren(...[
        canStart ? h("button", { type: "button", class: "small", dataset: { action: "start-all" }, onclick: all("start", (st) => st === "created" || st === "exited") }, icon("play"), `Start ${project}`) : null,
        canStop ? h("button", { type: "button", class: "small", dataset: { action: "stop-all" }, onclick: all("stop", (st) => st === "running") }, icon("stop"), `Stop ${project}`) : null,
      ].filter(Boolean));
    }
    return tr;
  }

  function layout() {
    if (!state.loaded) return;
    for (const th of thead.querySelectorAll("th[data-key]")) {
      th.setAttribute("aria-sort", th.dataset.key === state.sortKey ? (state.dir > 0 ? "ascending" : "descending") : "none");
    }
    const q = state.filter.trim().toLowerCase();
    const col = columns.find((x) => x.key === state.sortKey) || columns[0];
    const shown = [...entries.values()].filter((e) => matches(e.c, q));
    shown.sort((a, b) => cmp(col.sort(a.c), col.sort(b.c)) * state.dir || cmp(containerName(a.c), containerName(b.c)));
    const want = [];
    const push = (e) => {
      want.push(e.tr);
      if (e.errTr) want.push(e.errTr);
    };
    if (state.group) {
      const groups = new Map();
      const loose = [];
      for (const e of shown) {
        const p = e.c.Labels?.[PROJECT_LABEL];
        if (p) {
          if (!groups.has(p)) groups.set(p, []);
          groups.get(p).push(e);
        } else {
          loose.push(e);
        }
      }
      for (const p of [...groups.keys()].sort(cmp)) {
        const members = groups.get(p);
        want.push(groupRow(p, members, true));
        if (!collapsed.has(p)) members.forEach(push);
      }
      if (groups.size > 0 && loose.length > 0) want.push(groupRow("Other containers", loose, false));
      if (!collapsed.has("Other containers") || groups.size === 0) loose.forEach(push);
    } else {
      shown.forEach(push);
    }
    const have = tbody.children;
    let same = have.length === want.length;
    for (let i = 0; same && i < want.length; i++) same = have[i] === want[i];
    if (!same) {
      const focused = document.activeElement;
      tbody.replaceChildren(...want);
      if (focused && tbody.contains(focused) && document.activeElement !== focused) focused.focus({ preventScroll: true });
    }
    const total = entries.size;
    count.textContent = q ? `${shown.length} of ${total}` : String(total);
    table.hidden = shown.length === 0;
    empty.hidden = shown.length !== 0;
    if (shown.length === 0) {
      empty.replaceChildren(total === 0
        ? emptyState("No containers yet.", h("a", { class: "button primary", href: "#/create" }, "Create and run one"))
        : emptyState("No container matches the filter."));
    }
  }

  // --- loading and events ---

  function accept(c) {
    return !isHidden(c.Labels);
  }

  async function loadAll() {
    try {
      await loadSettings();
      const all = await docker.get("/containers/json?all=1");
      if (destroyed) return;
      const seen = new Set();
      for (const c of all) {
        if (!accept(c)) continue;
        seen.add(c.Id);
        const e = entries.get(c.Id);
        if (e) {
          e.c = c;
          draw(e);
        } else {
          makeEntry(c);
        }
      }
      for (const id of [...entries.keys()]) if (!seen.has(id)) dropEntry(id);
      state.loaded = true;
      el.dataset.loaded = "";
      status.replaceChildren();
      layout();
    } catch (err) {
      if (destroyed) return;
      status.replaceChildren(errorState(err, () => {
        status.replaceChildren(loading("Loading containers…"));
        loadAll();
      }));
    }
  }

  function dropEntry(id) {
    const e = entries.get(id);
    if (!e) return;
    entries.delete(id);
    e.tr.remove();
    e.errTr?.remove();
    unobserve(e);
  }

  const pending = new Set();
  const flush = debounce(() => {
    const ids = [...pending];
    pending.clear();
    refreshIds(ids);
  }, 120);

  async function refreshIds(ids) {
    if (ids.length === 0 || destroyed) return;
    // Many at once (a compose project coming up, say): one list request serves them all.
    if (ids.length > 50) return loadAll();
    let got;
    try {
      got = await docker.get(`/containers/json?all=1&filters=${enc(JSON.stringify({ id: ids }))}`);
    } catch {
      return; // the connection watch shows the outage, and the reload after it catches up
    }
    if (destroyed) return;
    const back = new Set();
    for (const c of got) {
      if (!ids.includes(c.Id)) continue;
      back.add(c.Id);
      if (!accept(c)) {
        dropEntry(c.Id);
        continue;
      }
      const e = entries.get(c.Id);
      if (e) {
        e.c = c;
        draw(e);
      } else {
        makeEntry(c);
      }
    }
    for (const id of ids) if (!back.has(id)) dropEntry(id);
    layout();
  }

  const unsubscribe = subscribeEvents((ev) => {
    if (ev.Type === "reconnect") return loadAll();
    if (ev.Type !== "container") return;
    const action = (ev.Action || ev.status || "").split(":")[0];
    if (!LIST_ACTIONS.has(action)) return;
    const id = ev.Actor?.ID || ev.id;
    if (!id) return;
    if (action === "destroy") {
      dropEntry(id);
      layout();
      return;
    }
    // When it started or ended, to the millisecond, so its status text ages from there.
    if (action === "start" || action === "die") {
      const t = ev.timeNano ? ev.timeNano / 1e6 : ev.time * 1000;
      eventTimes.set(id, { ...eventTimes.get(id), [action]: t });
    }
    pending.add(id);
    flush();
  });

  // --- usage column: stats sampled only for running containers on screen ---

  const visible = new Set();
  const io = new IntersectionObserver((items) => {
    for (const it of items) {
      const id = it.target.dataset.id;
      if (it.isIntersecting) visible.add(id);
      else visible.delete(id);
    }
  });
  function observe(e) {
    if (e.c.State === "running" && !e.observed) {
      io.observe(e.tr);
      e.observed = true;
    } else if (e.c.State !== "running" && e.observed) {
      unobserve(e);
    }
  }
  function unobserve(e) {
    if (!e.observed) return;
    io.unobserve(e.tr);
    e.observed = false;
    visible.delete(e.c.Id);
  }

  const statsAbort = new AbortController();
  async function sampleStats() {
    const summary = await statsSummaryFn();
    while (!destroyed) {
      const ids = [...visible].filter((id) => entries.get(id)?.c.State === "running");
      const queue = ids.slice();
      const worker = async () => {
        while (queue.length && !destroyed) {
          const id = queue.shift();
          try {
            const s = await docker.get(`/containers/${enc(id)}/stats?stream=false`, { signal: statsAbort.signal });
            const e = entries.get(id);
            if (e && s) drawUsage(e, summary ? summary(s) : ownSummary(s));
          } catch {
            // a container that stopped meanwhile has no stats; the next round skips it
          }
        }
      };
      await Promise.all(Array.from({ length: STATS_PARALLEL }, worker));
      await new Promise((r) => setTimeout(r, STATS_INTERVAL_MS));
    }
  }

  function drawUsage(e, u) {
    if (!u || e.c.State !== "running") return;
    const cpu = Number.isFinite(u.cpuPercent) ? `${u.cpuPercent.toFixed(1)}%` : "–";
    const memPct = u.memLimit ? Math.min(100, (u.memUsed / u.memLimit) * 100) : 0;
    e.drawn.usage = "x";
    e.cells.usage.replaceChildren(
      h("div", { title: "CPU" }, h("span", { class: "bar" }, h("i", { style: { width: `${Math.min(100, u.cpuPercent || 0)}%` } })), cpu),
      h("div", { title: `Memory ${formatBytes(u.memUsed)} of ${formatBytes(u.memLimit)}` },
        h("span", { class: "bar" }, h("i", { style: { width: `${memPct}%` } })), formatBytes(u.memUsed)));
  }

  // Relative times age; redraw them now and then (the data itself comes from events).
  const ticker = setInterval(() => {
    for (const t of el.querySelectorAll("time[data-t]")) t.textContent = relativeTime(Number(t.dataset.t) || t.dataset.t);
    for (const e of entries.values()) draw(e);
  }, 15_000);

  loadAll().then(() => sampleStats());

  return {
    destroy() {
      destroyed = true;
      unsubscribe();
      io.disconnect();
      statsAbort.abort();
      clearInterval(ticker);
    },
  };
}

/** CPU % and memory from one stats answer, when stats.js is not there to say it. */
function ownSummary(s) {
  const cpuDelta = (s.cpu_stats?.cpu_usage?.total_usage || 0) - (s.precpu_stats?.cpu_usage?.total_usage || 0);
  const sysDelta = (s.cpu_stats?.system_cpu_usage || 0) - (s.precpu_stats?.system_cpu_usage || 0);
  const cpus = s.cpu_stats?.online_cpus || s.cpu_stats?.cpu_usage?.percpu_usage?.length || 1;
  const cpuPercent = sysDelta > 0 && cpuDelta > 0 ? (cpuDelta / sysDelta) * cpus * 100 : 0;
  const cache = s.memory_stats?.stats?.cache ?? s.memory_stats?.stats?.inactive_file ?? 0;
  return { cpuPercent, memUsed: Math.max(0, (s.memory_stats?.usage || 0) - cache), memLimit: s.memory_stats?.limit || 0 };
}

// ===== the details page ====================================================================

const TABS = [["overview", "Overview"], ["logs", "Logs"], ["terminal", "Terminal"], ["stats", "Stats"], ["inspect", "Inspect"]];

export function details(el, params) {
  let destroyed = false;
  let container = null;
  let tab = params.tab;
  let tabHandle = null;
  let tabSeq = 0;
  let busy = null;

  const title = h("h1", {}, params.id);
  const headState = h("span", { class: "head-state" });
  const actions = h("div", { class: "tools" });
  const errors = h("div");
  const tabs = h("nav", { class: "tabs", role: "tablist", "aria-label": "Container" });
  const body = h("div", { class: "tab-body", role: "tabpanel" });
  el.append(
    h("div", { class: "crumbs" }, h("a", { href: "#/containers" }, "Containers"), " / "),
    h("header", { class: "page-head" }, title, headState, actions),
    errors, tabs, body);
  body.replaceChildren(loading());

  function drawHead() {
    const c = container;
    const name = containerName(c);
    title.textContent = name;
    document.title = `${name} · Kestrane`;
    headState.replaceChildren(stateDot(c.State.Status), c.State.Status,
      c.State.Status === "running" ? ` · up since ${exactTime(c.State.StartedAt)}` : c.State.Status === "exited" ? ` · exit code ${c.State.ExitCode}` : "");
    if (busy) actions.replaceChildren(busy.el);
    else actions.replaceChildren(...actionButtons(c.State.Status, doAction, { compact: false }));
    tabs.replaceChildren(...TABS.map(([key, label]) => h("a", {
      href: `#/containers/${enc(params.id)}${key === "overview" ? "" : `/${key}`}`, role: "tab",
      "aria-selected": String(key === tab), dataset: { tab: key },
    }, label)));
  }

  async function doAction(action) {
    const name = containerName(container);
    const opts = await confirmFor(action, name, container.State.Status);
    if (!opts || destroyed) return;
    busy = busyIndicator(action, action === "stop" || action === "restart" ? (container.Config.StopTimeout ?? DEFAULT_STOP_TIMEOUT) : 0);
    drawHead();
    try {
      await runAction(container.Id, action, opts);
      if (action === "remove") {
        location.hash = "#/containers";
        return;
      }
    } catch (err) {
      errors.append(errorBanner(`Could not ${verb(action)} ${name}: ${err.message}`));
    } finally {
      busy?.stop();
      busy = null;
    }
    if (!destroyed) await reload();
  }

  async function reload() {
    try {
      const c = await docker.get(`/containers/${enc(params.id)}/json`);
      if (destroyed) return;
      const first = !container;
      container = c;
      drawHead();
      if (first) showTab();
      else if (tab === "overview" || tab === "inspect") showTab();
    } catch (err) {
      if (destroyed) return;
      if (err.status === 404 && container) {
        body.replaceChildren(emptyState(`Container ${containerName(container)} was removed.`, h("a", { href: "#/containers" }, "Back to the list")));
        actions.replaceChildren();
        headState.replaceChildren(stateDot("dead"), "removed");
        tabHandle?.destroy?.();
        tabHandle = null;
        return;
      }
      if (!container) body.replaceChildren(errorState(err, reload));
    }
  }

  async function showTab() {
    const seq = ++tabSeq;
    if (tabHandle?.destroy) {
      try {
        tabHandle.destroy();
      } catch (e) {
        console.error(e);
      }
    }
    tabHandle = null;
    const box = h("div", { class: `tab-${tab}` });
    body.replaceChildren(box);
    if (tab === "overview") return box.append(overview(container));
    if (tab === "inspect") return box.append(jsonView(container));
    box.append(loading());
    let mod;
    try {
      mod = await import(`./${tab}.js`);
    } catch (e) {
      if (seq === tabSeq) box.replaceChildren(errorState(new Error(`The ${tab} view could not be loaded: ${e.message}`)));
      return;
    }
    if (seq !== tabSeq || destroyed) return;
    box.replaceChildren();
    try {
      tabHandle = mod.mount(box, { id: container.Id, container });
    } catch (e) {
      console.error(e);
      box.replaceChildren(errorState(e));
    }
  }

  const refresh = debounce(reload, 150);
  const unsubscribe = subscribeEvents((ev) => {
    if (ev.Type === "reconnect") return reload();
    if (ev.Type !== "container" || !container) return;
    const action = (ev.Action || "").split(":")[0];
    if ((ev.Actor?.ID || ev.id) === container.Id && LIST_ACTIONS.has(action)) refresh();
  });

  reload();

  return {
    update(p) {
      if (p.tab === tab) return;
      tab = p.tab;
      if (!container) return;
      drawHead();
      showTab();
    },
    destroy() {
      destroyed = true;
      unsubscribe();
      busy?.stop();
      tabHandle?.destroy?.();
    },
  };
}

function table(headers, rows) {
  if (rows.length === 0) return h("p", { class: "muted" }, "None");
  return h("table", { class: "mini" }, h("thead", {}, h("tr", {}, headers.map((x) => h("th", {}, x)))),
    h("tbody", {}, rows.map((r) => h("tr", {}, r.map((x) => h("td", {}, x ?? ""))))));
}

function overview(c) {
  const cfg = c.Config || {};
  const hc = c.HostConfig || {};
  const st = c.State || {};
  const cmd = [...(cfg.Entrypoint || []), ...(cfg.Cmd || [])].map((a) => (/[\s"'\\]/.test(a) || a === "" ? JSON.stringify(a) : a)).join(" ");
  const rp = hc.RestartPolicy || {};
  const env = (cfg.Env || []).map((e) => {
    const i = e.indexOf("=");
    return i < 0 ? [e, ""] : [e.slice(0, i), e.slice(i + 1)];
  });
  const ports = [];
  for (const [p, binds] of Object.entries(c.NetworkSettings?.Ports || {})) {
    if (!binds || binds.length === 0) ports.push([p, "not published"]);
    else for (const b of binds) ports.push([p, `${b.HostIp || "0.0.0.0"}:${b.HostPort}`]);
  }
  const nets = Object.entries(c.NetworkSettings?.Networks || {}).map(([n, v]) => [n, v.IPAddress || "–", v.Gateway || "–", v.MacAddress || "–"]);
  return h("div", { class: "cards" },
    h("section", { class: "card" }, h("h2", {}, "State"), kv([
      ["Status", st.Status],
      ["Running", st.Running ? "yes" : "no"],
      ["Started", st.StartedAt && !st.StartedAt.startsWith("0001") ? `${exactTime(st.StartedAt)} (${relativeTime(st.StartedAt)})` : ""],
      ["Finished", st.FinishedAt && !st.FinishedAt.startsWith("0001") ? exactTime(st.FinishedAt) : ""],
      ["Exit code", st.Running ? "" : String(st.ExitCode)],
      ["Error", st.Error],
      ["Health", st.Health?.Status],
      ["OOM killed", st.OOMKilled ? "yes" : ""],
      ["PID", st.Pid ? String(st.Pid) : ""],
      ["Restarts", String(c.RestartCount ?? 0)],
    ])),
    h("section", { class: "card" }, h("h2", {}, "Configuration"), kv([
      ["ID", c.Id],
      ["Image", cfg.Image],
      ["Image ID", shortId(c.Image)],
      ["Command", cmd],
      ["Working dir", cfg.WorkingDir],
      ["User", cfg.User],
      ["TTY", cfg.Tty ? "yes" : "no"],
      ["Restart policy", rp.Name ? `${rp.Name}${rp.MaximumRetryCount ? ` (max ${rp.MaximumRetryCount})` : ""}` : "no"],
      ["Network mode", hc.NetworkMode],
      ["Created", exactTime(c.Created)],
    ])),
    h("section", { class: "card" }, h("h2", {}, "Ports"), table(["Container", "Host"], ports)),
    h("section", { class: "card" }, h("h2", {}, "Networks"), table(["Network", "IP", "Gateway", "MAC"], nets)),
    h("section", { class: "card" }, h("h2", {}, "Environment"), table(["Name", "Value"], env)),
    h("section", { class: "card" }, h("h2", {}, "Labels"), table(["Name", "Value"], Object.entries(cfg.Labels || {}))),
    h("section", { class: "card" }, h("h2", {}, "Mounts"), table(["Type", "Source", "Destination", "Mode"],
      (c.Mounts || []).map((m) => [m.Type, m.Name || m.Source, m.Destination, `${m.RW ? "rw" : "ro"}${m.Mode ? ` ${m.Mode}` : ""}`]))));
}
