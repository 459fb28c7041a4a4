// The container's terminal tab: xterm.js joined through the exec WebSocket to a shell (or a
// command the person names) started with a TTY of the terminal's size, resized with its box.

import { ApiError, docker, wsURL } from "./api.js";
import { h, splitCommand } from "./dom.js";
import { ensureStyles, ensureVendorStyles } from "./viewkit.js";

/** Tried in this order when the person names no command. */
export const SHELLS = ["bash", "ash", "sh"];
const commandKey = (id) => `kestrane.terminal.command.${id}`;
const RESIZE_DELAY_MS = 100;

let library = null;

// xterm.js and its fit addon as ES modules from vendor/ (placed there by the set-up).
function loadLibrary() {
  library ??= Promise.all([import("./vendor/xterm.mjs"), import("./vendor/addon-fit.mjs")])
    .then(([x, f]) => ({ Terminal: x.Terminal, FitAddon: f.FitAddon }))
    .catch((e) => {
      library = null;
      throw new Error(`the terminal library is missing from ui/vendor (run scripts/ui-vendor.sh): ${e.message}`);
    });
  return library;
}

// The daemon's words when an exec's program does not exist in the image.
const notFound = (e) => e instanceof ApiError && /executable file not found|no such file or directory/i.test(e.message);

const theme = {
  background: "#11161d", foreground: "#d8dee9", cursor: "#d8dee9", selectionBackground: "#3b4a5e",
  black: "#1b2129", red: "#e06c75", green: "#98c379", yellow: "#e5c07b", blue: "#61afef", magenta: "#c678dd",
  cyan: "#56b6c2", white: "#d8dee9", brightBlack: "#5c6370", brightRed: "#ef8891", brightGreen: "#b5e08f",
  brightYellow: "#f0d197", brightBlue: "#8cc8ff", brightMagenta: "#dc9ff0", brightCyan: "#7fd4de", brightWhite: "#ffffff",
};

