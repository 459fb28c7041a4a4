// Small helpers the views share: building elements (text always as text, never as HTML),
// formatting sizes and times, the confirmation dialog and the page's empty/loading/error states.

/**
 * h("tr", {class: "x", onclick: fn, dataset: {id}}, "text", child, [more]) builds an element.
 * Strings become text nodes; null, undefined and false children are skipped.
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k === "style" && typeof v === "object") Object.assign(el.style, v);
    else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "text") el.textContent = v;
    else if (v === true) el.setAttribute(k, "");
    else if (k in el && typeof el[k] !== "function" && !k.includes("-") && k !== "list" && k !== "form") el[k] = v;
    else el.setAttribute(k, String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

const SVG = "http://www.w3.org/2000/svg";

/** A small inline icon from the sprite in index.html. */
export function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(SVG, "use");
  use.setAttribute("href", `#i-${name}`);
  svg.append(use);
  return svg;
}

export function shortId(id) {
  return (id || "").replace(/^sha256:/, "").slice(0, 12);
}

export function containerName(c) {
  if (c.Names && c.Names.length) return c.Names[0].replace(/^\//, "");
  if (c.Name) return c.Name.replace(/^\//, "");
  return shortId(c.Id);
}

export function formatBytes(n) {
  if (n === undefined || n === null || Number.isNaN(n)) return "–";
  if (n < 0) return "–";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

/** "3 minutes ago" from a Unix time in seconds or a date string. */
export function relativeTime(t) {
  const ms = typeof t === "number" ? t * 1000 : Date.parse(t);
  if (!ms || Number.isNaN(ms) || ms <= 0) return "–";
  const s = Math.round((Date.now() - ms) / 1000);
  const abs = Math.abs(s);
  const fmt = (v, u) => `${v} ${u}${v === 1 ? "" : "s"}`;
  let text;
  if (abs < 45) text = "seconds";
  else if (abs < 3600) text = fmt(Math.round(abs / 60), "minute");
  else if (abs < 86400) text = fmt(Math.round(abs / 3600), "hour");
  else if (abs < 86400 * 60) text = fmt(Math.round(abs / 86400), "day");
  else if (abs < 86400 * 730) text = fmt(Math.round(abs / 86400 / 30), "month");
  else text = fmt(Math.round(abs / 86400 / 365), "year");
  if (text === "seconds") return s >= 0 ? "just now" : "in seconds";
  return s >= 0 ? `${text} ago` : `in ${text}`;
}

export function exactTime(t) {
  const ms = typeof t === "number" ? t * 1000 : Date.parse(t);
  if (!ms || Number.isNaN(ms) || ms <= 0) return "";
  return new Date(ms).toLocaleString();
}

/** A <time> with the relative text and the exact time on hover. */
export function timeCell(t) {
  return h("time", { title: exactTime(t), dataset: { t: String(t) } }, relativeTime(t));
}

/** The colour class of a container state. */
export function stateClass(state) {
  return { running: "ok", paused: "warn", restarting: "warn", created: "idle", exited: "idle", removing: "idle", dead: "bad" }[state] || "idle";
}

export function stateDot(state, title) {
  return h("span", { class: `dot ${stateClass(state)}`, title: title || state, role: "img", "aria-label": state || "unknown" });
}

export function loading(text = "Loading…") {
  return h("div", { class: "state-box loading", role: "status" }, h("span", { class: "spinner" }), text);
}

export function emptyState(text, ...extra) {
  return h("div", { class: "state-box empty" }, h("p", {}, text), ...extra);
}

export function errorState(err, retry) {
  return h("div", { class: "state-box error", role: "alert" },
    h("p", {}, err && err.message ? err.message : String(err)),
    retry ? h("button", { type: "button", onclick: retry }, "Try again") : null);
}

/** A dismissable error line in the daemon's words. */
export function errorBanner(message, onDismiss) {
  const box = h("div", { class: "banner error", role: "alert" },
    h("span", { class: "msg" }, message),
    h("button", { type: "button", class: "ghost small", "aria-label": "Dismiss", title: "Dismiss", onclick: () => { box.remove(); onDismiss?.(); } }, "✕"));
  return box;
}

let dialogSeq = 0;

/**
 * Asks once before a destructive action. Resolves to null when cancelled, otherwise to the
 * values of the options ({force: true, ...}). Enter confirms, Escape cancels.
 */
export function confirmAction(question, { confirmText = "Remove", detail = "", options = [] } = {}) {
  return new Promise((resolve) => {
    const id = `dlg-${++dialogSeq}`;
    const boxes = options.map((o) => {
      const input = h("input", { type: "checkbox", name: o.name, id: `${id}-${o.name}`, checked: !!o.checked });
      return { o, input, el: h("label", { class: "check", for: `${id}-${o.name}` }, input, " ", o.label) };
    });
    const ok = h("button", { type: "submit", class: "danger", value: "ok" }, confirmText);
    const cancel = h("button", { type: "button", class: "ghost", onclick: () => dlg.close("cancel") }, "Cancel");
    const form = h("form", { method: "dialog" },
      h("h2", { id: `${id}-title` }, question),
      detail ? h("p", { class: "muted" }, detail) : null,
      boxes.map((b) => b.el),
      h("div", { class: "dialog-actions" }, cancel, ok));
    const dlg = h("dialog", { class: "confirm", "aria-labelledby": `${id}-title` }, form);
    document.body.append(dlg);
    dlg.addEventListener("close", () => {
      const confirmed = dlg.returnValue === "ok";
      dlg.remove();
      if (!confirmed) return resolve(null);
      const values = {};
      for (const b of boxes) values[b.o.name] = b.input.checked;
      resolve(values);
    });
    dlg.showModal();
    ok.focus();
  });
}

/** Shows a short message at the foot of the page for a few seconds. */
export function toast(message, kind = "info") {
  let host = document.getElementById("toasts");
  if (!host) {
    host = h("div", { id: "toasts", "aria-live": "polite" });
    document.body.append(host);
  }
  const t = h("div", { class: `toast ${kind}` }, message);
  host.append(t);
  setTimeout(() => t.remove(), kind === "error" ? 8000 : 4000);
}

/** A page header: the title, an optional count and whatever tools follow. */
export function pageHeader(title, ...tools) {
  return h("header", { class: "page-head" }, h("h1", {}, title), h("div", { class: "tools" }, ...tools));
}

/** A filter input that `/` focuses. */
export function filterBox(placeholder, oninput, value = "") {
  return h("input", {
    type: "search", class: "filter", placeholder, value, "aria-label": placeholder,
    dataset: { filter: "" }, autocomplete: "off", spellcheck: false, oninput,
  });
}

/**
 * A sortable table over `rows` (plain objects). columns: [{key, label, sort: (row) => value,
 * cell: (row) => Node|string, class}]. Returns {el, update(rows), setFilter(text)}.
 * Rows are kept as elements keyed by `rowKey` and updated in place.
 */
export function dataTable({ columns, rowKey, filterText, onOpen, emptyText = "Nothing here.", countEl, initialSort }) {
  const state = { sortKey: initialSort?.key || columns[0].key, dir: initialSort?.dir || 1, filter: "", rows: [] };
  const thead = h("thead", {}, h("tr", {}, columns.map((c) => {
    if (!c.sort) return h("th", { class: c.class, scope: "col" }, c.label);
    const btn = h("button", { type: "button", class: "sort", onclick: () => {
      if (state.sortKey === c.key) state.dir = -state.dir;
      else { state.sortKey = c.key; state.dir = 1; }
      render();
    } }, c.label);
    return h("th", { class: c.class, scope: "col", dataset: { key: c.key } }, btn);
  })));
  const tbody = h("tbody");
  const table = h("table", { class: "list" }, thead, tbody);
  const empty = h("div", { class: "state-box empty", hidden: true }, emptyText);
  const el = h("div", { class: "table-wrap" }, table, empty);

  // Rows are rebuilt only when their data changed and moved only when the order changed, so
  // the focus, the scroll position and the filter survive an update.
  const built = new Map(); // key -> { sig, tr }
  function rowFor(r) {
    const key = rowKey(r);
    const sig = JSON.stringify(r);
    const have = built.get(key);
    if (have && have.sig === sig) return have.tr;
    const tr = h("tr", { tabindex: "-1", dataset: { row: key } }, columns.map((c) => h("td", { class: c.class }, c.cell(r))));
    if (onOpen) tr.addEventListener("dblclick", () => onOpen(r));
    if (have && have.tr.contains(document.activeElement)) queueMicrotask(() => tr.focus({ preventScroll: true }));
    built.set(key, { sig, tr });
    return tr;
  }

  function render() {
    for (const th of thead.querySelectorAll("th[data-key]")) {
      th.setAttribute("aria-sort", th.dataset.key === state.sortKey ? (state.dir > 0 ? "ascending" : "descending") : "none");
    }
    const col = columns.find((c) => c.key === state.sortKey);
    const q = state.filter.toLowerCase();
    const shown = state.rows.filter((r) => !q || filterText(r).toLowerCase().includes(q));
    if (col?.sort) shown.sort((a, b) => cmp(col.sort(a), col.sort(b)) * state.dir);
    const keys = new Set(state.rows.map(rowKey));
    for (const k of [...built.keys()]) if (!keys.has(k)) built.delete(k);
    const want = shown.map(rowFor);
    const have = tbody.children;
    let same = have.length === want.length;
    for (let i = 0; same && i < want.length; i++) same = have[i] === want[i];
    if (!same) {
      const focused = document.activeElement;
      tbody.replaceChildren(...want);
      if (focused && tbody.contains(focused) && document.activeElement !== focused) focused.focus({ preventScroll: true });
    }
    table.hidden = shown.length === 0;
    empty.hidden = shown.length !== 0;
    empty.textContent = state.rows.length === 0 ? emptyText : "Nothing matches the filter.";
    if (countEl) countEl.textContent = state.filter ? `${shown.length} of ${state.rows.length}` : `${state.rows.length}`;
  }

  return {
    el,
    update(rows) { state.rows = rows; render(); },
    setFilter(text) { state.filter = text; render(); },
  };
}

export function cmp(a, b) {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a ?? "").localeCompare(String(b ?? ""), undefined, { numeric: true, sensitivity: "base" });
}

/** Runs `fn` at most once per `ms`, with the latest arguments, trailing. */
export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

/** Splits a command line into words: quotes group, a backslash escapes. */
export function splitCommand(text) {
  const out = [];
  let cur = "";
  let quote = "";
  let has = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      if (ch === quote) quote = "";
      else if (ch === "\\" && quote === '"' && i + 1 < text.length) cur += text[++i];
      else cur += ch;
    } else if (ch === "'" || ch === '"') {
      quote = ch;
      has = true;
    } else if (ch === "\\" && i + 1 < text.length) {
      cur += text[++i];
      has = true;
    } else if (/\s/.test(ch)) {
      if (has || cur) out.push(cur);
      cur = "";
      has = false;
    } else {
      cur += ch;
      has = true;
    }
  }
  if (has || cur) out.push(cur);
  return out;
}

