// The sync set-up in a modal dialog, opened from the sync service's card.
// Its content (and with it the whole flow state) is dropped when it closes.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useSyncSetupFlow } from "../../sync/useSyncSetupFlow";
import { SyncSetupFlow } from "./SyncSetupFlow";
import { useFocusReturn } from "../focusReturn";

function DialogFlow({ close }: { close(): void }) {
  const flow = useSyncSetupFlow({ kind: "dialog", close });
  return (
    <SyncSetupFlow
      flow={flow}
      renderHeading={(title, line, back) => (
        <div className="space-y-1 pr-8">
          <Dialog.Title className="flex items-center gap-2 text-xl font-semibold">
            {back}
            {title}
          </Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">{line}</Dialog.Description>
        </div>
      )}
    />
  );
}

export function SyncSetupDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const giveFocusBack = useFocusReturn(open);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          onCloseAutoFocus={giveFocusBack}
          className="fixed left-1/2 top-1/2 z-50 max-h-[90vh] w-full max-w-md -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg border border-border bg-card p-6 shadow-xl"
        >
          <Dialog.Close aria-label="Close" className="absolute right-4 top-4 rounded p-1 text-muted-foreground hover:bg-muted">
            <X className="h-4 w-4" />
          </Dialog.Close>
          {open && <DialogFlow close={() => onOpenChange(false)} />}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
