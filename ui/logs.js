// The container's logs tab: the daemon's log stream followed live (the multiplexed format
// decoded when the container has no TTY), stdout and stderr told apart, timestamps, ANSI
// colours, a search that highlights, and a download of what the view shows.

import { ApiError, streamBytes, subscribeEvents } from "./api.js";
import { parseAnsi, plainStyle, styleElement, isPlain } from "./ansi.js";
import { h } from "./dom.js";
import { ensureStyles, isAbort } from "./viewkit.js";

/** Lines kept in memory and on the page; older ones are dropped. */
export const MAX_LINES = 10_000;
// A line the container has not ended yet is shown after this long without more output.
const PARTIAL_FLUSH_MS = 500;
const TAILS = [100, 1000, 10_000];
const STREAM_NAMES = { 0: "stdout", 1: "stdout", 2: "stderr" };

/**
 * Splits the multiplexed log stream into frames: an 8-byte header (stream type, three zero
 * bytes, a big-endian payload length) and the payload. Frames may arrive split across reads
 * or several in one. When a header is not one the daemon writes, the rest of the stream is
 * passed on as stdout rather than misread.
 */
export class Demuxer {
  constructor(onFrame) {
    this.onFrame = onFrame;
    this.pending = new Uint8Array(0);
    this.raw = false;
  }

  push(chunk) {
    if (this.raw) return this.onFrame(1, chunk);
    let buf = chunk;
    if (this.pending.length) {
      buf = new Uint8Array(this.pending.length + chunk.length);
      buf.set(this.pending);
      buf.set(chunk, this.pending.length);
    }
    let off = 0;
    while (buf.length - off >= 8) {
      const type = buf[off];
      if (type > 2 || buf[off + 1] || buf[off + 2] || buf[off + 3]) {
        this.raw = true;
        this.pending = new Uint8Array(0);
        return this.onFrame(1, buf.subarray(off));
      }
      const size = ((buf[off + 4] << 24) >>> 0) + (buf[off + 5] << 16) + (buf[off + 6] << 8) + buf[off + 7];
      if (buf.length - off - 8 < size) break;
      this.onFrame(type, buf.subarray(off + 8, off + 8 + size));
      off += 8 + size;
    }
    // Copied, so the reader's chunk is not held on to.
    this.pending = buf.slice(off);
  }
}

const TS = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d) ?/;

/**
 * Splits a line as the daemon sends it with timestamps=1 into its time and its text.
 * `key` orders lines to the nanosecond (fixed width, compared as text; UTC as the daemon
 * writes it); a line without a leading time has none.
 */
export function splitTimestamp(line) {
  const m = TS.exec(line);
  if (!m) return { ms: NaN, key: "", text: line };
  const frac = (m[2] || "").padEnd(9, "0").slice(0, 9);
  const ms = Date.parse(`${m[1]}.${frac.slice(0, 3)}${m[3]}`);
  return { ms, key: m[3] === "Z" ? `${m[1]}.${frac}` : "", text: line.slice(m[0].length) };
}

const pad = (n, w = 2) => String(n).padStart(w, "0");

/** A time as an absolute ISO 8601 text with milliseconds, in UTC ("Z") or in local time with its offset. */
export function formatTime(ms, zone) {
  if (!Number.isFinite(ms)) return "";
  const d = new Date(ms);
  if (zone === "utc") return d.toISOString();
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? "-" : "+";
  const z = `${sign}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:` +
    `${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${z}`;
}

/** The search as a global RegExp, or null for an empty query; throws SyntaxError for a bad expression. */
export function searchPattern(query, { regex, matchCase }) {
  if (!query) return null;
  const source = regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(source, matchCase ? "g" : "gi");
}

/** The [start, end) ranges of `re` in `text`, skipping empty matches. */
export function matchRanges(text, re) {
  const out = [];
  if (!re) return out;
  re.lastIndex = 0;
  for (let m; (m = re.exec(text)) !== null; ) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    out.push([m.index, m.index + m[0].length]);
  }
  return out;
}

const storageKey = "kestrane.logs.prefs";

