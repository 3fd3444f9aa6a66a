// The settings page's manifest file: an absolute path on this machine that
// the orchestrator reads (JSON or YAML), for when the manifest URL cannot be
// reached (a first start without network, say). Like the URL it is applied
// while the orchestrator is stopped or runs with no manifest (applyRule.ts).
import { useState } from "react";
import { Loader2 } from "lucide-react";
import { toast } from "sonner";
import { appStore } from "../../store/AppStore";
import { failureText } from "../../api/ApiError";
import { Button } from "../Button";

export function ManifestFileField({ allowed }: { allowed: boolean }) {
  const [path, setPath] = useState("");
  const [applying, setApplying] = useState(false);
  const target = path.trim();

  const apply = async () => {
    setApplying(true);
    try {
      await appStore.getState().setManifestFromFile(target);
      toast.success("Manifest updated successfully");
    } catch (error) {
      console.error("Failed to update manifest:", error);
      toast.error("Failed to update manifest", { description: failureText(error) });
    } finally {
      setApplying(false);
    }
  };

  return (
    <div className="space-y-2">
      <label htmlFor="manifest-file" className="text-sm font-medium">
        Manifest File
      </label>
      <div className="flex gap-2">
        <input
          id="manifest-file"
          type="text"
          className="min-w-0 flex-1 rounded-md border border-border bg-background px-3 py-2 font-mono text-sm disabled:opacity-50"
          placeholder="/path/to/manifest.json"
          value={path}
          disabled={applying}
          onChange={(e) => setPath(e.target.value)}
        />
        <Button variant="outline" disabled={target === "" || applying || !allowed} onClick={() => void apply()}>
          {applying ? (
            <>
              <Loader2 className="h-4 w-4 animate-spin" />
              Applying...
            </>
          ) : (
            "Apply File"
          )}
        </Button>
      </div>
      <p className="text-xs text-muted-foreground">An absolute path to a JSON or YAML manifest on this machine.</p>
    </div>
  );
}
