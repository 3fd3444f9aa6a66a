// When the manifest has the managed sync service, the held overrides give it
// no sync key and services are listed, the dashboard leads to its setup.
// The rule waits for a finished overrides read: a read still in flight (or
// one that failed) says nothing about the sync key, and acting on it would
// send a configured service to its setup whenever the manifest read ends
// first. "done" is true once a read ended with overrides or with none (404).
import type { Manifest, ServiceInstance, ServiceOverrides } from "../api/types";

export function needsSyncSetup(manifest: Manifest | null, overrides: ServiceOverrides | null, services: ServiceInstance[], overridesRead = true): boolean {
  if (!overridesRead) return false;
  if (!manifest || !manifest.services || !Object.prototype.hasOwnProperty.call(manifest.services, "syncd")) return false;
  if (services.length === 0) return false;
  const key = overrides?.syncd?.env?.SYNC_KEY;
  return !(typeof key === "string" && key !== "");
}
