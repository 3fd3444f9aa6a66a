// The one application-wide state store: what the pages show, the polls of the
// control API, the connection state and every action on the API. Built on a
// vanilla zustand store so that tests drive it without React.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { controlApi, type ControlApiClient } from "../api/ControlApiClient";
import { SyncStatusClient } from "../api/SyncStatusClient";
import { toErrorInfo, type ErrorInfo } from "../api/errorInfo";
import type { HealthInfo, Manifest, OrchestratorStatus, ServiceInstance, ServiceOverrides } from "../api/types";
import { visibleInterval } from "../clock/visibility";
import { shareUnchanged } from "./share";

export type ConnectionState = "connecting" | "connected" | "waiting" | "error";

// How the latest manifest read ended: not finished yet, a manifest was found,
// the API has none stored (404), or the read failed otherwise.
export type ManifestRead = "pending" | "found" | "absent" | "failed";

// The first run's failure: which step failed (applying the default manifest
// from its URL, or starting the orchestrator after it), the URL and the text
// of the error.
export interface FirstRunFailure {
  step: "manifest" | "start";
  url: string;
  error: string;
}

type Timer = ReturnType<typeof setTimeout>;
// A repeating read that runs only while the page is shown; calling it stops it.
type StopPolling = () => void;

export interface AppState {
  services: ServiceInstance[];
  orchestratorStatus: OrchestratorStatus | null;
  manifest: Manifest | null;
  manifestRead: ManifestRead;
  firstRunFailure: FirstRunFailure | null;
  resolvedManifest: unknown;
  manifestVersions: unknown[];
  serviceOverrides: ServiceOverrides | null;
  syncdStatus: unknown;
  syncdStatusError: string | null;
  syncdStatusLastFetch: number | null;
  // When a start or restart of the sync service was asked for and no status
  // document has been read from it since (milliseconds since the epoch).
  syncdRestartingSince: number | null;
  connectionState: ConnectionState;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
  isLoading: Record<string, boolean>;
  errors: Record<string, ErrorInfo | null>;
  _pollingInterval: StopPolling | null;
  _retryTimeout: Timer | null;
  _syncdPollingInterval: StopPolling | null;
  _isInitialized: boolean;
}

export interface AppActions {
  initialize(): Promise<void>;
  cleanup(): void;
  resetConnectionState(): void;
  retryConnection(): void;
  fetchServices(forced?: boolean): Promise<void>;
  fetchOrchestratorStatus(forced?: boolean): Promise<void>;
  fetchManifest(): Promise<void>;
  fetchResolvedManifest(): Promise<void>;
  fetchManifestVersions(): Promise<void>;
  fetchServiceOverrides(): Promise<void>;
  setManifestFromUrl(url: string): Promise<void>;
  setManifestFromFile(path: string): Promise<void>;
  setManifestFromJson(text: string): Promise<void>;
  refreshManifest(): Promise<void>;
  applyManifestVersion(sequence: number): Promise<void>;
  updateServiceOverrides(document: ServiceOverrides): Promise<void>;
  clearServiceOverrides(): Promise<void>;
  startService(name: string): Promise<void>;
  stopService(name: string): Promise<void>;
  restartService(name: string): Promise<void>;
  checkServiceHealth(name: string): Promise<HealthInfo | undefined>;
  fetchServiceLogs(name: string, lines?: number): Promise<unknown[]>;
  startOrchestrator(): Promise<void>;
  stopOrchestrator(): Promise<void>;
  restartOrchestrator(): Promise<void>;
  resetDatabase(): Promise<void>;
  resetCache(): Promise<void>;
  resetData(): Promise<void>;
  fetchSyncdStatus(): Promise<void>;
  startSyncdPolling(): void;
  stopSyncdPolling(): void;
}

export type AppStore = AppState & AppActions;

export const POLL_INTERVAL_MS = 2000;
export const SYNCD_POLL_INTERVAL_MS = 3000;

const initialState = (): AppState => ({
  services: [],
  orchestratorStatus: null,
  manifest: null,
  manifestRead: "pending",
  firstRunFailure: null,
  resolvedManifest: null,
  manifestVersions: [],
  serviceOverrides: null,
  syncdStatus: null,
  syncdStatusError: null,
  syncdStatusLastFetch: null,
  syncdRestartingSince: null,
  connectionState: "connecting",
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  isLoading: {},
  errors: {},
  _pollingInterval: null,
  _retryTimeout: null,
  _syncdPollingInterval: null,
  _isInitialized: false,
});

