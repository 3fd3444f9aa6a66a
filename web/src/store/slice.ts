// What every slice of the store is built from: the whole store's type (the
// slices together with the request fields), the store's handles and the
// clients the slices share. Each slice is a function of these that gives its
// initial state and its actions; AppStore.ts puts them into one store.
import type { StoreApi } from "zustand/vanilla";
import type { ControlApiClient } from "../api/ControlApiClient";
import type { SyncdStatus } from "../api/types";
import type { RequestState, Requests } from "./loader";
import type { ConnectionSlice } from "./connectionSlice";
import type { ManifestSlice } from "./manifestSlice";
import type { OrchestratorSlice } from "./orchestratorSlice";
import type { OverridesSlice } from "./overridesSlice";
import type { ServicesSlice } from "./servicesSlice";
import type { SyncSlice } from "./syncSlice";

export type AppStore = RequestState & ConnectionSlice & ServicesSlice & ManifestSlice & OverridesSlice & OrchestratorSlice & SyncSlice;

export type SetState = StoreApi<AppStore>["setState"];
export type GetState = StoreApi<AppStore>["getState"];

// The client of the sync service's status endpoint on the given host and port.
export type SyncStatusClientFactory = (host: string, port: number) => { getStatus(): Promise<SyncdStatus> };

export interface SliceDeps {
  client: ControlApiClient;
  syncClient: SyncStatusClientFactory;
  requests: Requests<AppStore>;
}

export type SliceCreator<T> = (set: SetState, get: GetState, deps: SliceDeps) => T;
