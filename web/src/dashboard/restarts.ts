// What the restart policy will do for a service that is down after a
// failure, read from the service's view: its restart settings (`restart`:
// mode "never", "limited" with `attempts`, or "always") and the policy's
// record (`status.restart`: `count` restarts so far, `next_eligible` when
// the next one may come).
//
// The rules, in order:
//   1. Only a Failed service waits for a restart; any other state: "none"
//      (a running service's record keeps its last `next_eligible` for a
//      while, which announces nothing).
//   2. Mode "never": "off", the policy never restarts it.
//   3. Mode "limited" with `count` ≥ `attempts`: "used-up", the policy has
//      given up (whether or not the view still carries a `next_eligible`).
//   4. A `next_eligible` time: "scheduled" for that time (overdue while the
//      next pass has not come yet).
//   5. Mode "limited" or "always" without a time: "due", the next pass
//      restarts it.
//   6. No restart settings in the view: "unknown", nothing is claimed.
// In the "off" and "used-up" cases the service stays down until someone
// starts it.
import type { ServiceInstance } from "../api/types";

export type RestartOutlook =
  | { kind: "none" }
  | { kind: "off" }
  | { kind: "used-up"; count: number; attempts: number }
  | { kind: "scheduled"; at: string }
  | { kind: "due" }
  | { kind: "unknown" };

export function restartOutlook(service: ServiceInstance): RestartOutlook {
  if (service.status?.state !== "Failed") return { kind: "none" };
  const mode = service.restart?.mode;
  const record = service.status.restart;
  const count = typeof record?.count === "number" ? record.count : 0;
  const attempts = service.restart?.attempts;
  if (mode === "never") return { kind: "off" };
  if (mode === "limited" && typeof attempts === "number" && count >= attempts) return { kind: "used-up", count, attempts };
  const at = record?.next_eligible;
  if (typeof at === "string" && at !== "") return { kind: "scheduled", at };
  if (mode === "limited" || mode === "always") return { kind: "due" };
  return { kind: "unknown" };
}

// The time of the restart the policy has scheduled, if any.
export function scheduledRestart(service: ServiceInstance): string | undefined {
  const outlook = restartOutlook(service);
  return outlook.kind === "scheduled" ? outlook.at : undefined;
}

// Whether the service stays down until someone starts it.
export const waitsForStart = (outlook: RestartOutlook) => outlook.kind === "off" || outlook.kind === "used-up";

// The card's words for a service the policy will not restart.
export function stayDownText(outlook: RestartOutlook): string | undefined {
  if (outlook.kind === "off") return "Automatic restarts are off for this service: it stays down until you start it.";
  if (outlook.kind === "used-up") {
    return `Automatic restarts used up (${outlook.count} of ${outlook.attempts}): it stays down until you start it.`;
  }
  return undefined;
}
