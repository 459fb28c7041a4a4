// The create-and-run form: image (with the configured registries offered), name, command,
// environment, labels, ports, network, restart policy and TTY; the request it will send shown on
// demand; a pull first when the image is not here yet.

import { ApiError, docker, loadSettings } from "./api.js";
import { errorBanner, h, loading, splitCommand } from "./dom.js";
import { progressView, pullImage, registryPicker } from "./images.js";

const enc = encodeURIComponent;

/** Rows of two (or three) inputs with add and remove, for env, labels and ports. */
function pairRows({ name, placeholders, extra }) {
  const box = h("div", { class: "pairs", dataset: { pairs: name } });
  const rows = h("div");
  const add = h("button", { type: "button", class: "small", onclick: () => addRow() }, `Add ${name}`);
  box.append(rows, add);
  function addRow(values = []) {
    const inputs = placeholders.map((p, i) => h("input", { type: "text", placeholder: p, "aria-label": `${name} ${p}`, value: values[i] || "", autocomplete: "off", spellcheck: false }));
    const sel = extra ? h("select", { "aria-label": `${name} ${extra.label}` }, extra.options.map((o) => h("option", { value: o }, o))) : null;
    const row = h("div", { class: "pair" }, inputs, sel,
      h("button", { type: "button", class: "small ghost", "aria-label": `Remove this ${name}`, title: "Remove", onclick: () => { row.remove(); box.dispatchEvent(new Event("input", { bubbles: true })); } }, "✕"));
    rows.append(row);
    inputs[0].focus();
    return row;
  }
  return {
    el: box,
    addRow,
    values: () => [...rows.children].map((r) => [...r.querySelectorAll("input, select")].map((i) => i.value.trim())).filter((v) => v.some((x) => x)),
  };
}

/** The create call's body from the form's values. Throws on input that cannot be sent. */
export function buildRequest(v) {
  const body = { Image: v.image, Labels: {}, Env: [], HostConfig: { RestartPolicy: { Name: v.restart || "no" } } };
  if (v.restart === "on-failure" && v.retries) body.HostConfig.RestartPolicy.MaximumRetryCount = Number(v.retries);
  if (v.command.trim()) body.Cmd = splitCommand(v.command);
  for (const [k, val] of v.env) {
    if (!k) throw new Error("An environment variable needs a name.");
    body.Env.push(`${k}=${val}`);
  }
  for (const [k, val] of v.labels) {
    if (!k) throw new Error("A label needs a name.");
    body.Labels[k] = val;
  }
  if (v.ports.length) {
    body.ExposedPorts = {};
    body.HostConfig.PortBindings = {};
    for (const [host, cont, proto] of v.ports) {
      if (!/^\d+$/.test(cont) || Number(cont) < 1 || Number(cont) > 65535) throw new Error(`Container port "${cont}" is not a port number.`);
      const hostPart = host.includes(":") ? host.slice(host.lastIndexOf(":") + 1) : host;
      const ip = host.includes(":") ? host.slice(0, host.lastIndexOf(":")).replace(/^\[|\]$/g, "") : "";
      if (hostPart && (!/^\d+$/.test(hostPart) || Number(hostPart) > 65535)) throw new Error(`Host port "${host}" is not a port number.`);
      const key = `${cont}/${proto || "tcp"}`;
      body.ExposedPorts[key] = {};
      (body.HostConfig.PortBindings[key] ??= []).push({ HostIp: ip, HostPort: hostPart });
    }
  }
  if (v.network) body.HostConfig.NetworkMode = v.network;
  if (v.tty) {
    body.Tty = true;
    body.OpenStdin = true;
    body.AttachStdin = true;
  }
  if (!body.Env.length) delete body.Env;
  if (!Object.keys(body.Labels).length) delete body.Labels;
  return body;
}

