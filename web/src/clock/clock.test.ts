import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createClock } from "./clock";
import { visibleInterval } from "./visibility";

let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-01T10:00:00.300Z"));
  hidden = false;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
});
afterEach(() => {
  vi.useRealTimers();
  Reflect.deleteProperty(document, "visibilityState");
});

function setHidden(value: boolean) {
  hidden = value;
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("page clock", () => {
  it("one timer for every reader, ticking just after each whole second", async () => {
    const clock = createClock();
    const ticks: number[] = [];
    const stops = [0, 1, 2].map(() => clock.subscribe(() => ticks.push(clock.now())));
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(705);
    // Three readers told once each, at 10:00:01.005.
    expect(ticks.map((t) => new Date(t).toISOString())).toEqual(Array(3).fill("2026-01-01T10:00:01.005Z"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks).toHaveLength(6);
    stops.forEach((stop) => stop());
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not tick while the page is hidden and gives the time at once when it is shown", async () => {
    const clock = createClock();
    const ticks: number[] = [];
    const stop = clock.subscribe(() => ticks.push(clock.now()));
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ticks).toHaveLength(0);
    setHidden(false);
    expect(ticks).toHaveLength(1);
    expect(ticks[0]).toBe(Date.now());
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks).toHaveLength(2);
    stop();
  });
});

describe("visible interval", () => {
  it("runs every interval while shown, never while hidden, and at once when shown again", async () => {
    const work = vi.fn();
    const stop = visibleInterval(work, 2000);
    await vi.advanceTimersByTimeAsync(4000);
    expect(work).toHaveBeenCalledTimes(2);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(work).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(0);
    setHidden(false);
    expect(work).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(work).toHaveBeenCalledTimes(4);
    stop();
    setHidden(true);
    setHidden(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(work).toHaveBeenCalledTimes(4);
  });
});
