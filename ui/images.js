// The images: the list with remove and prune, pulling with the progress drawn as the daemon
// streams it, and an image's details with its history.

import { docker, loadSettings, streamLines } from "./api.js";
import {
  confirmAction, emptyState, errorBanner, errorState, exactTime, formatBytes, h, jsonView, kv, loading, shortId, timeCell, toast,
} from "./dom.js";
import { listPage, rowButton } from "./listpage.js";

const enc = encodeURIComponent;

/** Splits "reg:5000/name:tag" into the name and tag the pull call wants; digests stay whole. */
export function splitReference(ref) {
  ref = ref.trim();
  if (ref.includes("@")) return { fromImage: ref, tag: "" };
  const slash = ref.lastIndexOf("/");
  const colon = ref.lastIndexOf(":");
  if (colon > slash) return { fromImage: ref.slice(0, colon), tag: ref.slice(colon + 1) };
  return { fromImage: ref, tag: "latest" };
}

/**
 * Pulls `ref`, calling onProgress(msg) for each line of the daemon's stream. Throws an Error
 * with the daemon's words when the pull fails, which the stream reports inside itself.
 */
export async function pullImage(ref, onProgress, { signal } = {}) {
  const { fromImage, tag } = splitReference(ref);
  const q = `fromImage=${enc(fromImage)}${tag ? `&tag=${enc(tag)}` : ""}`;
  for await (const msg of streamLines(`/images/create?${q}`, { method: "POST", signal })) {
    if (msg.error || msg.errorDetail) throw new Error(msg.errorDetail?.message || msg.error);
    onProgress(msg);
  }
}

/** A box that draws pull progress: one line per layer, updated in place. */
export function progressView() {
  const el = h("div", { class: "progress-lines", role: "log", "aria-live": "polite" });
  const lines = new Map();
  return {
    el,
    add(msg) {
      const key = msg.id || `_${lines.size}`;
      let line = lines.get(key);
      if (!line) {
        line = { row: h("div"), id: h("span", { class: "lid" }), text: h("span"), bar: h("span", { class: "bar", hidden: true }, h("i")) };
        line.row.append(line.id, line.text, line.bar);
        lines.set(key, line);
        el.append(line.row);
      }
      line.id.textContent = msg.id || "";
      const d = msg.progressDetail || {};
      line.text.textContent = `${msg.status || ""}${d.total ? ` ${formatBytes(d.current)} / ${formatBytes(d.total)}` : ""}`;
      line.bar.hidden = !d.total;
      if (d.total) line.bar.firstChild.style.width = `${Math.min(100, (d.current / d.total) * 100)}%`;
      el.scrollTop = el.scrollHeight;
    },
    clear() {
      lines.clear();
      el.replaceChildren();
    },
  };
}

/** The registry choice and image field that every form asking for an image shares. */
export function registryPicker(settings) {
  const select = h("select", { "aria-label": "Registry" },
    h("option", { value: "" }, "Default registry"),
    (settings.registries || []).map((r) => h("option", { value: r.value }, `${r.name} (${r.value})`)));
  select.hidden = (settings.registries || []).length === 0;
  return {
    el: select,
    /** The full reference for a name typed by the person, with the chosen registry in front. */
    reference(name) {
      name = name.trim();
      const reg = select.value.replace(/\/+$/, "");
      if (!reg || name.startsWith(reg + "/")) return name;
      return `${reg}/${name}`;
    },
  };
}

function tagsOf(img) {
  const tags = (img.RepoTags || []).filter((t) => t !== "<none>:<none>");
  if (tags.length) return tags;
  const digests = (img.RepoDigests || []).filter((d) => !d.startsWith("<none>"));
  return digests.length ? [`${digests[0].split("@")[0]}:<none>`] : ["<none>"];
}

