// The start-up gate: holds the interface back until the control API's status
// route answers with a 2xx status, probing at once and then every 500 ms.
import { useEffect, useState } from "react";
import { Loader2 } from "lucide-react";
import { CONTROL_API_BASE } from "../api/ControlApiClient";
import { isAppEnvironment } from "../shell/bridge";

export const READINESS_PROBE_INTERVAL_MS = 500;
export const READINESS_PROBE_TIMEOUT_MS = 2000;

export interface ServiceReadinessGate {
  isReady: boolean;
  isStarting: boolean;
  isAppEnvironment: boolean;
}

// One probe: true for a 2xx answer; any other status, a time-out or a failed
// connection is "not ready yet". It never raises and never reads the body.
export async function probeReadiness(fetchImpl: typeof fetch = (i, n) => globalThis.fetch(i, n)): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), READINESS_PROBE_TIMEOUT_MS);
  try {
    const response = await fetchImpl(`${CONTROL_API_BASE}/api/orchestrator/status`, { signal: controller.signal, credentials: "omit" });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The first probe, started by the main script before the router loads the
// page's script, so that the answer is on its way while that loads instead of
// being asked for only when the layout first draws.
let earlyProbe: Promise<boolean> | null = null;
let earlyTaken = false;

export function startEarlyProbe(probe: () => Promise<boolean> = probeReadiness): void {
  if (earlyProbe === null && !earlyTaken) earlyProbe = probe();
}

// The early probe's answer, for the gate's first attempt and only once; none
// when no early probe was started.
export function takeEarlyProbe(): Promise<boolean> | null {
  const early = earlyProbe;
  earlyProbe = null;
  earlyTaken = true;
  return early;
}

export function useServiceReadinessGate(probe: () => Promise<boolean> = probeReadiness): ServiceReadinessGate {
  const [gate, setGate] = useState<ServiceReadinessGate>({ isReady: false, isStarting: false, isAppEnvironment: false });

  useEffect(() => {
    let done = false;
    setGate({ isReady: false, isStarting: true, isAppEnvironment: isAppEnvironment() });
    const attempt = async (first = false) => {
      const ready = await ((first ? takeEarlyProbe() : null) ?? probe());
      // A probe still in flight after the layout is gone, or after another
      // probe opened the gate, changes nothing.
      if (!ready || done) return;
      done = true;
      clearInterval(timer);
      console.log("[Service] API is ready");
      setGate((g) => ({ ...g, isReady: true, isStarting: false }));
    };
    const timer = setInterval(attempt, READINESS_PROBE_INTERVAL_MS);
    void attempt(true);
    return () => {
      done = true;
      clearInterval(timer);
    };
  }, [probe]);

  return gate;
}

export function WaitingScreen() {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-4">
      <Loader2 className="h-10 w-10 animate-spin text-primary" />
      <h1 className="text-muted-foreground">Starting Zorvane service...</h1>
    </div>
  );
}
