// The container's stats tab: CPU, memory, network and block I/O from the daemon's stats
// stream, each as its current value and a small line graph over the last minutes.

import { ApiError, streamLines, subscribeEvents } from "./api.js";
import { formatBytes, h } from "./dom.js";
import { ensureStyles, formatRate, isAbort } from "./viewkit.js";

/** How much history the graphs hold, in seconds (the daemon sends about one sample a second). */
export const WINDOW_SECONDS = 300;
const SVG = "http://www.w3.org/2000/svg";

const num = (x) => (typeof x === "number" && Number.isFinite(x) ? x : 0);

/**
 * CPU and memory of one stats sample. CPU % is the container's share of the host over the
 * sample's interval (its usage delta over the system's, times the online CPUs, as `docker
 * stats` shows it: 100 % is one CPU busy); 0 when the interval is unknown, as in the first
 * sample. Memory used leaves out the page cache the kernel can reclaim (inactive_file under
 * cgroup v2, cache under v1). Fields missing from the sample count as 0.
 */
export function statsSummary(s) {
  const cpu = s?.cpu_stats || {};
  const pre = s?.precpu_stats || {};
  const cpuDelta = num(cpu.cpu_usage?.total_usage) - num(pre.cpu_usage?.total_usage);
  const sysDelta = num(cpu.system_cpu_usage) - num(pre.system_cpu_usage);
  const online = num(cpu.online_cpus) || cpu.cpu_usage?.percpu_usage?.length || 1;
  const cpuPercent = pre.system_cpu_usage && sysDelta > 0 && cpuDelta > 0 ? (cpuDelta / sysDelta) * online * 100 : 0;
  const mem = s?.memory_stats || {};
  const st = mem.stats || {};
  const cache = st.cache !== undefined ? num(st.cache) : num(st.inactive_file);
  const usage = num(mem.usage);
  const memUsed = usage > cache ? usage - cache : usage;
  return { cpuPercent, memUsed, memLimit: num(mem.limit) };
}

/** Byte counters of one sample: network received/sent and block read/written, summed over devices. */
export function ioTotals(s) {
  let rx = 0;
  let tx = 0;
  const nets = s?.networks;
  for (const n of Object.values(nets || {})) {
    rx += num(n.rx_bytes);
    tx += num(n.tx_bytes);
  }
  let read = 0;
  let write = 0;
  for (const e of s?.blkio_stats?.io_service_bytes_recursive || []) {
    const op = String(e.op || "").toLowerCase();
    if (op === "read") read += num(e.value);
    else if (op === "write") write += num(e.value);
  }
  return { rx, tx, read, write, hasNetwork: !!nets && Object.keys(nets).length > 0 };
}

// A "nice" upper bound for a graph's scale: 1, 2 or 5 times a power of ten, at least `floor`.
function niceMax(v, floor) {
  const x = Math.max(v, floor);
  const p = 10 ** Math.floor(Math.log10(x));
  for (const m of [1, 2, 5, 10]) if (m * p >= x) return m * p;
  return 10 * p;
}

