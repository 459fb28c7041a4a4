// Placeholder UI: lists the daemon's containers through the relay and starts or stops them.
// Every unsafe request carries the token from the latest X-CSRF-Token response header.
// A running container also gets a minimal terminal: an exec instance joined over /ws/exec.
"use strict";

let csrfToken = "";
let settings = { swarm: false, hiddenLabels: null, registries: null };

// `body`, when given, is sent as JSON.
async function call(method, path, body) {
  const headers = {};
  if (method !== "GET" && method !== "HEAD") headers["X-CSRF-Token"] = csrfToken;
  const init = { method, headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const resp = await fetch(path, init);
  const token = resp.headers.get("X-CSRF-Token");
  if (token) csrfToken = token;
  const text = await resp.text();
  if (!resp.ok) {
    let message = text;
    try { message = JSON.parse(text).message || text; } catch (e) { /* not JSON: show as is */ }
    throw new Error(`${method} ${path}: ${resp.status} ${message}`.trim());
  }
  return text ? JSON.parse(text) : null;
}

function hidden(container) {
  const labels = container.Labels || {};
  return (settings.hiddenLabels || []).some((p) => labels[p.name] === p.value);
}

function showStatus(text, isError) {
  const el = document.getElementById("status");
  el.textContent = text;
  el.className = isError ? "error" : "";
  el.hidden = !text;
}

function row(container) {
  const tr = document.createElement("tr");
  const name = (container.Names && container.Names[0] || container.Id.slice(0, 12)).replace(/^\//, "");
  for (const [text, cls] of [[name], [container.Image], [container.State, "state-" + container.State], [container.Status]]) {
    const td = document.createElement("td");
    td.textContent = text || "";
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  const td = document.createElement("td");
  const button = document.createElement("button");
  const action = container.State === "running" ? "stop" : "start";
  button.type = "button";
  button.textContent = action;
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await call("POST", `/dockerapi/containers/${encodeURIComponent(container.Id)}/${action}`);
      await refresh();
    } catch (e) {
      showStatus(e.message, true);
      button.disabled = false;
    }
  });
  td.appendChild(button);
  if (container.State === "running") {
    const term = document.createElement("button");
    term.type = "button";
    term.textContent = "Terminal";
    term.className = "terminal-open";
    term.addEventListener("click", () => openTerminal(container.Id, name));
    td.appendChild(term);
  }
  tr.appendChild(td);
  return tr;
}

async function refresh() {
  try {
    const list = (await call("GET", "/dockerapi/containers/json?all=1")).filter((c) => !hidden(c));
    const body = document.querySelector("#containers tbody");
    body.replaceChildren(...list.map(row));
    document.getElementById("containers").hidden = list.length === 0;
    showStatus(list.length === 0 ? "No containers." : "", false);
  } catch (e) {
    showStatus(e.message, true);
  }
}

// The open terminal: its WebSocket and the escape-sequence tail held back from the last message.
let terminal = null;

// Terminal output as plain text: control sequences are dropped, a backspace removes the
// character before it. A sequence cut off at the end of a message waits for the next one.
function appendTerminal(text) {
  const pre = document.getElementById("terminal");
  text = terminal.pending + text;
  const cut = text.search(/\x1b(\[[0-?]*[ -\/]*|\][^\x07\x1b]*)?$/);
  terminal.pending = cut >= 0 ? text.slice(cut) : "";
  if (cut >= 0) text = text.slice(0, cut);
  text = text
    .replace(/\x1b\[[0-?]*[ -\/]*[@-~]/g, "")
    .replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)/g, "")
    .replace(/\x1b[@-Z\\-_]/g, "")
    .replace(/\r/g, "");
  let out = pre.textContent;
  for (const part of text.split(/(\x08)/)) {
    if (part === "\x08") out = out.slice(0, -1);
    else out += part.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "");
  }
  pre.textContent = out;
  pre.scrollTop = pre.scrollHeight;
}

function closeTerminal() {
  if (terminal) terminal.socket.close();
  terminal = null;
  document.getElementById("terminal-input").disabled = true;
  document.getElementById("terminal-panel").hidden = true;
}

async function openTerminal(id, name) {
  closeTerminal();
  const panel = document.getElementById("terminal-panel");
  const pre = document.getElementById("terminal");
  const input = document.getElementById("terminal-input");
  document.getElementById("terminal-title").textContent = `Terminal: ${name}`;
  pre.textContent = "";
  panel.hidden = false;
  let exec;
  try {
    exec = await call("POST", `/dockerapi/containers/${encodeURIComponent(id)}/exec`,
      { AttachStdin: true, AttachStdout: true, AttachStderr: true, Tty: true, Cmd: ["sh"] });
  } catch (e) {
    showStatus(e.message, true);
    return;
  }
  const socket = new WebSocket("ws://" + location.host + "/ws/exec?id=" + encodeURIComponent(exec.Id));
  socket.binaryType = "arraybuffer";
  const session = { socket, pending: "", decoder: new TextDecoder() };
  terminal = session;
  socket.addEventListener("open", () => {
    if (terminal !== session) return;
    input.disabled = false;
    input.focus();
  });
  socket.addEventListener("message", (ev) => {
    if (terminal !== session) return;
    appendTerminal(typeof ev.data === "string" ? ev.data : session.decoder.decode(ev.data, { stream: true }));
  });
  socket.addEventListener("close", () => {
    if (terminal !== session) return;
    input.disabled = true;
    appendTerminal("\n[terminal closed]\n");
  });
}

async function init() {
  try {
    settings = await call("GET", "/settings");
    const version = await call("GET", "/dockerapi/version");
    document.getElementById("daemon").textContent =
      `Docker ${version.Version} (API ${version.ApiVersion})${settings.swarm ? ", swarm on" : ""}`;
  } catch (e) {
    showStatus(e.message, true);
  }
  document.getElementById("refresh").addEventListener("click", refresh);
  document.getElementById("terminal-close").addEventListener("click", closeTerminal);
  document.getElementById("terminal-input").addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || !terminal || terminal.socket.readyState !== WebSocket.OPEN) return;
    ev.preventDefault();
    terminal.socket.send(ev.target.value + "\n");
    ev.target.value = "";
  });
  await refresh();
}

init();
