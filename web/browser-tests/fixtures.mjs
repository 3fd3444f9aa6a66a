// Documents of the control API for the dashboard's browser tests: services
// in every state, a manifest with secrets, overrides of the sync service.
const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
const ahead = (s) => new Date(Date.now() + s * 1000).toISOString();

// When the service whose restarts are used up last failed, as the agent
// writes times (nanoseconds).
export const BACKUP_FAILED_AT = "2026-12-16T23:59:01.123456789Z";

export const TRANSIENT = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
export const MASK = "••••••••";

const health = (status, extra = {}) => ({ status, consecutive_failures: 0, last_check: null, next_check: null, ...extra });
const restart = (extra = {}) => ({ count: 0, last_restart: null, next_eligible: null, consecutive_failures: 0, ...extra });
const status = (state, extra = {}) => ({
  state, pid: null, port: null, started_at: null, stopped_at: null, error_message: null,
  health: health("unknown"), restart: restart(), ...extra,
});

export function services(syncdPort) {
  return [
    { name: "worker", label: "Worker", type: "binary", restart: { mode: "limited", attempts: 5 }, env: {},
      status: status("Failed", { error_message: "exited with code 1 at 2026-03-04T09:15:40Z", restart: restart({ count: 2, next_eligible: ahead(120) }) }) },
    // Its restarts used up: the agent sends no next restart time any more.
    { name: "backup", label: "Backup", type: "binary", restart: { mode: "limited", attempts: 3 }, env: {},
      status: status("Failed", { error_message: `exited with code 2 at ${BACKUP_FAILED_AT}`, restart: restart({ count: 3, consecutive_failures: 3 }) }) },
    { name: "api", label: "API", description: "Public API", type: "binary", port: 9000, restart: { mode: "limited", attempts: 5 },
      env: { API_TOKEN: "tok-123", SESSION: TRANSIENT, MODE: "prod" },
      args: ["--session", TRANSIENT],
      status: status("Running", {
        pid: 4242, port: 9000, started_at: ago(3605), error_message: "probe failed:\nHTTP 503",
        health: health("unhealthy", { status_reason: "HTTP 503", consecutive_failures: 2 }),
        restart: restart({ count: 1 }),
      }) },
    { name: "site", label: "Site", description: "Landing page", type: "static", port: 8080,
      status: status("Running", { port: 8080, started_at: ago(86_500), health: health("healthy", { next_check: ahead(45) }) }) },
    { name: "cache", label: "Cache", type: "binary", status: status("Stopped") },
    { name: "queue", label: "Queue", type: "binary", status: status("Starting") },
    { name: "mailer", label: "Mailer", type: "binary", status: status("Stopping") },
    { name: "syncd", label: "Sync", type: "binary", port: syncdPort,
      status: status("Running", { pid: 77, port: syncdPort, started_at: ago(50), health: health("healthy", { next_check: ahead(250) }) }) },
  ];
}

export const manifest = {
  version: "7",
  source: "https://manifests.example.test/zorvane.json",
  services: {
    api: { name: "api", label: "API", env: { API_TOKEN: "tok-123", SESSION: "{{ HostTransientSecret }}", MODE: "prod" } },
    site: { name: "site", label: "Site" }, worker: { name: "worker" }, cache: { name: "cache" },
    queue: { name: "queue" }, mailer: { name: "mailer" }, syncd: { name: "syncd" }, backup: { name: "backup" },
  },
};

export const overrides = {
  syncd: { env: { SYNC_KEY: "sk-secret", SYNC_ORGANIZATION: "acme", SYNC_INSTANCE_ID: "i-1", SYNC_REMOTE_URI: "wss://sync.example.test" } },
};

export const orchestrator = (state = "running") => ({
  status: state, version: "0.1.0", started_at: ago(90_000),
  host: { platform: "linux", arch: "x86_64", lan_ip: "192.168.1.20" },
  reconciler: { status: "running", manifest_version: "7", services_total: 8, services_running: 3, services_failed: 2 },
  manifest_refresh_enabled: true,
});

export const syncStatus = () => ({
  connection: { state: "connected", lastError: null, uptime: 3_720_000, reconnectAttempts: 1 },
  downstream: { status: "synced", mode: "live", pendingLogs: 4, lastSyncTime: ago(120) },
  upstream: { status: "synced", queueSize: 7, lastPushTime: ago(30) },
  workers: { pull: { status: "active" }, push: { status: "idle" } },
});

// 300 log entries, 12 of them errors (every 25th), one structured and one coloured.
export function logEntries() {
  return Array.from({ length: 300 }, (_, i) => ({
    timestamp: `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}Z`,
    level: i % 25 === 0 ? "ERROR" : i === 7 ? "WARNING" : "info",
    message: i === 3 ? '{"name":"api","msg":"ready","pid":7,"hostname":"h1"}' : i === 4 ? "\u001b[31mred\u001b[0m plain" : `line ${i}`,
    source: i % 25 === 0 ? "stderr" : "stdout",
  }));
}
