// Terminal colour codes of a log message turned into coloured text segments.
// Foreground and background colours (16-colour, 256-colour and 24-bit forms)
// are kept; every other attribute and escape sequence is dropped. A carriage
// return moves back to the start of the line so that later text overwrites it;
// a backspace deletes the character before it.

export interface AnsiSegment {
  text: string;
  fg?: string;
  bg?: string;
}

const BASE = [
  "#1e1e1e", "#cd3131", "#0dbc79", "#e5e510", "#2472c8", "#bc3fbc", "#11a8cd", "#e5e5e5",
  "#666666", "#f14c4c", "#23d18b", "#f5f543", "#3b8eea", "#d670d6", "#29b8db", "#ffffff",
];

const hex = (n: number) => n.toString(16).padStart(2, "0");
const rgb = (r: number, g: number, b: number) => `#${hex(r)}${hex(g)}${hex(b)}`;

export function color256(n: number): string | undefined {
  if (!Number.isInteger(n) || n < 0 || n > 255) return undefined;
  if (n < 16) return BASE[n];
  if (n < 232) {
    const i = n - 16;
    const level = (v: number) => (v === 0 ? 0 : 55 + v * 40);
    return rgb(level(Math.floor(i / 36)), level(Math.floor(i / 6) % 6), level(i % 6));
  }
  const g = 8 + (n - 232) * 10;
  return rgb(g, g, g);
}

interface Style {
  fg?: string;
  bg?: string;
}

// Applies one SGR parameter list to the style.
function applySgr(params: number[], style: Style): Style {
  const s = { ...style };
  if (params.length === 0) return {};
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    if (p === 0) {
      delete s.fg;
      delete s.bg;
    } else if (p >= 30 && p <= 37) s.fg = BASE[p - 30];
    else if (p >= 90 && p <= 97) s.fg = BASE[p - 90 + 8];
    else if (p >= 40 && p <= 47) s.bg = BASE[p - 40];
    else if (p >= 100 && p <= 107) s.bg = BASE[p - 100 + 8];
    else if (p === 39) delete s.fg;
    else if (p === 49) delete s.bg;
    else if (p === 38 || p === 48) {
      const key = p === 38 ? "fg" : "bg";
      let value: string | undefined;
      if (params[i + 1] === 5) {
        value = color256(params[i + 2]);
        i += 2;
      } else if (params[i + 1] === 2) {
        const [r, g, b] = params.slice(i + 2, i + 5);
        if ([r, g, b].every((c) => Number.isInteger(c) && c >= 0 && c <= 255)) value = rgb(r, g, b);
        i += 4;
      }
      if (value !== undefined) s[key] = value;
    }
    // Bold, underline, blink and the like are dropped.
  }
  return s;
}

interface Cell extends Style {
  ch: string;
}

export function renderAnsi(text: string): AnsiSegment[] {
  const cells: Cell[] = [];
  let cursor = 0;
  let style: Style = {};
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\x1b") {
      const next = text[i + 1];
      if (next === "[") {
        // CSI: parameter and intermediate bytes, then one final byte.
        let j = i + 2;
        while (j < text.length && /[0-?]/.test(text[j])) j++;
        const paramText = text.slice(i + 2, j);
        while (j < text.length && /[ -/]/.test(text[j])) j++;
        const final = text[j];
        if (final === "m" && /^[0-9;]*$/.test(paramText)) {
          const params = paramText === "" ? [] : paramText.split(";").map((p) => (p === "" ? 0 : Number(p)));
          style = applySgr(params, style);
        }
        i = j + 1;
      } else if (next === "]") {
        // OSC: up to BEL or ESC \.
        let j = i + 2;
        while (j < text.length && text[j] !== "\x07" && !(text[j] === "\x1b" && text[j + 1] === "\\")) j++;
        i = text[j] === "\x07" ? j + 1 : j + 2;
      } else {
        // Other escapes: intermediate bytes, then one final byte.
        let j = i + 1;
        while (j < text.length && /[ -/]/.test(text[j])) j++;
        i = j + 1;
      }
      continue;
    }
    if (c === "\r") {
      cursor = 0;
    } else if (c === "\b") {
      if (cursor > 0) {
        cells.splice(cursor - 1, 1);
        cursor--;
      }
    } else {
      const cell: Cell = { ch: c, ...style };
      if (cursor < cells.length) cells[cursor] = cell;
      else cells.push(cell);
      cursor++;
    }
    i++;
  }

  const segments: AnsiSegment[] = [];
  for (const cell of cells) {
    const last = segments[segments.length - 1];
    if (last && last.fg === cell.fg && last.bg === cell.bg) {
      last.text += cell.ch;
    } else {
      const segment: AnsiSegment = { text: cell.ch };
      if (cell.fg !== undefined) segment.fg = cell.fg;
      if (cell.bg !== undefined) segment.bg = cell.bg;
      segments.push(segment);
    }
  }
  return segments;
}
