// When the manifest has the managed sync service, the held overrides give it
// no sync key and services are listed, the dashboard leads to its setup.
// Overrides not read yet count as absent.
import type { Manifest, ServiceInstance, ServiceOverrides } from "../api/types";

export function needsSyncSetup(manifest: Manifest | null, overrides: ServiceOverrides | null, services: ServiceInstance[]): boolean {
  if (!manifest || !manifest.services || !Object.prototype.hasOwnProperty.call(manifest.services, "syncd")) return false;
  if (services.length === 0) return false;
  const key = overrides?.syncd?.env?.SYNC_KEY;
  return !(typeof key === "string" && key !== "");
}
