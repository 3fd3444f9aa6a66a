import { afterEach, describe, expect, it, vi } from "vitest";
import { probeReadiness, startEarlyProbe, takeEarlyProbe } from "./ServiceReadinessGate";

afterEach(() => vi.useRealTimers());

describe("readiness probe", () => {
  it.each([
    [200, true],
    [204, true],
    [299, true],
    [404, false],
    [500, false],
    [503, false],
  ])("status %i counts as ready: %s", async (status, ready) => {
    const fetch = vi.fn(() => Promise.resolve(new Response(status === 204 ? null : "{}", { status })));
    await expect(probeReadiness(fetch as unknown as typeof globalThis.fetch)).resolves.toBe(ready);
    expect(fetch).toHaveBeenCalledWith("http://localhost:7333/api/orchestrator/status", expect.objectContaining({ credentials: "omit" }));
  });

  it("a refused connection and a probe unanswered after 2 s are not ready, and never raise", async () => {
    const refused = vi.fn(() => Promise.reject(new TypeError("Failed to fetch")));
    await expect(probeReadiness(refused as unknown as typeof fetch)).resolves.toBe(false);

    vi.useFakeTimers();
    const hanging = vi.fn((_: string, init: RequestInit) =>
      new Promise<Response>((_, reject) => init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
    const pending = probeReadiness(hanging as unknown as typeof fetch);
    await vi.advanceTimersByTimeAsync(2000);
    await expect(pending).resolves.toBe(false);
  });
});

describe("early probe", () => {
  it("the probe started before the layout is the gate's first answer, once", async () => {
    const probe = vi.fn(() => Promise.resolve(true));
    startEarlyProbe(probe);
    startEarlyProbe(probe);
    expect(probe).toHaveBeenCalledTimes(1);
    await expect(takeEarlyProbe()).resolves.toBe(true);
    expect(takeEarlyProbe()).toBeNull();
    startEarlyProbe(probe);
    expect(probe).toHaveBeenCalledTimes(1);
  });
});
