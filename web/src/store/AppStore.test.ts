import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/ApiError";
import type { ControlApiClient } from "../api/ControlApiClient";
import { createAppStore, type AppStore } from "./AppStore";
import type { RequestKey } from "./loader";
import { createFirstRunRule } from "./firstRun";

const running = { status: "running", reconciler: { services_total: 1 } };
const web = { name: "web", status: { state: "Running" } };
const refused = () => new ApiError(0, "Network error", "/api/orchestrator/status", "Failed to connect to the Zorvane service");

// A control API client whose answers the test sets per operation; every
// operation is a spy. Unset reads answer like a fresh API.
function fakeClient(overrides: Partial<Record<keyof ControlApiClient, (...args: never[]) => Promise<unknown>>> = {}) {
  const defaults = {
    getOrchestratorStatus: () => Promise.resolve(running),
    listServices: () => Promise.resolve({ data: [web], total: 1 }),
    getManifest: () => Promise.resolve({ version: "1", services: {} }),
    getServiceOverrides: () => Promise.reject(new ApiError(404, "Resource not found", "/api/services/overrides")),
    setManifestFromUrl: () => Promise.resolve({ version: "default", services: {} }),
    startOrchestrator: () => Promise.resolve(undefined),
    startService: () => Promise.resolve(undefined),
  };
  const client: Record<string, ReturnType<typeof vi.fn>> = {};
  for (const [name, fn] of Object.entries({ ...defaults, ...overrides })) client[name] = vi.fn(fn as () => Promise<unknown>);
  return client as unknown as ControlApiClient & Record<string, ReturnType<typeof vi.fn>>;
}

// A promise the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("AppStore reads", () => {
  it("initialize reads the four documents, then polls status and services every 2 s", async () => {
    const client = fakeClient();
    const store = createAppStore(client);
    await store.getState().initialize();
    const s = store.getState();
    expect(s).toMatchObject({ connectionState: "connected", services: [web], manifest: { version: "1" }, manifestRead: "found", serviceOverrides: null, _isInitialized: true });
    expect(s.errors.serviceOverrides).toBeNull();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(4);
    expect(client.listServices).toHaveBeenCalledTimes(4);
    expect(client.getManifest).toHaveBeenCalledTimes(1);
    await store.getState().initialize();
    expect(console.warn).toHaveBeenCalledWith("Store already initialized");
    store.getState().cleanup();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(4);
  });

  it("a polled answer equal to the held one changes nothing; a different one replaces it", async () => {
    const answers = [{ data: [web], total: 1 }, { data: [web], total: 1 }, { data: [{ ...web, status: { state: "Stopped" } }], total: 1 }];
    const client = fakeClient({ listServices: () => Promise.resolve(answers.shift()) });
    const store = createAppStore(client);
    await store.getState().fetchServices(true);
    const held = store.getState().services;
    const seen: unknown[] = [];
    store.subscribe((s) => seen.push(s.services));
    await store.getState().fetchServices(false);
    expect(seen).toHaveLength(0);
    expect(store.getState().services).toBe(held);
    await store.getState().fetchServices(false);
    expect(store.getState().services[0].status?.state).toBe("Stopped");
  });

  it("a failed read is recorded under its key and keeps the held value", async () => {
    let fail = false;
    const client = fakeClient({
      getManifest: () => (fail ? Promise.reject(new ApiError(500, "Server error", "/api/manifest")) : Promise.resolve({ version: "1", services: {} })),
    });
    const store = createAppStore(client);
    await store.getState().fetchManifest();
    fail = true;
    await store.getState().fetchManifest();
    const s = store.getState();
    expect(s.manifest).toEqual({ version: "1", services: {} });
    expect(s.errors.manifest).toMatchObject({ message: "Server error", status: 500, endpoint: "/api/manifest" });
    expect(s.isLoading.manifest).toBe(false);
  });

  it("an action refetches after success and raises its failure after recording it", async () => {
    let fail = false;
    const client = fakeClient({
      startService: () => (fail ? Promise.reject(new ApiError(409, "Conflict", "/api/services/web/start")) : Promise.resolve(undefined)),
    });
    const store = createAppStore(client);
    await store.getState().startService("web");
    expect(client.listServices).toHaveBeenCalledTimes(1);
    expect(store.getState().errors["service-web"]).toBeNull();
    fail = true;
    await expect(store.getState().startService("web")).rejects.toMatchObject({ message: "Conflict" });
    expect(store.getState().errors["service-web"]).toMatchObject({ message: "Conflict", status: 409 });
    expect(store.getState().isLoading["service-web"]).toBe(false);
    expect(client.listServices).toHaveBeenCalledTimes(1);
  });

  it("a health check resolves to the health it answered, not the one held before", async () => {
    const answered = { status: "unhealthy", status_reason: "connection refused", consecutive_failures: 1 };
    const client = fakeClient({
      listServices: () => Promise.resolve({ data: [{ name: "web", status: { state: "Running", health: { status: "healthy" } } }], total: 1 }),
      checkServiceHealth: () => Promise.resolve(answered),
    });
    const store = createAppStore(client);
    await store.getState().fetchServices();
    await expect(store.getState().checkServiceHealth("web")).resolves.toEqual(answered);
    expect(client.listServices).toHaveBeenCalledTimes(2);
  });
});

