// The one application-wide state store: what the pages show, the polls of the
// control API, the connection state and every action on the API. Built on a
// vanilla zustand store so that tests drive it without React.
//
// The store is made of slices, each with its state, actions and selectors:
//   connectionSlice.ts    the first reads, the main poll, the connection state and its retries
//   servicesSlice.ts      the service list, per-service actions, logs
//   manifestSlice.ts      the manifest, its history and resolved form, applying one, the first run's failure
//   overridesSlice.ts     the stored service overrides
//   orchestratorSlice.ts  the status document, start, stop, restart, resets
//   syncSlice.ts          the sync service's own status and its poll
// and every read and action of the control API takes the one shape of
// loader.ts (busy flag and error record per key).
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { controlApi, type ControlApiClient } from "../api/ControlApiClient";
import { SyncStatusClient } from "../api/SyncStatusClient";
import { createConnectionSlice } from "./connectionSlice";
import { createRequests, initialRequestState } from "./loader";
import { createManifestSlice } from "./manifestSlice";
import { createOrchestratorSlice } from "./orchestratorSlice";
import { createOverridesSlice } from "./overridesSlice";
import { createServicesSlice } from "./servicesSlice";
import type { AppStore, SliceDeps, SyncStatusClientFactory } from "./slice";
import { createSyncSlice } from "./syncSlice";

export type { AppStore } from "./slice";
export { POLL_INTERVAL_MS, type ConnectionState } from "./connectionSlice";
export type { FirstRunFailure, ManifestRead } from "./manifestSlice";
export { SYNCD_POLL_INTERVAL_MS } from "./syncSlice";

export interface AppStoreOptions {
  syncStatusClient?: SyncStatusClientFactory;
}

export function createAppStore(client: ControlApiClient = controlApi, options: AppStoreOptions = {}): StoreApi<AppStore> {
  const syncClient = options.syncStatusClient ?? ((host, port) => new SyncStatusClient(host, port));
  return createStore<AppStore>()((set, get, store) => {
    const deps: SliceDeps = { client, syncClient, requests: createRequests(store) };
    return {
      ...initialRequestState(),
      ...createConnectionSlice(set, get, deps),
      ...createServicesSlice(set, get, deps),
      ...createManifestSlice(set, get, deps),
      ...createOverridesSlice(set, get, deps),
      ...createOrchestratorSlice(set, get, deps),
      ...createSyncSlice(set, get, deps),
    };
  });
}

export const appStore = createAppStore();

export function useAppStore<T>(selector: (state: AppStore) => T): T {
  return useStore(appStore, selector);
}