export function mount(el, { id, container }) {
  const stylesReady = Promise.all([ensureStyles(), ensureVendorStyles("xterm.css")]);
  let stored = "";
  try {
    stored = localStorage.getItem(commandKey(id)) || "";
  } catch {
    // storage off: nothing remembered
  }

  const command = h("input", { type: "text", class: "term-command", value: stored, placeholder: "default: " + SHELLS.join(", "),
    "aria-label": "Command to run", spellcheck: "false", autocomplete: "off" });
  const connectBtn = h("button", { type: "button", class: "btn small", text: "Connect" });
  const status = h("span", { class: "term-status", role: "status", text: "starting…" });
  const box = h("div", { class: "term-box" });
  const ctrlBtn = h("button", { type: "button", class: "term-key", text: "Ctrl", "aria-pressed": "false", title: "Hold Ctrl for the next key" });
  const keyDefs = [["Esc", "\x1b"], ["Tab", "\t"], ["ctrl"], ["←", "D"], ["↑", "A"], ["↓", "B"], ["→", "C"], ["|", "|"], ["~", "~"], ["/", "/"], ["-", "-"]];
  const keys = h("div", { class: "term-keys", role: "toolbar", "aria-label": "Terminal keys" },
    keyDefs.map(([label, seq]) => (label === "ctrl" ? ctrlBtn : h("button", { type: "button", class: "term-key", text: label, dataset: { seq } }))));
  const form = h("form", { class: "term-bar" },
    h("label", { class: "term-label", text: "Command" }, command), connectBtn, status);
  const root = h("div", { class: "terminal-view", dataset: { phase: "starting" } }, form, box, keys);
  el.replaceChildren(root);

  let term = null;
  let fit = null;
  let ws = null;
  let execId = "";
  let phase = "starting"; // starting, connecting, connected, ended
  let ctrl = false;
  let destroyed = false;
  let resizeTimer = 0;
  let observer = null;
  let fitFrame = 0;
  let attempt = 0; // the connection a callback belongs to
  let shell = ""; // the shell found, kept for reconnecting

  function setPhase(p, text, error = false) {
    phase = p;
    root.dataset.phase = p;
    status.textContent = text;
    status.classList.toggle("error", error);
    connectBtn.textContent = p === "connected" || p === "ended" ? "Reconnect" : "Connect";
    connectBtn.disabled = p === "connecting" || p === "starting";
  }

  function note(text) {
    term?.write(`\r\n\x1b[2m${text}\x1b[0m\r\n`);
  }

  function send(data) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    ws.send(data);
  }

  // Ctrl held through the on-screen key: the next character becomes its control code.
  function typed(data) {
    if (phase === "ended") {
      if (data === "\r") connect();
      return;
    }
    if (ctrl && data.length === 1) {
      const c = data.toUpperCase().charCodeAt(0);
      if (c >= 64 && c <= 95) data = String.fromCharCode(c - 64);
      else if (c === 63) data = "\x7f";
      setCtrl(false);
    }
    send(data);
  }

  function setCtrl(on) {
    ctrl = on;
    ctrlBtn.setAttribute("aria-pressed", String(on));
    ctrlBtn.classList.toggle("on", on);
  }

  function refit() {
    cancelAnimationFrame(fitFrame);
    fitFrame = requestAnimationFrame(() => {
      if (!fit || destroyed || !box.clientWidth || !box.clientHeight) return;
      try {
        fit.fit();
      } catch {
        // not laid out yet; the next resize fits it
      }
    });
  }

  // Tells the exec the terminal's size; at the start the process may not run yet, so a refusal is retried.
  async function resizeExec(tries = 1) {
    const mine = attempt;
    for (let i = 0; i < tries; i++) {
      if (!execId || phase !== "connected" || mine !== attempt || destroyed) return;
      try {
        await docker.post(`/exec/${encodeURIComponent(execId)}/resize?h=${term.rows}&w=${term.cols}`);
        root.dataset.size = `${term.rows}x${term.cols}`;
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 50 * (i + 1)));
      }
    }
  }

  async function execCreate(cmd) {
    const r = await docker.post(`/containers/${encodeURIComponent(id)}/exec`, {
      AttachStdin: true, AttachStdout: true, AttachStderr: true, Tty: true, Cmd: cmd,
      Env: ["TERM=xterm-256color"], ConsoleSize: [term.rows, term.cols],
    });
    return r.Id;
  }

  // The first of SHELLS the image has, found by starting each detached with nothing to do.
  async function findShell() {
    for (const sh of SHELLS) {
      const probe = await docker.post(`/containers/${encodeURIComponent(id)}/exec`, { Cmd: [sh, "-c", "exit 0"], AttachStdout: false, AttachStderr: false });
      try {
        await docker.post(`/exec/${encodeURIComponent(probe.Id)}/start`, { Detach: true, Tty: false });
        return sh;
      } catch (e) {
        if (!notFound(e)) throw e;
      }
    }
    return "";
  }

  async function connect() {
    if (destroyed || phase === "connecting") return;
    const mine = ++attempt;
    if (ws) {
      ws.onclose = ws.onmessage = null;
      ws.close();
      ws = null;
    }
    execId = "";
    setCtrl(false);
    setPhase("connecting", "connecting…");
    const named = command.value.trim();
    try {
      if (named) localStorage.setItem(commandKey(id), named);
      else localStorage.removeItem(commandKey(id));
    } catch {
      // not remembered; it still runs
    }
    let cmd;
    try {
      if (named) {
        cmd = splitCommand(named);
      } else {
        const sh = shell || (shell = await findShell());
        if (mine !== attempt) return;
        if (!sh) {
          setPhase("ended", `This container has no shell: ${SHELLS.join(", ")} are all missing. Name a command to run.`, true);
          note("No shell found in this container (tried " + SHELLS.join(", ") + "). Name a command above, then press Enter.");
          command.focus();
          return;
        }
        cmd = [sh];
      }
      execId = await execCreate(cmd);
    } catch (e) {
      if (mine !== attempt || destroyed) return;
      setPhase("ended", `Cannot start ${named || "a shell"}: ${e.message}`, true);
      note(`${e.message} — press Enter to try again`);
      return;
    }
    if (mine !== attempt || destroyed) return;
    term.reset();
    const socket = new WebSocket(wsURL("/ws/exec?id=" + encodeURIComponent(execId)));
    socket.binaryType = "arraybuffer";
    ws = socket;
    const label = cmd.join(" ");
    socket.onopen = () => {
      if (mine !== attempt) return;
      setPhase("connected", `connected: ${label}`);
      resizeExec(10);
      term.focus();
    };
    socket.onmessage = (ev) => term.write(typeof ev.data === "string" ? ev.data : new Uint8Array(ev.data));
    socket.onclose = () => {
      if (mine !== attempt || destroyed) return;
      ws = null;
      ended(label);
    };
  }

  async function ended(label) {
    const id0 = execId;
    setPhase("ended", `ended: ${label} — press Enter to reconnect`);
    let code = null;
    try {
      const info = await docker.get(`/exec/${encodeURIComponent(id0)}/json`);
      if (info && !info.Running && typeof info.ExitCode === "number") code = info.ExitCode;
    } catch {
      // the exec is gone already: no exit code to tell
    }
    if (destroyed || phase !== "ended" || id0 !== execId) return;
    const how = code === null ? "ended" : `ended with exit code ${code}`;
    setPhase("ended", `${how}: ${label} — press Enter to reconnect`);
    root.dataset.exitCode = code === null ? "" : String(code);
    note(`[${how}; press Enter to reconnect]`);
  }

  // Ctrl+Shift+C copies the selection; Ctrl+Shift+V is left to the browser, whose paste the
  // terminal takes in (as from the context menu), instead of reaching the program as a key.
  function keyHandler(ev) {
    if (ev.type !== "keydown" || !ev.ctrlKey || !ev.shiftKey) return true;
    if (ev.code === "KeyV") return false;
    if (ev.code === "KeyC") {
      const sel = term.getSelection();
      if (sel) {
        ev.preventDefault();
        navigator.clipboard?.writeText(sel).catch(() => document.execCommand("copy"));
      }
      return false;
    }
    return true;
  }

  const onKeyButton = (ev) => {
    const b = ev.target.closest("button.term-key");
    if (!b) return;
    if (b === ctrlBtn) setCtrl(!ctrl);
    else {
      const seq = b.dataset.seq;
      // Arrows follow the program's cursor-key mode (full-screen programs switch it).
      if ("ABCD".includes(seq) && seq.length === 1) send((term.modes.applicationCursorKeysMode ? "\x1bO" : "\x1b[") + seq);
      else typed(seq);
    }
    term?.focus();
  };
  // The terminal keeps the focus (and a phone its keyboard) when a key button is pressed.
  const keepFocus = (ev) => {
    if (ev.target.closest("button.term-key")) ev.preventDefault();
  };
  keys.addEventListener("click", onKeyButton);
  keys.addEventListener("pointerdown", keepFocus);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    connect();
  });
  connectBtn.addEventListener("click", () => connect());

  (async () => {
    let lib;
    try {
      [lib] = await Promise.all([loadLibrary(), stylesReady]);
    } catch (e) {
      setPhase("ended", e.message, true);
      return;
    }
    if (destroyed) return;
    term = new lib.Terminal({
      cursorBlink: true, fontSize: 13, scrollback: 5000, theme, allowProposedApi: false,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", ui-monospace, Menlo, Consolas, monospace',
    });
    fit = new lib.FitAddon();
    term.loadAddon(fit);
    term.open(box);
    term.attachCustomKeyEventHandler(keyHandler);
    try {
      fit.fit();
    } catch {
      // an unlaid box: the observer below fits it once it has a size
    }
    term.onData(typed);
    term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    term.onResize(() => {
      root.dataset.cols = String(term.cols);
      root.dataset.rows = String(term.rows);
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => resizeExec(3), RESIZE_DELAY_MS);
    });
    root.dataset.cols = String(term.cols);
    root.dataset.rows = String(term.rows);
    observer = new ResizeObserver(refit);
    observer.observe(box);
    if (container && container.State && !container.State.Running) {
      setPhase("ended", "The container is not running: start it, then press Enter or Connect.");
      return;
    }
    connect();
  })();

  return {
    destroy() {
      destroyed = true;
      attempt++;
      clearTimeout(resizeTimer);
      cancelAnimationFrame(fitFrame);
      observer?.disconnect();
      keys.removeEventListener("click", onKeyButton);
      keys.removeEventListener("pointerdown", keepFocus);
      if (ws) {
        ws.onclose = ws.onmessage = ws.onopen = null;
        ws.close();
        ws = null;
      }
      term?.dispose();
      el.replaceChildren();
    },
  };
}
