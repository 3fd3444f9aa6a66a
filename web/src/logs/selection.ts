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
