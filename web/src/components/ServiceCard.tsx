// One service: state, health, facts, the action menu with its confirmations,
// and the service's JSON view.
import { memo, useMemo, useState, type ReactNode } from "react";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Heart, MoreVertical } from "lucide-react";
import { toast } from "sonner";
import type { ServiceInstance } from "../api/types";
import { appStore, useAppStore } from "../store/AppStore";
import { healthOf, healthToast, nextHealthCheck, nextRestart } from "../dashboard/services";
import { restartOutlook, stayDownText } from "../dashboard/restarts";
import { formatUptime } from "../format/time";
import { localTimesIn } from "../format/text";
import { Button } from "./Button";
import { maskSecrets } from "../json/mask";
import { Badge, ConfirmDialog, Hover, useNow, type Tone } from "./ui";
import { CountdownBadge } from "./CountdownBadge";
import { ServiceAccessDialog } from "./ServiceAccessDialog";
import { JsonPanel } from "./JsonPanel";

const stateTone: Record<string, Tone> = { Running: "green", Stopped: "gray", Failed: "red", Starting: "blue", Stopping: "yellow" };
const healthColour = {
  healthy: "text-green-700 dark:text-green-400",
  unhealthy: "text-red-700 dark:text-red-400",
  other: "text-gray-600 dark:text-gray-400",
  none: "text-gray-600 dark:text-gray-400",
};

export interface CardAction {
  label: string;
  onSelect(): void;
}

export interface ServiceCardProps {
  service: ServiceInstance;
  lanIp?: string;
  onViewLogs(name: string): void;
  extraActions?: CardAction[];
  extraFacts?: ReactNode;
}

type Pending = "start" | "stop" | "restart" | null;

const confirmations = {
  start: { title: "Start", text: "start the {label} service? This will initialize the service and make it available.", button: "Start Service", danger: false },
  stop: { title: "Stop", text: "stop the {label} service? This will terminate the running process and make the service unavailable.", button: "Stop Service", danger: true },
  restart: { title: "Restart", text: "restart the {label} service? This will stop and then start the service, causing a brief interruption.", button: "Restart Service", danger: true },
};

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-1">
      <span className="text-muted-foreground">{label}</span>
      {children}
    </span>
  );
}

// The elapsed time since `start`, following the page's clock: only this text
// draws again each second.
export function Uptime({ start }: { start?: string | null }) {
  const now = useNow();
  return <>{formatUptime(start, now)}</>;
}

// The service's definitions before rendering, to find the values rendered
// from the transient secret.
function useTemplates(name: string): unknown[] {
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  return useMemo(() => [manifest?.services?.[name], overrides?.[name]].filter((t) => t !== undefined), [manifest, overrides, name]);
}