describe("AppStore idle cost", () => {
  let hidden = false;
  beforeEach(() => {
    hidden = false;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  });
  afterEach(() => Reflect.deleteProperty(document, "visibilityState"));
  const setHidden = (value: boolean) => {
    hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it("a poll keeps the held snapshot where nothing changed: the other services' objects and the status's unchanged members", async () => {
    const api = { name: "api", status: { state: "Running", health: { status: "healthy", last_check: "10:00:00" } } };
    const lists = [[api, web], [{ ...api, status: { ...api.status, health: { status: "unhealthy", last_check: "10:00:05" } } }, { ...web }]];
    const statuses = [
      { status: "running", host: { lan_ip: "192.168.1.20" }, reconciler: { last_pass_end: "10:00:00" } },
      { status: "running", host: { lan_ip: "192.168.1.20" }, reconciler: { last_pass_end: "10:00:05" } },
    ];
    const client = fakeClient({
      listServices: () => Promise.resolve({ data: structuredClone(lists.shift() ?? lists[0]), total: 2 }),
      getOrchestratorStatus: () => Promise.resolve(structuredClone(statuses.shift() ?? statuses[0])),
    });
    const store = createAppStore(client);
    await store.getState().fetchServices(true);
    await store.getState().fetchOrchestratorStatus(true);
    const before = store.getState();
    await store.getState().fetchServices(false);
    await store.getState().fetchOrchestratorStatus(false);
    const after = store.getState();
    expect(after.services[0].status?.health?.status).toBe("unhealthy");
    expect(after.services[1]).toBe(before.services[1]);
    expect(after.orchestratorStatus).not.toBe(before.orchestratorStatus);
    expect(after.orchestratorStatus?.host).toBe(before.orchestratorStatus?.host);
  });

  it("no polls while the page is hidden; shown again, it reads at once and then every 2 s", async () => {
    const client = fakeClient();
    const store = createAppStore(client);
    await store.getState().initialize();
    const calls = (f: unknown) => (f as ReturnType<typeof vi.fn>).mock.calls.length;
    const reads = () => [calls(client.getOrchestratorStatus), calls(client.listServices)];
    await vi.advanceTimersByTimeAsync(2_000);
    expect(reads()).toEqual([2, 2]);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads()).toEqual([2, 2]);
    setHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(reads()).toEqual([3, 3]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(reads()).toEqual([4, 4]);
    store.getState().cleanup();
  });

  it("the sync service's poll pauses while hidden too and reads at once when shown", async () => {
    const getStatus = vi.fn(() => Promise.resolve({ connection: { state: "connected", lastError: null } }));
    const client = fakeClient({ listServices: () => Promise.resolve({ data: [{ name: "syncd", status: { state: "Running", port: 7400 } }], total: 1 }) });
    const store = createAppStore(client, { syncStatusClient: () => ({ getStatus }) });
    await store.getState().fetchServices();
    store.getState().startSyncdPolling();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(getStatus).toHaveBeenCalledTimes(2);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(getStatus).toHaveBeenCalledTimes(2);
    setHidden(false);
    expect(getStatus).toHaveBeenCalledTimes(3);
    store.getState().stopSyncdPolling();
  });
});

describe("sync service restart", () => {
  it("a restart of the sync service marks it restarting until a status document is read from it", async () => {
    const syncd = { name: "syncd", status: { state: "Running", port: 7400 } };
    let up = false;
    const getStatus = vi.fn(() => (up ? Promise.resolve({ connection: { state: "connected", lastError: null } }) : Promise.reject(new Error("Failed to fetch"))));
    const client = fakeClient({
      listServices: () => Promise.resolve({ data: [syncd, web], total: 2 }),
      restartService: () => Promise.resolve(undefined),
    });
    const store = createAppStore(client, { syncStatusClient: () => ({ getStatus }) });
    await store.getState().fetchServices();
    await store.getState().restartService("web");
    expect(store.getState().syncdRestartingSince).toBeNull();
    await store.getState().restartService("syncd");
    expect(store.getState().syncdRestartingSince).toBe(Date.now());
    await store.getState().fetchSyncdStatus();
    expect(store.getState().syncdRestartingSince).not.toBeNull();
    up = true;
    await store.getState().fetchSyncdStatus();
    expect(store.getState()).toMatchObject({ syncdRestartingSince: null, syncdStatusError: null });
  });
});

describe("AppStore connection state", () => {
  it("connection failures count retries up with waits 1, 2, 4, 8, 16 s, then error", async () => {
    const client = fakeClient({ getOrchestratorStatus: () => Promise.reject(refused()) });
    const store = createAppStore(client);
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      await store.getState().fetchOrchestratorStatus(false);
      expect(store.getState()).toMatchObject({ connectionState: "waiting", retryCount: i + 1, lastError: "Network error" });
      waits.push(store.getState().nextRetryIn);
    }
    expect(waits).toEqual([1, 2, 4, 8, 16]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(store.getState()).toMatchObject({ connectionState: "waiting", nextRetryIn: 1 });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.getState()).toMatchObject({ connectionState: "connecting", nextRetryIn: 0 });
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({ connectionState: "error", retryCount: 5 });
    store.getState().resetConnectionState();
    expect(store.getState()).toMatchObject({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null });
  });

  it.each([
    ["an error answer", new ApiError(500, "Server error", "/api/orchestrator/status")],
    ["a time-out", new ApiError(408, "Request timeout", "/api/orchestrator/status")],
  ])("%s is recorded but leaves the connection state alone", async (_, error) => {
    const client = fakeClient({ getOrchestratorStatus: () => Promise.reject(error) });
    const store = createAppStore(client);
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({ connectionState: "connecting", retryCount: 0, lastError: error.message });
    expect(store.getState().errors.orchestrator?.message).toBe(error.message);
  });

  it("an unchanged status document after an outage makes the state connected again", async () => {
    let down = false;
    const client = fakeClient({ getOrchestratorStatus: () => (down ? Promise.reject(refused()) : Promise.resolve({ ...running })) });
    const store = createAppStore(client);
    await store.getState().fetchOrchestratorStatus(true);
    down = true;
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState().connectionState).toBe("waiting");
    down = false;
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({ connectionState: "connected", lastError: null });
    expect(store.getState().errors.orchestrator).toBeNull();
  });

  it("a poll skips a document whose previous read is still in flight", async () => {
    const hung = deferred<unknown>();
    const client = fakeClient();
    const store = createAppStore(client);
    await store.getState().initialize();
    (client.getOrchestratorStatus as unknown as ReturnType<typeof vi.fn>).mockImplementation(() => hung.promise);
    await vi.advanceTimersByTimeAsync(20_000);
    // One status read started by the first poll and never answered; the
    // service list answers and so is read by every poll.
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(2);
    expect(client.listServices).toHaveBeenCalledTimes(11);
    hung.resolve(running);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(3);
    store.getState().cleanup();
  });
});

