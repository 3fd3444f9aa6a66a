// The page of route "/": the connection screen while the control API cannot
// be read or holds no manifest yet (or what failed, when its status read
// ends in an error answer), the first-run rule, and the dashboard.
import { useEffect } from "react";
import { useNavigate } from "react-router";
import { appStore, useAppStore } from "../store/AppStore";
import { selectOverridesRead } from "../store/overridesSlice";
import { selectOrchestratorError } from "../store/orchestratorSlice";
import { firstRunRule } from "../store/sharedFirstRun";
import { ConnectionScreen } from "../components/ConnectionScreen";
import { DashboardView } from "../components/DashboardView";
import { FailureScreen } from "../components/FailureScreen";
import { needsSyncSetup } from "../dashboard/syncRule";
import { dashboardScreen } from "../dashboard/screen";
import { failureText } from "../api/ApiError";
import { MANIFEST_URL_FIELD } from "../settings";

export function Dashboard() {
  const navigate = useNavigate();
  const connectionState = useAppStore((s) => s.connectionState);
  const retryCount = useAppStore((s) => s.retryCount);
  const maxRetries = useAppStore((s) => s.maxRetries);
  const nextRetryIn = useAppStore((s) => s.nextRetryIn);
  const lastError = useAppStore((s) => s.lastError);
  const statusError = useAppStore(selectOrchestratorError);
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

  switch (dashboardScreen({ connectionState, statusError, manifest, services })) {
    case "status-failed":
      return (
        <FailureScreen
          title="Initialization Error"
          message="The orchestrator's status could not be read: the control API answered with an error."
          error={statusError ? failureText(statusError) : ""}
          hint="Zorvane keeps asking and goes on as soon as the status can be read."
          onRetry={retry}
        />
      );
    case "connection":
      return <ConnectionScreen retryCount={retryCount} maxRetries={maxRetries} nextRetryIn={nextRetryIn} lastError={lastError} onRetry={retry} />;
    case "first-run":
      return (
        <ConnectionScreen
          firstRun
          retryCount={0}
          maxRetries={maxRetries}
          nextRetryIn={0}
          lastError={null}
          failure={firstRunFailure}
          // Straight to the field where another manifest is named.
          onOpenSettings={() => navigate("/settings", { state: { focus: MANIFEST_URL_FIELD } })}
          onRetry={retry}
        />
      );
    case "dashboard":
      return <DashboardView />;
  }
}