function loadPrefs() {
  try {
    return { timestamps: true, zone: "utc", stdout: true, stderr: true, tail: 1000, ...JSON.parse(localStorage.getItem(storageKey) || "{}") };
  } catch {
    return { timestamps: true, zone: "utc", stdout: true, stderr: true, tail: 1000 };
  }
}

export function mount(el, { id, container }) {
  ensureStyles();
  const tty = !!container?.Config?.Tty;
  const name = (container?.Name || id).replace(/^\//, "");
  const prefs = loadPrefs();
  if (!TAILS.includes(prefs.tail)) prefs.tail = 1000;
  const savePrefs = () => {
    try {
      localStorage.setItem(storageKey, JSON.stringify(prefs));
    } catch {
      // storage full or off: the choice lasts for this view only
    }
  };

  let lines = []; // {ms, key, stream, segments, text, node}
  let following = true;
  let pausedByScroll = false;
  let unseen = 0;
  let pattern = null;
  let current = -1; // index into `hits` of the match shown
  let hits = []; // lines with a match, in order
  let streamState = "connecting";
  let streamError = "";
  let lastKey = "";
  let resumeAfter = "";
  let abort = null;
  let restartWatch = null;
  let destroyed = false;

  // --- the page ---
  const check = (label, key, title) => {
    const input = h("input", { type: "checkbox", checked: prefs[key], onchange: () => {
      prefs[key] = input.checked;
      savePrefs();
      rerender();
    } });
    return h("label", { class: "logs-check", title }, input, label);
  };
  const zoneSelect = h("select", { title: "Time zone of the timestamps (also in the download)", onchange: () => {
    prefs.zone = zoneSelect.value;
    savePrefs();
    rerender();
  } },
  h("option", { value: "utc", text: "UTC" }), h("option", { value: "local", text: "Local time" }));
  zoneSelect.value = prefs.zone === "local" ? "local" : "utc";
  const tailSelect = h("select", { title: "Lines of history to load", onchange: () => {
    prefs.tail = Number(tailSelect.value);
    savePrefs();
    restart(true);
  } }, TAILS.map((n) => h("option", { value: String(n), text: `last ${n.toLocaleString("en")}` })));
  tailSelect.value = String(prefs.tail);

  // data-filter: the page's "/" key focuses it, as it does a list's filter.
  const search = h("input", { type: "search", class: "logs-search", placeholder: "Search  /", spellcheck: "false",
    "aria-label": "Search the logs", dataset: { filter: "" } });
  const regexBox = h("input", { type: "checkbox" });
  const caseBox = h("input", { type: "checkbox" });
  const hitCount = h("span", { class: "logs-hits", "aria-live": "polite" });
  const prevBtn = h("button", { type: "button", class: "btn small", text: "↑", title: "Previous match (Shift+Enter)", onclick: () => step(-1) });
  const nextBtn = h("button", { type: "button", class: "btn small", text: "↓", title: "Next match (Enter)", onclick: () => step(1) });
  const followBtn = h("button", { type: "button", class: "btn small logs-follow", onclick: () => (following ? pause(false) : follow()) });
  const downloadBtn = h("button", { type: "button", class: "btn small", text: "Download", title: "Download the lines shown as text", onclick: download });
  const toolbar = h("div", { class: "logs-toolbar" },
    h("div", { class: "logs-group" }, check("stdout", "stdout", "Show standard output"), check("stderr", "stderr", "Show standard error")),
    h("div", { class: "logs-group" }, check("timestamps", "timestamps", "Show the time of each line"), zoneSelect, tailSelect),
    h("div", { class: "logs-group logs-find" }, search,
      h("label", { class: "logs-check", title: "Regular expression" }, regexBox, ".*"),
      h("label", { class: "logs-check", title: "Match case" }, caseBox, "Aa"),
      prevBtn, nextBtn, hitCount),
    h("div", { class: "logs-group logs-end" }, followBtn, downloadBtn));
  const list = h("div", { class: "logs-lines", role: "log", "aria-label": `Logs of ${name}` });
  const scroller = h("div", { class: "logs-scroll", tabIndex: 0 }, list);
  const status = h("div", { class: "logs-status", role: "status" });
  const root = h("div", { class: "logs-view" }, toolbar, scroller, status);
  el.replaceChildren(root);

  // --- drawing ---
  const shown = (line) => prefs[line.stream];

  function lineNode(line) {
    const row = h("div", { class: line.stream === "stderr" ? "log-line stderr" : "log-line" });
    row.append(line.stream === "stderr" ? h("span", { class: "log-mark", title: "standard error", "aria-label": "stderr" }) : h("span", { class: "log-mark" }));
    if (prefs.timestamps && Number.isFinite(line.ms)) row.append(h("span", { class: "log-time", text: formatTime(line.ms, prefs.zone) }));
    const body = h("span", { class: "log-text" });
    const ranges = matchRanges(line.text, pattern);
    line.hit = ranges.length > 0;
    let pos = 0;
    let r = 0;
    for (const seg of line.segments) {
      const segEnd = pos + seg.text.length;
      const parent = isPlain(seg.style) ? body : body.appendChild(document.createElement("span"));
      if (parent !== body) styleElement(parent, seg.style);
      let at = pos;
      while (at < segEnd) {
        while (r < ranges.length && ranges[r][1] <= at) r++;
        const range = ranges[r];
        if (!range || range[0] >= segEnd) {
          parent.append(document.createTextNode(seg.text.slice(at - pos)));
          break;
        }
        if (range[0] > at) {
          parent.append(document.createTextNode(seg.text.slice(at - pos, range[0] - pos)));
          at = range[0];
        }
        const end = Math.min(range[1], segEnd);
        parent.append(h("mark", { text: seg.text.slice(at - pos, end - pos) }));
        at = end;
      }
      pos = segEnd;
    }
    row.append(body);
    line.node = row;
    return row;
  }

  function rerender() {
    const frag = document.createDocumentFragment();
    for (const line of lines) {
      line.node = null;
      if (shown(line)) frag.append(lineNode(line));
    }
    list.replaceChildren(frag);
    collectHits();
    if (following) scrollToEnd();
    drawStatus();
  }

  function collectHits() {
    hits = pattern ? lines.filter((l) => l.node && l.hit) : [];
    current = Math.min(current, hits.length - 1);
    drawHits();
  }

  function drawHits() {
    search.classList.toggle("invalid", !!search.dataset.error);
    search.title = search.dataset.error || "Search: text, or a regular expression with .*";
    if (search.dataset.error) hitCount.textContent = "invalid expression";
    else if (!pattern) hitCount.textContent = "";
    else if (!hits.length) hitCount.textContent = "no matches";
    else hitCount.textContent = current >= 0 ? `${current + 1} of ${hits.length} lines` : `${hits.length} lines`;
    prevBtn.disabled = nextBtn.disabled = hits.length === 0;
  }

  function step(dir) {
    if (!hits.length) return;
    const cur = hits[current];
    cur?.node?.classList.remove("current");
    current = current < 0 ? (dir > 0 ? 0 : hits.length - 1) : (current + dir + hits.length) % hits.length;
    const line = hits[current];
    pause(false);
    line.node.classList.add("current");
    line.node.scrollIntoView({ block: "center" });
    drawHits();
  }

  function drawStatus() {
    const count = `${lines.length.toLocaleString("en")} line${lines.length === 1 ? "" : "s"}${lines.length >= MAX_LINES ? " (the latest kept)" : ""}`;
    let what = "";
    if (streamError) what = streamError;
    else if (streamState === "connecting") what = "connecting…";
    else if (streamState === "ended") what = "the log stream ended; it resumes when the container starts again";
    else what = following ? "following" : "paused";
    status.textContent = `${count} · ${what}`;
    status.classList.toggle("error", !!streamError);
    followBtn.textContent = following ? "Pause" : unseen ? `Follow (${unseen.toLocaleString("en")} new)` : "Follow";
    followBtn.title = following ? "Stop scrolling to new lines" : "Scroll to the newest line and keep following";
    followBtn.classList.toggle("paused", !following);
    root.dataset.state = streamState;
  }

  // Programmatic scrolls must not read as the person scrolling up.
  let autoScrolling = false;
  function scrollToEnd() {
    autoScrolling = true;
    scroller.scrollTop = scroller.scrollHeight;
    requestAnimationFrame(() => (autoScrolling = false));
  }
  const atEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 4;

  function pause(byScroll) {
    if (!following) return;
    following = false;
    pausedByScroll = byScroll;
    unseen = 0;
    drawStatus();
  }

  function follow() {
    following = true;
    pausedByScroll = false;
    unseen = 0;
    scrollToEnd();
    drawStatus();
  }

  const onScroll = () => {
    if (autoScrolling) return;
    if (following && !atEnd()) pause(true);
    else if (!following && pausedByScroll && atEnd()) follow();
  };
  const onWheel = (e) => {
    if (e.deltaY < 0 && following) pause(true);
  };
  const onKey = (e) => {
    if (["PageUp", "ArrowUp", "Home"].includes(e.key) && following) pause(true);
    if (e.key === "End") follow();
  };
  scroller.addEventListener("scroll", onScroll, { passive: true });
  scroller.addEventListener("wheel", onWheel, { passive: true });
  scroller.addEventListener("keydown", onKey);

  let searchTimer = 0;
  function applySearch() {
    clearTimeout(searchTimer);
    delete search.dataset.error;
    try {
      pattern = searchPattern(search.value, { regex: regexBox.checked, matchCase: caseBox.checked });
    } catch (e) {
      pattern = null;
      search.dataset.error = e.message;
    }
    current = -1;
    // Only the lines on the page need drawing again; their order and filter stay.
    for (const line of lines) if (line.node) line.node.replaceWith(lineNode(line));
    collectHits();
  }
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(applySearch, 150);
  });
  search.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      applySearch();
      step(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape" && search.value) {
      e.stopPropagation();
      search.value = "";
      applySearch();
    }
  });
  regexBox.addEventListener("change", applySearch);
  caseBox.addEventListener("change", applySearch);

  // --- taking lines in ---
  let incoming = [];
  let frameQueued = false;
  const styles = { stdout: plainStyle(), stderr: plainStyle() };

  function addLine(stream, raw) {
    let s = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const t = splitTimestamp(s);
    // A resumed stream starts again at the time of the last line it had.
    if (t.key && resumeAfter && t.key <= resumeAfter) return;
    if (t.key) lastKey = t.key;
    s = t.text;
    // A carriage return redraws the line (progress bars): what stands after the last one counts.
    const cr = s.lastIndexOf("\r");
    if (cr >= 0) s = s.slice(cr + 1);
    const parsed = parseAnsi(s, styles[stream]);
    styles[stream] = parsed.style;
    incoming.push({ ms: t.ms, key: t.key, stream, segments: parsed.segments, text: parsed.text, node: null, hit: false });
    // Trimmed now and then rather than per line, which would copy the batch each time.
    if (incoming.length >= 2 * MAX_LINES) incoming = incoming.slice(-MAX_LINES);
    if (!frameQueued) {
      frameQueued = true;
      requestAnimationFrame(drain);
    }
  }

  function drain() {
    frameQueued = false;
    if (destroyed) return;
    const batch = incoming.length > MAX_LINES ? incoming.slice(-MAX_LINES) : incoming;
    incoming = [];
    const frag = document.createDocumentFragment();
    for (const line of batch) {
      lines.push(line);
      if (!shown(line)) continue;
      if (!following) unseen++;
      frag.append(lineNode(line));
    }
    list.append(frag);
    if (lines.length > MAX_LINES) {
      const heightBefore = scroller.scrollHeight;
      const gone = lines.splice(0, lines.length - MAX_LINES);
      for (const line of gone) line.node?.remove();
      if (!following) {
        // Keep what the person is reading in place while the oldest lines go.
        autoScrolling = true;
        scroller.scrollTop -= heightBefore - scroller.scrollHeight;
        requestAnimationFrame(() => (autoScrolling = false));
      }
    }
    if (following) scrollToEnd();
    if (pattern) collectHits();
    drawStatus();
  }

  // Per stream: a decoder that keeps characters cut between frames whole, and the line not yet ended.
  function lineSplitter(stream, signal) {
    const decoder = new TextDecoder();
    let partial = "";
    let timer = 0;
    const emit = () => {
      clearTimeout(timer);
      if (partial && !signal.aborted) addLine(stream, partial);
      partial = "";
    };
    return {
      push(bytes) {
        const text = partial + decoder.decode(bytes, { stream: true });
        const parts = text.split("\n");
        partial = parts.pop();
        for (const p of parts) addLine(stream, p);
        clearTimeout(timer);
        if (partial) timer = setTimeout(emit, PARTIAL_FLUSH_MS);
      },
      end() {
        partial += decoder.decode();
        emit();
      },
    };
  }

  async function run(signal, since) {
    const splitters = { stdout: lineSplitter("stdout", signal), stderr: lineSplitter("stderr", signal) };
    const demux = new Demuxer((type, payload) => splitters[STREAM_NAMES[type]].push(payload));
    let q = `follow=1&stdout=1&stderr=1&timestamps=1&tail=${prefs.tail}`;
    if (since) q += `&since=${since}`;
    const reader = await streamBytes(`/containers/${encodeURIComponent(id)}/logs?${q}`, { signal });
    streamState = "open";
    drawStatus();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (tty) splitters.stdout.push(value);
        else demux.push(value);
      }
    } finally {
      reader.cancel().catch(() => {});
      splitters.stdout.end();
      splitters.stderr.end();
    }
  }

  // The daemon's time of the last line, in the form `since` takes (seconds.nanoseconds).
  function sinceParam() {
    if (!lastKey) return "";
    return String(Math.floor(Date.parse(lastKey.slice(0, 19) + "Z") / 1000)) + "." + lastKey.slice(20);
  }

  async function restart(clear) {
    abort?.abort();
    restartWatch?.();
    restartWatch = null;
    const ctl = new AbortController();
    abort = ctl;
    if (clear) {
      lines = [];
      incoming = [];
      lastKey = "";
      styles.stdout = plainStyle();
      styles.stderr = plainStyle();
      list.replaceChildren();
      following = true;
    }
    resumeAfter = clear ? "" : lastKey;
    streamState = "connecting";
    streamError = "";
    drawStatus();
    try {
      await run(ctl.signal, clear ? "" : sinceParam());
      if (ctl.signal.aborted || destroyed) return;
      streamState = "ended";
      drawStatus();
      watchForStart();
    } catch (e) {
      if (ctl.signal.aborted || destroyed || isAbort(e)) return;
      streamState = "ended";
      streamError = e instanceof ApiError || e?.message ? `the logs cannot be read: ${e.message}` : "the logs cannot be read";
      drawStatus();
      watchForStart();
    }
  }

  // After the stream ends, the container's next start (from the shared event stream) resumes it.
  function watchForStart() {
    restartWatch?.();
    restartWatch = subscribeEvents((ev) => {
      // After a lost connection the stream may have ended with the container still running.
      const back = ev.Type === "reconnect";
      if (!back && (ev.Type !== "container" || (ev.Actor?.ID || ev.id) !== (container?.Id || id))) return;
      const action = (ev.Action || ev.status || "").split(":")[0];
      if (!back && action !== "start" && action !== "restart") return;
      restartWatch?.();
      restartWatch = null;
      restart(false);
    });
  }

  function download() {
    const out = [];
    for (const line of lines) {
      if (!shown(line)) continue;
      const t = prefs.timestamps && Number.isFinite(line.ms) ? formatTime(line.ms, prefs.zone) + " " : "";
      out.push(t + line.text);
    }
    const blob = new Blob([out.join("\n") + (out.length ? "\n" : "")], { type: "text/plain;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    const stamp = formatTime(Date.now(), prefs.zone).replace(/[:.]/g, "-");
    const a = h("a", { href: url, download: `${name}-${stamp}.log` });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }

  drawStatus();
  restart(true);

  return {
    destroy() {
      destroyed = true;
      abort?.abort();
      restartWatch?.();
      clearTimeout(searchTimer);
      scroller.removeEventListener("scroll", onScroll);
      scroller.removeEventListener("wheel", onWheel);
      scroller.removeEventListener("keydown", onKey);
      lines = [];
      incoming = [];
      el.replaceChildren();
    },
  };
}
