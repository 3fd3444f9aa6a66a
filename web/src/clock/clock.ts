// The one clock of the page that the countdowns, uptimes and relative times
// read. One timer serves every reader, ticks on whole seconds (so all texts
// change in the same frame), runs only while something reads it and the page
// is shown, and gives the current time at once when the page is shown again.
import { useSyncExternalStore } from "react";
import { onVisibilityChange, pageHidden } from "./visibility";

type Listener = () => void;

export interface Clock {
  now(): number;
  subscribe(listener: Listener): () => void;
}

export function createClock(read: () => number = Date.now, doc: Document | undefined = globalThis.document): Clock {
  const listeners = new Set<Listener>();
  let current = read();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopWatching: (() => void) | null = null;

  const notify = () => {
    current = read();
    for (const listener of [...listeners]) listener();
  };
  const schedule = () => {
    // The next whole second, plus a little so the tick lands after it.
    const delay = 1000 - (read() % 1000) + 5;
    timer = setTimeout(() => {
      timer = null;
      notify();
      if (listeners.size > 0 && !pageHidden(doc)) schedule();
    }, delay);
  };
  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  return {
    now: () => current,
    subscribe(listener) {
      listeners.add(listener);
      if (listeners.size === 1) {
        current = read();
        stopWatching = onVisibilityChange((hidden) => {
          if (hidden) {
            stopTimer();
          } else if (timer === null) {
            notify();
            schedule();
          }
        }, doc);
        if (!pageHidden(doc)) schedule();
      }
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) {
          stopTimer();
          stopWatching?.();
          stopWatching = null;
        }
      };
    },
  };
}

export const pageClock = createClock();

// The current time in milliseconds, renewed each whole second while shown.
export function useNow(clock: Clock = pageClock): number {
  return useSyncExternalStore(clock.subscribe, clock.now);
}
