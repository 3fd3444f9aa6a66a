import { describe, expect, it } from "vitest";
import type { ServiceInstance } from "../api/types";
import { restartOutlook, stayDownText, waitsForStart } from "./restarts";

const AT = "2026-01-01T00:02:00Z";
const service = (state: string, settings: ServiceInstance["restart"] | undefined, record: object | undefined): ServiceInstance => ({
  name: "worker",
  restart: settings,
  status: { state, restart: record as never },
});

describe("restart outlook", () => {
  it.each([
    ["running, with a past record", "Running", { mode: "limited", attempts: 3 }, { count: 3, next_eligible: AT }, { kind: "none" }],
    ["stopped on request", "Stopped", { mode: "always" }, { count: 1, next_eligible: AT }, { kind: "none" }],
    ["failed, a restart scheduled", "Failed", { mode: "limited", attempts: 5 }, { count: 2, next_eligible: AT }, { kind: "scheduled", at: AT }],
    ["failed, always, scheduled", "Failed", { mode: "always", attempts: 3 }, { count: 9, next_eligible: AT }, { kind: "scheduled", at: AT }],
    ["failed, no time yet: the next pass", "Failed", { mode: "limited", attempts: 3 }, { count: 0, next_eligible: null }, { kind: "due" }],
    ["failed, always, no time", "Failed", { mode: "always", attempts: 3 }, { count: 4 }, { kind: "due" }],
    ["restarts used up", "Failed", { mode: "limited", attempts: 3 }, { count: 3, next_eligible: null }, { kind: "used-up", count: 3, attempts: 3 }],
    ["more than used up", "Failed", { mode: "limited", attempts: 3 }, { count: 4 }, { kind: "used-up", count: 4, attempts: 3 }],
    // An agent that still sends the last time after giving up says nothing new.
    ["used up, a stale time", "Failed", { mode: "limited", attempts: 3 }, { count: 3, next_eligible: AT }, { kind: "used-up", count: 3, attempts: 3 }],
    ["no attempts allowed", "Failed", { mode: "limited", attempts: 0 }, { count: 0 }, { kind: "used-up", count: 0, attempts: 0 }],
    ["restarts off", "Failed", { mode: "never", attempts: 3 }, { count: 0, next_eligible: null }, { kind: "off" }],
    ["restarts off, a stale time", "Failed", { mode: "never" }, { count: 1, next_eligible: AT }, { kind: "off" }],
    ["no record at all", "Failed", { mode: "limited", attempts: 3 }, undefined, { kind: "due" }],
    ["no settings, a time", "Failed", undefined, { count: 1, next_eligible: AT }, { kind: "scheduled", at: AT }],
    ["no settings, no time", "Failed", undefined, { count: 1 }, { kind: "unknown" }],
  ])("%s", (_, state, settings, record, outlook) => {
    expect(restartOutlook(service(state, settings as never, record))).toEqual(outlook);
  });

  it.each([
    [{ kind: "used-up", count: 5, attempts: 5 } as const, true, "Automatic restarts used up (5 of 5): it stays down until you start it."],
    [{ kind: "off" } as const, true, "Automatic restarts are off for this service: it stays down until you start it."],
    [{ kind: "scheduled", at: AT } as const, false, undefined],
    [{ kind: "due" } as const, false, undefined],
    [{ kind: "none" } as const, false, undefined],
  ])("%j waits for a start: %s", (outlook, waits, text) => {
    expect(waitsForStart(outlook)).toBe(waits);
    expect(stayDownText(outlook)).toBe(text);
  });
});
