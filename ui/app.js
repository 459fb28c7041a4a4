// Placeholder UI: lists the daemon's containers through the relay and starts or stops them.
// Every unsafe request carries the token from the latest X-CSRF-Token response header.
"use strict";

let csrfToken = "";
let settings = { swarm: false, hiddenLabels: null, registries: null };

async function call(method, path) {
  const headers = {};
  if (method !== "GET" && method !== "HEAD") headers["X-CSRF-Token"] = csrfToken;
  const resp = await fetch(path, { method, headers, credentials: "same-origin" });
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
  await refresh();
}

init();