async function removeImage(img, page) {
  const tags = (img.RepoTags || []).filter((t) => t !== "<none>:<none>");
  const label = tags[0] || shortId(img.Id);
  const opts = await confirmAction(`Remove image ${label}?`, {
    detail: tags.length > 1 ? `It is also tagged ${tags.slice(1).join(", ")}; only ${label} is removed.` : "",
    options: [{ name: "force", label: "Force (also when a stopped container uses it)" }],
  });
  if (!opts) return false;
  // One tag of several is untagged; the image itself goes with its last tag.
  const ref = tags.length >= 1 ? tags[0] : img.Id;
  try {
    await docker.del(`/images/${enc(ref)}?force=${opts.force ? 1 : 0}`);
    toast(`Removed ${label}`);
    return true;
  } catch (err) {
    page.showError(`Could not remove image ${label}: ${err.message}`);
    return false;
  }
}

export function list(el) {
  let page = null;
  const settingsP = loadSettings().catch(() => ({ registries: [] }));
  const pullBox = h("section", { class: "pull-box", hidden: true });
  const pullBtn = h("button", { type: "button", class: "primary", onclick: () => { pullBox.hidden = !pullBox.hidden; if (!pullBox.hidden) pullBox.querySelector("input").focus(); } }, "Pull");
  const pruneBtn = h("button", { type: "button", onclick: prune }, "Prune…");

  settingsP.then((settings) => {
    const picker = registryPicker(settings);
    const input = h("input", { type: "text", name: "image", placeholder: "image:tag, e.g. alpine:3.19", "aria-label": "Image to pull", required: true, autocomplete: "off" });
    const go = h("button", { type: "submit", class: "primary" }, "Pull");
    const prog = progressView();
    const msg = h("div");
    let abort = null;
    const form = h("form", { onsubmit: async (e) => {
      e.preventDefault();
      const ref = picker.reference(input.value);
      if (!ref) return;
      prog.clear();
      msg.replaceChildren(h("span", { class: "busy" }, h("span", { class: "spinner" }), `Pulling ${ref}…`));
      go.disabled = true;
      abort = new AbortController();
      try {
        await pullImage(ref, (m) => prog.add(m), { signal: abort.signal });
        msg.replaceChildren(h("div", { class: "banner info" }, `Pulled ${ref}`));
        page?.reload();
      } catch (err) {
        if (err.name !== "AbortError") msg.replaceChildren(errorBanner(`Could not pull ${ref}: ${err.message}`));
      } finally {
        go.disabled = false;
      }
    } }, picker.el, input, go);
    pullBox.append(form, msg, prog.el);
  });

  async function prune() {
    const opts = await confirmAction("Remove unused images?", {
      confirmText: "Prune",
      detail: "Dangling images (without a tag) are removed.",
      options: [{ name: "all", label: "Also remove every image no container uses" }],
    });
    if (!opts) return;
    try {
      const filters = opts.all ? `?filters=${enc(JSON.stringify({ dangling: ["false"] }))}` : "";
      const r = await docker.post(`/images/prune${filters}`);
      toast(`Removed ${(r?.ImagesDeleted || []).length} images, reclaimed ${formatBytes(r?.SpaceReclaimed || 0)}`);
      page.reload();
    } catch (err) {
      page.showError(`Could not prune images: ${err.message}`);
    }
  }

  page = listPage(el, {
    title: "Images",
    tools: [pruneBtn, pullBtn],
    above: [pullBox],
    eventTypes: ["image"],
    emptyText: "No images. Pull one to start.",
    load: () => docker.get("/images/json"),
    rowKey: (img) => img.Id,
    filterText: (img) => `${tagsOf(img).join(" ")} ${img.Id}`,
    initialSort: { key: "tags" },
    columns: [
      { key: "tags", label: "Repository:tag", sort: (img) => tagsOf(img)[0],
        cell: (img) => h("div", {}, tagsOf(img).map((t, i) => h("div", {}, i === 0 ? h("a", { href: `#/images/${enc(img.Id)}`, dataset: { open: "" } }, t) : h("span", { class: "sub" }, t)))) },
      { key: "id", label: "ID", class: "mono", sort: (img) => img.Id, cell: (img) => shortId(img.Id) },
      { key: "size", label: "Size", class: "num", sort: (img) => img.Size, cell: (img) => formatBytes(img.Size) },
      { key: "created", label: "Created", class: "nowrap hide-narrow", sort: (img) => img.Created, cell: (img) => timeCell(img.Created) },
      { key: "actions", label: "", class: "actions", cell: (img) => rowButton("Remove…", async () => { if (await removeImage(img, page)) page.reload(); }, { action: "remove" }) },
    ],
  });
  return { destroy: () => page.destroy() };
}

