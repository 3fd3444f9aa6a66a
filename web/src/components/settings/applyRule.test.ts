import { describe, expect, it } from "vitest";
import type { Manifest, OrchestratorStatus } from "../../api/types";
import { manifestApplyPlan, manifestLoaded } from "./applyRule";

const manifest: Manifest = { version: "7", services: {} };
const status = (manifest_version?: string | null): OrchestratorStatus => ({ status: "running", reconciler: { manifest_version } });

describe("applying a manifest from the settings page", () => {
  it.each([
    ["stopped, with a manifest", false, true, { allowed: true, restart: false }],
    ["stopped, with none", false, false, { allowed: true, restart: false }],
    ["running with nothing loaded", true, false, { allowed: true, restart: false }],
    ["running with a manifest", true, true, { allowed: false, restart: true }],
  ])("%s", (_, running, loaded, plan) => {
    expect(manifestApplyPlan(running, loaded)).toEqual(plan);
  });

  it.each([
    ["a stored manifest", manifest, null, true],
    ["the reconciler's version", null, status("7"), true],
    ["neither", null, status(null), false],
    ["an empty version", null, status(""), false],
    ["no status yet", null, null, false],
  ])("loaded from %s: %s", (_, held, st, loaded) => {
    expect(manifestLoaded(held, st)).toBe(loaded);
  });
});