function svg(tag, attrs = {}) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// One card: a title, the current value(s) in large type, a graph of one or two series.
function card(key, title, series) {
  const W = 300;
  const H = 80;
  const values = series.map((s) => h("span", { class: `stat-value series-${s.cls}`, text: "–" }));
  const sub = h("div", { class: "stat-sub muted" });
  const scale = h("span", { class: "stat-scale muted" });
  const graph = svg("svg", { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: "none", class: "stat-graph", role: "img", "aria-label": `${title} over the last ${WINDOW_SECONDS / 60} minutes` });
  for (const y of [0.25, 0.5, 0.75]) graph.append(svg("line", { x1: 0, x2: W, y1: H * y, y2: H * y, class: "grid" }));
  const paths = series.map((s) => {
    const area = svg("path", { class: `area series-${s.cls}` });
    const line = svg("polyline", { class: `line series-${s.cls}`, points: "" });
    graph.append(area, line);
    return { area, line };
  });
  const legend = series.length > 1
    ? h("div", { class: "stat-legend" }, series.map((s, i) => h("span", { class: `legend series-${s.cls}` }, h("i"), s.label, " ", values[i])))
    : null;
  const el = h("section", { class: "stat-card", dataset: { metric: key } },
    h("header", { class: "stat-head" }, h("h3", { text: title }), scale),
    legend || h("div", { class: "stat-big" }, values[0]),
    sub,
    h("div", { class: "stat-graph-box" }, graph));
  return {
    el,
    // Draws the samples [{t, v: [..]}] of the window ending at `now`, scaled to `max`.
    // The time axis grows with the history from one minute up to the whole window.
    draw(samples, now, max, label) {
      scale.textContent = label;
      const span = Math.min(WINDOW_SECONDS, Math.max(60, (now - samples[0].t) / 1000));
      for (let i = 0; i < series.length; i++) {
        const pts = [];
        for (const p of samples) {
          const x = W - ((now - p.t) / 1000 / span) * W;
          const y = H - Math.min(1, p.v[i] / max) * (H - 2);
          pts.push(`${x.toFixed(1)},${y.toFixed(1)}`);
        }
        paths[i].line.setAttribute("points", pts.join(" "));
        paths[i].area.setAttribute("d", pts.length > 1 ? `M${pts[0].split(",")[0]},${H} L${pts.join(" L")} L${pts[pts.length - 1].split(",")[0]},${H} Z` : "");
      }
    },
    values,
    sub,
  };
}

