import { beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { ApiError } from "../api/ApiError";
import type { ErrorInfo } from "../api/errorInfo";
import { createRequests, isNotFound, type LoadOutcome, type RequestState } from "./loader";

type Doc = Record<string, unknown> | null;
type State = RequestState & { doc: Doc };

const serverError = () => new ApiError(500, "Server error", "/api/doc");
const notFound = () => new ApiError(404, "Resource not found", "/api/doc");
const earlier: ErrorInfo = { message: "Network error", status: 0, timestamp: 1 };

// A store holding one document under the key "manifest", and a read of it
// that the test settles by hand, so that the state while it is in flight
// can be seen.
function fixture(held: Doc, heldError: ErrorInfo | null) {
  const store = createStore<State>()(() => ({ isLoading: {}, errors: { manifest: heldError }, doc: held }));
  const requests = createRequests(store);
  const changes: State[] = [];
  store.subscribe((s) => changes.push(s));
  let settle!: { resolve(v: Doc): void; reject(e: unknown): void };
  const read = () => new Promise<Doc>((resolve, reject) => (settle = { resolve, reject }));
  const failed = vi.fn();
  return { store, requests, changes, read, failed, settle: () => settle };
}

beforeEach(() => {
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe("load", () => {
  const a = { name: "a", state: { up: true } };
  const b = { name: "b", state: { up: true } };
  it.each<{
    name: string;
    forced: boolean;
    heldError?: ErrorInfo;
    answer: { value: Doc } | { failure: () => unknown };
    recover?: boolean;
    outcome: LoadOutcome;
    // The document afterwards: the held object itself, or a value equal to this.
    doc: "held" | Doc;
    error: "held" | null | Partial<ErrorInfo>;
    busyWhileReading: boolean;
    changes: number;
  }>([
    { name: "a forced read stores a new answer and clears the error", forced: true, heldError: earlier, answer: { value: { a, b: { ...b, state: { up: false } } } }, outcome: "stored", doc: { a, b: { ...b, state: { up: false } } }, error: null, busyWhileReading: true, changes: 2 },
    { name: "a forced read of an equal answer keeps the held object", forced: true, heldError: earlier, answer: { value: { a: { ...a }, b: { ...b } } }, outcome: "stored", doc: "held", error: null, busyWhileReading: true, changes: 2 },
    { name: "a poll whose answer brings nothing new is ignored, error record included", forced: false, heldError: earlier, answer: { value: { a: { ...a }, b: { ...b } } }, outcome: "unchanged", doc: "held", error: "held", busyWhileReading: false, changes: 0 },
    { name: "a poll with a changed answer stores it in one change", forced: false, heldError: earlier, answer: { value: { a: { ...a }, b: { ...b, state: { up: false } } } }, outcome: "stored", doc: { a, b: { ...b, state: { up: false } } }, error: null, busyWhileReading: false, changes: 1 },
    { name: "a failed read records its error and keeps the held value", forced: true, answer: { failure: serverError }, outcome: "failed", doc: "held", error: { message: "Server error", status: 500, endpoint: "/api/doc" }, busyWhileReading: true, changes: 2 },
    { name: "a failed poll records its error too", forced: false, answer: { failure: serverError }, outcome: "failed", doc: "held", error: { message: "Server error", status: 500 }, busyWhileReading: false, changes: 1 },
    { name: "a recovered failure stores its value without an error", forced: true, heldError: earlier, answer: { failure: notFound }, recover: true, outcome: "stored", doc: null, error: null, busyWhileReading: true, changes: 2 },
    { name: "a failure that recover does not take stays a failure", forced: true, answer: { failure: serverError }, recover: true, outcome: "failed", doc: "held", error: { message: "Server error" }, busyWhileReading: true, changes: 2 },
  ])("$name", async (row) => {
    const held: Doc = { a, b };
    const f = fixture(held, row.heldError ?? null);
    const loading = f.requests.load<Doc>({
      key: "manifest",
      failureText: "Failed to fetch doc:",
      forced: row.forced,
      read: f.read,
      held: (s) => s.doc,
      store: (doc) => ({ doc }),
      recover: row.recover ? (failure) => (isNotFound(failure) ? { value: null } : undefined) : undefined,
      failed: f.failed,
    });

    expect(f.requests.inFlight("manifest")).toBe(true);
    expect(!!f.store.getState().isLoading.manifest).toBe(row.busyWhileReading);
    if ("value" in row.answer) f.settle().resolve(structuredClone(row.answer.value));
    else f.settle().reject(row.answer.failure());
    await expect(loading).resolves.toBe(row.outcome);

    const s = f.store.getState();
    expect(f.requests.inFlight("manifest")).toBe(false);
    expect(f.changes).toHaveLength(row.changes);
    if (row.doc === "held") expect(s.doc).toBe(held);
    else expect(s.doc).toEqual(row.doc);
    // Parts of the answer equal to the held ones are the held objects.
    if (s.doc && s.doc !== held) expect(s.doc.a).toBe(a);
    if (row.error === "held") expect(s.errors.manifest).toBe(row.heldError);
    else if (row.error === null) expect(s.errors.manifest).toBeNull();
    else expect(s.errors.manifest).toMatchObject(row.error);
    if (row.changes > 0) expect(s.isLoading.manifest).toBe(false);
    expect(f.failed).toHaveBeenCalledTimes(row.outcome === "failed" ? 1 : 0);
    expect(console.error).toHaveBeenCalledTimes(row.outcome === "failed" ? 1 : 0);
    if (row.outcome === "failed") expect(console.error).toHaveBeenCalledWith("Failed to fetch doc:", expect.any(ApiError));
  });

  it("counts a key in flight until the last of its overlapping reads has ended", async () => {
    const f = fixture(null, null);
    const first = f.requests.load({ key: "manifest", failureText: "", read: f.read, held: (s) => s.doc, store: (doc) => ({ doc }) });
    const settleFirst = f.settle();
    const second = f.requests.load({ key: "manifest", failureText: "", read: f.read, held: (s) => s.doc, store: (doc) => ({ doc }) });
    settleFirst.resolve({ n: 1 });
    await first;
    expect(f.requests.inFlight("manifest")).toBe(true);
    expect(f.requests.inFlight("services")).toBe(false);
    f.settle().reject(serverError());
    await second;
    expect(f.requests.inFlight("manifest")).toBe(false);
  });
});

describe("act", () => {
  it.each([
    { name: "success: the answer's change, the flag and error cleared, the refetches in order", fails: false },
    { name: "failure: recorded, raised again, no refetch and no change", fails: true },
  ])("$name", async ({ fails }) => {
    const f = fixture({ n: 1 }, earlier);
    const order: string[] = [];
    const refetch = (name: string) => async () => void order.push(name);
    const acting = f.requests.act({
      key: "manifestUpdate",
      failureText: "Failed to set doc:",
      call: () => (fails ? Promise.reject(serverError()) : Promise.resolve({ n: 2 })),
      store: (doc) => ({ doc }),
      refetches: [refetch("first"), refetch("second")],
    });
    expect(f.store.getState().isLoading.manifestUpdate).toBe(true);
    if (fails) await expect(acting).rejects.toMatchObject({ message: "Server error" });
    else await expect(acting).resolves.toEqual({ n: 2 });
    const s = f.store.getState();
    expect(s.isLoading.manifestUpdate).toBe(false);
    expect(s.doc).toEqual(fails ? { n: 1 } : { n: 2 });
    expect(order).toEqual(fails ? [] : ["first", "second"]);
    if (fails) expect(s.errors.manifestUpdate).toMatchObject({ message: "Server error", status: 500 });
    else expect(s.errors.manifestUpdate).toBeNull();
    expect(console.error).toHaveBeenCalledTimes(fails ? 1 : 0);
  });
});