// A card draws again only when its own service (kept as the same object by
// the store while it does not change) or another of its props changes.
export const ServiceCard = memo(function ServiceCard({ service, lanIp, onViewLogs, extraActions = [], extraFacts }: ServiceCardProps) {
  const [busy, setBusy] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [pending, setPending] = useState<Pending>(null);
  const [accessOpen, setAccessOpen] = useState(false);
  const [jsonOpen, setJsonOpen] = useState(false);
  const templates = useTemplates(service.name);

  const label = service.label ?? service.name;
  const state = service.status?.state ?? "Unknown";
  const health = healthOf(service);
  const nextCheck = nextHealthCheck(service);
  const restartAt = nextRestart(service);
  const stayDown = stayDownText(restartOutlook(service));
  // The times in the agent's texts as the page shows times.
  const errorMessage = service.status?.error_message ? localTimesIn(service.status.error_message) : undefined;
  const failures = service.status?.health?.consecutive_failures ?? 0;
  const restarts = service.status?.restart?.count ?? 0;
  const attempts = service.restart?.attempts;
  const accessible = service.type === "static" && !!service.port && !!lanIp;
  const canExpand = !!service.status?.error_details || (state === "Failed" && !!restartAt) || (failures > 0 && !nextCheck);

  const run = async (kind: Exclude<Pending, null>) => {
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

  const itemClass = "flex cursor-pointer select-none items-center rounded px-2 py-1.5 text-sm outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-muted";
  const confirm = pending ? confirmations[pending] : null;

  return (
    // A border and no box shadow: a shadow's blur is painted again with every
    // second's change of the uptime inside the card, which on a display
    // without a GPU cost most of an idle dashboard's time.
    <div data-testid="service-card" data-service={service.name} className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <h3 className="font-semibold">
            {accessible ? (
              <Hover label={`Click to access ${label}`}>
                <button type="button" onClick={() => setAccessOpen(true)} className="text-left text-primary hover:underline">
                  {label}
                </button>
              </Hover>
            ) : (
              label
            )}
          </h3>
          {service.description ? (
            // Cut to one line; the whole text unfolds while the pointer is
            // over it or the keyboard focus is on it.
            <p
              tabIndex={0}
              data-testid="service-description"
              className="truncate text-xs text-muted-foreground outline-none hover:whitespace-normal hover:break-words focus:whitespace-normal focus:break-words focus-visible:ring-1 focus-visible:ring-primary"
            >
              {service.name} • {service.description}
            </p>
          ) : (
            <p className="truncate text-xs text-muted-foreground">{service.name}</p>
          )}
        </div>
        <div className="flex items-center gap-1">
          <Badge tone={stateTone[state] ?? "gray"} data-testid="state-badge">{state.toUpperCase()}</Badge>
          {/* Not modal: a modal menu hides the rest of the page from screen
              readers while the focus could still reach it. Drawn inside the
              card, so that it stays inside the page's main landmark. */}
          <Menu.Root modal={false}>
            <Menu.Trigger asChild>
              <button type="button" aria-label={`Actions for ${label}`} className="rounded p-1 hover:bg-muted">
                <MoreVertical className="h-4 w-4" />
              </button>
            </Menu.Trigger>
            <Menu.Content align="end" className="z-50 min-w-40 rounded-md border border-border bg-card p-1 shadow-lg">
              {items.map((item) => (
                <Menu.Item key={item.label} disabled={busy} className={itemClass} onSelect={item.onSelect}>
                  {item.label}
                </Menu.Item>
              ))}
              {items.length > 0 && <Menu.Separator className="my-1 h-px bg-border" />}
              <Menu.Item disabled={busy} className={itemClass} onSelect={() => onViewLogs(service.name)}>
                View Logs
              </Menu.Item>
              <Menu.Item disabled={busy} className={itemClass} onSelect={() => setJsonOpen(true)}>
                View JSON
              </Menu.Item>
            </Menu.Content>
          </Menu.Root>
        </div>
      </div>

      <div className="flex flex-wrap gap-x-4 gap-y-1 text-sm">
        {service.port !== undefined && service.port !== null && <Fact label="Port:">{service.port}</Fact>}
        <Fact label="Health:">
          {nextCheck ? (
            <Hover label={<span className="flex items-center gap-2">Next health check: <CountdownBadge target={nextCheck} /></span>}>
              <span className={`inline-flex items-center gap-1 ${healthColour[health.kind]}`} data-testid="health">
                <Heart className="h-3 w-3" />
                {health.text}
              </span>
            </Hover>
          ) : (
            <span className={`inline-flex items-center gap-1 ${healthColour[health.kind]}`} data-testid="health">
              <Heart className="h-3 w-3" />
              {health.text}
            </span>
          )}
        </Fact>
        {state === "Running" && service.status?.started_at && (
          <Fact label="Up:">
            <Uptime start={service.status.started_at} />
          </Fact>
        )}
        {service.status?.pid !== undefined && service.status?.pid !== null && <Fact label="PID:">{service.status.pid}</Fact>}
        {extraFacts}
        {restarts > 0 && (
          <Fact label="Restarts:">
            {restarts}
            {attempts ? `/${attempts}` : ""}
          </Fact>
        )}
      </div>

      {/* Why it is down, without a click: the start error or how it ended. */}
      {state === "Failed" && errorMessage && (
        <p data-testid="failure-reason" className="whitespace-pre-wrap break-words text-sm text-red-700 dark:text-red-300">
          {errorMessage}
        </p>
      )}
      {/* A service the restart policy will not bring back: say so, and offer the start. */}
      {stayDown && (
        <div data-testid="restart-outlook" className="flex items-center justify-between gap-3 rounded border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950/30 dark:text-amber-200">
          <span>{stayDown}</span>
          <Button variant="outline" className="h-8 shrink-0 px-3" disabled={busy} onClick={() => setPending("start")}>
            Start
          </Button>
        </div>
      )}

      {expanded && (
        <div className="space-y-2 text-sm">
          {restartAt && (
            <p className="flex items-center gap-2">
              Restart scheduled in <CountdownBadge target={restartAt} tone="red" />
            </p>
          )}
          {state === "Failed" && restartAt && (
            <p className="rounded bg-yellow-50 p-2 text-yellow-800 dark:bg-yellow-950/30 dark:text-yellow-300">
              <strong>Service failed:</strong> Automatic restart will be attempted
            </p>
          )}
          {failures > 0 && !nextCheck && <p>Health check failures: {failures}</p>}
          {errorMessage && state !== "Failed" && (
            <p className="whitespace-pre-wrap break-words rounded border border-red-200 bg-red-50 p-2 text-red-800 dark:bg-red-950/30 dark:text-red-300">
              <strong>Error: </strong>
              {errorMessage}
            </p>
          )}
        </div>
      )}
      {canExpand && (
        <button type="button" className="self-start text-xs text-primary hover:underline" onClick={() => setExpanded(!expanded)}>
          {expanded ? "Show Less" : "Show More"}
        </button>
      )}

      {confirm && (
        <ConfirmDialog
          open={pending !== null}
          onOpenChange={(open) => !open && setPending(null)}
          title={`${confirm.title} ${label}?`}
          text={`Are you sure you want to ${confirm.text.replace("{label}", label)}`}
          confirm={confirm.button}
          danger={confirm.danger}
          onConfirm={() => {
            const kind = pending;
            setPending(null);
            if (kind) void run(kind);
          }}
        />
      )}
      {accessible && lanIp && service.port && (
        <ServiceAccessDialog open={accessOpen} onOpenChange={setAccessOpen} label={label} lanIp={lanIp} port={service.port} />
      )}
      {jsonOpen && (
        <JsonPanel
          open={jsonOpen}
          onClose={() => setJsonOpen(false)}
          heading={`Service JSON - ${label}`}
          subtitle={`Raw JSON content for ${service.name} service`}
          data={service}
          masked={maskSecrets(service, { templates })}
          resetOnOpen
        />
      )}
    </div>
  );
});
