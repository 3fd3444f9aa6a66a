// Structural sharing of polled documents: the new answer with every part that
// equals the held one replaced by the held part itself. A poll that brings
// nothing new thus keeps the held value as it is (the store changes
// nothing), and one that changes a service keeps the other services' objects,
// so only what shows the changed one draws again.
//
// Plain JSON values only (what the control API sends): objects, arrays,
// strings, numbers, booleans and null. Equality is by value, member order
// included (two objects with the same members in another order differ, as
// their JSON texts do).

export function shareUnchanged<T>(held: unknown, next: T): T {
  if (Object.is(held, next)) return next;
  if (Array.isArray(next)) {
    if (!Array.isArray(held)) return next;
    let same = held.length === next.length;
    const out = next.map((item, i) => {
      const shared = i < held.length ? shareUnchanged(held[i], item) : item;
      if (shared !== held[i]) same = false;
      return shared;
    });
    return (same ? held : out) as T;
  }
  if (isPlainObject(next)) {
    if (!isPlainObject(held)) return next;
    const heldKeys = Object.keys(held);
    const nextKeys = Object.keys(next);
    let same = heldKeys.length === nextKeys.length;
    const out: Record<string, unknown> = {};
    nextKeys.forEach((key, i) => {
      const shared = Object.hasOwn(held, key) ? shareUnchanged(held[key], next[key]) : next[key];
      if (same && (heldKeys[i] !== key || shared !== held[key])) same = false;
      out[key] = shared;
    });
    return (same ? held : out) as T;
  }
  return next;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
