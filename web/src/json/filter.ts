// The search of the JSON tree: entries whose key or JSON text holds the term
// (case-insensitive) stay, kept objects and arrays are filtered again, and
// what has no entry left is dropped (unless its own key matched).
const ABSENT = Symbol("absent");

function filterValue(value: unknown, term: string): unknown {
  if (Array.isArray(value)) {
    const kept = value.flatMap((item) => {
      if (!JSON.stringify(item).toLowerCase().includes(term)) return [];
      const next = isContainer(item) ? filterValue(item, term) : item;
      return next === ABSENT ? [] : [next];
    });
    return kept.length === 0 ? ABSENT : kept;
  }
  if (isContainer(value)) {
    const kept: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
      const keyMatches = key.toLowerCase().includes(term);
      if (!keyMatches && !JSON.stringify(item).toLowerCase().includes(term)) continue;
      const next = isContainer(item) ? filterValue(item, term) : item;
      // A key that matches keeps its whole value when nothing inside it does,
      // so that searching for a member's name shows that member.
      if (next !== ABSENT) kept[key] = next;
      else if (keyMatches) kept[key] = item;
    }
    return Object.keys(kept).length === 0 ? ABSENT : kept;
  }
  return value;
}

function isContainer(value: unknown): boolean {
  return value !== null && typeof value === "object";
}

export function filterJson(data: unknown, searchTerm: string): unknown {
  if (searchTerm === "") return data;
  if (!isContainer(data)) return data;
  const result = filterValue(data, searchTerm.toLowerCase());
  return result === ABSENT ? {} : result;
}
