// The documents of the control API as far as the interface reads them; the
// rest of each document is carried along untouched.
export interface Manifest {
  version: string;
  services: Record<string, unknown>;
  source?: string;
  applied_at?: string;
  [member: string]: unknown;
}

export interface HealthInfo {
  status?: unknown;
  status_reason?: string;
  consecutive_failures?: number;
  last_check?: string | null;
  next_check?: string | null;
  [member: string]: unknown;
}

export interface ServiceStatus {
  state?: string;
  port?: number;
  pid?: number;
  started_at?: string;
  error_message?: string;
  health?: HealthInfo;
  restart?: { count?: number; next_eligible?: string | null; [member: string]: unknown };
  error_details?: unknown;
  [member: string]: unknown;
}

export interface ServiceInstance {
  name: string;
  label?: string;
  description?: string;
  type?: string;
  port?: number;
  restart?: { mode?: string; attempts?: number; [member: string]: unknown };
  status?: ServiceStatus;
  [member: string]: unknown;
}

export interface HostInfo {
  platform?: string;
  arch?: string;
  lan_ip?: string;
  [member: string]: unknown;
}

export interface ReconcilerStatus {
  status?: string;
  manifest_version?: string | null;
  services_total?: number;
  services_running?: number;
  services_failed?: number;
  [member: string]: unknown;
}

export interface OrchestratorStatus {
  status: string;
  started_at?: string;
  host?: HostInfo;
  reconciler?: ReconcilerStatus;
  [member: string]: unknown;
}

export interface ServiceOverride {
  env?: Record<string, string>;
  [member: string]: unknown;
}

export type ServiceOverrides = Record<string, ServiceOverride>;

export interface LogEntry {
  timestamp?: string;
  level?: string;
  message: string;
  source?: string;
}

export interface Paginated<T> {
  data: T[];
  total: number;
}

// The status document of the managed sync service, read from the service
// itself (not the control API): an outside format of which only the members
// the interface reads are named here.
export interface SyncdStatus {
  connection?: { state?: string; lastError?: unknown; uptime?: number; reconnectAttempts?: number; [member: string]: unknown };
  downstream?: { status?: string; mode?: string; pendingLogs?: number; lastSyncTime?: string; [member: string]: unknown };
  upstream?: { status?: string; queueSize?: number; lastPushTime?: string; [member: string]: unknown };
  workers?: { pull?: { status?: string; [member: string]: unknown }; push?: { status?: string; [member: string]: unknown }; [member: string]: unknown };
  [member: string]: unknown;
}
