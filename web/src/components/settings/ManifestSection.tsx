// The settings page's manifest URL: the field (starting at the default URL,
// not the current source), its reset button, and the update behind a
// confirmation, which restarts a running orchestrator afterwards unless it
// runs with no manifest loaded (applyRule.ts).
import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { Loader2, RotateCcw } from "lucide-react";
import { toast } from "sonner";
import { appStore, useAppStore } from "../../store/AppStore";
import { DEFAULT_MANIFEST_URL, MANIFEST_URL_FIELD } from "../../settings";
import { selectOrchestratorStatus } from "../../store/orchestratorSlice";
import { manifestApplyPlan, manifestLoaded } from "./applyRule";
import { Button } from "../Button";
import { ConfirmDialog, IconButton } from "../ui";
import { ManifestFileField } from "./ManifestFileField";
import { failureText } from "../../api/ApiError";

// The default URL's form with its file name left open.
const PLACEHOLDER = `${DEFAULT_MANIFEST_URL.slice(0, DEFAULT_MANIFEST_URL.lastIndexOf("/") + 1)}...`;

export function ManifestSection({ running }: { running: boolean }) {
  const manifest = useAppStore((s) => s.manifest);
  const status = useAppStore(selectOrchestratorStatus);
  const plan = manifestApplyPlan(running, manifestLoaded(manifest, status));
  const [url, setUrl] = useState(DEFAULT_MANIFEST_URL);
  // Sent here to name another manifest: the field has the focus, its text selected.
  const field = useRef<HTMLInputElement>(null);
  const location = useLocation();
  const focusAsked = (location.state as { focus?: string } | null)?.focus === MANIFEST_URL_FIELD;
  useEffect(() => {
    if (focusAsked) field.current?.select();
  }, [focusAsked]);
  const [updating, setUpdating] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  // The comparison uses the field as typed; the update sends it trimmed.
  const isCurrent = manifest?.source !== undefined && url === manifest.source;

  const update = async () => {
    const target = url.trim();
    if (target === "") {
      toast.error("Please enter a manifest URL");
      return;
    }
    setConfirmOpen(false);
    setUpdating(true);
    const store = appStore.getState();
    try {
      await store.setManifestFromUrl(target);
      toast.success("Manifest updated successfully");
      if (plan.restart) {
        toast.info("Restarting orchestrator...");
        await store.stopOrchestrator();
        await store.startOrchestrator();
        toast.success("Orchestrator restarted");
      }
    } catch (error) {
      console.error("Failed to update manifest:", error);
      toast.error("Failed to update manifest", { description: failureText(error) });
    } finally {
      setUpdating(false);
    }
  };

  return (
    <section className="space-y-4 rounded-lg border border-border bg-card p-6">
      <div>
        <h2 className="text-lg font-semibold">Manifest Configuration</h2>
        <p className="text-sm text-muted-foreground">Update the service manifest URL to change your application configuration</p>
      </div>
      <div className="space-y-2">
        <label htmlFor={MANIFEST_URL_FIELD} className="text-sm font-medium">
          Manifest URL
        </label>
        <div className="relative">
          <input
            ref={field}
            id={MANIFEST_URL_FIELD}
            // A text field: a URL field would drop surrounding blanks, and
            // the comparison with the source uses the field as typed.
            type="text"
            inputMode="url"
            className="w-full rounded-md border border-border bg-background px-3 py-2 pr-10 font-mono text-sm disabled:opacity-50"
            placeholder={PLACEHOLDER}
            value={url}
            disabled={updating}
            onChange={(e) => setUrl(e.target.value)}
          />
          {url !== DEFAULT_MANIFEST_URL && (
            <span className="absolute right-2 top-1/2 -translate-y-1/2">
              <IconButton
                label="Reset to default manifest URL"
                align="end"
                disabled={updating}
                className="p-1 text-muted-foreground"
                onClick={() => setUrl(DEFAULT_MANIFEST_URL)}
              >
                <RotateCcw className="h-4 w-4" />
              </IconButton>
            </span>
          )}
        </div>
        {manifest && (
          <p className="text-sm text-muted-foreground">
            Current version: <code className="rounded bg-muted px-1">{manifest.version}</code>
          </p>
        )}
      </div>
      <Button disabled={url.trim() === "" || updating || !plan.allowed || isCurrent} onClick={() => setConfirmOpen(true)}>
        {updating ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" />
            Updating...
          </>
        ) : (
          "Update Manifest"
        )}
      </Button>
      {!plan.allowed && <p className="text-sm text-amber-700 dark:text-amber-400">Stop the orchestrator first to update the manifest</p>}
      {plan.allowed && isCurrent && <p className="text-sm text-muted-foreground">This URL is already the current manifest source</p>}
      <ManifestFileField allowed={plan.allowed} />
      <ConfirmDialog
        open={confirmOpen}
        onOpenChange={setConfirmOpen}
        title="Update Manifest?"
        text={
          <>
            <p>This will update the service manifest to:</p>
            <code className="block break-all rounded bg-muted p-2 font-mono text-xs text-foreground">{url}</code>
            {plan.restart && (
              <p className="rounded-md border border-amber-300 bg-amber-50 p-2 text-amber-800 dark:bg-amber-950/30 dark:text-amber-300">
                The orchestrator will be restarted automatically.
              </p>
            )}
            {manifest && <p>Current version: {manifest.version}</p>}
          </>
        }
        confirm="Update Manifest"
        onConfirm={() => void update()}
      />
    </section>
  );
}
