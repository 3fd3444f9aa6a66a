// When the settings page may apply another manifest (from its URL or a file)
// and what has to follow.
//   - Orchestrator stopped: apply; the next start uses it.
//   - Orchestrator running with no manifest loaded (a first start whose
//     default manifest could not be read, a start after a reset): apply; the
//     running orchestrator takes it at once and starts its services, so
//     neither a stop nor a start is needed.
//   - Orchestrator running with a manifest: not offered ("Stop the
//     orchestrator first..."); an apply confirmed anyway (the orchestrator
//     was started meanwhile) stops and starts it afterwards.
// "Loaded" means the page holds a stored manifest or the status names the
// reconciler's manifest version.
import type { Manifest, OrchestratorStatus } from "../../api/types";

export interface ApplyPlan {
  // The apply buttons are enabled.
  allowed: boolean;
  // The orchestrator is stopped and started again after the apply.
  restart: boolean;
}

export function manifestLoaded(manifest: Manifest | null, status: OrchestratorStatus | null): boolean {
  const version = status?.reconciler?.manifest_version;
  return manifest !== null || (typeof version === "string" && version !== "");
}

export function manifestApplyPlan(running: boolean, loaded: boolean): ApplyPlan {
  if (!running) return { allowed: true, restart: false };
  if (!loaded) return { allowed: true, restart: false };
  return { allowed: false, restart: true };
}
