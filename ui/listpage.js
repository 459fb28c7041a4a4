// A list page as the images, volumes, networks and swarm pages draw it: a header with a count
// and a filter, a sortable table, the loading, empty and error states, and a reload whenever
// the daemon reports an event of the kinds the page shows.

import { subscribeEvents } from "./api.js";
import { dataTable, debounce, errorBanner, errorState, filterBox, h, loading } from "./dom.js";

/**
 * opts: {title, load: async () => rows, columns, rowKey, filterText, eventTypes, tools,
 * emptyText, initialSort, above}. Returns {reload(), showError(message), destroy()}.
 */
export function listPage(el, opts) {
  let destroyed = false;
  const count = h("span", { class: "count" });
  const table = dataTable({
    columns: opts.columns, rowKey: opts.rowKey, filterText: opts.filterText, countEl: count,
    emptyText: opts.emptyText, initialSort: opts.initialSort, onOpen: opts.onOpen,
  });
  const filter = filterBox(`Filter ${opts.title.toLowerCase()}`, (e) => table.setFilter(e.target.value));
  const errors = h("div", { class: "errors" });
  const status = h("div", {}, loading(`Loading ${opts.title.toLowerCase()}…`));
  table.el.hidden = true;
  el.append(
    h("header", { class: "page-head" }, h("h1", {}, opts.title, count), h("div", { class: "tools" }, filter, ...(opts.tools || []))),
    ...(opts.above || []), errors, status, table.el);

  let seq = 0;
  async function reload() {
    const mine = ++seq;
    try {
      const rows = await opts.load();
      if (destroyed || mine !== seq) return;
      status.replaceChildren();
      table.el.hidden = false;
      table.update(rows);
      el.dataset.loaded = "";
    } catch (err) {
      if (destroyed || mine !== seq) return;
      table.el.hidden = true;
      status.replaceChildren(errorState(err, () => {
        status.replaceChildren(loading());
        reload();
      }));
    }
  }

  const later = debounce(reload, 200);
  const types = new Set(opts.eventTypes || []);
  const unsubscribe = subscribeEvents((ev) => {
    if (ev.Type === "reconnect" || types.has(ev.Type)) later();
  });
  reload();

  return {
    reload,
    showError(message) {
      errors.append(errorBanner(message));
    },
    destroy() {
      destroyed = true;
      unsubscribe();
    },
  };
}

/** A small button for a row. */
export function rowButton(label, onclick, { cls = "small", action } = {}) {
  return h("button", { type: "button", class: cls, dataset: action ? { action } : {}, onclick }, label);
}
