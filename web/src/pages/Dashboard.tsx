// The page of route "/": the connection screen while the control API cannot
// be read or holds no manifest yet, the first-run rule, and the dashboard.
import { useEffect } from "react";
import { useNavigate } from "react-router";
import { Settings as SettingsIcon } from "lucide-react";
import { appStore, useAppStore } from "../store/AppStore";
import { firstRunRule } from "../store/sharedFirstRun";
import { ConnectionScreen } from "../components/ConnectionScreen";

export function Dashboard() {
  const navigate = useNavigate();
  const connectionState = useAppStore((s) => s.connectionState);
  const retryCount = useAppStore((s) => s.retryCount);
  const maxRetries = useAppStore((s) => s.maxRetries);
  const nextRetryIn = useAppStore((s) => s.nextRetryIn);
  const lastError = useAppStore((s) => s.lastError);
  const manifest = useAppStore((s) => s.manifest);
  const services = useAppStore((s) => s.services);
  const status = useAppStore((s) => s.orchestratorStatus);

  // The first-run rule looks at the store whenever it changes while the page is shown.
  useEffect(() => {
    void firstRunRule.maybeRun();
    return appStore.subscribe(() => void firstRunRule.maybeRun());
  }, []);

  const retry = () => {
    appStore.getState().resetConnectionState();
    firstRunRule.clear();
    window.location.reload();
  };

  if (connectionState === "connecting" || connectionState === "waiting" || connectionState === "error") {
    return <ConnectionScreen retryCount={retryCount} maxRetries={maxRetries} nextRetryIn={nextRetryIn} lastError={lastError} onRetry={retry} />;
  }
  if (manifest === null || services.length === 0) {
    return <ConnectionScreen firstRun retryCount={0} maxRetries={maxRetries} nextRetryIn={0} lastError={null} onRetry={retry} />;
  }
  return (
    <div className="mx-auto max-w-6xl space-y-6 p-6">
      <header className="flex items-center justify-between">
        <div>
          <h1 className="text-2xl font-bold">Zorvane</h1>
          <p className="text-muted-foreground">Monitor and manage your services</p>
        </div>
        <button type="button" title="Open Settings" aria-label="Open Settings" className="rounded p-2 hover:bg-muted" onClick={() => navigate("/settings")}>
          <SettingsIcon className="h-5 w-5" />
        </button>
      </header>
      <p>
        Orchestrator {status?.status ?? "unknown"} · {services.length} service{services.length === 1 ? "" : "s"}
      </p>
    </div>
  );
}
