// Every call the UI makes to the server: the settings, the Docker API under /dockerapi and the
// streams it answers with. Unsafe calls carry the masked token of the latest answer.

const UNSAFE = new Set(["POST", "PUT", "PATCH", "DELETE"]);

let token = "";
let connected = true;
const connectionListeners = new Set();

/** The settings document; null until loadSettings() has run. */
export let settings = null;

/** An answer outside 2xx: `message` is the daemon's own words when it gave any. */
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

let downReason = "";

// `reason` says what is away: "server" (Kestrane itself) or "daemon" (behind the relay).
function setConnected(up, reason = "") {
  if (up === connected && (up || reason === downReason || !reason)) return;
  connected = up;
  downReason = up ? "" : reason || downReason;
  for (const cb of connectionListeners) {
    try {
      cb(up, downReason);
    } catch (e) {
      console.error(e);
    }
  }
}

/**
 * Calls cb(true|false, reason) whenever the server or the daemon becomes reachable or
 * unreachable; reason is "server" or "daemon" while unreachable.
 */
export function onConnectionChange(cb) {
  connectionListeners.add(cb);
  return () => connectionListeners.delete(cb);
}

/** Whether the last call reached the daemon. */
export function isConnected() {
  return connected;
}

/** Tells the listeners what a stream learnt about reachability (the events stream ending, say). */
export function reportConnection(up) {
  setConnected(up);
}

async function errorFrom(resp) {
  let text = "";
  try {
    text = await resp.text();
  } catch {
    // the body broke off: the status alone has to do
  }
  let message = "";
  try {
    const j = JSON.parse(text);
    if (j && typeof j.message === "string") message = j.message;
  } catch {
    message = text.trim();
  }
  if (!message) message = `${resp.status} ${resp.statusText || statusText(resp.status)}`.trim();
  return new ApiError(resp.status, message);
}

function statusText(status) {
  return { 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 409: "Conflict", 500: "Internal Server Error" }[status] || "";
}

/**
 * One call to the server. A plain-object body goes as JSON. With `raw` the fetch Response
 * comes back unread (for streams); otherwise the parsed JSON, the text, or null when empty.
 */
export async function request(method, path, { body, headers = {}, signal, raw = false } = {}) {
  const h = { ...headers };
  const init = { method, headers: h, credentials: "same-origin", signal };
  if (UNSAFE.has(method)) h["X-CSRF-Token"] = token;
  if (body !== undefined && body !== null) {
    const plain = typeof body === "object" && !(body instanceof Blob) && !(body instanceof ArrayBuffer) &&
      !(body instanceof FormData) && !(body instanceof URLSearchParams) && !ArrayBuffer.isView(body);
    if (plain) {
      h["Content-Type"] ??= "application/json";
      init.body = JSON.stringify(body);
    } else {
      init.body = body;
    }
  }
  let resp;
  try {
    resp = await fetch(path, init);
  } catch (e) {
    if (e.name !== "AbortError") setConnected(false, "server");
    throw e.name === "AbortError" ? e : new ApiError(0, "Kestrane cannot be reached");
  }
  const t = resp.headers.get("X-CSRF-Token");
  if (t) token = t;
  // The relay answers 500 with an empty body when the daemon cannot be reached.
  const daemonDown = resp.status === 500 && resp.headers.get("Content-Length") === "0" && path.startsWith("/dockerapi/");
  setConnected(!daemonDown, daemonDown ? "daemon" : "");
  if (!resp.ok) {
    const err = await errorFrom(resp);
    if (daemonDown) err.message = "the Docker daemon cannot be reached";
    throw err;
  }
  if (raw) return resp;
  const text = await resp.text();
  if (!text) return null;
  const type = resp.headers.get("Content-Type") || "";
  if (type.includes("json") || path === "/settings") {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

const api = (p) => "/dockerapi" + p;

/** The Docker API relative to /dockerapi, JSON in and out. */
export const docker = {
  get: (path, opts = {}) => request("GET", api(path), opts),
  post: (path, body, opts = {}) => request("POST", api(path), { ...opts, body }),
  del: (path, opts = {}) => request("DELETE", api(path), opts),
  put: (path, body, opts = {}) => request("PUT", api(path), { ...opts, body }),
};

/**
 * A GET under /dockerapi whose body is newline-delimited JSON, yielding each object as it
 * arrives. Ends when the stream ends; a line that is not JSON is skipped.
 */
export async function* streamLines(path, { signal, method = "GET", body } = {}) {
  const resp = await request(method, api(path), { signal, raw: true, body });
  const reader = resp.body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, nl).trim();
        buf = buf.slice(nl + 1);
        if (!line) continue;
        let obj;
        try {
          obj = JSON.parse(line);
        } catch {
          continue;
        }
        yield obj;
      }
    }
    const rest = (buf + decoder.decode()).trim();
    if (rest) {
      try {
        yield JSON.parse(rest);
      } catch {
        // a torn last line is dropped
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

/** The raw body of a GET under /dockerapi (the logs' multiplexed stream), as a reader. */
export async function streamBytes(path, { signal } = {}) {
  const resp = await request("GET", api(path), { signal, raw: true });
  return resp.body.getReader();
}

/** The WebSocket URL for a server path, following the page's scheme. */
export function wsURL(path) {
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + path;
}

/** Reads /settings once; later calls return the same document. */
export async function loadSettings() {
  if (settings) return settings;
  const s = await request("GET", "/settings");
  settings = {
    swarm: !!(s && s.swarm),
    hiddenLabels: (s && s.hiddenLabels) || [],
    registries: (s && s.registries) || [],
  };
  return settings;
}

/** Whether a container's labels carry any of the hidden NAME=VALUE pairs. */
export function isHidden(labels) {
  if (!settings || !labels) return false;
  return settings.hiddenLabels.some((p) => labels[p.name] === p.value);
}

// The daemon's event stream, shared by every view: one connection however many listen.
const eventListeners = new Set();
let eventsAbort = null;
let eventsRunning = false;

/**
 * Calls cb(event) for each daemon event, and cb({Type: "reconnect"}) after the stream came back
 * from a break (a view reloads then, since events were missed). Returns the unsubscribe.
 */
export function subscribeEvents(cb) {
  eventListeners.add(cb);
  if (!eventsRunning) runEvents();
  return () => {
    eventListeners.delete(cb);
  };
}

function emitEvent(ev) {
  for (const cb of [...eventListeners]) {
    try {
      cb(ev);
    } catch (e) {
      console.error(e);
    }
  }
}

async function runEvents() {
  eventsRunning = true;
  let broke = false;
  let delay = 500;
  while (eventListeners.size > 0) {
    eventsAbort = new AbortController();
    try {
      const since = Math.floor(Date.now() / 1000);
      const stream = streamLines(`/events?since=${since}`, { signal: eventsAbort.signal });
      let first = true;
      for await (const ev of stream) {
        if (first) first = false;
        delay = 500;
        emitEvent(ev);
      }
      // The daemon ended the stream (it went away, or restarted).
    } catch (e) {
      if (e.name === "AbortError") break;
    }
    broke = true;
    setConnected(false);
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 5000);
    // Back only once a plain call answers; the listeners then reload what they show.
    try {
      await request("GET", "/dockerapi/_ping");
      if (broke) {
        broke = false;
        emitEvent({ Type: "reconnect" });
      }
    } catch {
      // still away: try again after the delay
    }
  }
  eventsRunning = false;
}
