// The page of route "/": the connection screen while the control API cannot
// be read or holds no manifest yet, the first-run rule, and the dashboard.
import { useEffect } from "react";
import { useNavigate } from "react-router";
import { appStore, useAppStore } from "../store/AppStore";
import { selectOverridesRead } from "../store/overridesSlice";
import { firstRunRule } from "../store/sharedFirstRun";
import { ConnectionScreen } from "../components/ConnectionScreen";
import { DashboardView } from "../components/DashboardView";
import { needsSyncSetup } from "../dashboard/syncRule";

export function Dashboard() {
  const navigate = useNavigate();
  const connectionState = useAppStore((s) => s.connectionState);
  const retryCount = useAppStore((s) => s.retryCount);
  const maxRetries = useAppStore((s) => s.maxRetries);
  const nextRetryIn = useAppStore((s) => s.nextRetryIn);
  const lastError = useAppStore((s) => s.lastError);
  const manifest = useAppStore((s) => s.manifest);
  const services = useAppStore((s) => s.services);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const overridesRead = useAppStore(selectOverridesRead);
  const firstRunFailure = useAppStore((s) => s.firstRunFailure);

  // The first-run rule looks at the store whenever it changes while the page is shown.
  useEffect(() => {
    void firstRunRule.maybeRun();
    return appStore.subscribe(() => void firstRunRule.maybeRun());
  }, []);

  // The sync rule: a managed sync service without a sync key leads to its setup.
  useEffect(() => {
    if (needsSyncSetup(manifest, overrides, services, overridesRead)) navigate("/configure");
  }, [manifest, overrides, services, overridesRead, navigate]);

  const retry = () => {
    appStore.getState().resetConnectionState();
    firstRunRule.clear();
    window.location.reload();
  };

  if (connectionState === "connecting" || connectionState === "waiting" || connectionState === "error") {
    return <ConnectionScreen retryCount={retryCount} maxRetries={maxRetries} nextRetryIn={nextRetryIn} lastError={lastError} onRetry={retry} />;
  }
  if (manifest === null || services.length === 0) {
    return (
      <ConnectionScreen
        firstRun
        retryCount={0}
        maxRetries={maxRetries}
        nextRetryIn={0}
        lastError={null}
        failure={firstRunFailure}
        onOpenSettings={() => navigate("/settings")}
        onRetry={retry}
      />
    );
  }
  return <DashboardView />;
}
