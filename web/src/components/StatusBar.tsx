// The status bar over the dashboard's cards: the orchestrator's uptime, the
// running, failed and healthy services, pending restarts, the manifest's
// version and the overrides (each with its JSON view), and the host's LAN IP.
// It shows only while the orchestrator runs.
import { Fragment, memo, useMemo, type ReactNode } from "react";
import { Braces } from "lucide-react";
import { toast } from "sonner";
import { useAppStore } from "../store/AppStore";
import { selectManifestLoading } from "../store/manifestSlice";
import { statusBarCounts } from "../dashboard/services";
import { plural } from "../format/time";
import { Hover } from "./ui";
import { CountdownBadge } from "./CountdownBadge";
import { Uptime } from "./ServiceCard";

// The host of the manifest's source URL, named beside its version.
function hostOf(source: string | undefined): string | undefined {
  if (!source) return undefined;
  try {
    return new URL(source).host || undefined;
  } catch {
    return undefined;
  }
}

// The status bar draws again when the status, the services, the manifest or
// the overrides change; its uptime and countdowns follow the clock themselves.
export const StatusBar = memo(function StatusBar({ onManifest, onOverrides }: { onManifest(): void; onOverrides(): void }) {
  const status = useAppStore((s) => s.orchestratorStatus);
  const services = useAppStore((s) => s.services);
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const manifestLoading = useAppStore(selectManifestLoading);
  const counts = useMemo(() => statusBarCounts(services), [services]);
  if (!status || status.status !== "running") return null;

  const started = typeof status.started_at === "string" ? status.started_at : undefined;
  const r = status.reconciler ?? {};
  const running = Number(r.services_running ?? 0);
  const total = Number(r.services_total ?? 0);
  const failed = Number(r.services_failed ?? 0);
  const version = r.manifest_version;
  const host = status.host ?? {};
  const sourceHost = hostOf(manifest?.source);
  const overrideNames = overrides ? Object.keys(overrides) : [];

  const items: ReactNode[] = [];
  items.push(
    <Hover key="up" label={`Uptime: Started ${started && !Number.isNaN(Date.parse(started)) ? new Date(started).toLocaleString() : "Unknown"}`}>
      <span>
        <Uptime start={started} />
      </span>
    </Hover>,
  );
  items.push(
    <Hover key="running" label={`${running} of ${total} services running`}>
      <span>{`${running}/${total} running`}</span>
    </Hover>,
  );
  if (failed > 0)
    items.push(
      <Hover key="failed" label={`${failed} ${plural(failed, "service")} failed - check logs`}>
        <span className="text-red-700 dark:text-red-400">{failed} failed</span>
      </Hover>,
    );
  if (counts.healthy > 0)
    items.push(
      <Hover
        key="healthy"
        label={
          <span className="flex flex-col gap-1">
            <span>{`${counts.healthy} ${plural(counts.healthy, "service")} reporting healthy`}</span>
            {counts.nextHealthCheck && (
              <span className="flex items-center gap-2">
                Next health check: <CountdownBadge target={counts.nextHealthCheck} />
              </span>
            )}
          </span>
        }
      >
        <span className="text-green-700 dark:text-green-400">{counts.healthy} healthy</span>
      </Hover>,
    );
  if (counts.pendingRestarts > 0) {
    const at = counts.nextRestart && !Number.isNaN(Date.parse(counts.nextRestart)) ? ` - next at ${new Date(counts.nextRestart).toLocaleTimeString()}` : "";
    items.push(
      <Hover key="restarts" label={`${counts.pendingRestarts} ${plural(counts.pendingRestarts, "service")} scheduled for restart${at}`}>
        <span className="inline-flex items-center gap-1">
          {`${counts.pendingRestarts} ${plural(counts.pendingRestarts, "restart")} pending`}
          <CountdownBadge target={counts.nextRestart} />
        </span>
      </Hover>,
    );
  }
  if (version)
    items.push(
      <Hover key="manifest" label={`Manifest v${version}${sourceHost ? ` from ${sourceHost}` : ""} - Click icon to view JSON`}>
        <span className="inline-flex items-center gap-1">
          {`v${version}`}
          {sourceHost && <span className="text-muted-foreground">({sourceHost})</span>}
          <button
            type="button"
            aria-label="View manifest JSON"
            disabled={manifestLoading}
            className="rounded p-1 hover:bg-muted disabled:opacity-50"
            onClick={() => (manifest ? onManifest() : toast.error("No manifest available"))}
          >
            <Braces className="h-4 w-4" />
          </button>
        </span>
      </Hover>,
    );
  if (overrideNames.length > 0)
    items.push(
      <Hover key="overrides" label={`Service overrides for ${overrideNames.join(", ")} - Click icon to view JSON`}>
        <span className="inline-flex items-center gap-1">
          {`Overrides (${overrideNames.length})`}
          <button type="button" aria-label="View overrides JSON" className="rounded p-1 hover:bg-muted" onClick={onOverrides}>
            <Braces className="h-4 w-4" />
          </button>
        </span>
      </Hover>,
    );
  if (host.lan_ip)
    items.push(
      <Hover
        key="lan"
        label={
          <span className="flex flex-col">
            <span>LAN IP: {host.lan_ip}</span>
            {host.platform && <span>Platform: {host.platform}</span>}
            {host.arch && <span>Arch: {host.arch}</span>}
          </span>
        }
      >
        <span className="font-mono">{host.lan_ip}</span>
      </Hover>,
    );

  return (
    <div data-testid="status-bar" className="flex flex-wrap items-center gap-3 rounded-lg border border-border bg-card px-4 py-2 text-sm">
      {items.map((item, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="h-4 w-px bg-border" />}
          {item}
        </Fragment>
      ))}
    </div>
  );
});
