// What a service card can do to its service: start, stop and restart, each
// behind a confirmation, and the health check, whose answer shows in a toast.
// While one of them runs the card is busy and offers none of them.
import { useState } from "react";
import { toast } from "sonner";
import type { ServiceInstance } from "../api/types";
import { appStore } from "../store/AppStore";
import { healthToast } from "../dashboard/services";
import { ConfirmDialog } from "./ui";
import type { CardAction } from "./ServiceCardMenu";

export type ServiceAction = "start" | "stop" | "restart";

const confirmations = {
  start: { title: "Start", text: "start the {label} service? This will initialize the service and make it available.", button: "Start Service", danger: false },
  stop: { title: "Stop", text: "stop the {label} service? This will terminate the running process and make the service unavailable.", button: "Stop Service", danger: true },
  restart: { title: "Restart", text: "restart the {label} service? This will stop and then start the service, causing a brief interruption.", button: "Restart Service", danger: true },
};

// The menu's actions for the service in `state`, followed by `extraActions`;
// ask() opens the confirmation of a start, stop or restart.
export function useServiceCardActions(service: ServiceInstance, state: string, extraActions: CardAction[]) {
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<ServiceAction | null>(null);

  const run = async (kind: ServiceAction) => {
    setBusy(true);
    const s = appStore.getState();
    try {
      if (kind === "start") await s.startService(service.name);
      else if (kind === "stop") await s.stopService(service.name);
      else await s.restartService(service.name);
    } catch (error) {
      if (kind === "restart") console.error(`Failed to restart ${service.name}:`, error);
      else console.error("Failed to perform action:", error);
    } finally {
      setBusy(false);
    }
  };

  const checkHealth = async () => {
    setBusy(true);
    try {
      const answered = await appStore.getState().checkServiceHealth(service.name);
      const t = healthToast(service.name, answered);
      toast[t.kind](t.message);
    } catch (error) {
      console.error(`Failed to check health for ${service.name}:`, error);
      const message = error instanceof Error && error.message ? error.message : "Unknown error";
      toast.error(`Failed to check health for '${service.name}': ${message}`);
    } finally {
      setBusy(false);
    }
  };

  const items: CardAction[] = [];
  if (state === "Stopped" || state === "Failed") items.push({ label: "Start", onSelect: () => setPending("start") });
  if (state === "Running") {
    items.push({ label: "Stop", onSelect: () => setPending("stop") });
    items.push({ label: "Restart", onSelect: () => setPending("restart") });
    items.push({ label: "Check Health", onSelect: () => void checkHealth() });
  }
  items.push(...extraActions);

  return {
    busy,
    items,
    pending,
    ask: (kind: ServiceAction) => setPending(kind),
    cancel: () => setPending(null),
    confirm: () => {
      const kind = pending;
      setPending(null);
      if (kind) void run(kind);
    },
  };
}

export type ServiceCardActions = ReturnType<typeof useServiceCardActions>;

// The confirmation of the start, stop or restart asked for, if any.
export function ServiceActionConfirmation({ label, actions }: { label: string; actions: ServiceCardActions }) {
  const { pending } = actions;
  const confirm = pending ? confirmations[pending] : null;
  if (!confirm) return null;
  return (
    <ConfirmDialog
      open={pending !== null}
      onOpenChange={(open) => !open && actions.cancel()}
      title={`${confirm.title} ${label}?`}
      text={`Are you sure you want to ${confirm.text.replace("{label}", label)}`}
      confirm={confirm.button}
      danger={confirm.danger}
      onConfirm={actions.confirm}
    />
  );
}
