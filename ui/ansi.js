// ANSI escape sequences in log text: colours and text attributes (SGR) become styled
// segments, every other control sequence is dropped. Segments are plain text, drawn with
// textContent only, so log lines never reach the page as markup.

const ESC = "\x1b";

/** The attributes in force at the start of a stream. */
export function plainStyle() {
  return { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false, inverse: false, strike: false };
}

function sameStyle(a, b) {
  return a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.dim === b.dim && a.italic === b.italic &&
    a.underline === b.underline && a.inverse === b.inverse && a.strike === b.strike;
}

// xterm's 256-colour palette beyond the first 16: a 6×6×6 cube, then 24 greys.
function color256(n) {
  if (n < 16) return n;
  if (n < 232) {
    const v = [0, 95, 135, 175, 215, 255];
    const i = n - 16;
    return `rgb(${v[Math.floor(i / 36)]},${v[Math.floor(i / 6) % 6]},${v[i % 6]})`;
  }
  const g = 8 + (n - 232) * 10;
  return `rgb(${g},${g},${g})`;
}

const byte = (x) => Math.max(0, Math.min(255, x | 0));

// Applies one SGR parameter list to the style; returns the new style.
function applySgr(style, params) {
  const s = { ...style };
  const p = params.length ? params : [0];
  for (let i = 0; i < p.length; i++) {
    const c = p[i];
    if (c === 0) Object.assign(s, plainStyle());
    else if (c === 1) s.bold = true;
    else if (c === 2) s.dim = true;
    else if (c === 3) s.italic = true;
    else if (c === 4) s.underline = true;
    else if (c === 7) s.inverse = true;
    else if (c === 9) s.strike = true;
    else if (c === 21 || c === 22) s.bold = s.dim = false;
    else if (c === 23) s.italic = false;
    else if (c === 24) s.underline = false;
    else if (c === 27) s.inverse = false;
    else if (c === 29) s.strike = false;
    else if (c >= 30 && c <= 37) s.fg = c - 30;
    else if (c >= 90 && c <= 97) s.fg = c - 90 + 8;
    else if (c === 39) s.fg = null;
    else if (c >= 40 && c <= 47) s.bg = c - 40;
    else if (c >= 100 && c <= 107) s.bg = c - 100 + 8;
    else if (c === 49) s.bg = null;
    else if (c === 38 || c === 48) {
      let v = null;
      if (p[i + 1] === 5 && i + 2 < p.length) {
        v = color256(byte(p[i + 2]));
        i += 2;
      } else if (p[i + 1] === 2 && i + 4 < p.length) {
        v = `rgb(${byte(p[i + 2])},${byte(p[i + 3])},${byte(p[i + 4])})`;
        i += 4;
      } else {
        break; // malformed: the rest of the list cannot be read reliably
      }
      if (c === 38) s.fg = v;
      else s.bg = v;
    }
  }
  return s;
}

/**
 * Splits one line into segments [{text, style}] starting from `style` (the state left by the
 * line before). Returns {segments, style, text}: the state at the line's end and the visible
 * text. Sequences other than SGR (cursor moves, erases, titles) are removed.
 */
export function parseAnsi(line, style = plainStyle()) {
  const segments = [];
  let text = "";
  let cur = style;
  let run = "";
  const flush = () => {
    if (!run) return;
    const last = segments[segments.length - 1];
    if (last && sameStyle(last.style, cur)) last.text += run;
    else segments.push({ text: run, style: cur });
    text += run;
    run = "";
  };
  let i = 0;
  while (i < line.length) {
    const esc = line.indexOf(ESC, i);
    if (esc < 0) {
      run += line.slice(i);
      break;
    }
    run += line.slice(i, esc);
    const kind = line[esc + 1];
    if (kind === "[") {
      // CSI: parameter bytes 0x30–0x3F, intermediates 0x20–0x2F, one final byte 0x40–0x7E.
      let j = esc + 2;
      while (j < line.length && line.charCodeAt(j) >= 0x20 && line.charCodeAt(j) <= 0x3f) j++;
      while (j < line.length && line.charCodeAt(j) >= 0x20 && line.charCodeAt(j) <= 0x2f) j++;
      if (j >= line.length) {
        i = line.length;
        break;
      }
      if (line[j] === "m") {
        const body = line.slice(esc + 2, j);
        if (/^[\d;:]*$/.test(body)) {
          flush();
          cur = applySgr(cur, body === "" ? [] : body.split(/[;:]/).map((x) => (x === "" ? 0 : parseInt(x, 10))));
        }
      }
      i = j + 1;
    } else if (kind === "]") {
      // OSC: ends at BEL or ST (ESC \).
      const bel = line.indexOf("\x07", esc + 2);
      const st = line.indexOf(ESC + "\\", esc + 2);
      const ends = [bel < 0 ? Infinity : bel + 1, st < 0 ? Infinity : st + 2];
      const end = Math.min(...ends);
      i = end === Infinity ? line.length : end;
    } else {
      // Other escapes: intermediates 0x20–0x2F (as in a charset selection, ESC ( B), then one final byte.
      let j = esc + 1;
      while (j < line.length && line.charCodeAt(j) >= 0x20 && line.charCodeAt(j) <= 0x2f) j++;
      i = j + 1;
    }
  }
  flush();
  // Other C0 controls (BEL, backspace, ...) have no place in a log line; tabs stay.
  for (const seg of segments) seg.text = seg.text.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "");
  return { segments: segments.filter((s) => s.text), style: cur, text: text.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "") };
}

/** The text of a line without its escape sequences. */
export function stripAnsi(line) {
  return parseAnsi(line).text;
}

/** Gives `el` (a span) the look of `style`: classes for the 16 colours, inline rgb for others. */
export function styleElement(el, style) {
  let fg = style.fg;
  let bg = style.bg;
  if (style.inverse) [fg, bg] = [bg ?? "default-bg", fg ?? "default-fg"];
  const cls = [];
  if (typeof fg === "number") cls.push(`ansi-fg-${style.bold && fg < 8 ? fg + 8 : fg}`);
  else if (fg === "default-fg") cls.push("ansi-fg-default");
  else if (fg === "default-bg") cls.push("ansi-fg-inverse");
  else if (fg) el.style.color = fg;
  if (typeof bg === "number") cls.push(`ansi-bg-${bg}`);
  else if (bg === "default-fg") cls.push("ansi-bg-inverse");
  else if (bg) el.style.backgroundColor = bg;
  if (style.bold) cls.push("ansi-bold");
  if (style.dim) cls.push("ansi-dim");
  if (style.italic) cls.push("ansi-italic");
  if (style.underline) cls.push("ansi-underline");
  if (style.strike) cls.push("ansi-strike");
  if (cls.length) el.className = cls.join(" ");
}

/** Whether a style is the plain one (a segment that needs no span of its own). */
export function isPlain(style) {
  return sameStyle(style, plainStyle());
}