describe("first-run rule", () => {
  const notices = () => ({ success: vi.fn(), error: vi.fn() });

  it("waits for the initial manifest read and never replaces a manifest it finds", async () => {
    const manifestRead = deferred<unknown>();
    const client = fakeClient({ getManifest: () => manifestRead.promise });
    const store = createAppStore(client);
    const rule = createFirstRunRule(store, "https://default.test/m.json", notices());
    const init = store.getState().initialize();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState()).toMatchObject({ connectionState: "connected", manifest: null, manifestRead: "pending" });
    await rule.maybeRun();
    manifestRead.resolve({ version: "existing", services: {} });
    await init;
    await rule.maybeRun();
    expect(client.setManifestFromUrl).not.toHaveBeenCalled();
    expect(rule.hasRun()).toBe(false);
    store.getState().cleanup();
  });

  it("applies the default manifest and starts the orchestrator once when none is stored", async () => {
    const client = fakeClient({ getManifest: () => Promise.reject(new ApiError(404, "Resource not found", "/api/manifest")) });
    const store = createAppStore(client);
    const shown = notices();
    const rule = createFirstRunRule(store, "https://default.test/m.json", shown);
    await store.getState().initialize();
    await Promise.all([rule.maybeRun(), rule.maybeRun()]);
    expect(client.setManifestFromUrl).toHaveBeenCalledExactlyOnceWith("https://default.test/m.json");
    expect(client.startOrchestrator).toHaveBeenCalledTimes(1);
    expect(shown.success).toHaveBeenCalledExactlyOnceWith("Zorvane initialized");
    expect(store.getState().manifest).toEqual({ version: "default", services: {} });
    store.getState().cleanup();
  });

  it.each([
    ["a manifest read that failed otherwise", new ApiError(500, "Server error", "/api/manifest"), false],
    ["a failing default manifest URL", null, true],
  ])("%s: one error toast at most and no further attempt", async (_, readError, runs) => {
    const client = fakeClient({
      getManifest: () => Promise.reject(readError ?? new ApiError(404, "Resource not found", "/api/manifest")),
      setManifestFromUrl: () =>
        Promise.reject(new ApiError(500, "Server error", "/api/manifest/url", "Internal server error", "Failed to set manifest from URL: Network error: no such host")),
    });
    const store = createAppStore(client);
    const shown = notices();
    const rule = createFirstRunRule(store, "https://default.test/m.json", shown);
    await store.getState().initialize();
    await rule.maybeRun();
    await rule.maybeRun();
    expect(client.setManifestFromUrl).toHaveBeenCalledTimes(runs ? 1 : 0);
    expect(client.startOrchestrator).not.toHaveBeenCalled();
    expect(shown.error).toHaveBeenCalledTimes(runs ? 1 : 0);
    if (runs) expect(shown.error).toHaveBeenCalledWith("Failed to initialize. You can change manifest URL in Settings.");
    // The first-run screen is told what failed: the URL and the API's own error text.
    expect(store.getState().firstRunFailure).toEqual(
      runs ? { step: "manifest", url: "https://default.test/m.json", error: "Failed to set manifest from URL: Network error: no such host" } : null,
    );
    rule.clear();
    expect(store.getState().firstRunFailure).toBeNull();
    store.getState().cleanup();
  });
});

