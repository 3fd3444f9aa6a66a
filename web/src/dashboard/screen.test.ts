import { describe, expect, it } from "vitest";
import type { ErrorInfo } from "../api/errorInfo";
import type { ConnectionState } from "../store/connectionSlice";
import { dashboardScreen, type DashboardScreen } from "./screen";

const failure = (status: number | undefined): ErrorInfo => ({ message: "x", status, timestamp: 0 });
const manifest = { version: "1", services: { web: {} } };
const one = [{ name: "web" }];

describe("dashboard screen", () => {
  it.each<[string, ConnectionState, ErrorInfo | null, boolean, boolean, DashboardScreen]>([
    ["first reads under way", "connecting", null, false, false, "connection"],
    ["the status read answered 500", "connecting", failure(500), false, false, "status-failed"],
    ["the status read answered 503", "connecting", failure(503), false, false, "status-failed"],
    ["the status read timed out", "connecting", failure(408), false, false, "status-failed"],
    ["no answer at all: the retries go on", "connecting", failure(0), false, false, "connection"],
    ["a failure without a status", "connecting", failure(undefined), false, false, "connection"],
    ["a retry counting down after a 500", "waiting", failure(500), false, false, "connection"],
    ["retries used up", "error", failure(0), false, false, "connection"],
    ["connected: a later error answer leaves the dashboard", "connected", failure(500), true, true, "dashboard"],
    ["connected, no manifest", "connected", null, false, true, "first-run"],
    ["connected, no service", "connected", null, true, false, "first-run"],
    ["connected with both", "connected", null, true, true, "dashboard"],
  ])("%s", (_, connectionState, statusError, withManifest, withServices, screen) => {
    expect(dashboardScreen({ connectionState, statusError, manifest: withManifest ? manifest : null, services: withServices ? one : [] })).toBe(screen);
  });
});
