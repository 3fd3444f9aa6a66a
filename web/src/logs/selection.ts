// Line selection of the log view; positions count the shown lines from 1.
export interface ClickModifiers {
  shift?: boolean;
  toggle?: boolean; // Ctrl or Cmd
}

export function nextSelection(selected: ReadonlySet<number>, clicked: number, mods: ClickModifiers = {}): Set<number> {
  if (mods.shift && selected.size > 0) {
    const highest = Math.max(...selected);
    const next = new Set(selected);
    for (let p = Math.min(highest, clicked); p <= Math.max(highest, clicked); p++) next.add(p);
    return next;
  }
  if (mods.toggle) {
    const next = new Set(selected);
    if (next.has(clicked)) next.delete(clicked);
    else next.add(clicked);
    return next;
  }
  return new Set([clicked]);
}

// The raw texts of the selected positions that exist in the shown list, in
// ascending order.
export function selectedText(shown: { raw: string }[], selected: ReadonlySet<number>): string[] {
  return [...selected]
    .sort((a, b) => a - b)
    .filter((p) => p >= 1 && p <= shown.length)
    .map((p) => shown[p - 1].raw);
}

// The keyboard in the list of shown lines (a listbox of `count` lines): the
// active line is the one the keys act on (0 for none yet).
//   ArrowDown, ArrowUp: the active line moves by one (from none: the first,
//     or the last); Home, End: to the first, the last; PageDown, PageUp: by
//     `page` lines. With Shift the lines moved over are added to the
//     selection, the one left and the one reached included.
//   Space: selects the active line as a click does, with Shift and Ctrl
//     (or Cmd) as a click has them.
//   Ctrl (or Cmd) + A: selects every shown line.
// Any other key, or any key in an empty list, is not the list's: null.
export interface ListKey {
  key: string;
  shift?: boolean;
  toggle?: boolean;
}

export interface ListState {
  selected: Set<number>;
  active: number;
}

export function keySelection(selected: ReadonlySet<number>, active: number, press: ListKey, count: number, page = 10): ListState | null {
  if (count <= 0) return null;
  const from = Math.min(active, count);
  const moveTo = (to: number): ListState => {
    const target = Math.max(1, Math.min(count, to));
    if (!press.shift) return { selected: new Set(selected), active: target };
    const next = new Set(selected);
    const start = from === 0 ? target : from;
    for (let p = Math.min(start, target); p <= Math.max(start, target); p++) next.add(p);
    return { selected: next, active: target };
  };
  switch (press.key) {
    case "ArrowDown":
      return moveTo(from === 0 ? 1 : from + 1);
    case "ArrowUp":
      return moveTo(from === 0 ? count : from - 1);
    case "Home":
      return moveTo(1);
    case "End":
      return moveTo(count);
    case "PageDown":
      return moveTo(from + page);
    case "PageUp":
      return moveTo(from === 0 ? count : from - page);
    case " ":
      if (from === 0) return null;
      return { selected: nextSelection(selected, from, { shift: press.shift, toggle: press.toggle }), active: from };
    case "a":
    case "A":
      if (!press.toggle) return null;
      return { selected: new Set(Array.from({ length: count }, (_, i) => i + 1)), active: from };
    default:
      return null;
  }
}
