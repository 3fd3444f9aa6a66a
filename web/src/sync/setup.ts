// The rules of the sync set-up: the sync server derived from the account
// service's address, the sign-in form's checks, the instance id, and the
// overrides the set-up writes for the sync service.
import type { ServiceOverride, ServiceOverrides } from "../api/types";

// An IPv4 literal: four decimal numbers (the URL parser has already turned
// other IPv4 spellings into this form).
const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;

// Hosts whose name carries no parent domain to put "sync." into: IP
// literals and this machine's own names.
function keepsHost(hostname: string): boolean {
  return hostname.startsWith("[") || IPV4.test(hostname) || hostname === "localhost" || hostname.endsWith(".localhost");
}

// "https://api.example.com" -> "https://sync.example.com", "https://example.com:8443/x" ->
// "https://sync.example.com:8443"; a bare host name, an IP literal, a loopback
// host or a text that is no URL is returned as it is.
export function deriveSyncServer(apiServer: string): string {
  let url: URL;
  try {
    url = new URL(apiServer);
  } catch {
    return apiServer;
  }
  const host = url.hostname;
  if (keepsHost(host)) return apiServer;
  const labels = host.split(".");
  if (labels.length < 2) return apiServer;
  const parent = labels.length === 2 ? host : labels.slice(1).join(".");
  return `${url.protocol}//sync.${parent}${url.port ? `:${url.port}` : ""}`;
}

export interface SignInErrors {
  email?: string;
  password?: string;
}

// Nothing blank and no "@" around one "@", with a "." after it.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The e-mail as typed must have the form (so a leading blank fails); only
// the emptiness test trims it.
export function validateSignIn(email: string, password: string): SignInErrors {
  const errors: SignInErrors = {};
  if (email.trim() === "") errors.email = "Email is required";
  else if (!EMAIL.test(email)) errors.email = "Please enter a valid email address";
  if (password === "") errors.password = "Password is required";
  return errors;
}

const ID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// 21 characters, each from the low 6 bits of a cryptographically random byte.
export function generateInstanceId(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(21));
  return Array.from(bytes, (b) => ID_ALPHABET[b & 63]).join("");
}

export const ENCRYPTION_ENV_NAMES = [
  "ENC_BILLING_INVOICES",
  "ENC_BILLING_ITEMS",
  "ENC_BILLING_PAYMENTS",
  "ENC_MEDICAL_RECORDS",
  "ENC_PERSONAL_DETAILS",
] as const;

export interface SyncConfiguration {
  clientId: string;
  organization: string;
  syncServer: string;
  instanceId: string;
  encryptionKey: string;
}

export function syncOverride(c: SyncConfiguration): ServiceOverride {
  const env: Record<string, string> = {
    SYNC_KEY: c.clientId,
    SYNC_ORGANIZATION: c.organization,
    SYNC_REMOTE_URI: c.syncServer,
    SYNC_INSTANCE_ID: c.instanceId,
  };
  for (const name of ENCRYPTION_ENV_NAMES) env[name] = c.encryptionKey;
  return { env, env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" };
}

// The stored overrides are replaced as a whole by what is written, so the
// set-up writes them back with only the sync service's entry replaced.
export function mergeSyncOverrides(stored: ServiceOverrides | null, entry: ServiceOverride): ServiceOverrides {
  return { ...(stored ?? {}), syncd: entry };
}
