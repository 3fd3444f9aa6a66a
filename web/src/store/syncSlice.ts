// The managed sync service's own status, read from the service while its
// card wants it (every 3 s while the page is shown), and the note that a
// start or restart of it is under way.
import type { SyncdStatus } from "../api/types";
import { visibleInterval } from "../clock/visibility";
import type { StopPolling } from "./connectionSlice";
import type { GetState, SetState, SliceCreator } from "./slice";
import { shareUnchanged } from "./share";

export interface SyncFields {
  syncdStatus: SyncdStatus | null;
  // The text of the last failure to read it.
  syncdStatusError: string | null;
  // The time of the last attempt (milliseconds since the epoch).
  syncdStatusLastFetch: number | null;
  // When a start or restart of the sync service was asked for and no status
  // document has been read from it since (milliseconds since the epoch).
  syncdRestartingSince: number | null;
  _syncdPollingInterval: StopPolling | null;
}

export interface SyncActions {
  fetchSyncdStatus(): Promise<void>;
  startSyncdPolling(): void;
  stopSyncdPolling(): void;
}

export type SyncSlice = SyncFields & SyncActions;

export const SYNCD_POLL_INTERVAL_MS = 3000;

export const initialSyncState = (): SyncFields => ({
  syncdStatus: null,
  syncdStatusError: null,
  syncdStatusLastFetch: null,
  syncdRestartingSince: null,
  _syncdPollingInterval: null,
});

// A start of the sync service: until its status can be read again its card
// says that it is restarting instead of "Unknown". Gives the name back, so
// that it can wrap the start's argument.
export function noteSyncdStart(set: SetState, get: GetState, name: string): string {
  if (name === "syncd" && get().services.some((s) => s.name === "syncd")) set({ syncdRestartingSince: Date.now() });
  return name;
}

export const createSyncSlice: SliceCreator<SyncSlice> = (set, get, { syncClient }) => ({
  ...initialSyncState(),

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
});
