// The six confirmations of the settings page's orchestrator controls, each
// with its store action, its toasts and its console text on failure.
import type { ReactNode } from "react";
import { toast } from "sonner";
import { appStore, useAppStore, type AppStore } from "../../store/AppStore";
import { selectServicesRunning, selectServicesTotal } from "../../store/orchestratorSlice";
import { ConfirmDialog } from "../ui";

export type OrchestratorOperation = "start" | "stop" | "restart" | "resetDatabase" | "resetCache" | "resetData";

interface Operation {
  title: string;
  confirm: string;
  tone?: "red" | "amber" | "blue";
  action: keyof Pick<AppStore, "startOrchestrator" | "stopOrchestrator" | "restartOrchestrator" | "resetDatabase" | "resetCache" | "resetData">;
  success: string;
  failure: string;
  text(counts: { total: number; running: number }): ReactNode;
}

const warning = (tone: "red" | "amber" | "blue", text: string) => {
  const look = {
    red: "border-red-300 bg-red-50 text-red-800 dark:bg-red-950/30 dark:text-red-300",
    amber: "border-amber-300 bg-amber-50 text-amber-800 dark:bg-amber-950/30 dark:text-amber-300",
    blue: "border-blue-300 bg-blue-50 text-blue-800 dark:bg-blue-950/30 dark:text-blue-300",
  }[tone];
  return <p className={`rounded-md border p-2 font-medium ${look}`}>{text}</p>;
};

export const OPERATIONS: Record<OrchestratorOperation, Operation> = {
  start: {
    title: "Start Orchestrator?",
    confirm: "Start Orchestrator",
    action: "startOrchestrator",
    success: "Orchestrator started successfully",
    failure: "Failed to start orchestrator",
    text: () => (
      <p>This will start the orchestrator and begin managing all configured services. Services will be started according to the current manifest configuration.</p>
    ),
  },
  stop: {
    title: "Stop Orchestrator?",
    confirm: "Stop Orchestrator",
    tone: "red",
    action: "stopOrchestrator",
    success: "Orchestrator stopped successfully",
    failure: "Failed to stop orchestrator",
    text: ({ total, running }) => (
      <>
        {warning("red", "Warning: This will stop the orchestrator and all running services.")}
        <p>{`All ${total} services (${running} currently running) will be terminated. This action cannot be undone automatically.`}</p>
      </>
    ),
  },
  restart: {
    title: "Restart Orchestrator?",
    confirm: "Restart Orchestrator",
    tone: "amber",
    action: "restartOrchestrator",
    success: "Orchestrator restarted successfully",
    failure: "Failed to restart orchestrator",
    text: () => (
      <>
        {warning("amber", "This will stop and restart the orchestrator along with all running services.")}
        <p>All services will be restarted according to the current manifest. This may take a few moments.</p>
      </>
    ),
  },
  resetDatabase: {
    title: "Reset Database?",
    confirm: "Reset Database",
    tone: "red",
    action: "resetDatabase",
    success: "Database reset successfully",
    failure: "Failed to reset database",
    text: () => (
      <>
        {warning("red", "Warning: This will reset the orchestrator database.")}
        <p>This action cannot be undone.</p>
      </>
    ),
  },
  resetCache: {
    title: "Reset Cache?",
    confirm: "Reset Cache",
    tone: "blue",
    action: "resetCache",
    success: "Cache reset successfully",
    failure: "Failed to reset cache",
    text: () => warning("blue", "This will reset the orchestrator cache."),
  },
  resetData: {
    title: "Reset All Data?",
    confirm: "Reset All Data",
    tone: "red",
    action: "resetData",
    success: "All data reset successfully",
    failure: "Failed to reset data",
    text: () => (
      <>
        {warning("red", "DANGER: This will reset all orchestrator data.")}
        <p>This action cannot be undone.</p>
      </>
    ),
  },
};

export async function runOperation(operation: OrchestratorOperation): Promise<void> {
  const o = OPERATIONS[operation];
  try {
    await appStore.getState()[o.action]();
    toast.success(o.success);
  } catch (error) {
    console.error(`${o.failure}:`, error);
    toast.error(o.failure);
  }
}

export function OrchestratorDialog({ operation, onClose }: { operation: OrchestratorOperation | null; onClose(): void }) {
  const counts = { total: useAppStore(selectServicesTotal), running: useAppStore(selectServicesRunning) };
  const o = operation ? OPERATIONS[operation] : OPERATIONS.start;
  return (
    <ConfirmDialog
      open={operation !== null}
      onOpenChange={(open) => !open && onClose()}
      title={o.title}
      text={o.text(counts)}
      confirm={o.confirm}
      tone={o.tone}
      onConfirm={() => {
        if (!operation) return;
        onClose();
        void runOperation(operation);
      }}
    />
  );
}
