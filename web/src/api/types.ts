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
  restart?: { attempts?: number; [member: string]: unknown };
  status?: ServiceStatus;
  [member: string]: unknown;
}

export interface OrchestratorStatus {
  status: string;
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
