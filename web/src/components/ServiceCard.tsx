// One service: its header with the action menu, health and facts, why it is
// down, the confirmations of its actions, and the service's JSON view.
import { memo, useMemo, useState, type ReactNode } from "react";
import { Heart } from "lucide-react";
import type { ServiceInstance } from "../api/types";
import { useAppStore } from "../store/AppStore";
import { healthOf, nextHealthCheck, nextRestart } from "../dashboard/services";
import { restartOutlook, stayDownText } from "../dashboard/restarts";
import { formatUptime } from "../format/time";
import { localTimesIn } from "../format/text";
import { Button } from "./Button";
import { maskSecrets } from "../json/mask";
import { Hover, useNow } from "./ui";
import { CountdownBadge } from "./CountdownBadge";
import { ServiceCardHeader } from "./ServiceCardHeader";
import { ServiceCardMenu, type CardAction } from "./ServiceCardMenu";
import { ServiceActionConfirmation, useServiceCardActions } from "./ServiceCardActions";
import { ServiceAccessDialog } from "./ServiceAccessDialog";
import { JsonPanel } from "./JsonPanel";

const healthColour = {
  healthy: "text-green-700 dark:text-green-400",
  unhealthy: "text-red-700 dark:text-red-400",
  other: "text-gray-600 dark:text-gray-400",
  none: "text-gray-600 dark:text-gray-400",
};

export interface ServiceCardProps {
  service: ServiceInstance;
  lanIp?: string;
  onViewLogs(name: string): void;
  extraActions?: CardAction[];
  extraFacts?: ReactNode;
}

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
  const [expanded, setExpanded] = useState(false);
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
  const actions = useServiceCardActions(service, state, extraActions);

  return (
    // A border and no box shadow: a shadow's blur is painted again with every
    // second's change of the uptime inside the card, which on a display
    // without a GPU cost most of an idle dashboard's time.
    <div data-testid="service-card" data-service={service.name} className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4">
      <ServiceCardHeader
        service={service}
        label={label}
        state={state}
        onAccess={accessible ? () => setAccessOpen(true) : undefined}
        menu={<ServiceCardMenu label={label} actions={actions.items} busy={actions.busy} onViewLogs={() => onViewLogs(service.name)} onViewJson={() => setJsonOpen(true)} />}
      />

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
          <Button variant="outline" className="h-8 shrink-0 px-3" disabled={actions.busy} onClick={() => actions.ask("start")}>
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

      <ServiceActionConfirmation label={label} actions={actions} />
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
