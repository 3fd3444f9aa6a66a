// Which screen the dashboard's route shows, from the connection state, the
// last failure of the status read and what is held. In order:
//   1. "connection": the control API is being reached, or a retry waits
//      (connecting, waiting, error), and nothing says why it is not read;
//   2. "status-failed": still connecting, and the status read ended in an
//      answer of the API that is not a document (an error status, a
//      time-out): no retry is counted for those, so the connection screen
//      would wait for ever without saying why; this screen names the
//      failure and offers a retry, while the poll goes on asking;
//   3. "first-run": connected, but no manifest is held or no service is
//      listed;
//   4. "dashboard".
import type { ErrorInfo } from "../api/errorInfo";
import type { Manifest, ServiceInstance } from "../api/types";
import type { ConnectionState } from "../store/connectionSlice";

export type DashboardScreen = "connection" | "status-failed" | "first-run" | "dashboard";

export interface ScreenInputs {
  connectionState: ConnectionState;
  // The status read's recorded failure (`errors.orchestrator`), none after a success.
  statusError: ErrorInfo | null | undefined;
  manifest: Manifest | null;
  services: ServiceInstance[];
}

// A failure that got no answer at all (status 0): the retries handle those.
const answered = (e: ErrorInfo) => typeof e.status === "number" && e.status !== 0;

export function dashboardScreen({ connectionState, statusError, manifest, services }: ScreenInputs): DashboardScreen {
  if (connectionState === "connecting" && statusError && answered(statusError)) return "status-failed";
  if (connectionState !== "connected") return "connection";
  if (manifest === null || services.length === 0) return "first-run";
  return "dashboard";
}