export function view(el) {
  let destroyed = false;
  const abort = new AbortController();
  el.append(h("div", { class: "crumbs" }, h("a", { href: "#/containers" }, "Containers"), " / "),
    h("header", { class: "page-head" }, h("h1", {}, "Create and run a container")));
  const holder = h("div", {}, loading());
  el.append(holder);

  Promise.all([
    loadSettings().catch(() => ({ registries: [] })),
    docker.get("/images/json").catch(() => []),
    docker.get("/networks").catch(() => []),
  ]).then(([settings, images, networks]) => {
    if (!destroyed) draw(settings, images, networks);
  });

  function draw(settings, images, networks) {
    const query = new URLSearchParams(location.hash.split("?")[1] || "");
    const picker = registryPicker(settings);
    const tags = [...new Set(images.flatMap((i) => i.RepoTags || []).filter((t) => t !== "<none>:<none>"))].sort();
    const datalist = h("datalist", { id: "image-list" }, tags.map((t) => h("option", { value: t })));
    const f = {
      image: h("input", { type: "text", name: "image", id: "f-image", required: true, placeholder: "e.g. nginx:latest", value: query.get("image") || "", autocomplete: "off", spellcheck: false }),
      name: h("input", { type: "text", name: "name", id: "f-name", placeholder: "optional, e.g. web-1", autocomplete: "off", spellcheck: false }),
      command: h("input", { type: "text", name: "command", id: "f-command", placeholder: "the image's default when empty", autocomplete: "off", spellcheck: false }),
      network: h("select", { name: "network", id: "f-network" }),
      restart: h("select", { name: "restart", id: "f-restart" }, ["no", "always", "unless-stopped", "on-failure"].map((p) => h("option", { value: p }, p))),
      retries: h("input", { type: "number", min: "0", name: "retries", "aria-label": "Maximum retries", placeholder: "max retries", hidden: true, style: { width: "120px" } }),
      tty: h("input", { type: "checkbox", name: "tty", id: "f-tty" }),
    };
    f.image.setAttribute("list", "image-list");
    const netNames = networks.map((n) => n.Name).sort();
    for (const n of netNames) f.network.append(h("option", { value: n }, n));
    // The daemon's default is the bridge; where there is none, no network rather than an error.
    f.network.value = netNames.includes("bridge") ? "bridge" : netNames.includes("none") ? "none" : netNames[0] || "";
    const env = pairRows({ name: "variable", placeholders: ["NAME", "value"] });
    const labels = pairRows({ name: "label", placeholders: ["name", "value"] });
    const ports = pairRows({ name: "port", placeholders: ["host port (or ip:port)", "container port"], extra: { label: "protocol", options: ["tcp", "udp"] } });
    f.restart.addEventListener("change", () => { f.retries.hidden = f.restart.value !== "on-failure"; });

    const values = () => ({
      image: picker.reference(f.image.value), name: f.name.value.trim(), command: f.command.value, network: f.network.value,
      restart: f.restart.value, retries: f.retries.value, tty: f.tty.checked, env: env.values(), labels: labels.values(), ports: ports.values(),
    });
    const preview = h("pre", { class: "request", id: "request-preview" });
    const previewBox = h("details", { class: "request-box" }, h("summary", {}, "Show the request"), preview);
    const showPreview = () => {
      if (!previewBox.open) return;
      const v = values();
      try {
        preview.textContent = `POST /containers/create${v.name ? `?name=${enc(v.name)}` : ""}\n\n${JSON.stringify(buildRequest(v), null, 2)}`;
      } catch (err) {
        preview.textContent = err.message;
      }
    };
    previewBox.addEventListener("toggle", showPreview);

    const status = h("div", { class: "form-status" });
    const prog = progressView();
    const submit = h("button", { type: "submit", class: "primary" }, "Create and run");
    const form = h("form", { class: "grid", oninput: showPreview, onchange: showPreview, onsubmit: (e) => { e.preventDefault(); go(); } },
      h("label", { for: "f-image" }, "Image"), h("div", { class: "field" }, h("div", { class: "inline" }, picker.el, f.image), datalist,
        h("span", { class: "hint" }, "Pulled first when it is not here yet.")),
      h("label", { for: "f-name" }, "Name"), h("div", { class: "field" }, f.name),
      h("label", { for: "f-command" }, "Command"), h("div", { class: "field" }, f.command, h("span", { class: "hint" }, "Words split as a shell would; quotes group.")),
      h("label", {}, "Environment"), h("div", { class: "field" }, env.el),
      h("label", {}, "Labels"), h("div", { class: "field" }, labels.el),
      h("label", {}, "Ports"), h("div", { class: "field" }, ports.el),
      h("label", { for: "f-network" }, "Network"), h("div", { class: "field" }, f.network),
      h("label", { for: "f-restart" }, "Restart policy"), h("div", { class: "field" }, h("div", { class: "inline" }, f.restart, f.retries)),
      h("label", { for: "f-tty" }, "Terminal"), h("div", { class: "field" }, h("label", { class: "check", for: "f-tty" }, f.tty, "Allocate a TTY and keep stdin open")),
      h("div", { class: "form-actions" }, submit, h("a", { class: "button", href: "#/containers" }, "Cancel")),
      h("div", { class: "form-actions", style: { flexDirection: "column", alignItems: "stretch" } }, status, prog.el, previewBox));
    holder.replaceChildren(form);
    (f.image.value ? f.name : f.image).focus();

    async function go() {
      let v;
      let body;
      try {
        v = values();
        if (!v.image) throw new Error("Name an image.");
        body = buildRequest(v);
      } catch (err) {
        status.replaceChildren(errorBanner(err.message));
        return;
      }
      submit.disabled = true;
      const step = (text) => status.replaceChildren(h("span", { class: "busy", role: "status" }, h("span", { class: "spinner" }), text));
      try {
        try {
          await docker.get(`/images/${enc(v.image)}/json`, { signal: abort.signal });
        } catch (err) {
          if (!(err instanceof ApiError) || err.status !== 404) throw err;
          step(`Pulling ${v.image}…`);
          prog.clear();
          await pullImage(v.image, (m) => prog.add(m), { signal: abort.signal });
        }
        step("Creating…");
        const created = await docker.post(`/containers/create${v.name ? `?name=${enc(v.name)}` : ""}`, body, { signal: abort.signal });
        step("Starting…");
        try {
          await docker.post(`/containers/${enc(created.Id)}/start`, undefined, { signal: abort.signal });
        } catch (err) {
          status.replaceChildren(errorBanner(`Created, but it did not start: ${err.message}`),
            h("a", { href: `#/containers/${enc(created.Id)}` }, "Open the container"));
          return;
        }
        location.hash = `#/containers/${enc(created.Id)}`;
      } catch (err) {
        if (err.name === "AbortError" || destroyed) return;
        status.replaceChildren(errorBanner(err.message));
      } finally {
        submit.disabled = false;
      }
    }
  }

  return {
    destroy() {
      destroyed = true;
      abort.abort();
    },
  };
}
