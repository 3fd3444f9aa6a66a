// A JSON view in a bottom sheet: heading, second line, search, copy and the
// reveal of masked secrets.
import { useEffect, useMemo, useState } from "react";
import { Check, Copy, Eye, EyeOff, Loader2 } from "lucide-react";
import { toast } from "sonner";
import { ResizableBottomSheet } from "./ResizableBottomSheet";
import { JsonViewer } from "./JsonViewer";
import { Button } from "./Button";
import { maskNeverShown } from "../json/mask";

export interface JsonPanelProps {
  open: boolean;
  onClose(): void;
  heading: string;
  subtitle?: string;
  data: unknown;
  // The same value with its secrets masked; shown and copied until revealed.
  masked: unknown;
  loading?: boolean;
  emptyText?: string;
  // Copy feedback: "Copied" on the button for 2 s, or a toast with this text.
  copyToast?: string;
  resetOnOpen?: boolean;
}

export function JsonPanel({ open, onClose, heading, subtitle, data, masked, loading = false, emptyText, copyToast, resetOnOpen = false }: JsonPanelProps) {
  const [term, setTerm] = useState("");
  const [copied, setCopied] = useState(false);
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    if (!open) {
      setTerm("");
      setRevealed(false);
    }
  }, [open]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const hasSecrets = useMemo(() => JSON.stringify(data) !== JSON.stringify(masked), [data, masked]);
  // Values that are never shown (the sync encryption key) stay masked even
  // when the other secrets are revealed.
  const shown = useMemo(() => maskNeverShown(revealed ? data : masked), [revealed, data, masked]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(shown, null, 2));
      if (copyToast) toast.success(copyToast);
      else setCopied(true);
    } catch (error) {
      console.error("Failed to copy:", error);
      toast.error("Failed to copy to clipboard");
    }
  };

  const empty = data === null || data === undefined;
  return (
    <ResizableBottomSheet open={open} onClose={onClose} label={heading} resetOnOpen={resetOnOpen}>
      <div className="flex h-full flex-col gap-3">
        <div className="flex flex-wrap items-start gap-3 pr-8">
          <div className="mr-auto">
            <h3 className="text-lg font-semibold">{heading}</h3>
            {subtitle && <p className="text-sm text-muted-foreground">{subtitle}</p>}
          </div>
          <input className="h-8 w-56 rounded border border-border bg-background px-2 text-sm" placeholder="Search JSON..." value={term} onChange={(e) => setTerm(e.target.value)} />
          {hasSecrets && (
            <Button variant="outline" className="h-8 px-3" onClick={() => setRevealed(!revealed)}>
              {revealed ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
              {revealed ? "Hide secrets" : "Reveal secrets"}
            </Button>
          )}
          <Button variant="outline" className="h-8 px-3" disabled={empty} onClick={() => void copy()}>
            {copied ? <Check className="h-4 w-4" /> : <Copy className="h-4 w-4" />}
            {copied ? "Copied" : "Copy"}
          </Button>
        </div>
        <div className="min-h-0 flex-1 overflow-auto">
          {loading ? (
            <div className="flex justify-center p-8">
              <Loader2 className="h-6 w-6 animate-spin" />
            </div>
          ) : empty && emptyText ? (
            <p className="p-8 text-center text-muted-foreground">{emptyText}</p>
          ) : (
            <JsonViewer data={empty ? {} : shown} searchTerm={term} />
          )}
        </div>
      </div>
    </ResizableBottomSheet>
  );
}