describe("AppStore actions", () => {
  const reads = ["getOrchestratorStatus", "listServices", "getManifest", "getServiceOverrides"];
  const applied = { version: "2", services: {} };
  const overrides = { syncd: { env: { SYNC_KEY: "k" } } };
  // Each action: how the page calls it, the client calls it makes, its key,
  // the reads that follow its success in order, and what it stores.
  const table: Array<[string, (s: AppStore) => Promise<unknown>, string[], string, string[], Partial<AppStore>]> = [
    ["setManifestFromUrl", (s) => s.setManifestFromUrl("https://m.test/m.json"), ["setManifestFromUrl"], "manifestUpdate", ["listServices"], { manifest: applied, manifestRead: "found" }],
    ["setManifestFromFile", (s) => s.setManifestFromFile("/m.json"), ["setManifestFromFile"], "manifestUpdate", ["listServices"], { manifest: applied }],
    ["setManifestFromJson", (s) => s.setManifestFromJson('{"version":"2"}'), ["setManifest"], "manifestUpdate", ["listServices"], { manifest: applied }],
    ["refreshManifest", (s) => s.refreshManifest(), ["refreshManifest"], "manifestRefresh", ["listServices"], { manifest: applied }],
    ["updateServiceOverrides", (s) => s.updateServiceOverrides(overrides), ["setServiceOverrides", "getServiceOverrides"], "overridesUpdate", [], { serviceOverrides: overrides }],
    ["clearServiceOverrides", (s) => s.clearServiceOverrides(), ["clearServiceOverrides"], "overridesClear", [], { serviceOverrides: null }],
    ["startService", (s) => s.startService("web"), ["startService"], "service-web", ["listServices"], {}],
    ["stopService", (s) => s.stopService("web"), ["stopService"], "service-web", ["listServices"], {}],
    ["restartService", (s) => s.restartService("web"), ["restartService"], "service-web", ["listServices"], {}],
    ["checkServiceHealth", (s) => s.checkServiceHealth("web"), ["checkServiceHealth"], "service-health-web", ["listServices"], {}],
    ["startOrchestrator", (s) => s.startOrchestrator(), ["startOrchestrator"], "orchestratorStart", ["getOrchestratorStatus", "listServices"], {}],
    ["stopOrchestrator", (s) => s.stopOrchestrator(), ["stopOrchestrator"], "orchestratorStop", ["getOrchestratorStatus", "listServices"], {}],
    ["restartOrchestrator", (s) => s.restartOrchestrator(), ["restartOrchestrator"], "orchestratorRestart", ["getOrchestratorStatus", "listServices"], {}],
    ["resetDatabase", (s) => s.resetDatabase(), ["resetDatabase"], "resetDatabase", reads, {}],
    ["resetCache", (s) => s.resetCache(), ["resetCache"], "resetCache", ["getOrchestratorStatus", "listServices"], {}],
    ["resetData", (s) => s.resetData(), ["resetData"], "resetData", reads, {}],
  ];

  it.each(table.flatMap((row) => [[...row, false] as const, [...row, true] as const]))(
    "%s (failing: %s)",
    async (_, run, calls, key, refetches, stored, fails) => {
      const log: string[] = [];
      const answer = (name: string) => {
        if (name === "getServiceOverrides") return overrides;
        if (name === "listServices") return { data: [web], total: 1 };
        if (name === "getOrchestratorStatus") return running;
        if (name === "getManifest") return { version: "1", services: {} };
        if (name.toLowerCase().includes("manifest")) return applied;
        return undefined;
      };
      const names = [...new Set([...reads, ...table.flatMap((row) => row[2])])];
      const client = fakeClient(
        Object.fromEntries(
          names.map((name) => [
            name,
            () => {
              log.push(name);
              return fails && name === calls[0] ? Promise.reject(new ApiError(409, "Conflict", `/${name}`)) : Promise.resolve(answer(name));
            },
          ]),
        ),
      );
      const store = createAppStore(client);
      const acting = run(store.getState());
      expect(store.getState().isLoading[key as RequestKey]).toBe(true);
      if (fails) await expect(acting).rejects.toMatchObject({ message: "Conflict" });
      else await acting;
      const s = store.getState();
      expect(log).toEqual(fails ? calls.slice(0, 1) : [...calls, ...refetches]);
      expect(s.isLoading[key as RequestKey]).toBe(false);
      if (fails) expect(s.errors[key as RequestKey]).toMatchObject({ message: "Conflict", status: 409 });
      else expect(s).toMatchObject({ ...stored, errors: { [key]: null } });
    },
  );

  it("applyManifestVersion applies the history entry with that sequence, and fails on none", async () => {
    const entry = { version: "3", services: {}, sequence: 7, manifest: { version: "3", services: {} } };
    const client = fakeClient({
      listManifestVersions: () => Promise.resolve({ data: [entry], total: 1 }),
      setManifest: () => Promise.resolve(entry.manifest),
    });
    const store = createAppStore(client);
    await store.getState().fetchManifestVersions();
    await expect(store.getState().applyManifestVersion(8)).rejects.toThrow("Version not found");
    await store.getState().applyManifestVersion(7);
    expect(client.setManifest).toHaveBeenCalledExactlyOnceWith(JSON.stringify(entry.manifest));
    expect(store.getState().manifest).toEqual(entry.manifest);
  });
});
