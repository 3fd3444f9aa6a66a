// The orchestrator: its status document (whose reads drive the connection
// state), start, stop and restart, and the three resets.
import type { OrchestratorStatus } from "../api/types";
import { noteStatusAnswer, noteStatusFailure } from "./connectionSlice";
import { selectError, selectLoading, type RequestKey } from "./loader";
import type { SliceCreator } from "./slice";
import { noteSyncdStart } from "./syncSlice";

export interface OrchestratorFields {
  orchestratorStatus: OrchestratorStatus | null;
}

export interface OrchestratorActions {
  // Forced by default; the poll reads with `forced` false.
  fetchOrchestratorStatus(forced?: boolean): Promise<void>;
  startOrchestrator(): Promise<void>;
  stopOrchestrator(): Promise<void>;
  restartOrchestrator(): Promise<void>;
  resetDatabase(): Promise<void>;
  resetCache(): Promise<void>;
  resetData(): Promise<void>;
}

export type OrchestratorSlice = OrchestratorFields & OrchestratorActions;

export const initialOrchestratorState = (): OrchestratorFields => ({ orchestratorStatus: null });

export const selectOrchestratorRunning = (s: OrchestratorFields) => s.orchestratorStatus?.status === "running";
export const selectOrchestratorStatus = (s: OrchestratorFields) => s.orchestratorStatus;
export const selectLanIp = (s: OrchestratorFields) => s.orchestratorStatus?.host?.lan_ip;
// The reconciler's counts in the status document.
export const selectServicesTotal = (s: OrchestratorFields) => Number(s.orchestratorStatus?.reconciler?.services_total ?? 0);
export const selectServicesRunning = (s: OrchestratorFields) => Number(s.orchestratorStatus?.reconciler?.services_running ?? 0);
export const selectOrchestratorStarting = selectLoading("orchestratorStart");
// The last failure to read the status (none once a read succeeds).
export const selectOrchestratorError = selectError("orchestrator");

export const createOrchestratorSlice: SliceCreator<OrchestratorSlice> = (set, get, { client, requests }) => {
  // The reads that follow an action: the status and the services, and after
  // a reset also the manifest and the overrides.
  const status = () => get().fetchOrchestratorStatus(true);
  const services = () => get().fetchServices(true);
  const manifest = () => get().fetchManifest();
  const overrides = () => get().fetchServiceOverrides();
  const run = (key: RequestKey, failureText: string, call: () => Promise<void>, refetches: Array<() => Promise<void>>) =>
    requests.act({ key, failureText, call, refetches });

  return {
    ...initialOrchestratorState(),

    async fetchOrchestratorStatus(forced = true) {
      const outcome = await requests.load({
        key: "orchestrator",
        failureText: "Failed to fetch orchestrator status:",
        forced,
        read: () => client.getOrchestratorStatus(),
        held: (s) => s.orchestratorStatus,
        store: (orchestratorStatus) => ({ orchestratorStatus }),
        failed: (failure) => noteStatusFailure(set, get, failure),
      });
      if (outcome !== "failed") noteStatusAnswer(set, get);
    },

    // A start or restart of the orchestrator starts the sync service too.
    startOrchestrator: () =>
      run("orchestratorStart", "Failed to start orchestrator:", () => (noteSyncdStart(set, get, "syncd"), client.startOrchestrator()), [status, services]),
    stopOrchestrator: () => run("orchestratorStop", "Failed to stop orchestrator:", () => client.stopOrchestrator(), [status, services]),
    restartOrchestrator: () =>
      run("orchestratorRestart", "Failed to restart orchestrator:", () => (noteSyncdStart(set, get, "syncd"), client.restartOrchestrator()), [status, services]),
    resetDatabase: () => run("resetDatabase", "Failed to reset database:", () => client.resetDatabase(), [status, services, manifest, overrides]),
    resetCache: () => run("resetCache", "Failed to reset cache:", () => client.resetCache(), [status, services]),
    resetData: () => run("resetData", "Failed to reset data:", () => client.resetData(), [status, services, manifest, overrides]),
  };
};
