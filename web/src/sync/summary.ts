// The one-word sync value of the managed sync service's status document.
export type SyncHealth = "healthy" | "degraded" | "unhealthy" | "unknown";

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
