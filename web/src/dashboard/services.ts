// What the dashboard derives from the service list: the health value as the
// control API writes it ("healthy", "unhealthy" with its reason, "unknown"),
// the search and filter, the order of the cards and the status-bar counts.
import type { ServiceInstance } from "../api/types";
import { scheduledRestart } from "./restarts";

export type HealthKind = "healthy" | "unhealthy" | "other" | "none";

export interface Health {
  kind: HealthKind;
  text: string; // what the card shows after "Health:"
  reason?: string;
}

export function healthOf(service: ServiceInstance): Health {
  const health = service.status?.health;
  if (!health || health.status === undefined || health.status === null) return { kind: "none", text: "Unknown" };
  const value = health.status;
  if (value === "healthy") return { kind: "healthy", text: "Healthy" };
  if (value === "unhealthy") {
    const reason = typeof health.status_reason === "string" ? health.status_reason : "";
    return { kind: "unhealthy", text: reason ? `Unhealthy: ${reason}` : "Unhealthy", reason };
  }
  if (typeof value === "string") return { kind: "other", text: value };
  return { kind: "none", text: "Unknown" };
}

export const nextHealthCheck = (s: ServiceInstance): string | undefined => textOrUndefined(s.status?.health?.next_check);
// A restart the policy has scheduled for a failed service (restarts.ts).
export const nextRestart = (s: ServiceInstance): string | undefined => scheduledRestart(s);

function textOrUndefined(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

export const FILTERS = [
  { value: "all", label: "All Services" },
  { value: "running", label: "Running" },
  { value: "stopped", label: "Stopped" },
  { value: "failed", label: "Failed" },
  { value: "starting", label: "Starting" },
  { value: "healthy", label: "Healthy" },
  { value: "unhealthy", label: "Unhealthy" },
  { value: "binary", label: "Services (Binary)" },
  { value: "static", label: "Webapps (Static)" },
] as const;

export type ServiceFilter = (typeof FILTERS)[number]["value"];

function matchesFilter(s: ServiceInstance, filter: ServiceFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "binary":
    case "static":
      return s.type === filter;
    case "healthy":
      return healthOf(s).kind === "healthy";
    case "unhealthy":
      return healthOf(s).kind === "unhealthy";
    default:
      return (s.status?.state ?? "").toLowerCase() === filter;
  }
}

export function filterServices(services: ServiceInstance[], term: string, filter: ServiceFilter): ServiceInstance[] {
  const t = term.toLowerCase();
  const found = services.filter(
    (s) =>
      (t === "" || [s.name, s.label, s.description].some((f) => typeof f === "string" && f.toLowerCase().includes(t))) &&
      matchesFilter(s, filter),
  );
  const rank = (s: ServiceInstance) => (s.type === "static" ? 0 : 1);
  return found.sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name));
}

export interface StatusBarCounts {
  healthy: number;
  nextHealthCheck?: string;
  pendingRestarts: number;
  nextRestart?: string;
}

// Counted over the whole list; the earliest times are the first in text order.
export function statusBarCounts(services: ServiceInstance[]): StatusBarCounts {
  const checks = services.map(nextHealthCheck).filter((t): t is string => !!t).sort();
  const restarts = services.map(nextRestart).filter((t): t is string => !!t).sort();
  return {
    healthy: services.filter((s) => healthOf(s).kind === "healthy").length,
    nextHealthCheck: checks[0],
    pendingRestarts: restarts.length,
    nextRestart: restarts[0],
  };
}

// The toast after a manual health check, from the health the check answered.
export function healthToast(name: string, health: { status?: unknown; status_reason?: unknown } | undefined | null):
  { kind: "success" | "warning" | "info"; message: string } {
  if (!health || health.status === undefined || health.status === null) return { kind: "info", message: `Health check completed for '${name}'` };
  if (health.status === "healthy") return { kind: "success", message: `Service '${name}' is healthy` };
  if (health.status === "unhealthy") {
    const reason = typeof health.status_reason === "string" ? health.status_reason : "";
    return { kind: "warning", message: `Service '${name}' is unhealthy: ${reason}` };
  }
  return { kind: "info", message: `Service '${name}' health status: ${String(health.status)}` };
}