export function mount(el, { id, container }) {
  ensureStyles();
  const cards = {
    cpu: card("cpu", "CPU", [{ cls: "a", label: "CPU" }]),
    mem: card("mem", "Memory", [{ cls: "a", label: "used" }]),
    net: card("net", "Network", [{ cls: "a", label: "received" }, { cls: "b", label: "sent" }]),
    blk: card("blk", "Block I/O", [{ cls: "a", label: "read" }, { cls: "b", label: "written" }]),
  };
  const status = h("div", { class: "stats-status muted", role: "status", text: "connecting…" });
  const root = h("div", { class: "stats-view" }, h("div", { class: "stats-grid" }, Object.values(cards).map((c) => c.el)), status);
  el.replaceChildren(root);

  const notRunning = "The container is not running: its figures appear when it starts.";
  const samples = []; // {t, cpu, mem, rx, tx, read, write} as rates
  let prev = null; // the last sample's counters
  let limit = 0;
  let abort = null;
  let timer = 0;
  let destroyed = false;

  function setStatus(text, error = false) {
    status.textContent = text;
    status.classList.toggle("error", error);
  }

  function take(s) {
    const t = Date.parse(s.read);
    // A stopped container's samples carry no time (year 1) and no figures.
    if (!Number.isFinite(t) || t < 0) {
      root.dataset.state = "stopped";
      setStatus("The container is not running: no figures to show.");
      return;
    }
    root.dataset.state = "running";
    const sum = statsSummary(s);
    const io = ioTotals(s);
    const rate = (k) => {
      if (!prev || t <= prev.t) return 0;
      const d = io[k] - prev.io[k];
      return d > 0 ? d / ((t - prev.t) / 1000) : 0;
    };
    samples.push({ t, cpu: sum.cpuPercent, mem: sum.memUsed, rx: rate("rx"), tx: rate("tx"), read: rate("read"), write: rate("write"), net: io.hasNetwork });
    prev = { t, io };
    limit = sum.memLimit;
    while (samples.length && samples[0].t < t - WINDOW_SECONDS * 1000) samples.shift();
    draw();
    setStatus(`live · one sample a second · the last ${WINDOW_SECONDS / 60} minutes`);
  }

  function draw() {
    if (!samples.length) return;
    const last = samples[samples.length - 1];
    const now = last.t;
    const peak = (f) => samples.reduce((m, p) => Math.max(m, f(p)), 0);

    const cpuMax = niceMax(peak((p) => p.cpu) * 1.1, 1);
    cards.cpu.values[0].textContent = `${last.cpu.toFixed(1)} %`;
    cards.cpu.el.dataset.value = String(last.cpu);
    cards.cpu.sub.textContent = `${(container?.HostConfig?.NanoCpus ? `limit ${container.HostConfig.NanoCpus / 1e9} CPUs · ` : "")}100 % is one CPU`;
    cards.cpu.draw(samples.map((p) => ({ t: p.t, v: [p.cpu] })), now, cpuMax, `${cpuMax} %`);

    const memMax = niceMax(peak((p) => p.mem) * 1.1, 1024 * 1024);
    cards.mem.values[0].textContent = formatBytes(last.mem);
    cards.mem.el.dataset.value = String(last.mem);
    cards.mem.sub.textContent = limit ? `of ${formatBytes(limit)} (${((last.mem / limit) * 100).toFixed(1)} %)` : "";
    cards.mem.draw(samples.map((p) => ({ t: p.t, v: [p.mem] })), now, memMax, formatBytes(memMax));

    const netMax = niceMax(peak((p) => Math.max(p.rx, p.tx)) * 1.1, 1024);
    cards.net.values[0].textContent = formatRate(last.rx);
    cards.net.values[1].textContent = formatRate(last.tx);
    cards.net.sub.textContent = last.net ? "" : "no network attached";
    cards.net.draw(samples.map((p) => ({ t: p.t, v: [p.rx, p.tx] })), now, netMax, formatRate(netMax));

    const blkMax = niceMax(peak((p) => Math.max(p.read, p.write)) * 1.1, 1024);
    cards.blk.values[0].textContent = formatRate(last.read);
    cards.blk.values[1].textContent = formatRate(last.write);
    cards.blk.draw(samples.map((p) => ({ t: p.t, v: [p.read, p.write] })), now, blkMax, formatRate(blkMax));
  }

  async function run() {
    abort?.abort();
    abort = new AbortController();
    const signal = abort.signal;
    setStatus(root.dataset.state === "stopped" ? notRunning : "connecting…");
    try {
      for await (const s of streamLines(`/containers/${encodeURIComponent(id)}/stats?stream=true`, { signal })) {
        if (destroyed) return;
        take(s);
      }
      if (destroyed) return;
      root.dataset.state = "stopped";
      setStatus(notRunning);
    } catch (e) {
      if (destroyed || isAbort(e)) return;
      setStatus(`The stats cannot be read: ${e instanceof ApiError || e?.message ? e.message : e}. Retrying in a few seconds…`, true);
    }
    // The daemon ends the stream when the container stops; it starts again with the container.
    prev = null;
    timer = setTimeout(run, 5000);
  }

  // Skipped while the tab is hidden: the stream is the daemon's work, not only the page's.
  const onVisibility = () => {
    if (document.hidden) {
      clearTimeout(timer);
      abort?.abort();
      prev = null;
      setStatus("paused while the page is hidden");
    } else if (!destroyed) {
      clearTimeout(timer);
      run();
    }
  };
  document.addEventListener("visibilitychange", onVisibility);
  // A stopped container's stream stays silent; its next start begins a fresh one.
  const unsubscribe = subscribeEvents((ev) => {
    if (ev.Type !== "container" || (ev.Actor?.ID || ev.id) !== (container?.Id || id)) return;
    const action = (ev.Action || ev.status || "").split(":")[0];
    if (action === "die") {
      root.dataset.state = "stopped";
      setStatus(notRunning);
    } else if ((action === "start" || action === "restart") && !document.hidden && !destroyed) {
      clearTimeout(timer);
      prev = null;
      run();
    }
  });
  if (container?.State && !container.State.Running) root.dataset.state = "stopped";
  run();

  return {
    destroy() {
      destroyed = true;
      clearTimeout(timer);
      abort?.abort();
      unsubscribe();
      document.removeEventListener("visibilitychange", onVisibility);
      el.replaceChildren();
    },
  };
}
