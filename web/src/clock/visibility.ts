// Whether the page is shown, and a way to hear when that changes. The web
// view reports a minimised or hidden window as a hidden document; timers of
// the page stop while it is hidden and catch up at once when it is shown.

export function pageHidden(doc: Document | undefined = globalThis.document): boolean {
  return doc?.visibilityState === "hidden";
}

// Calls `listener` with the new state after each change; returns the
// unsubscribe function.
export function onVisibilityChange(listener: (hidden: boolean) => void, doc: Document | undefined = globalThis.document): () => void {
  if (!doc) return () => {};
  const handler = () => listener(pageHidden(doc));
  doc.addEventListener("visibilitychange", handler);
  return () => doc.removeEventListener("visibilitychange", handler);
}

// A repeating timer that runs only while the page is shown: it stops when the
// page is hidden and, when the page is shown again, runs its work at once
// (the catch-up) and then every `intervalMs` again.
export function visibleInterval(work: () => void, intervalMs: number, doc: Document | undefined = globalThis.document): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const start = () => {
    if (timer === null) timer = setInterval(work, intervalMs);
  };
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const unsubscribe = onVisibilityChange((hidden) => {
    if (hidden) {
      stop();
    } else if (timer === null) {
      work();
      start();
    }
  }, doc);
  if (!pageHidden(doc)) start();
  return () => {
    unsubscribe();
    stop();
  };
}
