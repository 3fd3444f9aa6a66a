// The dashboard view: header, status bar, search and filter, the service
// cards, the start confirmation, and the log and JSON views.
import { Fragment, memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { AlertCircle, Braces, Loader2, Play, RefreshCw, Settings as SettingsIcon } from "lucide-react";
import { toast } from "sonner";
import { appStore, useAppStore } from "../store/AppStore";
import { selectManifestLoading } from "../store/manifestSlice";
import { selectLanIp, selectOrchestratorError, selectOrchestratorRunning, selectOrchestratorStarting } from "../store/orchestratorSlice";
import { selectServicesLoading } from "../store/servicesSlice";
import { filterServices, FILTERS, statusBarCounts, type ServiceFilter } from "../dashboard/services";
import { plural } from "../format/time";
import { toLogLine, type LogLine } from "../logs/logLine";
import { visibleInterval } from "../clock/visibility";
import { maskNeverShown, maskSecrets } from "../json/mask";
import { Badge, Hover, IconButton } from "./ui";
import { Button } from "./Button";
import { CountdownBadge } from "./CountdownBadge";
import { ServiceCard, Uptime } from "./ServiceCard";
import { SyncdServiceCard } from "./SyncdServiceCard";
import { StartOrchestratorDialog } from "./StartOrchestratorDialog";
import { ResizableBottomSheet } from "./ResizableBottomSheet";
import { LogViewer } from "./LogViewer";
import { JsonPanel } from "./JsonPanel";

// While live, the open log view reads its lines again this often.
const LIVE_REFRESH_MS = 5000;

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
const StatusBar = memo(function StatusBar({ onManifest, onOverrides }: { onManifest(): void; onOverrides(): void }) {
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

export function DashboardView() {
  const navigate = useNavigate();
  const services = useAppStore((s) => s.services);
  const running = useAppStore(selectOrchestratorRunning);
  const lanIp = useAppStore(selectLanIp);
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const loadingServices = useAppStore(selectServicesLoading);
  const loadingManifest = useAppStore(selectManifestLoading);
  const starting = useAppStore(selectOrchestratorStarting);
  const orchestratorError = useAppStore(selectOrchestratorError);

  const [term, setTerm] = useState("");
  const [filter, setFilter] = useState<ServiceFilter>("all");
  const [startOpen, setStartOpen] = useState(false);
  const [manifestOpen, setManifestOpen] = useState(false);
  const [overridesOpen, setOverridesOpen] = useState(false);
  const [logs, setLogs] = useState<{ name: string; lines: LogLine[] } | null>(null);
  const [logsOpen, setLogsOpen] = useState(false);
  const [lineCount, setLineCount] = useState(100);
  const [live, setLive] = useState(false);

  const filtered = useMemo(() => filterServices(services, term, filter), [services, term, filter]);

  const readLogs = async (name: string) => {
    const entries = await appStore.getState().fetchServiceLogs(name, lineCount);
    return entries.map((e) => toLogLine({ ...e, message: maskNeverShown(e.message) as string }));
  };
  const openLogsNow = async (name: string) => {
    try {
      setLogs({ name, lines: await readLogs(name) });
      setLogsOpen(true);
    } catch (error) {
      console.error("Failed to fetch logs:", error);
      toast.error(`Failed to fetch logs for ${name}`);
    }
  };
  // One function for every card, so that the cards' props stay the same.
  const openLogsRef = useRef(openLogsNow);
  openLogsRef.current = openLogsNow;
  const openLogs = useCallback((name: string) => void openLogsRef.current(name), []);
  const openManifest = useCallback(() => setManifestOpen(true), []);
  const openOverrides = useCallback(() => setOverridesOpen(true), []);
  const refreshLogs = useCallback(async () => {
    if (!logs) return;
    try {
      const lines = await readLogs(logs.name);
      setLogs({ name: logs.name, lines });
    } catch (error) {
      console.error("Failed to refresh logs:", error);
      toast.error(`Failed to refresh logs for ${logs.name}`);
    }
  }, [logs?.name, lineCount]);

  useEffect(() => {
    if (!live || !logsOpen) return;
    // Not while the page is hidden; shown again, it reads at once.
    return visibleInterval(() => void refreshLogs(), LIVE_REFRESH_MS);
  }, [live, logsOpen, refreshLogs]);

  const refreshAll = async () => {
    const s = appStore.getState();
    await Promise.all([s.fetchServices(), s.fetchOrchestratorStatus(), s.fetchManifest()]);
    toast.success("Data refreshed successfully");
  };

  const startOrchestrator = async () => {
    try {
      await appStore.getState().startOrchestrator();
      toast.success("Orchestrator started successfully");
    } catch (error) {
      console.error("Failed to start orchestrator:", error);
      toast.error("Failed to start orchestrator");
    }
  };

  if (filtered.length === 0 && loadingServices) {
    return (
      <div className="flex min-h-screen flex-col items-center justify-center gap-3">
        <Loader2 className="h-8 w-8 animate-spin" />
        <p>Loading dashboard...</p>
      </div>
    );
  }

  const overrideCount = overrides ? Object.keys(overrides).length : 0;
  const filterLabel = FILTERS.find((f) => f.value === filter)?.label ?? filter;

  return (
    <div className="mx-auto max-w-7xl space-y-4 p-6">
      <header className="flex items-center justify-between">
        <div>
          <div className="flex items-center gap-3">
            <h1 className="text-2xl font-bold">Zorvane</h1>
            <Badge tone={running ? "green" : "gray"} data-testid="orchestrator-badge">{running ? "RUNNING" : "STOPPED"}</Badge>
          </div>
          <p className="text-muted-foreground">Monitor and manage your services</p>
        </div>
        <div className="flex gap-1">
          <IconButton label="Open Settings" align="end" onClick={() => navigate("/settings")}>
            <SettingsIcon className="h-5 w-5" />
          </IconButton>
          <IconButton label="Refresh all data" align="end" onClick={() => void refreshAll()}>
            <RefreshCw className="h-5 w-5" />
          </IconButton>
        </div>
      </header>

      <StatusBar onManifest={openManifest} onOverrides={openOverrides} />

      {orchestratorError && (
        <div role="alert" className="flex items-center gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 dark:bg-red-950/30 dark:text-red-300">
          <AlertCircle className="h-4 w-4" />
          {orchestratorError.message}
        </div>
      )}

      <h2 className="sr-only">Services</h2>
      {services.length > 0 && (
        <div className="flex flex-wrap gap-2">
          <input
            className="h-9 min-w-64 flex-1 rounded-md border border-border bg-background px-3 text-sm"
            placeholder="Search services by name, label, or description..."
            value={term}
            onChange={(e) => setTerm(e.target.value)}
          />
          <select aria-label="Filter services" className="h-9 rounded-md border border-border bg-background px-2 text-sm" value={filter} onChange={(e) => setFilter(e.target.value as ServiceFilter)}>
            {FILTERS.map((f) => (
              <Fragment key={f.value}>
                {f.value === "binary" && <option disabled>──────────</option>}
                <option value={f.value}>{f.label}</option>
              </Fragment>
            ))}
          </select>
        </div>
      )}

      {filtered.length > 0 ? (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
          {filtered.map((s) =>
            s.name === "syncd" ? (
              <SyncdServiceCard key={s.name} service={s} lanIp={lanIp} onViewLogs={openLogs} />
            ) : (
              <ServiceCard key={s.name} service={s} lanIp={lanIp} onViewLogs={openLogs} />
            ),
          )}
        </div>
      ) : !running ? (
        <div className="flex flex-col items-center gap-4 py-16 text-center">
          <p className="text-muted-foreground">Start the orchestrator to see your services.</p>
          <Button className="px-8 py-3 text-base" disabled={starting} onClick={() => setStartOpen(true)}>
            <Play className="h-5 w-5" />
            {starting ? "Starting..." : "Start Orchestrator"}
          </Button>
        </div>
      ) : services.length > 0 ? (
        <div className="flex flex-col items-center gap-2 py-16 text-center text-muted-foreground">
          <p>No services match your current filters.</p>
          {term && <p>Try adjusting your search term: "{term}"</p>}
          {filter !== "all" && <p>or change the status filter from "{filterLabel}"</p>}
          <div className="flex gap-2">
            {term && (
              <Button variant="outline" onClick={() => setTerm("")}>
                Clear Search
              </Button>
            )}
            {filter !== "all" && (
              <Button variant="outline" onClick={() => setFilter("all")}>
                Show All Services
              </Button>
            )}
          </div>
        </div>
      ) : (
        <p className="py-16 text-center text-muted-foreground">No services found. Check your manifest configuration.</p>
      )}

      <StartOrchestratorDialog
        open={startOpen}
        onOpenChange={setStartOpen}
        onConfirm={() => {
          setStartOpen(false);
          void startOrchestrator();
        }}
      />
      <ResizableBottomSheet open={logsOpen} onClose={() => setLogsOpen(false)} label="Service logs" minHeight={15}>
        {logs && (
          <LogViewer
            key={logs.name}
            serviceName={logs.name}
            lines={logs.lines}
            lineCount={lineCount}
            onLineCountChange={setLineCount}
            live={live}
            onLiveChange={setLive}
            onRefresh={() => void refreshLogs()}
          />
        )}
      </ResizableBottomSheet>
      {manifestOpen && (
      <JsonPanel
        open={manifestOpen}
        onClose={() => setManifestOpen(false)}
        heading="Raw Manifest JSON"
        subtitle={manifest ? `Manifest version ${manifest.version}${manifest.source ? ` from ${manifest.source}` : ""}` : undefined}
        data={manifest}
        masked={maskSecrets(manifest)}
        loading={loadingManifest}
        emptyText="No manifest content available"
      />
      )}
      {overridesOpen && (
      <JsonPanel
        open={overridesOpen}
        onClose={() => setOverridesOpen(false)}
        heading="Service Overrides JSON"
        subtitle={`${overrideCount} service(s) with overrides`}
        data={overrides ?? {}}
        masked={maskSecrets(overrides ?? {})}
        copyToast="Service config copied to clipboard"
      />
      )}
    </div>
  );
}
