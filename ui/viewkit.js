// What the logs, terminal and stats views share beyond dom.js: their style sheets, linked
// once when a view first mounts, and telling a view's own aborts from failures.

import { formatBytes, h } from "./dom.js";

const loaded = new Map(); // href → promise of the sheet being applied

// Resolves once the sheet applies (or failed to load: the view then works unstyled).
function linkOnce(href) {
  if (loaded.has(href)) return loaded.get(href);
  for (const l of document.querySelectorAll('link[rel="stylesheet"]')) {
    if (l.href === href) {
      loaded.set(href, Promise.resolve());
      return loaded.get(href);
    }
  }
  const link = h("link", { rel: "stylesheet", href });
  const done = new Promise((resolve) => {
    link.addEventListener("load", resolve, { once: true });
    link.addEventListener("error", resolve, { once: true });
  });
  loaded.set(href, done);
  document.head.append(link);
  return done;
}

/** Links views.css, for a page that does not link it already; resolves once it applies. */
export function ensureStyles() {
  return linkOnce(new URL("./views.css", import.meta.url).href);
}

/** Links a style sheet of the third-party code in vendor/; resolves once it applies. */
export function ensureVendorStyles(file) {
  return linkOnce(new URL("./vendor/" + file, import.meta.url).href);
}

/** A rate in bytes per second. */
export function formatRate(n) {
  return formatBytes(n) + "/s";
}

/** Whether an error is the end of an aborted fetch or stream (the view going away). */
export function isAbort(e) {
  return !!e && e.name === "AbortError";
}
