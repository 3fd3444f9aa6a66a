import { describe, expect, it } from "vitest";
import type { ServiceInstance } from "../api/types";
import { needsSyncSetup } from "./syncRule";
import { filterServices, healthOf, healthToast, statusBarCounts, type ServiceFilter } from "./services";

const svc = (name: string, type: string, state: string, health?: object, extra: Partial<ServiceInstance> = {}, restart?: object): ServiceInstance => ({
  name,
  label: name.toUpperCase(),
  type,
  status: { state, health: health as never, restart: restart as never },
  ...extra,
});

const list = [
  svc("zeta", "binary", "Running", { status: "healthy", next_check: "2026-01-01T00:00:30Z" }),
  svc("alpha", "binary", "Failed", { status: "unhealthy", status_reason: "refused" }, {}, { next_eligible: "2026-01-01T00:01:00Z" }),
  svc("site", "static", "Running", { status: "healthy", next_check: "2026-01-01T00:00:10Z" }, { description: "Landing page" }),
  svc("beta", "binary", "Stopping", { status: "unknown" }),
  svc("cache", "binary", "Starting", undefined, {}, { next_eligible: "2026-01-01T00:00:20Z" }),
  svc("docs", "static", "Stopped", { status: "unknown" }),
];

describe("service list", () => {
  it.each<[ServiceFilter, string, string[]]>([
    ["all", "", ["docs", "site", "alpha", "beta", "cache", "zeta"]],
    ["running", "", ["site", "zeta"]],
    ["stopped", "", ["docs"]],
    ["failed", "", ["alpha"]],
    ["starting", "", ["cache"]],
    ["healthy", "", ["site", "zeta"]],
    ["unhealthy", "", ["alpha"]],
    ["binary", "", ["alpha", "beta", "cache", "zeta"]],
    ["static", "", ["docs", "site"]],
    ["all", "LANDING", ["site"]],
    ["all", "ET", ["beta", "zeta"]],
    ["running", "alpha", []],
  ])("filter %s, term %j", (filter, term, names) => {
    expect(filterServices(list, term, filter).map((s) => s.name)).toEqual(names);
  });

  it("Stopping matches only All Services", () => {
    const matching = (["running", "stopped", "failed", "starting", "healthy", "unhealthy", "binary"] as ServiceFilter[]).filter((f) =>
      filterServices(list, "", f).some((s) => s.name === "beta"),
    );
    expect(matching).toEqual(["binary"]);
  });

  it("health values as the control API writes them", () => {
    expect(list.map((s) => healthOf(s).text)).toEqual(["Healthy", "Unhealthy: refused", "Healthy", "unknown", "Unknown", "unknown"]);
    expect(list.map((s) => healthOf(s).kind)).toEqual(["healthy", "unhealthy", "healthy", "other", "none", "other"]);
  });

  it("status-bar counts come from the whole list with the earliest times", () => {
    // Only a failed service with a scheduled restart counts as pending: the
    // starting one's time is left from its last restart.
    expect(statusBarCounts(list)).toEqual({
      healthy: 2,
      nextHealthCheck: "2026-01-01T00:00:10Z",
      pendingRestarts: 1,
      nextRestart: "2026-01-01T00:01:00Z",
    });
    const more = [
      ...list,
      svc("early", "binary", "Failed", undefined, { restart: { mode: "always" } }, { next_eligible: "2026-01-01T00:00:05Z" }),
      svc("spent", "binary", "Failed", undefined, { restart: { mode: "limited", attempts: 2 } }, { count: 2, next_eligible: "2026-01-01T00:00:01Z" }),
    ];
    expect(statusBarCounts(more)).toMatchObject({ pendingRestarts: 2, nextRestart: "2026-01-01T00:00:05Z" });
    expect(statusBarCounts([])).toEqual({ healthy: 0, nextHealthCheck: undefined, pendingRestarts: 0, nextRestart: undefined });
  });

  it.each([
    [{ status: "healthy" }, "success", "Service 'web' is healthy"],
    [{ status: "unhealthy", status_reason: "HTTP 503" }, "warning", "Service 'web' is unhealthy: HTTP 503"],
    [{ status: "unknown" }, "info", "Service 'web' health status: unknown"],
    [undefined, "info", "Health check completed for 'web'"],
  ])("health toast for %j", (health, kind, message) => {
    expect(healthToast("web", health)).toEqual({ kind, message });
  });
});

describe("sync rule", () => {
  const withSyncd = { version: "1", services: { syncd: {}, web: {} } };
  const one = [svc("syncd", "binary", "Running")];
  it.each([
    ["no syncd in the manifest", { version: "1", services: { web: {} } }, null, one, false],
    ["no manifest", null, null, one, false],
    ["no services listed", withSyncd, null, [], false],
    ["no overrides stored", withSyncd, null, one, true],
    ["an empty sync key", withSyncd, { syncd: { env: { SYNC_KEY: "" } } }, one, true],
    ["overrides of another service", withSyncd, { web: { env: { SYNC_KEY: "k" } } }, one, true],
    ["a sync key", withSyncd, { syncd: { env: { SYNC_KEY: "k" } } }, one, false],
  ])("%s", (_, manifest, overrides, services, expected) => {
    expect(needsSyncSetup(manifest as never, overrides as never, services)).toBe(expected);
  });

  it("waits for the overrides read to end before acting", () => {
    expect(needsSyncSetup(withSyncd, null, one, false)).toBe(false);
  });
});