export function details(el, { id }) {
  let destroyed = false;
  const body = h("div", {}, loading());
  el.append(h("div", { class: "crumbs" }, h("a", { href: "#/images" }, "Images"), " / "), body);

  async function load() {
    try {
      const [img, history] = await Promise.all([docker.get(`/images/${enc(id)}/json`), docker.get(`/images/${enc(id)}/history`)]);
      if (destroyed) return;
      draw(img, history || []);
    } catch (err) {
      if (destroyed) return;
      body.replaceChildren(err.status === 404 ? emptyState(`No image ${id}.`, h("a", { href: "#/images" }, "Back to the images")) : errorState(err, load));
    }
  }

  function draw(img, history) {
    const cfg = img.Config || {};
    const name = (img.RepoTags || [])[0] || shortId(img.Id);
    document.title = `${name} · Kestrane`;
    const errors = h("div");
    const page = { showError: (m) => errors.append(errorBanner(m)) };
    const remove = h("button", { type: "button", class: "danger", onclick: async () => {
      if (await removeImage(img, page)) location.hash = "#/images";
    } }, "Remove…");
    const run = h("a", { class: "button primary", href: `#/create?image=${enc(name)}` }, "Run…");
    body.replaceChildren(
      h("header", { class: "page-head" }, h("h1", {}, name), h("div", { class: "tools" }, run, remove)),
      errors,
      h("div", { class: "cards" },
        h("section", { class: "card" }, h("h2", {}, "Image"), kv([
          ["ID", img.Id],
          ["Tags", (img.RepoTags || []).join(", ")],
          ["Digests", (img.RepoDigests || []).join(", ")],
          ["Created", exactTime(img.Created)],
          ["Size", formatBytes(img.Size)],
          ["Platform", `${img.Os || ""}/${img.Architecture || ""}${img.Variant ? `/${img.Variant}` : ""}`],
          ["Author", img.Author],
          ["Comment", img.Comment],
        ])),
        h("section", { class: "card" }, h("h2", {}, "Configuration"), kv([
          ["Command", (cfg.Cmd || []).join(" ")],
          ["Entrypoint", (cfg.Entrypoint || []).join(" ")],
          ["Working dir", cfg.WorkingDir],
          ["User", cfg.User],
          ["Exposed ports", Object.keys(cfg.ExposedPorts || {}).join(", ")],
          ["Volumes", Object.keys(cfg.Volumes || {}).join(", ")],
          ["Env", (cfg.Env || []).join("\n")],
          ["Labels", Object.entries(cfg.Labels || {}).map(([k, v]) => `${k}=${v}`).join("\n")],
        ]))),
      h("h3", {}, "History"),
      h("div", { class: "table-wrap" }, h("table", { class: "list history" },
        h("thead", {}, h("tr", {}, h("th", {}, "Created"), h("th", {}, "Created by"), h("th", { class: "num" }, "Size"), h("th", { class: "hide-narrow" }, "Comment"))),
        h("tbody", {}, history.map((l) => h("tr", {},
          h("td", { class: "nowrap" }, timeCell(l.Created)),
          h("td", { class: "mono" }, (l.CreatedBy || "").replace(/^\/bin\/sh -c #\(nop\)\s*/, "")),
          h("td", { class: "num" }, formatBytes(l.Size)),
          h("td", { class: "hide-narrow" }, l.Comment || "")))))),
      h("h3", {}, "Inspect"),
      jsonView(img));
    el.dataset.loaded = "";
  }

  load();
  return { destroy() { destroyed = true; } };
}
