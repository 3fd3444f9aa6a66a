import { describe, expect, it } from "vitest";
import { SYNC_RESTART_GRACE_MS, summarizeSyncStatus, syncCardValue } from "./summary";

const doc = (connection: object, downstream: object = {}, upstream: object = {}) => ({ connection, downstream, upstream });
const up = { state: "connected", lastError: null };

describe("sync summary", () => {
  it.each([
    ["no document", null, "Unknown", "unknown"],
    ["connected without a lastError member", doc({ state: "connected" }), "Disconnected", "unhealthy"],
    ["connected with an error", doc({ state: "connected", lastError: "boom" }), "Disconnected", "unhealthy"],
    ["reconnecting", doc({ state: "reconnecting", lastError: null }), "Reconnecting", "unhealthy"],
    ["no connection member", {}, "Disconnected", "unhealthy"],
    ["101 pending", doc(up, { pendingLogs: 100 }, { queueSize: 1 }), "101 Pending", "unhealthy"],
    ["11 pending, both synced", doc(up, { pendingLogs: 4, status: "synced" }, { queueSize: 7, status: "synced" }), "11 Pending", "degraded"],
    ["stale mode", doc(up, { mode: "stale" }), "Initial Sync", "degraded"],
    ["upstream syncing", doc(up, {}, { status: "syncing" }), "Syncing", "degraded"],
    ["stale with 200 pending", doc(up, { mode: "stale", pendingLogs: 200 }), "200 Pending", "unhealthy"],
    ["both synced", doc(up, { status: "synced", pendingLogs: 10 }, { status: "synced" }), "Synced", "healthy"],
    ["one side synced", doc(up, { status: "synced" }, { status: "idle" }), "Connected", "healthy"],
    ["pending counts that are not numbers", doc(up, { pendingLogs: "900" }, { queueSize: null }), "Connected", "healthy"],
  ])("%s", (_, document, value, health) => {
    expect(summarizeSyncStatus(document)).toEqual({ value, health });
  });
});

describe("sync card value around a restart", () => {
  const synced = doc(up, { status: "synced" }, { status: "synced" });
  const now = 1_000_000;
  it.each([
    ["no restart, no document", null, null, "Unknown", "unknown"],
    ["no restart, a document", synced, null, "Synced", "healthy"],
    ["just restarted, nothing read yet", null, now - 5_000, "Restarting", "restarting"],
    ["restarted, the old process's document held", synced, now - 5_000, "Restarting", "restarting"],
    ["restarted longer ago than the grace time", null, now - SYNC_RESTART_GRACE_MS, "Unknown", "unknown"],
  ])("%s", (_, document, since, value, health) => {
    expect(syncCardValue(document, since, now)).toEqual({ value, health });
  });
});
