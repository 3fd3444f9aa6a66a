// The connection to the control API: the first reads, the main poll, and the
// connection state with its retry countdown, which the status reads drive
// (noteStatusAnswer, noteStatusFailure).
//
// The main poll runs from the end of `initialize` until `cleanup`: every 2 s
// it reads the status and the services, skipping a document whose previous
// read has not ended. While the page is hidden it reads nothing and runs no
// timer; shown again, it reads at once.
import { toErrorInfo } from "../api/errorInfo";
import { visibleInterval } from "../clock/visibility";
import type { AppStore, GetState, SetState, SliceCreator } from "./slice";

export type ConnectionState = "connecting" | "connected" | "waiting" | "error";

type Timer = ReturnType<typeof setTimeout>;
// A repeating read that runs only while the page is shown; calling it stops it.
export type StopPolling = () => void;

export interface ConnectionFields {
  connectionState: ConnectionState;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  // The message of the last failed status read.
  lastError: string | null;
  _pollingInterval: StopPolling | null;
  _retryTimeout: Timer | null;
  _isInitialized: boolean;
}

export interface ConnectionActions {
  initialize(): Promise<void>;
  cleanup(): void;
  resetConnectionState(): void;
  retryConnection(): void;
}

export type ConnectionSlice = ConnectionFields & ConnectionActions;

export const POLL_INTERVAL_MS = 2000;

export const initialConnectionState = (): ConnectionFields => ({
  connectionState: "connecting",
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  _pollingInterval: null,
  _retryTimeout: null,
  _isInitialized: false,
});

// The connection screen shows while the API cannot be read.
export const selectConnected = (s: ConnectionFields) => s.connectionState === "connected";

// A failure to reach the API at all, as opposed to an error answer or a time-out.
function isConnectionFailure(failure: unknown): boolean {
  if (typeof failure !== "object" || failure === null) return false;
  if ("status" in failure && failure.status === 0) return true;
  const message = "message" in failure && typeof failure.message === "string" ? failure.message : "";
  return message.includes("fetch") || message.includes("connection");
}

// Any successful status read means the API answers again, even when the
// document equals the one held before an outage.
export function noteStatusAnswer(set: SetState, get: GetState): void {
  const s = get();
  if (s.connectionState !== "connected" || s.lastError !== null || s.errors.orchestrator) {
    set({ connectionState: "connected", lastError: null, errors: { ...s.errors, orchestrator: null } });
  }
}

// A failed status read: its message is kept; a connection failure counts a
// retry up, or ends in "error" once the retries are used up.
export function noteStatusFailure(set: SetState, get: GetState, failure: unknown): void {
  set({ lastError: toErrorInfo(failure).message });
  if (!isConnectionFailure(failure)) return;
  if (get().retryCount < get().maxRetries) get().retryConnection();
  else set({ connectionState: "error" });
}

export const createConnectionSlice: SliceCreator<ConnectionSlice> = (set, get, { requests }) => {
  const stopRetryCountdown = () => {
    const timer = get()._retryTimeout;
    if (timer !== null) clearInterval(timer);
    set({ _retryTimeout: null });
  };
  const resetConnectionFields = () => {
    stopRetryCountdown();
    set({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null });
  };
  const poll = (s: AppStore) => {
    const reads: Promise<void>[] = [];
    if (!requests.inFlight("orchestrator")) reads.push(s.fetchOrchestratorStatus(false));
    if (!requests.inFlight("services")) reads.push(s.fetchServices(false));
    Promise.all(reads).catch((error) => console.error("Polling error:", error));
  };

  return {
    ...initialConnectionState(),

    async initialize() {
      if (get()._isInitialized) {
        console.warn("Store already initialized");
        return;
      }
      console.log("Initializing app store...");
      const s = get();
      await Promise.all([s.fetchOrchestratorStatus(), s.fetchServices(), s.fetchManifest(), s.fetchServiceOverrides()]);
      get()._pollingInterval?.();
      set({ _pollingInterval: visibleInterval(() => poll(get()), POLL_INTERVAL_MS), _isInitialized: true });
    },

    cleanup() {
      get()._pollingInterval?.();
      set({ _pollingInterval: null, _isInitialized: false });
      resetConnectionFields();
    },

    resetConnectionState() {
      resetConnectionFields();
    },

    // Waits 1, 2, 4, 8, 16 s (at most 30) before the next try is due; the
    // main poll goes on meanwhile and decides what follows.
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
  };
};
