// The card of the managed sync service: its sync configuration and the sync
// status read from the service itself while it runs configured.
import { memo, useEffect, useState, type ReactNode } from "react";
import { AlertTriangle, CheckCircle2, HelpCircle, RefreshCw, XCircle } from "lucide-react";
import type { ServiceInstance, SyncdStatus } from "../api/types";
import { appStore, useAppStore } from "../store/AppStore";
import { selectSyncdEnv } from "../store/overridesSlice";
import { syncCardValue, type SyncHealth } from "../sync/summary";
import { formatDurationMs, formatRelativeTime } from "../format/time";
import { Badge, ConfirmDialog, Hover, useNow } from "./ui";
import { Button } from "./Button";
import { ServiceCard } from "./ServiceCard";
import { SyncSetupDialog } from "./sync/SyncSetupDialog";

const syncIcon: Record<SyncHealth, ReactNode> = {
  healthy: <CheckCircle2 className="h-3 w-3 text-green-700 dark:text-green-400" />,
  degraded: <AlertTriangle className="h-3 w-3 text-yellow-700 dark:text-yellow-400" />,
  unhealthy: <XCircle className="h-3 w-3 text-red-700 dark:text-red-400" />,
  unknown: <HelpCircle className="h-3 w-3 text-gray-600 dark:text-gray-400" />,
  restarting: <RefreshCw className="h-3 w-3 text-blue-700 dark:text-blue-400" />,
};

// A relative past time that follows the page's clock; only this text draws
// again each second, not the card.
function RelativeTime({ at }: { at: string | undefined }) {
  const now = useNow();
  return <>{formatRelativeTime(at, now)}</>;
}

// The sync value with its icon; it reads the clock only to end the
// "Restarting" form after its grace time.
function SyncValue({ document, running }: { document: SyncdStatus | null; running: boolean }) {
  const since = useAppStore((s) => s.syncdRestartingSince);
  const now = useNow();
  const summary = syncCardValue(document, since, now);
  return (
    <span className="inline-flex items-center gap-1" data-testid="sync-value" data-health={summary.health}>
      {syncIcon[summary.health]}
      {summary.value}
      {!running && document && summary.health !== "restarting" ? " (Last)" : ""}
    </span>
  );
}

function Table({ title, rows }: { title: string; rows: [string, ReactNode][] }) {
  return (
    <div className="space-y-1">
      <p className="font-semibold">{title}</p>
      <table className="text-xs">
        <tbody>
          {rows.map(([k, v]) => (
            <tr key={k}>
              <td className="pr-3 text-muted-foreground">{k}</td>
              <td>{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

const orText = (v: unknown, fallback: string | number) => (v === undefined || v === null || v === "" ? String(fallback) : String(v));

export const SyncdServiceCard = memo(function SyncdServiceCard({ service, lanIp, onViewLogs }: { service: ServiceInstance; lanIp?: string; onViewLogs(name: string): void }) {
  const env = useAppStore(selectSyncdEnv);
  const syncdStatus = useAppStore((s) => s.syncdStatus);
  const syncdStatusError = useAppStore((s) => s.syncdStatusError);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [setupOpen, setSetupOpen] = useState(false);
  const configured = env?.SYNC_KEY !== undefined;
  const running = service.status?.state === "Running";

  useEffect(() => {
    if (!running || !configured) return;
    appStore.getState().startSyncdPolling();
    return () => appStore.getState().stopSyncdPolling();
  }, [running, configured]);

  const signIn = () => setSetupOpen(true);
  const setup = <SyncSetupDialog open={setupOpen} onOpenChange={setSetupOpen} />;

  if (!configured) {
    return (
      <div data-testid="service-card" data-service={service.name} className="flex flex-col gap-3 rounded-lg border border-yellow-300 bg-yellow-50 p-4 dark:bg-yellow-950/20">
        <div className="flex items-center justify-between gap-2">
          <h3 className="font-semibold">{service.label ?? service.name}</h3>
          <Badge tone="yellow">Not Configured</Badge>
        </div>
        <p className="text-xs text-muted-foreground">{service.name} • Configuration required</p>
        <p className="text-sm">Configure sync key to enable this service</p>
        <Button className="w-full py-3" onClick={signIn}>
          Configure Sync Service
        </Button>
        {setup}
        <div className="flex gap-4 text-xs text-muted-foreground">
          {service.port !== undefined && service.port !== null && <span>Port: {service.port}</span>}
          <span className="inline-flex items-center gap-1">
            Status: <Badge outline>{service.status?.state ?? "Unknown"}</Badge>
          </span>
        </div>
      </div>
    );
  }

  const configRows: [string, ReactNode][] = (
    [["Organization", env?.SYNC_ORGANIZATION], ["Instance ID", env?.SYNC_INSTANCE_ID], ["Sync Server", env?.SYNC_REMOTE_URI]] as [string, string | undefined][]
  ).filter(([, v]) => !!v) as [string, ReactNode][];
  const d = syncdStatus;
  const statusTable = syncdStatusError ? (
    <Table title="Sync Status Error" rows={[["Error", syncdStatusError]]} />
  ) : d ? (
    <Table
      title="Sync Status Details"
      rows={[
        ["Connection", orText(d.connection?.state, "unknown")],
        ["Uptime", formatDurationMs(d.connection?.uptime)],
        ["Reconnects", orText(d.connection?.reconnectAttempts, 0)],
        ["Mode", orText(d.downstream?.mode, "unknown")],
        ["Last Sync", <RelativeTime at={d.downstream?.lastSyncTime} />],
        ["Downloads Pending", orText(d.downstream?.pendingLogs, 0)],
        ["Uploads Pending", orText(d.upstream?.queueSize, 0)],
        ["Last Push", <RelativeTime at={d.upstream?.lastPushTime} />],
        ["Pull Worker", orText(d.workers?.pull?.status, "inactive")],
        ["Push Worker", orText(d.workers?.push?.status, "inactive")],
      ]}
    />
  ) : null;

  const configFact = <span className="inline-flex items-center gap-1 text-green-700 dark:text-green-400">✓ Configured</span>;
  const syncFact = <SyncValue document={d} running={running} />;
  const facts = (
    <>
      <span className="inline-flex items-center gap-1">
        <span className="text-muted-foreground">Config:</span>
        {configRows.length > 0 ? <Hover label={<Table title="Sync Configuration" rows={configRows} />}>{configFact}</Hover> : configFact}
      </span>
      <span className="inline-flex items-center gap-1">
        <span className="text-muted-foreground">Sync:</span>
        {statusTable ? <Hover label={statusTable}>{syncFact}</Hover> : syncFact}
      </span>
    </>
  );

  return (
    <>
      <ServiceCard service={service} lanIp={lanIp} onViewLogs={onViewLogs} extraActions={[{ label: "Reconfigure", onSelect: () => setConfirmOpen(true) }]} extraFacts={facts} />
      <ConfirmDialog
        open={confirmOpen}
        onOpenChange={setConfirmOpen}
        title="Confirm Reconfiguration"
        text="This will reset your existing sync configuration. All current sync settings including your sync key, organization, and instance ID will be replaced. This action cannot be undone."
        confirm="Continue"
        danger
        onConfirm={() => {
          setConfirmOpen(false);
          signIn();
        }}
      />
      {setup}
    </>
  );
});
