// The page of route "/settings": the manifest URL and the orchestrator's
// heavy controls (start, stop, restart and the three resets), each behind a
// confirmation and reported in a toast.
import { useState } from "react";
import { useNavigate } from "react-router";
import { ArrowLeft, Loader2, Settings as SettingsIcon } from "lucide-react";
import { useAppStore } from "../store/AppStore";
import { selectManifestLoading } from "../store/manifestSlice";
import { selectOrchestratorRunning } from "../store/orchestratorSlice";
import { Button } from "../components/Button";
import { IconButton } from "../components/ui";
import { ManifestSection } from "../components/settings/ManifestSection";
import { OrchestratorDialog, type OrchestratorOperation } from "../components/settings/OrchestratorDialogs";

const red = "!bg-red-700 !text-white";
const amber = "!bg-amber-700 !text-white";

export function Settings() {
  const navigate = useNavigate();
  const loading = useAppStore(selectManifestLoading);
  const running = useAppStore(selectOrchestratorRunning);
  const [open, setOpen] = useState<OrchestratorOperation | null>(null);

  const header = (
    <header className="flex items-center justify-between gap-2">
      <div className="flex items-center gap-3">
        <SettingsIcon className="h-7 w-7" />
        <div>
          <h1 className="text-2xl font-bold">Settings</h1>
          <p className="text-sm text-muted-foreground">Configure your Zorvane application</p>
        </div>
      </div>
      <IconButton label="Back to Dashboard" align="end" onClick={() => navigate("/")}>
        <ArrowLeft className="h-5 w-5" />
      </IconButton>
    </header>
  );

  if (loading) {
    return (
      <div className="mx-auto max-w-3xl space-y-6 p-6">
        {header}
        <div className="flex justify-center py-12" role="status" aria-label="Loading">
          <Loader2 className="h-8 w-8 animate-spin text-primary" />
        </div>
      </div>
    );
  }

  return (
    <div className="mx-auto max-w-3xl space-y-6 p-6">
      {header}
      <ManifestSection running={running} />
      <section className="space-y-6 rounded-lg border border-red-300 bg-card p-6 dark:border-red-900">
        <div>
          <h2 className="text-lg font-semibold text-red-700 dark:text-red-400">Danger Zone</h2>
          <p className="text-sm text-muted-foreground">Critical orchestrator controls - use with caution</p>
        </div>
        <div className="space-y-2">
          <h3 className="font-medium">Orchestrator Control</h3>
          <p className="text-sm text-muted-foreground">
            {running
              ? "Stop the orchestrator and all running services. This will terminate all active processes."
              : "Start the orchestrator to begin managing services according to the current manifest."}
          </p>
          <div className="flex flex-wrap gap-2">
            {running ? (
              <>
                <Button className={red} onClick={() => setOpen("stop")}>
                  Stop Orchestrator
                </Button>
                <Button className={amber} onClick={() => setOpen("restart")}>
                  Restart Orchestrator
                </Button>
              </>
            ) : (
              <Button onClick={() => setOpen("start")}>Start Orchestrator</Button>
            )}
          </div>
        </div>
        <div className="space-y-2">
          <h3 className="font-medium">Reset Operations</h3>
          <p className="text-sm text-muted-foreground">These operations require the orchestrator to be stopped and will permanently remove data.</p>
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" disabled={running} onClick={() => setOpen("resetCache")}>
              Reset Cache
            </Button>
            <Button variant="outline" disabled={running} onClick={() => setOpen("resetDatabase")}>
              Reset Database
            </Button>
            <Button className={red} disabled={running} onClick={() => setOpen("resetData")}>
              Reset All Data
            </Button>
          </div>
          {running && <p className="text-sm text-amber-700 dark:text-amber-400">Stop the orchestrator to access reset operations</p>}
        </div>
      </section>
      <OrchestratorDialog operation={open} onClose={() => setOpen(null)} />
    </div>
  );
}