/** A readable, folded view of a JSON value, with a copy button. */
export function jsonView(value) {
  const copy = h("button", { type: "button", class: "small", onclick: async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(value, null, 2));
      toast("Copied");
    } catch {
      toast("The browser refused the clipboard", "error");
    }
  } }, "Copy JSON");
  const tree = h("div", { class: "json" }, jsonNode(value, "", 0));
  const fold = (open) => () => {
    for (const d of tree.querySelectorAll("details")) d.open = open;
  };
  return h("div", { class: "json-view" },
    h("div", { class: "tools" }, copy, " ",
      h("button", { type: "button", class: "small", onclick: fold(true) }, "Expand all"), " ",
      h("button", { type: "button", class: "small", onclick: fold(false) }, "Collapse all")),
    tree);
}

function jsonNode(v, key, depth) {
  const label = key !== "" ? h("span", { class: "k" }, `${key}: `) : null;
  if (v === null || typeof v !== "object") {
    const cls = v === null ? "null" : typeof v;
    return h("div", { class: "leaf" }, label, h("span", { class: `v ${cls}` }, JSON.stringify(v)));
  }
  const entries = Array.isArray(v) ? v.map((x, i) => [String(i), x]) : Object.entries(v);
  const brackets = Array.isArray(v) ? ["[", "]"] : ["{", "}"];
  if (entries.length === 0) return h("div", { class: "leaf" }, label, h("span", { class: "v" }, brackets.join("")));
  const det = h("details", { open: depth < 1 },
    h("summary", {}, label, h("span", { class: "muted" }, `${brackets[0]} ${entries.length} ${Array.isArray(v) ? "item" : "key"}${entries.length === 1 ? "" : "s"} ${brackets[1]}`)),
    h("div", { class: "children" }, entries.map(([k, x]) => jsonNode(x, k, depth + 1))));
  return det;
}

/** A two-column table of label → value, skipping empty values. */
export function kv(pairs) {
  const rows = pairs.filter(([, v]) => v !== undefined && v !== null && v !== "" && !(Array.isArray(v) && v.length === 0));
  return h("dl", { class: "kv" }, rows.map(([k, v]) => [h("dt", {}, k), h("dd", {}, v instanceof Node ? v : String(v))]));
}
