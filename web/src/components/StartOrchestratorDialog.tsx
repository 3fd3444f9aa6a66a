import { ConfirmDialog } from "./ui";

export function StartOrchestratorDialog({ open, onOpenChange, onConfirm }: { open: boolean; onOpenChange(open: boolean): void; onConfirm(): void }) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title="Start Orchestrator?"
      text="This will start the orchestrator and begin managing all configured services. Services will be started according to the current manifest configuration."
      confirm="Start Orchestrator"
      onConfirm={onConfirm}
    />
  );
}