function isConnectionFailure(failure: unknown): boolean {
  const f = failure as { status?: unknown; message?: unknown } | null;
  if (f && f.status === 0) return true;
  const message = f && typeof f.message === "string" ? f.message : "";
  return message.includes("fetch") || message.includes("connection");
}

function messageOf(failure: unknown): string {
  return toErrorInfo(failure).message;
}

export interface AppStoreOptions {
  syncStatusClient?: (host: string, port: number) => { getStatus(): Promise<unknown> };
}

export function createAppStore(client: ControlApiClient = controlApi, options: AppStoreOptions = {}): StoreApi<AppStore> {
  const syncClient = options.syncStatusClient ?? ((host, port) => new SyncStatusClient(host, port));
  // Reads still in flight, per document: a poll never starts a second read of
  // a document whose previous read has not ended, so a hung API cannot pile
  // up requests.
  const inFlight = { status: 0, services: 0 };

  return createStore<AppStore>()((set, get) => {
    const setLoading = (key: string, value: boolean) => set({ isLoading: { ...get().isLoading, [key]: value } });
    const finish = (key: string, failure: unknown) =>
      set({
        isLoading: { ...get().isLoading, [key]: false },
        errors: { ...get().errors, [key]: failure === null ? null : toErrorInfo(failure) },
      });
    const stopRetryCountdown = () => {
      const timer = get()._retryTimeout;
      if (timer !== null) clearInterval(timer);
      set({ _retryTimeout: null });
    };
    const resetConnectionFields = () => {
      stopRetryCountdown();
      set({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null });
    };

    // An action that changes something: busy flag, the call, then the
    // refetches one after the other; a failure is recorded and raised again.
    const action = async <T>(
      key: string,
      failureText: string,
      call: () => Promise<T>,
      onSuccess: (answer: T) => void | Promise<void>,
      refetches: Array<() => Promise<void>>,
    ): Promise<void> => {
      setLoading(key, true);
      let answer: T;
      try {
        answer = await call();
        await onSuccess(answer);
      } catch (failure) {
        console.error(failureText, failure);
        finish(key, failure);
        throw failure;
      }
      finish(key, null);
      for (const refetch of refetches) await refetch();
    };

    const services = () => get().fetchServices(true);
    const status = () => get().fetchOrchestratorStatus(true);
    const manifest = () => get().fetchManifest();
    const overrides = () => get().fetchServiceOverrides();
    const replaceManifest = (answer: Manifest) => set({ manifest: answer, manifestRead: "found" });
    // A start of the sync service: until its status can be read again its
    // card says that it is restarting instead of "Unknown".
    const noteSyncdStart = (name: string) => {
      if (name === "syncd" && get().services.some((s) => s.name === "syncd")) set({ syncdRestartingSince: Date.now() });
      return name;
    };

    const poll = () => {
      const reads: Promise<void>[] = [];
      if (inFlight.status === 0) reads.push(get().fetchOrchestratorStatus(false));
      if (inFlight.services === 0) reads.push(get().fetchServices(false));
      Promise.all(reads).catch((error) => console.error("Polling error:", error));
    };

    return {
      ...initialState(),

      async initialize() {
        if (get()._isInitialized) {
          console.warn("Store already initialized");
          return;
        }
        console.log("Initializing app store...");
        await Promise.all([status(), services(), manifest(), overrides()]);
        get()._pollingInterval?.();
        // No reads while the page is hidden (a minimised window); shown
        // again, it reads at once and then every 2 s.
        set({ _pollingInterval: visibleInterval(poll, POLL_INTERVAL_MS), _isInitialized: true });
      },

      cleanup() {
        get()._pollingInterval?.();
        set({ _pollingInterval: null, _isInitialized: false });
        resetConnectionFields();
      },

      resetConnectionState() {
        resetConnectionFields();
      },

      retryConnection() {
        stopRetryCountdown();
        const n = get().retryCount + 1;
        if (n > get().maxRetries) {
          set({ connectionState: "error", retryCount: n, nextRetryIn: 0 });
          return;
        }
        const wait = Math.min(2 ** (n - 1), 30);
        const countdown = setInterval(() => {
          const left = get().nextRetryIn - 1;
          if (left <= 0) {
            clearInterval(countdown);
            set({ nextRetryIn: 0, connectionState: "connecting", _retryTimeout: null });
          } else {
            set({ nextRetryIn: left });
          }
        }, 1000);
        set({ connectionState: "waiting", retryCount: n, nextRetryIn: wait, _retryTimeout: countdown });
      },

      async fetchServices(forced = true) {
        if (forced) setLoading("services", true);
        inFlight.services++;
        try {
          const answer = await client.listServices();
          // Unchanged services keep their held objects; an answer equal to
          // the held list keeps the list itself.
          const data = shareUnchanged(get().services, answer.data);
          if (forced || data !== get().services) {
            set({ services: data });
            finish("services", null);
          }
        } catch (failure) {
          console.error("Failed to fetch services:", failure);
          finish("services", failure);
        } finally {
          inFlight.services--;
        }
      },

      async fetchOrchestratorStatus(forced = true) {
        if (forced) setLoading("orchestrator", true);
        inFlight.status++;
        try {
          const answer = shareUnchanged(get().orchestratorStatus, await client.getOrchestratorStatus());
          if (forced || answer !== get().orchestratorStatus) {
            set({ orchestratorStatus: answer });
            finish("orchestrator", null);
          }
          // Any successful read means the API answers again, even when the
          // document equals the one held before an outage.
          const s = get();
          if (s.connectionState !== "connected" || s.lastError !== null || s.errors.orchestrator) {
            set({ connectionState: "connected", lastError: null, errors: { ...s.errors, orchestrator: null } });
          }
        } catch (failure) {
          console.error("Failed to fetch orchestrator status:", failure);
          finish("orchestrator", failure);
          set({ lastError: messageOf(failure) });
          if (isConnectionFailure(failure)) {
            if (get().retryCount < get().maxRetries) get().retryConnection();
            else set({ connectionState: "error" });
          }
        } finally {
          inFlight.status--;
        }
      },

      async fetchManifest() {
        setLoading("manifest", true);
        try {
          replaceManifest(await client.getManifest());
          finish("manifest", null);
        } catch (failure) {
          console.error("Failed to fetch manifest:", failure);
          const absent = (failure as { status?: unknown }).status === 404;
          set({ manifestRead: absent ? "absent" : "failed" });
          finish("manifest", failure);
        }
      },

      async fetchResolvedManifest() {
        setLoading("resolvedManifest", true);
        try {
          set({ resolvedManifest: await client.getResolvedManifest() });
          finish("resolvedManifest", null);
        } catch (failure) {
          console.error("Failed to fetch resolved manifest:", failure);
          finish("resolvedManifest", failure);
        }
      },

      async fetchManifestVersions() {
        setLoading("manifestVersions", true);
        try {
          set({ manifestVersions: (await client.listManifestVersions()).data });
          finish("manifestVersions", null);
        } catch (failure) {
          console.error("Failed to fetch manifest versions:", failure);
          finish("manifestVersions", failure);
        }
      },

      async fetchServiceOverrides() {
        setLoading("serviceOverrides", true);
        try {
          set({ serviceOverrides: await client.getServiceOverrides() });
          finish("serviceOverrides", null);
        } catch (failure) {
          if ((failure as { status?: unknown }).status === 404) {
            console.log("No service overrides found (404) - this is expected");
            set({ serviceOverrides: null });
            finish("serviceOverrides", null);
          } else {
            console.error("Failed to fetch service overrides:", failure);
            finish("serviceOverrides", failure);
          }
        }
      },

      setManifestFromUrl: (url) =>
        action("manifestUpdate", "Failed to set manifest from URL:", () => client.setManifestFromUrl(url), replaceManifest, [services]),
      setManifestFromFile: (path) =>
        action("manifestUpdate", "Failed to set manifest from file:", () => client.setManifestFromFile(path), replaceManifest, [services]),
      setManifestFromJson: (text) =>
        action("manifestUpdate", "Failed to set manifest from JSON:", () => client.setManifest(text), replaceManifest, [services]),
      refreshManifest: () =>
        action("manifestRefresh", "Failed to refresh manifest:", () => client.refreshManifest(), replaceManifest, [services]),

      async applyManifestVersion(sequence) {
        const entry = get().manifestVersions.find(
          (v) => !!v && typeof v === "object" && (v as { sequence?: unknown }).sequence === sequence,
        ) as { manifest?: unknown } | undefined;
        if (!entry) {
          const failure = new Error("Version not found");
          console.error("Failed to apply manifest version:", failure);
          throw failure;
        }
        try {
          await get().setManifestFromJson(JSON.stringify(entry.manifest));
        } catch (failure) {
          console.error("Failed to apply manifest version:", failure);
          throw failure;
        }
      },

      updateServiceOverrides: (document) =>
        action(
          "overridesUpdate",
          "Failed to update service overrides:",
          async () => {
            await client.setServiceOverrides(JSON.stringify(document));
            return client.getServiceOverrides();
          },
          (answer) => set({ serviceOverrides: answer }),
          [],
        ),
      clearServiceOverrides: () =>
        action("overridesClear", "Failed to clear service overrides:", () => client.clearServiceOverrides(),
          () => set({ serviceOverrides: null }), []),

      startService: (name) =>
        action(`service-${name}`, `Failed to start service ${name}:`, () => client.startService(noteSyncdStart(name)), () => {}, [services]),
      stopService: (name) =>
        action(`service-${name}`, `Failed to stop service ${name}:`, () => client.stopService(name), () => {}, [services]),
      restartService: (name) =>
        action(`service-${name}`, `Failed to restart service ${name}:`, () => client.restartService(noteSyncdStart(name)), () => {},
          [services]),
      // Resolves to the health that the check itself answered.
      async checkServiceHealth(name) {
        let health: HealthInfo | undefined;
        await action(`service-health-${name}`, `Failed to check health for service ${name}:`, () => client.checkServiceHealth(name),
          (answer) => {
            health = answer;
          }, [services]);
        return health;
      },

      async fetchServiceLogs(name, lines = 100) {
        try {
          return (await client.getServiceLogs(name, lines)).data;
        } catch (failure) {
          console.error(`Failed to fetch logs for ${name}:`, failure);
          throw failure;
        }
      },

      startOrchestrator: () =>
        action("orchestratorStart", "Failed to start orchestrator:", () => (noteSyncdStart("syncd"), client.startOrchestrator()), () => {},
          [status, services]),
      stopOrchestrator: () =>
        action("orchestratorStop", "Failed to stop orchestrator:", () => client.stopOrchestrator(), () => {}, [status, services]),
      restartOrchestrator: () =>
        action("orchestratorRestart", "Failed to restart orchestrator:", () => (noteSyncdStart("syncd"), client.restartOrchestrator()), () => {},
          [status, services]),
      resetDatabase: () =>
        action("resetDatabase", "Failed to reset database:", () => client.resetDatabase(), () => {},
          [status, services, manifest, overrides]),
      resetCache: () =>
        action("resetCache", "Failed to reset cache:", () => client.resetCache(), () => {}, [status, services]),
      resetData: () =>
        action("resetData", "Failed to reset data:", () => client.resetData(), () => {},
          [status, services, manifest, overrides]),

      async fetchSyncdStatus() {
        const syncd = get().services.find((s) => s.name === "syncd");
        const now = Date.now();
        if (!syncd) {
          set({ syncdStatusError: "Syncd service not found", syncdStatusLastFetch: now });
          return;
        }
        const port = syncd.status?.port;
        if (syncd.status?.state !== "Running" || port === undefined || port === null) {
          set({ syncdStatusError: "Syncd service not running", syncdStatusLastFetch: now });
          return;
        }
        try {
          const document = await syncClient("localhost", port).getStatus();
          set({
            syncdStatus: shareUnchanged(get().syncdStatus, document),
            syncdStatusError: null,
            syncdStatusLastFetch: Date.now(),
            syncdRestartingSince: null,
          });
        } catch (failure) {
          console.error("Failed to fetch syncd status:", failure);
          const message = failure instanceof Error && failure.message ? failure.message : "Failed to fetch status";
          set({ syncdStatusError: message, syncdStatusLastFetch: Date.now() });
        }
      },

      startSyncdPolling() {
        get().stopSyncdPolling();
        get().fetchSyncdStatus().catch((error) => console.error("Initial syncd status fetch failed:", error));
        const stop = visibleInterval(() => {
          get().fetchSyncdStatus().catch((error) => console.error("Syncd polling error:", error));
        }, SYNCD_POLL_INTERVAL_MS);
        set({ _syncdPollingInterval: stop });
      },

      stopSyncdPolling() {
        get()._syncdPollingInterval?.();
        set({ _syncdPollingInterval: null });
      },
    };
  });
}

export const appStore = createAppStore();

export function useAppStore<T>(selector: (state: AppStore) => T): T {
  return useStore(appStore, selector);
}
