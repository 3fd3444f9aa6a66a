// How to open a static service: over the LAN address or on this machine.
import * as Dialog from "@radix-ui/react-dialog";
import { Lightbulb } from "lucide-react";
import { toast } from "sonner";
import { openUrl } from "../shell/bridge";
import { Button } from "./Button";
import { useFocusReturn } from "./focusReturn";

export interface ServiceAccessDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  label: string;
  lanIp: string;
  port: number;
}

export function ServiceAccessDialog({ open, onOpenChange, label, lanIp, port }: ServiceAccessDialogProps) {
  const network = `http://${lanIp}:${port}`;
  const local = `http://localhost:${port}`;
  const giveFocusBack = useFocusReturn(open);
  // A failing opener keeps the dialog open and shows nothing but the console line.
  const go = async (url: string, notify: () => void) => {
    try {
      await openUrl(url);
    } catch (error) {
      console.error("Failed to open service:", error);
      return;
    }
    onOpenChange(false);
    notify();
  };
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content onCloseAutoFocus={giveFocusBack} className="fixed left-1/2 top-1/2 z-50 w-full max-w-lg -translate-x-1/2 -translate-y-1/2 space-y-4 rounded-lg border border-border bg-card p-6 shadow-xl">
          <Dialog.Title className="text-lg font-semibold">Open {label}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">Choose how to access this service:</Dialog.Description>
          <div className="space-y-1 rounded-md border border-green-300 bg-green-50 p-3 dark:bg-green-950/30">
            <p className="font-medium">Network Access (Recommended)</p>
            <code className="block text-sm">{network}</code>
            <p className="text-xs text-muted-foreground">Accessible from any device on your network</p>
          </div>
          <div className="space-y-1 rounded-md border border-border p-3">
            <p className="font-medium">Localhost Access</p>
            <code className="block text-sm">{local}</code>
            <p className="text-xs text-muted-foreground">Only accessible from this machine (use if firewall blocks network access)</p>
          </div>
          {/* An icon, not an emoji: a system without an emoji font draws a box. */}
          <p className="flex gap-2 text-xs text-muted-foreground">
            <Lightbulb aria-hidden className="h-4 w-4 shrink-0 text-amber-700 dark:text-amber-400" data-testid="tip-icon" />
            <span>If network access doesn't work, your firewall may be blocking connections. Use localhost access instead or configure your firewall to allow Zorvane.</span>
          </p>
          <div className="flex justify-end gap-2">
            <Button variant="outline" onClick={() => onOpenChange(false)}>
              Cancel
            </Button>
            <Button variant="outline" onClick={() => void go(local, () => toast.info("Opened via localhost", { description: `Accessing ${label} on this machine only` }))}>
              Open Localhost
            </Button>
            <Button onClick={() => void go(network, () => toast.success("Opened via network", { description: `Accessing ${label} at ${lanIp}:${port}` }))}>
              Open Network
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
