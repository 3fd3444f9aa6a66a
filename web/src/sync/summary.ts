// The one-word sync value of the managed sync service's status document.
export type SyncHealth = "healthy" | "degraded" | "unhealthy" | "unknown" | "restarting";

export interface SyncSummary {
  value: string;
  health: SyncHealth;
}

type Doc = Record<string, unknown>;

function member(value: unknown, key: string): unknown {
  return value && typeof value === "object" ? (value as Doc)[key] : undefined;
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function summarizeSyncStatus(document: unknown): SyncSummary {
  if (!document || typeof document !== "object") return { value: "Unknown", health: "unknown" };
  const connection = member(document, "connection");
  const downstream = member(document, "downstream");
  const upstream = member(document, "upstream");
  const state = member(connection, "state");
  const connected = state === "connected";
  // An absent lastError counts as a failing connection; only null is clear.
  const failing = member(connection, "lastError") !== null;
  const pending = count(member(downstream, "pendingLogs")) + count(member(upstream, "queueSize"));
  const mode = member(downstream, "mode");
  const syncing = mode === "stale" || member(downstream, "status") === "syncing" || member(upstream, "status") === "syncing";
  const synced = member(downstream, "status") === "synced" && member(upstream, "status") === "synced";

  if (!connected || failing) return { value: state === "reconnecting" ? "Reconnecting" : "Disconnected", health: "unhealthy" };
  if (pending > 100) return { value: `${pending} Pending`, health: "unhealthy" };
  if (syncing || pending > 10) {
    const value = syncing ? (mode === "stale" ? "Initial Sync" : "Syncing") : `${pending} Pending`;
    return { value, health: "degraded" };
  }
  return { value: synced ? "Synced" : "Connected", health: "healthy" };
}

// How long after a start or restart of the sync service its card says
// "Restarting" while no status document can be read from it; past that the
// card shows what the reads give ("Unknown" and the read's error).
export const SYNC_RESTART_GRACE_MS = 60_000;

// The card's sync value: "Restarting" from a start or restart of the service
// until its first status document after it (or the grace time) instead of
// "Unknown" or the document of the process that was stopped; otherwise the
// summary of the held document.
export function syncCardValue(document: unknown, restartingSince: number | null, now: number): SyncSummary {
  if (restartingSince !== null && now - restartingSince < SYNC_RESTART_GRACE_MS) return { value: "Restarting", health: "restarting" };
  return summarizeSyncStatus(document);
}
