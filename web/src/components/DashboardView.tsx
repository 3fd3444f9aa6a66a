// The dashboard view: header, status bar, search and filter, the service
// cards, the start confirmation, and the log and JSON views.
import { Fragment, useCallback, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { AlertCircle, Loader2, Play, RefreshCw, Settings as SettingsIcon } from "lucide-react";
import { toast } from "sonner";
import { appStore, useAppStore } from "../store/AppStore";
import { selectManifestLoading } from "../store/manifestSlice";
import { selectLanIp, selectOrchestratorError, selectOrchestratorRunning, selectOrchestratorStarting } from "../store/orchestratorSlice";
import { selectServicesLoading } from "../store/servicesSlice";
import { filterServices, FILTERS, type ServiceFilter } from "../dashboard/services";
import { useServiceLogs } from "../dashboard/useServiceLogs";
import { maskSecrets } from "../json/mask";
import { Badge, IconButton } from "./ui";
import { Button } from "./Button";
import { StatusBar } from "./StatusBar";
import { ServiceCard } from "./ServiceCard";
import { SyncdServiceCard } from "./SyncdServiceCard";
import { StartOrchestratorDialog } from "./StartOrchestratorDialog";
import { ResizableBottomSheet } from "./ResizableBottomSheet";
import { LogViewer } from "./LogViewer";
import { JsonPanel } from "./JsonPanel";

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
  const logs = useServiceLogs();

  const filtered = useMemo(() => filterServices(services, term, filter), [services, term, filter]);

  const openManifest = useCallback(() => setManifestOpen(true), []);
  const openOverrides = useCallback(() => setOverridesOpen(true), []);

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
              <SyncdServiceCard key={s.name} service={s} lanIp={lanIp} onViewLogs={logs.openLogs} />
            ) : (
              <ServiceCard key={s.name} service={s} lanIp={lanIp} onViewLogs={logs.openLogs} />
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
      <ResizableBottomSheet open={logs.open} onClose={logs.close} label="Service logs" minHeight={15}>
        {logs.shown && (
          <LogViewer
            key={logs.shown.name}
            serviceName={logs.shown.name}
            lines={logs.shown.lines}
            lineCount={logs.lineCount}
            onLineCountChange={logs.setLineCount}
            live={logs.live}
            onLiveChange={logs.setLive}
            onRefresh={logs.refresh}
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
