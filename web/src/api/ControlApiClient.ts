// The HTTP/JSON client of the control API. One shared instance talks to the
// fixed loopback base address; tests build their own with a fetch of theirs.
import { ApiError, apiErrorForStatus, networkError, timeoutError, unknownError, type ErrorBody } from "./ApiError";
import type { HealthInfo, LogEntry, Manifest, OrchestratorStatus, Paginated, ServiceInstance, ServiceOverrides } from "./types";

export const CONTROL_API_BASE = "http://localhost:7333";

export interface ControlApiClientOptions {
  baseUrl?: string;
  fetch?: typeof fetch;
  timeoutMs?: number;
  retryAttempts?: number;
  retryDelay?: number;
}

type Method = "GET" | "POST" | "DELETE";

export class ControlApiClient {
  readonly baseUrl: string;
  readonly retryAttempts: number;
  readonly retryDelay: number;
  private readonly timeoutMs: number;
  private readonly fetchImpl: typeof fetch;

  constructor(options: ControlApiClientOptions = {}) {
    this.baseUrl = (options.baseUrl ?? CONTROL_API_BASE).replace(/\/$/, "");
    this.retryAttempts = options.retryAttempts ?? 10;
    this.retryDelay = options.retryDelay ?? 500;
    this.timeoutMs = options.timeoutMs ?? 10_000;
    // Looked up at call time so that a fetch replaced after construction (tests) is used.
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  async request<T>(method: Method, path: string, body?: unknown): Promise<T> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, this.timeoutMs);
    try {
      const init: RequestInit = {
        method,
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        credentials: "omit",
        signal: controller.signal,
      };
      if (body !== undefined) init.body = JSON.stringify(body);
      const response = await this.fetchImpl(this.baseUrl + path, init);
      if (response.ok) {
        if (response.status === 204) return undefined as T;
        return (await response.json()) as T;
      }
      throw apiErrorForStatus(response.status, path, await readErrorBody(response));
    } catch (cause) {
      if (cause instanceof ApiError) throw cause;
      if (timedOut) throw timeoutError(path);
      if (cause instanceof TypeError) throw networkError(path);
      throw unknownError(path, cause);
    } finally {
      clearTimeout(timer);
    }
  }

  // Calls the operation up to retryAttempts times with retryDelay between
  // tries; every failure is retried, and the last one is raised.
  async withRetry<T>(operation: () => Promise<T>): Promise<T> {
    let last: unknown;
    for (let attempt = 1; attempt <= this.retryAttempts; attempt++) {
      try {
        return await operation();
      } catch (error) {
        last = error;
        if (attempt < this.retryAttempts) await sleep(this.retryDelay);
      }
    }
    throw last;
  }

  getManifest = () => this.request<Manifest>("GET", "/api/manifest");
  getResolvedManifest = () => this.request<Manifest>("GET", "/api/manifest/resolved");
  listManifestVersions = async (): Promise<Paginated<Manifest>> => {
    try {
      return await this.request<Paginated<Manifest>>("GET", "/api/manifest/history");
    } catch (error) {
      if (!(error instanceof ApiError) || error.status !== 404) throw error;
      console.warn("listManifestVersions: Falling back to /api/manifest/versions endpoint");
      return this.request<Paginated<Manifest>>("GET", "/api/manifest/versions");
    }
  };
  setManifest = (text: string) => this.request<Manifest>("POST", "/api/manifest", parseJson(text));
  setManifestFromFile = (path: string) => this.request<Manifest>("POST", "/api/manifest/file", { path });
  setManifestFromUrl = (url: string) => this.request<Manifest>("POST", "/api/manifest/url", { url });
  refreshManifest = () => this.request<Manifest>("POST", "/api/manifest/refresh");

  getServiceOverrides = () => this.request<ServiceOverrides>("GET", "/api/services/overrides");
  setServiceOverrides = (text: string) => this.request<void>("POST", "/api/services/overrides", parseJson(text));
  clearServiceOverrides = () => this.request<void>("DELETE", "/api/services/overrides");

  listServices = () => this.request<Paginated<ServiceInstance>>("GET", "/api/services");
  getService = (name: string) => this.request<ServiceInstance>("GET", servicePath(name));
  startService = (name: string) => this.request<void>("POST", `${servicePath(name)}/start`);
  stopService = (name: string) => this.request<void>("POST", `${servicePath(name)}/stop`);
  restartService = (name: string) => this.request<void>("POST", `${servicePath(name)}/restart`);
  checkServiceHealth = (name: string) => this.request<HealthInfo>("POST", `${servicePath(name)}/healthcheck`);
  getServiceLogs = (name: string, lines = 100) =>
    this.request<Paginated<LogEntry>>("GET", `${servicePath(name)}/logs?lines=${lines}`);

  getOrchestratorStatus = () =>
    this.withRetry(() => this.request<OrchestratorStatus>("GET", "/api/orchestrator/status"));
  startOrchestrator = () => this.request<void>("POST", "/api/orchestrator/start");
  stopOrchestrator = () => this.request<void>("POST", "/api/orchestrator/stop");
  restartOrchestrator = () => this.request<void>("POST", "/api/orchestrator/restart");
  resetDatabase = () => this.request<void>("POST", "/api/orchestrator/reset_database");
  resetCache = () => this.request<void>("POST", "/api/orchestrator/reset_cache");
  resetData = () => this.request<void>("POST", "/api/orchestrator/reset_data");
}

function servicePath(name: string): string {
  return `/api/services/${encodeURIComponent(name)}`;
}

// A text body that the caller hands over as JSON text is sent as the value it
// parses to; a text that does not parse is refused before any request.
function parseJson(text: string): unknown {
  return JSON.parse(text);
}

async function readErrorBody(response: Response): Promise<ErrorBody> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return { details: response.statusText };
  }
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed) && "error" in parsed) {
      const { error, details } = parsed as { error: unknown; details?: unknown };
      const body: ErrorBody = { error: String(error) };
      if (typeof details === "string") body.details = details;
      return body;
    }
    return {};
  } catch {
    return text ? { details: text } : {};
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export const controlApi = new ControlApiClient();
